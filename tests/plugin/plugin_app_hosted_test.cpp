// The library in the app-hosted mode, driven as a host and its scripts drive it:
// effects feed the in-process engine, export_Process returns the rendered block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;

constexpr unsigned kFrames = 256;
const QNTransform kIdentityPose{{0, 0, 0, 1}, {0, 0, 0}};

class AppHosted : public LoadedPlugin {
 protected:
  void Init() {
    ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
    ASSERT_EQ(x().SetHeadpose(kIdentityPose), QNResult_Ok);
  }
  // A block of a tone through the instance, then one render call.
  std::vector<float> ToneBlock(EffectInstance& instance, unsigned block, float amplitude = 0.5f) {
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, amplitude, block * kFrames);
    std::vector<float> out(in.size(), 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, 2, 2), 0);
    EXPECT_EQ(out, std::vector<float>(in.size(), 0.0f));  // the effect itself is silent
    return Render();
  }
  std::vector<float> SilentBlock(EffectInstance& instance) {
    const std::vector<float> in(2 * kFrames, 0.0f);
    std::vector<float> out(in.size(), 9.0f);
    instance.Process(in.data(), out.data(), kFrames, 2, 2);
    return Render();
  }
};

// ---------------------------------------------------------------------------
// Start-up

int g_source_callbacks = 0;
const Exports* g_exports = nullptr;
void InitFromSourceCallback() {
  ++g_source_callbacks;
  // The scripts' start-up typically initialises the plug-in right here, from
  // inside the host's create call.
  g_exports->Init(kFrames, 0, false);
  g_exports->SetHeadpose(kIdentityPose);
}

TEST_F(AppHosted, InstanceCreatedBeforeInitGetsItsSourceInItsFirstBlock) {
  g_source_callbacks = 0;
  g_exports = &x();
  x().RegisterSourceCallback(InitFromSourceCallback);
  EffectInstance& instance = Spatializer();  // the callback initialises from inside create
  EXPECT_EQ(g_source_callbacks, 1);
  ASSERT_TRUE(x().IsInitialized());
  EXPECT_EQ(instance.GetParameter(1), kNoSourceParameter);
  EXPECT_EQ(CountLogs(2, "Created an audio source without a valid QNPointSource ID. This can occur if the "
                         "QNListener is not present in the scene. Ensure the Audio Source spatilized and auto "
                         "listener create propesrties are set"),
            1u);
  Spatializer();
  EXPECT_EQ(g_source_callbacks, 1);  // only the first counted instance fires it
  ToneBlock(instance, 0);
  EXPECT_EQ(CountLogs(3, "CreatePointSource (Process):  1"), 1u);  // the second instance got source 0
  EXPECT_EQ(instance.GetParameter(1), 1.0f);
  ToneBlock(instance, 1);
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource"), 2u);  // the source is kept
}

void RecreateFromSourceCallback() {
  ++g_source_callbacks;
  g_exports->Destroy();
  g_exports->Init(kFrames, 0, false);
  g_exports->SetHeadpose(kIdentityPose);
}

// The callback runs inside the host's create call, after the instance made its
// source; deleting and making the hub from there must not deadlock.
TEST_F(AppHosted, SourceCallbackMayRecreateTheHubFromInsideCreate) {
  Init();
  g_source_callbacks = 0;
  g_exports = &x();
  x().RegisterSourceCallback(RecreateFromSourceCallback);
  EffectInstance& instance = Spatializer();
  EXPECT_EQ(g_source_callbacks, 1);
  EXPECT_TRUE(x().IsInitialized());
  instance.SetSourcePosition(2.0f, 0.0f, 0.0f);
  std::vector<float> heard;
  for (unsigned block = 0; block < 30; ++block) {
    const std::vector<float> out = ToneBlock(instance, block);
    ASSERT_TRUE(AllFinite(out));
    if (block >= 10) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_GT(ChannelRms(heard, 2, 1), 1e-3f);  // the instance found a source on the new hub
}

TEST_F(AppHosted, EarPositionsComeFromTheHub) {
  Init();
  QNVec3f left{NAN, NAN, NAN}, right{NAN, NAN, NAN};
  ASSERT_EQ(x().GetHeadposeRelativeEarPositions(&left, &right), QNResult_Ok);
  EXPECT_LT(left.x, 0.0f);
  EXPECT_GT(right.x, 0.0f);
  EXPECT_EQ(x().GetHeadposeRelativeEarPositions(&left, nullptr), QNResult_NotImplemented);
}

TEST_F(AppHosted, InitTwiceKeepsTheFirstHub) {
  ASSERT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);
  EXPECT_EQ(x().Init(512, 0, true), QNAudioResult_OperationUnavailable);
  PluginMode mode = static_cast<PluginMode>(-1);
  EXPECT_EQ(x().GetPluginMode(&mode), QNResult_Ok);
  EXPECT_EQ(static_cast<int32_t>(mode), 0);
  EXPECT_EQ(x().GetPluginMode(nullptr), QNResult_InvalidParam);
  std::vector<float> out(2 * 512, 7.0f);
  EXPECT_EQ(x().Process(out.data()), QNResult_Ok);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 2 * kFrames ? 0.0f : 7.0f) << i;
  EXPECT_EQ(x().Process(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(x().Destroy(), QNResult_Ok);
  EXPECT_EQ(x().Destroy(), QNAudioResult_OperationUnavailable);
}

// ---------------------------------------------------------------------------
// Rendering

TEST_F(AppHosted, ToneOnTheRightIsLouderOnTheRightAndDecaysToSilence) {
  Init();
  EffectInstance& instance = Spatializer();
  instance.SetSourcePosition(2.0f, 0.0f, 0.0f);
  std::vector<float> heard;
  for (unsigned block = 0; block < 60; ++block) {
    const std::vector<float> out = ToneBlock(instance, block);
    ASSERT_TRUE(AllFinite(out)) << "block " << block;
    ASSERT_LE(PeakMagnitude(out), 1.0f) << "block " << block;
    if (block >= 10) heard.insert(heard.end(), out.begin(), out.end());
  }
  const float left = ChannelRms(heard, 2, 0);
  const float right = ChannelRms(heard, 2, 1);
  EXPECT_GT(right, 1e-3f);
  EXPECT_GT(right, 1.4f * left) << "left " << left << " right " << right;

  // Input stops: two seconds later the output is silence.
  std::vector<float> tail;
  for (unsigned block = 0; block < 375; ++block) {
    const std::vector<float> out = SilentBlock(instance);
    ASSERT_TRUE(AllFinite(out));
    if (block >= 355) tail.insert(tail.end(), out.begin(), out.end());
  }
  EXPECT_LT(PeakMagnitude(tail), 1e-5f);
}

TEST_F(AppHosted, SourceOnTheLeftIsLouderOnTheLeft) {
  Init();
  EffectInstance& instance = Spatializer();
  instance.SetSourcePosition(-2.0f, 0.0f, 0.0f);
  std::vector<float> heard;
  for (unsigned block = 0; block < 40; ++block) {
    const std::vector<float> out = ToneBlock(instance, block);
    if (block >= 10) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_GT(ChannelRms(heard, 2, 0), 1.4f * ChannelRms(heard, 2, 1));
}

TEST_F(AppHosted, WrongChannelCountsPassTheInputThroughAndForgetTheSource) {
  Init();
  EffectInstance& instance = Spatializer();
  EXPECT_EQ(instance.GetParameter(1), 0.0f);
  struct Case {
    int in_channels;
    int out_channels;
  };
  for (const Case& c : {Case{1, 2}, Case{2, 1}, Case{4, 2}, Case{2, 6}}) {
    SCOPED_TRACE(std::to_string(c.in_channels) + " -> " + std::to_string(c.out_channels));
    const std::vector<float> in = InterleavedSine(kFrames, c.in_channels, 500.0f, 0.5f);
    std::vector<float> out(kFrames * c.out_channels, 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, c.in_channels, c.out_channels), 0);
    const size_t copied = kFrames * std::min(c.in_channels, c.out_channels);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < copied ? in[i] : 0.0f) << i;
  }
  // Forgotten, not destroyed: the next good block creates a new source.
  ToneBlock(instance, 0);
  EXPECT_EQ(CountLogs(3, "CreatePointSource (Process):  1"), 1u);
}

// A block of another length than the one the engine renders is passed through;
// the instance keeps its source instead of leaking a new one per block.
TEST_F(AppHosted, BlockOfAnotherLengthPassesThroughAndKeepsTheSource) {
  Init();
  EffectInstance& instance = Spatializer();
  ToneBlock(instance, 0);
  for (unsigned length : {128u, 255u, 1u}) {
    const std::vector<float> in = InterleavedSine(length, 2, 500.0f, 0.5f);
    std::vector<float> out(in.size(), 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), length, 2, 2), 0);
    EXPECT_EQ(out, in) << length;
  }
  ToneBlock(instance, 1);
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource"), 1u);
  EXPECT_EQ(instance.GetParameter(1), 0.0f);

  // Channel buffers shorter than the engine's block (the host reported a shorter
  // block at creation): passed through, never written past.
  HostConfig short_buffers;
  short_buffers.dsp_buffer_length = 128;
  for (const char* effect : {"KIV Spatializer", "KIV Mixer"}) {
    EffectInstance& small = Make(effect, short_buffers);
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
    std::vector<float> out(in.size(), 9.0f);
    EXPECT_EQ(small.Process(in.data(), out.data(), kFrames, 2, 2), 0);
    EXPECT_EQ(out, in) << effect;
  }
}

// The shortest and the longest block the engine renders, with the host's
// buffers of the same length.
TEST_F(AppHosted, BlockLengthsAtTheEngineLimitsAreAccepted) {
  for (unsigned frames : {111u, 4800u}) {
    SCOPED_TRACE(frames);
    ASSERT_EQ(x().Init(frames, 0, false), QNResult_Ok);
    ASSERT_EQ(x().SetHeadpose(kIdentityPose), QNResult_Ok);
    HostConfig config;
    config.dsp_buffer_length = frames;
    EffectInstance instance(Effect("KIV Spatializer"), config);
    instance.Create();
    instance.SetSourcePosition(2.0f, 0.0f, 0.0f);
    std::vector<float> heard;
    const unsigned blocks = 48000 / frames;  // one second
    for (unsigned block = 0; block < blocks; ++block) {
      const std::vector<float> in = InterleavedSine(frames, 2, 500.0f, 0.5f, block * frames);
      std::vector<float> out(in.size(), 9.0f);
      ASSERT_EQ(instance.Process(in.data(), out.data(), frames, 2, 2), 0);
      ASSERT_EQ(out, std::vector<float>(in.size(), 0.0f));  // taken, not passed through
      const std::vector<float> mix = Render(frames);
      ASSERT_TRUE(AllFinite(mix));
      ASSERT_LE(PeakMagnitude(mix), 1.0f);
      if (block >= blocks / 2) heard.insert(heard.end(), mix.begin(), mix.end());
    }
    EXPECT_GT(ChannelRms(heard, 2, 1), 1e-3f);
    EXPECT_GT(ChannelRms(heard, 2, 1), 1.4f * ChannelRms(heard, 2, 0));
    instance.Release();
    ASSERT_EQ(x().Destroy(), QNResult_Ok);
  }
}

// The buffer length in the state record is the host's word. A record claiming
// the largest 32-bit length must neither exhaust memory at creation (each
// channel buffer would be 16 GiB) nor stop the effect from taking the blocks
// the engine renders.
TEST_F(AppHosted, AHugeHostBufferLengthIsNotAllocated) {
  Init();
  HostConfig huge;
  huge.dsp_buffer_length = 0xFFFFFFFFu;
  for (const char* effect : {"KIV Spatializer", "KIV Mixer"}) {
    SCOPED_TRACE(effect);
    EffectInstance& instance = Make(effect, huge);
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
    std::vector<float> out(in.size(), 9.0f);
    ASSERT_EQ(instance.Process(in.data(), out.data(), kFrames, 2, 2), 0);
    EXPECT_EQ(out, std::vector<float>(in.size(), 0.0f));  // taken into the engine
  }
  EffectInstance& source = Make("KIV Spatializer", huge);
  source.SetSourcePosition(2.0f, 0.0f, 0.0f);
  std::vector<float> heard;
  for (unsigned block = 0; block < 40; ++block) {
    const std::vector<float> mix = ToneBlock(source, block);
    ASSERT_TRUE(AllFinite(mix));
    if (block >= 20) heard.insert(heard.end(), mix.begin(), mix.end());
  }
  EXPECT_GT(ChannelRms(heard, 2, 1), 1e-3f);
}

// Instances outlive hubs. Identifiers are never reused in the process, so the
// identifier an instance kept from an earlier hub names no source on the next
// one: its first block there is answered "not found" and forgets it, the next
// block makes a new source, and nothing it does reaches another instance.
TEST_F(AppHosted, InstanceFromAnEarlierHubGetsANewSourceOnTheNextOne) {
  Init();
  EffectInstance& earlier = Spatializer();
  ASSERT_EQ(earlier.GetParameter(1), 0.0f);
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  Init();
  EffectInstance& current = Spatializer();
  ASSERT_EQ(current.GetParameter(1), 1.0f);
  current.SetSourcePosition(2.0f, 0.0f, 0.0f);
  earlier.SetSourcePosition(-2.0f, 0.0f, 0.0f);
  ClearCollectedLogs();

  ToneBlock(earlier, 0);
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource"), 0u);
  ToneBlock(earlier, 1);
  EXPECT_EQ(CountLogs(3, "CreatePointSource (Process):  2"), 1u);
  EXPECT_EQ(earlier.GetParameter(1), 2.0f);
  // Pausing destroys the earlier instance's own new source; the current one
  // keeps source 1 and is heard on the right, as placed.
  ASSERT_EQ(earlier.SetParameter(41, 1.0f), 0);
  EXPECT_EQ(CountLogs(3, "DestroyPointSource:  2"), 1u);
  earlier.Release();
  std::vector<float> heard;
  for (unsigned block = 0; block < 30; ++block) {
    const std::vector<float> out = ToneBlock(current, block);
    if (block >= 10) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource"), 1u);
  EXPECT_EQ(current.GetParameter(1), 1.0f);
  EXPECT_GT(ChannelRms(heard, 2, 1), 1e-3f);
  EXPECT_GT(ChannelRms(heard, 2, 1), 1.4f * ChannelRms(heard, 2, 0));
}

TEST_F(AppHosted, SendToMixerGroupWithAMixerOnItsKeyDeliversTheAudio) {
  Init();
  EffectInstance& source = Spatializer();
  source.SetSourcePosition(2.0f, 0.0f, 0.0f);
  ASSERT_EQ(source.SetParameter(3, 1.0f), 0);
  const float id = source.GetParameter(1);
  ASSERT_EQ(id, 0.0f);
  EffectInstance& mixer = Mixer();
  ASSERT_EQ(mixer.SetParameter(0, 3.5f), 0);

  auto block = [&](unsigned n, bool with_mixer) {
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f, n * kFrames);
    std::vector<float> out(in.size(), 9.0f);
    EXPECT_EQ(source.Process(in.data(), out.data(), kFrames, 2, 2), 0);
    EXPECT_EQ(out, in);  // sent on to the mixer group
    if (with_mixer) {
      std::vector<float> mixed(in.size(), 9.0f);
      EXPECT_EQ(mixer.Process(in.data(), mixed.data(), kFrames, 2, 2), 0);
      EXPECT_EQ(mixed, std::vector<float>(in.size(), 0.0f));
    }
    return Render();
  };

  // The key is not registered yet: the mixer's audio reaches no source.
  std::vector<float> unheard;
  for (unsigned n = 0; n < 30; ++n) {
    const std::vector<float> out = block(n, true);
    if (n >= 10) unheard.insert(unheard.end(), out.begin(), out.end());
  }
  EXPECT_LT(PeakMagnitude(unheard), 1e-6f);

  ASSERT_EQ(x().RegisterPointSourceUniqueID(static_cast<uint64_t>(id), 3.5f), QNResult_Ok);
  std::vector<float> heard;
  for (unsigned n = 30; n < 60; ++n) {
    const std::vector<float> out = block(n, true);
    ASSERT_TRUE(AllFinite(out));
    if (n >= 40) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_GT(ChannelRms(heard, 2, 1), 1e-3f);
  EXPECT_GT(ChannelRms(heard, 2, 1), 1.4f * ChannelRms(heard, 2, 0));
}

TEST_F(AppHosted, RaycastRequestsAndResultsRoundTripThroughTheArrays) {
  Init();
  EffectInstance& instance = Spatializer();
  instance.SetSourcePosition(2.0f, 0.0f, -1.0f);
  ToneBlock(instance, 0);
  int32_t count = -1;
  ASSERT_EQ(x().InitializeRaycastRequests(&count), QNResult_Ok);
  ASSERT_GT(count, 0);
  int32_t again = -1;
  ASSERT_EQ(x().InitializeRaycastRequests(&again), QNResult_Ok);
  EXPECT_EQ(again, count);  // nothing new since the block; the pending ones are kept
  EXPECT_EQ(x().FillRaycastRequests(nullptr, count), QNResult_InvalidParam);
  EXPECT_EQ(x().FillRaycastRequests(nullptr, count + 1), QNAudioResult_InvalidBufferSize);

  std::vector<uint8_t> requests(48 * count, 0xEE);
  ASSERT_EQ(x().FillRaycastRequests(requests.data(), count), QNResult_Ok);
  EXPECT_EQ(x().FillRaycastRequests(requests.data(), count), QNAudioResult_InvalidBufferSize);  // emptied
  std::vector<uint8_t> results(64 * count, 0xCC);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* r = requests.data() + 48 * i;
    uint64_t source_id, image_id;
    uint32_t leg;
    float ray[6];
    std::memcpy(&source_id, r, 8);
    std::memcpy(&image_id, r + 8, 8);
    std::memcpy(&leg, r + 16, 4);
    std::memcpy(ray, r + 20, 24);
    EXPECT_EQ(source_id, 0u);
    EXPECT_NE(image_id, 0u);  // the direct path is not tested
    EXPECT_LT(leg, 8u);
    for (float v : ray) EXPECT_TRUE(std::isfinite(v));
    for (int b = 44; b < 48; ++b) EXPECT_EQ(r[b], 0xEE) << "slot " << i << " byte " << b;
    // The answer: the request's bytes, then a half-blocking obstruction.
    std::memcpy(results.data() + 64 * i, r, 44);
    const float obstruction[4] = {0.5f, ray[3], ray[4], ray[5]};
    std::memcpy(results.data() + 64 * i + 44, obstruction, 16);
  }
  ASSERT_EQ(x().SetRaycastResults(results.data(), count), QNResult_Ok);
  for (unsigned block = 1; block < 20; ++block) ASSERT_TRUE(AllFinite(ToneBlock(instance, block)));

  EXPECT_EQ(x().SetRaycastResults(results.data(), 0), QNResult_Ok);
  EXPECT_EQ(x().SetRaycastResults(nullptr, -3), QNResult_Ok);
  EXPECT_EQ(x().SetRaycastResults(nullptr, 2), QNResult_InvalidParam);
  EXPECT_EQ(x().SetRaycastResults(results.data(), 0x7FFFFFFF), QNResult_InvalidParam);
  EXPECT_EQ(x().InitializeRaycastRequests(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(x().ClearRaycasts(), QNResult_Ok);
}

// ---------------------------------------------------------------------------
// Lifetime

TEST_F(AppHosted, ReleasingTheListenerInstanceDeletesTheHub) {
  Init();
  EffectInstance& half = Spatializer();
  half.SetParameter(0, 0.5f);
  EffectInstance& listener = Spatializer();
  listener.SetParameter(0, 1.0f);
  half.Release();
  EXPECT_TRUE(x().IsInitialized());
  listener.Release();
  EXPECT_FALSE(x().IsInitialized());
  // Instances outlive the hub: their blocks pass through.
  EffectInstance& other = Spatializer();
  const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
  std::vector<float> out(in.size(), 9.0f);
  other.Process(in.data(), out.data(), kFrames, 2, 2);
  EXPECT_EQ(out, in);
  EXPECT_EQ(x().Init(kFrames, 0, false), QNResult_Ok);  // a new hub may be made
}

TEST(AppHostedUnload, DestroyThenUnloadRunsCleanly) {
  PluginLibrary library(KIV_PLUGIN_LIBRARY_PATH);
  ASSERT_TRUE(library.ok()) << library.error();
  const Exports& x = library.exports();
  ASSERT_EQ(x.Init(kFrames, 0, false), QNResult_Ok);
  {
    EffectInstance spatializer(*library.Definition("KIV Spatializer"));
    EffectInstance ambisonic(*library.Definition("KIV Ambisonic"));
    spatializer.Create();
    ambisonic.Create();
    const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
    const std::vector<float> in4 = InterleavedSine(kFrames, 4, 500.0f, 0.5f);
    std::vector<float> out(4 * kFrames);
    for (int block = 0; block < 5; ++block) {
      spatializer.Process(in.data(), out.data(), kFrames, 2, 2);
      ambisonic.Process(in4.data(), out.data(), kFrames, 4, 2);
      x.Process(out.data());
    }
  }
  EXPECT_EQ(x.Destroy(), QNResult_Ok);
  EXPECT_EQ(library.Close(), 0);
}

TEST_F(AppHosted, ResetReplaysThePauseParameter) {
  Init();
  EffectInstance& instance = Spatializer();
  ASSERT_EQ(instance.SetParameter(41, 1.0f), 0);
  EXPECT_EQ(CountLogs(3, "APPLICATION_IS_PAUSED"), 1u);
  EXPECT_EQ(CountLogs(3, "DestroyPointSource:  0"), 1u);
  EXPECT_EQ(instance.GetParameter(1), kNoSourceParameter);
  // A paused instance stays paused through a reset: no source is made.
  ASSERT_EQ(instance.Reset(), 0);
  EXPECT_EQ(CountLogs(3, "APPLICATION_IS_PAUSED"), 2u);
  EXPECT_EQ(instance.GetParameter(1), kNoSourceParameter);
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource:  "), 0u);
  // Resuming makes one; a reset of the resumed instance keeps it.
  ASSERT_EQ(instance.SetParameter(41, 0.0f), 0);
  EXPECT_EQ(CountLogs(3, "CreatePointSource:  1"), 1u);
  ASSERT_EQ(instance.Reset(), 0);
  EXPECT_EQ(CountLogs(3, "APPLICATION_IS_UNPAUSED"), 2u);
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource"), 2u);  // creation at create, then the resume
  EXPECT_EQ(instance.GetParameter(1), 1.0f);
}

// ---------------------------------------------------------------------------
// Ambisonic input

TEST_F(AppHosted, AmbisonicInstanceCreatedBeforeInitGetsItsSourceInItsFirstBlock) {
  EffectInstance& instance = Ambisonic();
  Init();
  const std::vector<float> in = InterleavedSine(kFrames, 4, 500.0f, 0.5f);
  std::vector<float> out(2 * kFrames, 9.0f);
  EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, 4, 2), 0);
  EXPECT_EQ(out, std::vector<float>(2 * kFrames, 0.0f));
  EXPECT_EQ(CountLogs(4, "CreateAmbisonicSource (Process):  0"), 1u);
  std::vector<float> heard;
  for (unsigned block = 1; block < 20; ++block) {
    const std::vector<float> tone = InterleavedSine(kFrames, 4, 500.0f, 0.5f, block * kFrames);
    instance.Process(tone.data(), out.data(), kFrames, 4, 2);
    const std::vector<float> mix = Render();
    ASSERT_TRUE(AllFinite(mix));
    if (block >= 5) heard.insert(heard.end(), mix.begin(), mix.end());
  }
  EXPECT_GT(ChannelRms(heard, 2, 0), 1e-3f);
  EXPECT_EQ(CountLogsStartingWith("CreateAmbisonicSource"), 1u);
}

TEST_F(AppHosted, AmbisonicChecksItsChannelCounts) {
  Init();
  EffectInstance& instance = Ambisonic();
  for (int channels : {1, 2, 3, 6}) {
    const std::vector<float> in = InterleavedSine(kFrames, channels, 500.0f, 0.5f);
    std::vector<float> out(2 * kFrames, 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, channels, 2), 0);
    const size_t copied = kFrames * std::min(channels, 2);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < copied ? in[i] : 0.0f) << channels;
  }
  // The render stays idle: nothing reached the engine.
  EXPECT_LT(PeakMagnitude(Render()), 1e-9f);
}

// Blocks the renderer cannot take (another channel count or length) pass
// through; the source is kept, so none is left behind unreachable.
TEST_F(AppHosted, AmbisonicBlocksOfAnotherShapeKeepTheSource) {
  Init();
  EffectInstance& instance = Ambisonic();
  struct Case {
    unsigned frames;
    int channels;
  };
  for (const Case& c : {Case{kFrames, 2}, Case{kFrames, 6}, Case{128, 4}, Case{kFrames + 1, 4}}) {
    const std::vector<float> in = InterleavedSine(c.frames, c.channels, 500.0f, 0.5f);
    std::vector<float> out(2 * c.frames, 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), c.frames, c.channels, 2), 0);
    const size_t copied = c.frames * std::min(c.channels, 2);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < copied ? in[i] : 0.0f) << c.channels;
  }
  std::vector<float> heard;
  for (unsigned block = 0; block < 20; ++block) {
    const std::vector<float> tone = InterleavedSine(kFrames, 4, 500.0f, 0.5f, block * kFrames);
    std::vector<float> out(2 * kFrames, 9.0f);
    ASSERT_EQ(instance.Process(tone.data(), out.data(), kFrames, 4, 2), 0);
    const std::vector<float> mix = Render();
    if (block >= 5) heard.insert(heard.end(), mix.begin(), mix.end());
  }
  EXPECT_GT(ChannelRms(heard, 2, 0), 1e-3f);
  EXPECT_EQ(CountLogsStartingWith("CreateAmbisonicSource"), 0u);  // source 0 from creation throughout
}

// An all-zero rotation gives no valid orientation: the source is destroyed in
// every block and a new one made in the next. The host's matrix is left as it was.
TEST_F(AppHosted, AmbisonicWithAZeroRotationIsRemadeEveryBlock) {
  Init();
  EffectInstance& instance = Ambisonic();
  const float zero[3][3] = {};
  instance.SetSourceRotation(zero);
  const std::vector<float> in = InterleavedSine(kFrames, 4, 500.0f, 0.5f);
  std::vector<float> out(2 * kFrames);
  for (int block = 0; block < 3; ++block) {
    instance.Process(in.data(), out.data(), kFrames, 4, 2);
    for (int i = 0; i < 16; ++i) ASSERT_FALSE(std::isnan(instance.AmbisonicSourceMatrix()[i]));
  }
  EXPECT_EQ(CountLogs(4, "CreateAmbisonicSource (Process):  1"), 1u);
  EXPECT_EQ(CountLogs(4, "CreateAmbisonicSource (Process):  2"), 1u);
  for (int i = 0; i < 11; ++i) {
    if (i % 4 != 3) {
      EXPECT_EQ(instance.AmbisonicSourceMatrix()[i], 0.0f) << i;
    }
  }
}

TEST_F(AppHosted, AmbisonicGainSetWithoutASourceIsOnlyStored) {
  Init();
  EffectInstance& instance = Ambisonic();
  EXPECT_EQ(instance.SetParameter(1, 1.0f), 0);  // paused: the source goes
  EXPECT_EQ(CountLogs(4, "Destroy Ambisonic Source:  0"), 1u);
  EXPECT_EQ(instance.SetParameter(0, 0.5f), 0);
  EXPECT_EQ(instance.GetParameter(0), 0.5f);
  EXPECT_EQ(instance.SetParameter(1, 0.0f), 0);
  EXPECT_EQ(CountLogs(4, "Create Ambisonic Source:  1"), 1u);
}

// A degenerate spatializer matrix is not overwritten with NaN either.
TEST_F(AppHosted, DegenerateSourceMatrixIsLeftAsTheHostGaveIt) {
  Init();
  EffectInstance& instance = Spatializer();
  const float zero[3][3] = {};
  instance.SetSourceRotation(zero);
  for (unsigned block = 0; block < 5; ++block) ASSERT_TRUE(AllFinite(ToneBlock(instance, block)));
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(std::isnan(instance.SpatializerSourceMatrix()[i])) << i;
}

}  // namespace
