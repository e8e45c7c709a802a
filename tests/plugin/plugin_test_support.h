#pragma once
// Shared helpers of the plug-in layer's tests: a log capture and one-shot
// answers that a test can make the platform library give.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/plugin_logging.h"
#include "platform/qn_audio.h"

namespace kiv_test {

// Collects every delivered log line (level, text) while it lives; safe to fill
// from any thread.
class PluginLogCapture {
 public:
  PluginLogCapture();
  ~PluginLogCapture();
  PluginLogCapture(const PluginLogCapture&) = delete;
  PluginLogCapture& operator=(const PluginLogCapture&) = delete;

  std::vector<std::pair<int, std::string>> Lines() const;
  // Lines of this level whose text equals `text` exactly.
  int Count(int level, const std::string& text) const;
  // Lines of any level whose text starts with `prefix`.
  int CountPrefix(const std::string& prefix) const;
  void Clear();
};

// The next QNAudioGetChangedAcousticMap call is made to the platform as usual
// (so it is recorded), but then returns 0 with these outputs in place of the
// platform's; whatever the platform handed out is released.
void AnswerNextMapPoll(uint8_t* data, uint32_t size, uint32_t version);
// The same for the next QNAudioGetSpatialRaycastRequests call. `array` must
// come from ::operator new (or be null); the caller of the platform owns it.
void AnswerNextRaycastFetch(QNAudioRaycastRequest* array, uint32_t count);

}  // namespace kiv_test
