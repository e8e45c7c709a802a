// The output stage: silence through every path, one binaural image against
// the speaker array and the limiter's latency, the limiter's ceiling, the
// hand-off of the render mutex, bad commands, and steady blocks that allocate
// nothing.
#include "render/spatial_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/plugin_logging.h"
#include "core/spatial_utilities.h"
#include "planner_test_util.h"
#include "render_units_test_util.h"
#include "send_test_util.h"
#include "support/allocation_counter.h"

namespace {
using namespace Ondrel::KIV3;
using kivtest::Engine;
using kivtest::LogCapture;
using kivtest::MakeCluster;
using kivtest::MakeImage;
using kivtest::MakeReverb;
using Ref = ImageReference;

constexpr uint32_t kFrames = Engine::kFrames;
// The delay in frames, checked against GetLatencySamples() in the image test. Samples are
// interleaved in stereo, so in the output buffer this shift is 2 * 383 = 766 floats.
constexpr uint32_t kLimiterDelay = 383;
const float kCeiling = std::nextafter(0.98f, 2.0f);  // the threshold plus one ulp

// A scene that uses every path: binaural, basic, grouped and own-cluster
// images, two coupled reverbs, and ambisonic input.
struct Scene {
  Engine e;
  AmbisonicSource ambisonic;
  std::vector<AmbiX1<float>> scratch = std::vector<AmbiX1<float>>(kFrames);
  // Current delays of clusters 11 and 12, indexed by cluster_id - 11. The constructor sets the
  // clustered images from them, and Calculate moves clusters and images together, so the two never
  // disagree within a block.
  float cluster_delay[2] = {0.012f, 0.021f};
  // Counts Calculate calls and picks the direction of the drift.
  int block = 0;

  // With crossfeeds false the two reverbs stay uncoupled; the rest of the scene is the same.
  explicit Scene(bool crossfeeds = true) {
    PointSource& a = e.Add(1);
    a.num_images_before_cluster = 2;
    // The third argument of MakeImage is the cluster id and stays 0 for images 0 to 3; images 4
    // and 5 belong to clusters 11 and 12 and start at the delays of those clusters.
    a.images = {MakeImage(0, 0.003f), MakeImage(1, 0.006f, 0, -0.5f), MakeImage(2, 0.009f, 0, 0.8f),
                MakeImage(3, 0.014f, 0, -0.2f), MakeImage(4, cluster_delay[0], 11, 0.4f),
                MakeImage(5, cluster_delay[1], 12, -0.7f)};
    // Together with the one entry of the second source this makes three reverb sends, the number
    // the silence test expects.
    a.reverb_send_settings = {{1, {0.4f, 1.0f, 0.8f, 0.6f}}, {2, {0.3f, 1.0f, 0.8f, 0.6f}}};
    PointSource& b = e.Add(2);
    // Switching binaural resolution off for this source gives the scene its basic sends, while its
    // second image shares cluster 11 with the first source.
    b.binaural_resolution = false;
    b.images = {MakeImage(0, 0.004f, 0, 0.6f), MakeImage(6, cluster_delay[0], 11, -0.3f)};
    b.reverb_send_settings = {{2, {0.5f, 1.0f, 0.8f, 0.6f}}};
    SpatialReverbSettings r1 = MakeReverb(1, 0.4f);
    SpatialReverbSettings r2 = MakeReverb(2, 0.6f);
    if (crossfeeds) {
      // Each reverb names the other one, so the coupling is a loop and neither unit can be
      // rendered as if it stood alone.
      r1.crossfeeds.push_back({2, {0.3f, 1, 1, 1}, 0.004f});
      r2.crossfeeds.push_back({1, {0.2f, 1, 1, 1}, 0.006f});
    }
    e.reverbs = {r1, r2};
  }

  // The calculator's part: the clusters drift and their images follow.
  void Calculate() {
    // Call order within a block is Calculate, Input, Plan, Render: BeginBlock has to come before
    // the input is written, and the plan needs the new cluster list and image delays.
    e.BeginBlock();
    e.clusters.clear();
    for (int c = 0; c < 2; ++c) {
      const float previous = cluster_delay[c];
      // Ten blocks up by 20 microseconds each, then ten blocks down: the first delay goes from
      // 0.012 s to about 0.0122 s and back, a period of 20 blocks. The drift stays bounded however
      // long a test runs.
      cluster_delay[c] += (block % 20 < 10 ? 1.0f : -1.0f) * 0.00002f;
      // The cluster gets both the new delay and that of the block before, so the previous value
      // has to be saved ahead of the update.
      e.clusters.push_back(MakeCluster(uint64_t(11 + c), 0.004f + 0.01f * float(c), cluster_delay[c], previous));
    }
    for (auto& [id, slot] : e.ids) {
      for (PointSourceImage& image : e.sources[slot].images) {
        // Id 0 means no cluster. Without this check the subtraction below would wrap around and
        // index far outside cluster_delay; ids 11 and 12 are the valid ones.
        if (image.cluster_id == 0) continue;
        const float d = cluster_delay[image.cluster_id - 11];
        // The common delay and both ear delays get the same value, so a clustered image has no
        // time difference between the ears here.
        image.settings.delay = image.settings.delay_left = image.settings.delay_right = d;
      }
    }
    ++block;
  }
  // Feeds the mono block to the engine and a block of 4 * kFrames floats to the ambisonic source,
  // which passes it to the decoder through scratch. The quaternion is the identity, so the sound
  // field is not turned.
  void Input(const float* mono, const float* ambisonic_block) {
    e.Input(mono);
    ambisonic.ProcessAmbisonicSend(ambisonic_block, QNQuaternionf{0.0f, 0.0f, 0.0f, 1.0f}, &e.decoder,
                                   scratch.data());
  }
};

size_t CountCommands(const SendCommandList& list, uint32_t type) {
  size_t n = 0;
  for (const SendCommand& c : list) n += c.type == type ? 1 : 0;
  return n;
}

// --- Silence -----------------------------------------------------------------------

TEST(SpatialRendererSilence, NoCommandsAndNoContentWriteZeros) {
  Engine e;
  for (int b = 0; b < 3; ++b) {
    // Filling with ones first makes a block that Render fails to write show up as an error instead
    // of passing on old zeros.
    std::fill(e.out.begin(), e.out.end(), 1.0f);
    ASSERT_EQ(e.Render(), QNResult_Ok);
    for (float v : e.out) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_FALSE(e.renderer.GetLimiter().LastProcessWasLimiting());
}

TEST(SpatialRendererSilence, SilenceThroughEveryPathGivesExactZeros) {
  Scene scene;
  const std::vector<float> zeros(kFrames, 0.0f);
  const std::vector<float> ambisonic_zeros(4 * kFrames, 0.0f);
  // Sixty blocks are three full periods of the cluster drift, so the delays move both ways while
  // the input is silent.
  for (int b = 0; b < 60; ++b) {
    scene.Calculate();
    scene.Input(zeros.data(), ambisonic_zeros.data());
    scene.e.Plan();
    ASSERT_EQ(scene.e.Render(), QNResult_Ok);
    for (size_t i = 0; i < scene.e.out.size(); ++i) ASSERT_EQ(scene.e.out[i], 0.0f) << "block " << b << " at " << i;
  }
  // Every kind of command ran.
  const SendCommandList& sends = scene.e.send_commands;
  // The lists still hold the plan of the last block, which is what the counts below refer to.
  EXPECT_GT(CountCommands(sends, SendCommand::kSendBinaural), 0u);
  EXPECT_GT(CountCommands(sends, SendCommand::kSendBasic), 0u);
  EXPECT_GT(CountCommands(sends, SendCommand::kSendCluster), 0u);
  // Source 1 sends to reverbs 1 and 2, source 2 to reverb 2.
  EXPECT_EQ(CountCommands(sends, SendCommand::kSendReverb), 3u);
  // Two cluster units and two reverb units.
  EXPECT_EQ(scene.e.unit_commands.size(), 4u);
}

// --- One binaural image ----------------------------------------------------------

// The stage's output is the speaker array's output for the same image,
// delayed by the limiter's look-ahead less one frame, sample for sample.
TEST(SpatialRendererImage, BinauralImageIsTheArrayOutputDelayedByTheLimiter) {
  Engine e;
  PointSource& s = e.Add(1);
  s.images = {MakeImage(0, 0.0031f, 0, 0.45f)};
  EXPECT_EQ(e.renderer.GetLimiter().GetLatencySamples(), kLimiterDelay);

  // The same image rendered straight into a speaker array of its own.
  BusPool pool(kFrames);
  Virtualizer array(kFrames);
  PointSource direct(kFrames);
  // A copy that outlives the loop, because ref keeps a pointer to it.
  const PointSourceImage image = s.images[0];
  Ref ref;
  ref.source_id = 1;
  ref.image_id = 0;
  ref.image = &image;
  ref.status = Ref::kStatusBinaural;

  constexpr int kBlocks = 12;
  const std::vector<float> input = kivtest::Noise(kFrames * kBlocks, 21, 0.3f);
  std::vector<float> stage, expected;
  std::vector<float> block(2 * kFrames);
  for (int b = 0; b < kBlocks; ++b) {
    const float* in = kivtest::Block(input, kFrames, b);
    e.BeginBlock();
    e.Input(in);
    e.Plan();
    // A single send means that nothing but this image can reach the output, so comparing with one
    // direct render is fair.
    ASSERT_EQ(e.send_commands.size(), 1u);
    e.Render();
    stage.insert(stage.end(), e.out.begin(), e.out.end());

    // The reference takes the same steps by hand: write the input, settle the state of the send,
    // mix it into the array, then render the array.
    direct.WriteInput(in, kFrames, uint64_t(b));
    bool binaural = false, basic = false;
    direct.UpdateImageSendState(ref, &binaural, &basic);
    ASSERT_TRUE(binaural);
    direct.ProcessBinauralSend(0, &pool, &array);
    array.Process(&pool, block.data());
    expected.insert(expected.end(), block.begin(), block.end());
  }
  // Energy and peak guard the comparison: two silent outputs would also match sample for sample,
  // and a peak over the threshold would let the limiter change the gain.
  double energy = 0.0;
  float peak = 0.0f;
  for (size_t i = 0; i < stage.size(); ++i) {
    const size_t frame = i / 2;
    // Float 766 of the stage (frame 383, left) has to equal expected[0], and float 767
    // expected[1]. The last 383 frames of the expected signal are still inside the limiter at the
    // end and are not compared.
    const float want = frame < kLimiterDelay ? 0.0f : expected[i - 2 * kLimiterDelay];
    ASSERT_EQ(stage[i], want) << "frame " << frame << " channel " << i % 2;
    energy += double(stage[i]) * double(stage[i]);
    peak = std::max(peak, std::fabs(stage[i]));
  }
  EXPECT_GT(energy, 1.0);   // the image is heard
  EXPECT_LT(peak, 0.98f);   // under the threshold, so the limiter only delays
  EXPECT_FALSE(e.renderer.GetLimiter().LastProcessWasLimiting());
}

// --- The ceiling -----------------------------------------------------------------

TEST(SpatialRendererLimiter, LoudInputStaysUnderTheCeiling) {
  ScopedFlushDenormals flush;
  Scene scene;
  std::vector<float> loud = kivtest::Noise(kFrames, 8, 3.0f);
  // Spikes on top of the noise; as 37 is odd, their sign alternates: +40 at frame 0, -40 at frame
  // 37, +40 at frame 74.
  for (uint32_t i = 0; i < kFrames; i += 37) loud[i] = (i % 2 ? -40.0f : 40.0f);
  const std::vector<float> ambisonic = kivtest::Noise(4 * kFrames, 9, 2.0f);
  float peak = 0.0f;
  bool limited = false;
  for (int b = 0; b < 40; ++b) {
    scene.Calculate();
    scene.Input(loud.data(), ambisonic.data());
    scene.e.Plan();
    scene.e.Render();
    for (float v : scene.e.out) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LE(std::fabs(v), kCeiling);
      peak = std::max(peak, std::fabs(v));
    }
    // The limiter reports on its latest block alone, so the answers are gathered over the run.
    limited = limited || scene.e.renderer.GetLimiter().LastProcessWasLimiting();
  }
  EXPECT_TRUE(limited);
  EXPECT_GT(peak, 0.9f);  // limited, not muted
}

// --- The render mutex --------------------------------------------------------------

struct HandOff {
  Scene* scene;
  int calls = 0;
  // Sum of the buses held by the cluster units at the moment of the hand-off.
  size_t cluster_inputs = 0;
  // Number of reverb units whose source input is not empty at that moment.
  size_t reverb_inputs = 0;
};

// At the hand-off the sends have mixed into the units and the array, and no
// unit has rendered yet.
TEST(SpatialRendererMutex, ReleasedAfterTheSendsAndBeforeTheUnits) {
  Scene scene;
  const std::vector<float> input = kivtest::Noise(kFrames, 4, 0.2f);
  const std::vector<float> ambisonic(4 * kFrames, 0.0f);
  // The reverb sends read 20 ms back: from the sixth block on every unit has input.
  for (int b = 0; b < 10; ++b) {
    scene.Calculate();
    scene.Input(input.data(), ambisonic.data());
    scene.e.Plan();
    if (b < 5) {
      scene.e.Render();
      continue;
    }
    // Made anew for each block, so the counts below belong to one call.
    HandOff hand_off{&scene};
    // The lambda captures nothing; its state travels through the context pointer. It looks at the
    // units without changing them and touches no mutex.
    auto release = [](void* context) {
      HandOff& h = *static_cast<HandOff*>(context);
      ++h.calls;
      for (const auto& [id, unit] : h.scene->e.cluster_units) h.cluster_inputs += kivtest::HeldBuses(*unit);
      for (const auto& [id, unit] : h.scene->e.reverb_units) {
        h.reverb_inputs += unit->GetSourceInput().empty() ? 0 : 1;
      }
    };
    Engine& e = scene.e;
    // This overload takes a callback and its context in place of a lock, which lets the test look
    // at the units at the very point where the mutex would be released.
    ASSERT_EQ(e.renderer.ProcessSpatialOutput(e.sources, e.ids, e.cluster_units, e.reverb_units, &e.decoder,
                                              e.send_commands, e.unit_commands, release, &hand_off, e.out.data()),
              QNResult_Ok);
    EXPECT_EQ(hand_off.calls, 1);
    EXPECT_GT(hand_off.cluster_inputs, 0u);
    EXPECT_EQ(hand_off.reverb_inputs, 2u);
    // The units rendered after the hand-off and gave their inputs back.
    for (const auto& [id, unit] : e.cluster_units) EXPECT_EQ(kivtest::HeldBuses(*unit), 0u);
  }
}

// The mutex is held while the send commands run (a log line from one of them
// finds it locked from another thread) and free when the stage returns.
std::mutex* g_render_mutex = nullptr;
// Starts false, so the test also fails if the expected log line never arrives. The probe thread
// writes it and the join makes that write visible to the test.
bool g_locked_during_sends = false;
// Reacts to the one error that the stray command provokes; other log lines may come at times when
// the mutex is rightly free.
void ProbeLock(PluginLogLevel level, const char* text) {
  if (level != Error || std::string(text).find("invalid source_id") == std::string::npos) return;
  // A second thread is needed because calling try_lock on a std::mutex that the calling thread
  // already owns is undefined behaviour.
  std::thread probe([] {
    const bool got = g_render_mutex->try_lock();
    // A successful probe must give the mutex back, or the probe itself would leave it locked.
    if (got) g_render_mutex->unlock();
    g_locked_during_sends = !got;
  });
  probe.join();
}

TEST(SpatialRendererMutex, HeldDuringTheSendsAndFreeOnReturn) {
  Engine e;
  e.Add(1).images = {MakeImage(0, 0.002f)};
  e.BeginBlock();
  e.Plan();
  SendCommand stray;
  stray.type = SendCommand::kSendBinaural;
  stray.source_id = 77;
  // Added after Plan, since the planner fills this list. Source 77 does not exist, so running the
  // command logs the error that ProbeLock waits for.
  e.send_commands.push_back(stray);
  g_render_mutex = &e.render_mutex;
  RegisterLogCallback(&ProbeLock);
  SetPluginLogLevel(5);
  e.Render();
  // Unregistered while the engine still lives: g_render_mutex points into it, and a later error
  // line would otherwise reach a destroyed mutex.
  RegisterLogCallback(nullptr);
  EXPECT_TRUE(g_locked_during_sends);
  ASSERT_TRUE(e.render_mutex.try_lock());
  e.render_mutex.unlock();
}

TEST(SpatialRendererMutex, NullOutputReleasesTheMutexAndRendersNothing) {
  LogCapture log;
  Engine e;
  e.Add(1).images = {MakeImage(0, 0.002f)};
  e.BeginBlock();
  const std::vector<float> input = kivtest::Noise(kFrames, 3, 0.1f);
  e.Input(input.data());
  e.Plan();
  AmbisonicSource ambisonic;
  std::vector<AmbiX1<float>> scratch(kFrames);
  const std::vector<float> block = kivtest::Noise(4 * kFrames, 2, 0.1f);
  // Gives the decoder content, so that a decoder left alone can be told from one that was drained.
  ambisonic.ProcessAmbisonicSend(block.data(), QNQuaternionf{0, 0, 0, 1}, &e.decoder, scratch.data());

  std::unique_lock<std::mutex> lock(e.render_mutex);
  EXPECT_EQ(e.renderer.ProcessSpatialOutput(e.sources, e.ids, e.cluster_units, e.reverb_units, &e.decoder,
                                            e.send_commands, e.unit_commands, lock, nullptr),
            QNResult_InvalidParam);
  // The error return has to release the lock too, or the caller's other threads would stay
  // blocked.
  EXPECT_FALSE(lock.owns_lock());
  EXPECT_EQ(log.Count("SpatialRenderer::ProcessSpatialOutput passed null pointer"), 1u);
  // A normal Render clears the decoder and starts the binaural send; both being unchanged shows
  // that the call returned before any rendering.
  EXPECT_TRUE(e.decoder.HasContent());
  EXPECT_FALSE(e.Source(1).GetBinauralSends().at(0).IsActive());
}

// --- Bad commands ------------------------------------------------------------------

// Commands naming a source that is gone are logged and skipped; unknown
// types and units are skipped silently. The rest of the block renders as if
// they were not there.
TEST(SpatialRendererCommands, BadCommandsAreSkippedAndTheBlockGoesOn) {
  LogCapture log;
  // Both scenes get identical calls, and just one of them gets the bad commands, so any difference
  // in output comes from those.
  Scene clean, noisy;
  const std::vector<float> input = kivtest::Noise(kFrames, 6, 0.2f);
  const std::vector<float> ambisonic = kivtest::Noise(4 * kFrames, 7, 0.1f);
  for (int b = 0; b < 6; ++b) {
    for (Scene* s : {&clean, &noisy}) {
      s->Calculate();
      s->Input(input.data(), ambisonic.data());
      s->e.Plan();
    }
    SendCommandList& sends = noisy.e.send_commands;
    auto bad = [](uint32_t type, uint64_t source, uint64_t image, uint64_t cluster, uint64_t reverb) {
      SendCommand c;
      c.type = type;
      c.source_id = source;
      c.image_id = image;
      c.cluster_id = cluster;
      c.reverb_id = reverb;
      return c;
    };
    // Placed at the front, so that stopping at the first bad command would lose the whole block.
    sends.insert(sends.begin(), bad(SendCommand::kSendBinaural, 99, 0, 0, 0));
    // Source 1 exists in this and the cluster command, as does source 2 in the reverb command:
    // what is unknown is the type or the unit, and such commands are skipped without an error.
    sends.push_back(bad(7, 1, 0, 0, 0));
    sends.push_back(bad(SendCommand::kSendCluster, 1, 0, 999, 0));
    sends.push_back(bad(SendCommand::kSendReverb, 2, 0, 0, 999));
    UnitCommand unknown_type;
    unknown_type.type = 5;
    UnitCommand unknown_cluster;
    unknown_cluster.cluster_id = 999;
    UnitCommand unknown_reverb;
    unknown_reverb.type = UnitCommand::kUnitReverb;
    unknown_reverb.reverb_id = 999;
    noisy.e.unit_commands.insert(noisy.e.unit_commands.begin(), unknown_type);
    noisy.e.unit_commands.push_back(unknown_cluster);
    noisy.e.unit_commands.push_back(unknown_reverb);
    clean.e.Render();
    noisy.e.Render();
    // The scenes run on from block to block, so state disturbed by a skipped command would also
    // show in later blocks.
    ASSERT_EQ(clean.e.out, noisy.e.out) << "block " << b;
  }
  // One missing source per block over six blocks.
  EXPECT_EQ(log.Count("SpatialRenderer::ProcessSpatialOutput encountered invalid source_id in send_command_list"), 6u);
  // The total equals the count above, which proves that the other bad commands logged no error.
  size_t errors = 0;
  for (const auto& line : LogCapture::Lines()) errors += line.level == Error ? 1 : 0;
  EXPECT_EQ(errors, 6u);
}

TEST(SpatialRendererUnits, EveryReverbUnitIsPreparedEvenWithoutACommand) {
  Engine e;
  e.reverbs = {MakeReverb(3)};
  e.Plan();
  ReverbUnit* unit = e.reverb_units.at(3);
  // Checked first, because the final expectation would pass without Render doing anything if the
  // unit were never current.
  ASSERT_TRUE(unit->IsCurrent());
  e.unit_commands.clear();
  e.Render();
  EXPECT_FALSE(unit->IsCurrent());
}

TEST(SpatialRendererUnits, AmbisonicContentIsDecodedAndCleared) {
  Engine e;
  AmbisonicSource ambisonic;
  std::vector<AmbiX1<float>> scratch(kFrames);
  std::vector<float> block(4 * kFrames, 0.0f);
  block[0] = 0.5f;  // W: an impulse from everywhere
  ambisonic.ProcessAmbisonicSend(block.data(), QNQuaternionf{0, 0, 0, 1}, &e.decoder, scratch.data());
  e.Render();
  // The first Render already takes the content out of the decoder, although the sound is still
  // held back by the limiter.
  EXPECT_FALSE(e.decoder.HasContent());
  // Heard once the limiter's look-ahead has passed.
  e.Render();
  EXPECT_GT(kivtest::Energy(e.out), 0.0);
}

TEST(SpatialRendererLatency, IsTheLimiterLookAhead) {
  uint32_t latency = 0;
  EXPECT_EQ(SpatialRenderer::GetLatency(&latency), QNResult_Ok);
  EXPECT_EQ(latency, 8000u);
  // A null pointer is refused by the return value; the function is static and needs no renderer.
  EXPECT_EQ(SpatialRenderer::GetLatency(nullptr), QNResult_InvalidParam);
}

// In every build: a stage asked for a block length outside 111..4800 says so
// once, is built for the nearest supported length, and renders nothing into
// a buffer of the length it was asked for (the mutex is still released).
TEST(SpatialRendererBlockLength, OutsideTheRangeIsRefused) {
  struct Case {
    uint32_t frames;
    uint32_t built;
  };
  // One frame below the range, zero, one frame above, and the largest 32-bit value, where doubling
  // in 32 bits would overflow.
  for (const Case c : {Case{110, 111}, Case{0, 111}, Case{4801, 4800}, Case{0xFFFFFFFFu, 4800}}) {
    SCOPED_TRACE(c.frames);
    LogCapture log;
    SpatialRenderer renderer(c.frames);
    EXPECT_EQ(renderer.GetFrames(), c.built);
    EXPECT_EQ(log.Count("SpatialRenderer::SpatialRenderer: a block length of " + std::to_string(c.frames) +
                        " frames is outside 111..4800; the output stage renders nothing"),
              1u);
    EXPECT_EQ(log.Size(), 1u);

    // The caller's buffer, two frames of markers on either side.
    const size_t length = 2 * size_t{std::min(c.frames, 4801u)};
    // Length is capped at 4801 frames, so the largest case does not ask for billions of floats.
    // The renderer gets a pointer 4 floats in: for 110 frames that is 228 floats, with the 220 of
    // the caller at index 4. For 0 frames just the 8 markers remain.
    std::vector<float> out(length + 8, 7.0f);
    PointSourceSlots sources;
    PointSourceIdMap ids;
    ClusterUnitMap clusters;
    ReverbUnitMap reverbs;
    AmbisonicDecoder decoder(c.built);
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_EQ(renderer.ProcessSpatialOutput(sources, ids, clusters, reverbs, &decoder, {}, {}, lock, out.data() + 4),
              QNAudioResult_InternalConfigError);
    EXPECT_FALSE(lock.owns_lock());
    // The refusal leaves even the caller's own part untouched, rather than filling it with zeros.
    for (float v : out) ASSERT_EQ(v, 7.0f);
    EXPECT_EQ(log.Count("SpatialRenderer::ProcessSpatialOutput: the output stage was built for a block length "
                        "outside 111..4800 frames"),
              1u);
  }
  // Both ends of the range are included.
  for (const uint32_t frames : {111u, 4800u}) {
    LogCapture log;
    SetPluginLogLevel(4);
    SpatialRenderer renderer(frames);
    EXPECT_EQ(renderer.GetFrames(), frames);
    std::vector<float> out(2 * frames, 7.0f);
    PointSourceSlots sources;
    PointSourceIdMap ids;
    ClusterUnitMap clusters;
    ReverbUnitMap reverbs;
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    // With no commands a null decoder is accepted, and the block is written as zeros over the
    // markers.
    EXPECT_EQ(renderer.ProcessSpatialOutput(sources, ids, clusters, reverbs, nullptr, {}, {}, lock, out.data()),
              QNResult_Ok);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(log.Size(), 0u);
  }
}

// --- Allocation ---------------------------------------------------------------------

class SpatialRendererAllocation : public ::testing::TestWithParam<bool> {};

// After warm-up, planning and rendering a block of the whole scene, with its
// drifting clusters, allocates nothing, coupled reverbs included.
TEST_P(SpatialRendererAllocation, SteadyBlocksAllocateNothing) {
  ScopedFlushDenormals flush;
  Scene scene(GetParam());
  const std::vector<float> input = kivtest::Noise(kFrames * 4, 12, 0.2f);
  const std::vector<float> ambisonic = kivtest::Noise(4 * kFrames, 13, 0.1f);
  // The scene's own part of a block, kept apart because rebuilding the cluster list here is not
  // what the test measures.
  auto run = [&](int b) {
    scene.Calculate();
    scene.Input(kivtest::Block(input, kFrames, b % 4), ambisonic.data());
  };
  // Forty blocks cover two full drift periods, so the containers have met the range of delays
  // before counting starts.
  for (int b = 0; b < 40; ++b) {
    run(b);
    scene.e.Plan();
    scene.e.Render();
  }
  kiv_test::AllocationCounter counter;
  int64_t allocations = 0;
  for (int b = 40; b < 140; ++b) {
    run(b);
    // Read after run, so the difference covers planning and rendering alone.
    const int64_t before = counter.Count();
    scene.e.Plan();
    scene.e.Render();
    allocations += counter.Count() - before;
  }
  EXPECT_EQ(allocations, 0);
  // Makes sure that the steady blocks really had units to render, since an empty scene would
  // allocate nothing either.
  EXPECT_EQ(scene.e.cluster_units.size(), 2u);
  EXPECT_EQ(scene.e.reverb_units.size(), 2u);
}

// Runs the test with uncoupled and with coupled reverbs.
INSTANTIATE_TEST_SUITE_P(Crossfeeds, SpatialRendererAllocation, ::testing::Bool());

}  // namespace
