#include "core/plugin_logging.h"

#include <cstdarg>
#include <cstdio>

namespace Ondrel::KIV3 {

// Constant-initialised: messages logged from other static initialisers already see 5.
constinit std::atomic<PluginLogFunc> g_PluginLogFunc{nullptr};
constinit std::atomic<int32_t> g_currentPluginLogLevel{Trace};

void RegisterLogCallback(PluginLogFunc func) { g_PluginLogFunc.store(func, std::memory_order_relaxed); }

void SetPluginLogLevel(int32_t level) { g_currentPluginLogLevel.store(level, std::memory_order_relaxed); }

void PluginLog(int32_t level, const char* format, ...) {
  if (level > g_currentPluginLogLevel.load(std::memory_order_relaxed)) return;
  // Read the callback once, so the message goes whole to either the old or the new one.
  PluginLogFunc func = g_PluginLogFunc.load(std::memory_order_relaxed);
  if (func == nullptr) return;  // nobody listens: skip the formatting as well
  char buffer[kPluginLogBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  func(static_cast<PluginLogLevel>(level), buffer);
}

void CallLogCallback(int32_t level, const char* text) {
  PluginLogFunc func = g_PluginLogFunc.load(std::memory_order_relaxed);
  if (func != nullptr) func(static_cast<PluginLogLevel>(level), text);
}

}  // namespace Ondrel::KIV3
