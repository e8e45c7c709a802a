// kiv-render end to end: the built program, run as a user runs it, on the built
// plug-in library. The rendered files are checked against the acoustics of a
// head (interaural delay and level for the direction), and the program's
// failures against their messages and exit codes.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kiv-render/render_options.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kiv_render;

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs the built kiv-render with `args`, without a shell.
RunResult RunRender(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv_text{KIV_RENDER_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  RunResult result;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.output = "posix_spawn failed";
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

struct Audio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

bool ReadAudio(const fs::path& path, Audio* audio) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  audio->sample_rate = info.samplerate;
  audio->channels = info.channels;
  audio->samples.assign(static_cast<size_t>(info.frames) * info.channels, 0.0f);
  const sf_count_t got = sf_readf_float(file, audio->samples.data(), info.frames);
  sf_close(file);
  return got == info.frames;
}

void WriteAudio(const fs::path& path, int sample_rate, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(file);
}

// Uniform white noise in [-amplitude, amplitude), reproducible.
std::vector<float> Noise(size_t frames, float amplitude, uint32_t seed = 12345u) {
  std::vector<float> v(frames);
  for (float& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = amplitude * (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f);
  }
  return v;
}

// The lag in samples by which the left ear lags the right one (positive: the
// right ear leads), from the peak of the interaural cross-correlation over
// frames [begin, end).
int InterauralLag(const Audio& a, size_t begin, size_t end, int max_lag) {
  double best = -1e300;
  int best_lag = 0;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double c = 0.0;
    for (size_t n = begin; n < end; ++n) {
      const long m = static_cast<long>(n) - lag;
      if (m < 0 || static_cast<size_t>(m) >= a.frames()) continue;
      c += static_cast<double>(a.samples[2 * n]) * a.samples[2 * m + 1];
    }
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return best_lag;
}

// Right-ear level over left-ear level in dB over frames [begin, end).
double InterauralLevelDb(const Audio& a, size_t begin, size_t end) {
  double left = 0.0, right = 0.0;
  for (size_t n = begin; n < end; ++n) {
    left += static_cast<double>(a.samples[2 * n]) * a.samples[2 * n];
    right += static_cast<double>(a.samples[2 * n + 1]) * a.samples[2 * n + 1];
  }
  return 10.0 * std::log10(right / left);
}

// Energy of the first difference over energy of the signal, in dB, for one
// ear over frames [begin, end): a measure of the high-frequency content.
double BrightnessDb(const Audio& a, int ear, size_t begin, size_t end) {
  double level = 0.0, difference = 0.0;
  for (size_t n = std::max<size_t>(begin, 1); n < end; ++n) {
    const double v = a.samples[2 * n + ear];
    const double d = v - a.samples[2 * (n - 1) + ear];
    level += v * v;
    difference += d * d;
  }
  return 10.0 * std::log10(difference / level);
}

class KivRender : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv_render_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  RunResult Run(const std::vector<std::string>& args) { return RunRender(args, dir_ / "log.txt"); }
  // One second of noise, mono, 48000 Hz.
  fs::path NoiseFile() {
    const fs::path path = dir_ / "noise.wav";
    WriteAudio(path, 48000, 1, Noise(48000, 0.3f));
    return path;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Direction

struct DirectionCase {
  const char* azimuth;
  int lag_min, lag_max;  // right ear leading, in samples
  double ild_min, ild_max;  // right over left, dB
};

// A head of about 8.75 cm radius delays the far ear by about 0.65 ms, 30 to 40
// samples at 48000 Hz, for a source to the side; a source ahead reaches both
// ears at once and alike.
TEST_F(KivRender, NoiseAtTheSideReachesTheNearEarFirstAndLouder) {
  const fs::path input = NoiseFile();
  for (const DirectionCase& c : {DirectionCase{"90", 28, 42, 10.0, 60.0}, DirectionCase{"-90", -42, -28, -60.0, -10.0},
                                 DirectionCase{"0", -1, 1, -1.0, 1.0}}) {
    SCOPED_TRACE(std::string("azimuth ") + c.azimuth);
    const fs::path out = dir_ / "side.wav";
    const RunResult run = Run({input.string(), "--azimuth", c.azimuth, "--distance", "2", "--duration", "1.2",
                               "-o", out.string(), "--quiet"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    Audio a;
    ASSERT_TRUE(ReadAudio(out, &a));
    ASSERT_EQ(a.sample_rate, 48000);
    ASSERT_EQ(a.channels, 2);
    ASSERT_EQ(a.frames(), 57600u);
    // The noise after its onset has passed the engine's latency, to its end.
    const size_t begin = 4800, end = 48000;
    const int lag = InterauralLag(a, begin, end, 100);
    const double ild = InterauralLevelDb(a, begin, end);
    EXPECT_GE(lag, c.lag_min);
    EXPECT_LE(lag, c.lag_max);
    EXPECT_GE(ild, c.ild_min);
    EXPECT_LE(ild, c.ild_max);
    std::printf("azimuth %s: lag %d samples, level difference %.2f dB\n", c.azimuth, lag, ild);
  }
}

// Ahead and behind give the same interaural cues; the head and the pinnae
// shade the high frequencies of a source behind.
TEST_F(KivRender, NoiseBehindSoundsDullerThanAhead) {
  const fs::path input = NoiseFile();
  double brightness[2] = {};
  const char* azimuths[2] = {"0", "180"};
  for (int i = 0; i < 2; ++i) {
    const fs::path out = dir_ / "front_back.wav";
    const RunResult run = Run({input.string(), "--azimuth", azimuths[i], "--duration", "1", "-o", out.string(), "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    Audio a;
    ASSERT_TRUE(ReadAudio(out, &a));
    EXPECT_LT(std::fabs(InterauralLevelDb(a, 4800, 48000)), 1.0) << azimuths[i];
    EXPECT_EQ(InterauralLag(a, 4800, 48000, 100), 0) << azimuths[i];
    brightness[i] = BrightnessDb(a, 0, 4800, 48000);
  }
  std::printf("brightness ahead %.2f dB, behind %.2f dB\n", brightness[0], brightness[1]);
  EXPECT_LT(brightness[1], brightness[0] - 2.0);
}

// --speed turns the source toward the right: from -90 through ahead to +90 in
// one second, the left ear leads at the start and the right one at the end.
TEST_F(KivRender, PositiveSpeedTurnsTheSourceFromLeftToRight) {
  const fs::path input = NoiseFile();
  const fs::path out = dir_ / "turn.wav";
  const RunResult run = Run({input.string(), "--azimuth", "-90", "--speed", "180", "--duration", "1", "-o",
                             out.string(), "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  Audio a;
  ASSERT_TRUE(ReadAudio(out, &a));
  EXPECT_LT(InterauralLevelDb(a, 1200, 6000), -6.0);  // about -90 to -75 degrees
  EXPECT_LT(InterauralLag(a, 1200, 6000, 100), -20);
  EXPECT_GT(InterauralLevelDb(a, 42000, 48000), 6.0);  // about 75 to 90 degrees
  EXPECT_GT(InterauralLag(a, 42000, 48000, 100), 20);
  EXPECT_LT(std::fabs(InterauralLevelDb(a, 22800, 25200)), 3.0);  // ahead, half way

  // From -90 a turn either way ends at +90; a quarter turn from ahead tells
  // the two apart: toward the right ear, not the left.
  const RunResult quarter = Run({input.string(), "--azimuth", "0", "--speed", "90", "--duration", "1", "-o",
                                 out.string(), "--quiet"});
  ASSERT_EQ(quarter.exit_code, 0) << quarter.output;
  ASSERT_TRUE(ReadAudio(out, &a));
  EXPECT_LT(std::fabs(InterauralLevelDb(a, 1200, 6000)), 3.0);  // about 0 to 10 degrees
  EXPECT_GT(InterauralLevelDb(a, 42000, 48000), 6.0);           // about 80 to 90 degrees
  EXPECT_GT(InterauralLag(a, 42000, 48000, 100), 20);
}

// ---------------------------------------------------------------------------
// The demo and the summary

TEST_F(KivRender, WithoutInputsRendersTheDemoAndSummarises) {
  const fs::path out = dir_ / "demo.wav";
  const RunResult run = Run({"-o", out.string(), "--duration", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("375 blocks of 256 frames"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("left ear:  peak"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("right ear: peak"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("CPU time per block: mean"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("a block lasts 5.333 ms"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("100 % (375 of 375 blocks)"), std::string::npos) << run.output;
  Audio a;
  ASSERT_TRUE(ReadAudio(out, &a));
  EXPECT_EQ(a.frames(), 96000u);
  float peak = 0.0f;
  for (float v : a.samples) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(peak, 0.01f);
  EXPECT_LE(peak, 1.0f);

  // The summary's levels are those of the file: peak and RMS per ear in dBFS,
  // printed to a tenth of a dB.
  for (int ear = 0; ear < 2; ++ear) {
    SCOPED_TRACE(ear == 0 ? "left" : "right");
    double ear_peak = 0.0, squares = 0.0;
    for (size_t n = 0; n < a.frames(); ++n) {
      const double v = a.samples[2 * n + ear];
      ear_peak = std::max(ear_peak, std::fabs(v));
      squares += v * v;
    }
    const size_t at = run.output.find(ear == 0 ? "left ear: " : "right ear:");
    ASSERT_NE(at, std::string::npos) << run.output;
    double shown_peak = 0.0, shown_rms = 0.0;
    ASSERT_EQ(std::sscanf(run.output.c_str() + at + 10, " peak %lf dBFS, RMS %lf dBFS", &shown_peak, &shown_rms), 2)
        << run.output;
    EXPECT_NEAR(shown_peak, 20.0 * std::log10(ear_peak), 0.051);
    EXPECT_NEAR(shown_rms, 20.0 * std::log10(std::sqrt(squares / static_cast<double>(a.frames()))), 0.051);
  }
  // CPU time per block against the block's 256 / 48000 s.
  const size_t cpu = run.output.find("CPU time per block: mean");
  ASSERT_NE(cpu, std::string::npos);
  double mean_ms = 0.0, max_ms = 0.0, block_ms = 0.0, percent = 0.0;
  ASSERT_EQ(std::sscanf(run.output.c_str() + cpu, "CPU time per block: mean %lf ms, max %lf ms; a block lasts %lf ms (mean %lf %%",
                        &mean_ms, &max_ms, &block_ms, &percent),
            4)
      << run.output;
  EXPECT_GT(mean_ms, 0.0);
  EXPECT_GE(max_ms, mean_ms);
  EXPECT_NEAR(block_ms, 1000.0 * 256 / 48000, 0.0005);
  EXPECT_NEAR(percent, 100.0 * mean_ms / block_ms, 0.05 + 100.0 * 0.0005 / block_ms);
}

// Another block length renders the same scene: the file has the asked length
// and the source is still on the right.
TEST_F(KivRender, BlockLengthOptionKeepsTheDurationAndTheDirection) {
  const fs::path input = NoiseFile();
  const fs::path out = dir_ / "block.wav";
  const RunResult run = Run({input.string(), "--azimuth", "90", "--block", "111", "--duration", "1.1", "-o",
                             out.string(), "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("476 blocks of 111 frames"), std::string::npos) << run.output;
  Audio a;
  ASSERT_TRUE(ReadAudio(out, &a));
  EXPECT_EQ(a.frames(), 52800u);
  EXPECT_GT(InterauralLevelDb(a, 4800, 48000), 10.0);
}

// A file of several channels is rendered from its first channel alone.
TEST_F(KivRender, MultichannelInputIsItsFirstChannel) {
  const std::vector<float> first = Noise(48000, 0.3f);
  const std::vector<float> second = Noise(48000, 0.9f, 777u);
  std::vector<float> three;
  for (size_t n = 0; n < first.size(); ++n) {
    three.push_back(first[n]);
    three.push_back(second[n]);
    three.push_back(-first[n]);
  }
  WriteAudio(dir_ / "three.wav", 48000, 3, three);
  WriteAudio(dir_ / "mono.wav", 48000, 1, first);
  Audio rendered[2];
  const char* names[2] = {"three.wav", "mono.wav"};
  for (int i = 0; i < 2; ++i) {
    const fs::path out = dir_ / (std::string("out_") + names[i]);
    const RunResult run = Run({(dir_ / names[i]).string(), "--azimuth", "90", "--duration", "1", "-o", out.string(), "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(ReadAudio(out, &rendered[i]));
  }
  ASSERT_EQ(rendered[0].samples.size(), 96000u);
  EXPECT_TRUE(rendered[0].samples == rendered[1].samples);
  EXPECT_GT(InterauralLevelDb(rendered[0], 4800, 48000), 10.0);
}

// Opening the output truncates it, so an output naming an input (by its own
// path, another spelling or a hard link) is refused before anything is written.
TEST_F(KivRender, OutputThatIsAnInputIsRefusedAndTheInputKept) {
  const fs::path input = NoiseFile();
  fs::create_hard_link(input, dir_ / "link.wav");
  std::ifstream before_stream(input, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_stream)), std::istreambuf_iterator<char>());
  for (const fs::path& output : {input, dir_ / "." / "noise.wav", dir_ / "link.wav"}) {
    SCOPED_TRACE(output.string());
    const RunResult run = Run({input.string(), "--azimuth", "90", "-o", output.string(), "-q"});
    EXPECT_EQ(run.exit_code, kExitOutput) << run.output;
    EXPECT_NE(run.output.find("kiv-render: cannot write '" + output.string() + "': it is the input file '" +
                              input.string() + "'"),
              std::string::npos)
        << run.output;
    std::ifstream after_stream(input, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_stream)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(after == before) << "the input was overwritten";
  }
  // A second input of the same file is still fine to read.
  const RunResult twice = Run({input.string(), (dir_ / "link.wav").string(), "-o", (dir_ / "out.wav").string(), "-q"});
  EXPECT_EQ(twice.exit_code, 0) << twice.output;
}

// ---------------------------------------------------------------------------
// Failures

struct FailureCase {
  std::vector<std::string> args;  // "@" stands for a readable noise file, "%" for the test folder
  int exit_code;
  std::string message;
};

TEST_F(KivRender, BadOptionsAndUnusableFilesNameTheProblem) {
  const fs::path noise = NoiseFile();
  WriteAudio(dir_ / "cd.wav", 44100, 1, Noise(4410, 0.3f));
  { std::ofstream(dir_ / "text.wav") << "not a sound file\n"; }
  WriteAudio(dir_ / "empty.wav", 48000, 1, {});

  const std::vector<FailureCase> cases = {
      {{"--frobnicate"}, kExitUsage, "unknown option '--frobnicate'"},
      {{"--azimuth", "90", "@"}, kExitUsage, "option --azimuth must follow the input file it applies to"},
      {{"@", "--azimuth", "left"}, kExitUsage, "--azimuth 'left' is not a number"},
      {{"@", "--azimuth", "nan"}, kExitUsage, "--azimuth 'nan' is not a number"},
      {{"@", "--elevation", "91"}, kExitUsage, "the elevation must be -90 to 90 degrees"},
      {{"@", "--distance", "0"}, kExitUsage, "the distance must be above 0 metres"},
      // Positions beyond a float, which the plug-in would refuse block after block.
      {{"@", "--distance", "1e300"}, kExitUsage, "--distance '1e300': the distance must be above 0 metres and at most 1000000"},
      {{"@", "--speed", "1e305"}, kExitUsage, "--speed '1e305': the speed must be -1000000 to 1000000 degrees per second"},
      {{"@", "--speed"}, kExitUsage, "option --speed needs a value"},
      {{"@", "--block", "64"}, kExitUsage, "the block length must be a whole number of frames from 111 to 4800"},
      {{"@", "--block", "4801"}, kExitUsage, "from 111 to 4800"},
      {{"@", "--block", "256.5"}, kExitUsage, "from 111 to 4800"},
      {{"@", "--duration", "0"}, kExitUsage, "the duration must be a number of seconds above 0"},
      {{"@", "--duration", "-1"}, kExitUsage, "the duration must be a number of seconds above 0"},
      {{"@", "--duration", "1e9"}, kExitUsage, "at most 3600"},
      {{"@", "--duration", "1e-6"}, kExitUsage, "--duration '1e-6': the duration must be at least one frame (1/48000 s)"},
      {{"@", "-o"}, kExitUsage, "option -o needs a value"},
      {{"%/missing.wav"}, kExitInput, "cannot read '%/missing.wav'"},
      {{"%/text.wav"}, kExitInput, "cannot read '%/text.wav'"},
      {{"%/cd.wav"}, kExitInput, "'%/cd.wav' has a sample rate of 44100 Hz; kiv-render takes 48000 Hz input only"},
      {{"%/empty.wav"}, kExitInput, "'%/empty.wav' holds no audio"},
      {{"@", "%/missing.wav"}, kExitInput, "cannot read '%/missing.wav'"},
      {{"@", "--plugin", "%/missing.so"}, kExitPlugin, "cannot load the plug-in library '%/missing.so'"},
      {{"@", "--plugin", "%/text.wav"}, kExitPlugin, "cannot load the plug-in library '%/text.wav'"},
      {{"@", "-o", "%/no/such/folder/out.wav"}, kExitOutput, "cannot write '%/no/such/folder/out.wav'"},
  };
  auto expand = [&](std::string text) {
    if (text == "@") return noise.string();
    for (size_t p = text.find('%'); p != std::string::npos; p = text.find('%', p + dir_.string().size())) {
      text.replace(p, 1, dir_.string());
    }
    return text;
  };
  for (const FailureCase& c : cases) {
    // Quiet, into a file of the test folder unless the case names its own.
    std::vector<std::string> args = {"-q", "-o", expand("%/out.wav")};
    std::string shown;
    for (const std::string& a : c.args) {
      args.push_back(expand(a));
      shown += " " + a;
    }
    SCOPED_TRACE("kiv-render" + shown);
    const RunResult run = Run(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_EQ(run.output.rfind("kiv-render: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(expand(c.message)), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir_ / "out.wav"));  // nothing is written when the render does not start
  }
}

TEST_F(KivRender, HelpListsTheOptionsAndSucceeds) {
  const RunResult run = Run({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* option : {"--azimuth", "--elevation", "--distance", "--speed", "--output", "--duration",
                             "--block", "--plugin", "Exit codes"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option;
  }
}

}  // namespace
