#pragma once
// The plug-in's C boundary: the exported functions and the effect callbacks.
// Their callers (the host, the application's scripts) cannot catch a C++
// exception, and the application's log callback may call back into any of
// them. Every entry therefore runs its body through CallAtBoundary, which
//  - defers the body's log lines until the body has released every lock and
//    hub use it took, so that a log callback may call any export; and
//  - catches any exception, logs one line naming the entry and returns the
//    entry's failure result (the effects' process callbacks write silence).
// The guard costs nothing while nothing is thrown; the render loops inside
// carry none of their own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "platform/host_audio_plugin.h"

namespace Ondrel::KIV3 {

// Logs the line for the exception being handled at the boundary of `entry`.
// Call it only inside a catch handler. True for an allocation failure.
bool LogBoundaryException(const char* entry) noexcept;

// Runs `body` (returning Result) at the boundary of `entry`. On an exception,
// after its line is logged, `on_exception(out_of_memory)` gives the result.
template <typename Result, typename Body, typename OnException>
Result CallAtBoundary(const char* entry, Body&& body, OnException&& on_exception) noexcept {
  DeferredLogScope deferred;
  try {
    return body();
  } catch (...) {
    return on_exception(LogBoundaryException(entry));
  }
}

// The failure of an entry that returns a result code: QNResult_AllocFailed
// when memory ran out, QNResult_UnspecifiedFailure for anything else.
inline QNResult BoundaryFailureCode(bool out_of_memory) noexcept {
  return out_of_memory ? QNResult_AllocFailed : QNResult_UnspecifiedFailure;
}

template <typename Body>
QNResult CallExportAtBoundary(const char* entry, Body&& body) noexcept {
  return CallAtBoundary<QNResult>(entry, body, BoundaryFailureCode);
}

// The entry's name as a template argument.
template <size_t N>
struct BoundaryName {
  char text[N];
  constexpr BoundaryName(const char (&name)[N]) { std::copy(name, name + N, text); }
};

// Silence for the output of a process callback that failed: length ×
// outchannels zeros.
inline void SilenceProcessOutput(HostAudioEffectState*, float*, float* out, unsigned length, int,
                                 int outchannels) noexcept {
  if (out == nullptr || outchannels <= 0) return;
  std::fill(out, out + static_cast<size_t>(length) * static_cast<size_t>(outchannels), 0.0f);
}

// An effect callback behind the boundary: Call has the callback's signature
// and answers an exception with 1, the effects' failure result; a process
// callback also writes silence.
template <auto Callback, BoundaryName Name>
struct EffectBoundary;

template <typename... Args, int (*Callback)(Args...), BoundaryName Name>
struct EffectBoundary<Callback, Name> {
  static int Call(Args... args) noexcept {
    return CallAtBoundary<int>(
        Name.text, [&] { return Callback(args...); },
        [&](bool) {
          if constexpr (std::is_same_v<std::tuple<Args...>,
                                       std::tuple<HostAudioEffectState*, float*, float*, unsigned, int, int>>) {
            SilenceProcessOutput(args...);
          }
          return 1;
        });
  }
};

}  // namespace Ondrel::KIV3
