/*
 * Turns the command line into a RenderOptions and holds the help text. ParseArguments walks the
 * arguments once from left to right: a plain argument starts a new source, and a source option
 * changes the source added last, so their order matters. Numbers go through two strict helpers
 * that take the whole text or refuse it, and the limits from the header are applied afterwards.
 * The first bad argument ends the walk with a message and ok left false.
 */
#include "tools/kiv-render/render_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kiv_render {

namespace {

// A whole-string decimal number; false for empty text, trailing characters,
// overflow, infinity and NaN.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  // strtod sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use: for "12x" end points at the x, not at the
  // end of the text, and the number is refused.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Takes digits alone, so "+256", "256.0" and " 256" fail. Nine digits at most keep the value at or
// below 999999999, which fits a 32-bit unsigned without wrapping. The allowed range is the
// caller's check.
bool ParseBlockLength(const std::string& text, unsigned* value) {
  if (text.empty() || text.size() > 9) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // "256" builds up as 2, 25, 256.
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

std::string UsageText() {
  return "usage: kiv-render [OPTIONS] [FILE [SOURCE OPTIONS]]...\n"
         "\n"
         "Renders sound files through the KIV Spatializer plug-in, loaded and driven as\n"
         "the host engine drives it, into a 48000 Hz stereo WAV file (32-bit float).\n"
         "Each FILE is one source (mono, or its first channel; 48000 Hz). With no FILE,\n"
         "renders the built-in demo (noise bursts circling the listener once, a tone\n"
         "ahead) to demo.wav.\n"
         "\n"
         "Source options apply to the FILE before them:\n"
         "  --azimuth DEG      start azimuth: 0 ahead, 90 right, -90 left, 180 behind (0)\n"
         "  --elevation DEG    elevation, -90 (below) to 90 (above) (0)\n"
         "  --distance M       distance from the listener's head in metres, above 0,\n"
         "                     at most 1000000 (2)\n"
         "  --speed DEG/S      rotation around the listener; positive turns toward the\n"
         "                     right (ahead, right, behind, left) (0)\n"
         "\n"
         "Options:\n"
         "  -o, --output PATH  the WAV file to write (demo.wav, or render.wav)\n"
         "  --duration S       seconds to render, at most 3600 (the demo: 8; else the\n"
         "                     longest input plus 0.5 s); shorter inputs are followed\n"
         "                     by silence\n"
         "  --block FRAMES     frames per block, 111 to 4800 (256)\n"
         "  --plugin PATH      the plug-in library to load (the one built with this\n"
         "                     program; installed, the one installed with it)\n"
         "  -q, --quiet        no progress lines\n"
         "  -h, --help         this text\n"
         "\n"
         "Exit codes: 0 rendered, 2 bad command line, 3 unusable input file,\n"
         "4 plug-in library not loaded or not rendering, 5 output not written.\n";
}

ParseResult ParseArguments(const std::vector<std::string>& args) {
  ParseResult result;
  RenderOptions& o = result.options;
  // Returns a copy of the result as it stands, including the options parsed so far; callers have
  // to look at ok first.
  auto fail = [&](std::string message) {
    result.ok = false;
    result.error = std::move(message);
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after the help flag, so a bad argument later on the line still fails.
      o.help = true;
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    // Keep this list in step with the branches below: an option missing here is reported as
    // unknown, and a source option listed without a branch of its own would be taken as --speed.
    const bool takes_value = arg == "-o" || arg == "--output" || arg == "--duration" || arg == "--block" ||
                             arg == "--plugin" || arg == "--azimuth" || arg == "--elevation" ||
                             arg == "--distance" || arg == "--speed";
    if (takes_value) {
      if (i + 1 >= args.size()) return fail("option " + arg + " needs a value");
      // The next argument is the value whatever it looks like, so "--speed -90" works. Advancing i
      // keeps it from being read again as an option or a file.
      const std::string& value = args[++i];
      if (arg == "-o" || arg == "--output") {
        if (value.empty()) return fail("option " + arg + " needs a file name");
        o.output = value;
      } else if (arg == "--plugin") {
        if (value.empty()) return fail("option --plugin needs a library path");
        o.plugin_path = value;
      } else if (arg == "--block") {
        unsigned frames = 0;
        if (!ParseBlockLength(value, &frames) || frames < kMinBlockLength || frames > kMaxBlockLength) {
          return fail("--block '" + value + "': the block length must be a whole number of frames from " +
                      std::to_string(kMinBlockLength) + " to " + std::to_string(kMaxBlockLength));
        }
        o.block_length = frames;
      } else if (arg == "--duration") {
        double seconds = 0.0;
        if (!ParseNumber(value, &seconds) || seconds <= 0.0 || seconds > kMaxDurationSeconds) {
          return fail("--duration '" + value + "': the duration must be a number of seconds above 0 and at most " +
                      std::to_string(static_cast<int>(kMaxDurationSeconds)));
        }
        // The render is a whole number of frames: a duration that rounds to none
        // would write an empty file and report success.
        if (std::llround(seconds * kSampleRate) < 1) {
          // With 48000 frames per second, 0.00001 s is 0.48 frames and rounds to 0, so it is
          // refused; 0.00002 s is 0.96 frames and passes as one.
          return fail("--duration '" + value + "': the duration must be at least one frame (1/" +
                      std::to_string(kSampleRate) + " s)");
        }
        // A given duration is above 0, which leaves 0 free to mean that none was given.
        o.duration = seconds;
      } else {
        // A source option: it belongs to the file named before it.
        if (o.sources.empty()) return fail("option " + arg + " must follow the input file it applies to");
        // When an option is repeated for one file, the last value wins.
        SourceOptions& s = o.sources.back();
        double v = 0.0;
        if (!ParseNumber(value, &v)) return fail(arg + " '" + value + "' is not a number");
        if (arg == "--azimuth") {
          // No range check: the angle goes through sine and cosine later, so 450 means the same
          // direction as 90.
          s.azimuth = v;
        } else if (arg == "--elevation") {
          if (v < -90.0 || v > 90.0) return fail("--elevation '" + value + "': the elevation must be -90 to 90 degrees");
          s.elevation = v;
        } else if (arg == "--distance") {
          if (v <= 0.0 || v > kMaxDistance) {
            return fail("--distance '" + value + "': the distance must be above 0 metres and at most 1000000");
          }
          s.distance = v;
        } else {
          if (std::fabs(v) > kMaxSpeed) {
            return fail("--speed '" + value + "': the speed must be -1000000 to 1000000 degrees per second");
          }
          s.speed = v;
        }
      }
      continue;
    }
    // A lone "-" gets past this test and is taken as a file name.
    if (arg.size() > 1 && arg[0] == '-') return fail("unknown option '" + arg + "' (see --help)");
    if (arg.empty()) return fail("an empty input file name");
    SourceOptions source;
    source.path = arg;
    o.sources.push_back(source);
  }
  // An empty argument list succeeds too; its empty source list selects the demo.
  result.ok = true;
  return result;
}

}  // namespace kiv_render
