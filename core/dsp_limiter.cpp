#include "core/dsp_limiter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/plugin_logging.h"

namespace Ondrel::AudioAlgorithm {

namespace {

using Ondrel::KIV3::PluginLog;
using Ondrel::KIV3::PluginLogLevel;

// Release per sample: 0.7488 of full scale per second at each rate.
float BaseRelease(Limiter::SupportedSampleRate rate) {
  switch (rate) {
    case Limiter::kSampleRate32000:
      return 2.3400355e-5f;
    case Limiter::kSampleRate44100:
      return 1.697985e-5f;
    case Limiter::kSampleRate48000:
    default:
      return 1.5600237e-5f;
  }
}

bool AllFinite(const Limiter::Settings& s) {
  return std::isfinite(s.inputGain) && std::isfinite(s.outputGain) && std::isfinite(s.bypassGain) &&
         std::isfinite(s.threshold) && std::isfinite(s.lookahead);
}

}  // namespace

// floor(rate * seconds) in single precision; 0 below one frame or for NaN,
// UINT32_MAX when the count does not fit.
uint32_t Limiter::FramesFor(float seconds) const {
  const float frames = std::floor(static_cast<float>(sampleRate_) * seconds);
  if (!(frames >= 1.0f)) return 0;
  if (!(frames < 4294967296.0f)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(frames);
}

Limiter::Limiter(uint32_t channels, float maxLookaheadSeconds, SupportedSampleRate sampleRate)
    : channels_(channels), maxLookahead_(maxLookaheadSeconds), sampleRate_(sampleRate) {
  release_ = BaseRelease(sampleRate_);

  // The shortest look-ahead in seconds that still spans one whole frame.
  auto oneFrameSeconds = [this]() {
    if (sampleRate_ == 0) return 0.0f;
    float seconds = 1.0f / static_cast<float>(sampleRate_);
    for (int i = 0; i < 8 && FramesFor(seconds) < 1; ++i) {
      seconds = std::nextafter(seconds, std::numeric_limits<float>::infinity());
    }
    return seconds;
  };

  uint32_t delayLength = FramesFor(maxLookahead_);
  if (delayLength == 0 || delayLength == std::numeric_limits<uint32_t>::max()) {
    PluginLog(PluginLogLevel::Error,
              "Limiter::Limiter: maximum look-ahead %f s at %u Hz is out of range, using one frame",
              static_cast<double>(maxLookaheadSeconds), static_cast<unsigned>(sampleRate_));
    delayLength = 1;
    maxLookahead_ = oneFrameSeconds();
  }

  settings_.lookahead = std::min(maxLookahead_, 0.0125f);
  uint32_t lookaheadFrames = FramesFor(settings_.lookahead);
  if (lookaheadFrames == 0 && sampleRate_ != 0) {
    PluginLog(PluginLogLevel::Error,
              "Limiter::Limiter: look-ahead %f s at %u Hz is below one frame, using one frame",
              static_cast<double>(settings_.lookahead), static_cast<unsigned>(sampleRate_));
    settings_.lookahead = oneFrameSeconds();
  }
  lookaheadFrames = std::clamp<uint32_t>(lookaheadFrames, 1, delayLength);

  state_.lookaheadFrames = lookaheadFrames;
  state_.delayLength = delayLength;
  state_.delay.assign(static_cast<size_t>(delayLength) * channels_, 0.0f);
  state_.peaks.assign(static_cast<size_t>(delayLength) + 1, State::QueuedPeak{0.0f, 0});
  state_.loudest.assign(static_cast<size_t>(delayLength) + 1, 0);
  Reset();
}

bool Limiter::Set(const Settings& settings) {
  if (!AllFinite(settings) || !(settings.lookahead <= maxLookahead_) || FramesFor(settings.lookahead) == 0) {
    PluginLog(PluginLogLevel::Error,
              "Limiter::Set: invalid settings (inputGain=%f outputGain=%f bypassGain=%f threshold=%f "
              "lookahead=%f, maximum look-ahead %f)",
              static_cast<double>(settings.inputGain), static_cast<double>(settings.outputGain),
              static_cast<double>(settings.bypassGain), static_cast<double>(settings.threshold),
              static_cast<double>(settings.lookahead), static_cast<double>(maxLookahead_));
    return false;
  }
  settings_ = settings;
  return true;
}

void Limiter::GetSettings(Settings* settings) const {
  if (settings != nullptr) *settings = settings_;
}

void Limiter::SetRelease(float factor) {
  if (!(factor > 0.0f) || !std::isfinite(factor)) return;
  release_ = BaseRelease(sampleRate_) * factor;
}

void Limiter::Reset() {
  std::fill(state_.delay.begin(), state_.delay.end(), 0.0f);
  std::fill(state_.peaks.begin(), state_.peaks.end(), State::QueuedPeak{0.0f, 0});
  state_.writePos = 0;
  state_.readPos = (state_.delayLength - state_.lookaheadFrames + 1) % state_.delayLength;
  state_.peakWritePos = 0;
  state_.peakReadPos = 0;
  state_.peakCount = 0;
  state_.loudestFront = 0;
  state_.loudestCount = 0;
}

void Limiter::ZeroState() {
  std::fill(state_.delay.begin(), state_.delay.end(), 0.0f);
  // The queued peaks belonged to the frames just silenced: drop them, keeping
  // the queue's write position. (Kept as zero-peak entries they would only
  // hold up the departure of the peaks queued after them.)
  std::fill(state_.peaks.begin(), state_.peaks.end(), State::QueuedPeak{0.0f, 0});
  state_.peakReadPos = state_.peakWritePos;
  state_.peakCount = 0;
  state_.loudestCount = 0;
}

bool Limiter::GetLoudestQueuedPeak(PeaksData* peak) const {
  if (peak == nullptr || state_.loudestCount == 0) return false;
  const State::QueuedPeak& e = state_.peaks[state_.loudest[state_.loudestFront]];
  peak->peak = e.peak;
  peak->age = static_cast<float>(state_.clock - e.enteredAt);
  return true;
}

void Limiter::PopOldestPeak() {
  State& s = state_;
  const uint32_t ring = s.delayLength + 1;
  if (s.loudestCount > 0 && s.loudest[s.loudestFront] == s.peakReadPos) {
    s.loudestFront = s.loudestFront + 1 == ring ? 0 : s.loudestFront + 1;
    --s.loudestCount;
  }
  s.peakReadPos = s.peakReadPos + 1 == ring ? 0 : s.peakReadPos + 1;
  --s.peakCount;
}

void Limiter::Process(const float* in, float* out, uint32_t frames, bool interleaved) {
  const size_t channels = channels_;
  const size_t total = static_cast<size_t>(frames) * channels;
  if (total > 0 && (in == nullptr || out == nullptr)) {
    PluginLog(PluginLogLevel::Error, "Limiter::Process: null buffer (in=%p, out=%p, frames=%u)",
              static_cast<const void*>(in), static_cast<void*>(out), frames);
    return;
  }

  if (!enabled_) {
    const float bypass = settings_.bypassGain;
    for (size_t i = 0; i < total; ++i) out[i] = in[i] * bypass;
    return;
  }

  State& s = state_;
  const uint32_t S = s.delayLength;

  // A changed look-ahead moves the read position to L - 1 frames behind the
  // newest frame (computed without wrapping below zero).
  const uint32_t lookahead = std::clamp<uint32_t>(FramesFor(settings_.lookahead), 1, S);
  if (lookahead != s.lookaheadFrames) {
    s.readPos = static_cast<uint32_t>((static_cast<uint64_t>(s.writePos) + S - lookahead + 1) % S);
    s.lookaheadFrames = lookahead;
  }
  if (channels_ == 2) {
    ProcessFrames<2>(in, out, frames, interleaved);
  } else if (channels_ == 1) {
    ProcessFrames<1>(in, out, frames, interleaved);
  } else {
    ProcessFrames<0>(in, out, frames, interleaved);
  }
}

// The frame loop, with the channel count fixed at compile time for the common
// layouts (kChannels 0: the count given at construction).
template <uint32_t kChannels>
void Limiter::ProcessFrames(const float* in, float* out, uint32_t frames, bool interleaved) {
  State& s = state_;
  const uint32_t S = s.delayLength;
  const uint32_t ring = S + 1;
  const uint32_t L = s.lookaheadFrames;
  const size_t channels = kChannels != 0 ? kChannels : channels_;

  const float inputGain = settings_.inputGain;
  const float outputGain = settings_.outputGain;
  const float threshold = settings_.threshold;
  const float release = release_;
  const size_t frameStride = interleaved ? channels : 1;
  const size_t channelStride = interleaved ? 1 : frames;
  float* const delay = s.delay.data();

  // The per-frame state lives in locals: stores into out could otherwise
  // alias the members and force a reload of each of them every frame.
  uint32_t writePos = s.writePos;
  uint32_t readPos = s.readPos;
  uint32_t clock = s.clock;
  float current = current_;
  float step = step_;
  float target = target_;
  bool limiting = lastProcessWasLimiting_;

  for (uint32_t f = 0; f < frames; ++f) {
    const float* frameIn = in + f * frameStride;
    float* line = delay + static_cast<size_t>(writePos) * channels;
    float a = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const float x = frameIn[c * channelStride] * inputGain;
      line[c] = x;
      const float ax = std::fabs(x);
      if (ax > a) a = ax;
    }
    writePos = writePos + 1 == S ? 0 : writePos + 1;

    const uint32_t now = clock;
    if (a > threshold) {
      if (s.peakCount == ring) PopOldestPeak();  // cannot happen: at most S + 1 are queued
      const uint32_t slot = s.peakWritePos;
      s.peaks[slot] = State::QueuedPeak{a, now};
      s.peakWritePos = slot + 1 == ring ? 0 : slot + 1;
      ++s.peakCount;
      if (a > 0.0f) {
        // Older candidates that are strictly quieter can never be the loudest
        // again; equal ones stay, since the oldest of equal peaks is kept.
        // Positions front + count stay below 2 * ring: one subtraction wraps them.
        auto wrap = [ring](uint32_t pos) { return pos >= ring ? pos - ring : pos; };
        while (s.loudestCount > 0) {
          const uint32_t back = wrap(s.loudestFront + s.loudestCount - 1);
          if (!(s.peaks[s.loudest[back]].peak < a)) break;
          --s.loudestCount;
        }
        s.loudest[wrap(s.loudestFront + s.loudestCount)] = slot;
        ++s.loudestCount;
      }
    }

    if (s.peakCount == 0) {
      step = release;
      target = 1.0f;
      limiting = false;
    } else {
      float loudestPeak = 0.0f;
      float loudestAge = 0.0f;  // frames since it entered, before this frame
      if (s.loudestCount > 0) {
        const State::QueuedPeak& e = s.peaks[s.loudest[s.loudestFront]];
        loudestPeak = e.peak;
        loudestAge = static_cast<float>(now - e.enteredAt);
      }
      // Every queued frame ages by one; the oldest leaves once its age exceeds
      // L (at most one per frame). It still counts for this frame's gain.
      if (now - s.peaks[s.peakReadPos].enteredAt + 1 > L) PopOldestPeak();

      if (loudestPeak > 0.0f) {
        target = threshold / loudestPeak;
        const float v = (target - current) / (loudestAge + 1.0f);
        step = v > 0.0f ? release : -std::sqrt(std::fabs(v));
        limiting = true;
      } else {
        step = release;
        target = 1.0f;
        limiting = false;
      }
    }

    current = current + step;
    if (current > 1.0f) {
      current = 1.0f;
    } else if (step < 0.0f && target > current) {
      current = target;
    } else if (step > 0.0f && current > target) {
      current = target;
    }

    const float gain = current * outputGain;
    const float* delayed = delay + static_cast<size_t>(readPos) * channels;
    float* frameOut = out + f * frameStride;
    for (size_t c = 0; c < channels; ++c) frameOut[c * channelStride] = gain * delayed[c];
    readPos = readPos + 1 == S ? 0 : readPos + 1;
    ++clock;
  }

  s.writePos = writePos;
  s.readPos = readPos;
  s.clock = clock;
  current_ = current;
  step_ = step;
  target_ = target;
  lastProcessWasLimiting_ = limiting;
}

}  // namespace Ondrel::AudioAlgorithm
