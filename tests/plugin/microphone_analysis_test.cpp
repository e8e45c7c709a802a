// Microphone analysis through the loaded library: the scripts' start, stop,
// availability and getter exports, the callbacks the platform (its double)
// calls, and the result queues between them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/allocation_counter.h"
#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;
namespace qd = QNAudioDouble;

// Checks the path of a microphone result from the platform double, through the library's callback,
// into a queue of two places and out through the getters. Tests that apply to all five analyses
// loop over one table, and the fixture's helpers choose the trait or MFCC exports for each row.
// Results enter either through the double, which needs a running analysis, or by calling the
// callback directly. Reading needs a start first, and copying an MFCC result with values also
// needs a size query that reported its size. What the library did is judged from return codes,
// captured stderr, collected logs and the double's call counts.
constexpr unsigned kFrames = 256;
// One code stands for a start refused as already running, a start refused as disabled, and a read
// with nothing readable. Tests that must tell these apart also check the log text.
constexpr QNResult kUnavailable = QNAudioResult_OperationUnavailable;

// One analysis as the scripts see it, with the texts it logs.
struct Analysis {
  // For traits this is appended to "cbTraitAnalysis" to look up the callback symbol, so it must
  // match the exported spelling. For MFCC it serves just as a trace label.
  const char* name;
  bool spectral;
  // Index into the trait exports and also the value cast to the platform's target enum. Ambient
  // sound level and MFCC both have 0, so a target identifies an analysis only together with the
  // spectral flag.
  int32_t target;
  const char* alreadyRunning;
  const char* beginDisabled;
  // The full line continues with the handle in decimal and " to INVALID!!".
  const char* endFailedPrefix;
  const char* disabling;
  // Exact stderr output of a start without a hub; empty means the start must write nothing there.
  const char* noHubStderr;
};

const Analysis kAnalyses[] = {
    {"AmbientSoundLevelDbfs", false, 0, "Trait analysis already running, first call End before reinitiating analysis",
     "Trait analysis disabled due to previous error!!", "Error ending trait analysis - setting handle: ",
     "Disabling this trait analysis until app is restarted!!", ""},
    {"UserVoicePresence", false, 1, "Trait analysis already running, first call End before reinitiating analysis",
     "Trait analysis disabled due to previous error!!", "Error ending trait analysis - setting handle: ",
     "Disabling this trait analysis until app is restarted!!", "ANALYSIS: NO Instance!!\n"},
    {"UserVoiceLevelDbfs", false, 2, "Trait analysis already running, first call End before reinitiating analysis",
     "Trait analysis disabled due to previous error!!", "Error ending trait analysis - setting handle: ",
     "Disabling this trait analysis until app is restarted!!", ""},
    {"UserVoicePitch", false, 3, "Trait analysis already running, first call End before reinitiating analysis",
     "Trait analysis disabled due to previous error!!", "Error ending trait analysis - setting handle: ",
     "Disabling this trait analysis until app is restarted!!", ""},
    {"MFCC", true, 0, "Spectral analysis already running, first call End before reinitiating analysis",
     "Spectral analysis disabled due to previous error!!", "Error ending spectral analysis - setting handle: ",
     "Disabling this spectral analysis until app is restarted!!", ""},
};

// Keeps levels 1 and 2 in the order they were logged. Dropping the higher levels lets tests
// compare exact line counts although creating a hub writes traces.
std::vector<LogLine> ErrorsAndWarnings() {
  std::vector<LogLine> lines;
  for (const LogLine& line : CollectedLogs()) {
    if (line.level <= 2) lines.push_back(line);
  }
  return lines;
}

class MicrophoneAnalysis : public LoadedPlugin {
 protected:
  void TearDown() override {
    // Queues and flags are process-wide: leave every analysis stopped.
    if (library_.ok() && x().IsInitialized()) {
      // The result is ignored because stopping an analysis that never started succeeds, so a test
      // need not track which ones it left running. This comes before the base teardown because the
      // stops call into the library.
      for (const Analysis& a : kAnalyses) Stop(a);
    }
    LoadedPlugin::TearDown();
  }

  const AnalysisExports& a() const { return library_.analysis(); }
  // ASSERT_EQ needs a void function, and on failure it leaves this helper, not the calling test.
  void Init(bool offload = false) { ASSERT_EQ(x().Init(kFrames, 0, offload), QNResult_Ok); }

  int32_t Start(const Analysis& an) const {
    return an.spectral ? a().StartMFCC() : a().trait[an.target].Start();
  }
  int32_t Stop(const Analysis& an) const { return an.spectral ? a().StopMFCC() : a().trait[an.target].Stop(); }
  bool Available(const Analysis& an) const {
    bool out = true;  // a call that writes nothing reads as available
    const int32_t r = an.spectral ? a().IsMFCCAvailable(&out) : a().trait[an.target].IsAvailable(&out);
    // EXPECT, not ASSERT, because the function returns a value.
    EXPECT_EQ(r, QNResult_Ok);
    return out;
  }
  // Empty when the double has no running analysis for the target. Tests that require one call
  // value(), which throws on empty and so fails the test.
  std::optional<uint64_t> Running(const Analysis& an) const {
    return an.spectral ? qd::RunningSpectralAnalysis(static_cast<QNAudioSpectralAnalysisTarget>(an.target))
                       : qd::RunningTraitAnalysis(static_cast<QNAudioTraitAnalysisTarget>(an.target));
  }
  // One result from the platform's side.
  bool Emit(const Analysis& an, float value) const {
    const std::optional<uint64_t> handle = Running(an);
    // A false here reports that nothing was delivered, which is why callers wrap the call in
    // ASSERT_TRUE.
    if (!handle) return false;
    // An MFCC result is sent as one run of one float, so the same test values serve both kinds of
    // analysis.
    return an.spectral ? qd::EmitSpectral(*handle, {value}, 1, 1) : qd::EmitTrait(*handle, value);
  }
  // The name the double records calls under and fails calls by. The four traits share one name, so
  // counts taken by it add up over the trait rows.
  const char* EndFunction(const Analysis& an) const {
    return an.spectral ? "QNAudioEndSpectralAnalysis" : "QNAudioEndTraitAnalysis";
  }
  const char* BeginFunction(const Analysis& an) const {
    return an.spectral ? "QNAudioBeginSpectralAnalysisFromMicCapture" : "QNAudioBeginTraitAnalysisFromMicCapture";
  }

  // MFCC result from the platform: outer runs of inner floats, value 100·j + i.
  static std::vector<float> Runs(uint32_t inner, uint32_t outer) {
    // Runs(13, 4) gives 52 floats, and index 2 · 13 + 5 = 31 holds 205. With at most 100 floats in
    // a run every value is different, so a wrong stride or a shifted copy shows up.
    std::vector<float> data;
    for (uint32_t j = 0; j < outer; ++j)
      for (uint32_t i = 0; i < inner; ++i) data.push_back(100.0f * static_cast<float>(j) + static_cast<float>(i));
    return data;
  }
  bool EmitMFCC(const std::vector<float>& data, uint32_t inner, uint32_t outer) const {
    const std::optional<uint64_t> handle = qd::RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC);
    // The handle is tested before it is dereferenced, so the result is false when no MFCC analysis
    // runs.
    return handle && qd::EmitSpectral(*handle, data, inner, outer);
  }
  // Calls the library's MFCC callback directly, as the platform would.
  void CallMFCC(float* data, uint32_t inner, uint32_t outer) const {
    // Passes handle 0 and goes around the double, so a test can hand over counts and pointers that
    // do not belong together.
    a().MFCCCallback(0, QNAudioSpectralAnalysisTarget_MFCC, AnalysisExports::SpectralResult{data, inner, outer},
                     nullptr);
  }
  std::pair<int32_t, int32_t> MFCCSize(int32_t expected = QNResult_Ok) const {
    // The odd start values show whether the export wrote its outputs: a refused query must leave
    // both at -77. On success the first is the number of runs (outer) and the second the floats in
    // each run (inner), the reverse of the order in which results are emitted.
    int32_t first = -77, second = -77;
    EXPECT_EQ(a().GetMFCCSize(&first, &second), expected);
    return {first, second};
  }
};

// ---------------------------------------------------------------------------
// Entry points

TEST_F(MicrophoneAnalysis, TheTwentyOneExportsAndFiveCallbacksResolveByName) {
  // Start, stop, availability and get for four traits make 16; MFCC has the same four and a size
  // query, so 16 + 5 = 21.
  EXPECT_EQ(AnalysisExportNames().size(), 21u);
  EXPECT_EQ(AnalysisCallbackNames().size(), 5u);
  for (const std::string& name : AnalysisExportNames()) EXPECT_NE(library_.Symbol(name.c_str()), nullptr) << name;
  for (const std::string& name : AnalysisCallbackNames()) EXPECT_NE(library_.Symbol(name.c_str()), nullptr) << name;
  // Pins the order of the name list at its second and last places, not just its length.
  EXPECT_EQ(AnalysisExportNames()[1], "export_StopTraitAnalysis_AmbientSoundLevelDbfs");
  EXPECT_EQ(AnalysisExportNames()[20], "export_GetSpectralAnalysisMFCC");
}

TEST_F(MicrophoneAnalysis, StartsRegisterTheLibrarysOwnCallbackWithANullContext) {
  Init();
  for (const Analysis& an : kAnalyses) {
    SCOPED_TRACE(an.name);
    ASSERT_EQ(Start(an), QNResult_Ok);
    const qd::AnalysisInfo info = qd::Analysis(Running(an).value()).value();
    EXPECT_EQ(info.spectral, an.spectral);
    EXPECT_EQ(info.target, an.target);
    // With no context passed, the callback gets no pointer to a hub, which fits queues that
    // outlive one.
    EXPECT_EQ(info.context, nullptr);
    // The symbol lookup yields an untyped address, so the function pointers are cast for
    // comparison and never called through this value.
    const void* registered = an.spectral ? reinterpret_cast<const void*>(info.spectral_callback)
                                         : reinterpret_cast<const void*>(info.trait_callback);
    const std::string callback = an.spectral ? "cbSpectralAnalysisMFCC" : std::string("cbTraitAnalysis") + an.name;
    EXPECT_EQ(registered, library_.Symbol(callback.c_str()));
  }
}

// ---------------------------------------------------------------------------
// The state of each analysis: start, second start, stop, failed end, no hub

TEST_F(MicrophoneAnalysis, StateTablePerAnalysis) {
  for (const Analysis& an : kAnalyses) {
    SCOPED_TRACE(an.name);
    // The call counts below are absolute, so each row starts with a cleared double and cleared
    // logs.
    qd::Reset();
    ClearCollectedLogs();
    // Lines of the levels the analysis logs at (the hub's construction traces at 5).
    const auto logs = [] { return ErrorsAndWarnings().size(); };

    // No hub: the start fails with 4, the stop succeeds; only the presence
    // start writes a line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Start(an), QNResult_UnspecifiedFailure);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), an.noHubStderr);
    EXPECT_EQ(Stop(an), QNResult_Ok);
    // Without a hub neither the start nor the stop reaches the platform.
    EXPECT_EQ(qd::Calls().size(), 0u);
    EXPECT_EQ(logs(), 0u);

    Init();
    // A stop of an analysis never started: 0, nothing asked, nothing logged.
    EXPECT_EQ(Stop(an), QNResult_Ok);
    EXPECT_EQ(qd::CallCount(EndFunction(an)), 0u);
    EXPECT_EQ(logs(), 0u);

    // Start: running, readable.
    ASSERT_EQ(Start(an), QNResult_Ok);
    const uint64_t first = Running(an).value();
    EXPECT_FALSE(Available(an));
    ASSERT_TRUE(Emit(an, 1.0f));
    EXPECT_TRUE(Available(an));

    // Second start: refused with the running message, not begun again, and
    // the values are no longer readable; the first analysis goes on.
    EXPECT_EQ(Start(an), kUnavailable);
    EXPECT_EQ(CountLogs(1, an.alreadyRunning), 1u);
    // Together with the count above this shows that the refusal logs one line and nothing else at
    // levels 1 and 2.
    EXPECT_EQ(logs(), 1u);
    EXPECT_EQ(qd::CallCount(BeginFunction(an)), 1u);
    EXPECT_FALSE(Available(an));
    EXPECT_EQ(Running(an), first);

    // The stop still ends the running analysis.
    EXPECT_EQ(Stop(an), QNResult_Ok);
    EXPECT_TRUE(qd::Analysis(first)->ended);
    EXPECT_EQ(qd::CallCount(EndFunction(an)), 1u);
    EXPECT_EQ(logs(), 1u);

    // Start and stop again.
    ASSERT_EQ(Start(an), QNResult_Ok);
    const uint64_t second = Running(an).value();
    EXPECT_NE(second, first);
    EXPECT_EQ(Stop(an), QNResult_Ok);
    EXPECT_TRUE(qd::Analysis(second)->ended);

    // A failed end: the platform's code, two lines, the target disabled.
    ASSERT_EQ(Start(an), QNResult_Ok);
    const uint64_t third = Running(an).value();
    // Leaves a value queued, so the availability check after the failed stop shows that a failed
    // end also makes values unreadable.
    ASSERT_TRUE(Emit(an, 2.0f));
    // Removes the line of the refused second start, so that the two lines of the failed end are
    // the whole list.
    ClearCollectedLogs();
    // Must be set before the stop, because it makes the next end call return this code.
    qd::FailNext(EndFunction(an), QNAudioResult_InternalConfigError);
    EXPECT_EQ(Stop(an), QNAudioResult_InternalConfigError);
    const std::vector<LogLine> lines = ErrorsAndWarnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, std::string(an.endFailedPrefix) + std::to_string(third) + " to INVALID!!");
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_EQ(lines[1].text, an.disabling);
    EXPECT_FALSE(Available(an));

    // Disabled: every later start is refused without asking the platform; a
    // stop is a silent 0.
    ClearCollectedLogs();
    // Counted here rather than written as a number, since the three successful starts above have
    // already called the begin function.
    const size_t begins = qd::CallCount(BeginFunction(an));
    EXPECT_EQ(Start(an), kUnavailable);
    EXPECT_EQ(Start(an), kUnavailable);
    EXPECT_EQ(CountLogs(1, an.beginDisabled), 2u);
    EXPECT_EQ(qd::CallCount(BeginFunction(an)), begins);
    const size_t ends = qd::CallCount(EndFunction(an));
    // The failed end is not tried again: the stop succeeds without another end call.
    EXPECT_EQ(Stop(an), QNResult_Ok);
    EXPECT_EQ(qd::CallCount(EndFunction(an)), ends);
    EXPECT_EQ(logs(), 2u);

    // A new hub starts with no entries, so the target can run again.
    ASSERT_EQ(x().Destroy(), QNResult_Ok);
    Init();
    EXPECT_EQ(Start(an), QNResult_Ok);
    EXPECT_EQ(Stop(an), QNResult_Ok);
    // The next row begins with the checks that need no hub.
    ASSERT_EQ(x().Destroy(), QNResult_Ok);
  }
}

TEST_F(MicrophoneAnalysis, FailedPlatformBeginIsReturnedAndStoresNothing) {
  Init();
  for (const Analysis& an : kAnalyses) {
    SCOPED_TRACE(an.name);
    qd::FailNext(BeginFunction(an), QNAudioResult_InternalConfigError);
    EXPECT_EQ(Start(an), QNAudioResult_InternalConfigError);
    EXPECT_FALSE(Running(an).has_value());
    EXPECT_EQ(Stop(an), QNResult_Ok);
    // Holds over the trait rows, which share one end function, because each row leaves its last
    // start running until TearDown. A stop after a successful start inside this loop would break
    // the count for the next row.
    EXPECT_EQ(qd::CallCount(EndFunction(an)), 0u);
    EXPECT_EQ(Start(an), QNResult_Ok) << "nothing was stored, so a new start begins";
  }
  // A failed begin is told to the caller by its code alone, unlike a failed end, which also logs
  // two lines.
  EXPECT_TRUE(ErrorsAndWarnings().empty());
}

TEST_F(MicrophoneAnalysis, WorksInTheOsOffloadModeToo) {
  Init(/*offload=*/true);
  for (const Analysis& an : kAnalyses) {
    SCOPED_TRACE(an.name);
    ASSERT_EQ(Start(an), QNResult_Ok);
    ASSERT_TRUE(Emit(an, 3.0f));
    EXPECT_TRUE(Available(an));
    // The emitted value is still unread here; a stop succeeds all the same.
    EXPECT_EQ(Stop(an), QNResult_Ok);
  }
}

// Deleting the hub ends no analysis; the queues and flags outlive it and the
// scripts read them without a hub.
TEST_F(MicrophoneAnalysis, QueuesAndFlagsOutliveTheHub) {
  Init();
  ASSERT_EQ(a().trait[2].Start(), QNResult_Ok);
  // Taken while the hub exists, since the test emits to this same analysis after the hub is gone.
  const uint64_t handle = qd::RunningTraitAnalysis(QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs).value();
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  EXPECT_FALSE(qd::Analysis(handle)->ended);
  ASSERT_TRUE(qd::EmitTrait(handle, -42.5f));
  bool available = false;
  EXPECT_EQ(a().trait[2].IsAvailable(&available), QNResult_Ok);
  EXPECT_TRUE(available);
  float value = 0.0f;
  EXPECT_EQ(a().trait[2].Get(&value), QNResult_Ok);
  EXPECT_EQ(value, -42.5f);
  // TearDown skips its stops when there is no hub, so the test makes this one itself.
  EXPECT_EQ(a().trait[2].Stop(), QNResult_Ok);  // no hub: 0
}

// ---------------------------------------------------------------------------
// Trait queues

struct TraitTexts {
  int target;
  // Written when a new value finds both places taken and the oldest is dropped.
  const char* full;
  // The value follows with six decimals and a newline, so 0.1 appears as 0.100000.
  const char* resultPrefix;
};
const TraitTexts kTraitTexts[] = {
    {0, "ANALYSIS: ASLD buffer full!!\n", "ANALYSIS: Ambient Sound Level Dbfs Callback result "},
    {1, "ANALYSIS: UVP buffer full!!\n", "ANALYSIS: User Voice Presence Callback result "},
    {2, "ANALYSIS: UVLD buffer full!!\n", "ANALYSIS: User Voice Level Callback result "},
    {3, "ANALYSIS: UVPitch buffer full!!\n", "ANALYSIS: User Voice Pitch Callback result "},
};

TEST_F(MicrophoneAnalysis, TraitQueueKeepsTheTwoNewestValues) {
  Init();
  for (const TraitTexts& t : kTraitTexts) {
    SCOPED_TRACE(t.target);
    const AnalysisExports::Trait& trait = a().trait[t.target];
    ASSERT_EQ(trait.Start(), QNResult_Ok);
    const uint64_t handle = qd::RunningTraitAnalysis(static_cast<QNAudioTraitAnalysisTarget>(t.target)).value();
    testing::internal::CaptureStderr();
    // Three values for two places: 0.1 and 0.2 fill the queue, then 0.3 pushes out 0.1.
    for (const float v : {0.1f, 0.2f, 0.3f}) ASSERT_TRUE(qd::EmitTrait(handle, v));
    const std::string prefix = t.resultPrefix;
    // The order matters too: the line about the full buffer comes before the result line of the
    // value that caused it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix + "0.100000\n" + prefix + "0.200000\n" + t.full + prefix + "0.300000\n");
    float value = 0.0f;
    EXPECT_EQ(trait.Get(&value), QNResult_Ok);
    // Exact comparison is right here, because the float is handed through without arithmetic.
    EXPECT_EQ(value, 0.2f);
    EXPECT_EQ(trait.Get(&value), QNResult_Ok);
    EXPECT_EQ(value, 0.3f);
    // A value that was never emitted, so a failed read that wrote to its output would be noticed.
    value = 9.0f;
    EXPECT_EQ(trait.Get(&value), kUnavailable);
    EXPECT_EQ(value, 9.0f);
    bool available = true;
    EXPECT_EQ(trait.IsAvailable(&available), QNResult_Ok);
    EXPECT_FALSE(available);
  }
}

TEST_F(MicrophoneAnalysis, TraitValuesAreNotReadableBeforeAStartAndAStartDropsOldOnes) {
  Init();
  const AnalysisExports::Trait& pitch = a().trait[3];
  testing::internal::CaptureStderr();
  // Called directly because the double has no running analysis to emit to.
  pitch.Callback(0, QNAudioTraitAnalysisTarget_UserVoicePitch, 440.0f, nullptr);  // queued, though nothing started
  testing::internal::GetCapturedStderr();
  float value = 1.0f;
  // The value is in the queue, but reading stays closed until a start.
  EXPECT_EQ(pitch.Get(&value), kUnavailable);
  EXPECT_EQ(value, 1.0f);
  bool available = true;
  EXPECT_EQ(pitch.IsAvailable(&available), QNResult_Ok);
  EXPECT_FALSE(available);
  ASSERT_EQ(pitch.Start(), QNResult_Ok);
  // The start opens reading and empties the queue; if it did just the first, 440 would come out
  // here.
  EXPECT_EQ(pitch.Get(&value), kUnavailable) << "the value from before the start is gone";
}

TEST_F(MicrophoneAnalysis, NullOutputsAreRefusedAndRemoveNothing) {
  Init();
  for (const Analysis& an : kAnalyses) {
    SCOPED_TRACE(an.name);
    ASSERT_EQ(Start(an), QNResult_Ok);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Emit(an, 5.0f));
    testing::internal::GetCapturedStderr();
    if (an.spectral) {
      int32_t n = 0;
      EXPECT_EQ(a().IsMFCCAvailable(nullptr), QNResult_InvalidParam);
      EXPECT_EQ(a().GetMFCCSize(nullptr, &n), QNResult_InvalidParam);
      EXPECT_EQ(a().GetMFCCSize(&n, nullptr), QNResult_InvalidParam);
      EXPECT_EQ(a().GetMFCC(nullptr), QNResult_InvalidParam);
      // Shows that the refused calls left the result queued. It is also needed for the copy below,
      // which is refused unless the size was reported.
      EXPECT_EQ(MFCCSize(), std::make_pair(1, 1));
      float out = 0.0f;
      EXPECT_EQ(a().GetMFCC(&out), QNResult_Ok);
      EXPECT_EQ(out, 5.0f);
    } else {
      EXPECT_EQ(a().trait[an.target].IsAvailable(nullptr), QNResult_InvalidParam);
      EXPECT_EQ(a().trait[an.target].Get(nullptr), QNResult_InvalidParam);
      float out = 0.0f;
      // Getting 5 back proves that the call with the null output did not take the value off the
      // queue.
      EXPECT_EQ(a().trait[an.target].Get(&out), QNResult_Ok);
      EXPECT_EQ(out, 5.0f);
    }
  }
}

// ---------------------------------------------------------------------------
// MFCC queue

TEST_F(MicrophoneAnalysis, MfccSizeAndCopyOfThirteenByFour) {
  Init();
  ASSERT_EQ(a().StartMFCC(), QNResult_Ok);
  // Started but still empty: the query is refused and leaves both outputs as they were.
  EXPECT_EQ(MFCCSize(kUnavailable), std::make_pair(-77, -77));
  const std::vector<float> data = Runs(13, 4);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(EmitMFCC(data, 13, 4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the MFCC callback writes no result line";
  bool available = false;
  EXPECT_EQ(a().IsMFCCAvailable(&available), QNResult_Ok);
  EXPECT_TRUE(available);
  // Emitted as inner 13, outer 4, and reported as 4 runs of 13.
  EXPECT_EQ(MFCCSize(), std::make_pair(4, 13));
  EXPECT_EQ(MFCCSize(), std::make_pair(4, 13)) << "the size query leaves the result queued";

  // The result has 4 · 13 = 52 floats; the 8 places after it keep -1 unless the copy runs too far.
  std::vector<float> out(60, -1.0f);
  ASSERT_EQ(a().GetMFCC(out.data()), QNResult_Ok);
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(out[j * 13 + i], 100.0f * j + i) << j << "," << i;
  for (size_t k = 52; k < out.size(); ++k) EXPECT_EQ(out[k], -1.0f) << "written past 52 floats at " << k;
  EXPECT_EQ(a().GetMFCC(out.data()), kUnavailable);
  EXPECT_EQ(MFCCSize(kUnavailable), std::make_pair(-77, -77));
}

TEST_F(MicrophoneAnalysis, MfccQueueKeepsTheTwoNewestResults) {
  Init();
  ASSERT_EQ(a().StartMFCC(), QNResult_Ok);
  testing::internal::CaptureStderr();
  // The three results differ in their number of runs, so the reported size alone tells which ones
  // were kept.
  ASSERT_TRUE(EmitMFCC(Runs(13, 1), 13, 1));
  ASSERT_TRUE(EmitMFCC(Runs(13, 2), 13, 2));
  ASSERT_TRUE(EmitMFCC(Runs(13, 3), 13, 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ANALYSIS: MFCC buffer full!!\n");
  // Room for 3 · 13 = 39 floats, the larger of the two results that remain.
  std::vector<float> out(39, 0.0f);
  EXPECT_EQ(MFCCSize(), std::make_pair(2, 13));
  ASSERT_EQ(a().GetMFCC(out.data()), QNResult_Ok);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 26), Runs(13, 2));
  // Needed again before the second copy, because this result has another size than the one just
  // copied.
  EXPECT_EQ(MFCCSize(), std::make_pair(3, 13));
  ASSERT_EQ(a().GetMFCC(out.data()), QNResult_Ok);
  EXPECT_EQ(out, Runs(13, 3));
  EXPECT_EQ(a().GetMFCC(out.data()), kUnavailable);
}

TEST_F(MicrophoneAnalysis, MfccResultWithoutValuesIsRemovedWithoutCopying) {
  Init();
  ASSERT_EQ(a().StartMFCC(), QNResult_Ok);
  // A zero count, and counts that are negative as signed 32-bit values.
  const std::pair<uint32_t, uint32_t> counts[] = {{0, 4}, {13, 0}, {0x80000000u, 4}, {13, 0xFFFFFFFFu}};
  for (const auto& [inner, outer] : counts) {
    SCOPED_TRACE(std::to_string(inner) + " x " + std::to_string(outer));
    float some = 1.5f;
    // The pointer covers a single float, so the result must be handled without reading values by
    // these counts.
    CallMFCC(&some, inner, outer);
    // The counts come back with their bits unchanged: 0x80000000 reads as -2147483648 and
    // 0xFFFFFFFF as -1.
    EXPECT_EQ(MFCCSize(), std::make_pair(static_cast<int32_t>(outer), static_cast<int32_t>(inner)));
    float out = 7.0f;
    // Success here means that the result was taken off the queue; the unchanged 7 shows that
    // nothing was written.
    EXPECT_EQ(a().GetMFCC(&out), QNResult_Ok);
    EXPECT_EQ(out, 7.0f);
    EXPECT_EQ(a().GetMFCC(&out), kUnavailable) << "removed";
  }
  // Copying nothing needs no room: without a size query too.
  CallMFCC(nullptr, 0, 0);
  float out = 7.0f;
  EXPECT_EQ(a().GetMFCC(&out), QNResult_Ok);
}

// The size the scripts made room for is the one the size query reported last:
// a result of any other size is not copied (it could overrun their buffer).
TEST_F(MicrophoneAnalysis, MfccCopiesOnlyAResultOfTheSizeReportedLast) {
  Init();
  ASSERT_EQ(a().StartMFCC(), QNResult_Ok);
  std::vector<float> out(52 + 8, -1.0f);

  // No size query yet.
  ASSERT_TRUE(EmitMFCC(Runs(13, 4), 13, 4));
  // The buffer would be large enough, but the library cannot know that, so the missing size query
  // decides.
  EXPECT_EQ(a().GetMFCC(out.data()), kUnavailable);
  EXPECT_EQ(CountLogs(2, "MFCC result of 4 x 13 values not copied: its size was not reported by "
                         "export_GetSpectralAnalysisMFCCSize"),
            1u);
  // This query also sets the reported size to 4 by 13, which the next step relies on.
  EXPECT_EQ(MFCCSize(), std::make_pair(4, 13)) << "the refused result is still queued";

  // Two larger results arrive between the size query and the copy; the one
  // that was measured is dropped.
  testing::internal::CaptureStderr();
  // The queue holds the 4 by 13 result and this one; the next one is the third and drops the 4 by
  // 13.
  ASSERT_TRUE(EmitMFCC(Runs(20, 8), 20, 8));
  ASSERT_TRUE(EmitMFCC(Runs(20, 8), 20, 8));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ANALYSIS: MFCC buffer full!!\n");
  // The oldest result now has 8 · 20 = 160 floats while the last reported size is 52, so copying
  // it would overrun the 60 floats of the buffer.
  EXPECT_EQ(a().GetMFCC(out.data()), kUnavailable);
  EXPECT_EQ(out, std::vector<float>(60, -1.0f)) << "nothing written";

  // Asked again, the new size is known and the result is copied.
  EXPECT_EQ(MFCCSize(), std::make_pair(8, 20));
  std::vector<float> big(160, 0.0f);
  ASSERT_EQ(a().GetMFCC(big.data()), QNResult_Ok);
  EXPECT_EQ(big, Runs(20, 8));
  // Results of the same size need no new query.
  ASSERT_EQ(a().GetMFCC(big.data()), QNResult_Ok);
  EXPECT_EQ(big, Runs(20, 8));

  // A start forgets the reported size.
  ASSERT_EQ(a().StopMFCC(), QNResult_Ok);
  ASSERT_EQ(a().StartMFCC(), QNResult_Ok);
  ASSERT_TRUE(EmitMFCC(Runs(20, 8), 20, 8));
  // The same size was copied before the restart, so the refusal comes from the forgotten size and
  // not from the result.
  EXPECT_EQ(a().GetMFCC(big.data()), kUnavailable);
}

TEST_F(MicrophoneAnalysis, MfccCallbackDropsResultsItCannotCopySafely) {
  Init();
  ASSERT_EQ(a().StartMFCC(), QNResult_Ok);
  std::vector<float> small = Runs(13, 4);
  // Takes one of the two places. The other stays free, so a bad result that got queued would show
  // up as a second readable one at the end.
  CallMFCC(small.data(), 13, 4);  // one good result stays queued throughout

  struct Bad {
    const char* what;
    float* data;
    uint32_t inner;
    uint32_t outer;
    // The whole stderr output expected, so each case also pins which reason for dropping is given.
    const char* line;
  };
  // All cases but the last point at 52 real floats, far fewer than their counts claim, so the
  // counts must be refused before any value is read. 1025 · 1024 = 1049600 is 1024 above the limit
  // of 1048576.
  const Bad cases[] = {
      // 65536 × 65536 is 0 in 32 bits; 65536 × 65537 is 65536.
      {"product wraps to 0", small.data(), 65536, 65536, "ANALYSIS: MFCC result dropped: too many values!!\n"},
      {"product wraps small", small.data(), 65536, 65537, "ANALYSIS: MFCC result dropped: too many values!!\n"},
      {"largest signed counts", small.data(), 0x7FFFFFFF, 0x7FFFFFFF,
       "ANALYSIS: MFCC result dropped: too many values!!\n"},
      {"over the limit", small.data(), 1025, 1024, "ANALYSIS: MFCC result dropped: too many values!!\n"},
      {"null data", nullptr, 13, 4, "ANALYSIS: MFCC result dropped: no data!!\n"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    CallMFCC(c.data, c.inner, c.outer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
  {
    SCOPED_TRACE("allocation failure");
    testing::internal::CaptureStderr();
    {
      // Lives in a block of its own so that allocation works again before the captured text is
      // fetched as a string.
      kiv_test::AllocationFailure failing;
      CallMFCC(small.data(), 13, 4);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ANALYSIS: MFCC result dropped: out of memory!!\n");
  }
  // The good result is still the oldest, and this query reports its size for the copy below.
  EXPECT_EQ(MFCCSize(), std::make_pair(4, 13));
  std::vector<float> out(52, 0.0f);
  ASSERT_EQ(a().GetMFCC(out.data()), QNResult_Ok);
  EXPECT_EQ(out, small);
  EXPECT_EQ(a().GetMFCC(out.data()), kUnavailable) << "none of the bad results was queued";

  // The largest result taken: exactly the limit.
  std::vector<float> limit(1024 * 1024, 0.25f);
  // 1024 · 1024 = 1048576 values are accepted, so the limit itself is included and the comparison
  // in the callback must not become stricter by one.
  CallMFCC(limit.data(), 1024, 1024);
  EXPECT_EQ(MFCCSize(), std::make_pair(1024, 1024));
  std::vector<float> copy(limit.size(), 0.0f);
  ASSERT_EQ(a().GetMFCC(copy.data()), QNResult_Ok);
  EXPECT_EQ(copy, limit);
}

}  // namespace
