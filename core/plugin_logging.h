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

}  // namespace Ondrel::KIV3
