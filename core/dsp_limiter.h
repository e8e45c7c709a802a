#pragma once
// Look-ahead peak limiter for a multichannel signal.
//
// Every input frame is delayed by the look-ahead; frames whose largest absolute
// sample exceeds the threshold are queued as they enter. One gain, shared by
// all channels, is lowered before a queued peak leaves the delay and raised
// again at the release rate once no louder peak is queued.
//
// Used on the thread that renders a block; not thread-safe. All storage is
// sized at construction: Process does not allocate.
#include <cstdint>
#include <vector>

namespace Ondrel::AudioAlgorithm {

class Limiter {
 public:
  // The enumerators' values are the rates in Hz. Other values may be passed:
  // the delay sizes use the value given, the release constant that of 48000.
  enum SupportedSampleRate : uint32_t {
    kSampleRate32000 = 32000,
    kSampleRate44100 = 44100,
    kSampleRate48000 = 48000,
  };

  struct Settings {
    float inputGain = 1.0f;   // applied before the delay and the peak detector
    float outputGain = 1.0f;  // applied with the limiting gain at the output
    float bypassGain = 1.0f;  // the only gain applied while disabled
    float threshold = 0.98f;  // largest absolute output sample aimed for
    float lookahead = 0.0125f;  // seconds; at most the maximum look-ahead
  };

  // One queued frame: its largest absolute sample and the frames since it entered.
  struct PeaksData {
    float peak = 0.0f;
    float age = 0.0f;
  };

  struct State {
    uint32_t lookaheadFrames = 0;  // L: the output is delayed by L - 1 frames
    uint32_t delayLength = 0;      // S: frames held per channel, L <= S
    std::vector<float> delay;      // S frames of all channels, frame-major
    uint32_t writePos = 0;
    uint32_t readPos = 0;

    // Queue of the frames above the threshold that are still in (or just
    // leaving) the delay, oldest first. It holds up to S + 1 entries (the
    // newest frame enters before the oldest may leave), and keeps a count so
    // a full ring is never mistaken for an empty one.
    struct QueuedPeak {
      float peak;
      uint32_t enteredAt;  // frame clock when queued: age = clock - enteredAt
    };
    std::vector<QueuedPeak> peaks;  // ring of S + 1 entries
    uint32_t peakWritePos = 0;
    uint32_t peakReadPos = 0;
    uint32_t peakCount = 0;

    // Candidates for the loudest queued peak: ring positions in the peak
    // queue, oldest first, peaks non-increasing. The front is the oldest of
    // the loudest queued peaks. Peaks of 0 are never candidates.
    std::vector<uint32_t> loudest;  // ring of S + 1 entries
    uint32_t loudestFront = 0;
    uint32_t loudestCount = 0;

    uint32_t clock = 0;  // counts processed frames (modulo 2^32)
  };

  Limiter(uint32_t channels, float maxLookaheadSeconds, SupportedSampleRate sampleRate);

  // Limits frames frames of every channel; in and out may be the same buffer.
  // Interleaved: sample (frame f, channel c) at f * channels + c; planar: at
  // f + c * frames.
  void Process(const float* in, float* out, uint32_t frames, bool interleaved);

  // Takes all five values, or refuses (returns false, nothing changes) a
  // look-ahead above the maximum or below one sample, or a non-finite value.
  bool Set(const Settings& settings);
  void GetSettings(Settings* settings) const;

  // Release per sample = the rate's base value times factor; a factor that is
  // not a positive finite number is ignored.
  void SetRelease(float factor);

  void SetIsEnabled(bool enabled) { enabled_ = enabled; }
  bool GetIsEnabled() const { return enabled_; }
  bool LastProcessWasLimiting() const { return lastProcessWasLimiting_; }

  // Delay of the output in frames: L - 1.
  uint32_t GetLatencySamples() const { return state_.lookaheadFrames - 1; }

  // Silences the delay and empties the queue, positions back to their start;
  // the gain ramp is kept.
  void Reset();
  // Silences the delay lines and the queued peaks only; positions are kept.
  void ZeroState();

  // The loudest queued peak (the oldest of equal ones) with its age; false
  // when no peak above 0 is queued.
  bool GetLoudestQueuedPeak(PeaksData* peak) const;

 private:
  uint32_t FramesFor(float seconds) const;
  void PopOldestPeak();
  template <uint32_t kChannels>
  void ProcessFrames(const float* in, float* out, uint32_t frames, bool interleaved);

  uint32_t channels_;
  float maxLookahead_;
  bool enabled_ = true;
  bool lastProcessWasLimiting_ = false;
  Settings settings_;
  State state_;
  float step_ = 0.0f;
  float release_;
  float current_ = 1.0f;
  float target_ = 1.0f;
  SupportedSampleRate sampleRate_;
};

}  // namespace Ondrel::AudioAlgorithm
