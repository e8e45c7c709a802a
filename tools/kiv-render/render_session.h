#pragma once
// The renderer behind kiv-render: opens the inputs (or makes the demo's
// signals), loads the plug-in library through the host double, feeds every
// source block by block through its own "KIV Spatializer" effect instance and
// writes what export_Process renders to a stereo WAV file.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "tools/kiv-render/render_options.h"

namespace kiv_render {

// A mono signal read block by block; silence after its end.
class SourceSignal {
 public:
  virtual ~SourceSignal() = default;
  // Writes the next `frames` samples into `mono`.
  virtual void Read(float* mono, unsigned frames) = 0;
  // Length in frames.
  virtual uint64_t frames() const = 0;
};

struct Source {
  std::string name;  // the file, or the demo's name for it
  std::unique_ptr<SourceSignal> signal;
  double azimuth = 0.0;
  double elevation = 0.0;
  double distance = kDefaultDistance;
  double speed = 0.0;
};

// Seconds of the built-in demo unless a duration is given.
inline constexpr double kDemoSeconds = 8.0;

// The demo's two sources for `seconds` of audio: noise bursts that start ahead
// and circle the listener once, toward the right, at 1.5 m; a tone with two
// overtones 2.5 m straight ahead.
std::vector<Source> DemoSources(double seconds);

// Opens the input files. On failure returns false with `error` naming the file
// and the problem.
bool OpenSources(const std::vector<SourceOptions>& requested, std::vector<Source>* sources, std::string* error);

// The position the host writes into a source matrix for a direction around the
// listener: x to the right, y up, z ahead (the host's left-handed frame).
struct HostPosition {
  float x, y, z;
};
HostPosition PositionFor(double azimuth_degrees, double elevation_degrees, double distance);

struct RenderStats {
  uint64_t blocks = 0;
  uint64_t frames = 0;
  float peak[2] = {0.0f, 0.0f};
  double sum_squares[2] = {0.0, 0.0};
  uint64_t non_finite = 0;
  double cpu_seconds_total = 0.0;  // the host's calls into the plug-in, summed over blocks
  double cpu_seconds_max = 0.0;    // the slowest block
};

// "-12.3" dBFS of a linear level, "-inf" for 0.
std::string Dbfs(double linear);

// Runs the whole program on parsed options; writes progress and messages to
// `err`, the summary to `out`. Returns the exit code.
// `terminal`: `err` is a terminal, so progress rewrites one line.
int Run(const RenderOptions& options, std::ostream& out, std::ostream& err, bool terminal);

}  // namespace kiv_render
