// The engine's point-source side: identifiers, slots and their reuse, the
// validation of every setter with its messages, the getters, the planner
// settings, input staging and the input level trace.
#include "render/spatializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"
#include "support/allocation_counter.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;

// The fixture's engine takes and gives blocks of this many frames, so a mono input holds 256
// floats, the stereo output 512 and an ambisonic input 1024. Counts of render calls below also
// follow from it: 4800 frames of silence need 19 blocks, because 18 give 4608 and 19 give 4864.
// Changing it means working those counts out again.
constexpr uint32_t kFrames = 256;
// Identifiers count upwards by one for each source created, so a run that makes far fewer sources
// than this never turns it into a valid one.
constexpr uint64_t kUnknown = 987654;
// Comparisons such as less-than and greater-than are false for NaN, so a range check written as
// "refuse if below or above" would let it through. The setter tables below therefore try it
// besides the ordinary values that are out of range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A captured log call. The defaulted equality lets a test compare a whole vector of these, which
// fixes the level, the exact text, the order and the number of lines in one assertion.
struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};
// Global because the log callback receives only a level and a text, with no pointer through which
// a fixture could be reached. SetUp empties it for each test, and tests empty it again just before
// the calls whose lines they compare.
std::vector<Line> g_lines;
void Capture(PluginLogLevel level, const char* text) { g_lines.push_back({level, text}); }
// GoogleTest finds this function by argument-dependent lookup and uses it to print a Line when a
// comparison fails; without it the report would show raw bytes instead of the text.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.level << ", \"" << l.text << "\"}"; }

// Formats an address the way the trace lines do, so null becomes 0x0. The printf conversion %p is
// not used because its output differs between C libraries, for instance in how it writes null.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}
// Gives a float as the log writes it, with six decimals: 8.0001f becomes 8.000100. The tables also
// compare stored values through this text, where a NaN would equal itself, unlike in a float
// comparison. The buffer holds even the largest float, which takes 39 digits, a point and six
// decimals.
std::string F(float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
  return text;
}
// Keeps the lines of level 1, the errors, in their original order. Tests use it where the trace
// lines of level 5 are not the point, so that these need not be spelled out.
std::vector<Line> ErrorsOnly() {
  std::vector<Line> errors;
  for (const Line& l : g_lines)
    if (l.level == 1) errors.push_back(l);
  return errors;
}

// Each test gets a fresh modeler, calculator and engine. GoogleTest constructs the fixture before
// SetUp and destroys it after TearDown, so whatever its own engine might log while being built or
// torn down does not reach Capture. A test that checks construction messages has to build a
// further engine in its body.
class SpatializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    RegisterLogCallback(&Capture);
    // Level 5 lets the trace lines through. With level 4 they are dropped, and the comparisons
    // that begin with a trace line would fail.
    SetPluginLogLevel(5);
  }
  // Unregistering keeps a callback from writing into g_lines between tests, including while the
  // members of this fixture are destroyed.
  void TearDown() override { RegisterLogCallback(nullptr); }

  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns one. A failed creation is reported here, and the test then goes on with whatever
  // identifier is left. The call writes a trace line, so clear g_lines afterwards when comparing
  // the full log.
  uint64_t NewSource(uint64_t scene = kDefaultSceneID) {
    uint64_t id = kInvalidSourceId;
    EXPECT_EQ(engine.CreatePointSource(scene, &id), QNResult_Ok);
    return id;
  }
  // A failed ASSERT leaves this helper but not the calling test, which then continues with fewer
  // blocks rendered than it asked for.
  void Render(int blocks = 1) {
    for (int i = 0; i < blocks; ++i) ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok);
  }
  // Asks a getter whether the identifier still leads to a source: it answers Ok for a live source
  // and for a destroyed one that is still flushing, and fails once the slot has been released. The
  // getter logs a trace line, and an error line when the source is gone, so g_lines must be
  // cleared before the next comparison.
  bool Mapped(uint64_t id) {
    float g;
    return engine.GetPointSourceGain(id, &g) == QNResult_Ok;
  }

  // The order of these members matters. They are initialised from top to bottom, and the modeler,
  // the calculator and the engine are each built from members above them; destruction runs the
  // other way, so the engine goes before the calculator it was given a pointer to.
  FeatureConfiguration config = kPluginFeatureConfiguration;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  Spatializer engine{kFrames, &calculator, config};
  // Two floats per frame, left and right interleaved. Render overwrites the same buffer on each
  // call, so it holds the last block only.
  std::vector<float> out = std::vector<float>(2 * kFrames, 0.0f);
};

// ---- Identifiers and slots ----------------------------------------------------

TEST_F(SpatializerTest, IdentifiersStartAtZeroAndAreSharedWithAmbisonicSources) {
  // The numbering outlives a single engine: although the fixture builds a new one, sources made by
  // earlier tests in the same process would have used up the first identifiers. Elsewhere in this
  // file tests compare identifiers relative to one another, or create enough sources not to care
  // about the absolute number.
  KIV_RUN_IN_FRESH_PROCESS();
  // Starting from 7, which is none of the expected identifiers, makes a call that returned Ok
  // without writing its output fail the checks.
  uint64_t a = 7, b = 7, c = 7;
  ASSERT_EQ(engine.CreatePointSource(0, &a), QNResult_Ok);
  ASSERT_EQ(engine.CreateAmbisonicSource(&b), QNResult_Ok);
  ASSERT_EQ(engine.CreatePointSource(0, &c), QNResult_Ok);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);

  // A null output consumes no identifier and logs one error.
  g_lines.clear();
  EXPECT_EQ(engine.CreatePointSource(0, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::CreatePointSource(out_id:0x0)"},
                                        {1, "Spatializer::CreatePointSource passed nullptr"}}));
  EXPECT_EQ(NewSource(), 3u);
}

// Follows one slot through its life. A destroyed source keeps its identifier until a render call
// removes it; the storage then moves to the free list and the next creation takes it, under a new
// identifier. What the old source had been set to must not show through in the new one.
TEST_F(SpatializerTest, RemovedSlotIsReusedWithDefaultsAndTheNewScene) {
  const uint64_t a = NewSource(8);
  // Both values differ from the defaults, so a slot handed out again without a reset would be
  // caught at the end: the gain would read 3 instead of 1 and the image limit 2.
  ASSERT_EQ(engine.SetPointSourceGain(a, 3.0f), QNResult_Ok);
  ASSERT_EQ(engine.SetPointSourceMaxNumberImages(a, 2), QNResult_Ok);
  const PointSource* record = engine.GetPointSourceFromID(a);
  ASSERT_EQ(engine.DestroyPointSource(a), QNResult_Ok);
  Render();  // never had input: flushed from the start, removed at once
  EXPECT_EQ(engine.GetPointSourceFromID(a), nullptr);

  uint32_t slots = 9, ids = 9, free_slots = 9;
  // The first three outputs concern point sources and the last three ambisonic sources; null skips
  // a count. Slots counts the storage in existence, whether used or free, so it stays at 1 here
  // while the identifiers drop to 0 and the free slots rise to 1.
  engine.GetSourceCounts(&slots, &ids, &free_slots, nullptr, nullptr, nullptr);
  EXPECT_EQ(slots, 1u);
  EXPECT_EQ(ids, 0u);
  EXPECT_EQ(free_slots, 1u);

  const uint64_t b = NewSource(16);
  EXPECT_EQ(b, a + 1);
  // Equal addresses prove that the same storage was reused. They also make the record pointer,
  // taken from the destroyed source, usable below for looking at the new one.
  EXPECT_EQ(engine.GetPointSourceFromID(b), record);
  engine.GetSourceCounts(&slots, &ids, &free_slots, nullptr, nullptr, nullptr);
  EXPECT_EQ(slots, 1u);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(free_slots, 0u);

  float gain = 0.0f;
  uint64_t scene = 0;
  EXPECT_EQ(engine.GetPointSourceGain(b, &gain), QNResult_Ok);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(engine.GetPointSourceAcousticScene(b, &scene), QNResult_Ok);
  EXPECT_EQ(scene, 16u);
  // The render call works on its own copy of the parameters, and that copy is what the record
  // exposes. Without this block the checks below would look at a copy that the new source's values
  // have not reached yet.
  Render();
  EXPECT_EQ(record->max_number_images, PointSource::kDefaultMaxNumberImages);
  EXPECT_EQ(record->properties.gain, 1.0f);
}

// The free slots work as a stack. The two destructions are made in the opposite order to the
// identifiers on purpose: if slots were freed in the order of the calls, a's would be freed last
// and handed out first. Removal by ascending identifier puts c's slot on top instead. The source b
// stays alive between them and must keep its slot.
TEST_F(SpatializerTest, SlotsAreReusedLastFreedFirst) {
  const uint64_t a = NewSource(), b = NewSource(), c = NewSource();
  const PointSource* slot_a = engine.GetPointSourceFromID(a);
  const PointSource* slot_c = engine.GetPointSourceFromID(c);
  ASSERT_EQ(engine.DestroyPointSource(c), QNResult_Ok);
  ASSERT_EQ(engine.DestroyPointSource(a), QNResult_Ok);
  Render();  // removed in ascending identifier: a's slot freed first, then c's
  EXPECT_EQ(engine.GetPointSourceFromID(NewSource()), slot_c);
  EXPECT_EQ(engine.GetPointSourceFromID(NewSource()), slot_a);
  EXPECT_NE(engine.GetPointSourceFromID(b), nullptr);
  uint32_t slots = 0, free_slots = 9;
  engine.GetSourceCounts(&slots, nullptr, &free_slots, nullptr, nullptr, nullptr);
  EXPECT_EQ(slots, 3u);
  EXPECT_EQ(free_slots, 0u);
}

// Destroying a source only marks it. It stays reachable, accepts input and settings, and goes when
// its delay line has taken in 4800 frames of silence, so sound already written can still be heard.
// Real input starts that count again from zero.
TEST_F(SpatializerTest, DestroyedSourceRendersUntilItsDelayLineHasFlushed) {
  const uint64_t id = NewSource();
  const std::vector<float> block(kFrames, 0.25f);
  ASSERT_EQ(engine.WritePointSourceInput(id, block.data()), QNResult_Ok);
  ASSERT_EQ(engine.DestroyPointSource(id), QNResult_Ok);
  EXPECT_EQ(engine.DestroyPointSource(id), QNResult_Ok);  // already pending: nothing changes

  // Input keeps it alive, and every setter still works.
  for (int i = 0; i < 30; ++i) {
    // Thirty blocks are 7680 frames, more than the 4800 that end a source, so it would already be
    // gone if the count did not start afresh with each block of input.
    ASSERT_EQ(engine.WritePointSourceInput(id, block.data()), QNResult_Ok);
    Render();
  }
  EXPECT_EQ(engine.SetPointSourceGain(id, 2.0f), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceDirectLevel(id, {0.5f, 1, 1, 1}), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourcePosition(id, {1, 2, 3}), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceAcousticScene(id, 0), QNResult_Ok);

  // Without input it is padded with one block of zeros per render call and
  // removed in the block whose zeros reach 4800: the 19th at 256 frames.
  const PointSource* record = engine.GetPointSourceFromID(id);
  for (int padded = 1; padded <= 18; ++padded) {
    Render();
    ASSERT_TRUE(Mapped(id)) << padded;
    // The count rises by 256 per block without input: 256 after the first and 4608 after the
    // eighteenth, still short of 4800. The record may be read here because the source is still
    // mapped; the block after this loop brings the count to 4864 and releases it.
    EXPECT_EQ(record->GetDelayLine().SilentFrames(), uint64_t(padded) * kFrames);
  }
  Render();
  EXPECT_FALSE(Mapped(id));
  g_lines.clear();
  // While the removal was pending, a repeated destroy returned Ok. After the removal the
  // identifier leads nowhere, so the same call now fails and logs an error.
  EXPECT_EQ(engine.DestroyPointSource(id), QNAudioResult_HandleNotFound);
  EXPECT_EQ(ErrorsOnly(), (std::vector<Line>{
                              {1, "Invalid source id in Ondrel::KIV3::Spatializer::DestroyPointSource(): id=" +
                                      std::to_string(id)}}));
}

// Separates two values that are easily mixed up: the number of the block in which input was last
// written, and the run of silent frames in the delay line. Padding by the render call raises the
// second and leaves the first alone.
TEST_F(SpatializerTest, LiveSourceIsPaddedOnlyInBlocksWithoutInput) {
  const uint64_t id = NewSource();
  const PointSource* record = engine.GetPointSourceFromID(id);
  const std::vector<float> block(kFrames, 0.5f);
  ASSERT_EQ(engine.WritePointSourceInput(id, block.data()), QNResult_Ok);
  Render();
  // Blocks are numbered from 0, so input written before the first render call belongs to block 0.
  EXPECT_EQ(record->GetLastSliceCounter(), 0u);
  EXPECT_EQ(record->GetDelayLine().SilentFrames(), 0u);
  Render(2);
  EXPECT_EQ(record->GetDelayLine().SilentFrames(), 2u * kFrames);
  EXPECT_EQ(record->GetLastSliceCounter(), 0u);  // padding keeps the last input's block
  // A null block counts as input (its block number is recorded) and as silence.
  ASSERT_EQ(engine.WritePointSourceInput(id, nullptr), QNResult_Ok);
  Render();
  // Three blocks have been rendered before this write, which places it in block 3.
  EXPECT_EQ(record->GetLastSliceCounter(), 3u);
  // Two padded blocks and the null one make three. The null block is itself the silence for its
  // render call, which must not pad a second time.
  EXPECT_EQ(record->GetDelayLine().SilentFrames(), 3u * kFrames);
  // Brings the silence to 33 blocks, or 8448 frames, well past the 4800 at which a destroyed
  // source would be removed.
  Render(30);
  EXPECT_TRUE(record->IsDelayFlushed());
  EXPECT_TRUE(Mapped(id));  // flushed but not destroyed: stays
}

// In every build: an engine asked for a block length outside 111..4800 says
// so once and then refuses every call that would read or write a block of
// that length, touching no buffer; its other operations still answer. The
// buffers have exactly the length asked for, between markers.
TEST_F(SpatializerTest, ConstructionRefusesABlockLengthOutsideTheRange) {
  struct Case {
    uint32_t frames;
    uint32_t built;
  };
  // Two lengths lie one frame outside the range and two at the extremes of the type. The engine is
  // built with the nearest permitted length, 111 or 4800, so GetFrames alone does not tell a
  // caller that the request was refused; IsBlockLengthSupported does.
  for (const Case c : {Case{110, 111}, Case{0, 111}, Case{4801, 4800}, Case{0xFFFFFFFFu, 4800}}) {
    SCOPED_TRACE(c.frames);
    g_lines.clear();
    Spatializer e(c.frames, &calculator, config);
    EXPECT_EQ(e.GetFrames(), c.built);
    EXPECT_FALSE(e.IsBlockLengthSupported());
    EXPECT_EQ(ErrorsOnly(), (std::vector<Line>{{1, "Spatializer::Spatializer: a block length of " +
                                                       std::to_string(c.frames) +
                                                       " frames is outside 111..4800; the engine renders nothing"}}));

    // Capped so that the largest case does not ask for gigabytes; the other three keep their own
    // length. This is enough because the refused calls must not touch the buffers at all.
    const size_t frames = std::min(c.frames, 4801u);
    // Eight extra floats give four markers on each side of the block, and the engine receives a
    // pointer past the first four. The value 7 lies far outside ordinary output, so any write,
    // even of silence, shows up.
    std::vector<float> out(2 * frames + 8, 7.0f);
    std::vector<float> mono(frames + 8, 0.5f);
    std::vector<float> ambisonic(4 * frames + 8, 0.5f);
    uint64_t point = kInvalidSourceId, sound = kInvalidSourceId;
    // Creating sources and setting their gain does not read or write a block, so these calls work
    // even in an engine that refuses to render.
    ASSERT_EQ(e.CreatePointSource(kDefaultSceneID, &point), QNResult_Ok);
    ASSERT_EQ(e.CreateAmbisonicSource(&sound), QNResult_Ok);
    EXPECT_EQ(e.SetPointSourceGain(point, 2.0f), QNResult_Ok);
    g_lines.clear();
    EXPECT_EQ(e.WritePointSourceInput(point, mono.data() + 4), QNAudioResult_InternalConfigError);
    EXPECT_EQ(e.ProcessAmbisonicSourceInput(sound, ambisonic.data() + 4), QNAudioResult_InternalConfigError);
    EXPECT_EQ(e.RenderSpatialOutput(out.data() + 4), QNAudioResult_InternalConfigError);
    for (float v : out) ASSERT_EQ(v, 7.0f);
    // A refused render call must not count as a block.
    EXPECT_EQ(e.GetSliceCounter(), 0u);
    const std::string tail = ": the engine was built for a block length outside 111..4800 frames";
    EXPECT_EQ(ErrorsOnly(), (std::vector<Line>{{1, "Spatializer::WritePointSourceInput" + tail},
                                               {1, "Spatializer::ProcessAmbisonicSourceInput" + tail},
                                               {1, "Spatializer::RenderSpatialOutput" + tail}}));
    // A null output is still the null-pointer error.
    EXPECT_EQ(e.RenderSpatialOutput(nullptr), QNResult_InvalidParam);
  }
  // Both ends of the range belong to it: engines of 111 and of 4800 frames must accept input,
  // render and count the block without a single error line. The buffers here are exactly as long
  // as the block, with no margin.
  for (const uint32_t frames : {Spatializer::kMinFrames, Spatializer::kMaxFrames}) {
    g_lines.clear();
    Spatializer e(frames, &calculator, config);
    EXPECT_EQ(e.GetFrames(), frames);
    EXPECT_TRUE(e.IsBlockLengthSupported());
    uint64_t point = kInvalidSourceId;
    ASSERT_EQ(e.CreatePointSource(kDefaultSceneID, &point), QNResult_Ok);
    std::vector<float> mono(frames, 0.5f);
    std::vector<float> out(2 * frames, 7.0f);
    EXPECT_EQ(e.WritePointSourceInput(point, mono.data()), QNResult_Ok);
    EXPECT_EQ(e.RenderSpatialOutput(out.data()), QNResult_Ok);
    EXPECT_EQ(e.GetSliceCounter(), 1u);
    EXPECT_TRUE(ErrorsOnly().empty());
  }
}

// ---- Setters: the validation table --------------------------------------------

struct SetterCase {
  std::string name;
  // Applies one value to the given source. The value is captured when the table is built, so a row
  // can be run later against any engine and identifier.
  std::function<QNResult(Spatializer&, uint64_t)> set;
  QNResult result;
  std::string error;  // the invalid-parameter line, or empty
};

// Runs the rows in order on one source, and each accepted row leaves its value behind. A refused
// row must return its code, log exactly one error and leave the value as the row before it did,
// for example a gain of 8 after 8.0001 was refused. Tables therefore put accepted values first.
// The text from stored makes settings with several fields comparable in one step.
void RunSetterCases(SpatializerTest* test, Spatializer& engine, uint64_t id, const std::vector<SetterCase>& cases,
                    const std::function<std::string(Spatializer&, uint64_t)>& stored) {
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the log is cleared, because the getter writes a trace line of its own.
    const std::string before = stored(engine, id);
    g_lines.clear();
    EXPECT_EQ(c.set(engine, id), c.result);
    const std::vector<Line> errors = ErrorsOnly();
    // An empty error text marks a row whose value is accepted. Here the log must be free of
    // errors; that the value was really stored is left to the individual tests.
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, (std::vector<Line>{{1, c.error}}));
      EXPECT_EQ(stored(engine, id), before);  // nothing stored
    }
  }
  (void)test;
}

TEST_F(SpatializerTest, GainAcceptsZeroToEight) {
  const uint64_t id = NewSource();
  const std::string bad = "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceGain(): gain=";
  // Makes a table entry from a number: the outer function receives the gain and the returned one
  // keeps a copy of it for the later call.
  auto gain = [](float g) { return [g](Spatializer& e, uint64_t id) { return e.SetPointSourceGain(id, g); }; };
  RunSetterCases(this, engine, id,
                 {{"0", gain(0.0f), QNResult_Ok, ""},
                  {"8", gain(8.0f), QNResult_Ok, ""},
                  {"8.0001", gain(8.0001f), QNResult_InvalidParam, bad + F(8.0001f)},
                  {"-0.1", gain(-0.1f), QNResult_InvalidParam, bad + F(-0.1f)},
                  {"NaN", gain(kNaN), QNResult_InvalidParam, bad + F(kNaN)},
                  {"inf", gain(kInf), QNResult_InvalidParam, bad + F(kInf)}},
                 [](Spatializer& e, uint64_t id) {
                   float g = -1;
                   e.GetPointSourceGain(id, &g);
                   return F(g);
                 });
  // The last accepted row was 8, and four refused ones followed it.
  float g = 0;
  ASSERT_EQ(engine.GetPointSourceGain(id, &g), QNResult_Ok);
  EXPECT_EQ(g, 8.0f);
  g_lines.clear();
  ASSERT_EQ(engine.SetPointSourceGain(id, 0.5f), QNResult_Ok);
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::SetPointSourceGain(id:" + std::to_string(id) +
                                                ",gain:0.500000)"}}));
}

TEST_F(SpatializerTest, OrientationAcceptsUnitQuaternionsAndZero) {
  const uint64_t id = NewSource();
  auto q = [](float x, float y, float z, float w) {
    return [=](Spatializer& e, uint64_t id) { return e.SetPointSourceOrientation(id, QNQuaternionf{x, y, z, w}); };
  };
  auto bad = [](float x, float y, float z, float w) {
    return "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceOrientation(): x=" + F(x) + ", y=" + F(y) +
           ", z=" + F(z) + ", w=" + F(w);
  };
  RunSetterCases(this, engine, id,
                 {{"zero", q(0, 0, 0, 0), QNResult_Ok, ""},
                  {"0.99", q(0, 0, 0, 0.99f), QNResult_Ok, ""},
                  {"1.0099", q(0, 0, 0, 1.0099f), QNResult_Ok, ""},
                  {"yaw", q(0, 0.70710677f, 0, 0.70710677f), QNResult_Ok, ""},
                  {"0.98", q(0, 0, 0, 0.98f), QNResult_InvalidParam, bad(0, 0, 0, 0.98f)},
                  {"1.011", q(0, 0, 0, 1.011f), QNResult_InvalidParam, bad(0, 0, 0, 1.011f)},
                  {"NaN", q(kNaN, 0, 0, 1), QNResult_InvalidParam, bad(kNaN, 0, 0, 1)},
                  {"inf", q(0, 0, kInf, 0), QNResult_InvalidParam, bad(0, 0, kInf, 0)}},
                 [](Spatializer& e, uint64_t id) {
                   QNQuaternionf o{};
                   e.GetPointSourceOrientation(id, &o);
                   return F(o.x) + F(o.y) + F(o.z) + F(o.w);
                 });
  // Neither position nor orientation writes a trace line.
  g_lines.clear();
  EXPECT_EQ(engine.SetPointSourceOrientation(id, {0, 0, 0, 1}), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourcePosition(id, {1, 2, 3}), QNResult_Ok);
  EXPECT_TRUE(g_lines.empty());
}

// Being finite is the sole condition, so even 1e30 is accepted; there is no limit on distance from
// the origin. One bad coordinate refuses the whole position, and the message shows all three.
TEST_F(SpatializerTest, PositionMustBeFinite) {
  const uint64_t id = NewSource();
  auto p = [](float x, float y, float z) {
    return [=](Spatializer& e, uint64_t id) { return e.SetPointSourcePosition(id, QNVec3f{x, y, z}); };
  };
  auto bad = [](float x, float y, float z) {
    return "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourcePosition(): x=" + F(x) + " y=" + F(y) +
           " z=" + F(z);
  };
  RunSetterCases(this, engine, id,
                 {{"finite", p(2, -1, 1e30f), QNResult_Ok, ""},
                  {"NaN", p(1, kNaN, 0), QNResult_InvalidParam, bad(1, kNaN, 0)},
                  {"inf", p(1, 0, -kInf), QNResult_InvalidParam, bad(1, 0, -kInf)}},
                 [](Spatializer& e, uint64_t id) {
                   QNVec3f v{};
                   e.GetPointSourcePosition(id, &v);
                   return F(v.x) + F(v.y) + F(v.z);
                 });
}

// The message names the first field that fails, and just that one. With a minimum of 2 and a
// maximum of 1 it is the maximum that is reported. With a NaN minimum it is the minimum, although
// the maximum cannot be compared with it either. Equal limits are allowed, as the row of zeros
// shows.
TEST_F(SpatializerTest, DistancePropertiesAreTestedFieldByField) {
  const uint64_t id = NewSource();
  auto d = [](float mn, float mx, float r) {
    return [=](Spatializer& e, uint64_t id) { return e.SetPointSourceDistanceProperties(id, {mn, mx, r}); };
  };
  const std::string bad = "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceDistanceProperties(): ";
  RunSetterCases(this, engine, id,
                 {{"zeros", d(0, 0, 0), QNResult_Ok, ""},
                  {"ordinary", d(1, 50, 2), QNResult_Ok, ""},
                  {"max below min", d(2, 1, 1), QNResult_InvalidParam, bad + "max_distance=" + F(1)},
                  {"max infinite", d(1, kInf, 1), QNResult_InvalidParam, bad + "max_distance=" + F(kInf)},
                  {"min negative", d(-1, 5, 1), QNResult_InvalidParam, bad + "min_distance=" + F(-1)},
                  {"min NaN", d(kNaN, 5, 1), QNResult_InvalidParam, bad + "min_distance=" + F(kNaN)},
                  {"rolloff negative", d(1, 5, -1), QNResult_InvalidParam, bad + "rolloff_factor=" + F(-1)},
                  {"rolloff infinite", d(1, 5, kInf), QNResult_InvalidParam, bad + "rolloff_factor=" + F(kInf)}},
                 [](Spatializer& e, uint64_t id) {
                   DistanceProperties p{};
                   e.GetPointSourceDistanceProperties(id, &p);
                   return F(p.min_distance) + F(p.max_distance) + F(p.rolloff_factor);
                 });
}

// The spans must satisfy 0 <= inner <= outer <= 360, and each of the four outer gains must lie
// within 0 and 1. As with the distances, one field is named per refusal; an outer span smaller
// than the inner one is blamed on the outer.
TEST_F(SpatializerTest, RadiationPropertiesAreTestedAndSetTheEmanation) {
  const uint64_t id = NewSource();
  auto r = [](float inner, float outer, MultibandLevel g) {
    return [=](Spatializer& e, uint64_t id) {
      return e.SetPointSourceRadiationProperties(id, DualConeRadiationProperties{inner, outer, g});
    };
  };
  const std::string bad = "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceRadiationProperties(): ";
  const MultibandLevel g{0.5f, 0.5f, 0.5f, 0.5f};
  RunSetterCases(this, engine, id,
                 {{"sphere", r(360, 360, g), QNResult_Ok, ""},
                  {"inner negative", r(-1, 90, g), QNResult_InvalidParam, bad + "inner_span_degrees=" + F(-1)},
                  {"outer below inner", r(90, 45, g), QNResult_InvalidParam, bad + "outer_span_degrees=" + F(45)},
                  {"outer beyond 360", r(90, 361, g), QNResult_InvalidParam, bad + "outer_span_degrees=" + F(361)},
                  {"gain", r(90, 180, {1.5f, 1, 1, 1}), QNResult_InvalidParam, bad + "outer_gain=" + F(1.5f)},
                  {"lf", r(90, 180, {1, -0.5f, 1, 1}), QNResult_InvalidParam, bad + "outer_gain_lf=" + F(-0.5f)},
                  {"mf", r(90, 180, {1, 1, kNaN, 1}), QNResult_InvalidParam, bad + "outer_gain_mf=" + F(kNaN)},
                  {"hf", r(90, 180, {1, 1, 1, 2}), QNResult_InvalidParam, bad + "outer_gain_hf=" + F(2)}},
                 [](Spatializer& e, uint64_t id) {
                   DualConeRadiationProperties p{};
                   e.GetPointSourceRadiationProperties(id, &p);
                   return F(p.inner_span_degrees) + F(p.outer_span_degrees) + F(p.outer_gain.gain) +
                          F(p.outer_gain.lf) + F(p.outer_gain.mf) + F(p.outer_gain.hf);
                 });

  // An accepted pattern replaces the emanation level, which the render call
  // then uses: a half-strength back lobe lowers the direction average.
  const DualConeRadiationProperties narrow{60.0f, 120.0f, {0.1f, 0.2f, 0.3f, 0.4f}};
  ASSERT_EQ(engine.SetPointSourceRadiationProperties(id, narrow), QNResult_Ok);
  MultibandLevel expected{};
  // The same public function supplies the expected value, so this checks that the setter derives
  // and stores the level rather than pinning particular numbers. The comparison with 1 further
  // down makes sure that the narrow pattern had an effect at all.
  ASSERT_EQ(AcousticCalculator::CalculateEmanation(narrow, &expected), QNResult_Ok);
  Render();
  const MultibandLevel e = engine.GetPointSourceFromID(id)->properties.emanation;
  EXPECT_LT(e.gain, 1.0f);
  EXPECT_EQ(e.gain, expected.gain);
  EXPECT_EQ(e.hf, expected.hf);
}

// The setter takes both ears and checks both before storing either. In the row with a bad right
// factor the left ear is valid, yet its 0.25 must not appear afterwards. When both ears are bad
// the left one alone is reported, with its factor and hit point in full.
TEST_F(SpatializerTest, EarObstructionsAreStoredTogetherOrNotAtAll) {
  const uint64_t id = NewSource();
  const Obstruction good{0.5f, {1, 2, 3}};
  auto o = [](Obstruction l, Obstruction r) {
    return [=](Spatializer& e, uint64_t id) { return e.SetPointSourceObstruction(id, l, r); };
  };
  auto bad = [](const char* ear, const Obstruction& x) {
    return std::string("Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceObstruction(): ") + ear +
           ".factor=" + F(x.factor) + " " + ear + ".hit_point.x=" + F(x.hit_point.x) + " " + ear +
           ".hit_point.y=" + F(x.hit_point.y) + " " + ear + ".hit_point.z=" + F(x.hit_point.z);
  };
  const Obstruction right_bad{1.5f, {0, 0, 0}};
  const Obstruction left_bad{0.5f, {kNaN, 0, 0}};
  RunSetterCases(this, engine, id,
                 {{"both good", o(good, {1.0f, {-1, 0, 0}}), QNResult_Ok, ""},
                  {"right factor", o({0.25f, {0, 1, 0}}, right_bad), QNResult_InvalidParam, bad("right_ear", right_bad)},
                  {"left hit point", o(left_bad, right_bad), QNResult_InvalidParam, bad("left_ear", left_bad)},
                  {"left factor NaN", o({kNaN, {0, 0, 0}}, good), QNResult_InvalidParam,
                   bad("left_ear", {kNaN, {0, 0, 0}})}},
                 [](Spatializer& e, uint64_t id) {
                   Obstruction l{}, r{};
                   e.GetPointSourceObstruction(id, &l, &r);
                   return F(l.factor) + F(l.hit_point.x) + F(r.factor) + F(r.hit_point.x);
                 });

  // Each output that is not null is filled; both null is an error.
  Obstruction right{};
  // The right ear still holds what the one accepted row gave it, a factor of 1 and a hit point at
  // x = -1.
  EXPECT_EQ(engine.GetPointSourceObstruction(id, nullptr, &right), QNResult_Ok);
  EXPECT_EQ(right.factor, 1.0f);
  EXPECT_EQ(right.hit_point.x, -1.0f);
  EXPECT_EQ(engine.GetPointSourceObstruction(id, nullptr, nullptr), QNResult_InvalidParam);
}

TEST_F(SpatializerTest, OverrideAndLevelsTakeBandsWithinZeroToOne) {
  const uint64_t id = NewSource();
  using Setter = QNResult (Spatializer::*)(uint64_t, const MultibandLevel&);
  using Getter = QNResult (Spatializer::*)(uint64_t, MultibandLevel*);
  // The five levels share one contract, so they go through the same rows by way of pointers to
  // member functions. The name is also part of the expected error text and must match the method
  // exactly.
  struct Level {
    const char* name;
    Setter set;
    Getter get;
  };
  const Level levels[] = {
      {"SetPointSourceDirectLevel", &Spatializer::SetPointSourceDirectLevel, &Spatializer::GetPointSourceDirectLevel},
      {"SetPointSourceIndirectLevel", &Spatializer::SetPointSourceIndirectLevel,
       &Spatializer::GetPointSourceIndirectLevel},
      {"SetPointSourceReflectionsSendLevel", &Spatializer::SetPointSourceReflectionsSendLevel,
       &Spatializer::GetPointSourceReflectionsSendLevel},
      {"SetPointSourceDispersionSendLevel", &Spatializer::SetPointSourceDispersionSendLevel,
       &Spatializer::GetPointSourceDispersionSendLevel},
      {"SetPointSourceReverbSendLevel", &Spatializer::SetPointSourceReverbSendLevel,
       &Spatializer::GetPointSourceReverbSendLevel},
  };
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    // Captures the table entry by reference, which outlives the calls made in this pass of the
    // loop, and the value by copy, because the parameter is gone once the lambda has been
    // returned.
    auto set = [&level](MultibandLevel v) {
      return [&level, v](Spatializer& e, uint64_t id) { return (e.*level.set)(id, v); };
    };
    const std::string bad = std::string("Invalid param in Ondrel::KIV3::Spatializer::") + level.name + "(): ";
    // Bands are checked in the order gain, lf, mf, hf, and the first bad one ends the check: the
    // row with lf = -1 and hf = 2 reports lf alone.
    RunSetterCases(this, engine, id,
                   {{"zero", set({0, 0, 0, 0}), QNResult_Ok, ""},
                    {"one", set({1, 1, 1, 1}), QNResult_Ok, ""},
                    {"gain", set({1.01f, 1, 1, 1}), QNResult_InvalidParam, bad + "gain=" + F(1.01f)},
                    {"lf and hf", set({1, -1, 1, 2}), QNResult_InvalidParam, bad + "lf=" + F(-1)},
                    {"mf", set({1, 1, kNaN, 1}), QNResult_InvalidParam, bad + "mf=" + F(kNaN)},
                    {"hf", set({1, 1, 1, kInf}), QNResult_InvalidParam, bad + "hf=" + F(kInf)}},
                   [&level](Spatializer& e, uint64_t id) {
                     MultibandLevel v{};
                     (e.*level.get)(id, &v);
                     return F(v.gain) + F(v.lf) + F(v.mf) + F(v.hf);
                   });
  }

  auto over = [](MultibandLevel v) {
    return [v](Spatializer& e, uint64_t id) { return e.SetPointSourceObstructionOverride(id, v); };
  };
  // Unlike the five levels above, a refused override lists all four bands without naming the one
  // at fault.
  const std::string bad = "Invalid param in Ondrel::KIV3::Spatializer::SetPointSourceObstructionOverride(): ";
  RunSetterCases(this, engine, id,
                 {{"ones", over({1, 1, 1, 1}), QNResult_Ok, ""},
                  {"hf", over({1, 1, 1, 1.5f}), QNResult_InvalidParam,
                   bad + F(1) + ", " + F(1) + ", " + F(1) + ", " + F(1.5f)},
                  {"NaN", over({kNaN, 0, 0, 0}), QNResult_InvalidParam,
                   bad + F(kNaN) + ", " + F(0) + ", " + F(0) + ", " + F(0)}},
                 [](Spatializer& e, uint64_t id) {
                   MultibandLevel v{};
                   e.GetPointSourceObstructionOverride(id, &v);
                   return F(v.gain) + F(v.lf) + F(v.mf) + F(v.hf);
                 });
}

TEST_F(SpatializerTest, IdentifierIsTestedBeforeTheValueAndNullOutputsBeforeTheIdentifier) {
  // A setter with an unknown identifier and a bad value reports the identifier.
  g_lines.clear();
  // Both arguments are wrong in each of these calls. The identifier must win: the result is
  // HandleNotFound, and no line about an invalid parameter appears.
  EXPECT_EQ(engine.SetPointSourceGain(kUnknown, kNaN), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceOrientation(kUnknown, {0, 0, 0, 0.5f}), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceDirectLevel(kUnknown, {2, 2, 2, 2}), QNAudioResult_HandleNotFound);
  const std::string id = std::to_string(kUnknown);
  EXPECT_EQ(ErrorsOnly(),
            (std::vector<Line>{
                {1, "Invalid source id in Ondrel::KIV3::Spatializer::SetPointSourceGain(): id=" + id},
                {1, "Invalid source id in Ondrel::KIV3::Spatializer::SetPointSourceOrientation(): id=" + id},
                {1, "Invalid source id in Ondrel::KIV3::Spatializer::SetPointSourceDirectLevel(): id=" + id}}));

  // A getter with a null output fails with InvalidParam even for an unknown
  // identifier, with nothing but its trace line.
  g_lines.clear();
  EXPECT_EQ(engine.GetPointSourceGain(kUnknown, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(engine.GetPointSourceReverbSendLevel(kUnknown, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(engine.GetPointSourceAcousticScene(kUnknown, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(g_lines,
            (std::vector<Line>{{5, "Spatializer::GetPointSourceGain(id:" + id + ",out_gain:0x0)"},
                               {5, "Spatializer::GetPointSourceReverbSendLevel(id:" + id + ",out_level:0x0)"},
                               {5, "Spatializer::GetPointSourceAcousticScene(id:" + id + ",out_scene_id:0x0)"}}));

  // With an output, the unknown identifier is reported.
  g_lines.clear();
  // The trace line contains the address of the output, so the variable must exist before the
  // expected text is put together, and the same variable must be passed to the call.
  DistanceProperties d{};
  EXPECT_EQ(engine.GetPointSourceDistanceProperties(kUnknown, &d), QNAudioResult_HandleNotFound);
  EXPECT_EQ(g_lines,
            (std::vector<Line>{
                {5, "Spatializer::GetPointSourceDistanceProperties(id:" + id + ",out_props:" + Hex(&d) + ")"},
                {1, "Invalid source id in Ondrel::KIV3::Spatializer::GetPointSourceDistanceProperties(): id=" + id}}));
}

// The trace line of every operation below, written out from its format with
// printf conventions (%llu identifiers, %f values, 0x%llx output addresses):
// a changed text fails. Each valid call logs its trace line and nothing else.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Builds expected lines separately from the code under test. Text beyond 1023 characters would be
// cut off without notice, far more than the longest line here needs. The format attribute on the
// declaration lets the compiler check the arguments against the conversions.
std::string Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}
unsigned long long AddressOf(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

// Every value here is a binary fraction with at most four decimals, so %f prints it exactly and no
// rounding enters the comparison. Within each record the fields differ from one another, which
// makes a swapped pair of arguments visible in the text.
TEST_F(SpatializerTest, TraceLinesOfTheObstructionDistanceRadiationAndLevelOperations) {
  const uint64_t id = NewSource();
  const unsigned long long n = id;
  const Obstruction left{0.25f, {1.5f, -2.0f, 3.125f}}, right{0.75f, {-0.5f, 4.0f, -6.25f}};
  const MultibandLevel override{0.125f, 0.5f, 0.625f, 1.0f};
  const DistanceProperties distance{1.5f, 40.0f, 0.75f};
  const DualConeRadiationProperties radiation{45.0f, 270.5f, {0.5f, 0.25f, 0.125f, 0.0625f}};
  const MultibandLevel level{0.875f, 0.375f, 0.25f, 0.5f};
  // Declared before the table because their addresses go into the expected texts while it is being
  // built, and the calls made later write to these same variables.
  Obstruction out_left, out_right;
  MultibandLevel out_override, out_level;
  DistanceProperties out_distance;
  DualConeRadiationProperties out_radiation;

  struct Case {
    std::string name;
    std::function<QNResult()> call;
    std::string trace;
  };
  using S = Spatializer;
  // The pointer to the method is captured by copy because the parameter ends when the helper
  // returns, whereas the call runs later from the table. The identifier, the level and the engine
  // are captured by reference and last as long as the test.
  auto level_setter = [&](const char* name, QNResult (S::*set)(uint64_t, const MultibandLevel&)) {
    return Case{name, [&, set] { return (engine.*set)(id, level); },
                Printf("Spatializer::%s(id:%llu,gain:%f,lf:%f,mf:%f,hf:%f)", name, n, level.gain, level.lf, level.mf,
                       level.hf)};
  };
  auto level_getter = [&](const char* name, QNResult (S::*get)(uint64_t, MultibandLevel*)) {
    return Case{name, [&, get] { return (engine.*get)(id, &out_level); },
                Printf("Spatializer::%s(id:%llu,out_level:0x%llx)", name, n, AddressOf(&out_level))};
  };
  const std::vector<Case> cases = {
      {"SetPointSourceObstruction", [&] { return engine.SetPointSourceObstruction(id, left, right); },
       Printf("Spatializer::SetPointSourceObstruction(id:%llu,left_ear_obstruction:(factor:%f,hit_point:(%f,%f,%f)),"
              "right_ear_obstruction:(factor:%f,hit_point:(%f,%f,%f))",
              n, left.factor, left.hit_point.x, left.hit_point.y, left.hit_point.z, right.factor, right.hit_point.x,
              right.hit_point.y, right.hit_point.z)},
      {"GetPointSourceObstruction", [&] { return engine.GetPointSourceObstruction(id, &out_left, &out_right); },
       Printf("Spatializer::GetPointSourceObstruction(id:%llu,out_left_ear:0x%llx,out_right_ear:0x%llx)", n,
              AddressOf(&out_left), AddressOf(&out_right))},
      {"GetPointSourceObstruction(right only)",
       [&] { return engine.GetPointSourceObstruction(id, nullptr, &out_right); },
       Printf("Spatializer::GetPointSourceObstruction(id:%llu,out_left_ear:0x0,out_right_ear:0x%llx)", n,
              AddressOf(&out_right))},
      {"SetPointSourceObstructionOverride", [&] { return engine.SetPointSourceObstructionOverride(id, override); },
       Printf("Spatializer::SetPointSourceObstructionOverride(id:%llu, override:(%f,%f,%f,%f))", n, override.gain,
              override.lf, override.mf, override.hf)},
      {"GetPointSourceObstructionOverride",
       [&] { return engine.GetPointSourceObstructionOverride(id, &out_override); },
       Printf("Spatializer::GetPointSourceObstructionOverride(id:%llu,out_override:0x%llx)", n,
              AddressOf(&out_override))},
      {"SetPointSourceDistanceProperties", [&] { return engine.SetPointSourceDistanceProperties(id, distance); },
       Printf("Spatializer::SetPointSourceDistanceProperties(id:%llu,min_distance:%f,max_distance:%f,"
              "rolloff_factor:%f)",
              n, distance.min_distance, distance.max_distance, distance.rolloff_factor)},
      {"GetPointSourceDistanceProperties",
       [&] { return engine.GetPointSourceDistanceProperties(id, &out_distance); },
       Printf("Spatializer::GetPointSourceDistanceProperties(id:%llu,out_props:0x%llx)", n, AddressOf(&out_distance))},
      {"SetPointSourceRadiationProperties", [&] { return engine.SetPointSourceRadiationProperties(id, radiation); },
       Printf("Spatializer::SetPointSourceRadiationProperties(id:%llu,inner_span_degrees:%f,outer_span_degrees:%f,"
              "outer_gain:%f,outer_gain_lf:%f,outer_gain_mf:%f,outer_gain_hf:%f)",
              n, radiation.inner_span_degrees, radiation.outer_span_degrees, radiation.outer_gain.gain,
              radiation.outer_gain.lf, radiation.outer_gain.mf, radiation.outer_gain.hf)},
      {"GetPointSourceRadiationProperties",
       [&] { return engine.GetPointSourceRadiationProperties(id, &out_radiation); },
       Printf("Spatializer::GetPointSourceRadiationProperties(id:%llu,out_props:0x%llx)", n,
              AddressOf(&out_radiation))},
      level_setter("SetPointSourceDirectLevel", &S::SetPointSourceDirectLevel),
      level_setter("SetPointSourceIndirectLevel", &S::SetPointSourceIndirectLevel),
      level_setter("SetPointSourceReflectionsSendLevel", &S::SetPointSourceReflectionsSendLevel),
      level_setter("SetPointSourceDispersionSendLevel", &S::SetPointSourceDispersionSendLevel),
      level_setter("SetPointSourceReverbSendLevel", &S::SetPointSourceReverbSendLevel),
      level_getter("GetPointSourceDirectLevel", &S::GetPointSourceDirectLevel),
      level_getter("GetPointSourceIndirectLevel", &S::GetPointSourceIndirectLevel),
      level_getter("GetPointSourceReflectionsSendLevel", &S::GetPointSourceReflectionsSendLevel),
      level_getter("GetPointSourceDispersionSendLevel", &S::GetPointSourceDispersionSendLevel),
      level_getter("GetPointSourceReverbSendLevel", &S::GetPointSourceReverbSendLevel),
      {"DestroyPointSource", [&] { return engine.DestroyPointSource(id); },
       Printf("Spatializer::DestroyPointSource(id:%llu)", n)},
      {"DestroyPointSource(again)", [&] { return engine.DestroyPointSource(id); },
       Printf("Spatializer::DestroyPointSource(id:%llu)", n)},
  };
  // The order of the table matters at its end: the two destructions come last, and no block is
  // rendered between them, so the source is still pending when it is destroyed again and that call
  // too returns Ok with its trace line alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    EXPECT_EQ(c.call(), QNResult_Ok);
    EXPECT_EQ(g_lines, (std::vector<Line>{{5, c.trace}}));
  }

  // The trace comes first, before the identifier is looked up.
  g_lines.clear();
  // Two lines in this order, the trace and then the error, show that an operation is traced even
  // when it goes on to fail.
  EXPECT_EQ(engine.DestroyPointSource(kUnknown), QNAudioResult_HandleNotFound);
  EXPECT_EQ(g_lines, (std::vector<Line>{
                         {5, Printf("Spatializer::DestroyPointSource(id:%llu)", 987654ull)},
                         {1, "Invalid source id in Ondrel::KIV3::Spatializer::DestroyPointSource(): id=987654"}}));
}

TEST_F(SpatializerTest, GettersReturnDefaultsOfANewSource) {
  const uint64_t id = NewSource();
  // A default-constructed record is the reference for most fields. The position, the orientation
  // and the override are compared with fixed numbers instead, so a change of these defaults fails
  // here even if the record and the engine change together.
  const PointSourceProperties d{};
  float gain = 0;
  bool head_relative = true, billboarding = false;
  // Filled with values other than the expected ones, as is the override below, so that a getter
  // which returns Ok without writing would be noticed.
  QNVec3f position{9, 9, 9};
  QNQuaternionf orientation{};
  MultibandLevel override{9, 9, 9, 9};
  DistanceProperties distance{};
  DualConeRadiationProperties radiation{};
  ASSERT_EQ(engine.GetPointSourceGain(id, &gain), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceHeadRelative(id, &head_relative), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceBillboarding(id, &billboarding), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourcePosition(id, &position), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceOrientation(id, &orientation), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceObstructionOverride(id, &override), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceDistanceProperties(id, &distance), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceRadiationProperties(id, &radiation), QNResult_Ok);
  EXPECT_EQ(gain, d.gain);
  EXPECT_EQ(head_relative, d.head_relative);
  EXPECT_EQ(billboarding, d.is_billboarding);
  EXPECT_EQ(position.x, 0.0f);
  EXPECT_EQ(orientation.w, 1.0f);
  EXPECT_EQ(override.gain, 0.0f);
  EXPECT_EQ(distance.max_distance, d.distanceProperties.max_distance);
  EXPECT_EQ(radiation.outer_gain.hf, d.radiationProperties.outer_gain.hf);

  g_lines.clear();
  // The two switches are traced differently: the first is written as a word, true, the second as a
  // number in brackets, (0). The expected lines below pin both forms.
  ASSERT_EQ(engine.SetPointSourceHeadRelative(id, true), QNResult_Ok);
  ASSERT_EQ(engine.SetPointSourceBillboarding(id, false), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceHeadRelative(id, &head_relative), QNResult_Ok);
  ASSERT_EQ(engine.GetPointSourceBillboarding(id, &billboarding), QNResult_Ok);
  EXPECT_TRUE(head_relative);
  EXPECT_FALSE(billboarding);
  const std::string s = std::to_string(id);
  EXPECT_EQ(g_lines,
            (std::vector<Line>{
                {5, "Spatializer::SetPointSourceHeadRelative(id:" + s + ",head_relative:true)"},
                {5, "Spatializer::SetPointSourceBillboarding(id:" + s + ",is_billboarding:(0))"},
                {5, "Spatializer::GetPointSourceHeadRelative(id:" + s + ",out_head_relative:" + Hex(&head_relative) +
                        ")"},
                {5, "Spatializer::GetPointSourceBillboarding(id:" + s + ",out_is_billboarding:" + Hex(&billboarding) +
                        ")"}}));
}

// These settings write no trace line, and no error line either when the identifier is unknown; the
// return code is then the one sign of failure. They are also not checked for range: an image limit
// of 0 and a threshold of four thousand million are both accepted and reach the render call
// unchanged.
TEST_F(SpatializerTest, PlannerSettingsAreSilentAndReachTheRenderCall) {
  const uint64_t id = NewSource();
  g_lines.clear();
  EXPECT_EQ(engine.SetPointSourceBinauralResolution(kUnknown, false), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceRampCulledImages(kUnknown, false), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceMaxNumberImages(kUnknown, 1), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceNumImagesBeforeCluster(kUnknown, 1), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceClusterMixConfig(kUnknown, VirtualSpeakerSet(1)), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.SetPointSourceBinauralResolution(id, false), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceRampCulledImages(id, false), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceMaxNumberImages(id, 0), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceNumImagesBeforeCluster(id, 4000000000u), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceClusterMixConfig(id, kEightSpeakerSet), QNResult_Ok);  // the stored set
  EXPECT_TRUE(g_lines.empty());

  SetPluginLogLevel(4);
  Render();
  const PointSource& s = *engine.GetPointSourceFromID(id);
  EXPECT_FALSE(s.binaural_resolution);
  EXPECT_FALSE(s.ramp_culled_images);
  EXPECT_EQ(s.max_number_images, 0u);
  EXPECT_EQ(s.num_images_before_cluster, 4000000000u);
  EXPECT_FALSE(s.cluster_mix_override);  // passing the stored set keeps the automatic choice

  // A different set switches the automatic choice off, and going back to the first set does not
  // switch it on again. The stored set is then the same as at the beginning, but the flag differs,
  // so the flag cannot be worked out from the set.
  EXPECT_EQ(engine.SetPointSourceClusterMixConfig(id, VirtualSpeakerSet(1)), QNResult_Ok);
  EXPECT_EQ(engine.SetPointSourceClusterMixConfig(id, kEightSpeakerSet), QNResult_Ok);
  Render();
  EXPECT_TRUE(s.cluster_mix_override);  // nothing but a reset clears it
  EXPECT_EQ(s.cluster_mix_config, kEightSpeakerSet);
}

// Setters write to one record and the render call reads another, refreshed at the start of a
// block. A value set between two blocks is therefore visible through the getters at once, but in
// the record used for rendering only after the next render call.
TEST_F(SpatializerTest, ParametersReachTheRenderCallOncePerBlock) {
  const uint64_t id = NewSource();
  ASSERT_EQ(engine.SetPointSourcePosition(id, {2, 0, 0}), QNResult_Ok);
  ASSERT_EQ(engine.SetPointSourceGain(id, 4.0f), QNResult_Ok);
  const PointSource& s = *engine.GetPointSourceFromID(id);
  EXPECT_EQ(s.properties.gain, 1.0f);  // the render call's copy: not yet
  Render();
  EXPECT_EQ(s.properties.gain, 4.0f);
  EXPECT_EQ(s.properties.position.x, 2.0f);
  // Also confirms that the plan of the block begins with the direct path; a test that looks at
  // images[0] relies on that order.
  ASSERT_FALSE(s.images.empty());
  EXPECT_EQ(s.images[0].id, kDirectPathImageId);
}

// The render call copies a source's whole parameter record only in a block
// after a setter other than the position's and the orientation's ran: each
// setter's value must still be in the very next block's record, whatever ran
// before and after it, and a refused value must change nothing.
TEST_F(SpatializerTest, EverySettersValueIsInTheNextBlocksRecord) {
  const uint64_t id = NewSource();
  const uint64_t other = NewSource();
  const PointSource& s = *engine.GetPointSourceFromID(id);
  // A model of what the engine should hold. It begins as a default record, which a new source must
  // match, and each step below changes it together with the engine.
  PointSourceProperties expected;
  // With k between 0.5 and 1 the bands stay between 0.3 and 0.9, so the setters accept them. The
  // four bands differ from one another and so do the factors in use, which shows up a value stored
  // in the wrong band or the wrong level.
  const auto level = [](float k) { return MultibandLevel{0.9f * k, 0.8f * k, 0.7f * k, 0.6f * k}; };
  const DualConeRadiationProperties radiation{40.0f, 200.0f, {0.5f, 0.4f, 0.3f, 0.2f}};
  // Most steps assign to the model inside the argument, so the model and the engine receive the
  // same value. The refused gain of -1 leaves the model alone, and the record must go on showing
  // 2.5. Positions and orientations are set among the others to show that they arrive both with
  // and without a copy of the whole record.
  const std::vector<std::function<void()>> steps = {
      [&] { ASSERT_EQ(engine.SetPointSourcePosition(id, expected.position = {1, 2, -3}), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceGain(id, expected.gain = 2.5f), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceGain(id, -1.0f), QNResult_InvalidParam); },
      [&] { ASSERT_EQ(engine.SetPointSourceHeadRelative(id, expected.head_relative = true), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceOrientation(id, expected.orientation = {0, 0.6f, 0, 0.8f}), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceBillboarding(id, expected.is_billboarding = false), QNResult_Ok); },
      [&] {
        expected.left_ear = Obstruction{0.25f, {1, 0, 0}};
        expected.right_ear = Obstruction{0.75f, {0, 1, 0}};
        ASSERT_EQ(engine.SetPointSourceObstruction(id, expected.left_ear, expected.right_ear), QNResult_Ok);
      },
      [&] { ASSERT_EQ(engine.SetPointSourceObstructionOverride(id, expected.override = level(0.5f)), QNResult_Ok); },
      [&] {
        expected.distanceProperties = {2.0f, 40.0f, 0.5f};
        ASSERT_EQ(engine.SetPointSourceDistanceProperties(id, expected.distanceProperties), QNResult_Ok);
      },
      [&] {
        expected.radiationProperties = radiation;
        // The emanation has no setter of its own. It changes with the radiation pattern, so the
        // model has to derive it here or the comparison would fail from this step on.
        ASSERT_EQ(AcousticCalculator::CalculateEmanation(radiation, &expected.emanation), QNResult_Ok);
        ASSERT_EQ(engine.SetPointSourceRadiationProperties(id, radiation), QNResult_Ok);
      },
      [&] { ASSERT_EQ(engine.SetPointSourceDirectLevel(id, expected.directLevel = level(1.0f)), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceIndirectLevel(id, expected.indirectLevel = level(0.9f)), QNResult_Ok); },
      [&] {
        ASSERT_EQ(engine.SetPointSourceReflectionsSendLevel(id, expected.reflectionsSendLevel = level(0.8f)),
                  QNResult_Ok);
      },
      [&] {
        ASSERT_EQ(engine.SetPointSourceDispersionSendLevel(id, expected.dispersionSendLevel = level(0.7f)),
                  QNResult_Ok);
      },
      [&] { ASSERT_EQ(engine.SetPointSourceReverbSendLevel(id, expected.reverbSendLevel = level(0.6f)), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourcePosition(id, expected.position = {-2, 0, 1}), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceMaxNumberImages(id, 3), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceOrientation(id, expected.orientation = {0, 0, 0, 1}), QNResult_Ok); },
      [&] { ASSERT_EQ(engine.SetPointSourceGain(id, expected.gain = 0.5f), QNResult_Ok); },
  };
  // Compares bytes rather than values, so a difference in the last bit or in the sign of a zero
  // counts as well. This suits records made up of floats alone; padding bytes, if a type had them,
  // could differ between equal values.
  const auto same = [](const auto& a, const auto& b) {
    return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof a) == 0;
  };
  // One setter per block, followed by a comparison of the whole record. This catches a value that
  // arrives a block late, and also an earlier value that is lost when a later setter runs.
  for (size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    steps[step]();
    // The other source's setters mark only their own record.
    ASSERT_EQ(engine.SetPointSourceGain(other, 0.1f * float(step)), QNResult_Ok);
    Render();
    const PointSourceProperties& p = s.properties;
    EXPECT_TRUE(same(p.gain, expected.gain));
    EXPECT_EQ(p.head_relative, expected.head_relative);
    EXPECT_EQ(p.is_billboarding, expected.is_billboarding);
    EXPECT_TRUE(same(p.orientation, expected.orientation));
    EXPECT_TRUE(same(p.position, expected.position));
    EXPECT_TRUE(same(p.left_ear, expected.left_ear));
    EXPECT_TRUE(same(p.right_ear, expected.right_ear));
    EXPECT_TRUE(same(p.override, expected.override));
    EXPECT_TRUE(same(p.distanceProperties, expected.distanceProperties));
    EXPECT_TRUE(same(p.radiationProperties, expected.radiationProperties));
    EXPECT_TRUE(same(p.directLevel, expected.directLevel));
    EXPECT_TRUE(same(p.indirectLevel, expected.indirectLevel));
    EXPECT_TRUE(same(p.reflectionsSendLevel, expected.reflectionsSendLevel));
    EXPECT_TRUE(same(p.dispersionSendLevel, expected.dispersionSendLevel));
    EXPECT_TRUE(same(p.reverbSendLevel, expected.reverbSendLevel));
    EXPECT_TRUE(same(p.emanation, expected.emanation));
    // The limit of 3 is set by the step with index 16, counting from 0. A step inserted before it
    // shifts that index, and this number has to follow.
    EXPECT_EQ(s.max_number_images, step >= 16 ? 3u : PointSource::kDefaultMaxNumberImages);
    // The smoothing state of the ear transmission stays the render call's.
    EXPECT_FALSE(p.resetTransmission);
  }
}

// The images and cluster sends belong to the old scene, so they go as soon as the setter runs; the
// checks come before any further render call. The new scene's identifier is not looked up by the
// setter: 4242 is stored and returned although this test has created no such scene.
TEST_F(SpatializerTest, SceneChangeDropsImagesAndClusterSends) {
  const uint64_t id = NewSource();
  Render();
  const PointSource& s = *engine.GetPointSourceFromID(id);
  ASSERT_EQ(s.images.size(), 7u);  // the direct path and six dispersion images
  g_lines.clear();
  ASSERT_EQ(engine.SetPointSourceAcousticScene(id, 4242), QNResult_Ok);
  EXPECT_TRUE(s.images.empty());
  EXPECT_TRUE(s.GetClusterSends().empty());
  uint64_t scene = 0;
  ASSERT_EQ(engine.GetPointSourceAcousticScene(id, &scene), QNResult_Ok);
  EXPECT_EQ(scene, 4242u);
  const std::string sid = std::to_string(id);
  EXPECT_EQ(g_lines, (std::vector<Line>{
                         {5, "Spatializer::SetPointSourceAcousticScene(id:" + sid + ",scene_id:4242)"},
                         {5, "Spatializer::GetPointSourceAcousticScene(id:" + sid + ",out_scene_id:" + Hex(&scene) +
                                 ")"}}));
  EXPECT_EQ(engine.SetPointSourceAcousticScene(kUnknown, 0), QNAudioResult_HandleNotFound);
  EXPECT_EQ(ErrorsOnly().back().text,
            "Invalid source id in Ondrel::KIV3::Spatializer::SetPointSourceAcousticScene(): id=" +
                std::to_string(kUnknown));
}

// ---- Input ---------------------------------------------------------------------

TEST_F(SpatializerTest, InputLevelTraceInDecibels) {
  const uint64_t id = NewSource();
  // A square wave between 1 and -1 has an RMS of 1, which is 0 dB, and a constant 0.1 gives 20 *
  // log10(0.1) = -20 dB. Silence has no logarithm and is written as a plain 0 without a unit, for
  // a null buffer and a buffer of zeros alike.
  std::vector<float> alternating(kFrames), tenth(kFrames, 0.1f), zeros(kFrames, 0.0f);
  for (uint32_t i = 0; i < kFrames; ++i) alternating[i] = i % 2 == 0 ? 1.0f : -1.0f;
  struct Case {
    const float* buffer;
    const char* level;
  };
  for (const Case& c : {Case{nullptr, "0"}, Case{alternating.data(), "0.0dB"}, Case{tenth.data(), "-20.0dB"},
                        Case{zeros.data(), "0"}}) {
    g_lines.clear();
    ASSERT_EQ(engine.WritePointSourceInput(id, c.buffer), QNResult_Ok);
    EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::WritePointSourceInput(id:" + std::to_string(id) +
                                                  ",mono_buffer:" + Hex(c.buffer) + ")"},
                                          {5, std::string("Input RMS Level: ") + c.level}}));
  }
  // The argument is the natural logarithm of an amplitude ratio, not the ratio itself. For one
  // half it is -0.693, and times 20 / ln 10, about 8.686, this gives -6.02, shown with one
  // decimal. An argument of 0 therefore means a ratio of 1 and not silence.
  EXPECT_EQ(Spatializer::LogToDBString(std::log(0.5f)), "-6.0dB");
  EXPECT_EQ(Spatializer::LogToDBString(0.0f), "0.0dB");
  EXPECT_EQ(Spatializer::LogToDBString(std::log(2.0f)), "6.0dB");

  g_lines.clear();
  EXPECT_EQ(engine.WritePointSourceInput(kUnknown, tenth.data()), QNAudioResult_HandleNotFound);
  EXPECT_EQ(ErrorsOnly(), (std::vector<Line>{{1, "Invalid source id in Ondrel::KIV3::Spatializer::"
                                                 "WritePointSourceInput(): id=" +
                                                     std::to_string(kUnknown)}}));
}

// There are two ways for nobody to listen: no callback at the full level, and a callback at level
// 4, which excludes traces. In both, the text must not even be put together, since building a
// string could allocate memory on the caller's audio thread.
TEST_F(SpatializerTest, TracesCostNothingWhenNobodyListens) {
  const uint64_t id = NewSource();
  const std::vector<float> block(kFrames, 0.3f);
  for (const bool registered : {false, true}) {
    SCOPED_TRACE(registered);
    RegisterLogCallback(registered ? &Capture : nullptr);
    SetPluginLogLevel(registered ? 4 : 5);
    g_lines.clear();
    // Counting starts here, after the source and the input block have been made, so that their own
    // allocations are left out. Adding anything that allocates between this line and the check
    // would make the test fail for the wrong reason.
    kiv_test::AllocationCounter allocations;
    ASSERT_EQ(engine.WritePointSourceInput(id, block.data()), QNResult_Ok);
    ASSERT_EQ(engine.SetPointSourceGain(id, 2.0f), QNResult_Ok);
    ASSERT_EQ(engine.SetPointSourceDirectLevel(id, {1, 1, 1, 1}), QNResult_Ok);
    EXPECT_EQ(allocations.Count(), 0);
    EXPECT_TRUE(g_lines.empty());
  }
}

// A refused call leaves the block number where it was, so input written before it still belongs to
// the block that the next successful call renders.
TEST_F(SpatializerTest, NullOutputBufferRendersNothing) {
  g_lines.clear();
  EXPECT_EQ(engine.RenderSpatialOutput(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::RenderSpatialOutput(out_buffer:0x0)"},
                                        {1, "Spatializer::RenderSpatialOutput passed null pointer"}}));
  EXPECT_EQ(engine.GetSliceCounter(), 0u);
  Render();
  EXPECT_EQ(engine.GetSliceCounter(), 1u);
}

// The result is in microseconds. Fifty frames at 48 kHz last about 1042 of them, which leaves
// about 8000 for the limiter's look-ahead. The method is static: the value does not depend on an
// engine or on its block length.
TEST_F(SpatializerTest, LatencyIsTheLimiterLookAheadAndFiftyFrames) {
  uint32_t latency = 0;
  g_lines.clear();
  EXPECT_EQ(Spatializer::GetLatency(&latency), QNResult_Ok);
  EXPECT_EQ(latency, 9041u);
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, "Spatializer::GetLatency(latency_usec:" + Hex(&latency) + ")"}}));
  EXPECT_EQ(Spatializer::GetLatency(nullptr), QNResult_InvalidParam);  // no crash
}

TEST_F(SpatializerTest, ReverbLowEndCoherenceReachesThePlanner) {
  g_lines.clear();
  EXPECT_EQ(engine.SetReverbLowEndCoherence(false, true, 0.5f, 300.0f), QNResult_Ok);
  EXPECT_TRUE(g_lines.empty());
  // A mix that would turn the reverbs into NaN is refused, and the refusal reported.
  EXPECT_EQ(engine.SetReverbLowEndCoherence(true, true, kNaN, 300.0f), QNResult_InvalidParam);
  EXPECT_EQ(ErrorsOnly().size(), 1u);
  // Renders with the settings accepted first, after the refused call. A NaN that had got in
  // despite the refusal could spread into the output, where the loop below would find it.
  Render();
  for (float v : out) EXPECT_TRUE(std::isfinite(v));
}

// ---- Ambisonic sources through the engine -----------------------------------------

TEST_F(SpatializerTest, AmbisonicOperationsReachTheStore) {
  uint64_t id = kInvalidSourceId;
  ASSERT_EQ(engine.CreateAmbisonicSource(&id), QNResult_Ok);
  EXPECT_EQ(engine.SetAmbisonicSourceGain(id, 8.5f), QNResult_InvalidParam);
  EXPECT_EQ(engine.SetAmbisonicSourceGain(id, 2.0f), QNResult_Ok);
  EXPECT_EQ(engine.SetAmbisonicSourceHeadRelative(id, true), QNResult_Ok);
  EXPECT_EQ(engine.SetAmbisonicSourceRotation(id, {0, 0, 0, 0.5f}), QNResult_InvalidParam);
  EXPECT_EQ(engine.SetAmbisonicSourceRotation(id, {0, 0, 0, 0}), QNResult_Ok);
  float gain = 0;
  bool head_relative = false;
  QNQuaternionf rotation{1, 1, 1, 1};
  EXPECT_EQ(engine.GetAmbisonicSourceGain(id, &gain), QNResult_Ok);
  EXPECT_EQ(engine.GetAmbisonicSourceHeadRelative(id, &head_relative), QNResult_Ok);
  EXPECT_EQ(engine.GetAmbisonicSourceRotation(id, &rotation), QNResult_Ok);
  EXPECT_EQ(gain, 2.0f);
  EXPECT_TRUE(head_relative);
  // The variable began at 1, so a 0 here shows that the zero rotation comes back as it was given
  // and is not turned into an identity with w = 1.
  EXPECT_EQ(rotation.w, 0.0f);
  EXPECT_NE(engine.GetAmbisonicSourceFromID(id), nullptr);
  // Four interleaved channels per frame, hence four times the block length.
  const std::vector<float> block(4 * kFrames, 0.1f);
  EXPECT_EQ(engine.ProcessAmbisonicSourceInput(id, block.data()), QNResult_Ok);

  uint32_t slots = 9, ids = 9, free_slots = 9;
  engine.GetSourceCounts(nullptr, nullptr, nullptr, &slots, &ids, &free_slots);
  EXPECT_EQ(slots, 1u);
  EXPECT_EQ(ids, 1u);
  EXPECT_EQ(free_slots, 0u);
  EXPECT_EQ(engine.DestroyAmbisonicSource(id), QNResult_Ok);
  // An ambisonic source is removed at once, with no render call in between, so the second destroy
  // already fails and the slot is free. A point source in the same position would still be pending
  // and return Ok.
  EXPECT_EQ(engine.DestroyAmbisonicSource(id), QNAudioResult_HandleNotFound);
  EXPECT_EQ(engine.ProcessAmbisonicSourceInput(id, block.data()), QNAudioResult_HandleNotFound);
  engine.GetSourceCounts(nullptr, nullptr, nullptr, &slots, &ids, &free_slots);
  EXPECT_EQ(ids, 0u);
  EXPECT_EQ(free_slots, 1u);
}

}  // namespace
