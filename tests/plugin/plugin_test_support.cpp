/*
 * Collects plug-in log lines in a shared list and stands in for two platform audio calls, so that
 * a test can dictate their next result. Arming stores an answer in a global slot; the replacement
 * function calls the real one, then empties the slot and, if it was armed, returns the test's
 * values instead. The list and the slots are process-wide, each kind behind its own mutex, so
 * captures share their lines and arming twice before a call keeps only the later answer.
 */
#include "plugin_test_support.h"

#include <dlfcn.h>

#include <cstdlib>

namespace kiv_test {
namespace {

std::mutex g_log_mutex;
std::vector<std::pair<int, std::string>> g_log_lines;

void CaptureLine(Ondrel::KIV3::PluginLogLevel level, const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Storing into a std::string copies the text, so the caller's buffer need not outlive the
  // callback.
  g_log_lines.emplace_back(static_cast<int>(level), text);
}

struct MapAnswer {
  bool armed = false;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t version = 0;
};
struct RaycastAnswer {
  bool armed = false;
  QNAudioRaycastRequest* array = nullptr;
  uint32_t count = 0;
};
std::mutex g_answer_mutex;
MapAnswer g_map_answer;
RaycastAnswer g_raycast_answer;

template <typename Fn>
Fn Platform(const char* name) {
  // RTLD_NEXT searches the objects loaded after this one. A default search could find the
  // replacement of the same name below, which would then call itself without end.
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

PluginLogCapture::PluginLogCapture() {
  // Clearing before registering keeps lines from an earlier capture out of this one's counts.
  Clear();
  Ondrel::KIV3::RegisterLogCallback(&CaptureLine);
}

PluginLogCapture::~PluginLogCapture() { Ondrel::KIV3::RegisterLogCallback(nullptr); }

std::vector<std::pair<int, std::string>> PluginLogCapture::Lines() const {
  // The list is copied under the lock, so the counting methods can walk it while other threads
  // keep logging.
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log_lines;
}

int PluginLogCapture::Count(int level, const std::string& text) const {
  int n = 0;
  for (const auto& [l, t] : Lines()) n += (l == level && t == text) ? 1 : 0;
  return n;
}

int PluginLogCapture::CountPrefix(const std::string& prefix) const {
  int n = 0;
  // With position 0, rfind can match only at the start of the line.
  for (const auto& line : Lines()) n += line.second.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void PluginLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.clear();
}

void AnswerNextMapPoll(uint8_t* data, uint32_t size, uint32_t version) {
  std::lock_guard<std::mutex> lock(g_answer_mutex);
  g_map_answer = MapAnswer{true, data, size, version};
}

void AnswerNextRaycastFetch(QNAudioRaycastRequest* array, uint32_t count) {
  std::lock_guard<std::mutex> lock(g_answer_mutex);
  g_raycast_answer = RaycastAnswer{true, array, count};
}

}  // namespace kiv_test

// These definitions take the place of the library's for the code under test;
// they call through to it and only change an answer a test has armed.
extern "C" {

Ondrel::KIV3::QNResult QNAudioGetChangedAcousticMap(uint32_t known_version, uint8_t** out_data, uint32_t* out_size,
                                                    uint32_t* out_version) {
  using Fn = Ondrel::KIV3::QNResult (*)(uint32_t, uint8_t**, uint32_t*, uint32_t*);
  static const Fn platform = kiv_test::Platform<Fn>("QNAudioGetChangedAcousticMap");
  const Ondrel::KIV3::QNResult result = platform(known_version, out_data, out_size, out_version);
  kiv_test::MapAnswer answer;
  {
    std::lock_guard<std::mutex> lock(kiv_test::g_answer_mutex);
    // The swap takes the answer and leaves an unarmed one in a single step, so exactly one call
    // receives it.
    std::swap(answer, kiv_test::g_map_answer);
  }
  if (!answer.armed) return result;
  // The pointer is about to be overwritten, so the platform's buffer is released here or it would
  // leak.
  if (result == 0 && out_data != nullptr) ::operator delete(*out_data);
  *out_data = answer.data;
  *out_size = answer.size;
  *out_version = answer.version;
  return 0;
}

Ondrel::KIV3::QNResult QNAudioGetSpatialRaycastRequests(QNAudioRaycastRequest** out_requests, uint32_t* out_count) {
  using Fn = Ondrel::KIV3::QNResult (*)(QNAudioRaycastRequest**, uint32_t*);
  static const Fn platform = kiv_test::Platform<Fn>("QNAudioGetSpatialRaycastRequests");
  const Ondrel::KIV3::QNResult result = platform(out_requests, out_count);
  kiv_test::RaycastAnswer answer;
  {
    std::lock_guard<std::mutex> lock(kiv_test::g_answer_mutex);
    std::swap(answer, kiv_test::g_raycast_answer);
  }
  if (!answer.armed) return result;
  if (result == 0 && out_requests != nullptr) ::operator delete(*out_requests);
  *out_requests = answer.array;
  *out_count = answer.count;
  return 0;
}

}  // extern "C"
