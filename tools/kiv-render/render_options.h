#pragma once
// Command line of kiv-render: what to render, where from and where to.
//
// Directions are the listener's: azimuth 0 is straight ahead, +90 to the right,
// -90 to the left, 180 behind; elevation +90 is straight up. A positive rotation
// speed turns the source toward increasing azimuth (ahead, right, behind, left:
// clockwise seen from above).
#include <string>
#include <vector>

namespace kiv_render {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;   // bad command line
inline constexpr int kExitInput = 3;   // an input file cannot be read or used
inline constexpr int kExitPlugin = 4;  // the plug-in library cannot be loaded or refuses to render
inline constexpr int kExitOutput = 5;  // the output file cannot be written

inline constexpr unsigned kSampleRate = 48000;
inline constexpr unsigned kDefaultBlockLength = 256;
// The block lengths the plug-in's engine renders.
inline constexpr unsigned kMinBlockLength = 111;
inline constexpr unsigned kMaxBlockLength = 4800;
inline constexpr double kMaxDurationSeconds = 3600.0;
// Largest distance in metres and largest rotation speed in degrees per second:
// far beyond anything audible, and small enough that every position of a
// render stays finite (the plug-in refuses any other).
inline constexpr double kMaxDistance = 1e6;
inline constexpr double kMaxSpeed = 1e6;
inline constexpr double kDefaultDistance = 2.0;
// Seconds rendered after the longest input when no duration is given, so that
// the engine's latency and reverb tail reach the file.
inline constexpr double kDefaultTailSeconds = 0.5;

// One input file and its path around the listener.
struct SourceOptions {
  std::string path;
  double azimuth = 0.0;    // degrees at the start
  double elevation = 0.0;  // degrees, -90 to 90
  double distance = kDefaultDistance;  // metres, above 0
  double speed = 0.0;      // degrees of azimuth per second
};

struct RenderOptions {
  std::vector<SourceOptions> sources;  // empty: the built-in demo
  std::string output;               // empty: "demo.wav" for the demo, "render.wav" otherwise
  double duration = 0.0;            // seconds; 0: the demo's length, or the longest input plus a tail
  unsigned block_length = kDefaultBlockLength;
  std::string plugin_path;          // empty: found by the dynamic loader's search
  bool quiet = false;               // no progress lines
  bool help = false;
};

struct ParseResult {
  bool ok = false;
  std::string error;  // what is wrong, naming the option or value
  RenderOptions options;
};

// Parses the arguments after the program name.
ParseResult ParseArguments(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace kiv_render
