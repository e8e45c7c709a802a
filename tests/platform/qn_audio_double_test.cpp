/*
 * Tests the double of the audio library through the same entry points that a program calls, and
 * through its control functions in QNAudioDouble. The control functions read the recorded calls,
 * inject failures, set what getters report and drive the callbacks on the calling thread. The
 * double keeps its state globally: sounds, analyses, scene, failure rules and call record are
 * shared by everything in the process. The fixture therefore resets it before and after each test,
 * which also makes handles start at 1 again.
 */
#include "platform/double/qn_audio_double.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;

// The library's records travel as raw bytes.
static_assert(std::is_trivially_copyable_v<QNAudioRaycastRequest> && std::is_standard_layout_v<QNAudioRaycastRequest>);
static_assert(std::is_trivially_copyable_v<QNAudioRaycastResult> && std::is_standard_layout_v<QNAudioRaycastResult>);
static_assert(std::is_trivially_copyable_v<SoundFormat> && std::is_trivially_copyable_v<QNAudioSpectralAnalysis>);

// A mono frame is 2 bytes and an ambisonic one 4 * 2 = 8 bytes, so the 960 and 3840 bytes used
// below are 480 frames each.
constexpr SoundFormat kMono{1, 48000, 16, 16, 0, QNAudioChannelLayout_Mono};
constexpr SoundFormat kAmbisonic{4, 48000, 16, 16, 0, QNAudioChannelLayout_Ambisonic};

// Counts pulls and fills the lent buffer with the sound's handle's low byte.
struct PullRecorder {
  int pulls = 0;
  uint32_t last_size = 0;
  // Both results start at -1, so a call that was never made cannot pass for one that succeeded.
  QNResult get_result = -1;
  QNResult release_result = -1;
};

// Plays the program's part in a pull: get the buffer, write it, release it. It writes to the
// context unchecked, so a sound that is going to be pulled with it needs a PullRecorder as its
// context.
void FillingCallback(uint64_t handle, void* context) {
  auto* r = static_cast<PullRecorder*>(context);
  ++r->pulls;
  QNAudioOutputBuffer buf{nullptr, 0};
  r->get_result = QNAudioGetOutputBuffer(handle, &buf);
  // After a failed get no buffer is lent, so there is nothing to fill or release.
  if (r->get_result != QNResult_Ok) return;
  r->last_size = buf.size;
  // Leaving the second half alone lets a test see which bytes the callback did not write.
  std::memset(buf.data, static_cast<int>(handle & 0xFF), buf.size / 2);  // first half only
  r->release_result = QNAudioReleaseOutputBuffer(handle);
}

// Serves tests that need a valid callback pointer but do not pull the sound.
void NoopCallback(uint64_t, void*) {}

class QNAudioDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override { D::Reset(); }
  void TearDown() override { D::Reset(); }

  // Uses EXPECT because a fatal ASSERT is not allowed in a function that returns a value. If the
  // create fails, the handle stays 0 unless the call wrote it. The default context is null, which
  // suits sounds that are not pulled.
  uint64_t CreateMono(void* context = nullptr, QNAudioDataNeededCallback cb = FillingCallback, uint32_t bytes = 960) {
    uint64_t handle = 0;
    EXPECT_EQ(QNAudioCreateSoundWithBufferedOutput(&kMono, bytes, cb, context, &handle), QNResult_Ok);
    return handle;
  }
};

// Makes five different calls and then checks the record of each: names in call order, values by
// their bytes, input pointers by address and contents, output pointers by address alone.
TEST_F(QNAudioDoubleTest, RecordsCallsInOrderWithArgumentBytes) {
  PullRecorder rec;
  const uint64_t h = CreateMono(&rec);
  const QNVec3f position{1.0f, 2.0f, -3.0f};
  ASSERT_EQ(QNAudioSetSpatialSoundPosition(h, 0, &position), QNResult_Ok);
  float volume = 0.0f;
  ASSERT_EQ(QNAudioGetSoundVolumeLinear(h, &volume), QNResult_Ok);
  ASSERT_EQ(QNAudioSetAcousticSceneMapEnable(true), QNResult_Ok);
  ASSERT_EQ(QNAudioResetAcousticScene(), QNResult_Ok);

  const std::vector<D::Call> calls = D::Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(D::CallNames(),
            (std::vector<std::string>{"QNAudioCreateSoundWithBufferedOutput", "QNAudioSetSpatialSoundPosition",
                                      "QNAudioGetSoundVolumeLinear", "QNAudioSetAcousticSceneMapEnable",
                                      "QNAudioResetAcousticScene"}));

  const D::Call& create = calls[0];
  ASSERT_EQ(create.args.size(), 5u);
  const SoundFormat format = create.args[0].As<SoundFormat>();
  // Comparing the whole record byte by byte shows that the format was copied at the time of the
  // call, with every field in place.
  EXPECT_EQ(std::memcmp(&format, &kMono, sizeof format), 0);
  EXPECT_EQ(create.args[1].As<uint32_t>(), 960u);
  // The callback and its context are recorded as plain addresses, so a test can check which
  // function was registered with which object.
  EXPECT_EQ(create.args[2].pointer, reinterpret_cast<const void*>(&FillingCallback));
  EXPECT_EQ(create.args[3].pointer, &rec);
  EXPECT_FALSE(create.args[4].IsNull());

  const D::Call& set = calls[1];
  ASSERT_EQ(set.args.size(), 3u);
  EXPECT_EQ(set.args[0].As<uint64_t>(), h);
  EXPECT_EQ(set.args[1].As<uint32_t>(), 0u);
  // For an input pointer both things are kept: the address that was passed and a copy of the value
  // it pointed to.
  EXPECT_EQ(set.args[2].pointer, &position);
  const QNVec3f recorded = set.args[2].As<QNVec3f>();
  EXPECT_EQ(recorded.x, 1.0f);
  EXPECT_EQ(recorded.y, 2.0f);
  EXPECT_EQ(recorded.z, -3.0f);

  EXPECT_EQ(calls[2].args[1].pointer, &volume);  // an output pointer is recorded as passed
  EXPECT_TRUE(calls[2].args[1].bytes.empty());
  EXPECT_EQ(calls[3].args[0].As<bool>(), true);
  EXPECT_TRUE(calls[4].args.empty());

  EXPECT_EQ(D::CallCount("QNAudioSetSpatialSoundPosition"), 1u);
  EXPECT_EQ(D::CallsTo("QNAudioGetSoundVolumeLinear").size(), 1u);
  // Empties the call record alone; unlike a full reset it is used in mid-test, while the sounds
  // live on.
  D::ClearCalls();
  EXPECT_TRUE(D::Calls().empty());
}

TEST_F(QNAudioDoubleTest, RecordsNullPointersAndArrays) {
  // The three output pointers may all be null; the call still succeeds and records them as null.
  ASSERT_EQ(QNAudioGetBufferedOutputDefaults(1, 48000, 1.0f, nullptr, nullptr, nullptr), QNResult_Ok);
  QNAudioRaycastResult results[2]{};
  results[1].leg_index = 7;
  ASSERT_EQ(QNAudioSetSpatialRaycastResults(results, 2), QNResult_Ok);
  ASSERT_EQ(QNAudioSetSpatialRaycastResults(nullptr, 0), QNResult_Ok);

  const std::vector<D::Call> calls = D::Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[2].As<float>(), 1.0f);
  EXPECT_TRUE(calls[0].args[3].IsNull());
  EXPECT_TRUE(calls[0].args[4].IsNull());
  // Two results of 64 bytes each are recorded as one block of 128 bytes, from which Element picks
  // the record by index.
  ASSERT_EQ(calls[1].args[0].bytes.size(), 128u);
  EXPECT_EQ(calls[1].args[0].Element<QNAudioRaycastResult>(1).leg_index, 7u);
  // A null array with a count of 0 is a valid call and is recorded as null with no bytes.
  EXPECT_TRUE(calls[2].args[0].IsNull());
  EXPECT_TRUE(calls[2].args[0].bytes.empty());
}

// One failing call per case: the code comes back and no output is written.
struct FailureCase {
  // The name selects both the failure rule and the call count to check, so it must match the
  // function that the lambda calls.
  const char* function;
  std::function<QNResult(uint64_t sound, uint64_t analysis)> call;
};

// Every output variable starts with a recognisable value. Each case makes one function fail and
// then checks all of these variables, so a stray write shows whichever output it hits.
TEST_F(QNAudioDoubleTest, InjectedFailureReturnsTheCodeAndWritesNoOutput) {
  constexpr uint32_t kU32 = 0xDEADBEEF;
  constexpr uint64_t kU64 = 0xDEADBEEFCAFEF00Dull;
  uint32_t u1 = kU32, u2 = kU32, u3 = kU32;
  uint64_t h64 = kU64;
  float f = -7.0f;
  // Starts as true because the scene's map flag is false after a reset, so a getter that wrote it
  // in spite of the failure would change it.
  bool b = true;
  QNVec3f v{-7, -7, -7};
  Obstruction left{-7, {-7, -7, -7}}, right{-7, {-7, -7, -7}};
  MultibandLevel level{-7, -7, -7, -7};
  // The address of h64 merely serves as a non-null value that can be recognised later; the test
  // does not read through these pointers.
  QNAudioOutputBuffer buf{reinterpret_cast<uint8_t*>(&h64), kU32};
  uint8_t* map = reinterpret_cast<uint8_t*>(&h64);
  QNAudioRaycastRequest* requests = reinterpret_cast<QNAudioRaycastRequest*>(&h64);

  const FailureCase cases[] = {
      {"QNAudioGetBufferedOutputDefaults",
       [&](uint64_t, uint64_t) { return QNAudioGetBufferedOutputDefaults(1, 48000, 1.0f, &u1, &u2, &u3); }},
      {"QNAudioCreateSoundWithBufferedOutput",
       [&](uint64_t, uint64_t) {
         return QNAudioCreateSoundWithBufferedOutput(&kMono, 960, NoopCallback, nullptr, &h64);
       }},
      {"QNAudioGetOutputBuffer", [&](uint64_t s, uint64_t) { return QNAudioGetOutputBuffer(s, &buf); }},
      {"QNAudioGetSoundVolumeLinear", [&](uint64_t s, uint64_t) { return QNAudioGetSoundVolumeLinear(s, &f); }},
      {"QNAudioGetSpatialSoundHeadRelative",
       [&](uint64_t s, uint64_t) { return QNAudioGetSpatialSoundHeadRelative(s, &b); }},
      {"QNAudioGetSpatialSoundPosition",
       [&](uint64_t s, uint64_t) { return QNAudioGetSpatialSoundPosition(s, 0, &v); }},
      {"QNAudioGetSpatialSoundObstruction",
       [&](uint64_t s, uint64_t) { return QNAudioGetSpatialSoundObstruction(s, 0, &left, &right); }},
      {"QNAudioGetSpatialSoundReverbSendLevel",
       [&](uint64_t s, uint64_t) { return QNAudioGetSpatialSoundReverbSendLevel(s, 0, &level); }},
      {"QNAudioGetAcousticSceneMapEnable", [&](uint64_t, uint64_t) { return QNAudioGetAcousticSceneMapEnable(&b); }},
      {"QNAudioGetAcousticSceneTransmissionDefault",
       [&](uint64_t, uint64_t) { return QNAudioGetAcousticSceneTransmissionDefault(&level); }},
      {"QNAudioGetChangedAcousticMap",
       [&](uint64_t, uint64_t) { return QNAudioGetChangedAcousticMap(0, &map, &u1, &u2); }},
      {"QNAudioGetSpatialRaycastRequests",
       [&](uint64_t, uint64_t) { return QNAudioGetSpatialRaycastRequests(&requests, &u1); }},
      {"QNAudioBeginTraitAnalysisFromMicCapture",
       [&](uint64_t, uint64_t) {
         return QNAudioBeginTraitAnalysisFromMicCapture(
             QNAudioTraitAnalysisTarget_UserVoicePitch, [](uint64_t, QNAudioTraitAnalysisTarget, float, void*) {},
             nullptr, &h64);
       }},
      {"QNAudioGetTraitAnalysis", [&](uint64_t, uint64_t a) { return QNAudioGetTraitAnalysis(a, &f); }},
  };

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.function);
    // Each case starts from a fresh double, so no sound, analysis or unused rule of the case
    // before can influence it.
    D::Reset();
    // Gives the map and request getters something to hand out. With nothing to deliver, unchanged
    // outputs would prove less.
    D::SetAcousticMap({1, 2, 3}, 5);
    D::SetRaycastRequests({QNAudioRaycastRequest{}});
    const uint64_t sound = CreateMono();
    uint64_t analysis = 0;
    ASSERT_EQ(QNAudioBeginTraitAnalysisFromMicCapture(
                  QNAudioTraitAnalysisTarget_AmbientSoundLevelDbfs,
                  [](uint64_t, QNAudioTraitAnalysisTarget, float, void*) {}, nullptr, &analysis),
              QNResult_Ok);
    // Without a value the trait getter would report that it is not ready; with one, the injected
    // code is the sole reason to fail.
    ASSERT_TRUE(D::SetTraitValue(analysis, 3.0f));
    const auto sounds_before = D::SoundHandles();
    const auto analyses_before = D::AnalysisHandles();

    // Taken after the setup because the setup itself calls create and begin. In the create case
    // the count goes from 1 to 2, not from 0 to 1.
    const size_t calls_before = D::CallCount(c.function);

    // The rule is set after the setup calls, so it hits the call under test and not the create or
    // begin above.
    D::FailNext(c.function, QNAudioResult_InternalConfigError);
    EXPECT_EQ(c.call(sound, analysis), QNAudioResult_InternalConfigError);
    EXPECT_EQ(D::CallCount(c.function), calls_before + 1);  // a failed call is recorded too
    EXPECT_EQ(u1, kU32);
    EXPECT_EQ(u2, kU32);
    EXPECT_EQ(u3, kU32);
    EXPECT_EQ(h64, kU64);
    EXPECT_EQ(f, -7.0f);
    EXPECT_TRUE(b);
    EXPECT_EQ(v.x, -7.0f);
    EXPECT_EQ(left.factor, -7.0f);
    EXPECT_EQ(right.hit_point.z, -7.0f);
    EXPECT_EQ(level.hf, -7.0f);
    EXPECT_EQ(buf.size, kU32);
    EXPECT_EQ(map, reinterpret_cast<uint8_t*>(&h64));
    EXPECT_EQ(requests, reinterpret_cast<QNAudioRaycastRequest*>(&h64));
    // A failed create or begin must not leave a half-made sound or analysis behind.
    EXPECT_EQ(D::SoundHandles(), sounds_before);
    EXPECT_EQ(D::AnalysisHandles(), analyses_before);
  }
}

TEST_F(QNAudioDoubleTest, InjectedFailureOfASetterStoresNothing) {
  PullRecorder rec;
  const uint64_t h = CreateMono(&rec);
  D::FailNext("QNAudioSetSoundVolumeLinear", QNResult_UnspecifiedFailure);
  EXPECT_EQ(QNAudioSetSoundVolumeLinear(h, 0.25f), QNResult_UnspecifiedFailure);
  // The volume still has its initial 1, not the 0.25 of the failed call.
  EXPECT_EQ(D::Sound(h)->parameters.volume, 1.0f);

  D::FailNext("QNAudioDestroySound", QNResult_UnspecifiedFailure);
  EXPECT_EQ(QNAudioDestroySound(h), QNResult_UnspecifiedFailure);
  // A failed destroy leaves the sound fully alive: it is not marked as destroyed and can still be
  // pulled.
  EXPECT_FALSE(D::Sound(h)->destroyed);
  EXPECT_TRUE(D::PullData(h));

  D::FailNext("QNAudioSetAcousticSceneReverbDefault", QNResult_UnspecifiedFailure);
  const ReverbProperties reverb{{0.5f, 1, 1, 1}, 0.1f, 2.0f, 1.0f, 0.5f};
  EXPECT_EQ(QNAudioSetAcousticSceneReverbDefault(&reverb), QNResult_UnspecifiedFailure);
  EXPECT_EQ(D::Scene().reverb.decayTime, kDefaultReverbProperties.decayTime);
}

// The third argument of FailNext picks which later call of that function fails. With 3, the first
// two starts pass, the stop in between is not counted, the third start fails and the fourth passes
// because the rule is used up.
TEST_F(QNAudioDoubleTest, FailsOnlyTheNthCall) {
  const uint64_t h = CreateMono();
  D::FailNext("QNAudioStartSound", QNAudioResult_OperationUnavailable, 3);
  EXPECT_EQ(QNAudioStartSound(h), QNResult_Ok);
  EXPECT_EQ(QNAudioStopSound(h), QNResult_Ok);  // other functions do not count
  EXPECT_EQ(QNAudioStartSound(h), QNResult_Ok);
  EXPECT_EQ(QNAudioStartSound(h), QNAudioResult_OperationUnavailable);
  EXPECT_EQ(QNAudioStartSound(h), QNResult_Ok);
}

// Each rule counts the calls made since it was set, including those that another rule makes fail.
// The first call gives 11, the second passes, and the third gives 22.
TEST_F(QNAudioDoubleTest, SeveralRulesForOneFunction) {
  D::FailNext("QNAudioResetAcousticScene", 11, 1);
  D::FailNext("QNAudioResetAcousticScene", 22, 3);
  EXPECT_EQ(QNAudioResetAcousticScene(), 11);
  EXPECT_EQ(QNAudioResetAcousticScene(), QNResult_Ok);
  EXPECT_EQ(QNAudioResetAcousticScene(), 22);
  EXPECT_EQ(QNAudioResetAcousticScene(), QNResult_Ok);
}

TEST_F(QNAudioDoubleTest, FailAlwaysUntilCleared) {
  D::FailAlways("QNAudioSetAcousticSceneMapEnable", QNResult_PermissionDenied);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QNAudioSetAcousticSceneMapEnable(true), QNResult_PermissionDenied);
  // The refused calls must not have switched the map on.
  EXPECT_FALSE(D::Scene().map_enable);
  D::ClearFailures();
  EXPECT_EQ(QNAudioSetAcousticSceneMapEnable(true), QNResult_Ok);
  EXPECT_TRUE(D::Scene().map_enable);

  D::FailAlways("QNAudioSetAcousticSceneMapEnable", QNResult_PermissionDenied);
  // A reset drops failure rules as well, so a rule cannot leak into the next test.
  D::Reset();
  EXPECT_EQ(QNAudioSetAcousticSceneMapEnable(true), QNResult_Ok);
}

// A misspelt name would otherwise give a rule that never fires and a test that passes for the
// wrong reason. EXPECT_DEATH runs the statement in a child process and looks for the given text in
// its error output.
TEST_F(QNAudioDoubleTest, UnknownFunctionNameInARuleAborts) {
  EXPECT_DEATH(D::FailNext("QNAudioStartSond", 4), "QNAudioStartSond");
  // This function exists, but it returns a text and not a result code, so there is no failure to
  // inject.
  EXPECT_DEATH(D::FailAlways("QNAudioGetResultString", 4), "QNAudioGetResultString");
  // Calls are counted from 1, so a rule for call number 0 is refused.
  EXPECT_DEATH(D::FailNext("QNAudioStartSound", 4, 0), "nth");
}

TEST_F(QNAudioDoubleTest, HandsOutIncreasingHandles) {
  EXPECT_EQ(CreateMono(), 1u);
  D::FailNext("QNAudioCreateSoundWithBufferedOutput", QNResult_AllocFailed);
  uint64_t unused = 0;
  EXPECT_EQ(QNAudioCreateSoundWithBufferedOutput(&kMono, 960, NoopCallback, nullptr, &unused), QNResult_AllocFailed);
  EXPECT_EQ(CreateMono(), 2u);  // a failed create uses no handle
  ASSERT_EQ(QNAudioDestroySound(2), QNResult_Ok);
  EXPECT_EQ(CreateMono(), 3u);  // a destroyed sound's handle is not reused

  // Handles with the top bit set do not fit a signed 64-bit integer. Setting the next handle lets
  // a test meet such values without creating sounds up to there.
  D::SetNextSoundHandle(0x8000000000000000ull);
  EXPECT_EQ(CreateMono(), 0x8000000000000000ull);
  EXPECT_EQ(CreateMono(), 0x8000000000000001ull);
  // Handles 1 and 3 are live and 2 was destroyed; all three are passed over, so the next one is 4.
  D::SetNextSoundHandle(1);
  EXPECT_EQ(CreateMono(), 4u);  // skips handles in use

  uint64_t a = 0;
  const auto cb = [](uint64_t, QNAudioTraitAnalysisTarget, float, void*) {};
  ASSERT_EQ(QNAudioBeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget_UserVoicePresence, cb, nullptr, &a),
            QNResult_Ok);
  EXPECT_EQ(a, 1u);  // analyses count on their own
  ASSERT_EQ(QNAudioBeginSpectralAnalysisFromMicCapture(
                QNAudioSpectralAnalysisTarget_MFCC,
                [](uint64_t, QNAudioSpectralAnalysisTarget, QNAudioSpectralAnalysis, void*) {}, nullptr, &a),
            QNResult_Ok);
  // Trait and spectral analyses draw from one counter, which is separate from that of the sounds.
  EXPECT_EQ(a, 2u);

  D::Reset();
  EXPECT_EQ(CreateMono(), 1u);
  // The reset also emptied the call record, so it holds nothing but the create made just above.
  EXPECT_EQ(D::Calls().size(), 1u);
}

// Runs a table of formats and buffer sizes, each bad entry departing from a valid one in a single
// respect, so the expected code points to the check that must refuse it.
TEST_F(QNAudioDoubleTest, CreateChecksItsArguments) {
  struct Case {
    const char* what;
    SoundFormat format;
    uint32_t bytes;
    QNResult expected;
  };
  // Buffer sizes must be whole frames: 961 is no multiple of 2, and 3842 is one of 2 but not of
  // the 8-byte ambisonic frame (480 frames take 3840 bytes).
  const Case cases[] = {
      {"mono", kMono, 960, QNResult_Ok},
      {"ambisonic", kAmbisonic, 3840, QNResult_Ok},
      {"two channels", {2, 48000, 16, 16, 0, 0}, 960, QNAudioResult_InvalidChannelCount},
      {"44100 Hz", {1, 44100, 16, 16, 0, 0}, 960, QNAudioResult_InvalidSampleRate},
      {"24 bits", {1, 48000, 24, 24, 0, 0}, 960, QNAudioResult_InvalidBitsPerSample},
      {"12 valid bits", {1, 48000, 16, 12, 0, 0}, 960, QNAudioResult_InvalidValidBits},
      {"mono with ambisonic layout", {1, 48000, 16, 16, 0, 1}, 960, QNAudioResult_InvalidSampleFormat},
      {"four channels with mono layout", {4, 48000, 16, 16, 0, 0}, 960, QNAudioResult_InvalidSampleFormat},
      {"reserved word set", {1, 48000, 16, 16, 1, 0}, 960, QNAudioResult_InvalidSampleFormat},
      {"no buffer", kMono, 0, QNAudioResult_InvalidBufferSize},
      {"half a frame", kMono, 961, QNAudioResult_InvalidBufferSize},
      {"ambisonic half frame", kAmbisonic, 3842, QNAudioResult_InvalidBufferSize},
  };
  for (const Case& c : cases) {
    uint64_t h = 0;
    EXPECT_EQ(QNAudioCreateSoundWithBufferedOutput(&c.format, c.bytes, NoopCallback, nullptr, &h), c.expected)
        << c.what;
  }
  uint64_t h = 0;
  // A missing format, callback or handle pointer gives the general parameter error and not one of
  // the audio codes. A null context is accepted, as the table above shows.
  EXPECT_EQ(QNAudioCreateSoundWithBufferedOutput(nullptr, 960, NoopCallback, nullptr, &h), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioCreateSoundWithBufferedOutput(&kMono, 960, nullptr, nullptr, &h), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioCreateSoundWithBufferedOutput(&kMono, 960, NoopCallback, nullptr, nullptr), QNResult_InvalidParam);
  // Just the two valid entries of the table made a sound; the refused calls left none behind.
  EXPECT_EQ(D::SoundHandles().size(), 2u);
}

TEST_F(QNAudioDoubleTest, BufferedOutputDefaults) {
  // The braces give the minimum bytes first, then the frames and the count, whereas the entry
  // point returns the bytes last.
  D::SetBufferedOutputDefaults({1024, 512, 3});
  uint32_t frames = 0, count = 0, min_bytes = 0;
  ASSERT_EQ(QNAudioGetBufferedOutputDefaults(1, 48000, 1.0f, &frames, &count, &min_bytes), QNResult_Ok);
  EXPECT_EQ(min_bytes, 1024u);
  EXPECT_EQ(frames, 512u);
  EXPECT_EQ(count, 3u);
  // The minimum is set for one channel and scaled by the channel count: 1024 * 4 = 4096. Outputs
  // passed as null are left out.
  ASSERT_EQ(QNAudioGetBufferedOutputDefaults(4, 48000, 1.0f, nullptr, nullptr, &min_bytes), QNResult_Ok);
  EXPECT_EQ(min_bytes, 4096u);

  // A marker value, checked after the three refused calls to show that none of them wrote the
  // output.
  min_bytes = 77;
  EXPECT_EQ(QNAudioGetBufferedOutputDefaults(2, 48000, 1.0f, nullptr, nullptr, &min_bytes),
            QNAudioResult_InvalidChannelCount);
  EXPECT_EQ(QNAudioGetBufferedOutputDefaults(1, 44100, 1.0f, nullptr, nullptr, &min_bytes),
            QNAudioResult_InvalidSampleRate);
  EXPECT_EQ(QNAudioGetBufferedOutputDefaults(1, 48000, 0.0f, nullptr, nullptr, &min_bytes), QNResult_InvalidParam);
  EXPECT_EQ(min_bytes, 77u);

  D::Reset();
  ASSERT_EQ(QNAudioGetBufferedOutputDefaults(1, 48000, 1.0f, nullptr, nullptr, &min_bytes), QNResult_Ok);
  // After a reset the built-in minimum is back in place of the 1024 set above.
  EXPECT_EQ(min_bytes, D::BufferedOutputDefaults{}.min_buffer_bytes);
}

// Sets a range of parameters first and reads them back afterwards, so a setter that overwrote a
// neighbouring parameter would show as well.
TEST_F(QNAudioDoubleTest, SoundParametersRoundTrip) {
  const uint64_t h = CreateMono();
  ASSERT_EQ(QNAudioSetSoundVolumeLinear(h, 0.5f), QNResult_Ok);
  ASSERT_EQ(QNAudioSetSpatialSoundEnable(h, true), QNResult_Ok);
  ASSERT_EQ(QNAudioSetSpatialSoundHeadRelative(h, true), QNResult_Ok);
  // 0.7071068 is the sine and cosine of 45 degrees, so this is a quarter turn about the y axis.
  const QNQuaternionf q{0.0f, 0.7071068f, 0.0f, 0.7071068f};
  ASSERT_EQ(QNAudioSetSpatialSoundDirection(h, 0, &q), QNResult_Ok);
  // Left and right carry different numbers in every field, so swapping the two sides would be
  // noticed.
  const Obstruction l{0.25f, {1, 2, 3}}, r{0.75f, {4, 5, 6}};
  ASSERT_EQ(QNAudioSetSpatialSoundObstruction(h, 0, &l, &r), QNResult_Ok);
  const DistanceProperties dist{1.0f, 250.0f, 1.0f};
  ASSERT_EQ(QNAudioSetSpatialSoundDistanceAttenuation(h, 0, &dist), QNResult_Ok);
  const DualConeRadiationProperties rad{360.0f, 360.0f, {1, 1, 1, 1}};
  ASSERT_EQ(QNAudioSetSpatialSoundRadiation(h, 0, &rad), QNResult_Ok);
  const MultibandLevel lv{0.1f, 0.2f, 0.3f, 0.4f};
  ASSERT_EQ(QNAudioSetSpatialSoundDispersionSendLevel(h, 0, &lv), QNResult_Ok);

  float volume = 0;
  bool head_relative = false;
  QNQuaternionf q2{};
  Obstruction l2{}, r2{};
  DistanceProperties dist2{};
  DualConeRadiationProperties rad2{};
  MultibandLevel lv2{};
  EXPECT_EQ(QNAudioGetSoundVolumeLinear(h, &volume), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundHeadRelative(h, &head_relative), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundDirection(h, 0, &q2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundObstruction(h, 0, &l2, &r2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundDistanceAttenuation(h, 0, &dist2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundRadiation(h, 0, &rad2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundDispersionSendLevel(h, 0, &lv2), QNResult_Ok);
  EXPECT_EQ(volume, 0.5f);
  EXPECT_TRUE(head_relative);
  EXPECT_EQ(q2.y, 0.7071068f);
  EXPECT_EQ(l2.factor, 0.25f);
  EXPECT_EQ(r2.hit_point.z, 6.0f);
  EXPECT_EQ(dist2.max_distance, 250.0f);
  EXPECT_EQ(rad2.outer_gain.hf, 1.0f);
  EXPECT_EQ(lv2.hf, 0.4f);
  EXPECT_TRUE(D::Sound(h)->parameters.spatial_enabled);

  // A test can decide what the getters report.
  D::SoundParameters p = D::Sound(h)->parameters;
  // Works on a copy of the current parameters and writes the whole record back, so the values set
  // earlier are kept.
  p.position = QNVec3f{9, 8, 7};
  p.billboarding = true;
  ASSERT_TRUE(D::SetSoundParameters(h, p));
  QNVec3f pos{};
  bool billboarding = false;
  EXPECT_EQ(QNAudioGetSpatialSoundPosition(h, 0, &pos), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundBillboarding(h, &billboarding), QNResult_Ok);
  EXPECT_EQ(pos.x, 9.0f);
  EXPECT_TRUE(billboarding);
}

// Separates the two kinds of error: an unknown or destroyed handle gives HandleNotFound, while a
// bad index or a null pointer on a live sound gives InvalidParam.
TEST_F(QNAudioDoubleTest, SoundParameterErrors) {
  const uint64_t h = CreateMono();
  const MultibandLevel lv{0.1f, 0.2f, 0.3f, 0.4f};
  MultibandLevel out{};
  EXPECT_EQ(QNAudioSetSpatialSoundDirectLevel(h + 100, 0, &lv), QNAudioResult_HandleNotFound);
  // The second argument must be 0 here; 1 is refused even though the sound exists.
  EXPECT_EQ(QNAudioSetSpatialSoundDirectLevel(h, 1, &lv), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioSetSpatialSoundDirectLevel(h, 0, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioGetSpatialSoundDirectLevel(h, 0, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioSetSpatialSoundObstructionOverride(h, nullptr), QNResult_InvalidParam);
  ASSERT_EQ(QNAudioDestroySound(h), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpatialSoundDirectLevel(h, 0, &out), QNAudioResult_HandleNotFound);
  EXPECT_EQ(QNAudioStartSound(h), QNAudioResult_HandleNotFound);
  EXPECT_EQ(QNAudioDestroySound(h), QNAudioResult_HandleNotFound);
  // The control function refuses a destroyed sound too, so a test cannot change its parameters
  // after the fact.
  EXPECT_FALSE(D::SetSoundParameters(h, {}));
  EXPECT_TRUE(D::Sound(h)->destroyed);  // still inspectable
}

TEST_F(QNAudioDoubleTest, StartStopAndDestroyState) {
  const uint64_t h = CreateMono();
  EXPECT_FALSE(D::Sound(h)->started);
  ASSERT_EQ(QNAudioStartSound(h), QNResult_Ok);
  EXPECT_TRUE(D::Sound(h)->started);
  ASSERT_EQ(QNAudioStopSound(h), QNResult_Ok);
  EXPECT_FALSE(D::Sound(h)->started);
  // A handle that was never created gives an empty optional, whereas a destroyed sound still gives
  // its record.
  EXPECT_FALSE(D::Sound(h + 1).has_value());
}

// Stores the scene defaults through the entry points, reads them back, and then checks the two
// ways of replacing them: the library's own scene reset and the control function SetScene.
TEST_F(QNAudioDoubleTest, SceneDefaults) {
  const MultibandLevel t{0.5f, 0.6f, 0.7f, 0.8f};
  const DispersionProperties d{{0.3f, 1, 1, 1}, 0.02f};
  const ReverbProperties r{{0.2f, 1, 1, 1}, 0.04f, 1.5f, 1.2f, 0.5f};
  ASSERT_EQ(QNAudioSetAcousticSceneTransmissionDefault(&t), QNResult_Ok);
  ASSERT_EQ(QNAudioSetAcousticSceneDispersionDefault(&d), QNResult_Ok);
  ASSERT_EQ(QNAudioSetAcousticSceneReverbDefault(&r), QNResult_Ok);
  ASSERT_EQ(QNAudioSetAcousticSceneMapEnable(true), QNResult_Ok);
  MultibandLevel t2{};
  DispersionProperties d2{};
  ReverbProperties r2{};
  bool enable = false;
  EXPECT_EQ(QNAudioGetAcousticSceneTransmissionDefault(&t2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetAcousticSceneDispersionDefault(&d2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetAcousticSceneReverbDefault(&r2), QNResult_Ok);
  EXPECT_EQ(QNAudioGetAcousticSceneMapEnable(&enable), QNResult_Ok);
  EXPECT_EQ(t2.hf, 0.8f);
  EXPECT_EQ(d2.preDelay, 0.02f);
  EXPECT_EQ(r2.decayTimeLFRatio, 1.2f);
  EXPECT_TRUE(enable);
  EXPECT_EQ(QNAudioSetAcousticSceneTransmissionDefault(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioGetAcousticSceneReverbDefault(nullptr), QNResult_InvalidParam);

  // This is the library's call, not the reset of the double: it puts the scene back to its
  // defaults, with the map off and transmission at 1.
  ASSERT_EQ(QNAudioResetAcousticScene(), QNResult_Ok);
  EXPECT_FALSE(D::Scene().map_enable);
  EXPECT_EQ(D::Scene().transmission.hf, 1.0f);

  // SetScene takes the whole state, so fields not changed here get the defaults of SceneState.
  D::SceneState s;
  s.dispersion.preDelay = 0.5f;
  D::SetScene(s);
  EXPECT_EQ(QNAudioGetAcousticSceneDispersionDefault(&d2), QNResult_Ok);
  EXPECT_EQ(d2.preDelay, 0.5f);
}

// Memory handed out by the library is released with the global ::operator
// delete; AddressSanitizer reports any other pairing, and the leak checker a
// block not handed over.
TEST_F(QNAudioDoubleTest, AcousticMapBelongsToTheCaller) {
  const std::vector<uint8_t> bytes{10, 20, 30, 40, 50};
  D::SetAcousticMap(bytes, 7);

  uint8_t* data = nullptr;
  uint32_t size = 0, version = 0;
  // The first argument is the version that the caller already has. 0 differs from the current 7,
  // so the map is handed over along with its version.
  ASSERT_EQ(QNAudioGetChangedAcousticMap(0, &data, &size, &version), QNResult_Ok);
  EXPECT_EQ(version, 7u);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), bytes);
  ::operator delete(data);

  // A non-null address goes in, and size still holds 5 from above, so the null and 0 checked below
  // must have been written by the call.
  data = reinterpret_cast<uint8_t*>(&size);
  // The caller already has version 7, so no block is handed over and there is nothing to delete.
  ASSERT_EQ(QNAudioGetChangedAcousticMap(7, &data, &size, &version), QNResult_Ok);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);

  // With this switch the same request gives a full block even though the version has not changed,
  // and the caller must then delete it.
  D::SetHandMapWhenUnchanged(true);
  ASSERT_EQ(QNAudioGetChangedAcousticMap(7, &data, &size, &version), QNResult_Ok);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 5u);
  ::operator delete(data);

  D::SetAcousticMap({}, 8);  // an empty map still comes as a block of its own
  ASSERT_EQ(QNAudioGetChangedAcousticMap(7, &data, &size, &version), QNResult_Ok);
  EXPECT_EQ(version, 8u);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(data, nullptr);
  ::operator delete(data);

  EXPECT_EQ(QNAudioGetChangedAcousticMap(0, nullptr, &size, &version), QNResult_InvalidParam);
}

TEST_F(QNAudioDoubleTest, RaycastRequestArraysBelongToTheCaller) {
  QNAudioRaycastRequest a{};
  a.source_id = 3;
  a.image_id = 9;
  a.leg_index = 1;
  a.ray_start = QNVec3f{1, 2, 3};
  a.ray_end = QNVec3f{4, 5, 6};
  QNAudioRaycastRequest b = a;
  b.leg_index = 2;
  // The double takes its own list of requests; the arrays handed out below are made from it.
  D::SetRaycastRequests({a, b});

  for (int round = 0; round < 2; ++round) {  // each call hands out a fresh array
    QNAudioRaycastRequest* requests = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(QNAudioGetSpatialRaycastRequests(&requests, &count), QNResult_Ok);
    ASSERT_EQ(count, 2u);
    ASSERT_NE(requests, nullptr);
    EXPECT_EQ(requests[0].image_id, 9u);
    EXPECT_EQ(requests[1].leg_index, 2u);
    EXPECT_EQ(requests[1].ray_end.z, 6.0f);
    ::operator delete(requests);
  }

  D::SetRaycastRequests({});
  // Starting from a non-null pointer and a count of 5 shows that the call clears both. An empty
  // request list gives null, unlike an empty map, which comes as a block.
  QNAudioRaycastRequest* requests = &a;
  uint32_t count = 5;
  ASSERT_EQ(QNAudioGetSpatialRaycastRequests(&requests, &count), QNResult_Ok);
  EXPECT_EQ(requests, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(QNAudioGetSpatialRaycastRequests(nullptr, &count), QNResult_InvalidParam);
}

TEST_F(QNAudioDoubleTest, RaycastResultsAreCopied) {
  std::vector<QNAudioRaycastResult> results(3);
  for (uint32_t i = 0; i < 3; ++i) {
    results[i].source_id = 1;
    results[i].leg_index = i;
    // The factors are 0, 0.5 and 1, so the last record can be recognised by its 1.
    results[i].obstruction = Obstruction{0.5f * static_cast<float>(i), {1, 1, 1}};
  }
  ASSERT_EQ(QNAudioSetSpatialRaycastResults(results.data(), 3), QNResult_Ok);
  results.clear();  // the library keeps its own copy
  const auto kept = D::RaycastResults();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].leg_index, 2u);
  EXPECT_EQ(kept[2].obstruction.factor, 1.0f);

  // A null array with a count of 2 is refused and leaves the three earlier results in place; with
  // a count of 0 it is valid and clears them.
  EXPECT_EQ(QNAudioSetSpatialRaycastResults(nullptr, 2), QNResult_InvalidParam);
  EXPECT_EQ(D::RaycastResults().size(), 3u);
  ASSERT_EQ(QNAudioSetSpatialRaycastResults(nullptr, 0), QNResult_Ok);
  EXPECT_TRUE(D::RaycastResults().empty());
}

// Follows two pulls from the callback to the released buffers. PullData runs the callback before
// it returns, so the recorder can be checked straight afterwards.
TEST_F(QNAudioDoubleTest, PullCallsTheCallbackWithALentBuffer) {
  PullRecorder rec;
  const uint64_t h = CreateMono(&rec, FillingCallback, 8);
  ASSERT_TRUE(D::PullData(h));
  EXPECT_EQ(rec.pulls, 1);
  EXPECT_EQ(rec.get_result, QNResult_Ok);
  EXPECT_EQ(rec.release_result, QNResult_Ok);
  EXPECT_EQ(rec.last_size, 8u);

  // The new size applies to the next buffer lent; the one already released keeps its 8 bytes.
  ASSERT_TRUE(D::SetOutputBufferSize(h, 4));
  ASSERT_TRUE(D::PullData(h));
  EXPECT_EQ(rec.last_size, 4u);

  const auto released = D::ReleasedBuffers(h);
  ASSERT_EQ(released.size(), 2u);
  const uint8_t u = D::kUnwrittenByte;
  // The handle is 1, so the callback writes ones into the first half: 4 of 8 bytes, then 2 of 4.
  // The rest keeps the marker that the double fills in before lending a buffer.
  EXPECT_EQ(released[0], (std::vector<uint8_t>{1, 1, 1, 1, u, u, u, u}));
  EXPECT_EQ(released[1], (std::vector<uint8_t>{1, 1, u, u}));

  const std::vector<std::string> names = D::CallNames();
  // Skips the create at the front. Calls made from inside the callback are recorded like others,
  // while PullData itself is not, being a control function.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"QNAudioGetOutputBuffer", "QNAudioReleaseOutputBuffer", "QNAudioGetOutputBuffer",
                                      "QNAudioReleaseOutputBuffer"}));
}

TEST_F(QNAudioDoubleTest, OutputBufferErrors) {
  const uint64_t h = CreateMono();
  QNAudioOutputBuffer buf{};
  EXPECT_EQ(QNAudioReleaseOutputBuffer(h), QNAudioResult_OperationUnavailable);  // none lent
  EXPECT_EQ(QNAudioGetOutputBuffer(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(QNAudioGetOutputBuffer(h + 1, &buf), QNAudioResult_HandleNotFound);
  ASSERT_EQ(QNAudioGetOutputBuffer(h, &buf), QNResult_Ok);
  // A second get without a release gives the same memory again, so one release is enough and a
  // single buffer ends up in the list.
  QNAudioOutputBuffer again{};
  ASSERT_EQ(QNAudioGetOutputBuffer(h, &again), QNResult_Ok);  // the same buffer until released
  EXPECT_EQ(again.data, buf.data);
  EXPECT_EQ(QNAudioReleaseOutputBuffer(h), QNResult_Ok);
  EXPECT_EQ(D::ReleasedBuffers(h).size(), 1u);
}

TEST_F(QNAudioDoubleTest, PullAfterDestroyDoesNothing) {
  PullRecorder rec;
  const uint64_t h = CreateMono(&rec);
  ASSERT_EQ(QNAudioStartSound(h), QNResult_Ok);
  ASSERT_EQ(QNAudioStopSound(h), QNResult_Ok);
  ASSERT_TRUE(D::PullData(h));  // a stopped sound can still be pulled by a test
  ASSERT_EQ(QNAudioDestroySound(h), QNResult_Ok);
  // Clearing here means that any call made by one of the refused pulls would be left in the
  // record.
  D::ClearCalls();
  EXPECT_FALSE(D::PullData(h));
  EXPECT_FALSE(D::PullData(h + 1));  // never created
  EXPECT_EQ(rec.pulls, 1);
  EXPECT_TRUE(D::Calls().empty());
}

// Lives on the test's stack and outlasts the sound, so the callback may still write to it after
// the destroy call has returned.
struct SelfDestroying {
  int pulls = 0;
  QNResult destroy_result = -1;
};

// A destroy normally waits until a running callback has finished. Called from within that callback
// it would wait for itself for ever, so it has to return at once. The pull in progress still
// counts as done, and the next one is refused.
TEST_F(QNAudioDoubleTest, DestroyFromInsideTheCallbackDoesNotWaitForItself) {
  SelfDestroying ctx;
  const uint64_t h = CreateMono(&ctx, [](uint64_t handle, void* context) {
    auto* c = static_cast<SelfDestroying*>(context);
    ++c->pulls;
    c->destroy_result = QNAudioDestroySound(handle);
  });
  ASSERT_TRUE(D::PullData(h));
  EXPECT_EQ(ctx.destroy_result, QNResult_Ok);
  EXPECT_FALSE(D::PullData(h));
  EXPECT_EQ(ctx.pulls, 1);
}

struct TraitSink {
  int calls = 0;
  uint64_t handle = 0;
  QNAudioTraitAnalysisTarget target{};
  float value = 0;
};

// Keeps the arguments of the latest call, so a test can check that handle, target and value arrive
// together.
void TraitCallback(uint64_t handle, QNAudioTraitAnalysisTarget target, float value, void* context) {
  auto* s = static_cast<TraitSink*>(context);
  ++s->calls;
  s->handle = handle;
  s->target = target;
  s->value = value;
}

// Follows one analysis from begin to end: no value yet, a value emitted through the callback, a
// value set silently, then the end, after which the handle is no longer accepted.
TEST_F(QNAudioDoubleTest, TraitAnalysisLifecycle) {
  TraitSink sink;
  uint64_t h = 0;
  ASSERT_EQ(
      QNAudioBeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs, TraitCallback, &sink, &h),
      QNResult_Ok);
  EXPECT_EQ(D::RunningTraitAnalysis(QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs), h);
  EXPECT_FALSE(D::RunningTraitAnalysis(QNAudioTraitAnalysisTarget_UserVoicePitch).has_value());

  float value = -1.0f;
  // Before the first value the getter reports that it is not ready and leaves the output at -1.
  EXPECT_EQ(QNAudioGetTraitAnalysis(h, &value), QNAudioResult_OperationNotReady);
  EXPECT_EQ(value, -1.0f);

  // Emitting both calls the callback and stores the value, so the getter returns the same -42.5
  // afterwards.
  ASSERT_TRUE(D::EmitTrait(h, -42.5f));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.handle, h);
  EXPECT_EQ(sink.target, QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs);
  EXPECT_EQ(sink.value, -42.5f);
  ASSERT_EQ(QNAudioGetTraitAnalysis(h, &value), QNResult_Ok);
  EXPECT_EQ(value, -42.5f);
  // Changes what the getter returns without calling the callback; the sink's count is still 1 at
  // the end.
  ASSERT_TRUE(D::SetTraitValue(h, 3.0f));
  ASSERT_EQ(QNAudioGetTraitAnalysis(h, &value), QNResult_Ok);
  EXPECT_EQ(value, 3.0f);
  EXPECT_EQ(QNAudioGetTraitAnalysis(h, nullptr), QNResult_InvalidParam);
  EXPECT_FALSE(D::EmitSpectral(h, {1.0f}, 1, 1));  // the wrong kind
  // Ending a trait analysis as a spectral one is refused as an unknown handle, and the analysis
  // goes on running.
  EXPECT_EQ(QNAudioEndSpectralAnalysis(h), QNAudioResult_HandleNotFound);

  ASSERT_EQ(QNAudioEndTraitAnalysis(h), QNResult_Ok);
  // The record stays readable after the end, marked as ended, although the entry points no longer
  // know the handle.
  EXPECT_TRUE(D::Analysis(h)->ended);
  EXPECT_FALSE(D::EmitTrait(h, 1.0f));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(QNAudioGetTraitAnalysis(h, &value), QNAudioResult_HandleNotFound);
  EXPECT_EQ(QNAudioEndTraitAnalysis(h), QNAudioResult_HandleNotFound);
  EXPECT_FALSE(D::RunningTraitAnalysis(QNAudioTraitAnalysisTarget_UserVoiceLevelDbfs).has_value());
}

TEST_F(QNAudioDoubleTest, BeginChecksItsArguments) {
  uint64_t h = 0;
  // The targets 4 and -1 are refused, so neither a value that is too large nor a negative one can
  // slip through the cast.
  EXPECT_EQ(
      QNAudioBeginTraitAnalysisFromMicCapture(static_cast<QNAudioTraitAnalysisTarget>(4), TraitCallback, nullptr, &h),
      QNResult_InvalidParam);
  EXPECT_EQ(
      QNAudioBeginTraitAnalysisFromMicCapture(static_cast<QNAudioTraitAnalysisTarget>(-1), TraitCallback, nullptr, &h),
      QNResult_InvalidParam);
  EXPECT_EQ(QNAudioBeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget_UserVoicePitch, nullptr, nullptr, &h),
            QNResult_InvalidParam);
  EXPECT_EQ(QNAudioBeginTraitAnalysisFromMicCapture(QNAudioTraitAnalysisTarget_UserVoicePitch, TraitCallback, nullptr,
                                                    nullptr),
            QNResult_InvalidParam);
  const auto spectral_cb = [](uint64_t, QNAudioSpectralAnalysisTarget, QNAudioSpectralAnalysis, void*) {};
  EXPECT_EQ(QNAudioBeginSpectralAnalysisFromMicCapture(static_cast<QNAudioSpectralAnalysisTarget>(1), spectral_cb,
                                                       nullptr, &h),
            QNResult_InvalidParam);
  // None of the refused calls wrote a handle or left an analysis behind.
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(D::AnalysisHandles().empty());
}

// Copies the numbers during the callback, because the record passed to it holds a pointer to them
// and not the numbers themselves.
struct SpectralSink {
  int calls = 0;
  uint32_t inner = 0, outer = 0;
  std::vector<float> copy;
};

TEST_F(QNAudioDoubleTest, SpectralAnalysisHandsAValueRecord) {
  SpectralSink sink;
  uint64_t h = 0;
  ASSERT_EQ(QNAudioBeginSpectralAnalysisFromMicCapture(
                QNAudioSpectralAnalysisTarget_MFCC,
                [](uint64_t, QNAudioSpectralAnalysisTarget target, QNAudioSpectralAnalysis r, void* context) {
                  auto* s = static_cast<SpectralSink*>(context);
                  EXPECT_EQ(target, QNAudioSpectralAnalysisTarget_MFCC);
                  ++s->calls;
                  s->inner = r.inner_count;
                  s->outer = r.outer_count;
                  // Widening to size_t first makes the product of the two 32-bit counts a 64-bit
                  // one where size_t has 64 bits. With counts of 0 the range is empty and so is
                  // the copy.
                  s->copy.assign(r.data, r.data + size_t{r.inner_count} * r.outer_count);
                },
                &sink, &h),
            QNResult_Ok);
  EXPECT_EQ(D::RunningSpectralAnalysis(QNAudioSpectralAnalysisTarget_MFCC), h);
  // 13 * 4 = 52 values, each equal to its index, so the last one read back at index 51 must be 51.
  std::vector<float> data(52);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  ASSERT_TRUE(D::EmitSpectral(h, data, 13, 4));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(sink.inner, 13u);
  EXPECT_EQ(sink.outer, 4u);
  EXPECT_EQ(sink.copy, data);

  QNAudioSpectralAnalysis got{};
  ASSERT_EQ(QNAudioGetSpectralAnalysis(h, &got), QNResult_Ok);
  EXPECT_EQ(got.inner_count, 13u);
  EXPECT_EQ(got.outer_count, 4u);
  EXPECT_EQ(got.data[51], 51.0f);

  ASSERT_TRUE(D::SetSpectralValue(h, {1.0f, 2.0f}, 2, 1));
  // Saves the pointer before the next get overwrites the record, to check that the older data is
  // still there afterwards.
  const float* earlier = got.data;
  ASSERT_EQ(QNAudioGetSpectralAnalysis(h, &got), QNResult_Ok);
  EXPECT_EQ(got.data[1], 2.0f);
  EXPECT_EQ(earlier[51], 51.0f);  // an earlier result stays readable

  // An empty result still reaches the callback, which raises the count to 2. Setting a value above
  // did not call it.
  ASSERT_TRUE(D::EmitSpectral(h, {}, 0, 0));
  EXPECT_EQ(sink.calls, 2);
  EXPECT_TRUE(sink.copy.empty());
  ASSERT_EQ(QNAudioEndSpectralAnalysis(h), QNResult_Ok);
  EXPECT_EQ(QNAudioGetSpectralAnalysis(h, &got), QNAudioResult_HandleNotFound);
  EXPECT_FALSE(D::EmitSpectral(h, data, 13, 4));
}

TEST_F(QNAudioDoubleTest, ResultStringsAreConstantTexts) {
  EXPECT_STREQ(QNAudioGetResultString(QNResult_Ok), "Success");
  EXPECT_STREQ(QNAudioGetResultString(QNAudioResult_HandleNotFound), "Audio: handle not found");
  EXPECT_STREQ(QNAudioGetResultString(QNAudioResult_BufferNotReady), "Audio: buffer not ready");
  EXPECT_STREQ(QNAudioGetResultString(12345), "Unknown result");
  // Compares addresses, not texts: the same code gives the same constant string, so the caller has
  // nothing to free.
  EXPECT_EQ(QNAudioGetResultString(QNResult_InvalidParam), QNAudioGetResultString(QNResult_InvalidParam));
  const auto calls = D::CallsTo("QNAudioGetResultString");
  // The last comparison makes two calls, which brings the total to six. Index 3 is the call with
  // the unknown code 12345.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3].args[0].As<int32_t>(), 12345);
}

}  // namespace
