#include "core/plugin_logging.h"

#include <algorithm>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Ondrel::KIV3 {

// Constant-initialised: messages logged from other static initialisers already see 5.
constinit std::atomic<PluginLogFunc> g_PluginLogFunc{nullptr};
constinit std::atomic<int32_t> g_currentPluginLogLevel{Trace};

namespace {

// The lines a thread keeps while it defers: one after the other, each a level
// (int32), a length (uint16, without the terminator) and the text with its
// terminator. Plain data, zero at thread start: no constructor, no destructor.
struct DeferredLines {
  int32_t depth;
  int32_t handing_off;
  uint32_t read;   // first byte not yet delivered
  uint32_t write;  // end of the kept lines
  uint32_t dropped;
  char bytes[kDeferredLogBytes];
};
constexpr uint32_t kHeaderBytes = sizeof(int32_t) + sizeof(uint16_t);

thread_local DeferredLines t_deferred;

// The handed-off lines of every thread; `depth` and `handing_off` unused.
// g_handedOffMutex is innermost and held only to move one line in or out.
constinit std::mutex g_handedOffMutex;
DeferredLines g_handedOff{};
constinit std::atomic<bool> g_handedOffPending{false};

void Keep(DeferredLines& d, int32_t level, const char* format, va_list args) {
  const uint32_t space = static_cast<uint32_t>(kDeferredLogBytes) - d.write;
  if (space <= kHeaderBytes) {
    ++d.dropped;
    return;
  }
  char* text = d.bytes + d.write + kHeaderBytes;
  const uint32_t room = std::min<uint32_t>(space - kHeaderBytes, kPluginLogBufferSize);
  int n = std::vsnprintf(text, room, format, args);
  if (n < 0) {
    n = 0;
    text[0] = '\0';
  }
  // Cut at the line buffer's size, as a line delivered at once is.
  const auto length = static_cast<uint32_t>(std::min(n, kPluginLogBufferSize - 1));
  if (length + 1 > room) {  // the rest of the store is too short for it
    ++d.dropped;
    return;
  }
  const auto length16 = static_cast<uint16_t>(length);
  std::memcpy(d.bytes + d.write, &level, sizeof level);
  std::memcpy(d.bytes + d.write + sizeof level, &length16, sizeof length16);
  d.write += kHeaderBytes + length + 1;
}

void KeepText(DeferredLines& d, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Keep(d, level, format, args);
  va_end(args);
}

// Moves the oldest kept line out of `d` into `line`; false when none is left.
bool TakeLine(DeferredLines& d, int32_t* level, char (&line)[kPluginLogBufferSize]) {
  if (d.read >= d.write) return false;
  uint16_t length = 0;
  std::memcpy(level, d.bytes + d.read, sizeof *level);
  std::memcpy(&length, d.bytes + d.read + sizeof *level, sizeof length);
  std::memcpy(line, d.bytes + d.read + kHeaderBytes, size_t{length} + 1);
  d.read += kHeaderBytes + length + 1;
  if (d.read == d.write) d.read = d.write = 0;
  return true;
}

void ReportDropped(uint32_t dropped) {
  if (dropped == 0) return;
  PluginLog(Warning, "%u log lines were dropped: at most %d bytes of lines wait for delivery", dropped,
            kDeferredLogBytes);
}

void DeliverLine(int32_t level, const char* line) {
  PluginLogFunc func = g_PluginLogFunc.load(std::memory_order_relaxed);
  if (func != nullptr) func(static_cast<PluginLogLevel>(level), line);
}

// Delivers the thread's kept lines in order, then the handed-off ones. A
// callback may call back into the plug-in and so defer and deliver lines of
// its own: each line is taken out of its store before its callback runs, and
// the loops look at the stores afresh after every call.
void Deliver(DeferredLines& d) {
  int32_t level = 0;
  char line[kPluginLogBufferSize];
  while (d.depth == 0 && TakeLine(d, &level, line)) DeliverLine(level, line);
  if (d.depth != 0) return;
  if (d.dropped != 0) {
    const uint32_t dropped = d.dropped;
    d.dropped = 0;
    ReportDropped(dropped);
  }
  // A thread that hands off may be awaited: it never delivers the store.
  while (d.depth == 0 && d.handing_off == 0 && g_handedOffPending.load(std::memory_order_acquire)) {
    uint32_t dropped = 0;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(g_handedOffMutex);
      taken = TakeLine(g_handedOff, &level, line);
      if (!taken) {
        dropped = g_handedOff.dropped;
        g_handedOff.dropped = 0;
        g_handedOffPending.store(false, std::memory_order_release);
      }
    }
    if (taken) {
      DeliverLine(level, line);
    } else {
      ReportDropped(dropped);
    }
  }
}

void KeepHandedOff(int32_t level, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(g_handedOffMutex);
  Keep(g_handedOff, level, format, args);
  g_handedOffPending.store(true, std::memory_order_release);
}

void KeepHandedOffText(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KeepHandedOff(level, format, args);
  va_end(args);
}

}  // namespace

void RegisterLogCallback(PluginLogFunc func) { g_PluginLogFunc.store(func, std::memory_order_relaxed); }

void SetPluginLogLevel(int32_t level) { g_currentPluginLogLevel.store(level, std::memory_order_relaxed); }

void PluginLog(int32_t level, const char* format, ...) {
  if (level > g_currentPluginLogLevel.load(std::memory_order_relaxed)) return;
  // Read the callback once, so the message goes whole to either the old or the new one.
  PluginLogFunc func = g_PluginLogFunc.load(std::memory_order_relaxed);
  if (func == nullptr) return;  // nobody listens: skip the formatting as well
  va_list args;
  va_start(args, format);
  DeferredLines& d = t_deferred;
  if (d.handing_off > 0) {
    KeepHandedOff(level, format, args);
    va_end(args);
    return;
  }
  if (d.depth > 0) {
    Keep(d, level, format, args);
    va_end(args);
    return;
  }
  char buffer[kPluginLogBufferSize];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  func(static_cast<PluginLogLevel>(level), buffer);
}

void CallLogCallback(int32_t level, const char* text) {
  PluginLogFunc func = g_PluginLogFunc.load(std::memory_order_relaxed);
  if (func == nullptr) return;
  DeferredLines& d = t_deferred;
  if (d.handing_off > 0) {
    KeepHandedOffText(level, "%s", text);
    return;
  }
  if (d.depth > 0) {
    KeepText(d, level, "%s", text);
    return;
  }
  func(static_cast<PluginLogLevel>(level), text);
}

void BeginDeferredLog() noexcept { ++t_deferred.depth; }

void EndDeferredLog() noexcept {
  DeferredLines& d = t_deferred;
  if (d.depth <= 0) return;
  if (--d.depth == 0) Deliver(d);
}

bool IsLogDeferred() noexcept { return t_deferred.depth > 0 || t_deferred.handing_off > 0; }

void BeginHandedOffLog() noexcept { ++t_deferred.handing_off; }

void EndHandedOffLog() noexcept {
  DeferredLines& d = t_deferred;
  if (d.handing_off > 0) --d.handing_off;
}

}  // namespace Ondrel::KIV3
