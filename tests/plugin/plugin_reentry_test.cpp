// The application's log callback calling back into the plug-in: from the lines
// the plug-in logs while it holds a hub use or the hub-instance mutex, and from
// the lines of an OS-offload sound's pull that a destroy is waiting for. Every
// call must return; a watchdog ends the test program if one does not.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;

constexpr unsigned kFrames = 256;

// Fails the test and ends the program, with a message, when it is not
// dismissed within the limit: a deadlocked call never returns to fail.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(5))
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: %s did not return within %lld s (deadlock)\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts when the rest is built
};

// What the log callback does, once, on the first line that begins with
// `prefix`.
enum class Reentry { kDestroy, kInit };
struct ReentryPlan {
  const Exports* x = nullptr;
  std::string prefix;
  Reentry action = Reentry::kDestroy;
  bool os_offload = false;
  bool wait_for_destroy = false;  // first wait until a sound's destroy has begun
  std::mutex mutex;
  int calls = 0;
  int32_t result = -1;
};
ReentryPlan g_plan;

void ReenteringLog(PluginLogLevel level, const char* text) {
  CollectLog(level, text);
  {
    std::lock_guard<std::mutex> lock(g_plan.mutex);
    if (g_plan.calls != 0 || std::string(text).rfind(g_plan.prefix, 0) != 0) return;
    ++g_plan.calls;
  }
  if (g_plan.wait_for_destroy) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (D::CallCount("QNAudioDestroySound") == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const int32_t result =
      g_plan.action == Reentry::kDestroy ? g_plan.x->Destroy() : g_plan.x->Init(kFrames, 0, g_plan.os_offload);
  std::lock_guard<std::mutex> lock(g_plan.mutex);
  g_plan.result = result;
}

class ReentrantLog : public LoadedPlugin {
 protected:
  void Plan(const std::string& prefix, Reentry action, bool os_offload, bool wait_for_destroy = false) {
    std::lock_guard<std::mutex> lock(g_plan.mutex);
    g_plan.x = &x();
    g_plan.prefix = prefix;
    g_plan.action = action;
    g_plan.os_offload = os_offload;
    g_plan.wait_for_destroy = wait_for_destroy;
    g_plan.calls = 0;
    g_plan.result = -1;
    x().RegisterLogCallback(ReenteringLog);
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(g_plan.mutex);
    return g_plan.calls;
  }
  int32_t Result() {
    std::lock_guard<std::mutex> lock(g_plan.mutex);
    return g_plan.result;
  }
  void TearDown() override {
    x().RegisterLogCallback(CollectLog);
    LoadedPlugin::TearDown();
  }
  // One block of a tone through the instance.
  int Block(EffectInstance& instance) {
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f, 0);
    std::vector<float> out(in.size(), 9.0f);
    return instance.Process(in.data(), out.data(), kFrames, 2, 2);
  }
  // The plug-in still works: a hub can be built (if none is left) and renders.
  void ExpectUsable(bool os_offload) {
    if (!x().IsInitialized()) {
      ASSERT_EQ(x().Init(kFrames, 0, os_offload), QNResult_Ok);
    }
    std::vector<float> out(2 * kFrames, 7.0f);
    EXPECT_EQ(x().Process(out.data()), QNResult_Ok);
  }
};

struct Case {
  const char* line;
  Reentry action;
  bool os_offload;
};

std::string Name(const Case& c) {
  return std::string(c.line) + (c.action == Reentry::kDestroy ? " -> export_Destroy" : " -> export_Init") +
         (c.os_offload ? " (OS offload)" : " (app hosted)");
}

const Case kCases[] = {
    {"APPLICATION_IS_PAUSED", Reentry::kDestroy, false},
    {"APPLICATION_IS_PAUSED", Reentry::kInit, false},
    {"APPLICATION_IS_PAUSED", Reentry::kDestroy, true},
    {"APPLICATION_IS_PAUSED", Reentry::kInit, true},
    {"CreatePointSource (Process)", Reentry::kDestroy, false},
    {"CreatePointSource (Process)", Reentry::kInit, false},
    {"CreatePointSource (Process)", Reentry::kDestroy, true},
    {"CreatePointSource (Process)", Reentry::kInit, true},
};

// "APPLICATION_IS_PAUSED" is logged while the set-parameter callback holds a
// hub use, "CreatePointSource (Process)" while the process callback holds the
// hub-instance mutex. The callback's call waits for neither: the lines arrive
// after the plug-in has let go of both.
TEST_F(ReentrantLog, DestroyOrInitFromALineLoggedUnderAHubUseOrTheHubMutexReturns) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    D::Reset();
    const bool paused = std::string(c.line) == "APPLICATION_IS_PAUSED";
    EffectInstance* instance = nullptr;
    if (paused) {
      ASSERT_EQ(x().Init(kFrames, 0, c.os_offload), QNResult_Ok);
      instance = &Spatializer();  // created with its source
    } else {
      instance = &Spatializer();  // no hub yet: its first block creates the source
      ASSERT_EQ(x().Init(kFrames, 0, c.os_offload), QNResult_Ok);
    }
    Plan(c.line, c.action, c.os_offload);
    {
      Watchdog watchdog(Name(c));
      if (paused) {
        EXPECT_EQ(instance->SetParameter(41, 1.0f), 0);
      } else {
        EXPECT_EQ(Block(*instance), 0);
      }
    }
    EXPECT_EQ(Calls(), 1) << "the line reached the callback";
    if (c.action == Reentry::kDestroy) {
      EXPECT_EQ(Result(), QNResult_Ok);
      EXPECT_FALSE(x().IsInitialized());
    } else {
      EXPECT_EQ(Result(), QNAudioResult_OperationUnavailable) << "a hub exists";
      EXPECT_TRUE(x().IsInitialized());
    }
    x().RegisterLogCallback(CollectLog);
    {
      Watchdog watchdog(Name(c) + ", then the next block");
      EXPECT_EQ(Block(*instance), 0);
      ExpectUsable(c.os_offload);
    }
    instances_.clear();
    x().Destroy();
  }
}

using ReentrantLogConcurrency = ReentrantLog;

// A sound's destroy waits for a pull in flight. When the pull's line reached
// the callback during the pull, a callback calling export_Destroy waited for
// the destroying thread's hub use, which waited for the pull. The pull's lines
// are handed off to the next export's end instead.
TEST_F(ReentrantLogConcurrency, DestroyFromAPullLineWhileASoundIsDestroyedReturns) {
  D::Reset();
  ASSERT_EQ(x().Init(kFrames, 0, true), QNResult_Ok);
  EffectInstance& instance = Spatializer();
  const std::vector<uint64_t> sounds = D::SoundHandles();
  ASSERT_EQ(sounds.size(), 1u);
  Plan("PluginHub OsOffload RingBuf Underrun", Reentry::kDestroy, true, /*wait_for_destroy=*/true);
  {
    Watchdog watchdog("export_Destroy from a pull's line during a destroy");
    std::thread pull([&] { EXPECT_TRUE(D::PullData(sounds[0])); });  // the ring is empty: an underrun line
    // The destroy starts once the pull is under way.
    while (D::CallCount("QNAudioGetOutputBuffer") == 0) std::this_thread::yield();
    std::thread pause([&] { instance.SetParameter(41, 1.0f); });  // destroys the sound
    pull.join();
    pause.join();
    std::vector<float> out(2 * kFrames, 7.0f);
    x().Process(out.data());  // delivers a line still waiting, if any
  }
  EXPECT_EQ(Calls(), 1);
  EXPECT_EQ(Result(), QNResult_Ok);
  EXPECT_FALSE(x().IsInitialized());
  EXPECT_TRUE(D::Sound(sounds[0])->destroyed);
}

}  // namespace
