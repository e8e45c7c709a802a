#pragma once
// Small helpers shared by the fuzz targets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/plugin_logging.h"

namespace kiv_fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline uint32_t U32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What the reader left must be the unread tail of the input.
inline size_t Consumed(const uint8_t* data, size_t size, const std::vector<unsigned char>& left) {
  Check(left.size() <= size);
  Check(left.empty() || std::memcmp(left.data(), data + (size - left.size()), left.size()) == 0);
  return size - left.size();
}

inline void DiscardLog(Ondrel::KIV3::PluginLogLevel, const char*) {}

// A listener makes the refusal messages get formatted too.
inline void ListenToLog() { Ondrel::KIV3::RegisterLogCallback(&DiscardLog); }

}  // namespace kiv_fuzz
