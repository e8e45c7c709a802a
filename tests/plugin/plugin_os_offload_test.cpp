// The library in the OS-offload mode: every effect instance becomes a sound of
// the platform's audio service (here its double), which records what it is told.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace {
using namespace kiv_host;
using namespace Ondrel::KIV3;
namespace qd = QNAudioDouble;

// The block length handed to Init, and also the length of the blocks sent through Block and
// expected from Render.
constexpr unsigned kFrames = 256;

// Starts each test with a hub in offload mode on top of the loaded library. Sounds appear in the
// platform double as instances are created; a test then changes the instance, processes a block
// where needed and reads the sound's recorded parameters back.
class OsOffload : public LoadedPlugin {
 protected:
  void SetUp() override {
    LoadedPlugin::SetUp();
    ASSERT_EQ(x().Init(kFrames, 0, true), QNResult_Ok);
  }
  // The handle of the one sound created last.
  uint64_t LastSound() const {
    // Destroyed sounds stay in the double's list, so this can return the handle of one already
    // gone; AmbisonicGainSetWhilePausedIsOnlyStored uses that. 0 means that no sound was made yet.
    const std::vector<uint64_t> handles = qd::SoundHandles();
    return handles.empty() ? 0 : handles.back();
  }
  // Returns a copy taken at the time of the call, so it has to be called again after each change.
  qd::SoundParameters Parameters(uint64_t handle) const { return qd::Sound(handle).value().parameters; }
  // The input must hold kFrames times channels samples. The output is always stereo and is thrown
  // away; tests interested in it call Process themselves.
  void Block(EffectInstance& instance, const std::vector<float>& in, int channels = 2) {
    std::vector<float> out(kFrames * 2, 9.0f);
    EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, channels, 2), 0);
  }
};

// Exact float comparison: the levels are expected to arrive without any conversion.
void ExpectLevel(const MultibandLevel& got, const MultibandLevel& expected) {
  EXPECT_EQ(got.gain, expected.gain);
  EXPECT_EQ(got.lf, expected.lf);
  EXPECT_EQ(got.mf, expected.mf);
  EXPECT_EQ(got.hf, expected.hf);
}

TEST_F(OsOffload, ModeAndSilentRender) {
  PluginMode mode = static_cast<PluginMode>(-1);
  EXPECT_EQ(x().GetPluginMode(&mode), QNResult_Ok);
  EXPECT_EQ(static_cast<int32_t>(mode), 1);
  // The platform plays the sounds in this mode, so the library's own render succeeds but has
  // nothing to mix.
  EXPECT_EQ(Render(), std::vector<float>(2 * kFrames, 0.0f));
}

TEST_F(OsOffload, SpatializerBecomesAMonoSoundWithThePoseOfItsMatrix) {
  EffectInstance& instance = Spatializer();
  const uint64_t handle = LastSound();
  ASSERT_NE(handle, 0u);
  const qd::SoundInfo info = qd::Sound(handle).value();
  // One channel although the host sends stereo blocks; which of the two is used is checked in
  // LeftChannelReachesTheRingAsSixteenBitSamples.
  EXPECT_EQ(info.format.channel_count, 1u);
  EXPECT_EQ(info.format.sample_rate, 48000u);
  EXPECT_EQ(info.format.bits_per_sample, 16u);
  EXPECT_EQ(info.format.valid_bits, 16u);
  EXPECT_EQ(info.format.reserved, 0u);
  EXPECT_EQ(info.format.layout, QNAudioChannelLayout_Mono);
  EXPECT_TRUE(info.started);
  // The "ID" parameter is a float, so the handle is compared after the same conversion; above 2^24
  // not all handles survive it exactly.
  EXPECT_EQ(instance.GetParameter(1), static_cast<float>(handle));
  EXPECT_EQ(CountLogs(3, "CreatePointSource: " + std::to_string(handle)), 1u);

  instance.SetSourcePosition(1.0f, 2.0f, 3.0f);
  const float quarter_turn_about_y[3][3] = {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}};
  instance.SetSourceRotation(quarter_turn_about_y);
  // A block is processed between setting the matrix and reading the sound, since the pose is
  // handed on with the audio.
  Block(instance, InterleavedSine(kFrames, 2, 500.0f, 0.5f));
  const qd::SoundParameters p = Parameters(handle);
  EXPECT_EQ(p.position.x, 1.0f);
  EXPECT_EQ(p.position.y, 2.0f);
  EXPECT_EQ(p.position.z, -3.0f);  // into the platform's right-handed frame
  EXPECT_NEAR(p.direction.x, 0.0f, 1e-6f);
  // Negating z mirrors the frame and turns the rotation's sense about x and y. The host's +90
  // degrees about y becomes -90, which gives y = -sin 45 and w = cos 45.
  EXPECT_NEAR(p.direction.y, -0.7071068f, 1e-6f);
  EXPECT_NEAR(p.direction.z, 0.0f, 1e-6f);
  EXPECT_NEAR(p.direction.w, 0.7071068f, 1e-6f);
  // Destroyed sounds would still be listed, so a size of 1 also shows that the sound was not
  // replaced on the way.
  EXPECT_EQ(qd::SoundHandles().size(), 1u);
}

// The host's rotation as the sound's direction, one case per branch of the
// extraction, with the position's z negated alongside.
TEST_F(OsOffload, EveryBranchOfTheRotationReachesTheSound) {
  struct Case {
    const char* name;
    float rows[3][3];
    QNQuaternionf expected;
  };
  // Sine and cosine of 45 degrees; with -h as the cosine and h as the sine the matrices describe
  // 135 degrees.
  const float h = 0.70710677f;
  // A quaternion and its negative describe the same rotation, but the components are compared one
  // by one, so the signs are fixed too. For 135 degrees about z the sound gets (0, 0, -0.92,
  // -0.38) and not (0, 0, 0.92, 0.38).
  const Case cases[] = {
      {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0, 1}},
      {"quarter turn about y", {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {0, -0.7071068f, 0, 0.7071068f}},
      {"135 degrees about x", {{1, 0, 0}, {0, -h, -h}, {0, h, -h}}, {0.9238795f, 0, 0, -0.3826834f}},
      {"half turn about (0.6, 0.8, 0)", {{-0.28f, 0.96f, 0}, {0.96f, 0.28f, 0}, {0, 0, -1}}, {0.6f, 0.8f, 0, 0}},
      {"135 degrees about z", {{-h, -h, 0}, {h, -h, 0}, {0, 0, 1}}, {0, 0, -0.9238795f, -0.3826834f}},
  };
  EffectInstance& instance = Spatializer();
  const uint64_t handle = LastSound();
  // Grows with each case, so the expected z runs from -1 to -5 and a position left over from the
  // case before cannot pass.
  float z = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance.SetSourceRotation(c.rows);
    instance.SetSourcePosition(-0.5f, 0.25f, z);
    Block(instance, InterleavedSine(kFrames, 2, 500.0f, 0.5f));
    const qd::SoundParameters p = Parameters(handle);
    EXPECT_NEAR(p.direction.x, c.expected.x, 1e-6f);
    EXPECT_NEAR(p.direction.y, c.expected.y, 1e-6f);
    EXPECT_NEAR(p.direction.z, c.expected.z, 1e-6f);
    EXPECT_NEAR(p.direction.w, c.expected.w, 1e-6f);
    EXPECT_EQ(p.position.x, -0.5f);
    EXPECT_EQ(p.position.y, 0.25f);
    EXPECT_EQ(p.position.z, -z);
    z += 1.0f;
  }
}

// A value set while no hub exists is dropped, and the source made later for
// the instance starts with the platform's defaults, not with that value.
TEST_F(OsOffload, ParametersSetWithoutAHubAreNotKept) {
  // SetUp has already made a hub; it is removed to bring the instance into being without one.
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  EffectInstance& instance = Spatializer();
  EXPECT_EQ(instance.SetParameter(15, 2.5f), 1);
  EXPECT_EQ(instance.SetParameter(4, 1.0f), 1);
  EXPECT_EQ(instance.SetParameter(0, 1.0f), 1);
  EXPECT_EQ(instance.GetParameter(15), 1.0f);
  EXPECT_EQ(instance.GetParameter(4), 0.0f);
  EXPECT_EQ(instance.GetParameter(0), 0.0f);
  ASSERT_EQ(x().Init(kFrames, 0, true), QNResult_Ok);
  // Init alone makes no sound for an instance that already exists; the block processed below does.
  ASSERT_TRUE(qd::SoundHandles().empty());
  // Restricts the count at the end to the calls made while the sound is created.
  qd::ClearCalls();
  Block(instance, InterleavedSine(kFrames, 2, 500.0f, 0.5f));
  ASSERT_EQ(qd::SoundHandles().size(), 1u);
  EXPECT_EQ(Parameters(LastSound()).volume, 1.0f);
  // Besides the volume being 1, no volume call may have been made at all, so the dropped 2.5 was
  // not even passed on briefly.
  EXPECT_EQ(qd::CallCount("QNAudioSetSoundVolumeLinear"), 0u);
  // "Listener Plugin" was not kept either: releasing the instance keeps the hub.
  instance.Release();
  EXPECT_TRUE(x().IsInitialized());
}

TEST_F(OsOffload, LeftChannelReachesTheRingAsSixteenBitSamples) {
  EffectInstance& instance = Spatializer();
  const uint64_t handle = LastSound();
  // Left channel a ramp, right channel something else.
  std::vector<float> samples;
  // Two blocks give 512 frames, enough for the one pull of 480 below without running dry.
  for (unsigned block = 0; block < 2; ++block) {
    std::vector<float> in(2 * kFrames);
    for (unsigned k = 0; k < kFrames; ++k) {
      const unsigned n = block * kFrames + k;
      // The ramp runs from -0.4 to about 0.45 and stays within the sample range. It never takes
      // the value -0.9 of the right channel, so audio from the wrong channel or a mix of both
      // would show.
      in[2 * k] = static_cast<float>(n) / 600.0f - 0.4f;
      in[2 * k + 1] = -0.9f;
      samples.push_back(in[2 * k]);
    }
    Block(instance, in);
  }
  ASSERT_TRUE(qd::PullData(handle));
  const std::vector<std::vector<uint8_t>> pulled = qd::ReleasedBuffers(handle);
  ASSERT_EQ(pulled.size(), 1u);
  ASSERT_EQ(pulled[0].size(), 960u);  // one pull of 480 mono frames
  for (size_t i = 0; i < 480; ++i) {
    int16_t value;
    std::memcpy(&value, pulled[0].data() + 2 * i, 2);
    // The conversion scales by 32767 and cuts off the fraction. The first sample, -0.4, gives
    // -13106.8 and is stored as -13106, where rounding would give -13107.
    ASSERT_EQ(value, static_cast<int16_t>(samples[i] * 32767.0f)) << i;
  }
}

TEST_F(OsOffload, FullRingAndOtherBlockLengthsKeepTheSound) {
  EffectInstance& instance = Spatializer();
  const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
  // 20 blocks are 5120 frames that nobody takes out; each Process call must still return 0.
  for (int block = 0; block < 20; ++block) Block(instance, in);  // nobody pulls: the ring fills up
  // Lengths other than the one given to Init pass through to the output, and the sound is left as
  // it is.
  for (unsigned length : {128u, 512u}) {
    const std::vector<float> other = InterleavedSine(length, 2, 500.0f, 0.5f);
    std::vector<float> out(other.size(), 9.0f);
    EXPECT_EQ(instance.Process(other.data(), out.data(), length, 2, 2), 0);
    EXPECT_EQ(out, other);
  }
  // After the odd lengths a regular block must find the same sound again and not make a new one.
  Block(instance, in);
  EXPECT_EQ(qd::SoundHandles().size(), 1u);
  EXPECT_EQ(CountLogsStartingWith("CreatePointSource"), 1u);
}

TEST_F(OsOffload, SourceIdentifiersAreLoggedAsUnsigned64BitValues) {
  // The handle is 2^32 + 5. Cut to 32 bits it would be logged as 5, so the messages below show
  // that the whole value is printed.
  qd::SetNextSoundHandle(0x100000005ull);
  EffectInstance& instance = Spatializer();
  EXPECT_EQ(CountLogs(3, "CreatePointSource: 4294967301"), 1u);
  // Parameter 41 pauses the instance by destroying its sound; setting it back to 0 creates a new
  // one, which gets the next handle, 4294967302.
  instance.SetParameter(41, 1.0f);
  EXPECT_EQ(CountLogs(3, "DestroyPointSource:  4294967301"), 1u);
  instance.SetParameter(41, 0.0f);
  // The message on resuming has two spaces after the colon, the one on first creation only one;
  // both texts are compared as they are.
  EXPECT_EQ(CountLogs(3, "CreatePointSource:  4294967302"), 1u);
  EffectInstance& ambisonic = Ambisonic();
  ambisonic.SetParameter(1, 1.0f);
  // Logged at level 4, unlike the point source messages at level 3.
  EXPECT_EQ(CountLogs(4, "Destroy Ambisonic Source:  4294967303"), 1u);
}

TEST_F(OsOffload, ReleaseStopsThenDestroysAndTheHubDestroysTheRestInOrder) {
  EffectInstance& first = Spatializer();
  Spatializer();
  EffectInstance& third = Ambisonic();
  const std::vector<uint64_t> handles = qd::SoundHandles();
  ASSERT_EQ(handles.size(), 3u);
  qd::ClearCalls();
  first.Release();
  // Reduces the recorded calls to stopping, destroying and resetting the scene, each as name,
  // space and handle. A call without arguments keeps the trailing space, which is why the reset
  // appears as "QNAudioResetAcousticScene ".
  auto lifecycle = [] {
    std::vector<std::string> names;
    for (const qd::Call& call : qd::Calls()) {
      if (call.name == "QNAudioStopSound" || call.name == "QNAudioDestroySound" ||
          call.name == "QNAudioResetAcousticScene") {
        names.push_back(call.name + " " +
                        (call.args.empty() ? std::string() : std::to_string(call.args[0].As<uint64_t>())));
      }
    }
    return names;
  };
  const std::string h1 = std::to_string(handles[0]), h2 = std::to_string(handles[1]), h3 = std::to_string(handles[2]);
  // Stopping has to come before destroying, and only the released instance's sound may be touched.
  EXPECT_EQ(lifecycle(), (std::vector<std::string>{"QNAudioStopSound " + h1, "QNAudioDestroySound " + h1}));
  qd::ClearCalls();
  third.Release();  // ambisonic sounds are not stopped first
  EXPECT_EQ(lifecycle(), (std::vector<std::string>{"QNAudioDestroySound " + h3}));
  qd::ClearCalls();
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  // The hub handles only the second sound, since the other two went with their instances. The
  // scene is reset before any sound is taken down.
  EXPECT_EQ(lifecycle(), (std::vector<std::string>{"QNAudioResetAcousticScene ", "QNAudioStopSound " + h2,
                                                   "QNAudioDestroySound " + h2}));
  qd::ClearCalls();
  instances_.clear();  // releasing after the hub is gone asks the platform nothing
  EXPECT_TRUE(lifecycle().empty());
}

// The platform refuses to destroy the sounds: after the instances' release and
// export_Destroy it still pulls them, and they play silence instead of reaching
// the freed gateway.
TEST_F(OsOffload, SoundsThePlatformWouldNotDestroyPullSilenceAfterTheHubIsGone) {
  EffectInstance& spatializer = Spatializer();
  const uint64_t point = LastSound();
  EffectInstance& ambisonic = Ambisonic();
  const uint64_t four_channel = LastSound();
  // Four blocks leave 1024 frames for each sound, more than a pull takes, so the silence below
  // cannot simply come from having had no audio.
  for (int block = 0; block < 4; ++block) {
    Block(spatializer, InterleavedSine(kFrames, 2, 500.0f, 0.5f));
    Block(ambisonic, InterleavedSine(kFrames, 4, 500.0f, 0.5f), 4);
  }
  // From here on destroying fails, so both sounds stay alive in the platform while instance and
  // hub go away.
  qd::FailAlways("QNAudioDestroySound", 1);
  spatializer.Release();
  ambisonic.Release();
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  qd::ClearFailures();
  // A pull takes 480 frames of 16 bits: 960 bytes for the mono sound and four times that for the
  // ambisonic one.
  for (const auto& [handle, bytes] : {std::pair{point, 960u}, std::pair{four_channel, 4 * 960u}}) {
    ASSERT_FALSE(qd::Sound(handle)->destroyed);
    ASSERT_TRUE(qd::PullData(handle));
    // The latest buffer is the one from the pull just made.
    const std::vector<uint8_t> pulled = qd::ReleasedBuffers(handle).back();
    EXPECT_EQ(pulled, std::vector<uint8_t>(bytes, 0)) << "handle " << handle;
  }
}

// What each spatializer parameter does to its sound.
TEST_F(OsOffload, SpatializerParametersReachTheSound) {
  EffectInstance& instance = Spatializer();
  const uint64_t handle = LastSound();
  // The same numbers as the defaults of the spatializer's parameters 9 to 14: both cone angles,
  // then gain, lf, mf and hf of the outer level.
  const DualConeRadiationProperties default_cone{50, 340, {1, 0.65f, 0.4f, 0.08f}};

  // Turning the override on sends the stored parameters 5, 6 and 7, whose defaults are 1, 250 and
  // 1.
  ASSERT_EQ(instance.SetParameter(4, 1.0f), 0);  // override3D with default distances
  EXPECT_EQ(Parameters(handle).distance.min_distance, 1.0f);
  EXPECT_EQ(Parameters(handle).distance.max_distance, 250.0f);
  EXPECT_EQ(Parameters(handle).distance.rolloff_factor, 1.0f);
  // While the override is on, a changed distance goes to the sound at once.
  instance.SetParameter(6, 40.0f);
  EXPECT_EQ(Parameters(handle).distance.max_distance, 40.0f);
  ASSERT_EQ(instance.SetParameter(4, 0.0f), 0);
  EXPECT_EQ(Parameters(handle).distance.min_distance, 100000.0f);
  EXPECT_EQ(Parameters(handle).distance.max_distance, 100000.0f);
  // A rolloff of 0 keeps the platform from attenuating by distance; that is then left to the host.
  EXPECT_EQ(Parameters(handle).distance.rolloff_factor, 0.0f);

  // Billboarding from index 2 consults override3D ...
  instance.SetParameter(2, 0.0f);
  EXPECT_TRUE(Parameters(handle).billboarding);
  instance.SetParameter(4, 1.0f);
  // Parameter 2 is set again so that the same value 0 is evaluated with the override on, and now
  // it turns billboarding off.
  instance.SetParameter(2, 0.0f);
  EXPECT_FALSE(Parameters(handle).billboarding);
  instance.SetParameter(2, 1.0f);
  EXPECT_TRUE(Parameters(handle).billboarding);
  // ... and from index 8 the omnidirectional flag.
  instance.SetParameter(8, 1.0f);
  EXPECT_FALSE(Parameters(handle).billboarding);
  // An omnidirectional source gets a full circle for both cone angles and a gain of 1 in each
  // band, whatever the stored cone says.
  EXPECT_EQ(Parameters(handle).radiation.inner_span_degrees, 360.0f);
  EXPECT_EQ(Parameters(handle).radiation.outer_span_degrees, 360.0f);
  ExpectLevel(Parameters(handle).radiation.outer_gain, {1, 1, 1, 1});
  // The new angle is stored but not sent. It reaches the sound when the flag is cleared below,
  // together with the cone values that were never changed.
  instance.SetParameter(9, 10.0f);  // kept while omnidirectional
  EXPECT_EQ(Parameters(handle).radiation.inner_span_degrees, 360.0f);
  instance.SetParameter(8, 0.0f);
  EXPECT_TRUE(Parameters(handle).billboarding);
  EXPECT_EQ(Parameters(handle).radiation.inner_span_degrees, 10.0f);
  EXPECT_EQ(Parameters(handle).radiation.outer_span_degrees, default_cone.outer_span_degrees);
  ExpectLevel(Parameters(handle).radiation.outer_gain, default_cone.outer_gain);
  instance.SetParameter(13, 0.25f);
  EXPECT_EQ(Parameters(handle).radiation.outer_gain.mf, 0.25f);

  instance.SetParameter(15, 2.5f);
  EXPECT_EQ(Parameters(handle).volume, 2.5f);

  struct LevelCase {
    // Index of the first of four consecutive parameters, which hold gain, lf, mf and hf in that
    // order.
    int first;
    // A pointer to member lets one loop check five different levels of the same record.
    MultibandLevel qd::SoundParameters::*field;
  };
  const LevelCase levels[] = {
      {16, &qd::SoundParameters::obstruction_override},
      {20, &qd::SoundParameters::direct_level},
      {24, &qd::SoundParameters::indirect_level},
      {32, &qd::SoundParameters::dispersion_send_level},
      {36, &qd::SoundParameters::reverb_send_level},
  };
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.first);
    // The four values differ, so two swapped bands would be noticed; starting at 16, parameter 18
    // sets mf to 0.3.
    for (int i = 0; i < 4; ++i) instance.SetParameter(c.first + i, 0.1f * static_cast<float>(i + 1));
    ExpectLevel(Parameters(handle).*(c.field), {0.1f, 0.2f, 0.3f, 0.4f});
  }

  // Kept only: no call reaches the platform.
  qd::ClearCalls();
  for (int index : {0, 3, 28, 29, 30, 31, 40}) EXPECT_EQ(instance.SetParameter(index, 0.5f), 0) << index;
  EXPECT_TRUE(qd::Calls().empty());
  EXPECT_EQ(instance.GetParameter(28), 0.5f);
  // The identifier cannot be set.
  EXPECT_EQ(instance.SetParameter(1, 3.0f), 0);
  EXPECT_EQ(instance.GetParameter(1), static_cast<float>(handle));
}

TEST_F(OsOffload, DistanceCallbackChoosesWhoAttenuates) {
  EffectInstance& instance = Spatializer();
  const uint64_t handle = LastSound();
  ASSERT_TRUE(instance.HasDistanceCallback());
  float attenuation = -1.0f;
  // With override3D off the callback hands the host's attenuation of 0.25 back and switches the
  // platform's own off, so distance is not applied twice.
  EXPECT_EQ(instance.CallDistanceAttenuation(10.0f, 0.25f, &attenuation), 0);
  EXPECT_EQ(attenuation, 0.25f);  // the host's own
  EXPECT_EQ(Parameters(handle).distance.min_distance, 100000.0f);
  EXPECT_EQ(Parameters(handle).distance.rolloff_factor, 0.0f);

  instance.SetParameter(5, 2.0f);
  instance.SetParameter(7, 0.5f);
  instance.SetParameter(4, 1.0f);
  // Wipes what the parameter changes above sent to the sound, so the values checked below can only
  // come from the callback itself.
  qd::SetSoundParameters(handle, qd::SoundParameters{});
  EXPECT_EQ(instance.CallDistanceAttenuation(10.0f, 0.25f, &attenuation), 0);
  // Now the platform attenuates, so the host must apply a neutral factor of 1.
  EXPECT_EQ(attenuation, 1.0f);  // the renderer attenuates
  EXPECT_EQ(Parameters(handle).distance.min_distance, 2.0f);
  EXPECT_EQ(Parameters(handle).distance.max_distance, 250.0f);
  EXPECT_EQ(Parameters(handle).distance.rolloff_factor, 0.5f);
  // The output pointer may be null; the call still succeeds.
  EXPECT_EQ(instance.CallDistanceAttenuation(10.0f, 0.25f, nullptr), 0);
}

TEST_F(OsOffload, SendToMixerGroupPassesTheInputAndKeepsThePose) {
  EffectInstance& instance = Spatializer();
  const uint64_t handle = LastSound();
  // With parameter 3 on, the block goes back to the host unchanged for its mixer group, and
  // nothing is queued for the sound.
  instance.SetParameter(3, 1.0f);
  instance.SetSourcePosition(4.0f, 0.0f, 1.0f);
  const std::vector<float> in = InterleavedSine(kFrames, 2, 500.0f, 0.5f);
  std::vector<float> out(in.size(), 9.0f);
  for (int block = 0; block < 4; ++block) {
    ASSERT_EQ(instance.Process(in.data(), out.data(), kFrames, 2, 2), 0);
    EXPECT_EQ(out, in);
  }
  // The pose still follows each block, because the sound is going to play what a mixer sends it.
  EXPECT_EQ(Parameters(handle).position.x, 4.0f);
  EXPECT_EQ(Parameters(handle).position.z, -1.0f);
  // Nothing reached the ring: a pull finds it empty and plays silence.
  ASSERT_TRUE(qd::PullData(handle));
  const std::vector<uint8_t> silent = qd::ReleasedBuffers(handle).at(0);
  for (uint8_t b : silent) ASSERT_EQ(b, 0);

  // A mixer on the registered key feeds it.
  ASSERT_EQ(x().RegisterPointSourceUniqueID(handle, 3.5f), QNResult_Ok);
  EffectInstance& mixer = Mixer();
  mixer.SetParameter(0, 3.5f);
  for (int block = 0; block < 2; ++block) {
    std::vector<float> mixed(in.size(), 9.0f);
    ASSERT_EQ(mixer.Process(in.data(), mixed.data(), kFrames, 2, 2), 0);
    // The mixer's output is silent because its audio now plays through the sound; passing it on as
    // well would make it heard twice.
    EXPECT_EQ(mixed, std::vector<float>(in.size(), 0.0f));
  }
  ASSERT_TRUE(qd::PullData(handle));
  const std::vector<uint8_t> pulled = qd::ReleasedBuffers(handle).at(1);
  for (size_t i = 0; i < 480; ++i) {
    int16_t value;
    std::memcpy(&value, pulled.data() + 2 * i, 2);
    // Both mixer blocks carry the same 256 frames, so the expected index wraps. Sample 300 of the
    // pull is frame 44 of the second block, left channel, in[88].
    ASSERT_EQ(value, static_cast<int16_t>(in[2 * (i % kFrames)] * 32767.0f)) << i;
  }
  // After the key is unregistered the mixer's audio reaches no sound.
  ASSERT_EQ(x().UnregisterPointSourceUniqueID(3.5f), QNResult_Ok);
  std::vector<float> mixed(in.size(), 9.0f);
  ASSERT_EQ(mixer.Process(in.data(), mixed.data(), kFrames, 2, 2), 0);
  // With a hub the mixer stays silent even when no sound listens on its key; without one it passes
  // its input through.
  EXPECT_EQ(mixed, std::vector<float>(in.size(), 0.0f));
}

TEST_F(OsOffload, AmbisonicSoundGetsFourChannelsAndItsRotation) {
  EffectInstance& instance = Ambisonic();
  const uint64_t handle = LastSound();
  const qd::SoundInfo info = qd::Sound(handle).value();
  EXPECT_EQ(info.format.channel_count, 4u);
  EXPECT_EQ(info.format.layout, QNAudioChannelLayout_Ambisonic);
  EXPECT_FALSE(info.parameters.head_relative);
  EXPECT_EQ(qd::CallCount("QNAudioSetSpatialSoundHeadRelative"), 1u);

  const float half_turn_about_z[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
  instance.SetSourceRotation(half_turn_about_z);
  std::vector<float> in(4 * kFrames);
  // Each channel holds one constant: -0.5, -0.25, 0 and 0.25. A swapped or mixed channel would be
  // visible in any frame.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 4) * 0.25f - 0.5f;
  std::vector<float> out(2 * kFrames, 9.0f);
  for (int block = 0; block < 2; ++block) {
    ASSERT_EQ(instance.Process(in.data(), out.data(), kFrames, 4, 2), 0);
    // The output is silence here, since the platform plays the audio.
    EXPECT_EQ(out, std::vector<float>(2 * kFrames, 0.0f));
  }
  const qd::SoundParameters p = Parameters(handle);
  // A half turn gives w = 0 and a z of either sign for the same rotation; the test fixes -1.
  EXPECT_EQ(p.direction.z, -1.0f);
  EXPECT_EQ(p.direction.w, 0.0f);
  ASSERT_TRUE(qd::PullData(handle));
  const std::vector<uint8_t> pulled = qd::ReleasedBuffers(handle).at(0);
  ASSERT_EQ(pulled.size(), 4u * 960u);
  for (size_t i = 0; i < pulled.size() / 2; ++i) {
    int16_t value;
    std::memcpy(&value, pulled.data() + 2 * i, 2);
    // The four channels arrive interleaved as they were sent. The 1920 samples of the pull come
    // from two identical blocks of 1024, hence the wrapping index.
    ASSERT_EQ(value, static_cast<int16_t>(in[i % in.size()] * 32767.0f)) << i;
  }
}

// The gain reaches a sound only when set while the sound exists; one created
// later keeps the platform's default.
TEST_F(OsOffload, AmbisonicGainSetWhilePausedIsOnlyStored) {
  EffectInstance& instance = Ambisonic();
  instance.SetParameter(0, 0.5f);
  EXPECT_EQ(Parameters(LastSound()).volume, 0.5f);
  instance.SetParameter(1, 1.0f);
  // Pausing destroys the sound but leaves it in the list, so this is still the handle of the first
  // one.
  const uint64_t paused = LastSound();
  EXPECT_TRUE(qd::Sound(paused)->destroyed);
  qd::ClearCalls();
  instance.SetParameter(0, 0.75f);
  EXPECT_EQ(qd::CallCount("QNAudioSetSoundVolumeLinear"), 0u);
  instance.SetParameter(1, 0.0f);
  const uint64_t resumed = LastSound();
  EXPECT_NE(resumed, paused);
  // The resumed sound plays at 1, while the instance goes on reporting the stored 0.75.
  EXPECT_EQ(Parameters(resumed).volume, 1.0f);
  EXPECT_EQ(qd::CallCount("QNAudioSetSoundVolumeLinear"), 0u);
  EXPECT_EQ(instance.GetParameter(0), 0.75f);
}

TEST_F(OsOffload, AmbisonicWithoutItsDataPassesThrough) {
  HostConfig no_data;
  no_data.ambisonic_data = false;
  // The hub exists, so it is the missing ambisonic data alone that leads to the pass-through.
  EffectInstance& instance = Ambisonic(no_data);
  const std::vector<float> in = InterleavedSine(kFrames, 4, 500.0f, 0.5f);
  std::vector<float> out(in.size(), 9.0f);
  EXPECT_EQ(instance.Process(in.data(), out.data(), kFrames, 4, 4), 0);
  EXPECT_EQ(out, in);
}

TEST_F(OsOffload, RaycastRecordsRoundTripByteForByte) {
  std::vector<QNAudioRaycastRequest> requests(3);
  for (size_t i = 0; i < requests.size(); ++i) {
    QNAudioRaycastRequest& r = requests[i];
    // The identifiers use the upper half of 64 bits, and image_id the top bit, so any narrowing on
    // the way would change them.
    r.source_id = 0x1122334455667700ull + i;
    r.image_id = 0x8000000000000000ull + 10 * i;
    r.leg_index = static_cast<uint32_t>(i);
    r.ray_start = {1.0f * i, 2.0f, 3.0f};
    r.ray_end = {-1.0f, -2.0f * i, -3.0f};
    // A pattern that must not show up later: the last four bytes of a slot are left to the caller.
    r.reserved = 0xABABABABu;
  }
  qd::SetRaycastRequests(requests);
  int32_t count = -1;
  ASSERT_EQ(x().InitializeRaycastRequests(&count), QNResult_Ok);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(x().InitializeRaycastRequests(&count), QNResult_Ok);
  // Requests are appended to those not yet fetched, so the count is the total pending, not what
  // the last call brought.
  ASSERT_EQ(count, 6);  // the platform handed the same three again
  // Fewer than the pending number is refused too; requests cannot be fetched in portions.
  EXPECT_EQ(x().FillRaycastRequests(nullptr, 2), QNAudioResult_InvalidBufferSize);
  std::vector<uint8_t> slots(48 * 6, 0xEE);
  ASSERT_EQ(x().FillRaycastRequests(slots.data(), 6), QNResult_Ok);
  for (size_t i = 0; i < 6; ++i) {
    // A slot is 48 bytes long, of which 44 are written: two 8-byte identifiers, a 4-byte leg index
    // and two points of 12 bytes each. Slots 3 to 5 repeat the first three requests.
    EXPECT_EQ(std::memcmp(slots.data() + 48 * i, &requests[i % 3], 44), 0) << i;
    for (int b = 44; b < 48; ++b) EXPECT_EQ(slots[48 * i + b], 0xEE) << i;
  }

  // A result takes 64 bytes: the 44 of its request, 16 of obstruction and 4 reserved ones, which
  // keep 0x77 here.
  std::vector<uint8_t> results(64 * 2, 0x77);
  for (size_t i = 0; i < 2; ++i) {
    std::memcpy(results.data() + 64 * i, slots.data() + 48 * i, 44);
    const float obstruction[4] = {0.25f * (i + 1), 5.0f, 6.0f, 7.0f};
    std::memcpy(results.data() + 64 * i + 44, obstruction, 16);
  }
  ASSERT_EQ(x().SetRaycastResults(results.data(), 2), QNResult_Ok);
  const std::vector<QNAudioRaycastResult> handed = qd::RaycastResults();
  ASSERT_EQ(handed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::memcmp(&handed[i], results.data() + 64 * i, 60), 0) << i;
    // The reserved field reaches the platform as 0, not as the 0x77 bytes the caller left there.
    EXPECT_EQ(handed[i].reserved, 0u);
  }
  ASSERT_EQ(x().SetRaycastResults(results.data(), -5), QNResult_Ok);  // counts as none
  // A negative count is no error; it replaces the two results handed over before with none.
  EXPECT_TRUE(qd::RaycastResults().empty());
}

TEST_F(OsOffload, RequestsNobodyFetchesAreBounded) {
  qd::SetRaycastRequests(std::vector<QNAudioRaycastRequest>(10000));
  int32_t count = 0;
  for (int call = 0; call < 8; ++call) ASSERT_EQ(x().InitializeRaycastRequests(&count), QNResult_Ok);
  // Eight calls offer 80000 requests, but the pending list stops at 65536. The calls beyond that
  // still succeed, and the whole list can be fetched afterwards.
  EXPECT_EQ(count, 65536);
  std::vector<uint8_t> slots(48 * static_cast<size_t>(count));
  EXPECT_EQ(x().FillRaycastRequests(slots.data(), count), QNResult_Ok);
}

TEST_F(OsOffload, SceneDefaultsObstructionAndHeadpose) {
  const ReverbProperties reverb{{0.3f, 0.9f, 0.8f, 0.7f}, 0.02f, 1.5f, 1.1f, 0.5f};
  ASSERT_EQ(x().SetAcousticSceneReverbDefault(reverb), QNResult_Ok);
  ReverbProperties back{};
  ASSERT_EQ(x().GetAcousticSceneReverbDefault(&back), QNResult_Ok);
  EXPECT_EQ(std::memcmp(&back, &reverb, sizeof reverb), 0);
  EXPECT_EQ(x().GetAcousticSceneReverbDefault(nullptr), QNResult_InvalidParam);
  const MultibandLevel transmission{0.5f, 0.4f, 0.3f, 0.2f};
  ASSERT_EQ(x().SetAcousticSceneTransmissionDefault(transmission), QNResult_Ok);
  ExpectLevel(qd::Scene().transmission, transmission);
  ASSERT_EQ(x().SetAcousticSceneMapEnable(true), QNResult_Ok);
  EXPECT_TRUE(qd::Scene().map_enable);

  Spatializer();
  const uint64_t handle = LastSound();
  ASSERT_EQ(x().SetPointSourceObstruction(handle, {0.25f, {1, 2, 3}}, {0.75f, {4, 5, 6}}), QNResult_Ok);
  // The left obstruction comes first, then the right; each consists of a factor and the point that
  // was hit.
  EXPECT_EQ(Parameters(handle).obstruction_left.factor, 0.25f);
  EXPECT_EQ(Parameters(handle).obstruction_right.hit_point.z, 6.0f);

  EXPECT_EQ(x().SetHeadpose(QNTransform{{0, 0, 0, 1}, {1, 2, 3}}), QNResult_Ok);
  // The rotation must be a unit quaternion: a length of 1.2 is refused, just as a position that is
  // not a number is below.
  EXPECT_EQ(x().SetHeadpose(QNTransform{{0, 0, 0, 1.2f}, {0, 0, 0}}), QNResult_InvalidParam);
  EXPECT_EQ(x().SetHeadpose(QNTransform{{0, 0, 0, 1}, {NAN, 0, 0}}), QNResult_InvalidParam);
}

TEST_F(OsOffload, BlockLengthsAboveTheEngineLimitAreAccepted) {
  // The hub from SetUp has to go first, so that Init really builds a new one with the length under
  // test.
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  // Without offload the same 4801 frames are refused, because the library would then have to
  // render the block itself.
  EXPECT_EQ(x().Init(4801, 0, true), QNResult_Ok);
  ASSERT_EQ(x().Destroy(), QNResult_Ok);
  // The other side of the range: a short length that is not a power of two is accepted as well.
  EXPECT_EQ(x().Init(50, 0, true), QNResult_Ok);
}

}  // namespace
