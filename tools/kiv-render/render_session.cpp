/*
 * Renders mono sources through the plug-in into a stereo WAV file and reports levels and CPU time.
 * Run prepares everything that can fail early, in order: inputs, library, plug-in initialisation,
 * one effect instance per source, and last the output file. Then, for each block, it reads every
 * signal, places each source, passes its samples to its instance and fetches the finished mix with
 * a single call. Sources, instances and input buffers are matched by index. The signals keep their
 * own read position, so blocks must be read in sequence.
 */
#include "tools/kiv-render/render_session.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <numbers>
#include <ostream>
#include <sstream>

#include "core/spatial_utilities.h"
#include "plugin/spatializer_plugin.h"
#include "platform/host_double/host_double.h"

namespace kiv_render {

namespace {

using kiv_host::EffectInstance;
using kiv_host::Exports;
using kiv_host::HostConfig;
using kiv_host::PluginLibrary;
using Ondrel::KIV3::PluginLogLevel;
using Ondrel::KIV3::QNTransform;

constexpr double kDegrees = std::numbers::pi / 180.0;

// The demo's noise bursts, made as they are read so that a long demo needs no
// more memory than a short one: 120 ms of white noise every 250 ms with 5 ms
// raised-cosine edges.
class BurstSignal : public SourceSignal {
 public:
  explicit BurstSignal(uint64_t frames) : frames_(frames) {}
  void Read(float* mono, unsigned frames) override {
    const double rate = kSampleRate;
    // At 48000 Hz the period is 12000 frames, the burst 5760 and each edge 240.
    const uint64_t period = static_cast<uint64_t>(0.25 * rate);
    const uint64_t length = static_cast<uint64_t>(0.12 * rate);
    const uint64_t edge = static_cast<uint64_t>(0.005 * rate);
    for (unsigned k = 0; k < frames; ++k, ++position_) {
      mono[k] = 0.0f;
      if (position_ >= frames_) continue;
      // The generator steps once for every frame before the end, in the gaps too, so the noise at
      // a given position does not depend on the block length. The unsigned product wraps modulo
      // 2^32 by definition.
      seed_ = seed_ * 1664525u + 1013904223u;
      const uint64_t in_burst = position_ % period;
      // Frame 17759 is 5759 frames into the second burst and is its last sounding one; frame 17760
      // begins the gap.
      if (in_burst >= length) continue;
      float envelope = 1.0f;
      const uint64_t from_end = length - 1 - in_burst;
      // Distance to the nearer end of the burst, so one formula shapes both edges: the envelope is
      // 0 at distance 0, 0.5 at 120 and reaches full level at 240.
      const uint64_t near = std::min(in_burst, from_end);
      if (near < edge) {
        envelope = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(near) / edge));
      }
      // The upper 24 bits of the seed fit a float exactly. Dividing by 2^24 gives 0 up to just
      // under 1, which is then stretched to -1 up to just under 1.
      const float white = static_cast<float>(seed_ >> 8) / 16777216.0f * 2.0f - 1.0f;
      mono[k] = 0.25f * envelope * white;
    }
  }
  uint64_t frames() const override { return frames_; }

 private:
  uint64_t frames_;
  uint64_t position_ = 0;
  // A fixed start value makes the noise the same in every run.
  uint32_t seed_ = 0x2545F491u;
};

// The demo's steady tone of 330 Hz with two overtones, faded in and out over
// 50 ms; made as it is read.
class ToneSignal : public SourceSignal {
 public:
  explicit ToneSignal(uint64_t frames) : frames_(frames) {}
  void Read(float* mono, unsigned frames) override {
    const double rate = kSampleRate;
    const uint64_t fade = static_cast<uint64_t>(0.05 * rate);
    for (unsigned k = 0; k < frames; ++k, ++position_) {
      mono[k] = 0.0f;
      if (position_ >= frames_) continue;
      // Time comes from the absolute position, so the phase runs on unbroken across blocks and
      // gathers no rounding error.
      const double t = static_cast<double>(position_) / rate;
      const double w = 2.0 * std::numbers::pi * 330.0 * t;
      double v = 0.12 * std::sin(w) + 0.06 * std::sin(2.0 * w) + 0.03 * std::sin(3.0 * w);
      // The check above guarantees position_ < frames_, so the unsigned subtraction cannot wrap.
      // The first and last frames are at distance 0 and therefore silent.
      const uint64_t near = std::min(position_, frames_ - 1 - position_);
      if (near < fade) v *= static_cast<double>(near) / static_cast<double>(fade);
      mono[k] = static_cast<float>(v);
    }
  }
  uint64_t frames() const override { return frames_; }

 private:
  uint64_t frames_;
  uint64_t position_ = 0;
};

// A sound file read as it is rendered; its first channel is the signal.
class FileSignal : public SourceSignal {
 public:
  // Takes over the open handle and closes it in the destructor. Copying is deleted because two
  // copies would close the same handle twice.
  FileSignal(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~FileSignal() override { sf_close(file_); }
  FileSignal(const FileSignal&) = delete;
  FileSignal& operator=(const FileSignal&) = delete;

  void Read(float* mono, unsigned frames) override {
    const size_t channels = static_cast<size_t>(info_.channels);
    // libsndfile delivers interleaved frames, so the buffer needs room for all channels even
    // though one is used.
    scratch_.resize(static_cast<size_t>(frames) * channels);
    sf_count_t got = ended_ ? 0 : sf_readf_float(file_, scratch_.data(), frames);
    // A short read marks the end for good and later calls do not touch the file. With 100 frames
    // left and a block of 256, samples 100 to 255 become zero.
    if (got < static_cast<sf_count_t>(frames)) ended_ = true;
    if (got < 0) got = 0;
    for (unsigned k = 0; k < frames; ++k) {
      const float v = k < got ? scratch_[k * channels] : 0.0f;
      // Float files can hold NaN or infinity; these are replaced by silence before they reach the
      // plug-in.
      mono[k] = std::isfinite(v) ? v : 0.0f;
    }
  }
  // The clamp comes before the conversion, as a negative count would turn into a huge unsigned
  // length.
  uint64_t frames() const override { return static_cast<uint64_t>(std::max<sf_count_t>(info_.frames, 0)); }

 private:
  SNDFILE* file_;
  SF_INFO info_;
  std::vector<float> scratch_;
  bool ended_ = false;
};

// Plug-in log lines: warnings and errors go to the standard error stream.
void LogToStderr(PluginLogLevel level, const char* text) {
  std::fprintf(stderr, "kiv-render: plug-in %s: %s\n", level <= 1 ? "error" : "warning",
               text != nullptr ? text : "");
}

// The scripts' start-up callback; the plug-in is initialised before any instance.
void SourceCallback() {}

// Counts the calling thread alone: time spent waiting, or work done on other threads, is not
// included.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string Fixed(double value, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << value;
  return s.str();
}

// Releases the instances while the hub still exists, then the hub, then the
// log callback, whatever way the render ends.
struct PluginSession {
  // A reference into the loaded library, so a session must be declared after its PluginLibrary and
  // thus be destroyed before it.
  const Exports& x;
  std::vector<std::unique_ptr<EffectInstance>> instances;
  bool initialised = false;
  ~PluginSession() {
    // Cleared by hand because members are destroyed after the destructor body, which would be
    // after Destroy.
    instances.clear();
    if (initialised) x.Destroy();
    x.RegisterSourceCallback(nullptr);
    x.RegisterLogCallback(nullptr);
  }
};

// Whether two paths name one existing file (also through links).
bool SameFile(const std::string& a, const std::string& b) {
  // stat follows symbolic links, and device plus inode identify a file whatever path leads to it.
  // If either path cannot be examined, as with an output that does not exist yet, the answer is
  // false.
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Closes the output on early returns. Run sets file to null once it has closed the handle itself.
struct SoundFileCloser {
  SNDFILE* file;
  ~SoundFileCloser() {
    if (file != nullptr) sf_close(file);
  }
};

}  // namespace

// The length must be above 0, since the speed divides by it.
std::vector<Source> DemoSources(double seconds) {
  // Rounded the same way as the frame total in Run, so both fade-outs end on the last rendered
  // frame.
  const uint64_t frames = static_cast<uint64_t>(std::llround(seconds * kSampleRate));
  std::vector<Source> sources(2);
  sources[0].name = "noise bursts";
  sources[0].signal = std::make_unique<BurstSignal>(frames);
  sources[0].azimuth = 0.0;
  sources[0].distance = 1.5;
  // One full turn over the whole length: 45 degrees per second for 8 s.
  sources[0].speed = 360.0 / seconds;
  sources[1].name = "tone";
  sources[1].signal = std::make_unique<ToneSignal>(frames);
  sources[1].azimuth = 0.0;
  sources[1].distance = 2.5;
  return sources;
}

// Stops at the first unusable file. Sources opened before it stay in the list, and their signals
// close them when the list is destroyed.
bool OpenSources(const std::vector<SourceOptions>& requested, std::vector<Source>* sources, std::string* error) {
  for (const SourceOptions& request : requested) {
    SF_INFO info{};
    SNDFILE* file = sf_open(request.path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
      *error = "cannot read '" + request.path + "': " + sf_strerror(nullptr);
      return false;
    }
    if (info.samplerate != static_cast<int>(kSampleRate)) {
      // Until a FileSignal owns the handle, each failing path has to close it itself.
      sf_close(file);
      *error = "'" + request.path + "' has a sample rate of " + std::to_string(info.samplerate) +
               " Hz; kiv-render takes 48000 Hz input only (convert it first, for example with "
               "'sox IN.wav -r 48000 OUT.wav')";
      return false;
    }
    if (info.channels < 1 || info.frames <= 0) {
      sf_close(file);
      *error = "'" + request.path + "' holds no audio";
      return false;
    }
    Source source;
    source.name = request.path;
    source.signal = std::make_unique<FileSignal>(file, info);
    source.azimuth = request.azimuth;
    source.elevation = request.elevation;
    source.distance = request.distance;
    source.speed = request.speed;
    sources->push_back(std::move(source));
  }
  return true;
}

// Elevation shrinks the horizontal part by its cosine. Azimuth 90 at elevation 0 and 2 m gives x =
// 2, y = 0 and z practically 0; elevation 90 puts the whole distance into y.
HostPosition PositionFor(double azimuth_degrees, double elevation_degrees, double distance) {
  const double a = azimuth_degrees * kDegrees;
  const double e = elevation_degrees * kDegrees;
  return HostPosition{static_cast<float>(distance * std::cos(e) * std::sin(a)),
                      static_cast<float>(distance * std::sin(e)),
                      static_cast<float>(distance * std::cos(e) * std::cos(a))};
}

std::string Dbfs(double linear) {
  // Written as a negation so that NaN ends here as well as zero. A level of 0.5 gives "-6.0".
  if (!(linear > 0.0)) return "-inf";
  return Fixed(20.0 * std::log10(linear), 1);
}

int Run(const RenderOptions& options, std::ostream& out, std::ostream& err, bool terminal) {
  const bool demo = options.sources.empty();
  const unsigned block = options.block_length;

  // Inputs.
  std::vector<Source> sources;
  std::string error;
  double seconds = options.duration;
  if (demo) {
    if (seconds == 0.0) seconds = kDemoSeconds;
    sources = DemoSources(seconds);
  } else {
    if (!OpenSources(options.sources, &sources, &error)) {
      err << "kiv-render: " << error << "\n";
      return kExitInput;
    }
    if (seconds == 0.0) {
      uint64_t longest = 0;
      for (const Source& s : sources) longest = std::max(longest, s.signal->frames());
      // An input of 96000 frames gives 2 s plus the 0.5 s tail, 2.5 s in all.
      seconds = static_cast<double>(longest) / kSampleRate + kDefaultTailSeconds;
      if (seconds > kMaxDurationSeconds) {
        seconds = kMaxDurationSeconds;
        err << "kiv-render: the inputs are longer than " << kMaxDurationSeconds << " s; rendering the first "
            << kMaxDurationSeconds << " s\n";
      }
    }
  }
  const uint64_t total_frames = static_cast<uint64_t>(std::llround(seconds * kSampleRate));
  // The default name is settled before the comparison below, so an input called render.wav is
  // protected as well.
  const std::string output = !options.output.empty() ? options.output : demo ? "demo.wav" : "render.wav";
  // Opening the output truncates it: an input written over would be lost.
  for (const SourceOptions& request : options.sources) {
    if (SameFile(request.path, output)) {
      err << "kiv-render: cannot write '" << output << "': it is the input file '" << request.path << "'\n";
      return kExitOutput;
    }
  }

  // The plug-in, loaded and initialised as the host and its scripts do.
  const std::string plugin_path = !options.plugin_path.empty() ? options.plugin_path : "libAudioPluginKIVSpatializer.so";
  PluginLibrary library(plugin_path);
  if (!library.ok()) {
    err << "kiv-render: cannot load the plug-in library '" << plugin_path << "': " << library.error() << "\n";
    return kExitPlugin;
  }
  const HostAudioEffectDefinition* spatializer = library.Definition("KIV Spatializer");
  if (spatializer == nullptr) {
    err << "kiv-render: the plug-in library '" << plugin_path << "' offers no \"KIV Spatializer\" effect\n";
    return kExitPlugin;
  }
  const Exports& x = library.exports();
  PluginSession session{x, {}, false};
  // Registered before Init so that messages from the initialisation are shown too.
  x.RegisterLogCallback(LogToStderr);
  x.SetPluginLogLevel(Ondrel::KIV3::Warning);
  x.RegisterSourceCallback(SourceCallback);
  const int32_t init = x.Init(block, 0, false);
  if (init != Ondrel::KIV3::QNResult_Ok) {
    err << "kiv-render: the plug-in did not initialise for blocks of " << block << " frames: "
        << Ondrel::KIV3::LogStr(init) << "\n";
    return kExitPlugin;
  }
  // Set after Init has succeeded, so the session's destructor skips Destroy when it failed.
  session.initialised = true;
  // The head stays at the origin for the whole render, so source positions can be given directly
  // relative to the listener.
  const QNTransform head{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  if (x.SetHeadpose(head) != Ondrel::KIV3::QNResult_Ok) {
    err << "kiv-render: the plug-in refused the head pose\n";
    return kExitPlugin;
  }

  HostConfig config;
  config.dsp_buffer_length = block;
  config.sample_rate = kSampleRate;
  // One instance per source in the same order; the render loop relies on the shared index.
  for (size_t i = 0; i < sources.size(); ++i) {
    auto instance = std::make_unique<EffectInstance>(*spatializer, config);
    if (instance->Create() != 0) {
      err << "kiv-render: the plug-in did not create an effect instance for " << sources[i].name << "\n";
      return kExitPlugin;
    }
    // The plug-in's own inverse-distance roll-off (its default distances:
    // 1 m minimum, 250 m maximum, roll-off 1) instead of the host's curve, and
    // sources that radiate alike in every direction.
    instance->SetParameter(Spatializer::P_OVERRIDE_3D, 1.0f);
    instance->SetParameter(Spatializer::P_OMNIDIRECTIONAL, 1.0f);
    session.instances.push_back(std::move(instance));
  }

  // The output.
  SF_INFO out_info{};
  out_info.samplerate = static_cast<int>(kSampleRate);
  out_info.channels = 2;
  // Float samples keep peaks above full scale instead of clipping them.
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  // Opened after the plug-in setup, so a library that fails to load leaves an existing output file
  // untouched.
  SoundFileCloser file{sf_open(output.c_str(), SFM_WRITE, &out_info)};
  if (file.file == nullptr) {
    err << "kiv-render: cannot write '" << output << "': " << sf_strerror(nullptr) << "\n";
    return kExitOutput;
  }

  if (!options.quiet) {
    err << "kiv-render: rendering " << sources.size() << (sources.size() == 1 ? " source" : " sources") << ", "
        << Fixed(seconds, 3) << " s in blocks of " << block << " frames, to " << output << "\n";
  }

  // Rounds up so that a partial last block is rendered: 1000 frames in blocks of 256 make 4
  // blocks.
  const uint64_t blocks = (total_frames + block - 1) / block;
  RenderStats stats;
  std::vector<float> mono(block);
  // Receives what each instance returns and is overwritten by the next one; the audio written to
  // the file comes from mix.
  std::vector<float> effect_out(2 * static_cast<size_t>(block));
  std::vector<float> mix(2 * static_cast<size_t>(block));
  // Filled for all sources before the clock starts, which keeps file reading out of the CPU
  // figures.
  std::vector<std::vector<float>> inputs(sources.size(), std::vector<float>(2 * static_cast<size_t>(block)));
  int last_percent = -1;
  for (uint64_t b = 0; b < blocks; ++b) {
    // The time at the start of the block, derived from the block index so that rounding errors do
    // not add up.
    const double t = static_cast<double>(b * block) / kSampleRate;
    // Each source's block, as the host hands it over: the same signal on both channels.
    for (size_t i = 0; i < sources.size(); ++i) {
      sources[i].signal->Read(mono.data(), block);
      for (unsigned k = 0; k < block; ++k) inputs[i][2 * k] = inputs[i][2 * k + 1] = mono[k];
    }

    // The measured span runs from the head pose through every instance to the final mix.
    const double cpu_start = ThreadCpuSeconds();
    x.SetHeadpose(head);
    for (size_t i = 0; i < sources.size(); ++i) {
      const Source& s = sources[i];
      EffectInstance& instance = *session.instances[i];
      // A source starting ahead at 45 degrees per second is at azimuth 90, fully to the right,
      // after 2 s. The position is set once per block.
      const HostPosition p = PositionFor(s.azimuth + s.speed * t, s.elevation, s.distance);
      instance.SetSourcePosition(p.x, p.y, p.z);
      if (instance.HasDistanceCallback()) {
        float attenuation = 1.0f;
        instance.CallDistanceAttenuation(static_cast<float>(s.distance), 1.0f, &attenuation);
      }
      instance.Process(inputs[i].data(), effect_out.data(), block, 2, 2);
    }
    // Called once per block, after all instances have received their input.
    const int32_t rendered = x.Process(mix.data());
    const double cpu = ThreadCpuSeconds() - cpu_start;
    if (rendered != Ondrel::KIV3::QNResult_Ok) {
      err << "kiv-render: the plug-in did not render block " << b << ": " << Ondrel::KIV3::LogStr(rendered)
          << "\n";
      return kExitPlugin;
    }
    stats.cpu_seconds_total += cpu;
    stats.cpu_seconds_max = std::max(stats.cpu_seconds_max, cpu);

    // The last block may be partly used: with 1000 frames and blocks of 256, block 3 counts 1000 -
    // 768 = 232 frames. The plug-in still renders a full block, and the rest is neither measured
    // nor written.
    const unsigned frames = static_cast<unsigned>(std::min<uint64_t>(block, total_frames - b * block));
    for (unsigned k = 0; k < 2 * frames; ++k) {
      const float v = mix[k];
      // Counted per sample and kept out of the levels, because a single NaN would spoil the sum of
      // squares for the rest of the render.
      if (!std::isfinite(v)) {
        ++stats.non_finite;
        continue;
      }
      // Samples are interleaved, so even indices are the left ear and odd ones the right.
      stats.peak[k % 2] = std::max(stats.peak[k % 2], std::fabs(v));
      stats.sum_squares[k % 2] += static_cast<double>(v) * v;
    }
    // A count below the request means the write failed, for example on a full disk.
    if (sf_writef_float(file.file, mix.data(), frames) != static_cast<sf_count_t>(frames)) {
      err << "kiv-render: cannot write '" << output << "': " << sf_strerror(file.file) << "\n";
      return kExitOutput;
    }
    stats.blocks += 1;
    stats.frames += frames;

    if (!options.quiet) {
      const int percent = static_cast<int>(100 * (b + 1) / blocks);
      // A terminal gets one line rewritten at each new percent. Otherwise a line appears when a
      // new quarter is reached: 49 / 25 is 1 and 50 / 25 is 2. The start value -1 also divides to
      // 0, so nothing is printed below 25 %.
      if (terminal && percent != last_percent) {
        err << "\rkiv-render: " << std::setw(3) << percent << " % (" << (b + 1) << " of " << blocks << " blocks)"
            << std::flush;
      } else if (!terminal && percent / 25 != last_percent / 25) {
        err << "kiv-render: " << percent << " % (" << (b + 1) << " of " << blocks << " blocks)\n";
      }
      last_percent = percent;
    }
  }
  if (!options.quiet && terminal) err << "\n";

  // Closed here rather than by the closer so that an error while finishing the file is reported.
  // Clearing the handle afterwards prevents a second close.
  const int closed = sf_close(file.file);
  file.file = nullptr;
  if (closed != 0) {
    err << "kiv-render: cannot write '" << output << "': " << sf_error_number(closed) << "\n";
    return kExitOutput;
  }

  // Summary.
  const double block_seconds = static_cast<double>(block) / kSampleRate;
  const double mean_cpu = stats.blocks > 0 ? stats.cpu_seconds_total / static_cast<double>(stats.blocks) : 0.0;
  // At least 1, so the RMS division below cannot divide by zero.
  const double frames_d = std::max<double>(1.0, static_cast<double>(stats.frames));
  out << "Rendered " << output << ": " << sources.size() << (sources.size() == 1 ? " source, " : " sources, ")
      << stats.blocks << " blocks of " << block << " frames (" << Fixed(static_cast<double>(stats.frames) / kSampleRate, 3)
      << " s at " << kSampleRate << " Hz)\n";
  const char* ears[2] = {"left ear: ", "right ear:"};
  for (int c = 0; c < 2; ++c) {
    out << "  " << ears[c] << " peak " << std::setw(6) << Dbfs(stats.peak[c]) << " dBFS, RMS " << std::setw(6)
        << Dbfs(std::sqrt(stats.sum_squares[c] / frames_d)) << " dBFS\n";
  }
  // A block of 256 frames lasts 5.333 ms, so a mean of 0.533 ms is shown as about 10 % of real
  // time.
  out << "  CPU time per block: mean " << Fixed(mean_cpu * 1e3, 3) << " ms, max "
      << Fixed(stats.cpu_seconds_max * 1e3, 3) << " ms; a block lasts " << Fixed(block_seconds * 1e3, 3)
      << " ms (mean " << Fixed(100.0 * mean_cpu / block_seconds, 1) << " % of real time)\n";
  // Checked after the file is closed and the summary printed, so both exist even though the exit
  // code reports a failure.
  if (stats.non_finite > 0) {
    err << "kiv-render: the plug-in rendered " << stats.non_finite << " non-finite samples (left out of the levels)\n";
    return kExitPlugin;
  }
  return kExitOk;
}

}  // namespace kiv_render
