/*
 * Checks the plug-in logger from the receiving end: a recording callback stores what it is given,
 * and the tests compare that record with what they logged. A fixture puts the shared logger state,
 * callback and threshold, back to known values around each of its tests. The first group covers
 * direct delivery, the second the result code names, and the last the lines held back by a scope
 * object and delivered when it ends. In that last group the braces matter, since a scope's
 * destructor is what triggers delivery.
 */
#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace Ondrel::KIV3;

struct Captured {
  int level;
  // An owned copy, so the record doesn't depend on how long the logger keeps the text it passed.
  std::string text;
};
// Global because the callback is a plain function pointer with no context argument. It has no
// lock, so read it only when no other thread can be logging.
std::vector<Captured> g_captured;
void Capture(PluginLogLevel level, const char* text) { g_captured.push_back({level, text}); }

class PluginLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(5);
  }
  // The callback and threshold outlive the fixture object, so both are put back for whatever runs
  // next in the process.
  void TearDown() override {
    RegisterLogCallback(nullptr);
    SetPluginLogLevel(5);
  }
};

TEST_F(PluginLogTest, StartsAtThresholdFive) {
  EXPECT_EQ(g_currentPluginLogLevel.load(), 5);
}

TEST_F(PluginLogTest, ThresholdDecidesDelivery) {
  struct Case {
    int threshold;
    int level;
    bool delivered;
  };
  // A line is delivered when its level is at most the threshold, negative values included: -3
  // passes -3, but -2 does not. The extreme rows need a real comparison, because computing
  // threshold minus level would overflow for the smallest int and 1.
  const Case cases[] = {
      {5, 1, true},  {5, 5, true},  {5, 6, false}, {3, 3, true},   {3, 4, false},
      {3, 5, false}, {5, 0, true},  {5, -7, true}, {0, 1, false},  {0, 5, false},
      {0, 0, true},  {-3, -3, true}, {-3, -2, false}, {2147483647, 2147483647, true},
      {-2147483647 - 1, 1, false},
  };
  for (const Case& c : cases) {
    g_captured.clear();
    SetPluginLogLevel(c.threshold);
    PluginLog(c.level, "message %d", 42);
    // ASSERT rather than EXPECT, so an empty record ends the test before element 0 is read.
    ASSERT_EQ(g_captured.size(), c.delivered ? 1u : 0u) << "threshold " << c.threshold << " level " << c.level;
    if (c.delivered) {
      EXPECT_EQ(g_captured[0].level, c.level);
      EXPECT_EQ(g_captured[0].text, "message 42");
    }
  }
}

TEST_F(PluginLogTest, NoCallbackDropsSilently) {
  RegisterLogCallback(nullptr);
  PluginLog(1, "nobody hears %s", "this");
  CallLogCallback(1, "nor this");
  EXPECT_TRUE(g_captured.empty());
}

TEST_F(PluginLogTest, CallLogCallbackIgnoresThreshold) {
  SetPluginLogLevel(0);
  // The %d must come through untouched: this entry point takes finished text, not a format, and
  // level 5 passes even though the threshold is 0.
  CallLogCallback(5, "%d stays as it is");
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].level, 5);
  EXPECT_EQ(g_captured[0].text, "%d stays as it is");
}

TEST_F(PluginLogTest, LongTextIsCutNeverOverrun) {
  const std::string long_text(2000, 'x');
  PluginLog(1, "%s", long_text.c_str());
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].text.size(), 1023u);
  EXPECT_EQ(g_captured[0].text, long_text.substr(0, 1023));
  g_captured.clear();
  // The boundary case: 1023 characters, 1024 bytes with the terminator, is the longest text that
  // arrives whole.
  const std::string exact(1023, 'y');
  PluginLog(1, "%s", exact.c_str());
  EXPECT_EQ(g_captured[0].text, exact);
}

TEST_F(PluginLogTest, WouldDeliverNeedsCallbackAndLevel) {
  EXPECT_TRUE(PluginLogWouldDeliver(5));
  EXPECT_FALSE(PluginLogWouldDeliver(6));
  RegisterLogCallback(nullptr);
  EXPECT_FALSE(PluginLogWouldDeliver(1));
}

// Every name of the platform's result codes, written out here with the codes
// as plain numbers: a renamed or shifted entry fails. Code 14 has a name of
// this program's choosing that begins with QNResult_ and is no other code's.
TEST(LogStr, NamedCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0, "QNResult_Ok"},
      {1, "QNResult_Pending"},
      {2, "QNResult_Timeout"},
      {3, "QNResult_Locked"},
      {4, "QNResult_UnspecifiedFailure"},
      {5, "QNResult_InvalidParam"},
      {6, "QNResult_AllocFailed"},
      {7, "QNResult_PermissionDenied"},
      {8, "QNResult_NotImplemented"},
      {9, "QNResult_ClientLimitExceeded"},
      {10, "QNResult_PoseNotFound"},
      {11, "QNResult_IncompatibleSKU"},
      {12, "QNResult_PerceptionSystemNotStarted"},
      {13, "QNResult_IllegalState"},
      {15, "QNResult_InvalidTimestamp"},
      {16, "QNResult_Unauthenticated"},
      {0x9E110000u, "QNAudioResult_NotImplemented"},
      {0x9E110001u, "QNAudioResult_HandleNotFound"},
      {0x9E110002u, "QNAudioResult_InvalidSampleRate"},
      {0x9E110003u, "QNAudioResult_InvalidBitsPerSample"},
      {0x9E110004u, "QNAudioResult_InvalidValidBits"},
      {0x9E110005u, "QNAudioResult_InvalidSampleFormat"},
      {0x9E110006u, "QNAudioResult_InvalidChannelCount"},
      {0x9E110007u, "QNAudioResult_InvalidBufferSize"},
      {0x9E110008u, "QNAudioResult_BufferNotReady"},
      {0x9E110009u, "QNAudioResult_FileNotFound"},
      {0x9E11000Au, "QNAudioResult_FileNotRecognized"},
      {0x9E11000Bu, "QNAudioResult_ResourceNotFound"},
      {0x9E11000Cu, "QNAudioResult_ResourceDiscarded"},
      {0x9E11000Du, "QNAudioResult_OperationUnavailable"},
      {0x9E11000Eu, "QNAudioResult_OperationNotReady"},
      {0x9E11000Fu, "QNAudioResult_InternalConfigError"},
  };
  // 16 general codes (0 to 16 without 14) plus 16 audio codes. Adding or removing a row means
  // changing this number too.
  static_assert(std::size(cases) == 32);
  for (const Case& c : cases) {
    // The audio codes have the top bit set and so turn negative: 0x9E110001 becomes -1643053055.
    const int32_t code = static_cast<int32_t>(c.code);  // codes are signed 32-bit values
    EXPECT_STREQ(LogStr(code), c.name) << std::hex << c.code;
  }

  const std::string fourteen = LogStr(14);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(fourteen.rfind("QNResult_", 0), 0u) << fourteen;
  EXPECT_GT(fourteen.size(), std::string("QNResult_").size());
  for (const Case& c : cases) EXPECT_NE(fourteen, c.name);
  // Compares the two pointers, not the characters, so a text built anew for each call would fail.
  EXPECT_EQ(LogStr(14), LogStr(14));  // one constant text

  // The code's own constants carry these values.
  EXPECT_EQ(QNResult_InvalidParam, 5);
  EXPECT_EQ(QNResult_NotImplemented, 8);
  EXPECT_EQ(QNAudioResult_HandleNotFound, static_cast<int32_t>(0x9E110001u));
  EXPECT_EQ(QNAudioResult_OperationUnavailable, static_cast<int32_t>(0x9E11000Du));
  EXPECT_EQ(QNAudioResult_InternalConfigError, static_cast<int32_t>(0x9E11000Fu));
}

TEST(LogStr, UnnamedCodesAreUnknown) {
  // Mostly values just outside the named ranges, such as 17 after 16, and 0x9E10FFFF and
  // 0x9E110010 on either side of the audio block, plus both int extremes.
  const int32_t codes[] = {17,
                           100,
                           -1,
                           -16,
                           -2147483647 - 1,
                           2147483647,
                           static_cast<int32_t>(0x9E110010u),
                           static_cast<int32_t>(0x9E10FFFFu),
                           static_cast<int32_t>(0x9E120000u),
                           static_cast<int32_t>(0xFFFFFFFFu)};
  for (int32_t c : codes) EXPECT_STREQ(LogStr(c), "Unknown") << c;
  // Every code of the audio range is named, and its neighbours are not.
  for (uint32_t i = 0; i <= 15; ++i) {
    EXPECT_EQ(std::string(LogStr(static_cast<int32_t>(0x9E110000u + i))).rfind("QNAudioResult_", 0), 0u);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Deferred delivery

namespace {

std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (const Captured& c : g_captured) texts.push_back(c.text);
  return texts;
}

}  // namespace

TEST_F(PluginLogTest, LinesOfADeferralArriveInOrderWhenTheOutermostEnds) {
  {
    DeferredLogScope outer;
    PluginLog(Error, "first %d", 1);
    {
      DeferredLogScope inner;
      EXPECT_TRUE(IsLogDeferred());
      // The direct entry point is held back by a deferral as well, not just the formatting one.
      CallLogCallback(Trace, "second");
    }
    EXPECT_TRUE(g_captured.empty()) << "the outer deferral still holds the lines";
    PluginLog(Warning, "third");
    // The threshold is applied when the line is logged, so this one takes no place among the held
    // lines.
    PluginLog(6, "above the threshold: never kept");
  }
  EXPECT_FALSE(IsLogDeferred());
  ASSERT_EQ(Texts(), (std::vector<std::string>{"first 1", "second", "third"}));
  EXPECT_EQ(g_captured[0].level, Error);
  EXPECT_EQ(g_captured[1].level, Trace);
  EXPECT_EQ(g_captured[2].level, Warning);
  PluginLog(Info, "direct");
  EXPECT_EQ(g_captured.back().text, "direct") << "outside a deferral a line goes straight out";
}

TEST_F(PluginLogTest, DeferredLineIsCutAsADirectOne) {
  const std::string longText(2000, 'x');
  {
    DeferredLogScope deferred;
    PluginLog(Error, "%s", longText.c_str());
  }
  ASSERT_EQ(g_captured.size(), 1u);
  EXPECT_EQ(g_captured[0].text, std::string(1023, 'x'));
}

// A callback that calls back into the plug-in from a delivered line: what that
// call logs under a deferral of its own arrives after the line that caused it
// and before the lines that were still waiting.
void CallingBack(PluginLogLevel level, const char* text) {
  g_captured.push_back({level, text});
  // Only this exact text triggers the nested logging; without the condition the nested line would
  // call back again without end.
  if (std::string(text) == "calls back") {
    DeferredLogScope nested;
    PluginLog(Info, "from the nested call");
  }
}

TEST_F(PluginLogTest, CallbackMayDeferAndDeliverFromInsideADelivery) {
  RegisterLogCallback(&CallingBack);
  {
    DeferredLogScope deferred;
    PluginLog(Info, "calls back");
    PluginLog(Info, "after it");
  }
  // The nested scope ends while the outer delivery is still running, yet its line comes last,
  // behind the one already waiting.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"calls back", "after it", "from the nested call"}));
}

TEST_F(PluginLogTest, LinesBeyondTheStoreAreCountedInOneWarning) {
  const std::string text(999, 'y');  // 1000 bytes stored with its terminator, plus the header
  // Each line takes 999 characters, a terminator and 6 header bytes, 1006 in all. The division
  // rounds down, so the remainder can't hold another line and exactly 5 of the fit + 5 lines are
  // dropped.
  const int fit = kDeferredLogBytes / (1000 + 6);
  {
    DeferredLogScope deferred;
    for (int i = 0; i < fit + 5; ++i) PluginLog(Trace, "%s", text.c_str());
  }
  // One more than fit: the extra entry is the warning, which arrives after the lines that were
  // kept.
  ASSERT_EQ(g_captured.size(), static_cast<size_t>(fit + 1));
  for (int i = 0; i < fit; ++i) ASSERT_EQ(g_captured[i].text, text);
  EXPECT_EQ(g_captured.back().level, Warning);
  EXPECT_EQ(g_captured.back().text.rfind("5 log lines were dropped", 0), 0u) << g_captured.back().text;
  g_captured.clear();
  {
    DeferredLogScope deferred;
    PluginLog(Trace, "the store is empty again");
  }
  // A single entry also shows that the drop count was reset, as no second warning follows.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"the store is empty again"}));
}

TEST_F(PluginLogTest, HandedOffLinesArriveAtTheEndOfTheNextDeferralOnAnyThread) {
  // Both scopes end inside the thread, the deferral first, and neither end may deliver the line.
  std::thread platform([] {
    HandedOffLogScope handedOff;
    PluginLog(Error, "from a platform callback");
    DeferredLogScope deferred;  // handing off wins over deferring
  });
  // Joining first guarantees the line is already handed off and that nothing else touches the
  // record while it is read.
  platform.join();
  EXPECT_TRUE(g_captured.empty());
  {
    DeferredLogScope deferred;
    PluginLog(Info, "own line");
  }
  // The deferral's own line goes first, then the handed-off one, though it was logged earlier.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"own line", "from a platform callback"}));
}
