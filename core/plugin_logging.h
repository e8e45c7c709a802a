#pragma once
// Logging into the application's callback. One formatted line per message,
// delivered with its level when the level is at most the threshold.
#include <atomic>
#include <cstdint>

namespace Ondrel::KIV3 {

enum PluginLogLevel : int32_t {
  Error = 1,
  Warning = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

using PluginLogFunc = void (*)(PluginLogLevel level, const char* text);

// Size of the per-call text buffer; longer texts are cut to 1023 characters.
inline constexpr int kPluginLogBufferSize = 1024;

extern std::atomic<PluginLogFunc> g_PluginLogFunc;
extern std::atomic<int32_t> g_currentPluginLogLevel;

void RegisterLogCallback(PluginLogFunc func);
void SetPluginLogLevel(int32_t level);

// True when a message of this level would reach a callback. Callers that must
// compute something only for a log line (an RMS, a name) test this first.
inline bool PluginLogWouldDeliver(int32_t level) {
  return level <= g_currentPluginLogLevel.load(std::memory_order_relaxed) &&
         g_PluginLogFunc.load(std::memory_order_relaxed) != nullptr;
}

void PluginLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hands the text unchanged to the callback: no threshold test, no formatting.
void CallLogCallback(int32_t level, const char* text);

// Deferred delivery. The application's callback may call any export, and an
// export may take a lock or a hub use that the logging thread already holds.
// So while a thread is inside a deferral (between BeginDeferredLog and the
// matching EndDeferredLog; they nest), the lines it logs are formatted into a
// per-thread store instead of being delivered, and the outermost
// EndDeferredLog delivers them in order once the thread has let go of every
// lock and hub use it took inside. The store holds kDeferredLogBytes of text;
// lines beyond it are counted and reported by one warning at delivery.
// Storing and delivering allocate nothing.
inline constexpr int kDeferredLogBytes = 16384;
void BeginDeferredLog() noexcept;
void EndDeferredLog() noexcept;
// True while the calling thread defers its lines.
bool IsLogDeferred() noexcept;

// Handed-off delivery, for the platform's callbacks (an OS-offload sound's
// data pull) that another thread may be waiting for while it holds a lock or
// a hub use: a line delivered from inside such a callback could call an
// export that needs what the waiting thread holds. While a thread hands off
// (between BeginHandedOffLog and EndHandedOffLog), its lines go to one
// process-wide store of kDeferredLogBytes, and the next outermost
// EndDeferredLog on any thread delivers them after its own lines.
void BeginHandedOffLog() noexcept;
void EndHandedOffLog() noexcept;

class HandedOffLogScope {
 public:
  HandedOffLogScope() noexcept { BeginHandedOffLog(); }
  ~HandedOffLogScope() { EndHandedOffLog(); }
  HandedOffLogScope(const HandedOffLogScope&) = delete;
  HandedOffLogScope& operator=(const HandedOffLogScope&) = delete;
};

// A deferral for the scope of the object. Declare it before the locks and
// uses it covers, so that it ends after they are released.
class DeferredLogScope {
 public:
  DeferredLogScope() noexcept { BeginDeferredLog(); }
  ~DeferredLogScope() { EndDeferredLog(); }
  DeferredLogScope(const DeferredLogScope&) = delete;
  DeferredLogScope& operator=(const DeferredLogScope&) = delete;
};

}  // namespace Ondrel::KIV3
