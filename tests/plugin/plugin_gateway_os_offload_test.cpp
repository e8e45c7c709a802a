/*
 * Drives OsOffloadGateway against a test double of the QNAudio platform and reads back what the
 * gateway asked of it. Tests feed float blocks through the write methods, make the double pull the
 * sound, and compare the 16-bit bytes that come out; a numbered sample stream with a write and a
 * read counter exposes lost, repeated or reordered data. Setters and getters run through tables
 * whose rows name the expected platform call. The double's state is global, so the fixture resets
 * it around each test, and a failure must be armed before the call it should hit.
 */
#include "plugin/plugin_gateway_os_offload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/double/qn_audio_double.h"
#include "plugin_test_support.h"

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;
using kiv_test::PluginLogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reads sample i of a pulled byte buffer (16-bit little-endian).
int16_t SampleAt(const std::vector<uint8_t>& bytes, size_t i) {
  // The two bytes are joined as an int, cut to 16 bits and only then read as signed: 0x00, 0x80
  // gives 0x8000, which is -32768.
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

// An empty buffer passes as well, so a test that must tell silence from no buffer also checks the
// size.
bool AllZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// A stream of distinct samples: sample n of the whole input.
float StreamSample(uint64_t n) { return static_cast<float>(static_cast<int64_t>(n % 2000) - 1000) / 1024.0f; }

// Owns the gateway under test and the position in the sample stream on both sides of the ring.
// Tests that expect a refused write must move `written` back themselves.
class OsOffloadGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { D::Reset(); }
  // The gateway goes first because its destructor still calls the platform; resetting the double
  // before that would leave the breakdown's calls behind for the next test.
  void TearDown() override {
    gateway.reset();
    D::Reset();
  }

  // The defaults must be in the double before the constructor runs, since the gateway asks for
  // them there and sizes its rings from the answer. On a second call the new gateway is built
  // before the assignment destroys the old one, so the old one's breakdown calls come after the
  // new one's query.
  OsOffloadGateway& Make(uint32_t frames, uint32_t min_buffer_bytes = 1024) {
    D::BufferedOutputDefaults defaults;
    defaults.min_buffer_bytes = min_buffer_bytes;
    D::SetBufferedOutputDefaults(defaults);
    gateway = std::make_unique<OsOffloadGateway>(frames);
    this->frames = frames;
    return *gateway;
  }

  // Uses EXPECT rather than ASSERT because a googletest ASSERT can only return from a void
  // function. After a failed creation the test goes on with whatever `id` holds, normally 0.
  uint64_t CreatePoint() {
    uint64_t id = 0;
    EXPECT_EQ(gateway->CreatePointSource(&id), QNResult_Ok);
    return id;
  }
  uint64_t CreateAmbisonic() {
    uint64_t id = 0;
    EXPECT_EQ(gateway->CreateAmbisonicSource(&id), QNResult_Ok);
    return id;
  }

  // The next `frames` samples of the stream (times `channels`).
  std::vector<float> NextBlock(uint32_t channels = 1) {
    // Widening `frames` first makes the product a size_t, not a 32-bit multiplication. `written`
    // counts single samples, so a four-channel block of 256 frames advances it by 1024. It
    // advances even if the gateway then refuses the block.
    std::vector<float> block(size_t{frames} * channels);
    for (float& x : block) x = StreamSample(written++);
    return block;
  }

  // One pull of the sound; the bytes handed back to the platform.
  std::vector<uint8_t> Pull(uint64_t handle) {
    // Pulling makes the platform double run the gateway's callback; the newest released buffer is
    // the one that callback filled. The result is empty when nothing has been released for this
    // sound.
    EXPECT_TRUE(D::PullData(handle));
    const auto released = D::ReleasedBuffers(handle);
    return released.empty() ? std::vector<uint8_t>{} : released.back();
  }

  // Checks that a pulled buffer holds the next samples of the stream.
  void ExpectStream(const std::vector<uint8_t>& bytes) {
    // The expected value goes through the gateway's own ConvertSample, so this checks order and
    // position, not the conversion, which has a table of its own. Sample 0 is -1000/1024 and comes
    // out as -31999; its neighbour is about 32 steps away, so a shift by one sample shows. An
    // ASSERT failing here leaves only this helper, and the test carries on.
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      ASSERT_EQ(SampleAt(bytes, i), OsOffloadGateway::ConvertSample(StreamSample(read++))) << "sample " << i;
    }
  }

  // Held by pointer so that a test can end the gateway early with reset() and look at what the
  // platform still holds.
  std::unique_ptr<OsOffloadGateway> gateway;
  uint32_t frames = 0;
  // Number of the next sample to be generated for input; it runs on across blocks and sounds of
  // one test.
  uint64_t written = 0;
  // Number of the next sample expected out of a pull. Pulls of silence are checked with AllZero
  // instead and leave it where it is, just as they leave the ring.
  uint64_t read = 0;
};

// ---------------------------------------------------------------------------
// Construction and ring sizes

struct RingSizeCase {
  uint32_t frames;
  // What the platform reports as its minimum mono buffer, in bytes; it may be odd.
  uint32_t min_buffer_bytes;
  // The same value as the gateway keeps it, rounded up to a whole 16-bit sample.
  uint32_t min_buf_size;
  uint32_t point_ring;
  uint32_t ambisonic_ring;
};

// The expected ring is eight times the larger of one pull and one input block, in bytes. For 256
// frames and a pull of 1024, the block is 512, so the point ring is 8 x 1024 = 8192. The ambisonic
// ring has four channels in both terms and is four times that, 32768.
TEST_F(OsOffloadGatewayTest, RingSizesFollowThePullAndTheBlock) {
  const RingSizeCase cases[] = {
      {256, 1024, 1024, 8192, 32768},  // the pull is the larger term
      {256, 100, 100, 4096, 16384},    // the block is the larger term
      {480, 960, 960, 7680, 30720},    // both equal
      {256, 1023, 1024, 8192, 32768},  // an odd pull is rounded up to whole samples
      {1, 1, 2, 16, 64},
  };
  for (const RingSizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "frames " << c.frames << " min " << c.min_buffer_bytes);
    // Each row needs a new gateway, because the sizes are settled at construction.
    Make(c.frames, c.min_buffer_bytes);
    EXPECT_EQ(gateway->GetMinBufferSize(), c.min_buf_size);
    EXPECT_EQ(gateway->PointSourceRingSize(), c.point_ring);
    EXPECT_EQ(gateway->AmbisonicRingSize(), c.ambisonic_ring);
  }
}

// One query at construction serves both kinds of sound. The ambisonic pull is not asked for but
// taken as four times the mono one, which is why a second query would be an error here.
TEST_F(OsOffloadGatewayTest, QueriesTheBufferedOutputDefaultsOnceForMono) {
  Make(256);
  const auto calls = D::CallsTo("QNAudioGetBufferedOutputDefaults");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].As<uint32_t>(), 1u);
  EXPECT_EQ(calls[0].args[1].As<uint32_t>(), 48000u);
  EXPECT_EQ(calls[0].args[2].As<float>(), 1.0f);
  EXPECT_TRUE(calls[0].args[3].IsNull());
  EXPECT_TRUE(calls[0].args[4].IsNull());
  // The last argument is where the answer goes, so it alone of the final three must point
  // somewhere.
  EXPECT_FALSE(calls[0].args[5].IsNull());
}

TEST_F(OsOffloadGatewayTest, FailedDefaultsQueryCountsAsNoMinimumAndIsLogged) {
  // The capture has to exist before Make, or the constructor's message would be missed.
  PluginLogCapture log;
  D::FailNext("QNAudioGetBufferedOutputDefaults", QNResult_UnspecifiedFailure);
  Make(256);
  EXPECT_EQ(gateway->GetMinBufferSize(), 0u);
  // With a minimum of 0 the input block decides the ring: 256 samples of 2 bytes are 512, and with
  // four channels 2048.
  EXPECT_EQ(gateway->PointSourceRingSize(), 8u * 512u);
  EXPECT_EQ(gateway->AmbisonicRingSize(), 8u * 2048u);
  EXPECT_EQ(log.Count(Error, "Plugin Hub could not get the buffered output defaults: QNResult_UnspecifiedFailure"),
            1)
      << "lines: " << log.Lines().size();
}

// Creation is judged by the state the double recorded for each handle, not by return codes alone.
TEST_F(OsOffloadGatewayTest, CreatesMonoAndAmbisonicSoundsWithTheirFormats) {
  Make(256);
  const uint64_t point = CreatePoint();
  const uint64_t ambisonic = CreateAmbisonic();
  const auto p = D::Sound(point);
  const auto a = D::Sound(ambisonic);
  // Both lookups must have found a sound before anything below dereferences them.
  ASSERT_TRUE(p && a);
  EXPECT_EQ(p->format.channel_count, 1u);
  EXPECT_EQ(p->format.layout, QNAudioChannelLayout_Mono);
  // A point source's buffer is the platform minimum itself; the ambisonic one further down is 4 x
  // 1024 = 4096 bytes.
  EXPECT_EQ(p->buffer_bytes, 1024u);
  EXPECT_TRUE(p->parameters.spatial_enabled);
  EXPECT_TRUE(p->started);
  EXPECT_EQ(p->callback, &OsOffloadGateway::DataNeededCallback);
  ASSERT_NE(p->context, nullptr);
  EXPECT_NE(p->context, a->context) << "every sound has a context of its own";
  EXPECT_EQ(a->format.channel_count, 4u);
  EXPECT_EQ(a->format.layout, QNAudioChannelLayout_Ambisonic);
  EXPECT_EQ(a->format.bits_per_sample, 16u);
  EXPECT_EQ(a->buffer_bytes, 4096u);
  EXPECT_FALSE(a->parameters.spatial_enabled);  // no spatial enable for an ambisonic sound
  EXPECT_TRUE(a->started);
  // Counts over both creations, so the single call belongs to the point source.
  EXPECT_EQ(D::CallCount("QNAudioSetSpatialSoundEnable"), 1u);

  uint64_t* null_id = nullptr;
  EXPECT_EQ(gateway->CreatePointSource(null_id), QNResult_InvalidParam);
}

// Every failure of creation: the code, the message, and no sound left behind.
struct CreateFailureCase {
  bool ambisonic;
  // For a null entry the test makes the ring impossible through the reported minimum instead. In
  // the ambisonic row 4 x 0x3FFFFFFE is 0xFFFFFFF8, just below 2^32, so the pull size does not
  // overflow and the failure comes from the ring.
  const char* fail;  // platform call made to fail, or null for a ring that cannot be allocated
  QNResult expected;
  const char* message;
  // Whether the platform had already handed out a handle when the step failed. If so, the gateway
  // has to take that sound back; if not, there must be no handle at all.
  bool sound_created;
};

// Each row breaks one step of creation and then looks for leftovers in three places: the caller's
// identifier, the platform's sounds and the gateway's own table of sounds to end.
TEST_F(OsOffloadGatewayTest, FailedCreationLeavesNoSoundAndNoRing) {
  const CreateFailureCase cases[] = {
      {false, "QNAudioCreateSoundWithBufferedOutput", QNAudioResult_InvalidBufferSize,
       "Plugin Hub had error when creating buffered output", false},
      {false, "QNAudioSetSpatialSoundEnable", QNAudioResult_HandleNotFound,
       "Plugin Hub had error when enabling spatialization for point source", true},
      {false, "QNAudioStartSound", QNResult_UnspecifiedFailure,
       "Plugin Hub had error when starting sound for point source", true},
      {false, nullptr, QNResult_AllocFailed, "Plugin Hub had error when allocating ring buffer for point source",
       true},
      {true, "QNAudioCreateSoundWithBufferedOutput", QNAudioResult_InvalidChannelCount,
       "Plugin Hub had error when creating buffered output for ambisonic source", false},
      {true, "QNAudioStartSound", QNResult_UnspecifiedFailure,
       "Plugin Hub had error when starting sound for ambisonic source", true},
      {true, nullptr, QNResult_AllocFailed, "Plugin Hub had error when allocating ring buffer for ambisonic source",
       true},
  };
  for (const CreateFailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    // Clears the sounds of the row before; otherwise the handle count below would include them.
    D::Reset();
    PluginLogCapture log;
    // A ring of 8 x 0x7FFFFFFE bytes cannot exist; for the ambisonic case the
    // pull itself still fits 32 bits.
    Make(256, c.fail != nullptr ? 1024u : (c.ambisonic ? 0x3FFFFFFEu : 0x7FFFFFFEu));
    // Armed after Make so that it is pending for the creation call that follows.
    if (c.fail != nullptr) D::FailNext(c.fail, c.expected);
    // An arbitrary starting value: if it is still there afterwards, a failed creation did not
    // write to the output.
    uint64_t id = 77;
    const QNResult result = c.ambisonic ? gateway->CreateAmbisonicSource(&id) : gateway->CreatePointSource(&id);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(id, 77u) << "no identifier reaches the caller";
    EXPECT_EQ(log.Count(Error, c.message), 1);
    const auto handles = D::SoundHandles();
    ASSERT_EQ(handles.size(), c.sound_created ? 1u : 0u);
    if (c.sound_created) {
      EXPECT_TRUE(D::Sound(handles[0])->destroyed) << "the sound is not leaked";
      EXPECT_FALSE(D::PullData(handles[0]));
      // Forgets the calls made while creating and giving up the sound, so that the counts below
      // belong to the gateway's destructor alone. A stop or destroy seen there would mean the
      // gateway still listed the abandoned sound.
      D::ClearCalls();
      gateway.reset();
      EXPECT_EQ(D::CallCount("QNAudioStopSound"), 0u) << "nothing is left for the breakdown";
      EXPECT_EQ(D::CallCount("QNAudioDestroySound"), 0u);
    }
  }
}

// Starting is made to fail so that a sound exists and must be given up; the last two platform
// calls then show how. Stopping comes before destroying, as the handle is gone afterwards.
TEST_F(OsOffloadGatewayTest, AbandonedSoundIsStoppedThenDestroyed) {
  Make(256);
  D::FailNext("QNAudioStartSound", QNResult_UnspecifiedFailure);
  uint64_t id = 0;
  ASSERT_EQ(gateway->CreatePointSource(&id), QNResult_UnspecifiedFailure);
  const auto names = D::CallNames();
  // Keeps `size() - 2` from wrapping below zero if too few calls were recorded.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "QNAudioStopSound");
  EXPECT_EQ(names.back(), "QNAudioDestroySound");
}

// ---------------------------------------------------------------------------
// The producer: conversion, free space, wrap-around

TEST_F(OsOffloadGatewayTest, ConvertsTo16BitWithClampingAndTruncation) {
  // The scale is 32767 and the fraction is cut towards zero: 0.5 gives 16383.5 and becomes 16383,
  // and -1.00001 gives about -32767.3 and becomes -32767. Therefore -1.0 maps to -32767, and
  // -32768 appears only for inputs further out, such as -3.0 or minus infinity. NaN of either sign
  // becomes 0.
  const struct {
    float x;
    int16_t sample;
  } cases[] = {
      {1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},   {-0.5f, -16383}, {2.0f, 32767},
      {-3.0f, -32768}, {0.0f, 0},      {-0.0f, 0},      {1e-6f, 0},      {-1e-6f, 0},
      {kNaN, 0},      {-kNaN, 0},      {kInf, 32767},   {-kInf, -32768}, {-1.00001f, -32767},
  };
  for (const auto& c : cases) EXPECT_EQ(OsOffloadGateway::ConvertSample(c.x), c.sample) << "x = " << c.x;
}

TEST_F(OsOffloadGatewayTest, QueuedSamplesReachThePullAsLittleEndian16Bit) {
  // Four samples of 2 bytes make a block exactly as large as the 8-byte pull, so one write
  // satisfies one pull.
  Make(4, 8);  // a pull of four samples
  const uint64_t h = CreatePoint();
  const float block[4] = {1.0f, -3.0f, kNaN, 0.5f};
  ASSERT_EQ(gateway->WritePointSourceInput(h, block), QNResult_Ok);
  const std::vector<uint8_t> pulled = Pull(h);
  // The samples are 32767 (0x7FFF), -32768 (0x8000), 0 and 16383 (0x3FFF), each with its low byte
  // first.
  EXPECT_EQ(pulled, (std::vector<uint8_t>{0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x3F}));

  ASSERT_EQ(gateway->WritePointSourceInput(h, nullptr), QNResult_Ok);  // a null block queues silence
  const std::vector<uint8_t> silence = Pull(h);
  // The size is checked separately because AllZero would also accept an empty buffer.
  EXPECT_EQ(silence.size(), 8u);
  EXPECT_TRUE(AllZero(silence));
}

// A block is taken only if the free space is strictly larger than the block, so the ring never
// becomes completely full.
TEST_F(OsOffloadGatewayTest, WriteIsRefusedUnlessItFitsWithASampleToSpare) {
  PluginLogCapture log;
  Make(256);  // 8192-byte ring, 512-byte blocks
  const uint64_t h = CreatePoint();
  // The temporary vector lives until the end of the full expression, so its data stays valid for
  // the duration of the write.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok) << i;
  // 7680 bytes queued, 512 free: a 512-byte block would fill the ring completely.
  const std::vector<float> dropped = NextBlock();
  EXPECT_EQ(gateway->WritePointSourceInput(h, dropped.data()), QNAudioResult_BufferNotReady);
  EXPECT_EQ(log.Count(Error,
                      "WritePointSourceInput had buffer overrun. incoming_data_size:512 ring_bufsize:8192 "
                      "ring_write:7680 ring_read:0"),
            1);
  // Takes the counter back from 4096 to 3840, so the next block generated carries the same sample
  // numbers as the refused one and the stream has no gap.
  written -= frames;  // the dropped block is not in the ring

  // The ring is unchanged: the queue still holds exactly the 15 blocks.
  for (int i = 0; i < 7; ++i) ExpectStream(Pull(h));  // 7 x 1024 bytes
  const std::vector<uint8_t> rest = Pull(h);               // 512 left: an underrun
  // The short pull must not use up the 512 bytes it found. They are still expected at the front of
  // the next full pull.
  EXPECT_TRUE(AllZero(rest));
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  ExpectStream(Pull(h));  // the 512 left over and the new block, in order
}

// Fills the ring to its limit and drains part of it, again and again. A 384-byte block does not
// divide 8192: 21 blocks end at byte 8064, and the next one has to be split, 128 bytes before the
// end and 256 after it.
TEST_F(OsOffloadGatewayTest, WritesAndPullsWrapAroundTheRingEnd) {
  Make(192);  // 384-byte blocks in an 8192-byte ring
  const uint64_t h = CreatePoint();
  // Producer and consumer block sizes do not divide the ring, so both cross
  // its end in different places over a few laps.
  for (int lap = 0; lap < 100; ++lap) {
    // Writes until the gateway refuses. The first lap takes 21 blocks; each later one takes 8,
    // because three pulls free 3072 bytes, which is 8 x 384.
    while (gateway->WritePointSourceInput(h, NextBlock().data()) == QNResult_Ok) {
    }
    // Only the last block of the loop was refused, so one block is taken back.
    written -= frames;
    for (int i = 0; i < 3; ++i) ExpectStream(Pull(h));
  }
  // ExpectStream accepts an empty buffer without comparing anything, so this bound proves that
  // data really flowed. A full run reads 100 x 3 x 512 = 153600 samples, well over the 40960 of
  // ten laps.
  EXPECT_GT(read, 10u * 8192u / 2u);
}

// Covers the four-channel path and the check that a write method matches the kind of sound, in
// both directions.
TEST_F(OsOffloadGatewayTest, AmbisonicWriteTakesFourInterleavedChannels) {
  Make(256);
  const uint64_t h = CreateAmbisonic();
  const uint64_t mono = CreatePoint();
  // One block is 256 x 4 samples, 2048 bytes after conversion, so two of them fill a 4096-byte
  // pull.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(gateway->ProcessAmbisonicSourceInput(h, NextBlock(4).data()), QNResult_Ok);
  ExpectStream(Pull(h));  // one pull of 4096 bytes: both blocks
  EXPECT_EQ(D::ReleasedBuffers(h).back().size(), 4096u);

  PluginLogCapture log;
  // The identifier is known but of the wrong kind, which is reported with a different code from an
  // unknown one.
  EXPECT_EQ(gateway->ProcessAmbisonicSourceInput(mono, NextBlock(4).data()), QNAudioResult_InternalConfigError);
  EXPECT_EQ(log.Count(Error, "ProcessAmbisonicSourceInput id: " + std::to_string(mono) +
                                 " id'd non-ambisonic ring buffer"),
            1);
  // A mono block in the four-channel ring would shift every later frame's channels.
  EXPECT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNAudioResult_InternalConfigError);
  EXPECT_EQ(log.Count(Error, "WritePointSourceInput id: " + std::to_string(h) + " id'd ambisonic ring buffer"), 1);
}

TEST_F(OsOffloadGatewayTest, InputForAnUnknownIdentifierIsRefused) {
  PluginLogCapture log;
  Make(256);
  // Sized for four channels, the larger need of the two calls.
  const std::vector<float> block(4 * 256, 0.25f);
  EXPECT_EQ(gateway->WritePointSourceInput(42, block.data()), QNAudioResult_HandleNotFound);
  EXPECT_EQ(gateway->ProcessAmbisonicSourceInput(43, block.data()), QNAudioResult_HandleNotFound);
  EXPECT_EQ(log.Count(Error, "WritePointSourceInput got an invalid id: 42"), 1);
  EXPECT_EQ(log.Count(Error, "ProcessAmbisonicSourceInput got an invalid id: 43"), 1);
}

// ---------------------------------------------------------------------------
// The consumer

TEST_F(OsOffloadGatewayTest, PullCopiesAFullBufferOrFillsSilence) {
  Make(250);  // 500-byte blocks, 1024-byte pulls
  const uint64_t h = CreatePoint();
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);  // 1000 bytes queued

  PluginLogCapture log;
  // Two blocks make 1000 bytes, 24 short of the 1024 that the pull wants.
  const std::vector<uint8_t> short_pull = Pull(h);
  EXPECT_EQ(short_pull.size(), 1024u);
  EXPECT_TRUE(AllZero(short_pull));
  EXPECT_EQ(log.Count(Error, "PluginHub OsOffload RingBuf Underrun. write:1000 read:0 size:1024 handle:" +
                                 std::to_string(h)),
            1);

  // Raises the queue to 1500 bytes, so the next pull takes both earlier blocks and the first 24
  // bytes of this one.
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  const std::vector<uint8_t> full = Pull(h);  // the ring kept its contents: they come first
  EXPECT_EQ(full.size(), 1024u);
  ExpectStream(full);
}

// The platform may hand out a buffer of another size than agreed. The gateway then fills that
// whole buffer with zeros and does not move the read position.
TEST_F(OsOffloadGatewayTest, PullOfAnUnexpectedSizeIsSilenceAndKeepsTheRing) {
  Make(256);
  const uint64_t h = CreatePoint();
  const uint64_t a = CreateAmbisonic();
  // Queues 2048 bytes, exactly what the oversized pull below asks for. The silence is therefore
  // due to the size mismatch and not to a lack of data.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  PluginLogCapture log;
  ASSERT_TRUE(D::SetOutputBufferSize(h, 2048));
  const std::vector<uint8_t> wrong = Pull(h);
  EXPECT_EQ(wrong.size(), 2048u);
  EXPECT_TRUE(AllZero(wrong));
  EXPECT_EQ(log.Count(Error, "DataNeededCallback got min_buf_size 1024 != out_buf.size 2048. handle: " +
                                 std::to_string(h) + ", is_ambisonic: 0"),
            1);
  // The reverse case, a buffer smaller than expected. This ring is empty too, but the message
  // required is the one about the size.
  ASSERT_TRUE(D::SetOutputBufferSize(a, 1024));
  EXPECT_TRUE(AllZero(Pull(a)));
  EXPECT_EQ(log.Count(Error, "DataNeededCallback got min_buf_size 4096 != out_buf.size 1024. handle: " +
                                 std::to_string(a) + ", is_ambisonic: 1"),
            1);
  // With the agreed size back, the stream resumes at its very first sample.
  ASSERT_TRUE(D::SetOutputBufferSize(h, 1024));
  ExpectStream(Pull(h));
}

// Covers the two early exits of the callback, in which there is no buffer to fill and so none to
// give back.
TEST_F(OsOffloadGatewayTest, PullForAnUnknownHandleOrWithoutABufferReleasesNothing) {
  Make(256);
  const uint64_t h = CreatePoint();
  PluginLogCapture log;
  D::ClearCalls();
  // Calls the callback directly with a real context and a handle the gateway never created, since
  // the double pulls only sounds that it knows.
  OsOffloadGateway::DataNeededCallback(h + 100, D::Sound(h)->context);
  EXPECT_EQ(log.Count(Error, "DataNeededCallback got an invalid handle: " + std::to_string(h + 100)), 1);
  EXPECT_TRUE(D::Calls().empty()) << "no buffer is asked for";

  D::FailNext("QNAudioGetOutputBuffer", QNAudioResult_BufferNotReady);
  // The pull itself counts as done because the sound exists; only the callback's request for a
  // buffer fails.
  EXPECT_TRUE(D::PullData(h));
  EXPECT_EQ(log.Count(Error, "DataNeededCallback couldn't get a buffer. handle: " + std::to_string(h)), 1);
  EXPECT_EQ(D::CallCount("QNAudioReleaseOutputBuffer"), 0u);
}

// ---------------------------------------------------------------------------
// Destruction of sounds and of the gateway

TEST_F(OsOffloadGatewayTest, DestroyPointSourceStopsThenDestroysAndDropsTheRing) {
  PluginLogCapture log;
  Make(256);
  const uint64_t h = CreatePoint();
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  // Drops the calls from construction and creation, so the exact list below holds only those of
  // the destroy.
  D::ClearCalls();
  D::FailNext("QNAudioStopSound", QNResult_UnspecifiedFailure);
  EXPECT_EQ(gateway->DestroyPointSource(h), QNResult_Ok);
  EXPECT_EQ(D::CallNames(), (std::vector<std::string>{"QNAudioStopSound", "QNAudioDestroySound"}));
  EXPECT_EQ(log.Count(Error, "Plugin Hub error stopping sound during breakdown: QNResult_UnspecifiedFailure"), 1);
  // Once destroyed the platform pulls no more, and the ring is gone.
  EXPECT_FALSE(D::PullData(h));
  // The refusal as an unknown identifier shows that the ring left the gateway's table along with
  // the sound.
  EXPECT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNAudioResult_HandleNotFound);
  // A handle the platform no longer knows: its code comes back.
  EXPECT_EQ(gateway->DestroyPointSource(h), QNAudioResult_HandleNotFound);
  EXPECT_EQ(log.Count(Error, "Plugin Hub had error when destroying sound"), 1);
}

// If the platform refuses the destroy, it still has the sound and may pull it, so the ring must
// stay usable.
TEST_F(OsOffloadGatewayTest, FailedDestroyKeepsTheRing) {
  PluginLogCapture log;
  Make(256);
  const uint64_t h = CreatePoint();
  D::FailNext("QNAudioDestroySound", QNResult_UnspecifiedFailure);
  EXPECT_EQ(gateway->DestroyPointSource(h), QNResult_UnspecifiedFailure);
  EXPECT_EQ(log.Count(Error, "Plugin Hub had error when destroying sound"), 1);
  // Two 512-byte blocks are needed for one 1024-byte pull. The data coming through proves that
  // writer and callback still reach the same ring.
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  ASSERT_EQ(gateway->WritePointSourceInput(h, NextBlock().data()), QNResult_Ok);
  ExpectStream(Pull(h));
}

// Unlike a point source, an ambisonic one is destroyed with a single platform call.
TEST_F(OsOffloadGatewayTest, DestroyAmbisonicSourceDoesNotStopTheSound) {
  PluginLogCapture log;
  Make(256);
  const uint64_t a = CreateAmbisonic();
  const uint64_t b = CreateAmbisonic();
  D::ClearCalls();
  EXPECT_EQ(gateway->DestroyAmbisonicSource(a), QNResult_Ok);
  EXPECT_EQ(D::CallNames(), (std::vector<std::string>{"QNAudioDestroySound"}));
  EXPECT_FALSE(D::PullData(a));
  D::FailNext("QNAudioDestroySound", QNAudioResult_HandleNotFound);
  EXPECT_EQ(gateway->DestroyAmbisonicSource(b), QNAudioResult_HandleNotFound);
  EXPECT_EQ(log.Count(Error, "Plugin Hub had error when destroying ambisonic sound"), 1);
  // A null block is valid input that queues silence, so success here depends only on the ring
  // still being there.
  EXPECT_EQ(gateway->ProcessAmbisonicSourceInput(b, nullptr), QNResult_Ok) << "its ring stays";
}

// How a sound comes to be held by the platform when the gateway goes: its
// destroy is refused at the breakdown, and maybe before.
struct KeptSoundCase {
  const char* name;
  // Selects the kind of source, and with it the write and destroy methods and the size of a pull.
  bool ambisonic;
  // What happened to the sound before the gateway went: nothing, an explicit destroy that was
  // refused, or a creation that failed and whose clean-up was refused as well.
  enum { kAtBreakdownOnly, kAlsoByDestroySource, kAbandonedAtCreation } history;
};

// The platform refuses to destroy a sound and pulls it after the gateway is
// gone: the pulls get silence of the full size and reach no freed memory.
TEST_F(OsOffloadGatewayTest, SoundKeptByThePlatformPullsSilenceOnceTheGatewayIsGone) {
  const KeptSoundCase cases[] = {
      {"point source", false, KeptSoundCase::kAtBreakdownOnly},
      {"ambisonic source", true, KeptSoundCase::kAtBreakdownOnly},
      {"point source whose destroy was refused before", false, KeptSoundCase::kAlsoByDestroySource},
      {"ambisonic source whose destroy was refused before", true, KeptSoundCase::kAlsoByDestroySource},
      {"sound abandoned at creation", false, KeptSoundCase::kAbandonedAtCreation},
  };
  for (const KeptSoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left a sound and its released buffers in the double; they must not be
    // mistaken for this row's.
    D::Reset();
    Make(256);
    uint64_t h = 0;
    if (c.history == KeptSoundCase::kAbandonedAtCreation) {
      // Two failures are armed together: the start fails, so creation gives up, and the clean-up's
      // destroy fails, so the platform keeps the sound.
      D::FailNext("QNAudioStartSound", QNResult_UnspecifiedFailure);
      D::FailNext("QNAudioDestroySound", QNResult_UnspecifiedFailure);
      ASSERT_EQ(gateway->CreatePointSource(&h), QNResult_UnspecifiedFailure);
      // A failed creation does not return the identifier, so the handle is taken from the
      // platform's side.
      h = D::SoundHandles().back();
    } else {
      h = c.ambisonic ? CreateAmbisonic() : CreatePoint();
    }
    // Queued input a pull would copy, were the ring still reached.
    const uint32_t channels = c.ambisonic ? 4 : 1;
    // Six blocks hold exactly three pulls: 6 x 512 = 3 x 1024 bytes for a point source, and four
    // times both for an ambisonic one. Each pull below would therefore bring audible data if it
    // reached the ring. The results are ignored because the gateway does not know a sound
    // abandoned at creation.
    for (int i = 0; i < 6; ++i) {
      const std::vector<float> block = NextBlock(channels);
      if (c.ambisonic) {
        gateway->ProcessAmbisonicSourceInput(h, block.data());
      } else {
        gateway->WritePointSourceInput(h, block.data());
      }
    }
    if (c.history == KeptSoundCase::kAlsoByDestroySource) {
      D::FailNext("QNAudioDestroySound", QNResult_UnspecifiedFailure);
      ASSERT_EQ(c.ambisonic ? gateway->DestroyAmbisonicSource(h) : gateway->DestroyPointSource(h),
                QNResult_UnspecifiedFailure);
    }

    // The refusal has to last through the whole destructor, however often it tries; it is lifted
    // straight afterwards so that the test can end the sound itself.
    D::FailAlways("QNAudioDestroySound", 1);
    gateway.reset();
    D::ClearFailures();
    ASSERT_FALSE(D::Sound(h)->destroyed);

    // Created only now, so the errors logged by the breakdown do not count against the pulls.
    PluginLogCapture log;
    for (int pull = 0; pull < 3; ++pull) {
      ASSERT_TRUE(D::PullData(h));
      const std::vector<uint8_t> bytes = D::ReleasedBuffers(h).back();
      // Silence must still have the agreed size, although the gateway that worked it out no longer
      // exists.
      EXPECT_EQ(bytes.size(), c.ambisonic ? 4096u : 1024u);
      EXPECT_TRUE(AllZero(bytes)) << "pull " << pull;
    }
    EXPECT_TRUE(log.Lines().empty()) << "a kept sound's pulls are not logged";
    // Once the platform lets the sound go, it pulls no more.
    EXPECT_EQ(QNAudioDestroySound(h), QNResult_Ok);
    EXPECT_FALSE(D::PullData(h));
  }
}

// The scene is reset once, then each sound is stopped and destroyed before the next one is
// touched. No failure along the way may cut this short.
TEST_F(OsOffloadGatewayTest, DestructionResetsTheSceneThenEndsEverySoundInAscendingHandleOrder) {
  PluginLogCapture log;
  Make(256);
  // Handles are given out as 50, 10, 11, so ascending order differs from creation order and the
  // two cannot be confused.
  D::SetNextSoundHandle(50);
  const uint64_t late = CreatePoint();
  D::SetNextSoundHandle(10);
  const uint64_t early = CreateAmbisonic();
  const uint64_t middle = CreatePoint();
  ASSERT_EQ(early, 10u);
  ASSERT_EQ(middle, 11u);
  ASSERT_EQ(late, 50u);
  D::ClearCalls();
  D::FailNext("QNAudioResetAcousticScene", QNResult_UnspecifiedFailure);
  // Fails the stops for 10 and 11 and the destroys for all three sounds; the expected call list
  // still holds every call.
  D::FailNext("QNAudioStopSound", QNAudioResult_HandleNotFound, 2);
  D::FailNext("QNAudioDestroySound", QNResult_UnspecifiedFailure, 3);
  gateway.reset();

  const auto calls = D::Calls();
  std::vector<std::pair<std::string, uint64_t>> seen;
  for (const auto& call : calls) {
    // The scene reset takes no arguments and is entered with 0 in place of a handle.
    seen.emplace_back(call.name, call.args.empty() ? 0 : call.args[0].As<uint64_t>());
  }
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"QNAudioResetAcousticScene", 0}, {"QNAudioStopSound", 10}, {"QNAudioDestroySound", 10},
      {"QNAudioStopSound", 11},         {"QNAudioDestroySound", 11}, {"QNAudioStopSound", 50},
      {"QNAudioDestroySound", 50},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log.Count(Error, "Plugin Hub error resetting acoustic Scene on breakdown: QNResult_UnspecifiedFailure"),
            1);
  // Two stops and three destroys fail, yet each message is expected once for the breakdown, not
  // once per sound.
  EXPECT_EQ(log.Count(Error, "Plugin Hub error stopping sound during breakdown: QNAudioResult_HandleNotFound"), 1);
  EXPECT_EQ(log.Count(Error, "Plugin Hub error destroying sound during breakdown: QNResult_UnspecifiedFailure"), 1);
}

// ---------------------------------------------------------------------------
// Parameters: one table of operations and the platform call each one makes

template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// These constants have file scope so that their addresses stay fixed: the tables store pointers to
// them and the tests compare those with what the platform received. Fields within a record mostly
// differ, so a swapped field changes the bytes.
const float kGain = 0.375f;
const bool kTrue = true;
const QNVec3f kPosition{1.5f, -2.0f, 3.25f};
const QNQuaternionf kRotation{0.0f, 0.6f, 0.0f, 0.8f};
const Obstruction kLeftEar{0.25f, {1.0f, 2.0f, 3.0f}};
// Differs from the left ear in factor and in the sign of each coordinate, so exchanged ears would
// be noticed.
const Obstruction kRightEar{0.75f, {-1.0f, -2.0f, -3.0f}};
const MultibandLevel kLevel{0.5f, 0.25f, 0.125f, 0.0625f};
const DistanceProperties kDistance{2.0f, 40.0f, 0.5f};
const DualConeRadiationProperties kRadiation{30.0f, 90.0f, {0.5f, 0.4f, 0.3f, 0.2f}};
const DispersionProperties kDispersion{{0.3f, 0.9f, 0.8f, 0.7f}, 0.02f};
const ReverbProperties kReverb{{0.2f, 0.9f, 0.8f, 0.7f}, 0.04f, 1.1f, 1.2f, 0.5f};

// A setter of the gateway, the platform call it makes, and what that call receives.
struct SetterCase {
  const char* operation;
  const char* platform;
  bool handle;   // the sound handle comes first
  bool channel;  // then channel 0
  // Wraps one gateway method behind a common signature; scene-wide operations ignore the handle
  // passed to them.
  std::function<QNResult(OsOffloadGateway&, uint64_t)> call;
  std::vector<std::vector<uint8_t>> value_bytes;  // the remaining arguments' bytes
  // Empty for arguments passed by value, which have no address to compare. Otherwise it runs
  // parallel to `value_bytes`, one entry per argument.
  std::vector<const void*> caller_records;        // the caller's records for pointer arguments
  bool copied;                                    // pointer arguments point to the gateway's own copies
};

std::vector<SetterCase> SetterCases() {
  using G = OsOffloadGateway;
  // The rows follow one pattern: QNVec3f and QNQuaternionf records go to the platform by the
  // caller's own pointer, while the gateway's own record types, such as MultibandLevel, arrive as
  // a copy and have `copied` set.
  return {
      {"SetAcousticSceneMapEnable", "QNAudioSetAcousticSceneMapEnable", false, false,
       [](G& g, uint64_t) { return g.SetAcousticSceneMapEnable(true); }, {BytesOf(true)}, {}, false},
      {"SetAcousticSceneTransmissionDefault", "QNAudioSetAcousticSceneTransmissionDefault", false, false,
       [](G& g, uint64_t) { return g.SetAcousticSceneTransmissionDefault(kLevel); }, {BytesOf(kLevel)}, {&kLevel},
       true},
      {"SetAcousticSceneDispersionDefault", "QNAudioSetAcousticSceneDispersionDefault", false, false,
       [](G& g, uint64_t) { return g.SetAcousticSceneDispersionDefault(kDispersion); }, {BytesOf(kDispersion)},
       {&kDispersion}, true},
      {"SetAcousticSceneReverbDefault", "QNAudioSetAcousticSceneReverbDefault", false, false,
       [](G& g, uint64_t) { return g.SetAcousticSceneReverbDefault(kReverb); }, {BytesOf(kReverb)}, {&kReverb},
       true},
      {"SetPointSourceGain", "QNAudioSetSoundVolumeLinear", true, false,
       [](G& g, uint64_t h) { return g.SetPointSourceGain(h, kGain); }, {BytesOf(kGain)}, {}, false},
      {"SetPointSourceHeadRelative", "QNAudioSetSpatialSoundHeadRelative", true, false,
       [](G& g, uint64_t h) { return g.SetPointSourceHeadRelative(h, kTrue); }, {BytesOf(kTrue)}, {}, false},
      {"SetPointSourcePosition", "QNAudioSetSpatialSoundPosition", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourcePosition(h, kPosition); }, {BytesOf(kPosition)}, {&kPosition},
       false},
      {"SetPointSourceOrientation", "QNAudioSetSpatialSoundDirection", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceOrientation(h, kRotation); }, {BytesOf(kRotation)},
       {&kRotation}, false},
      {"SetPointSourceBillboarding", "QNAudioSetSpatialSoundBillboarding", true, false,
       [](G& g, uint64_t h) { return g.SetPointSourceBillboarding(h, kTrue); }, {BytesOf(kTrue)}, {}, false},
      {"SetPointSourceObstruction", "QNAudioSetSpatialSoundObstruction", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceObstruction(h, kLeftEar, kRightEar); },
       {BytesOf(kLeftEar), BytesOf(kRightEar)}, {&kLeftEar, &kRightEar}, true},
      {"SetPointSourceObstructionOverride", "QNAudioSetSpatialSoundObstructionOverride", true, false,
       [](G& g, uint64_t h) { return g.SetPointSourceObstructionOverride(h, kLevel); }, {BytesOf(kLevel)},
       {&kLevel}, true},
      {"SetPointSourceDistanceProperties", "QNAudioSetSpatialSoundDistanceAttenuation", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceDistanceProperties(h, kDistance); }, {BytesOf(kDistance)},
       {&kDistance}, true},
      {"SetPointSourceRadiationProperties", "QNAudioSetSpatialSoundRadiation", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceRadiationProperties(h, kRadiation); }, {BytesOf(kRadiation)},
       {&kRadiation}, true},
      {"SetPointSourceDirectLevel", "QNAudioSetSpatialSoundDirectLevel", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceDirectLevel(h, kLevel); }, {BytesOf(kLevel)}, {&kLevel}, true},
      {"SetPointSourceIndirectLevel", "QNAudioSetSpatialSoundIndirectLevel", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceIndirectLevel(h, kLevel); }, {BytesOf(kLevel)}, {&kLevel},
       true},
      {"SetPointSourceDispersionSendLevel", "QNAudioSetSpatialSoundDispersionSendLevel", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceDispersionSendLevel(h, kLevel); }, {BytesOf(kLevel)},
       {&kLevel}, true},
      {"SetPointSourceReverbSendLevel", "QNAudioSetSpatialSoundReverbSendLevel", true, true,
       [](G& g, uint64_t h) { return g.SetPointSourceReverbSendLevel(h, kLevel); }, {BytesOf(kLevel)}, {&kLevel},
       true},
      {"SetAmbisonicSourceGain", "QNAudioSetSoundVolumeLinear", true, false,
       [](G& g, uint64_t h) { return g.SetAmbisonicSourceGain(h, kGain); }, {BytesOf(kGain)}, {}, false},
      {"SetAmbisonicSourceHeadRelative", "QNAudioSetSpatialSoundHeadRelative", true, false,
       [](G& g, uint64_t h) { return g.SetAmbisonicSourceHeadRelative(h, kTrue); }, {BytesOf(kTrue)}, {}, false},
      {"SetAmbisonicSourceRotation", "QNAudioSetSpatialSoundDirection", true, true,
       [](G& g, uint64_t h) { return g.SetAmbisonicSourceRotation(h, kRotation); }, {BytesOf(kRotation)},
       {&kRotation}, false},
  };
}

// Runs each row twice, first to check the arguments of the one platform call, then with that call
// failing to check the result.
TEST_F(OsOffloadGatewayTest, EverySetterMakesItsPlatformCallWithChannelAndBytes) {
  Make(256);
  // A point source also serves the rows for ambisonic setters, so this test relies on the handle
  // being passed on without a check of its kind.
  const uint64_t h = CreatePoint();
  for (const SetterCase& c : SetterCases()) {
    SCOPED_TRACE(c.operation);
    D::ClearCalls();
    EXPECT_EQ(c.call(*gateway, h), QNResult_Ok);
    const auto calls = D::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.platform);
    // Index of the next argument to check. The handle and the channel move it only in rows that
    // have them, which leaves it at the first value argument.
    size_t arg = 0;
    if (c.handle) {
      EXPECT_EQ(calls[0].args[arg++].As<uint64_t>(), h);
    }
    if (c.channel) {
      EXPECT_EQ(calls[0].args[arg++].As<uint32_t>(), 0u);
    }
    // Catches extra arguments as well as missing ones, and keeps the loop below within the
    // recorded arguments.
    ASSERT_EQ(calls[0].args.size(), arg + c.value_bytes.size());
    for (size_t i = 0; i < c.value_bytes.size(); ++i) {
      const D::Arg& a = calls[0].args[arg + i];
      EXPECT_EQ(a.bytes, c.value_bytes[i]) << "argument " << arg + i;
      if (!c.caller_records.empty()) {
        EXPECT_TRUE(a.is_pointer);
        if (c.copied) {
          // Equal bytes at a different address: the platform was given a copy and not the caller's
          // record.
          EXPECT_NE(a.pointer, c.caller_records[i]);
        } else {
          EXPECT_EQ(a.pointer, c.caller_records[i]);
        }
      }
    }
    // The platform's refusal comes back unchanged.
    D::FailNext(c.platform, QNAudioResult_InternalConfigError);
    EXPECT_EQ(c.call(*gateway, h), QNAudioResult_InternalConfigError);
  }
}

// A getter of the gateway, the platform call it makes, and the check of its output.
struct GetterCase {
  const char* operation;
  const char* platform;
  bool handle;
  bool channel;
  // Set when the platform writes into a record of the gateway, which copies it to the caller on
  // success; clear when the caller's pointer goes straight through.
  bool copied;
  // Calls the getter with outputs pre-filled with a sentinel; `filled` tells
  // whether the outputs now hold the platform's values, `untouched` whether
  // they still hold the sentinel. Returns the result and the output addresses.
  std::function<QNResult(OsOffloadGateway&, uint64_t, bool* filled, bool* untouched, std::vector<const void*>*)>
      call;
};

// Compares representations, not values: 0.0 and -0.0 count as different, while a NaN equals an
// identical NaN.
template <typename T>
bool SameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Builds a getter case for an operation with one output of type T.
template <typename T, typename Get>
GetterCase OneOutput(const char* operation, const char* platform, bool handle, bool channel, bool copied,
                     const T& platform_value, const T& sentinel, Get get) {
  GetterCase c{operation, platform, handle, channel, copied, nullptr};
  // Captures by value because the case is stored and called long after OneOutput has returned and
  // its references have expired.
  c.call = [platform_value, sentinel, get](OsOffloadGateway& g, uint64_t h, bool* filled, bool* untouched,
                                          std::vector<const void*>* outputs) {
    // Starts from the sentinel on each call, so the second, failing call of a row is not judged by
    // what the first one left behind.
    T out = sentinel;
    const QNResult r = get(g, h, &out);
    *filled = SameBytes(out, platform_value);
    *untouched = SameBytes(out, sentinel);
    // `out` ends with this call, so the address handed back may only be compared, never followed.
    outputs->assign({&out});
    return r;
  };
  return c;
}

std::vector<GetterCase> GetterCases() {
  using G = OsOffloadGateway;
  // The value 9 occurs in none of the platform's answers, so a field that was not written stands
  // out. Boolean rows use false as the sentinel against an answer of true.
  const MultibandLevel sentinel_level{9.0f, 9.0f, 9.0f, 9.0f};
  // These five levels must equal the ones set in PlatformParameters. They differ from each other
  // so that a getter asking for the wrong level fails.
  const MultibandLevel override_level{0.9f, 0.8f, 0.7f, 0.6f};
  const MultibandLevel direct{0.11f, 0.12f, 0.13f, 0.14f};
  const MultibandLevel indirect{0.21f, 0.22f, 0.23f, 0.24f};
  const MultibandLevel dispersion_send{0.31f, 0.32f, 0.33f, 0.34f};
  const MultibandLevel reverb_send{0.41f, 0.42f, 0.43f, 0.44f};
  std::vector<GetterCase> cases = {
      OneOutput<bool>("GetAcousticSceneMapEnable", "QNAudioGetAcousticSceneMapEnable", false, false, false, true,
                      false, [](G& g, uint64_t, bool* o) { return g.GetAcousticSceneMapEnable(o); }),
      OneOutput<MultibandLevel>("GetAcousticSceneTransmissionDefault", "QNAudioGetAcousticSceneTransmissionDefault",
                                false, false, true, kLevel, sentinel_level,
                                [](G& g, uint64_t, MultibandLevel* o) { return g.GetAcousticSceneTransmissionDefault(o); }),
      OneOutput<DispersionProperties>("GetAcousticSceneDispersionDefault", "QNAudioGetAcousticSceneDispersionDefault",
                                      false, false, true, kDispersion, DispersionProperties{sentinel_level, 9.0f},
                                      [](G& g, uint64_t, DispersionProperties* o) {
                                        return g.GetAcousticSceneDispersionDefault(o);
                                      }),
      OneOutput<ReverbProperties>("GetAcousticSceneReverbDefault", "QNAudioGetAcousticSceneReverbDefault", false,
                                  false, true, kReverb, ReverbProperties{sentinel_level, 9.0f, 9.0f, 9.0f, 9.0f},
                                  [](G& g, uint64_t, ReverbProperties* o) { return g.GetAcousticSceneReverbDefault(o); }),
      OneOutput<float>("GetPointSourceGain", "QNAudioGetSoundVolumeLinear", true, false, false, kGain, 9.0f,
                       [](G& g, uint64_t h, float* o) { return g.GetPointSourceGain(h, o); }),
      OneOutput<bool>("GetPointSourceHeadRelative", "QNAudioGetSpatialSoundHeadRelative", true, false, false, true,
                      false, [](G& g, uint64_t h, bool* o) { return g.GetPointSourceHeadRelative(h, o); }),
      OneOutput<QNVec3f>("GetPointSourcePosition", "QNAudioGetSpatialSoundPosition", true, true, false, kPosition,
                         QNVec3f{9.0f, 9.0f, 9.0f},
                         [](G& g, uint64_t h, QNVec3f* o) { return g.GetPointSourcePosition(h, o); }),
      OneOutput<QNQuaternionf>("GetPointSourceOrientation", "QNAudioGetSpatialSoundDirection", true, true, false,
                               kRotation, QNQuaternionf{9.0f, 9.0f, 9.0f, 9.0f},
                               [](G& g, uint64_t h, QNQuaternionf* o) { return g.GetPointSourceOrientation(h, o); }),
      OneOutput<bool>("GetPointSourceBillboarding", "QNAudioGetSpatialSoundBillboarding", true, false, false, true,
                      false, [](G& g, uint64_t h, bool* o) { return g.GetPointSourceBillboarding(h, o); }),
      OneOutput<MultibandLevel>("GetPointSourceObstructionOverride", "QNAudioGetSpatialSoundObstructionOverride", true,
                                false, true, override_level, sentinel_level,
                                [](G& g, uint64_t h, MultibandLevel* o) { return g.GetPointSourceObstructionOverride(h, o); }),
      OneOutput<DistanceProperties>("GetPointSourceDistanceProperties", "QNAudioGetSpatialSoundDistanceAttenuation",
                                    true, true, true, kDistance, DistanceProperties{9.0f, 9.0f, 9.0f},
                                    [](G& g, uint64_t h, DistanceProperties* o) {
                                      return g.GetPointSourceDistanceProperties(h, o);
                                    }),
      OneOutput<DualConeRadiationProperties>(
          "GetPointSourceRadiationProperties", "QNAudioGetSpatialSoundRadiation", true, true, true, kRadiation,
          DualConeRadiationProperties{9.0f, 9.0f, sentinel_level},
          [](G& g, uint64_t h, DualConeRadiationProperties* o) { return g.GetPointSourceRadiationProperties(h, o); }),
      OneOutput<MultibandLevel>("GetPointSourceDirectLevel", "QNAudioGetSpatialSoundDirectLevel", true, true, true,
                                direct, sentinel_level,
                                [](G& g, uint64_t h, MultibandLevel* o) { return g.GetPointSourceDirectLevel(h, o); }),
      OneOutput<MultibandLevel>("GetPointSourceIndirectLevel", "QNAudioGetSpatialSoundIndirectLevel", true, true, true,
                                indirect, sentinel_level,
                                [](G& g, uint64_t h, MultibandLevel* o) { return g.GetPointSourceIndirectLevel(h, o); }),
      OneOutput<MultibandLevel>("GetPointSourceDispersionSendLevel", "QNAudioGetSpatialSoundDispersionSendLevel", true,
                                true, true, dispersion_send, sentinel_level,
                                [](G& g, uint64_t h, MultibandLevel* o) { return g.GetPointSourceDispersionSendLevel(h, o); }),
      OneOutput<MultibandLevel>("GetPointSourceReverbSendLevel", "QNAudioGetSpatialSoundReverbSendLevel", true, true,
                                true, reverb_send, sentinel_level,
                                [](G& g, uint64_t h, MultibandLevel* o) { return g.GetPointSourceReverbSendLevel(h, o); }),
      OneOutput<float>("GetAmbisonicSourceGain", "QNAudioGetSoundVolumeLinear", true, false, false, kGain, 9.0f,
                       [](G& g, uint64_t h, float* o) { return g.GetAmbisonicSourceGain(h, o); }),
      OneOutput<bool>("GetAmbisonicSourceHeadRelative", "QNAudioGetSpatialSoundHeadRelative", true, false, false, true,
                      false, [](G& g, uint64_t h, bool* o) { return g.GetAmbisonicSourceHeadRelative(h, o); }),
      OneOutput<QNQuaternionf>("GetAmbisonicSourceRotation", "QNAudioGetSpatialSoundDirection", true, true, false,
                               kRotation, QNQuaternionf{9.0f, 9.0f, 9.0f, 9.0f},
                               [](G& g, uint64_t h, QNQuaternionf* o) { return g.GetAmbisonicSourceRotation(h, o); }),
  };
  // Written out by hand because it has two outputs. Both ears must be filled to pass, and both
  // must be untouched after a failure.
  GetterCase obstruction{"GetPointSourceObstruction", "QNAudioGetSpatialSoundObstruction", true, true, true, nullptr};
  obstruction.call = [](G& g, uint64_t h, bool* filled, bool* untouched, std::vector<const void*>* outputs) {
    const Obstruction sentinel{9.0f, {9.0f, 9.0f, 9.0f}};
    Obstruction left = sentinel, right = sentinel;
    const QNResult r = g.GetPointSourceObstruction(h, &left, &right);
    *filled = SameBytes(left, kLeftEar) && SameBytes(right, kRightEar);
    *untouched = SameBytes(left, sentinel) && SameBytes(right, sentinel);
    outputs->assign({&left, &right});
    return r;
  };
  cases.push_back(obstruction);
  return cases;
}

// What the double's getters return for the tests' sound.
D::SoundParameters PlatformParameters() {
  D::SoundParameters p;
  p.volume = kGain;
  p.head_relative = true;
  p.position = kPosition;
  p.direction = kRotation;
  p.billboarding = true;
  p.obstruction_left = kLeftEar;
  p.obstruction_right = kRightEar;
  p.obstruction_override = {0.9f, 0.8f, 0.7f, 0.6f};
  p.distance = kDistance;
  p.radiation = kRadiation;
  p.direct_level = {0.11f, 0.12f, 0.13f, 0.14f};
  p.indirect_level = {0.21f, 0.22f, 0.23f, 0.24f};
  p.dispersion_send_level = {0.31f, 0.32f, 0.33f, 0.34f};
  p.reverb_send_level = {0.41f, 0.42f, 0.43f, 0.44f};
  return p;
}

// Each row first gets a real answer and checks where the platform wrote it, then meets a refusal
// that must leave the output alone.
TEST_F(OsOffloadGatewayTest, EveryGetterCopiesTheAnswerBackOnlyOnSuccess) {
  Make(256);
  const uint64_t h = CreatePoint();
  ASSERT_TRUE(D::SetSoundParameters(h, PlatformParameters()));
  // The scene-wide values belong to no sound and are set in the double separately.
  D::SceneState scene;
  scene.map_enable = true;
  scene.transmission = kLevel;
  scene.dispersion = kDispersion;
  scene.reverb = kReverb;
  D::SetScene(scene);

  for (const GetterCase& c : GetterCases()) {
    SCOPED_TRACE(c.operation);
    D::ClearCalls();
    bool filled = false, untouched = false;
    // Holds the addresses of the outputs inside the finished call, in argument order; they are
    // compared with the recorded pointers.
    std::vector<const void*> outputs;
    EXPECT_EQ(c.call(*gateway, h, &filled, &untouched, &outputs), QNResult_Ok);
    EXPECT_TRUE(filled);
    const auto calls = D::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, c.platform);
    size_t arg = 0;
    if (c.handle) {
      EXPECT_EQ(calls[0].args[arg++].As<uint64_t>(), h);
    }
    if (c.channel) {
      EXPECT_EQ(calls[0].args[arg++].As<uint32_t>(), 0u);
    }
    // After the optional handle and channel, there must be exactly one platform argument for each
    // output.
    ASSERT_EQ(calls[0].args.size(), arg + outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (c.copied) {
        EXPECT_NE(calls[0].args[arg + i].pointer, outputs[i]) << "the platform writes the gateway's own copy";
      } else {
        EXPECT_EQ(calls[0].args[arg + i].pointer, outputs[i]);
      }
    }

    D::FailNext(c.platform, QNAudioResult_HandleNotFound);
    EXPECT_EQ(c.call(*gateway, h, &filled, &untouched, &outputs), QNAudioResult_HandleNotFound);
    EXPECT_TRUE(untouched) << "a refused call leaves the caller's record as it was";
  }
}

// Concerns the getters that copy an answer back: they would have to write through the null
// pointer, so they refuse before asking the platform. The getters that pass the caller's pointer
// through are not part of this test.
TEST_F(OsOffloadGatewayTest, CopiedGettersRefuseANullOutputWithoutCallingThePlatform) {
  Make(256);
  const uint64_t h = CreatePoint();
  D::ClearCalls();
  EXPECT_EQ(gateway->GetAcousticSceneTransmissionDefault(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetAcousticSceneDispersionDefault(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetAcousticSceneReverbDefault(nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceObstructionOverride(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceDistanceProperties(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceRadiationProperties(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceDirectLevel(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceIndirectLevel(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceDispersionSendLevel(h, nullptr), QNResult_InvalidParam);
  EXPECT_EQ(gateway->GetPointSourceReverbSendLevel(h, nullptr), QNResult_InvalidParam);
  // Obstruction is refused only when both outputs are null; with one of them present the call goes
  // ahead, as the next test shows.
  EXPECT_EQ(gateway->GetPointSourceObstruction(h, nullptr, nullptr), QNResult_InvalidParam);
  EXPECT_TRUE(D::Calls().empty());
}

// Either ear may be left out. The other must receive its own value, so a lone right output gets
// the right ear's record and not the first answer.
TEST_F(OsOffloadGatewayTest, ObstructionWithOneNullOutputFillsTheOther) {
  Make(256);
  const uint64_t h = CreatePoint();
  ASSERT_TRUE(D::SetSoundParameters(h, PlatformParameters()));
  Obstruction right{9.0f, {9.0f, 9.0f, 9.0f}};
  EXPECT_EQ(gateway->GetPointSourceObstruction(h, nullptr, &right), QNResult_Ok);
  EXPECT_TRUE(SameBytes(right, kRightEar));
  Obstruction left{9.0f, {9.0f, 9.0f, 9.0f}};
  EXPECT_EQ(gateway->GetPointSourceObstruction(h, &left, nullptr), QNResult_Ok);
  EXPECT_TRUE(SameBytes(left, kLeftEar));
}

// The gateway keeps no check of its own for parameters: a handle it never created still goes to
// the platform, whose code is returned.
TEST_F(OsOffloadGatewayTest, ParametersOfAnUnknownHandleAreJudgedByThePlatform) {
  Make(256);
  float gain = 0.0f;
  EXPECT_EQ(gateway->SetPointSourceGain(999, 0.5f), QNAudioResult_HandleNotFound);
  EXPECT_EQ(gateway->GetPointSourceGain(999, &gain), QNAudioResult_HandleNotFound);
  EXPECT_EQ(gateway->SetAmbisonicSourceRotation(999, kRotation), QNAudioResult_HandleNotFound);
}

// ---------------------------------------------------------------------------
// Head pose, render, head-pose adjustment

TEST_F(OsOffloadGatewayTest, HeadposeIsValidatedAndKept) {
  Make(256);
  QNTransform pose{};
  // Before anything is set, the pose is the identity: no rotation and position zero.
  ASSERT_EQ(gateway->GetHeadpose(&pose), QNResult_Ok);
  EXPECT_TRUE(SameBytes(pose, QNTransform{{0, 0, 0, 1}, {0, 0, 0}}));

  // The rotation must be close to unit length. 0.99 has a squared length of 0.9801 and passes; the
  // row with a squared length of 1.03 does not, nor does a zero rotation. NaN or infinity is
  // refused in rotation and position alike.
  const struct {
    QNTransform pose;
    QNResult result;
  } cases[] = {
      {{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 2.0f, 3.0f}}, QNResult_Ok},
      {{{0.0f, 0.0f, 0.0f, 0.99f}, {0, 0, 0}}, QNResult_Ok},
      {{{0.0f, 0.0f, 0.0f, std::sqrt(1.03f)}, {0, 0, 0}}, QNResult_InvalidParam},
      {{{0.0f, 0.0f, 0.0f, 0.0f}, {0, 0, 0}}, QNResult_InvalidParam},
      {{{0.0f, 0.0f, 0.0f, 1.0f}, {kNaN, 0, 0}}, QNResult_InvalidParam},
      {{{0.0f, 0.0f, 0.0f, 1.0f}, {0, 0, kInf}}, QNResult_InvalidParam},
      {{{kNaN, 0.0f, 0.0f, 1.0f}, {0, 0, 0}}, QNResult_InvalidParam},
      {{{kInf, 0.0f, 0.0f, 1.0f}, {0, 0, 0}}, QNResult_InvalidParam},
  };
  const QNTransform kept{{0.0f, 0.6f, 0.0f, 0.8f}, {4.0f, 5.0f, 6.0f}};
  for (const auto& c : cases) {
    // Sets a known pose before each row, so a refused one can be seen to leave it in place and an
    // accepted one to replace it.
    ASSERT_EQ(gateway->SetHeadpose(kept), QNResult_Ok);
    EXPECT_EQ(gateway->SetHeadpose(c.pose), c.result);
    ASSERT_EQ(gateway->GetHeadpose(&pose), QNResult_Ok);
    EXPECT_TRUE(SameBytes(pose, c.result == QNResult_Ok ? c.pose : kept));
  }
  EXPECT_EQ(gateway->GetHeadpose(nullptr), QNResult_InvalidParam);
  D::ClearCalls();
  // Both values of the flag are answered with "not implemented", and the call list stays empty.
  EXPECT_EQ(gateway->DisableHeadposeAdjustment(true), QNResult_NotImplemented);
  EXPECT_EQ(gateway->DisableHeadposeAdjustment(false), QNResult_NotImplemented);
  EXPECT_TRUE(D::Calls().empty()) << "the pose never reaches the platform";
}

TEST_F(OsOffloadGatewayTest, RenderWritesSilence) {
  Make(128);
  // Two output channels of 128 samples plus one guard element. The 7.0 fill makes a sample that
  // was never written visible, as well as a write past the end.
  std::vector<float> out(2 * 128 + 1, 7.0f);
  EXPECT_EQ(gateway->RenderSpatialOutput(out.data()), QNResult_Ok);
  for (size_t i = 0; i < 2 * 128; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(out.back(), 7.0f) << "nothing beyond the block is written";
  EXPECT_EQ(gateway->RenderSpatialOutput(nullptr), QNResult_InvalidParam);
}

// ---------------------------------------------------------------------------
// Ray casts

QNAudioRaycastRequest Request(uint64_t source, uint64_t image, uint32_t leg) {
  // Starts zeroed, then gets values that depend on the leg: for leg 1 the ray runs from (1, 2, 3)
  // to (4, 5, 6). Requests with other legs thus have other rays, and records copied out of place
  // show up.
  QNAudioRaycastRequest r{};
  r.source_id = source;
  r.image_id = image;
  r.leg_index = leg;
  r.ray_start = {1.0f * leg, 2.0f, 3.0f};
  r.ray_end = {4.0f, 5.0f * leg, 6.0f};
  r.reserved = 0xDEADBEEF;
  return r;
}

TEST_F(OsOffloadGatewayTest, RaycastRequestsAreCopiedRecordByRecord) {
  Make(256);
  D::SetRaycastRequests({Request(1, 2, 0), Request(1, 2, 1), Request(7, 9, 3)});
  // Starts with more entries than the platform returns; the old five must be replaced by three,
  // not added to.
  std::vector<RaycastRequest> requests(5);
  ASSERT_EQ(gateway->GetRaycastRequests(&requests), QNResult_Ok);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].source_id, 7u);
  EXPECT_EQ(requests[2].image_id, 9u);
  EXPECT_EQ(requests[2].leg_index, 3u);
  EXPECT_EQ(requests[1].ray.from.x, 1.0f);
  EXPECT_EQ(requests[1].ray.to.y, 5.0f);
  EXPECT_EQ(requests[2].ray.to.z, 6.0f);

  D::FailNext("QNAudioGetSpatialRaycastRequests", QNAudioResult_OperationNotReady);
  EXPECT_EQ(gateway->GetRaycastRequests(&requests), QNAudioResult_OperationNotReady);
  // A failed fetch empties the vector, so a caller cannot take the previous answer for a new one.
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(gateway->GetRaycastRequests(nullptr), QNResult_InvalidParam);
}

// A successful platform call can still bring an answer that cannot be used. Both a missing array
// and an excessive count end in a failure and an empty vector.
TEST_F(OsOffloadGatewayTest, RaycastFetchWithoutUsableArrayIsAFailure) {
  PluginLogCapture log;
  Make(256);
  // Filled beforehand, so that finding it empty proves that the gateway cleared it.
  std::vector<RaycastRequest> requests(2);
  kiv_test::AnswerNextRaycastFetch(nullptr, 4);  // "four requests" and no array
  EXPECT_EQ(gateway->GetRaycastRequests(&requests), QNResult_UnspecifiedFailure);
  EXPECT_TRUE(requests.empty());

  requests.resize(2);
  // Allocated with the global operator new, as a bare block, because ownership passes to the
  // gateway, which has to release it in the matching way.
  auto* one = static_cast<QNAudioRaycastRequest*>(::operator new(sizeof(QNAudioRaycastRequest)));
  *one = Request(1, 2, 0);
  // Only one record exists behind this count, so the gateway must reject the number before it
  // reads the array.
  kiv_test::AnswerNextRaycastFetch(one, OsOffloadGateway::kMaxRaycastRequests + 1);  // freed by the gateway
  EXPECT_EQ(gateway->GetRaycastRequests(&requests), QNResult_UnspecifiedFailure);
  EXPECT_TRUE(requests.empty());
  // One message for each of the two bad answers.
  EXPECT_EQ(log.CountPrefix("GetRaycastRequests got an unusable request array: "), 2);

  // A null array is an error only together with a count above zero.
  kiv_test::AnswerNextRaycastFetch(nullptr, 0);  // no requests at all is fine
  EXPECT_EQ(gateway->GetRaycastRequests(&requests), QNResult_Ok);
  EXPECT_TRUE(requests.empty());
}

// The gateway's results are rewritten into the platform's 64-byte layout and sent as one array.
TEST_F(OsOffloadGatewayTest, RaycastResultsTravelIn64ByteRecords) {
  Make(256);
  EXPECT_EQ(gateway->SetRaycastResults({}), QNResult_Ok);
  auto calls = D::CallsTo("QNAudioSetSpatialRaycastResults");
  ASSERT_EQ(calls.size(), 1u);
  // An empty list still makes the call, with a null array and a count of 0.
  EXPECT_TRUE(calls[0].args[0].IsNull());
  EXPECT_EQ(calls[0].args[1].As<uint32_t>(), 0u);

  // The two records get different sources, so the order in the array can be checked; the first one
  // sets most fields to follow them through the conversion.
  std::vector<RaycastResult> results(2);
  results[0].source_id = 5;
  results[0].image_id = 6;
  results[0].leg_index = 1;
  results[0].ray.from = Vec3{1.0f, 2.0f, 3.0f};
  results[0].obstruction = {0.5f, {7.0f, 8.0f, 9.0f}};
  results[1].source_id = 11;
  results[1].obstruction.factor = 1.0f;
  EXPECT_EQ(gateway->SetRaycastResults(results), QNResult_Ok);
  calls = D::CallsTo("QNAudioSetSpatialRaycastResults");
  // The calls are not cleared in between, so index 0 is still the empty submission and index 1 the
  // new one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args[1].As<uint32_t>(), 2u);
  // Two records of 64 bytes make 128; another size would mean a different record layout.
  ASSERT_EQ(calls[1].args[0].bytes.size(), 128u);
  const QNAudioRaycastResult first = calls[1].args[0].Element<QNAudioRaycastResult>(0);
  EXPECT_EQ(first.source_id, 5u);
  EXPECT_EQ(first.image_id, 6u);
  EXPECT_EQ(first.leg_index, 1u);
  EXPECT_EQ(first.ray_start.y, 2.0f);
  EXPECT_EQ(first.obstruction.factor, 0.5f);
  EXPECT_EQ(first.obstruction.hit_point.z, 9.0f);
  // The platform record has a field that the gateway's record does not supply; it must go out as
  // zero and not as leftover memory.
  EXPECT_EQ(first.reserved, 0u);
  EXPECT_EQ(calls[1].args[0].Element<QNAudioRaycastResult>(1).source_id, 11u);
  // The double has taken in both results, besides recording the call.
  EXPECT_EQ(D::RaycastResults().size(), 2u);

  D::FailNext("QNAudioSetSpatialRaycastResults", QNResult_UnspecifiedFailure);
  EXPECT_EQ(gateway->SetRaycastResults(results), QNResult_UnspecifiedFailure);
}

}  // namespace
