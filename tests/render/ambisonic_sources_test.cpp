/*
 * Drives an ambisonic source store through its calls and checks result codes, exact log text,
 * stored properties and the samples that reach the mix. An Engine wires one store to an identifier
 * counter, a calculator and a decoder. A block given to the store is turned and scaled with the
 * source's properties and added to the decoder's bus, from which the tests copy it back. Log lines
 * gather in the global g_lines, so a test clears it just before the calls whose lines it compares.
 * A source has to be created first, as the other calls find it by its identifier.
 */
#include "render/ambisonic_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"

namespace {
using namespace Ondrel::KIV3;

// The decoder, the input blocks and the copied buses are all sized from this one value. They have
// to agree, since blocks and buses are passed as bare pointers without a length.
constexpr uint32_t kFrames = 128;
// No engine here hands this identifier out: the counters start at 0 or 40 and a test creates at
// most six sources.
constexpr uint64_t kUnknown = 999;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The components are (0, sin 45°, 0, cos 45°), half the turning angle, so this is 90 degrees about
// the y axis. The value is rounded, which is why turned fields are compared with a tolerance.
constexpr QNQuaternionf kYaw90{0.0f, 0.70710677f, 0.0f, 0.70710677f};  // a quarter turn to the left

// One captured log call. The defaulted equality lets a test compare whole vectors, so a missing,
// extra or reordered line fails as much as a wrong level or text.
struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};
// Global because the log callback is a plain function that receives only level and text, with no
// argument through which a test could pass its own list.
std::vector<Line> g_lines;
// The text is copied into a std::string, so the entry stays valid whatever happens to the logger's
// buffer after the call.
void Capture(PluginLogLevel level, const char* text) { g_lines.push_back({level, text}); }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Line.
// Without it a failed comparison would print raw bytes instead of the texts.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.level << ", \"" << l.text << "\"}"; }

// Writes an address as the expected log lines show it: lower-case hex with no padding, and "0x0"
// for null. The format is spelled out because the output of %p differs between platforms. The
// longest 64-bit result takes 2 + 16 characters and the terminator, well within the 32 bytes.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Compares components exactly, not the turns they stand for: q and -q describe the same rotation
// but count as different here. That suits the tests, which expect a quaternion to be stored
// unchanged.
bool SameRotation(const QNQuaternionf& a, const QNQuaternionf& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// An engine's worth of ambisonic state around one store.
struct Engine {
  // The first source created takes first_id itself: Engine(40) yields 40, then 41, unless
  // something else advances next_id in between.
  explicit Engine(uint64_t first_id = 0) : next_id(first_id) {}

  // Frame 0 of the bus after one block whose first frame is (w, y, z, x).
  AmbiX1<float> FirstBusFrame() {
    // CopyAmbisonicBus gets only a pointer, so the buffer has room for the whole block although a
    // single frame is returned.
    std::vector<AmbiX1<float>> bus(kFrames);
    decoder.CopyAmbisonicBus(bus.data());
    return bus[0];
  }

  // Members are initialised in the order of declaration, whatever the constructor lists. The
  // modeler needs config, the calculator needs both, and the store is built from next_id,
  // calculator and decoder, so it has to stay last.
  FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  AmbisonicDecoder decoder{kFrames};
  std::atomic<uint64_t> next_id;
  AmbisonicSourceStore store{next_id, calculator, decoder};
};

// A block with only its first frame set.
std::vector<float> Impulse(float w, float y, float z, float x) {
  // Four interleaved channels per frame make 4 * 128 = 512 floats, and frame i starts at index 4 *
  // i in the order w, y, z, x. Impulse(1, 0, 0, 1) thus sets W and X, not W and Z.
  std::vector<float> b(4 * kFrames, 0.0f);
  b[0] = w;
  b[1] = y;
  b[2] = z;
  b[3] = x;
  return b;
}

class AmbisonicSourceStoreTest : public ::testing::Test {
 protected:
  // Level 5 is needed because the tests expect the level 5 line that each store call writes,
  // besides the level 1 errors. The list is emptied first so that nothing from an earlier test is
  // counted.
  void SetUp() override {
    g_lines.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(5);
  }
  // GoogleTest runs this even when an ASSERT ended the test early, so Capture does not stay
  // registered after a failure.
  void TearDown() override { RegisterLogCallback(nullptr); }
};

// Traces the counter: 40 goes to a, the fetch_add moves it from 41 to 42, b takes 42 and leaves
// 43. The null call must leave it at 43, so that c gets exactly that number.
TEST_F(AmbisonicSourceStoreTest, CreationTakesIdentifiersFromTheSharedCounter) {
  Engine e(40);  // point sources took 0..39
  uint64_t a = 0, b = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&a), QNResult_Ok);
  e.next_id.fetch_add(1);  // a point source created in between
  ASSERT_EQ(e.store.CreateAmbisonicSource(&b), QNResult_Ok);
  EXPECT_EQ(a, 40u);
  EXPECT_EQ(b, 42u);

  g_lines.clear();
  EXPECT_EQ(e.store.CreateAmbisonicSource(nullptr), QNResult_InvalidParam);
  // The call is logged before its argument is checked, so the level 5 line comes first even for a
  // call that is refused.
  const std::vector<Line> logged{{5, "Spatializer::CreateAmbisonicSource(out_id:0x0)"},
                                 {1, "Spatializer::CreateAmbisonicSource passed nullptr"}};
  EXPECT_EQ(g_lines, logged);
  EXPECT_EQ(e.next_id.load(), 43u);  // the failed call took none

  g_lines.clear();
  uint64_t c = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&c), QNResult_Ok);
  EXPECT_EQ(c, 43u);
  // A successful creation logs the call alone, with the address of the caller's variable and not
  // the new identifier.
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::CreateAmbisonicSource(out_id:" + Hex(&c) + ")"}}));
}

// Every setter and getter against good and bad values, null outputs and an
// unknown identifier: result, log lines, and what is stored afterwards (a
// failed call stores nothing).
TEST_F(AmbisonicSourceStoreTest, SettersAndGettersValidateAndLogExactly) {
  struct Case {
    const char* name;
    // A std::function, since some of the lambdas capture the output variables or the block by
    // reference. Cases that need an unknown source ignore the id passed in and use kUnknown.
    std::function<QNResult(AmbisonicSourceStore&, uint64_t id)> call;
    QNResult result;
    std::vector<Line> lines;  // %P in a text is replaced by the output's address
    // The properties the real source must hold after the call. Getters, failed calls and calls on
    // an unknown identifier all expect the defaults.
    AmbisonicSourceProperties after;
  };
  const AmbisonicSourceProperties kDefault{};
  // Starts from the defaults and changes one field, so a setter that also disturbed another
  // property would fail the comparison.
  auto with_gain = [](float g) {
    AmbisonicSourceProperties p;
    p.gain = g;
    return p;
  };
  // Accepted rotations are stored as given: a quaternion of length 0.99 is not normalised, and the
  // all-zero one is not replaced by the identity.
  auto with_rotation = [](QNQuaternionf q) {
    AmbisonicSourceProperties p;
    p.rotation = q;
    return p;
  };
  AmbisonicSourceProperties head_relative;
  head_relative.head_relative = true;
  // These outputs live outside the table because the expected lines contain their addresses, so
  // they must exist before it is built and outlast the loop. The values written to them are not
  // checked here; the next test does that.
  float gain_out = -1.0f;
  bool flag_out = false;
  QNQuaternionf rotation_out{};
  const std::string gain_at = Hex(&gain_out), flag_at = Hex(&flag_out), rotation_at = Hex(&rotation_out);
  const std::vector<float> block = Impulse(1, 0, 0, 0);
  const std::string block_at = Hex(block.data());

  const std::string kGainBad = "Invalid param in Ondrel::KIV3::Spatializer::SetAmbisonicSourceGain(): gain=";
  const std::string kRotBad = "Invalid param in Ondrel::KIV3::Spatializer::SetAmbisonicSourceRotation(): ";
  // Tells the order of the checks. A setter looks up the source before it judges the value: gain
  // 8.5 on id 999 gives HandleNotFound and this line, not a gain error. A getter checks its output
  // pointer even earlier: null with id 999 gives InvalidParam and no level 1 line at all.
  const std::string kUnknownId = "Invalid source id in Ondrel::KIV3::Spatializer::";

  // The limits the rows pin down: gain passes from 0 to 8 inclusive, while NaN and infinity are
  // refused. A rotation is judged by its squared length, with all zeros accepted as a special
  // case: 0.99 squared is 0.9801 and passes, 0.98 squared is 0.9604 and 1.011 squared is about
  // 1.0221, and both fail. 1e20 squared exceeds the float range and must be refused too. A null
  // input buffer is no error: it returns Ok and adds nothing to the bus.
  const std::vector<Case> cases{
      {"gain 8", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceGain(id, 8.0f); }, QNResult_Ok,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:0,gain:8.000000)"}}, with_gain(8.0f)},
      {"gain 0", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceGain(id, 0.0f); }, QNResult_Ok,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:0,gain:0.000000)"}}, with_gain(0.0f)},
      {"gain 8.5", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceGain(id, 8.5f); }, QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:0,gain:8.500000)"}, {1, kGainBad + "8.500000"}}, kDefault},
      {"gain -0.1", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceGain(id, -0.1f); }, QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:0,gain:-0.100000)"}, {1, kGainBad + "-0.100000"}}, kDefault},
      {"gain NaN", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceGain(id, kNaN); }, QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:0,gain:nan)"}, {1, kGainBad + "nan"}}, kDefault},
      {"gain inf", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceGain(id, kInf); }, QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:0,gain:inf)"}, {1, kGainBad + "inf"}}, kDefault},
      {"gain, unknown id before the value",
       [](auto& s, uint64_t) { return s.SetAmbisonicSourceGain(kUnknown, 8.5f); }, QNAudioResult_HandleNotFound,
       {{5, "Spatializer::SetAmbisonicSourceGain(id:999,gain:8.500000)"},
        {1, kUnknownId + "SetAmbisonicSourceGain(): id=999"}},
       kDefault},
      {"get gain", [&](auto& s, uint64_t id) { return s.GetAmbisonicSourceGain(id, &gain_out); }, QNResult_Ok,
       {{5, "Spatializer::GetAmbisonicSourceGain(id:0,out_gain:" + gain_at + ")"}}, kDefault},
      {"get gain, null", [](auto& s, uint64_t id) { return s.GetAmbisonicSourceGain(id, nullptr); },
       QNResult_InvalidParam, {{5, "Spatializer::GetAmbisonicSourceGain(id:0,out_gain:0x0)"}}, kDefault},
      {"get gain, null before the lookup",
       [](auto& s, uint64_t) { return s.GetAmbisonicSourceGain(kUnknown, nullptr); }, QNResult_InvalidParam,
       {{5, "Spatializer::GetAmbisonicSourceGain(id:999,out_gain:0x0)"}}, kDefault},
      {"get gain, unknown id", [&](auto& s, uint64_t) { return s.GetAmbisonicSourceGain(kUnknown, &gain_out); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::GetAmbisonicSourceGain(id:999,out_gain:" + gain_at + ")"},
        {1, kUnknownId + "GetAmbisonicSourceGain(): id=999"}},
       kDefault},
      {"head-relative on", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceHeadRelative(id, true); },
       QNResult_Ok, {{5, "Spatializer::SetAmbisonicSourceHeadRelative(id:0,head_relative:true)"}}, head_relative},
      {"head-relative, unknown id",
       [](auto& s, uint64_t) { return s.SetAmbisonicSourceHeadRelative(kUnknown, false); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::SetAmbisonicSourceHeadRelative(id:999,head_relative:false)"},
        {1, kUnknownId + "SetAmbisonicSourceHeadRelative(): id=999"}},
       kDefault},
      {"get head-relative", [&](auto& s, uint64_t id) { return s.GetAmbisonicSourceHeadRelative(id, &flag_out); },
       QNResult_Ok, {{5, "Spatializer::GetAmbisonicSourceHeadRelative(id:0,out_head_relative:" + flag_at + ")"}},
       kDefault},
      {"get head-relative, null", [](auto& s, uint64_t id) { return s.GetAmbisonicSourceHeadRelative(id, nullptr); },
       QNResult_InvalidParam, {{5, "Spatializer::GetAmbisonicSourceHeadRelative(id:0,out_head_relative:0x0)"}},
       kDefault},
      {"get head-relative, unknown id",
       [&](auto& s, uint64_t) { return s.GetAmbisonicSourceHeadRelative(kUnknown, &flag_out); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::GetAmbisonicSourceHeadRelative(id:999,out_head_relative:" + flag_at + ")"},
        {1, kUnknownId + "GetAmbisonicSourceHeadRelative(): id=999"}},
       kDefault},
      {"rotation all zero", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {0, 0, 0, 0}); },
       QNResult_Ok,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.000000,0.000000,0.000000))"}},
       with_rotation({0, 0, 0, 0})},
      {"rotation quarter turn", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, kYaw90); },
       QNResult_Ok,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.707107,0.000000,0.707107))"}},
       with_rotation(kYaw90)},
      {"rotation length 0.99", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {0, 0, 0, 0.99f}); },
       QNResult_Ok,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.000000,0.000000,0.990000))"}},
       with_rotation({0, 0, 0, 0.99f})},
      {"rotation length 0.5", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {0, 0, 0, 0.5f}); },
       QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.000000,0.000000,0.500000))"},
        {1, kRotBad + "x=0.000000, y=0.000000, z=0.000000, w=0.500000"}},
       kDefault},
      {"rotation squared length 0.9604",
       [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {0, 0, 0, 0.98f}); },
       QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.000000,0.000000,0.980000))"},
        {1, kRotBad + "x=0.000000, y=0.000000, z=0.000000, w=0.980000"}},
       kDefault},
      {"rotation squared length 1.0221",
       [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {0, 0, 0, 1.011f}); },
       QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.000000,0.000000,1.011000))"},
        {1, kRotBad + "x=0.000000, y=0.000000, z=0.000000, w=1.011000"}},
       kDefault},
      {"rotation NaN", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {kNaN, 0, 0, 1}); },
       QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(nan,0.000000,0.000000,1.000000))"},
        {1, kRotBad + "x=nan, y=0.000000, z=0.000000, w=1.000000"}},
       kDefault},
      {"rotation overflowing", [](auto& s, uint64_t id) { return s.SetAmbisonicSourceRotation(id, {0, 0, 1e20f, 0}); },
       QNResult_InvalidParam,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:0,rotation:(0.000000,0.000000,100000002004087734272.000000,"
            "0.000000))"},
        {1, kRotBad + "x=0.000000, y=0.000000, z=100000002004087734272.000000, w=0.000000"}},
       kDefault},
      {"rotation, unknown id before the value",
       [](auto& s, uint64_t) { return s.SetAmbisonicSourceRotation(kUnknown, {0, 0, 0, 0.5f}); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::SetAmbisonicSourceRotation(id:999,rotation:(0.000000,0.000000,0.000000,0.500000))"},
        {1, kUnknownId + "SetAmbisonicSourceRotation(): id=999"}},
       kDefault},
      {"get rotation", [&](auto& s, uint64_t id) { return s.GetAmbisonicSourceRotation(id, &rotation_out); },
       QNResult_Ok, {{5, "Spatializer::GetAmbisonicSourceRotation(id:0,out_rotation:" + rotation_at + ")"}},
       kDefault},
      {"get rotation, null", [](auto& s, uint64_t id) { return s.GetAmbisonicSourceRotation(id, nullptr); },
       QNResult_InvalidParam, {{5, "Spatializer::GetAmbisonicSourceRotation(id:0,out_rotation:0x0)"}}, kDefault},
      {"get rotation, unknown id",
       [&](auto& s, uint64_t) { return s.GetAmbisonicSourceRotation(kUnknown, &rotation_out); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::GetAmbisonicSourceRotation(id:999,out_rotation:" + rotation_at + ")"},
        {1, kUnknownId + "GetAmbisonicSourceRotation(): id=999"}},
       kDefault},
      {"destroy, unknown id", [](auto& s, uint64_t) { return s.DestroyAmbisonicSource(kUnknown); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::DestroyAmbisonicSource(id:999)"}, {1, kUnknownId + "DestroyAmbisonicSource(): id=999"}},
       kDefault},
      {"input, unknown id",
       [&](auto& s, uint64_t) { return s.ProcessAmbisonicSourceInput(kUnknown, block.data()); },
       QNAudioResult_HandleNotFound,
       {{5, "Spatializer::ProcessAmbisonicSourceInput(id:999,ambisonic_buffer:" + block_at + ")"},
        {1, kUnknownId + "ProcessAmbisonicSourceInput(): id=999"}},
       kDefault},
      {"input, null buffer", [](auto& s, uint64_t id) { return s.ProcessAmbisonicSourceInput(id, nullptr); },
       QNResult_Ok, {{5, "Spatializer::ProcessAmbisonicSourceInput(id:0,ambisonic_buffer:0x0)"}}, kDefault},
      {"input", [&](auto& s, uint64_t id) { return s.ProcessAmbisonicSourceInput(id, block.data()); }, QNResult_Ok,
       {{5, "Spatializer::ProcessAmbisonicSourceInput(id:0,ambisonic_buffer:" + block_at + ")"}}, kDefault},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case makes the source's identifier 0, which the expected texts spell out,
    // and keeps a block mixed by one case out of the next one's bus.
    Engine e;
    // Begins with a value creation cannot give here, so a call that returned Ok without writing
    // the identifier would fail the check for 0.
    uint64_t id = kUnknown;
    ASSERT_EQ(e.store.CreateAmbisonicSource(&id), QNResult_Ok);
    ASSERT_EQ(id, 0u);
    // Drops the line logged by the creation, leaving only those of the call under test.
    g_lines.clear();
    EXPECT_EQ(c.call(e.store, id), c.result);
    EXPECT_EQ(g_lines, c.lines);

    // Reads the stored record directly, so a setter's effect is judged without relying on the
    // getters that the same table tests.
    const AmbisonicSource* source = e.store.GetAmbisonicSourceFromID(id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->properties.gain, c.after.gain);
    EXPECT_EQ(source->properties.head_relative, c.after.head_relative);
    EXPECT_TRUE(SameRotation(source->properties.rotation, c.after.rotation));
    // Only a real input reaches the bus.
    EXPECT_EQ(e.decoder.HasContent(), std::string(c.name) == "input");
    // The one real source must survive each case, including the attempt to destroy an unknown
    // identifier. Counts that are not wanted are passed as null.
    uint32_t ids = 0;
    e.store.GetAmbisonicSourceCounts(nullptr, &ids, nullptr);
    EXPECT_EQ(ids, 1u);
  }
}

TEST_F(AmbisonicSourceStoreTest, GettersReturnWhatTheSettersStored) {
  Engine e;
  uint64_t id = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&id), QNResult_Ok);
  // The three locals start with values other than the defaults (0 against 1, true against false,
  // all zero against w = 1), so a getter that wrote nothing would be noticed.
  float gain = 0.0f;
  bool head_relative = true;
  QNQuaternionf rotation{};
  ASSERT_EQ(e.store.GetAmbisonicSourceGain(id, &gain), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceHeadRelative(id, &head_relative), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceRotation(id, &rotation), QNResult_Ok);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_FALSE(head_relative);
  EXPECT_TRUE(SameRotation(rotation, {0, 0, 0, 1}));

  // Four components of size 0.5 give a squared length of 4 * 0.25 = 1, so the setter accepts it.
  // The negative y shows that signs are kept.
  const QNQuaternionf q{0.5f, -0.5f, 0.5f, 0.5f};
  ASSERT_EQ(e.store.SetAmbisonicSourceGain(id, 2.5f), QNResult_Ok);
  ASSERT_EQ(e.store.SetAmbisonicSourceHeadRelative(id, true), QNResult_Ok);
  ASSERT_EQ(e.store.SetAmbisonicSourceRotation(id, q), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceGain(id, &gain), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceHeadRelative(id, &head_relative), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceRotation(id, &rotation), QNResult_Ok);
  EXPECT_EQ(gain, 2.5f);
  EXPECT_TRUE(head_relative);
  EXPECT_TRUE(SameRotation(rotation, q));
}

// Freed slots are reused last freed first; identifiers are never reused and a
// destroyed one is unknown from then on.
TEST_F(AmbisonicSourceStoreTest, FreedSlotsAreReusedLastInFirstOut) {
  Engine e;
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&a), QNResult_Ok);
  ASSERT_EQ(e.store.CreateAmbisonicSource(&b), QNResult_Ok);
  ASSERT_EQ(e.store.CreateAmbisonicSource(&c), QNResult_Ok);
  // These pointers are kept past the destruction of their sources only to compare addresses; they
  // are not dereferenced.
  const AmbisonicSource* slot_a = e.store.GetAmbisonicSourceFromID(a);
  const AmbisonicSource* slot_b = e.store.GetAmbisonicSourceFromID(b);
  const AmbisonicSource* slot_c = e.store.GetAmbisonicSourceFromID(c);
  ASSERT_NE(slot_a, slot_b);
  ASSERT_NE(slot_b, slot_c);

  g_lines.clear();
  // The order matters for what follows: a is freed first and c second, so c's slot is the next to
  // be reused.
  EXPECT_EQ(e.store.DestroyAmbisonicSource(a), QNResult_Ok);
  EXPECT_EQ(e.store.DestroyAmbisonicSource(c), QNResult_Ok);
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::DestroyAmbisonicSource(id:0)"},
                                        {5, "Spatializer::DestroyAmbisonicSource(id:2)"}}));
  EXPECT_EQ(e.store.GetAmbisonicSourceFromID(a), nullptr);
  EXPECT_EQ(e.store.DestroyAmbisonicSource(a), QNAudioResult_HandleNotFound);
  float gain = 0.0f;
  EXPECT_EQ(e.store.GetAmbisonicSourceGain(c, &gain), QNAudioResult_HandleNotFound);
  // Destroying sources frees slots without removing them: 3 slots are 1 in use and 2 free.
  uint32_t slots = 0, ids = 0, free_slots = 0;
  e.store.GetAmbisonicSourceCounts(&slots, &ids, &free_slots);
  EXPECT_EQ(slots, 3u);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(free_slots, 2u);

  // With two slots free, d takes c's, f takes a's, and g finds none left, so the store grows to 4
  // slots. The identifiers simply go on with 3, 4 and 5.
  uint64_t d = 0, f = 0, g = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&d), QNResult_Ok);
  ASSERT_EQ(e.store.CreateAmbisonicSource(&f), QNResult_Ok);
  ASSERT_EQ(e.store.CreateAmbisonicSource(&g), QNResult_Ok);
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(f, 4u);
  EXPECT_EQ(g, 5u);
  EXPECT_EQ(e.store.GetAmbisonicSourceFromID(d), slot_c);
  EXPECT_EQ(e.store.GetAmbisonicSourceFromID(f), slot_a);
  EXPECT_EQ(e.store.GetAmbisonicSourceFromID(b), slot_b);  // records never move
  e.store.GetAmbisonicSourceCounts(&slots, &ids, &free_slots);
  EXPECT_EQ(slots, 4u);
  EXPECT_EQ(ids, 4u);
  EXPECT_EQ(free_slots, 0u);
}

// A source created in a freed slot starts as a new source: default gain,
// head-relative flag and rotation, and nothing of the previous source's
// input in what it mixes.
TEST_F(AmbisonicSourceStoreTest, ReusedSlotStartsWithDefaults) {
  Engine e;
  uint64_t old_id = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&old_id), QNResult_Ok);
  ASSERT_EQ(e.store.SetAmbisonicSourceGain(old_id, 3.0f), QNResult_Ok);
  ASSERT_EQ(e.store.SetAmbisonicSourceHeadRelative(old_id, true), QNResult_Ok);
  ASSERT_EQ(e.store.SetAmbisonicSourceRotation(old_id, kYaw90), QNResult_Ok);
  // Fills each sample of the block, not just the first frame, so the comparison further down can
  // look at both ends of it.
  const std::vector<float> ones(4 * kFrames, 1.0f);
  ASSERT_EQ(e.store.ProcessAmbisonicSourceInput(old_id, ones.data()), QNResult_Ok);
  const AmbisonicSource* old_slot = e.store.GetAmbisonicSourceFromID(old_id);
  ASSERT_EQ(e.store.DestroyAmbisonicSource(old_id), QNResult_Ok);
  // The old source's block is already in the bus, and destroying the source does not stand in for
  // clearing it. Without this step the sums below would include the old input at gain 3.
  e.decoder.ClearAmbisonicBus();

  uint64_t id = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&id), QNResult_Ok);
  // Precondition of the whole test: only if the same record is reused do the default values below
  // prove that it was reset.
  ASSERT_EQ(e.store.GetAmbisonicSourceFromID(id), old_slot);
  float gain = 0.0f;
  bool head_relative = true;
  QNQuaternionf rotation{};
  ASSERT_EQ(e.store.GetAmbisonicSourceGain(id, &gain), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceHeadRelative(id, &head_relative), QNResult_Ok);
  ASSERT_EQ(e.store.GetAmbisonicSourceRotation(id, &rotation), QNResult_Ok);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_FALSE(head_relative);
  EXPECT_TRUE(SameRotation(rotation, {0, 0, 0, 1}));

  // The new source's block reaches the bus as it is, from its first frame.
  ASSERT_EQ(e.store.SetAmbisonicSourceHeadRelative(id, true), QNResult_Ok);
  ASSERT_EQ(e.store.ProcessAmbisonicSourceInput(id, ones.data()), QNResult_Ok);
  std::vector<AmbiX1<float>> bus(kFrames);
  e.decoder.CopyAmbisonicBus(bus.data());
  // The first frame would show a glide from the old gain of 3 to the new 1, the last frame a gain
  // that was never reset.
  for (const uint32_t i : {0u, kFrames - 1}) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(bus[i].w, 1.0f);
    EXPECT_FLOAT_EQ(bus[i].y, 1.0f);
    EXPECT_FLOAT_EQ(bus[i].z, 1.0f);
    EXPECT_FLOAT_EQ(bus[i].x, 1.0f);
  }
}

// The source's rotation and the head pose reach the mix through the
// calculator: a head-relative field turns with the source's rotation, a
// world-locked one stays in place while the head turns.
TEST_F(AmbisonicSourceStoreTest, InputIsTurnedIntoTheHeadFrame) {
  struct Case {
    const char* name;
    bool head_relative;
    QNQuaternionf source_rotation;
    QNQuaternionf head_rotation;
    float gain;
    AmbiX1<float> expected;  // the bus after a unit wave from ahead (W = X = 1)
  };
  const QNQuaternionf kNone{0, 0, 0, 1};
  // Turning the field left by 90 degrees moves (y, x) from (0, 1) to (1, 0); turning the head left
  // has the opposite effect and gives (-1, 0). W has no direction and stays 1. The first two rows
  // keep the head turned to show that a head-relative source ignores it, and the all-zero rotation
  // acts as no rotation. Gain scales W as well as the directional channels.
  const std::vector<Case> cases{
      {"head-relative, unrotated", true, kNone, kYaw90, 1.0f, {1, 0, 0, 1}},
      // The field turns a quarter to the left with its source: ahead goes left.
      {"head-relative, source turned left", true, kYaw90, kYaw90, 1.0f, {1, 1, 0, 0}},
      {"head-relative, all-zero rotation", true, {0, 0, 0, 0}, kNone, 1.0f, {1, 0, 0, 1}},
      {"world-locked, head ahead", false, kNone, kNone, 1.0f, {1, 0, 0, 1}},
      // Head turned a quarter to the left: the world's ahead lies on the right.
      {"world-locked, head turned left", false, kNone, kYaw90, 1.0f, {1, -1, 0, 0}},
      // Source and head turned alike: the field keeps its place relative to the head.
      {"world-locked, both turned left", false, kYaw90, kYaw90, 1.0f, {1, 0, 0, 1}},
      {"head-relative, gain 0.5", true, kNone, kNone, 0.5f, {0.5f, 0, 0, 0.5f}},
  };
  const std::vector<float> ahead = Impulse(1, 0, 0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    ASSERT_EQ(e.calculator.DisableHeadposeAdjustment(true), QNResult_Ok);
    // The head is placed away from the origin in each case, yet the expected values follow from
    // the rotations alone: position has no influence on an ambisonic field.
    ASSERT_EQ(e.calculator.SetHeadpose({c.head_rotation, {1.0f, 2.0f, 3.0f}}), QNResult_Ok);
    uint64_t id = 0;
    ASSERT_EQ(e.store.CreateAmbisonicSource(&id), QNResult_Ok);
    ASSERT_EQ(e.store.SetAmbisonicSourceHeadRelative(id, c.head_relative), QNResult_Ok);
    ASSERT_EQ(e.store.SetAmbisonicSourceRotation(id, c.source_rotation), QNResult_Ok);
    ASSERT_EQ(e.store.SetAmbisonicSourceGain(id, c.gain), QNResult_Ok);
    // The input comes after the setters because the block is mixed into the bus during this call,
    // with the properties held at that moment.
    ASSERT_EQ(e.store.ProcessAmbisonicSourceInput(id, ahead.data()), QNResult_Ok);
    const AmbiX1<float> f = e.FirstBusFrame();
    // A tolerance is needed since the rounded quaternion leaves tiny remainders where the exact
    // result would be 0 or 1.
    EXPECT_NEAR(f.w, c.expected.w, 1e-6);
    EXPECT_NEAR(f.y, c.expected.y, 1e-6);
    EXPECT_NEAR(f.z, c.expected.z, 1e-6);
    EXPECT_NEAR(f.x, c.expected.x, 1e-6);
  }
}

// Inputs of two sources in one block meet in the bus, each block at its
// source's gain.
TEST_F(AmbisonicSourceStoreTest, InputsOfTwoSourcesAreSummed) {
  Engine e;
  uint64_t a = 0, b = 0;
  ASSERT_EQ(e.store.CreateAmbisonicSource(&a), QNResult_Ok);
  ASSERT_EQ(e.store.CreateAmbisonicSource(&b), QNResult_Ok);
  // Head-relative sources keep the head pose out of the result, so the sum depends on the gains
  // alone.
  for (uint64_t id : {a, b}) ASSERT_EQ(e.store.SetAmbisonicSourceHeadRelative(id, true), QNResult_Ok);
  ASSERT_EQ(e.store.SetAmbisonicSourceGain(b, 0.5f), QNResult_Ok);
  const std::vector<float> steady(4 * kFrames, 1.0f);
  ASSERT_EQ(e.store.ProcessAmbisonicSourceInput(a, steady.data()), QNResult_Ok);
  ASSERT_EQ(e.store.ProcessAmbisonicSourceInput(b, steady.data()), QNResult_Ok);
  // A second block of a before the decode adds in whole as well.
  ASSERT_EQ(e.store.ProcessAmbisonicSourceInput(a, steady.data()), QNResult_Ok);
  std::vector<AmbiX1<float>> bus(kFrames);
  e.decoder.CopyAmbisonicBus(bus.data());
  // Each frame must be 1 + 0.5 + 1 = 2.5: a at gain 1, b at 0.5, then a again. Checking them all
  // shows that no block fades in or overwrites another, and ASSERT stops at the first wrong frame
  // instead of reporting up to 128.
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_FLOAT_EQ(bus[i].w, 2.5f) << i;
    ASSERT_FLOAT_EQ(bus[i].x, 2.5f) << i;
  }
}

}  // namespace
