/*
 * Checks the synthesizer's results, identifiers, log lines and treatment of output arguments. The
 * fixture registers Capture as the log callback, so whatever an operation logs lands in the global
 * g_lines, which tests compare whole or clear between steps. Operations are called with made-up
 * identifiers as well as created ones, since the expected results do not depend on a resonator or
 * contact existing.
 */
#include "render/collision_synthesizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/plugin_logging.h"
#include "support/fresh_process.h"

// The identifier counters are process-wide: tests that expect absolute
// identifiers run in a process of their own.

namespace {
using namespace Ondrel::KIV3;

// One captured log call. The defaulted comparison covers level and text, which lets whole vectors
// of lines be compared with EXPECT_EQ.
struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};
std::vector<Line> g_lines;
// The text is copied into a std::string, so a captured line stays valid whatever happens to the
// caller's buffer.
void Capture(PluginLogLevel level, const char* text) { g_lines.push_back({level, text}); }

class CollisionSynthesizerTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, and clears g_lines because it is global and keeps
  // the lines of earlier tests. The level is set to 5 because the highest level expected below is
  // 5, for GenerateSynthesisOutput.
  void SetUp() override {
    g_lines.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(5);
  }
  // Unregisters the callback so that logging after this test no longer appends to g_lines.
  void TearDown() override { RegisterLogCallback(nullptr); }

  // Must stay declared before synth_: members are initialized in declaration order, and the
  // synthesizer keeps the address of this object rather than a copy.
  FeatureConfiguration config_{1, 1, 1, 8};
  CollisionSynthesizer synth_{256, nullptr, nullptr, config_};
};

TEST_F(CollisionSynthesizerTest, KeepsItsConstructionValues) {
  FeatureConfiguration config{1, 2, 3, 4};
  // Never dereferenced, so any address stands in for the engine and calculator.
  auto* spatializer = reinterpret_cast<Spatializer*>(0x1000);
  auto* calculator = reinterpret_cast<AcousticCalculator*>(0x2000);
  const CollisionSynthesizer synth(512, spatializer, calculator, config);
  EXPECT_EQ(synth.GetFrames(), 512u);
  EXPECT_EQ(synth.GetSpatializer(), spatializer);
  EXPECT_EQ(synth.GetCalculator(), calculator);
  // Compares addresses, not contents: the synthesizer refers to the caller's configuration, which
  // therefore has to outlive it.
  EXPECT_EQ(synth.GetFeatureConfiguration(), &config);
  EXPECT_TRUE(g_lines.empty());
}

// Follows both counters through successes, failures, direct requests and a second instance.
// Resonators take 1, 3, 5, 7, 9 and contacts 2, 4, 6, 8, each sequence advancing independently of
// the other.
TEST_F(CollisionSynthesizerTest, ResonatorsAreOddContactsEvenWhateverTheInterleaving) {
  KIV_RUN_IN_FRESH_PROCESS();
  uint64_t id = 0;
  ASSERT_EQ(synth_.CreateResonatorFromBody(8, 9, &id), QNResult_Ok);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(synth_.CreateContact({}, {}, {}, 1, 3, &id), QNResult_Ok);
  EXPECT_EQ(id, 2u);
  ASSERT_EQ(synth_.CreateResonatorFromBody(8, 17, &id), QNResult_Ok);
  EXPECT_EQ(id, 3u);

  // A null output fails, logs, and takes no identifier.
  g_lines.clear();
  EXPECT_EQ(synth_.CreateResonatorFromBody(8, 25, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(synth_.CreateContact({}, {}, {}, 1, 3, nullptr), QNResult_InvalidParam);
  const std::vector<Line> logged{{4, "CollisionSynthesizer::CreateResonatorFromBody"},
                                 {4, "CollisionSynthesizer::CreateContact"}};
  EXPECT_EQ(g_lines, logged);

  // The last identifiers were 3 and 2, so getting 5 and 4 here shows that the two failed calls
  // left both counters alone.
  ASSERT_EQ(synth_.CreateResonatorFromBody(8, 25, &id), QNResult_Ok);
  EXPECT_EQ(id, 5u);
  ASSERT_EQ(synth_.CreateContact({}, {}, {}, 3, 5, &id), QNResult_Ok);
  EXPECT_EQ(id, 4u);

  // The counters are shared by every instance and by the direct requests.
  EXPECT_EQ(CollisionSynthesizer::GetUniqueResonatorID(), 7u);
  EXPECT_EQ(CollisionSynthesizer::GetUniqueContactID(), 6u);
  // The direct requests used up 7 and 6, so a newly built instance continues with 9 and 8 instead
  // of starting again at 1 and 2.
  CollisionSynthesizer other(128, nullptr, nullptr, config_);
  ASSERT_EQ(other.CreateResonatorFromBody(0, 0, &id), QNResult_Ok);
  EXPECT_EQ(id, 9u);
  ASSERT_EQ(other.CreateContact({}, {}, {}, 0, 0, &id), QNResult_Ok);
  EXPECT_EQ(id, 8u);
}

TEST_F(CollisionSynthesizerTest, ResonatorAtTileProducesNoIdentifier) {
  KIV_RUN_IN_FRESH_PROCESS();
  // An arbitrary starting value, so that any write to the output by CreateResonatorAtTile would
  // show.
  uint64_t id = 777;
  EXPECT_EQ(synth_.CreateResonatorAtTile(8, 11, QNVec3f{1, 2, 3}, &id), QNResult_Ok);
  EXPECT_EQ(id, 777u);
  // A null output is accepted here, whereas CreateResonatorFromBody rejects it with
  // QNResult_InvalidParam.
  EXPECT_EQ(synth_.CreateResonatorAtTile(8, 11, QNVec3f{1, 2, 3}, nullptr), QNResult_Ok);
  // Receiving 1, the first odd identifier, proves that neither tile call advanced the resonator
  // counter.
  ASSERT_EQ(synth_.CreateResonatorFromBody(8, 9, &id), QNResult_Ok);
  EXPECT_EQ(id, 1u);
}

// Every operation's result and the exact lines it logs (only its own name).
TEST_F(CollisionSynthesizerTest, EveryOperationResultAndLogLine) {
  // The lambdas in the table capture these locals by reference, so all rows work on the same
  // objects.
  uint64_t id = 0;
  ResonatorProperties resonator;
  QNTransform transform{};
  Obstruction left{}, right{};
  ContactPhysics physics;
  QNVec3f point{};
  bool quiet = false;
  struct Case {
    const char* operation;
    std::function<QNResult()> call;
    // Written as numbers in the table: 0 is QNResult_Ok and 5 is QNResult_InvalidParam, as the
    // other tests name them for the same calls.
    QNResult result;
    int level;          // 0: logs nothing
    // Null means that no line may be logged; the loop below decides by this field and not by
    // level.
    const char* line;
  };
  // The Set operations log at level 4 and the Get operations log nothing. DestroyContact logs
  // while DestroyResonator does not. A creation with a null output logs the same line at the same
  // level as a successful one, so only the result tells them apart.
  const Case cases[] = {
      {"GenerateSynthesisOutput", [&] { return synth_.GenerateSynthesisOutput(); }, 0, 5,
       "CollisionSynthesizer::GenerateSynthesisOutput"},
      {"CreateResonatorFromBody", [&] { return synth_.CreateResonatorFromBody(1, 2, &id); }, 0, 4,
       "CollisionSynthesizer::CreateResonatorFromBody"},
      {"CreateResonatorFromBody(null)", [&] { return synth_.CreateResonatorFromBody(1, 2, nullptr); }, 5, 4,
       "CollisionSynthesizer::CreateResonatorFromBody"},
      {"CreateResonatorAtTile", [&] { return synth_.CreateResonatorAtTile(1, 2, point, &id); }, 0, 0, nullptr},
      {"DestroyResonator", [&] { return synth_.DestroyResonator(12345); }, 0, 0, nullptr},
      {"SetResonatorProperties", [&] { return synth_.SetResonatorProperties(~0ull, resonator); }, 0, 4,
       "CollisionSynthesizer::SetResonatorProperties"},
      {"GetResonatorProperties", [&] { return synth_.GetResonatorProperties(3, &resonator); }, 0, 0, nullptr},
      {"SetResonatorTransform", [&] { return synth_.SetResonatorTransform(0, transform); }, 0, 4,
       "CollisionSynthesizer::SetResonatorTransform"},
      {"GetResonatorTransform", [&] { return synth_.GetResonatorTransform(0, &transform); }, 0, 0, nullptr},
      {"SetResonatorObstruction", [&] { return synth_.SetResonatorObstruction(1, left, right); }, 0, 4,
       "CollisionSynthesizer::SetResonatorObstruction"},
      {"GetResonatorObstruction", [&] { return synth_.GetResonatorObstruction(1, &left, &right); }, 0, 0, nullptr},
      {"GetResonatorIsQuiet", [&] { return synth_.GetResonatorIsQuiet(1, &quiet); }, 0, 0, nullptr},
      {"CreateContact", [&] { return synth_.CreateContact(physics, left, right, 1, 3, &id); }, 0, 4,
       "CollisionSynthesizer::CreateContact"},
      {"CreateContact(null)", [&] { return synth_.CreateContact(physics, left, right, 1, 3, nullptr); }, 5, 4,
       "CollisionSynthesizer::CreateContact"},
      {"DestroyContact", [&] { return synth_.DestroyContact(2); }, 0, 4, "CollisionSynthesizer::DestroyContact"},
      {"SetContactPhysics", [&] { return synth_.SetContactPhysics(2, physics); }, 0, 4,
       "CollisionSynthesizer::SetContactPhysics"},
      {"GetContactPhysics", [&] { return synth_.GetContactPhysics(2, &physics); }, 0, 0, nullptr},
      {"SetContactPoint", [&] { return synth_.SetContactPoint(2, point); }, 0, 4,
       "CollisionSynthesizer::SetContactPoint"},
      {"GetContactPoint", [&] { return synth_.GetContactPoint(2, &point); }, 0, 0, nullptr},
      {"SetContactObstruction", [&] { return synth_.SetContactObstruction(2, left, right); }, 0, 4,
       "CollisionSynthesizer::SetContactObstruction"},
      {"GetContactObstruction", [&] { return synth_.GetContactObstruction(2, &left, &right); }, 0, 0, nullptr},
      {"GetResonatorDefaultProperties", [&] { return synth_.GetResonatorDefaultProperties(&resonator); }, 0, 0,
       nullptr},
      {"PopulateResonatorMaterialProperties",
       [&] { return synth_.PopulateResonatorMaterialProperties(MaterialPreset::Metal, &resonator); }, 0, 0, nullptr},
      {"GenerateResonatorModalProperties", [&] { return synth_.GenerateResonatorModalProperties(&resonator); }, 0, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message, since the checks themselves are the same for all rows.
    SCOPED_TRACE(c.operation);
    // Cleared for each row, so the comparison sees only what this one call logged.
    g_lines.clear();
    EXPECT_EQ(c.call(), c.result);
    if (c.line == nullptr) {
      EXPECT_TRUE(g_lines.empty());
    } else {
      // Comparing the whole vector also fails on a second or repeated line, not just on a wrong
      // one.
      const std::vector<Line> expected{{c.level, c.line}};
      EXPECT_EQ(g_lines, expected);
    }
  }
}

// Fills every output with recognizable values, passes the same objects through all the getters and
// checks them once at the end. A getter that reset an output to zero or to defaults would be
// noticed.
TEST_F(CollisionSynthesizerTest, GettersLeaveOutputsUntouched) {
  ResonatorProperties resonator;
  resonator.modes.push_back({0.5f, 440.0f, 0.1f});
  resonator.resonanceSize = {4.0f, 5.0f, 6.0f};
  resonator.material.factors[0] = 0.125f;
  QNTransform transform{{0.1f, 0.2f, 0.3f, 0.4f}, {5.0f, 6.0f, 7.0f}};
  Obstruction left{0.25f, {1, 2, 3}}, right{0.75f, {4, 5, 6}};
  // Starts as true so that a getter writing false would be caught.
  bool quiet = true;
  ContactPhysics physics{1.5f, 2.5f, 0.5f};
  QNVec3f point{9.0f, 8.0f, 7.0f};

  // Captures by reference, so it examines the resonator as it stands when called, after the
  // getters have run. Checking the number of modes also catches a mode being added or removed.
  const auto same_resonator = [&] {
    return resonator.modes.size() == 1 && resonator.modes[0].frequency == 440.0f &&
           resonator.resonanceSize.x == 4.0f && resonator.resonanceSize.z == 6.0f &&
           resonator.material.factors[0] == 0.125f;
  };
  // Covers zero, an odd and an even identifier, a larger one and the maximum. Each goes to
  // resonator and contact getters alike, so neither the parity nor the existence of an identifier
  // may affect the result.
  for (uint64_t id : {0ull, 1ull, 2ull, 999ull, ~0ull}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(synth_.GetResonatorProperties(id, &resonator), QNResult_Ok);
    EXPECT_EQ(synth_.GetResonatorTransform(id, &transform), QNResult_Ok);
    EXPECT_EQ(synth_.GetResonatorObstruction(id, &left, &right), QNResult_Ok);
    EXPECT_EQ(synth_.GetResonatorIsQuiet(id, &quiet), QNResult_Ok);
    EXPECT_EQ(synth_.GetContactPhysics(id, &physics), QNResult_Ok);
    EXPECT_EQ(synth_.GetContactPoint(id, &point), QNResult_Ok);
    EXPECT_EQ(synth_.GetContactObstruction(id, &left, &right), QNResult_Ok);
  }
  // These three take no identifier, so one call outside the loop is enough.
  EXPECT_EQ(synth_.GetResonatorDefaultProperties(&resonator), QNResult_Ok);
  EXPECT_EQ(synth_.PopulateResonatorMaterialProperties(MaterialPreset::Glass, &resonator), QNResult_Ok);
  EXPECT_EQ(synth_.GenerateResonatorModalProperties(&resonator), QNResult_Ok);

  EXPECT_TRUE(same_resonator());
  EXPECT_EQ(transform.rotation.w, 0.4f);
  EXPECT_EQ(transform.position.x, 5.0f);
  EXPECT_EQ(left.factor, 0.25f);
  EXPECT_EQ(left.hit_point.z, 3.0f);
  EXPECT_EQ(right.factor, 0.75f);
  EXPECT_EQ(right.hit_point.x, 4.0f);
  EXPECT_TRUE(quiet);
  EXPECT_EQ(physics.impulse, 1.5f);
  EXPECT_EQ(physics.slip_velocity, 2.5f);
  EXPECT_EQ(point.x, 9.0f);
  EXPECT_EQ(point.z, 7.0f);
}

// The counterpart of the creation calls, which fail on a null output: here null must give
// QNResult_Ok, including when both obstruction outputs are null.
TEST_F(CollisionSynthesizerTest, NullOutputsOfGettersAreAccepted) {
  EXPECT_EQ(synth_.GetResonatorProperties(1, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetResonatorTransform(1, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetResonatorObstruction(1, nullptr, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetResonatorIsQuiet(1, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetContactPhysics(2, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetContactPoint(2, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetContactObstruction(2, nullptr, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GetResonatorDefaultProperties(nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.PopulateResonatorMaterialProperties(MaterialPreset::Default, nullptr), QNResult_Ok);
  EXPECT_EQ(synth_.GenerateResonatorModalProperties(nullptr), QNResult_Ok);
}

}  // namespace
