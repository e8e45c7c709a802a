// The hub's analysis operations: the handle maps, their refusals with their
// exact log lines, and the platform results they pass on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/double/qn_audio_double.h"
#include "plugin/plugin_hub.h"
#include "plugin_test_support.h"

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;

// Checks how PluginHub starts, reads and ends audio analyses, with a platform double that records
// calls and can be told to fail the next one. Families() gives one row for each of four trait
// targets and one for the spectral target, and most tests run the same steps over every row on a
// single hub. Because the rows share that hub and the trait rows share platform function names,
// tests that count calls clear the record between rows. Results, platform calls and captured log
// lines are compared together, so a refusal must return the right code, write the right text and
// stay away from the platform.
constexpr QNResult kUnavailable = QNAudioResult_OperationUnavailable;
// Injected through D::FailNext. Where a test expects this code, the hub has passed on the
// platform's answer instead of giving its own refusal, kUnavailable.
constexpr QNResult kPlatformError = QNAudioResult_InternalConfigError;

// The bodies are empty because only the addresses matter: the begin test compares them with the
// pointers the double recorded.
void TraitCallback(uint64_t, QNAudioTraitAnalysisTarget, float, void*) {}
void SpectralCallback(uint64_t, QNAudioSpectralAnalysisTarget, QNAudioSpectralAnalysis, void*) {}

// The trait and the spectral family behind one shape, so one table covers both.
struct Family {
  const char* name;
  // Selects the double's lookup in Running() and which callback field the begin test compares.
  bool spectral;
  // Compared with the target the double recorded. Running() uses it for trait rows only.
  int32_t target;
  std::function<QNResult(PluginHub&, void* context)> begin;
  // The value read is dropped inside the lambda, so a test that needs the value calls the hub
  // directly.
  std::function<QNResult(PluginHub&, bool null_out)> get;
  std::function<QNResult(PluginHub&)> end;
  std::function<QNResult(PluginHub&)> endIfRunning;
  // The expected texts are spelled out per family because they can't be derived from each other:
  // the spectral begin logs "Spectral analysis disabled" while get and end log "Spectral Analysis
  // disabled". The comparison is exact, so the capital letter counts.
  const char* alreadyRunning;
  const char* beginDisabled;
  const char* getBeforeBegin;
  const char* getDisabled;
  const char* endBeforeBegin;
  const char* endDisabled;
  // Only the start of the line. The test appends the handle in decimal and " to INVALID!!", so
  // handle 7 would end in "setting handle: 7 to INVALID!!".
  const char* endFailedPrefix;
  const char* disabling;
  // The three function names are the keys under which the double counts calls and injects
  // failures.
  const char* beginFunction;
  const char* getFunction;
  const char* endFunction;
};

std::vector<Family> Families() {
  std::vector<Family> families;
  for (int32_t t = 0; t < 4; ++t) {
    // The lambdas below capture this by value, since they run long after the loop iteration has
    // ended.
    const auto target = static_cast<QNAudioTraitAnalysisTarget>(t);
    families.push_back(Family{
        "trait", false, t,
        [=](PluginHub& hub, void* context) { return hub.BeginTraitAnalysisFromMicCapture(target, TraitCallback, context); },
        [=](PluginHub& hub, bool null_out) {
          float value = 0.0f;
          return hub.GetTraitAnalysis(target, null_out ? nullptr : &value);
        },
        [=](PluginHub& hub) { return hub.EndTraitAnalysis(target); },
        [=](PluginHub& hub) { return hub.EndTraitAnalysisIfRunning(target); },
        "Trait analysis already running, first call End before reinitiating analysis",
        "Trait analysis disabled due to previous error!!",
        "Trait analysis requested before analysis begun",
        "Trait analysis disabled due to previous error!!",
        "End Trait Analysis called before analysis begun",
        "Trait analysis disabled due to previous error!!",
        "Error ending trait analysis - setting handle: ",
        "Disabling this trait analysis until app is restarted!!",
        "QNAudioBeginTraitAnalysisFromMicCapture",
        "QNAudioGetTraitAnalysis",
        "QNAudioEndTraitAnalysis",
    });
  }
  const auto mfcc = QNAudioSpectralAnalysisTarget_MFCC;
  families.push_back(Family{
      "spectral", true, 0,
      [=](PluginHub& hub, void* context) {
        return hub.BeginSpectralAnalysisFromMicCapture(mfcc, SpectralCallback, context);
      },
      [=](PluginHub& hub, bool null_out) {
        QNAudioSpectralAnalysis result{};
        return hub.GetSpectralAnalysis(mfcc, null_out ? nullptr : &result);
      },
      [=](PluginHub& hub) { return hub.EndSpectralAnalysis(mfcc); },
      [=](PluginHub& hub) { return hub.EndSpectralAnalysisIfRunning(mfcc); },
      "Spectral analysis already running, first call End before reinitiating analysis",
      "Spectral analysis disabled due to previous error!!",
      "Spectral analysis requested before analysis begun",
      "Spectral Analysis disabled due to previous error!!",
      "End Spectral Analysis called before analysis begun",
      "Spectral Analysis disabled due to previous error!!",
      "Error ending spectral analysis - setting handle: ",
      "Disabling this spectral analysis until app is restarted!!",
      "QNAudioBeginSpectralAnalysisFromMicCapture",
      "QNAudioGetSpectralAnalysis",
      "QNAudioEndSpectralAnalysis",
  });
  return families;
}

class PluginHubAnalysisTest : public ::testing::Test {
 protected:
  // The double is reset before the hub exists, so nothing from an earlier test remains. Calls are
  // cleared after construction, so whatever the constructor asked of the platform doesn't upset
  // tests that expect a count of zero.
  void SetUp() override {
    D::Reset();
    hub = std::make_unique<PluginHub>(PluginMode::OsOffload, 256, kPluginFeatureConfiguration);
    D::ClearCalls();
  }
  // The hub goes first, so its destructor still meets the state the test left in the double.
  void TearDown() override {
    hub.reset();
    D::Reset();
  }
  // Callers take value() right after a begin that succeeded. An empty result would throw there and
  // fail the test.
  std::optional<uint64_t> Running(const Family& f) const {
    return f.spectral ? D::RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC)
                      : D::RunningTraitAnalysis(static_cast<QNAudioTraitAnalysisTarget>(f.target));
  }
  std::unique_ptr<PluginHub> hub;
};

using Line = std::pair<int, std::string>;
using Lines = std::vector<Line>;

TEST_F(PluginHubAnalysisTest, RefusalsBeforeAnyBegin) {
  for (const Family& f : Families()) {
    SCOPED_TRACE(std::string(f.name) + " " + std::to_string(f.target));
    kiv_test::PluginLogCapture log;
    // The null check wins over the missing analysis: the same call with a valid pointer gives
    // kUnavailable and a log line, but this one gives InvalidParam and logs nothing.
    EXPECT_EQ(f.get(*hub, /*null_out=*/true), QNResult_InvalidParam);
    EXPECT_EQ(log.Lines(), Lines{});
    EXPECT_EQ(f.get(*hub, false), kUnavailable);
    EXPECT_EQ(f.end(*hub), kUnavailable);
    // With nothing running this counts as success and is silent, so the two lines expected below
    // come from get and end alone.
    EXPECT_EQ(f.endIfRunning(*hub), QNResult_Ok);
    EXPECT_EQ(log.Lines(), (Lines{{1, f.getBeforeBegin}, {1, f.endBeforeBegin}}));
    EXPECT_EQ(D::Calls().size(), 0u);
  }
}

TEST_F(PluginHubAnalysisTest, BeginGetEndPassThePlatformCallsAndResultsOn) {
  int context = 0;
  for (const Family& f : Families()) {
    SCOPED_TRACE(std::string(f.name) + " " + std::to_string(f.target));
    kiv_test::PluginLogCapture log;
    ASSERT_EQ(f.begin(*hub, &context), QNResult_Ok);
    const uint64_t handle = Running(f).value();
    const D::AnalysisInfo info = D::Analysis(handle).value();
    EXPECT_EQ(info.target, f.target);
    EXPECT_EQ(info.context, &context);
    if (f.spectral) {
      EXPECT_EQ(info.spectral_callback, &SpectralCallback);
    } else {
      EXPECT_EQ(info.trait_callback, &TraitCallback);
    }

    // Get asks the platform with the stored handle and returns its answer unchanged.
    EXPECT_EQ(f.get(*hub, false), QNAudioResult_OperationNotReady);
    // The trait rows share this function name, so a count of one holds only because the record is
    // cleared at the end of each row.
    ASSERT_EQ(D::CallsTo(f.getFunction).size(), 1u);
    EXPECT_EQ(D::CallsTo(f.getFunction)[0].args[0].As<uint64_t>(), handle);
    if (f.spectral) {
      // Two inner by one outer makes two values, so data[1] below is the last one and shows that
      // the whole block arrived.
      ASSERT_TRUE(D::SetSpectralValue(handle, {1.0f, 2.0f}, 2, 1));
      QNAudioSpectralAnalysis result{};
      EXPECT_EQ(hub->GetSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC, &result), QNResult_Ok);
      EXPECT_EQ(result.inner_count, 2u);
      EXPECT_EQ(result.outer_count, 1u);
      ASSERT_NE(result.data, nullptr);
      EXPECT_EQ(result.data[1], 2.0f);
    } else {
      ASSERT_TRUE(D::SetTraitValue(handle, -31.5f));
      float value = 0.0f;
      EXPECT_EQ(hub->GetTraitAnalysis(static_cast<QNAudioTraitAnalysisTarget>(f.target), &value), QNResult_Ok);
      EXPECT_EQ(value, -31.5f);
    }

    // A second begin is refused without asking the platform.
    EXPECT_EQ(f.begin(*hub, nullptr), kUnavailable);
    // Still the one call from the first begin.
    EXPECT_EQ(D::CallCount(f.beginFunction), 1u);
    // Also shows that the successful begin, the not-ready get and the successful get wrote no
    // line.
    EXPECT_EQ(log.Lines(), (Lines{{1, f.alreadyRunning}}));

    // End removes the entry.
    EXPECT_EQ(f.end(*hub), QNResult_Ok);
    // The double keeps the record of an ended analysis, so its handle can still be looked up.
    EXPECT_TRUE(D::Analysis(handle)->ended);
    ASSERT_EQ(D::CallsTo(f.endFunction).size(), 1u);
    EXPECT_EQ(D::CallsTo(f.endFunction)[0].args[0].As<uint64_t>(), handle);
    log.Clear();
    // After a clean end the target is back in its initial state, refused as not begun and not as
    // disabled.
    EXPECT_EQ(f.get(*hub, false), kUnavailable);
    EXPECT_EQ(log.Lines(), (Lines{{1, f.getBeforeBegin}}));
    D::ClearCalls();
  }
}

TEST_F(PluginHubAnalysisTest, FailedBeginStoresNothing) {
  for (const Family& f : Families()) {
    SCOPED_TRACE(std::string(f.name) + " " + std::to_string(f.target));
    D::FailNext(f.beginFunction, kPlatformError);
    EXPECT_EQ(f.begin(*hub, nullptr), kPlatformError);
    // Capturing starts after the failed begin, so this test makes no statement about what that
    // failure logs.
    kiv_test::PluginLogCapture log;
    // A leftover entry would make this begin fail as already running or disabled.
    EXPECT_EQ(f.begin(*hub, nullptr), QNResult_Ok) << "no entry was left behind";
    EXPECT_EQ(log.Lines(), Lines{});
  }
}

TEST_F(PluginHubAnalysisTest, FailedEndDisablesTheTargetForTheHubsLife) {
  for (const Family& f : Families()) {
    SCOPED_TRACE(std::string(f.name) + " " + std::to_string(f.target));
    ASSERT_EQ(f.begin(*hub, nullptr), QNResult_Ok);
    const uint64_t handle = Running(f).value();
    kiv_test::PluginLogCapture log;
    D::FailNext(f.endFunction, kPlatformError);
    EXPECT_EQ(f.end(*hub), kPlatformError);
    // The handle is read before the end call because the message must name the handle that was in
    // use.
    EXPECT_EQ(log.Lines(), (Lines{{1, std::string(f.endFailedPrefix) + std::to_string(handle) + " to INVALID!!"},
                                  {1, f.disabling}}));
    log.Clear();
    D::ClearCalls();
    EXPECT_EQ(f.begin(*hub, nullptr), kUnavailable);
    EXPECT_EQ(f.get(*hub, false), kUnavailable);
    EXPECT_EQ(f.end(*hub), kUnavailable);
    // A disabled target is nothing to end, so this returns Ok without a line. That is why four
    // calls leave only three lines.
    EXPECT_EQ(f.endIfRunning(*hub), QNResult_Ok);
    EXPECT_EQ(log.Lines(), (Lines{{1, f.beginDisabled}, {1, f.getDisabled}, {1, f.endDisabled}}));
    EXPECT_EQ(D::Calls().size(), 0u) << "a disabled target never reaches the platform";
  }
  // A new hub knows nothing of the old one's targets.
  hub = std::make_unique<PluginHub>(PluginMode::AppHosted, 256, kPluginFeatureConfiguration);
  // This fails if the disabled marks are kept anywhere that outlives a hub, such as in a static
  // map.
  for (const Family& f : Families()) EXPECT_EQ(f.begin(*hub, nullptr), QNResult_Ok);
}

TEST_F(PluginHubAnalysisTest, EndIfRunningEndsOnlyARunningAnalysis) {
  for (const Family& f : Families()) {
    SCOPED_TRACE(std::string(f.name) + " " + std::to_string(f.target));
    kiv_test::PluginLogCapture log;
    ASSERT_EQ(f.begin(*hub, nullptr), QNResult_Ok);
    const uint64_t handle = Running(f).value();
    EXPECT_EQ(f.endIfRunning(*hub), QNResult_Ok);
    EXPECT_TRUE(D::Analysis(handle)->ended);
    EXPECT_EQ(f.endIfRunning(*hub), QNResult_Ok);
    // The second call found no entry and didn't reach the platform.
    EXPECT_EQ(D::CallCount(f.endFunction), 1u);
    // A successful end through this path leaves the target free to begin again.
    ASSERT_EQ(f.begin(*hub, nullptr), QNResult_Ok);
    const uint64_t again = Running(f).value();
    D::FailNext(f.endFunction, kPlatformError);
    // A real failure is not hidden: it returns the platform's code and logs the same two lines as
    // a plain end.
    EXPECT_EQ(f.endIfRunning(*hub), kPlatformError);
    EXPECT_EQ(log.Lines(), (Lines{{1, std::string(f.endFailedPrefix) + std::to_string(again) + " to INVALID!!"},
                                  {1, f.disabling}}));
    D::ClearCalls();
  }
}

TEST_F(PluginHubAnalysisTest, DeletingTheHubEndsNoAnalysis) {
  for (const Family& f : Families()) ASSERT_EQ(f.begin(*hub, nullptr), QNResult_Ok);
  hub.reset();
  EXPECT_EQ(D::CallCount("QNAudioEndTraitAnalysis"), 0u);
  EXPECT_EQ(D::CallCount("QNAudioEndSpectralAnalysis"), 0u);
  // Checks the recorded state as well as the call counts, so an analysis ended by another route
  // would also show.
  for (const uint64_t handle : D::AnalysisHandles()) EXPECT_FALSE(D::Analysis(handle)->ended);
}

// The application's log callback may call straight back into the analysis: the
// hub writes its lines after releasing its analysis mutex (were it still held,
// this test would never finish).
PluginHub* g_reentered_hub = nullptr;
// Calls made from inside the callback log too and enter it again. The depth lets those nested
// lines be recorded but stops them from making further calls, which would otherwise recurse
// without end.
thread_local int t_depth = 0;
std::vector<std::string> g_reentrant_lines;
void ReenteringLog(PluginLogLevel, const char* text) {
  g_reentrant_lines.emplace_back(text);
  if (t_depth > 0) return;
  ++t_depth;
  float value = 0.0f;
  // Neither this target nor the spectral one is begun in the test, so each of the two calls is
  // refused with exactly one line.
  g_reentered_hub->GetTraitAnalysis(QNAudioTraitAnalysisTarget_UserVoicePitch, &value);
  g_reentered_hub->EndSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC);
  --t_depth;
}

TEST_F(PluginHubAnalysisTest, LogCallbackMayCallBackIntoTheAnalysis) {
  // Set before the callback is registered, because the callback dereferences it on its first line.
  g_reentered_hub = hub.get();
  RegisterLogCallback(&ReenteringLog);
  ASSERT_EQ(hub->BeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs, TraitCallback,
                                                  nullptr),
            QNResult_Ok);
  EXPECT_EQ(hub->BeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs, TraitCallback,
                                                  nullptr),
            kUnavailable);
  D::FailNext("QNAudioEndTraitAnalysis", kPlatformError);
  EXPECT_EQ(hub->EndTraitAnalysis(QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs), kPlatformError);
  // Removed before TearDown deletes the hub that the callback points to.
  RegisterLogCallback(nullptr);
  // Each outer line is followed by the two lines of the calls made from it.
  ASSERT_EQ(g_reentrant_lines.size(), 9u);
  EXPECT_EQ(g_reentrant_lines[0], "Trait analysis already running, first call End before reinitiating analysis");
  EXPECT_EQ(g_reentrant_lines[1], "Trait analysis requested before analysis begun");
  EXPECT_EQ(g_reentrant_lines[2], "End Spectral Analysis called before analysis begun");
  EXPECT_EQ(g_reentrant_lines[6], "Disabling this trait analysis until app is restarted!!");
}

}  // namespace
