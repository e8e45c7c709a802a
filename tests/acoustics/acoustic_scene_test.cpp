/*
 * Checks the modeler's scene interface: ids and lifetime, default values, update batches, and the
 * range and change rules of the parameter setters. The fixture owns one modeler and reads scenes
 * back as copies, while the changed flag is the main thing observed. Because a new scene starts
 * out marked, a test has to clear the flag before it can see whether a call sets it. The setters
 * are driven from tables that flatten their arguments to float arrays, so the same five
 * parameterized tests run against each table entry. Refusals are checked for their order too: bad
 * arguments are reported before an unknown scene.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

#include "acoustics/acoustic_modeler.h"
#include "support/fresh_process.h"

namespace {
using namespace Ondrel::KIV3;

// A multiple of 8, like the ids that are handed out. With ids 8 apart, the counter would reach
// 912080 only after 114010 scenes, so no test here meets it by chance.
constexpr uint64_t kUnknownScene = 0xDEAD0;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class SceneTest : public ::testing::Test {
 protected:
  // Must stay declared before modeler_, whose initializer reads it; members are built in
  // declaration order.
  FeatureConfiguration config_{1, 1, 1, 8};
  AcousticModeler modeler_{config_};

  // Takes a new copy on each call, so a test must call it again to see a later change. It uses
  // EXPECT because ASSERT can't be used in a function that returns a value; after a failed copy
  // the test carries on with a scene that was not filled in.
  AcousticScene Scene(uint64_t id) {
    AcousticScene copy;
    EXPECT_EQ(modeler_.CopyAcousticScene(id, &copy), QNResult_Ok);
    return copy;
  }
  bool Changed(uint64_t id) { return Scene(id).changed; }
  // Stands in for model generation, which clears the flag once a model is made.
  void ClearChanged(uint64_t id) {
    // Writes the flag directly through the scene callback, without passing through a setter that
    // could mark the scene again.
    ASSERT_EQ(modeler_.WithAcousticScene(id, [](AcousticScene& s) { s.changed = false; }), QNResult_Ok);
  }
  // The scene comes back with its changed flag set; call ClearChanged before testing for a mark.
  uint64_t NewScene() {
    uint64_t id = 0;
    EXPECT_EQ(modeler_.CreateAcousticScene(&id), QNResult_Ok);
    return id;
  }
};

// ---- Lifecycle ---------------------------------------------------------------

TEST(SceneIdFreshProcess, FirstScenesAreEightAndSixteenAcrossModelers) {
  // Ids come from a counter shared by the modelers of a process, so the exact values 8, 16 and 24
  // hold only if no other test has created a scene before.
  KIV_RUN_IN_FRESH_PROCESS();
  const FeatureConfiguration config{1, 1, 1, 8};
  AcousticModeler first(config);
  AcousticScene scene;
  EXPECT_EQ(first.CopyAcousticScene(kDefaultSceneID, &scene), QNResult_Ok);
  // 8 is the id the next creation will return, yet it must not be found until then.
  EXPECT_EQ(first.CopyAcousticScene(8, &scene), QNAudioResult_HandleNotFound) << "only scene 0 exists";
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(first.CreateAcousticScene(&a), QNResult_Ok);
  ASSERT_EQ(first.CreateAcousticScene(&b), QNResult_Ok);
  EXPECT_EQ(a, 8u);
  EXPECT_EQ(b, 16u);
  AcousticModeler second(config);
  ASSERT_EQ(second.CreateAcousticScene(&c), QNResult_Ok);
  EXPECT_EQ(c, 24u) << "one counter for every modeler";
  EXPECT_EQ(second.CopyAcousticScene(a, &scene), QNAudioResult_HandleNotFound) << "scenes belong to their modeler";
}

TEST_F(SceneTest, NewScenesHoldEveryDefault) {
  // Scene 0, which exists without being created, must hold the same defaults as a created one.
  for (uint64_t id : {kDefaultSceneID, NewScene()}) {
    const AcousticScene s = Scene(id);
    // The 61 parameter floats, in their stored order.
    const float expected[61] = {
        0.2f,  0.8f, 0.3f, 0.1f,                          // transmissionDefault
        0.25f, 1,    1,    1,    0.01f,                   // dispersionDefault
        0.16f, 1,    1,    1,    0.03f, 0.7f, 1.0f, 0.6f,  // reverbDefault
        0.2f,  0.8f, 0.3f, 0.1f, 0,                       // transmissionMutation, amount
        0.75f, 1,    0.5f, 0.25f, 0,                      // reflectivityMutation, amount
        0.25f, 1,    1,    1,    0.01f, 0, 0,              // dispersionMutation, gain and pre-delay amounts
        0.16f, 1,    1,    1,    0.03f, 0.7f, 1.0f, 0.6f, 0, 0, 0,  // reverbMutation, three amounts
        1,     1,    1,    1,                                        // transmissionMaster
        1,     1,    1,    1,                                        // reflectivityMaster
        1,     1,    1,    1,                                        // dispersionMaster
        1,     1,    1,    1,                                        // reverbMaster
    };
    // Views the scene as its parameter base, whose first 244 bytes are read as 61 consecutive
    // floats. The groups take 4, 5, 8, 5, 5, 7, 11 and four times 4 places, so a failure at float
    // 9 means the gain of reverbDefault, and one at float 57 the gain of reverbMaster. Adding or
    // moving a parameter means changing the table and the count together.
    const AcousticSceneParameters& p = s;
    float actual[61];
    std::memcpy(actual, &p, sizeof actual);
    // Compared as bits, so a default stored as -0 instead of 0 would fail.
    for (int i = 0; i < 61; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(actual[i]), std::bit_cast<uint32_t>(expected[i])) << "scene " << id << " float " << i;
    EXPECT_TRUE(s.bodies.empty() && s.regions.empty() && s.tiles.empty() && s.features.empty() && s.rooms.empty() &&
                s.bricks.empty());
    EXPECT_FALSE(s.inUpdate);
    EXPECT_FALSE(s.mapEnable);
    EXPECT_TRUE(s.changed) << "a new scene gets a model at the next update";
    EXPECT_FALSE(s.destroyPending);
  }
}

TEST_F(SceneTest, NullOutputsAndUnknownScenes) {
  EXPECT_EQ(modeler_.CreateAcousticScene(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.CopyAcousticScene(kDefaultSceneID, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.GetAcousticSceneMapEnable(kDefaultSceneID, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.GetAcousticSceneMapEnable(kUnknownScene, nullptr), QNResult_InvalidParam) << "null first";
  // Starts as true so that a stray write of false would show.
  bool enabled = true;
  EXPECT_EQ(modeler_.GetAcousticSceneMapEnable(kUnknownScene, &enabled), QNAudioResult_HandleNotFound);
  EXPECT_TRUE(enabled) << "nothing written for an unknown scene";
  EXPECT_EQ(modeler_.DestroyAcousticScene(kUnknownScene), QNAudioResult_HandleNotFound);
  EXPECT_EQ(modeler_.BeginAcousticSceneUpdate(kUnknownScene), QNAudioResult_HandleNotFound);
  EXPECT_EQ(modeler_.EndAcousticSceneUpdate(kUnknownScene), QNAudioResult_HandleNotFound);
  EXPECT_EQ(modeler_.SetAcousticSceneMapEnable(kUnknownScene, true), QNAudioResult_HandleNotFound);
  // The callback fails the test if it runs at all: for an unknown scene only the result code may
  // come back.
  EXPECT_EQ(modeler_.WithAcousticScene(kUnknownScene, [](AcousticScene&) { FAIL(); }),
            QNAudioResult_HandleNotFound);
}

// Destroying only sets destroyPending. The scene can still be found, and its getters and setters
// keep working on it.
TEST_F(SceneTest, DestroyedSceneStaysFindableAndChangeableUntilCollection) {
  const uint64_t id = NewScene();
  ClearChanged(id);
  ASSERT_EQ(modeler_.DestroyAcousticScene(id), QNResult_Ok);
  const AcousticScene s = Scene(id);
  EXPECT_TRUE(s.destroyPending);
  EXPECT_FALSE(s.changed) << "destroying is not a change";
  EXPECT_EQ(modeler_.SetAcousticSceneTransmissionDefault(id, {0.5f, 0.5f, 0.5f, 0.5f}), QNResult_Ok);
  MultibandLevel t;
  EXPECT_EQ(modeler_.GetAcousticSceneTransmissionDefault(id, &t), QNResult_Ok);
  EXPECT_EQ(t.gain, 0.5f);
  EXPECT_EQ(modeler_.DestroyAcousticScene(id), QNResult_Ok) << "destroying twice before collection";
}

TEST_F(SceneTest, MapEnableMarksOnlyARealChange) {
  const uint64_t id = NewScene();
  ClearChanged(id);
  // A new scene has the map disabled, so this stores the value it already holds.
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(id, false), QNResult_Ok);
  EXPECT_FALSE(Changed(id)) << "same value";
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(id, true), QNResult_Ok);
  EXPECT_TRUE(Changed(id));
  bool enabled = false;
  ASSERT_EQ(modeler_.GetAcousticSceneMapEnable(id, &enabled), QNResult_Ok);
  EXPECT_TRUE(enabled);
  ClearChanged(id);
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(id, true), QNResult_Ok);
  EXPECT_FALSE(Changed(id));
  ASSERT_EQ(modeler_.BeginAcousticSceneUpdate(id), QNResult_Ok);
  // A real change, since the map was enabled above. Only the open batch keeps the mark back.
  ASSERT_EQ(modeler_.SetAcousticSceneMapEnable(id, false), QNResult_Ok);
  EXPECT_FALSE(Changed(id)) << "deferred by the open batch";
  ASSERT_EQ(modeler_.GetAcousticSceneMapEnable(id, &enabled), QNResult_Ok);
  EXPECT_FALSE(enabled) << "but stored";
}

// Batches do not nest. Two begins are closed by a single end, and a second end is refused because
// no batch is open any more.
TEST_F(SceneTest, UpdateBatchDefersTheMarkAndEndsOnce) {
  const uint64_t id = NewScene();
  ClearChanged(id);
  ASSERT_EQ(modeler_.BeginAcousticSceneUpdate(id), QNResult_Ok);
  ASSERT_EQ(modeler_.BeginAcousticSceneUpdate(id), QNResult_Ok) << "begin while open is accepted";
  ASSERT_EQ(modeler_.SetAcousticSceneReverbMaster(id, {2, 0.5f, 0.5f, 0.5f}), QNResult_Ok);
  ASSERT_EQ(modeler_.SetAcousticSceneTransmissionDefault(id, {0, 0, 0, 0}), QNResult_Ok);
  EXPECT_FALSE(Changed(id));
  EXPECT_TRUE(Scene(id).inUpdate);
  EXPECT_EQ(Scene(id).reverbMaster.gain, 2.0f) << "values are stored inside the batch";
  ASSERT_EQ(modeler_.EndAcousticSceneUpdate(id), QNResult_Ok);
  EXPECT_TRUE(Changed(id));
  EXPECT_FALSE(Scene(id).inUpdate);
  // Clears the mark left by the good end, so that the check after the refused one means something.
  ClearChanged(id);
  EXPECT_EQ(modeler_.EndAcousticSceneUpdate(id), QNAudioResult_OperationUnavailable) << "second end";
  EXPECT_FALSE(Changed(id)) << "a refused end marks nothing";
}

// End marks the scene whether or not anything was set in between. A mark after a batch therefore
// does not prove that a value changed.
TEST_F(SceneTest, EmptyBatchStillMarksTheScene) {
  const uint64_t id = NewScene();
  ClearChanged(id);
  ASSERT_EQ(modeler_.BeginAcousticSceneUpdate(id), QNResult_Ok);
  ASSERT_EQ(modeler_.EndAcousticSceneUpdate(id), QNResult_Ok);
  EXPECT_TRUE(Changed(id));
}

TEST_F(SceneTest, MutationGettersFillOnlyWhatIsAsked) {
  const uint64_t id = NewScene();
  // Three different amounts, so that reading 0.75 back proves the decay amount was returned and
  // not one of its neighbours.
  ASSERT_EQ(modeler_.SetAcousticSceneReverbMutation(id, kDefaultReverbProperties, 0.25f, 0.5f, 0.75f), QNResult_Ok);
  // -1 lies outside the amounts' range of 0 to 1, so an output that was never written can't pass
  // for a stored value.
  float decay = -1;
  EXPECT_EQ(modeler_.GetAcousticSceneReverbMutation(id, nullptr, nullptr, nullptr, &decay), QNResult_Ok);
  EXPECT_EQ(decay, 0.75f);
  EXPECT_EQ(modeler_.GetAcousticSceneReverbMutation(id, nullptr, nullptr, nullptr, nullptr), QNResult_InvalidParam);
  // With no output at all the call is refused before the scene is looked up; one valid output, as
  // in the next call, brings the lookup's answer instead.
  EXPECT_EQ(modeler_.GetAcousticSceneReverbMutation(kUnknownScene, nullptr, nullptr, nullptr, nullptr),
            QNResult_InvalidParam);
  EXPECT_EQ(modeler_.GetAcousticSceneReverbMutation(kUnknownScene, nullptr, nullptr, nullptr, &decay),
            QNAudioResult_HandleNotFound);

  float pre = -1;
  EXPECT_EQ(modeler_.GetAcousticSceneDispersionMutation(id, nullptr, nullptr, &pre), QNResult_Ok);
  EXPECT_EQ(pre, 0.0f);
  EXPECT_EQ(modeler_.GetAcousticSceneDispersionMutation(id, nullptr, nullptr, nullptr), QNResult_InvalidParam);
  // 9 is above the allowed maximum of these bands, so reading 0.8 below shows that the default was
  // really written.
  MultibandLevel level{9, 9, 9, 9};
  EXPECT_EQ(modeler_.GetAcousticSceneTransmissionMutation(id, &level, nullptr), QNResult_Ok);
  EXPECT_EQ(level.lf, 0.8f);
  EXPECT_EQ(modeler_.GetAcousticSceneTransmissionMutation(id, nullptr, nullptr), QNResult_InvalidParam);
  float amount = -1;
  EXPECT_EQ(modeler_.GetAcousticSceneReflectivityMutation(id, nullptr, &amount), QNResult_Ok);
  EXPECT_EQ(amount, 0.0f);
  EXPECT_EQ(modeler_.GetAcousticSceneReflectivityMutation(id, nullptr, nullptr), QNResult_InvalidParam);
}

// ---- Setter tables -----------------------------------------------------------
//
// Every setter is described by its values flattened to floats, each with its
// closed range and how equality is judged (as numbers, or bit for bit), and a
// pair of functions that set and read back those floats.

struct ValueSpec {
  const char* name;
  // Both ends belong to the range: lo and hi themselves must be accepted, and the next float
  // beyond either must be refused.
  float lo;
  float hi;
  bool bits;  // compared bit for bit (so -0 differs from 0)
};

using SetFn = QNResult (*)(AcousticModeler&, uint64_t, const float*);
using GetFn = QNResult (*)(AcousticModeler&, uint64_t, float*);
using SingleGetFn = QNResult (*)(AcousticModeler&, uint64_t);  // the getter with null output(s)

// One row per setter. values[i] describes slot i of the float array that set reads and get fills,
// so the three must agree on order and length. The function members are plain pointers, so the
// lambdas in the tables can't capture anything.
struct SetterCase {
  const char* name;
  std::vector<ValueSpec> values;
  SetFn set;
  GetFn get;
  SingleGetFn getNull;
};

// Lets GoogleTest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& os, const SetterCase& c) { return os << c.name; }

// Fixes the slot order gain, lf, mf, hf that the tables and the conversions below build on. PutL
// is its exact inverse.
MultibandLevel L(const float* v) { return MultibandLevel{v[0], v[1], v[2], v[3]}; }
void PutL(const MultibandLevel& l, float* v) {
  v[0] = l.gain;
  v[1] = l.lf;
  v[2] = l.mf;
  v[3] = l.hf;
}
// Slots 0 to 3 are the level and slot 4 is the pre-delay, in the order of DispersionSpec.
DispersionProperties D(const float* v) { return DispersionProperties{L(v), v[4]}; }
void PutD(const DispersionProperties& d, float* v) {
  PutL(d.gain, v);
  v[4] = d.preDelay;
}
// Slots 4 to 7 are pre-delay, decay time, LF ratio and HF ratio. ReverbSpec lists its ranges in
// the same order, and a swap in only one of them would test values against the wrong limits.
ReverbProperties R(const float* v) { return ReverbProperties{L(v), v[4], v[5], v[6], v[7]}; }
void PutR(const ReverbProperties& r, float* v) {
  PutL(r.gain, v);
  v[4] = r.preDelay;
  v[5] = r.decayTime;
  v[6] = r.decayTimeLFRatio;
  v[7] = r.decayTimeHFRatio;
}

// The gain has its own upper limit and the three bands share another; the lower limit is 0
// throughout.
std::vector<ValueSpec> LevelSpec(float gainMax, float bandMax, bool bits = false) {
  return {{"gain", 0, gainMax, bits}, {"lf", 0, bandMax, bits}, {"mf", 0, bandMax, bits}, {"hf", 0, bandMax, bits}};
}
// The record's fields are marked as compared by bits, unlike the amounts that a mutation appends.
std::vector<ValueSpec> DispersionSpec() {
  auto v = LevelSpec(8, 1, true);
  v.push_back({"preDelay", 0.005f, 0.09f, true});
  return v;
}
std::vector<ValueSpec> ReverbSpec() {
  auto v = LevelSpec(8, 1, true);
  v.push_back({"preDelay", 0.02f, 0.1f, true});
  v.push_back({"decayTime", 0.1f, 20.0f, true});
  v.push_back({"decayTimeLFRatio", 0.5f, 2.0f, true});
  v.push_back({"decayTimeHFRatio", 0.5f, 2.0f, true});
  return v;
}
// Appends after the existing entries, so the record's slots keep their indices and the amounts
// follow: from slot 4 for a level, 5 for dispersion and 8 for reverb.
std::vector<ValueSpec> Plus(std::vector<ValueSpec> v, std::initializer_list<ValueSpec> more) {
  v.insert(v.end(), more);
  return v;
}

// Pastes Name into the setter and getter names and also uses it as the test name. The value list
// is left empty, and a row used that way would make the loops over its values check nothing, so
// wrap it in WithValues.
#define LEVEL_SETTER(Name)                                                                                       \
  SetterCase {                                                                                                   \
    #Name, {}, [](AcousticModeler& m, uint64_t id, const float* v) { return m.SetAcousticScene##Name(id, L(v)); }, \
        [](AcousticModeler& m, uint64_t id, float* v) {                                                          \
          MultibandLevel l;                                                                                      \
          const QNResult r = m.GetAcousticScene##Name(id, &l);                                                   \
          PutL(l, v);                                                                                            \
          return r;                                                                                              \
        },                                                                                                       \
        [](AcousticModeler& m, uint64_t id) { return m.GetAcousticScene##Name(id, nullptr); }                    \
  }

SetterCase WithValues(SetterCase c, std::vector<ValueSpec> values) {
  c.values = std::move(values);
  return c;
}

const std::vector<SetterCase> kLevelSetters = {
    WithValues(LEVEL_SETTER(TransmissionDefault), LevelSpec(1, 1)),
    WithValues(LEVEL_SETTER(TransmissionMaster), LevelSpec(8, 2)),
    WithValues(LEVEL_SETTER(ReflectivityMaster), LevelSpec(8, 2)),
    WithValues(LEVEL_SETTER(DispersionMaster), LevelSpec(8, 2)),
    WithValues(LEVEL_SETTER(ReverbMaster), LevelSpec(8, 1)),  // bands stop at 1, not 2
};

const std::vector<SetterCase> kDispersionSetters = {
    {"DispersionDefault", DispersionSpec(),
     [](AcousticModeler& m, uint64_t id, const float* v) { return m.SetAcousticSceneDispersionDefault(id, D(v)); },
     [](AcousticModeler& m, uint64_t id, float* v) {
       DispersionProperties d;
       const QNResult r = m.GetAcousticSceneDispersionDefault(id, &d);
       PutD(d, v);
       return r;
     },
     [](AcousticModeler& m, uint64_t id) { return m.GetAcousticSceneDispersionDefault(id, nullptr); }},
    {"DispersionMutation",
     Plus(DispersionSpec(), {{"gainAmount", 0, 1, false}, {"preDelayAmount", 0, 1, false}}),
     [](AcousticModeler& m, uint64_t id, const float* v) {
       // The five floats of the record come first, so the two amounts sit in slots 5 and 6.
       return m.SetAcousticSceneDispersionMutation(id, D(v), v[5], v[6]);
     },
     [](AcousticModeler& m, uint64_t id, float* v) {
       DispersionProperties d;
       // The amounts are written straight into their slots, while the record goes through d and is
       // unpacked afterwards.
       const QNResult r = m.GetAcousticSceneDispersionMutation(id, &d, &v[5], &v[6]);
       PutD(d, v);
       return r;
     },
     [](AcousticModeler& m, uint64_t id) {
       return m.GetAcousticSceneDispersionMutation(id, nullptr, nullptr, nullptr);
     }},
};

const std::vector<SetterCase> kReverbSetters = {
    {"ReverbDefault", ReverbSpec(),
     [](AcousticModeler& m, uint64_t id, const float* v) { return m.SetAcousticSceneReverbDefault(id, R(v)); },
     [](AcousticModeler& m, uint64_t id, float* v) {
       ReverbProperties rv;
       const QNResult r = m.GetAcousticSceneReverbDefault(id, &rv);
       PutR(rv, v);
       return r;
     },
     [](AcousticModeler& m, uint64_t id) { return m.GetAcousticSceneReverbDefault(id, nullptr); }},
    {"ReverbMutation",
     Plus(ReverbSpec(),
          {{"gainAmount", 0, 1, false}, {"preDelayAmount", 0, 1, false}, {"decayAmount", 0, 1, false}}),
     [](AcousticModeler& m, uint64_t id, const float* v) {
       // The eight floats of the record put the amounts for gain, pre-delay and decay in slots 8,
       // 9 and 10. The getter below has to use the same ones.
       return m.SetAcousticSceneReverbMutation(id, R(v), v[8], v[9], v[10]);
     },
     [](AcousticModeler& m, uint64_t id, float* v) {
       ReverbProperties rv;
       const QNResult r = m.GetAcousticSceneReverbMutation(id, &rv, &v[8], &v[9], &v[10]);
       PutR(rv, v);
       return r;
     },
     [](AcousticModeler& m, uint64_t id) {
       return m.GetAcousticSceneReverbMutation(id, nullptr, nullptr, nullptr, nullptr);
     }},
};

const std::vector<SetterCase> kLevelMutationSetters = {
    {"TransmissionMutation", Plus(LevelSpec(1, 1), {{"amount", 0, 1, false}}),
     [](AcousticModeler& m, uint64_t id, const float* v) {
       return m.SetAcousticSceneTransmissionMutation(id, L(v), v[4]);
     },
     [](AcousticModeler& m, uint64_t id, float* v) {
       MultibandLevel l;
       const QNResult r = m.GetAcousticSceneTransmissionMutation(id, &l, &v[4]);
       PutL(l, v);
       return r;
     },
     [](AcousticModeler& m, uint64_t id) { return m.GetAcousticSceneTransmissionMutation(id, nullptr, nullptr); }},
    {"ReflectivityMutation", Plus(LevelSpec(1, 1), {{"amount", 0, 1, false}}),
     [](AcousticModeler& m, uint64_t id, const float* v) {
       return m.SetAcousticSceneReflectivityMutation(id, L(v), v[4]);
     },
     [](AcousticModeler& m, uint64_t id, float* v) {
       MultibandLevel l;
       const QNResult r = m.GetAcousticSceneReflectivityMutation(id, &l, &v[4]);
       PutL(l, v);
       return r;
     },
     [](AcousticModeler& m, uint64_t id) { return m.GetAcousticSceneReflectivityMutation(id, nullptr, nullptr); }},
};

class SceneSetterTest : public SceneTest, public ::testing::WithParamInterface<SetterCase> {
 protected:
  // Gives each test a scene of its own with the flag cleared, so the first mark seen comes from
  // the test's own calls.
  void SetUp() override {
    id_ = NewScene();
    ClearChanged(id_);
  }
  // A valid value for every float, inside its range and unlike the defaults.
  std::vector<float> Middle() const {
    std::vector<float> v;
    // Three eighths of the way up the range: 0 to 8 gives 3, 0 to 1 gives 0.375, and a decay time
    // of 0.1 to 20 gives about 7.56. It never equals either end, which the tests below rely on
    // when they swap in hi to make a change.
    for (const ValueSpec& s : GetParam().values) v.push_back(s.lo + (s.hi - s.lo) * 0.375f);
    return v;
  }
  std::vector<float> Stored(uint64_t id) {
    // -123 is below each range in the tables, so a slot the getter fails to fill will not match an
    // expected value.
    std::vector<float> v(GetParam().values.size(), -123.0f);
    EXPECT_EQ(GetParam().get(modeler_, id, v.data()), QNResult_Ok);
    return v;
  }
  static void ExpectSameBits(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
    // Has to stop here on a mismatch, because the loop indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << what << " value " << i;
  }
  uint64_t id_ = 0;
};

TEST_P(SceneSetterTest, BoundsAreAcceptedAndStored) {
  const SetterCase& c = GetParam();
  for (size_t i = 0; i < c.values.size(); ++i) {
    for (float edge : {c.values[i].lo, c.values[i].hi}) {
      // Only one slot goes to its limit while the others stay in mid-range, so a refusal points to
      // that slot.
      std::vector<float> v = Middle();
      v[i] = edge;
      ASSERT_EQ(c.set(modeler_, id_, v.data()), QNResult_Ok) << c.values[i].name << " = " << edge;
      ExpectSameBits(Stored(id_), v, c.values[i].name);
    }
  }
}

TEST_P(SceneSetterTest, JustOutsideNaNAndInfinityAreRejected) {
  const SetterCase& c = GetParam();
  const std::vector<float> stored = Middle();
  ASSERT_EQ(c.set(modeler_, id_, stored.data()), QNResult_Ok);
  // Storing the middle values marked the scene; without this the last check could not tell a
  // refusal that marks from one that does not.
  ClearChanged(id_);
  for (size_t i = 0; i < c.values.size(); ++i) {
    const ValueSpec& s = c.values[i];
    // The neighbouring floats are the tightest values outside the range: for 0 to 1 they are the
    // smallest negative subnormal and about 1.00000012. NaN needs its own entries, as it compares
    // false with both limits and slips through a check written as v < lo or v > hi.
    const float bad[] = {std::nextafter(s.lo, -kInf), std::nextafter(s.hi, kInf), kNaN, -kNaN, kInf, -kInf};
    for (float b : bad) {
      std::vector<float> v = Middle();
      v[i] = b;
      EXPECT_EQ(c.set(modeler_, id_, v.data()), QNResult_InvalidParam) << s.name << " = " << b;
      // Values are checked before the scene is looked up.
      EXPECT_EQ(c.set(modeler_, kUnknownScene, v.data()), QNResult_InvalidParam) << s.name << " = " << b;
    }
  }
  // Bit equality of the whole group shows that a refused call stores nothing, not even the valid
  // values beside the bad one.
  ExpectSameBits(Stored(id_), stored, "after refusals");
  EXPECT_FALSE(Changed(id_)) << "a refused value marks nothing";
}

TEST_P(SceneSetterTest, UnknownSceneIsNotFound) {
  const SetterCase& c = GetParam();
  const std::vector<float> v = Middle();
  EXPECT_EQ(c.set(modeler_, kUnknownScene, v.data()), QNAudioResult_HandleNotFound);
  std::vector<float> out(v.size());
  EXPECT_EQ(c.get(modeler_, kUnknownScene, out.data()), QNAudioResult_HandleNotFound);
  // Missing outputs are refused for a known and an unknown scene alike, so this check comes before
  // the lookup.
  EXPECT_EQ(c.getNull(modeler_, id_), QNResult_InvalidParam);
  EXPECT_EQ(c.getNull(modeler_, kUnknownScene), QNResult_InvalidParam);
}

TEST_P(SceneSetterTest, OnlyARealChangeMarksTheScene) {
  const SetterCase& c = GetParam();
  const std::vector<float> v = Middle();
  ASSERT_EQ(c.set(modeler_, id_, v.data()), QNResult_Ok);
  EXPECT_TRUE(Changed(id_));
  ClearChanged(id_);
  ASSERT_EQ(c.set(modeler_, id_, v.data()), QNResult_Ok);
  EXPECT_FALSE(Changed(id_)) << "equal values";

  for (size_t i = 0; i < c.values.size(); ++i) {
    // A different value in any one place is a change.
    std::vector<float> w = v;
    // hi always differs from the middle value, so exactly one slot changes.
    w[i] = c.values[i].hi;
    ASSERT_EQ(c.set(modeler_, id_, w.data()), QNResult_Ok);
    EXPECT_TRUE(Changed(id_)) << c.values[i].name;
    // Going back to v is a change too and marks the scene again, which is why the flag is cleared
    // right after.
    ASSERT_EQ(c.set(modeler_, id_, v.data()), QNResult_Ok);
    ClearChanged(id_);
    // Slots whose range starts above 0, such as the pre-delays and decay times, can't take a zero
    // of either sign.
    if (c.values[i].lo != 0.0f) continue;
    // 0 and -0: equal as numbers, different as bits.
    std::vector<float> zero = v, negZero = v;
    zero[i] = 0.0f;
    negZero[i] = -0.0f;
    ASSERT_EQ(c.set(modeler_, id_, zero.data()), QNResult_Ok);
    // The step from v to 0 set the flag; it is cleared so that the next call shows only the effect
    // of the sign.
    ClearChanged(id_);
    ASSERT_EQ(c.set(modeler_, id_, negZero.data()), QNResult_Ok);
    // -0 passes the range check, since it is not less than 0. Whether it marks depends on the
    // slot: the gain of ReverbDefault is compared by bits and marks, while the gain of
    // ReverbMaster is compared as a number and does not.
    EXPECT_EQ(Changed(id_), c.values[i].bits) << c.values[i].name << ": 0 then -0";
    ASSERT_EQ(c.set(modeler_, id_, v.data()), QNResult_Ok);
    ClearChanged(id_);
  }
}

TEST_P(SceneSetterTest, OpenBatchStoresButDefersTheMark) {
  const SetterCase& c = GetParam();
  std::vector<float> v = Middle();
  // Makes the first value differ from what a new scene holds, so a setter outside a batch would
  // have marked it.
  v[0] = c.values[0].hi;
  ASSERT_EQ(modeler_.BeginAcousticSceneUpdate(id_), QNResult_Ok);
  ASSERT_EQ(c.set(modeler_, id_, v.data()), QNResult_Ok);
  EXPECT_FALSE(Changed(id_));
  ExpectSameBits(Stored(id_), v, "inside batch");
  ASSERT_EQ(modeler_.EndAcousticSceneUpdate(id_), QNResult_Ok);
  EXPECT_TRUE(Changed(id_));
  EXPECT_EQ(modeler_.EndAcousticSceneUpdate(id_), QNAudioResult_OperationUnavailable);
}

// The names must be unique within a suite and made of letters, digits or underscores. They end the
// full test name, as in Levels/SceneSetterTest.UnknownSceneIsNotFound/ReverbMaster. A new table
// needs its own line here, or its rows never run.
INSTANTIATE_TEST_SUITE_P(Levels, SceneSetterTest, ::testing::ValuesIn(kLevelSetters),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Dispersion, SceneSetterTest, ::testing::ValuesIn(kDispersionSetters),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Reverb, SceneSetterTest, ::testing::ValuesIn(kReverbSetters),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(LevelMutations, SceneSetterTest, ::testing::ValuesIn(kLevelMutationSetters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SceneTest, NamedBoundaryCases) {
  const uint64_t id = NewScene();
  // The reverb master's bands stop at 1; the transmission master's go to 2.
  EXPECT_EQ(modeler_.SetAcousticSceneReverbMaster(id, {1, 1.5f, 1, 1}), QNResult_InvalidParam);
  EXPECT_EQ(modeler_.SetAcousticSceneTransmissionMaster(id, {1, 1.5f, 1, 1}), QNResult_Ok);
  // The other fields stay at their accepted defaults, so the pre-delay alone decides the result:
  // 0.004 and 0.095 lie just outside 0.005 to 0.09.
  DispersionProperties d = kDefaultDispersionProperties;
  for (float pre : {0.004f, 0.095f}) {
    d.preDelay = pre;
    EXPECT_EQ(modeler_.SetAcousticSceneDispersionDefault(id, d), QNResult_InvalidParam) << pre;
  }
  for (float pre : {0.005f, 0.09f}) {
    d.preDelay = pre;
    EXPECT_EQ(modeler_.SetAcousticSceneDispersionDefault(id, d), QNResult_Ok) << pre;
  }
}

}  // namespace
