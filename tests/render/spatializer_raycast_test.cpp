// The ray-cast exchange of the engine: one request per leg of every indirect
// image, handed over once; answers applied to the legs they name at the next
// render call, the newest per leg, bad ones logged and dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "acoustics/acoustic_modeler.h"
#include "core/plugin_logging.h"
#include "render/spatializer.h"

namespace {
using namespace Ondrel::KIV3;

// Each test runs a real engine of its own and reads the outcome from two places: the source
// records the engine exposes and the log lines gathered in g_lines. The usual path is to create
// sources, render so that images and their requests exist, fetch the requests, hand in answers
// built by Answer and render again, because answers wait in a queue until a render call takes
// them. Image ids are read from the records after a render. g_lines is shared by all tests, so
// SetUp empties it, and tests that compare messages clear it again just before the call in
// question.
constexpr uint32_t kFrames = 256;
constexpr size_t kIndirectImages = 6;  // dispersion images of the shipped configuration
// With six indirect images this makes 6 * 2 = 12 requests per source, the figure behind the
// expected sizes below.
constexpr size_t kLegsPerImage = 2;

// Equality covers level and text, so a whole list can be compared at once, order included.
struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};
// The callback receives only a level and a text, with no pointer to the fixture, so the list has
// to live at namespace scope.
std::vector<Line> g_lines;
// The text is copied into a string, so a line outlives the buffer it was formatted in.
void Capture(PluginLogLevel level, const char* text) { g_lines.push_back({level, text}); }
// Found by the test framework through the argument's namespace; a failed comparison then prints
// readable lines.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.level << ", \"" << l.text << "\"}"; }

// Lines of the render call about answers.
std::vector<Line> AnswerLines() {
  // The trace line of SetRaycastResults also contains "result", in "results:0x...", and is left
  // out by its prefix. The prefix ends in the parenthesis, so a refusal line, where a space
  // follows the name, would still be kept.
  std::vector<Line> lines;
  for (const Line& l : g_lines)
    if (l.text.find("result") != std::string::npos && l.text.rfind("Spatializer::SetRaycastResults(", 0) != 0)
      lines.push_back(l);
  return lines;
}

class SpatializerRaycastTest : public ::testing::Test {
 protected:
  // The fixture's members are already built when this runs, so nothing logged while constructing
  // the engine is captured. Level 5 lets the trace lines through, which several tests compare word
  // for word.
  void SetUp() override {
    g_lines.clear();
    RegisterLogCallback(&Capture);
    SetPluginLogLevel(5);
  }
  // Runs before the members are destroyed, so the engine's teardown does not write into the list
  // either.
  void TearDown() override { RegisterLogCallback(nullptr); }

  // Uses EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
  uint64_t NewSource(QNVec3f position) {
    uint64_t id = kInvalidSourceId;
    EXPECT_EQ(engine.CreatePointSource(kDefaultSceneID, &id), QNResult_Ok);
    EXPECT_EQ(engine.SetPointSourcePosition(id, position), QNResult_Ok);
    return id;
  }
  // A fatal failure here leaves only this helper, and the test that called it goes on.
  void Render() { ASSERT_EQ(engine.RenderSpatialOutput(out.data()), QNResult_Ok); }
  std::vector<RaycastRequest> Fetch() {
    std::vector<RaycastRequest> requests(3);  // whatever the caller held is replaced
    EXPECT_EQ(engine.GetRaycastRequests(&requests), QNResult_Ok);
    return requests;
  }
  // The id must still be mapped, since the lookup gives null for a removed source. The reference
  // shows the engine's own record, so images read through it change with the next render call.
  const PointSource& Source(uint64_t id) { return *engine.GetPointSourceFromID(id); }
  // The hit point is the same in each answer; its z of -2 lets a test see that the point travels
  // with the factor and not the factor alone.
  static RaycastResult Answer(uint64_t source, uint64_t image, uint32_t leg, float factor) {
    RaycastResult r;
    r.source_id = source;
    r.image_id = image;
    r.leg_index = leg;
    r.obstruction = Obstruction{factor, QNVec3f{0.5f, 1.0f, -2.0f}};
    return r;
  }

  // The order of these members matters: the modeler takes the configuration, the calculator the
  // modeler, and the engine keeps a pointer to the calculator. Destruction runs in reverse, so the
  // engine goes first.
  FeatureConfiguration config = kPluginFeatureConfiguration;
  AcousticModeler modeler{config};
  AcousticCalculator calculator{modeler, config};
  Spatializer engine{kFrames, &calculator, config};
  // Two samples per frame, one for each ear: 512 floats at 256 frames.
  std::vector<float> out = std::vector<float>(2 * kFrames, 0.0f);
};

TEST_F(SpatializerRaycastTest, OneRequestPerLegOfEveryIndirectImageHandedOverOnce) {
  const uint64_t a = NewSource({2, 0, 0});
  const uint64_t b = NewSource({0, 1, -3});
  Render();

  const std::vector<RaycastRequest> requests = Fetch();
  // Two sources give 2 * 6 * 2 = 24 requests. The check is fatal because the loop below indexes
  // the list without testing its end.
  ASSERT_EQ(requests.size(), 2 * kIndirectImages * kLegsPerImage);
  // Runs on across sources and images without a reset, so the loop checks the order of the whole
  // list as well as its content.
  size_t n = 0;
  for (const uint64_t id : {a, b}) {  // ascending source, then image, then leg
    const PointSource& s = Source(id);
    ASSERT_EQ(s.images.size(), 1 + kIndirectImages);
    for (const PointSourceImage& image : s.images) {
      // The direct path has no leg results and no requests, so n stays where it is.
      if (image.id == kDirectPathImageId) {
        EXPECT_TRUE(image.leg_obstructions.empty());
        continue;
      }
      ASSERT_EQ(image.legs.size(), kLegsPerImage);
      // Leg results sized to the legs, each "blocked" until answered.
      ASSERT_EQ(image.leg_obstructions.size(), kLegsPerImage);
      for (uint32_t leg = 0; leg < kLegsPerImage; ++leg, ++n) {
        const RaycastRequest& r = requests[n];
        EXPECT_EQ(r.source_id, id);
        EXPECT_EQ(r.image_id, image.id);
        EXPECT_NE(r.image_id, kDirectPathImageId);
        EXPECT_EQ(r.leg_index, leg);
        EXPECT_EQ(r.ray.from.x, image.legs[leg].from.x);
        EXPECT_EQ(r.ray.to.z, image.legs[leg].to.z);
        EXPECT_EQ(image.leg_obstructions[leg].factor, 1.0f);
        EXPECT_EQ(image.leg_obstructions[leg].hit_point.x, 0.0f);
      }
    }
  }
  EXPECT_TRUE(Fetch().empty());  // handed over once

  // Requests nobody fetched are replaced, not added to.
  Render();
  // Two render calls without a fetch would leave 48 requests if they piled up; 24 are expected.
  Render();
  EXPECT_EQ(Fetch().size(), 2 * kIndirectImages * kLegsPerImage);
}

// The requests are those of the last render call whatever happens between it
// and the fetch: a source moved to another scene (its images cleared), one
// created, one destroyed, new parameters and answers.
TEST_F(SpatializerRaycastTest, RequestsAreTheLastRenderCallsWhateverHappensBeforeTheFetch) {
  const uint64_t a = NewSource({2, 0, 0});
  const uint64_t b = NewSource({0, 1, -3});
  const uint64_t c = NewSource({-1, 0, 2});
  Render();
  Render();
  // What the render call's sources said: one request per leg, in source,
  // image and leg order.
  std::vector<RaycastRequest> expected;
  // Read from the records straight after the render call, because the scene change below clears
  // b's images. The nesting of the loops gives the order in which the requests must come.
  for (const uint64_t id : {a, b, c}) {
    for (const PointSourceImage& image : Source(id).images) {
      if (image.id == kDirectPathImageId) continue;
      for (uint32_t leg = 0; leg < image.legs.size(); ++leg) {
        expected.push_back(RaycastRequest{id, image.id, leg, image.legs[leg]});
      }
    }
  }
  // Three sources with 12 legs each make 36. Being fatal, it also guards the use of expected[0]
  // further down.
  ASSERT_EQ(expected.size(), 3 * kIndirectImages * kLegsPerImage);

  // Setting the scene the source is already in still drops its images; an equal id is not skipped.
  ASSERT_EQ(engine.SetPointSourceAcousticScene(b, kDefaultSceneID), QNResult_Ok);
  EXPECT_TRUE(Source(b).images.empty());
  NewSource({0, 0, -1});
  ASSERT_EQ(engine.DestroyPointSource(c), QNResult_Ok);
  ASSERT_EQ(engine.SetPointSourcePosition(a, {5, 0, 5}), QNResult_Ok);
  // Ones in all four bands switch off obstruction processing for a, which shows only in the
  // requests of the next render call.
  ASSERT_EQ(engine.SetPointSourceObstructionOverride(a, {1, 1, 1, 1}), QNResult_Ok);
  ASSERT_EQ(engine.SetRaycastResults({Answer(a, expected[0].image_id, 0, 0.5f)}), QNResult_Ok);

  const std::vector<RaycastRequest> requests = Fetch();
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(requests[i].source_id, expected[i].source_id);
    EXPECT_EQ(requests[i].image_id, expected[i].image_id);
    EXPECT_EQ(requests[i].leg_index, expected[i].leg_index);
    EXPECT_EQ(std::memcmp(&requests[i].ray, &expected[i].ray, sizeof(Ray)), 0);  // no padding inside a ray
  }
  EXPECT_TRUE(Fetch().empty());
  ASSERT_EQ(engine.SetPointSourceAcousticScene(a, kDefaultSceneID), QNResult_Ok);
  EXPECT_TRUE(Fetch().empty());  // a scene change hands nothing over twice

  // The next block's requests: b's images are back and the new source has
  // its own; a asks nothing any more, and c, which never had input, is gone.
  Render();
  const std::vector<RaycastRequest> next = Fetch();
  // Only b and the source created before the fetch still ask: 2 * 12 = 24.
  EXPECT_EQ(next.size(), 2 * kIndirectImages * kLegsPerImage);
  for (const RaycastRequest& r : next) {
    EXPECT_NE(r.source_id, a);
    EXPECT_NE(r.source_id, c);
  }
}

TEST_F(SpatializerRaycastTest, SourceWithoutObstructionProcessingAsksNothing) {
  const uint64_t quiet = NewSource({2, 0, 0});
  const uint64_t asking = NewSource({-2, 0, 0});
  ASSERT_EQ(engine.SetPointSourceObstructionOverride(quiet, {1, 1, 1, 1}), QNResult_Ok);
  Render();
  std::vector<RaycastRequest> requests = Fetch();
  EXPECT_EQ(requests.size(), kIndirectImages * kLegsPerImage);
  for (const RaycastRequest& r : requests) EXPECT_EQ(r.source_id, asking);
  for (const PointSourceImage& image : Source(quiet).images) EXPECT_TRUE(image.leg_obstructions.empty());

  // One band below one is enough to bring the requests back.
  ASSERT_EQ(engine.SetPointSourceObstructionOverride(quiet, {1, 1, 1, 0.5f}), QNResult_Ok);
  Render();
  requests = Fetch();
  EXPECT_EQ(requests.size(), 2 * kIndirectImages * kLegsPerImage);
  // The quiet source was created first and has the lower id, so its requests lead the list.
  EXPECT_EQ(requests.front().source_id, quiet);
}

TEST_F(SpatializerRaycastTest, TheLaterAnswerForALegWins) {
  const uint64_t id = NewSource({2, 0, 0});
  Render();
  // Copied by value, since the render call below rebuilds the images. Position 0 holds the direct
  // path, so index 3 is an indirect image.
  const uint64_t image = Source(id).images[3].id;
  // Within one call and across two calls.
  ASSERT_EQ(engine.SetRaycastResults({Answer(id, image, 0, 0.3f), Answer(id, image, 1, 0.2f),
                                      Answer(id, image, 0, 0.7f)}),
            QNResult_Ok);
  ASSERT_EQ(engine.SetRaycastResults({Answer(id, image, 1, 0.9f)}), QNResult_Ok);
  // Four answers name only two legs, so two are pending: leg 0 with 0.7 in place of 0.3, and leg 1
  // with 0.9 in place of 0.2.
  EXPECT_EQ(engine.GetPendingRaycastResultCount(), 2u);
  Render();
  EXPECT_EQ(engine.GetPendingRaycastResultCount(), 0u);

  // The answers were stored into the legs and carried over to the rebuilt image.
  const PointSourceImage& rebuilt = Source(id).images[3];
  ASSERT_EQ(rebuilt.id, image);
  EXPECT_EQ(rebuilt.leg_obstructions[0].factor, 0.7f);
  EXPECT_EQ(rebuilt.leg_obstructions[1].factor, 0.9f);
  EXPECT_EQ(rebuilt.leg_obstructions[1].hit_point.z, -2.0f);
  // The other indirect images got no answer and must keep their initial "blocked" factor.
  for (const PointSourceImage& other : Source(id).images) {
    if (other.id == image || other.id == kDirectPathImageId) continue;
    EXPECT_EQ(other.leg_obstructions[0].factor, 1.0f);
  }
}

TEST_F(SpatializerRaycastTest, BadAnswersAreLoggedAndChangeNothing) {
  const uint64_t id = NewSource({2, 0, 0});
  const uint64_t gone = NewSource({0, 0, -2});
  ASSERT_EQ(engine.DestroyPointSource(gone), QNResult_Ok);
  Render();  // gone never had input: removed
  const uint64_t image = Source(id).images[1].id;
  const uint64_t no_image = 424242;
  // The three bad answers fail at different stages: unknown source, unknown image, and leg index
  // 2, one past the last leg. The call accepts them all the same, because the names are looked up
  // only in the render call.
  ASSERT_EQ(engine.SetRaycastResults({Answer(gone, image, 0, 0.5f), Answer(id, no_image, 0, 0.5f),
                                      Answer(id, image, kLegsPerImage, 0.5f), Answer(id, image, 1, 0.25f)}),
            QNResult_Ok);
  g_lines.clear();
  Render();
  // The lines come in the order of the answers. The bad leg index is logged as an error, the two
  // unknown ids only at trace level.
  EXPECT_EQ(AnswerLines(),
            (std::vector<Line>{
                {5, "Spatializer::RenderSpatialOutput received result for bad source id: " + std::to_string(gone) +
                        ")"},
                {5, "Spatializer::RenderSpatialOutput received result for source id: " + std::to_string(id) +
                        " with bad image ID: " + std::to_string(no_image) + ")"},
                {1, "Spatializer::RenderSpatialOutput Raycast result received with bad leg index"}}));
  // The good answer after them was still applied; nothing else changed.
  const PointSourceImage& rebuilt = Source(id).images[1];
  EXPECT_EQ(rebuilt.leg_obstructions.size(), kLegsPerImage);
  EXPECT_EQ(rebuilt.leg_obstructions[0].factor, 1.0f);
  EXPECT_EQ(rebuilt.leg_obstructions[1].factor, 0.25f);
}

TEST_F(SpatializerRaycastTest, FactorOutsideZeroToOneIsRefused) {
  const uint64_t id = NewSource({2, 0, 0});
  Render();
  const uint64_t image = Source(id).images[2].id;
  // This good answer waits in the queue for the same leg that the bad ones name, so a refused
  // value that replaced it would show.
  ASSERT_EQ(engine.SetRaycastResults({Answer(id, image, 0, 0.4f)}), QNResult_Ok);
  g_lines.clear();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<RaycastResult> bad{Answer(id, image, 0, 1.5f), Answer(id, image, 0, nan),
                                       Answer(id, image, 0, -0.1f), Answer(id, image, 0, inf)};
  ASSERT_EQ(engine.SetRaycastResults(bad), QNResult_Ok);
  std::vector<Line> errors;
  for (const Line& l : g_lines)
    if (l.level == 1) errors.push_back(l);
  // Four refusals give a single error line with their number and the first bad factor, 1.5 printed
  // with six decimals.
  EXPECT_EQ(errors, (std::vector<Line>{{1, "Spatializer::SetRaycastResults refused 4 result(s) with bad obstruction "
                                           "factor, first: 1.500000"}}));
  // One pending answer means the refused ones were neither queued nor allowed to push out the 0.4.
  EXPECT_EQ(engine.GetPendingRaycastResultCount(), 1u);
  Render();
  EXPECT_EQ(Source(id).images[2].leg_obstructions[0].factor, 0.4f);  // the earlier good answer stands
  // Both comparisons are false for NaN, so the check would catch a stored NaN too.
  for (const PointSourceImage& image_after : Source(id).images)
    for (const Obstruction& o : image_after.leg_obstructions) EXPECT_TRUE(o.factor >= 0.0f && o.factor <= 1.0f);
}

TEST_F(SpatializerRaycastTest, QueueStaysBoundedWhileNobodyRenders) {
  const uint64_t id = NewSource({2, 0, 0});
  Render();
  std::vector<RaycastResult> answers;
  for (const RaycastRequest& r : Fetch()) answers.push_back(Answer(r.source_id, r.image_id, r.leg_index, 0.0f));
  ASSERT_EQ(answers.size(), kIndirectImages * kLegsPerImage);
  // Keeps the trace lines of a thousand calls out of g_lines.
  SetPluginLogLevel(4);
  for (int call = 0; call < 1000; ++call) {
    // The factor cycles through 0.0 to 0.9; the last call is number 999, and 999 % 10 = 9 gives
    // the 0.9 expected below.
    for (RaycastResult& a : answers) a.obstruction.factor = float(call % 10) / 10.0f;
    ASSERT_EQ(engine.SetRaycastResults(answers), QNResult_Ok);
  }
  // Twelve pending answers after 12,000 handed in: the queue is bounded by the number of legs, not
  // by the number of calls.
  EXPECT_EQ(engine.GetPendingRaycastResultCount(), answers.size());
  Render();
  EXPECT_EQ(engine.GetPendingRaycastResultCount(), 0u);
  for (const PointSourceImage& image : Source(id).images)
    for (const Obstruction& o : image.leg_obstructions) EXPECT_EQ(o.factor, 0.9f);  // the last call's answers

  // After a render call the queue starts afresh.
  ASSERT_EQ(engine.SetRaycastResults({answers[0]}), QNResult_Ok);
  // Leg 0 is named again and replaces its pending answer, leg 1 is new, so the count is two and
  // not three.
  ASSERT_EQ(engine.SetRaycastResults({answers[0], answers[1]}), QNResult_Ok);
  EXPECT_EQ(engine.GetPendingRaycastResultCount(), 2u);
}

TEST_F(SpatializerRaycastTest, ExchangeTraceLines) {
  std::vector<RaycastRequest> requests;
  const std::vector<RaycastResult> results;
  char a[128], b[128];
  // The expected text is built from the address of the very object passed, since the trace prints
  // pointers in hexadecimal.
  std::snprintf(a, sizeof a, "Spatializer::GetRaycastRequests(out_requests:0x%llx)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&requests)));
  std::snprintf(b, sizeof b, "Spatializer::SetRaycastResults(results:0x%llx)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&results)));
  g_lines.clear();
  EXPECT_EQ(engine.GetRaycastRequests(&requests), QNResult_Ok);
  EXPECT_EQ(engine.SetRaycastResults(results), QNResult_Ok);
  EXPECT_EQ(engine.GetRaycastRequests(nullptr), QNResult_InvalidParam);
  // An empty answer list is accepted. A null output fails with InvalidParam but leaves just its
  // trace line, without an error line.
  EXPECT_EQ(g_lines, (std::vector<Line>{{5, a}, {5, b}, {5, "Spatializer::GetRaycastRequests(out_requests:0x0)"}}));
}

}  // namespace
