#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/double/qn_audio_double.h"
#include "plugin/plugin_gateway_os_offload.h"

namespace {

using namespace Ondrel::KIV3;
namespace D = QNAudioDouble;

int16_t SampleAt(const std::vector<uint8_t>& bytes, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// Sample n of the input stream; never 0 for long, so a pulled buffer of real
// data is never all zeros.
float StreamSample(uint64_t n) { return static_cast<float>(static_cast<int64_t>(n % 2000) - 1000) / 1024.0f; }

class OsOffloadGatewayConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    D::Reset();
    D::BufferedOutputDefaults defaults;
    defaults.min_buffer_bytes = 1024;
    D::SetBufferedOutputDefaults(defaults);
  }
  void TearDown() override { D::Reset(); }
};

// One writer thread (the source's input path) and one pulling thread (the
// platform's data-needed callback) share a ring: every pull is either silence
// or the next stretch of the input, in order, with no sample lost or repeated.
TEST_F(OsOffloadGatewayConcurrency, WriterAndPullerSeeAConsistentRing) {
  constexpr uint32_t kFrames = 192;  // blocks and pulls of different sizes
  constexpr int kBlocks = 3000;
  OsOffloadGateway gateway(kFrames);
  uint64_t h = 0;
  ASSERT_EQ(gateway.CreatePointSource(&h), QNResult_Ok);

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::vector<float> block(kFrames);
    uint64_t n = 0;
    for (int b = 0; b < kBlocks; ++b) {
      for (float& x : block) x = StreamSample(n++);
      while (gateway.WritePointSourceInput(h, block.data()) == QNAudioResult_BufferNotReady) std::this_thread::yield();
    }
    writing.store(false);
  });
  std::thread puller([&] {
    while (writing.load()) {
      D::PullData(h);
      std::this_thread::yield();
    }
    for (int i = 0; i < 8; ++i) D::PullData(h);  // what is left in the ring
  });
  writer.join();
  puller.join();

  uint64_t n = 0;
  int underruns = 0;
  for (const std::vector<uint8_t>& pull : D::ReleasedBuffers(h)) {
    ASSERT_EQ(pull.size(), 1024u);
    if (AllZero(pull)) {
      ++underruns;
      continue;
    }
    for (size_t i = 0; i < pull.size() / 2; ++i) {
      ASSERT_EQ(SampleAt(pull, i), OsOffloadGateway::ConvertSample(StreamSample(n))) << "stream sample " << n;
      ++n;
    }
  }
  EXPECT_GE(n + 512, uint64_t{kBlocks} * kFrames) << "all but less than one pull of the input came out";
  (void)underruns;
}

// Pulls racing the destruction of their sound: once the destroy call has
// returned, no pull reaches the freed ring.
TEST_F(OsOffloadGatewayConcurrency, PullsRacingDestroyNeverReachAFreedRing) {
  constexpr uint32_t kFrames = 256;
  for (int round = 0; round < 20; ++round) {
    OsOffloadGateway gateway(kFrames);
    uint64_t h = 0;
    ASSERT_EQ(gateway.CreatePointSource(&h), QNResult_Ok);
    std::vector<float> block(kFrames, 0.25f);
    for (int i = 0; i < 8; ++i) gateway.WritePointSourceInput(h, block.data());

    std::atomic<int> pulls{0};
    std::thread puller([&] {
      while (D::PullData(h)) pulls.fetch_add(1);
    });
    std::thread writer([&] {
      while (gateway.WritePointSourceInput(h, block.data()) != QNAudioResult_HandleNotFound) std::this_thread::yield();
    });
    while (pulls.load() < 3) std::this_thread::yield();
    ASSERT_EQ(gateway.DestroyPointSource(h), QNResult_Ok);
    const size_t released = D::ReleasedBuffers(h).size();
    EXPECT_FALSE(D::PullData(h));
    puller.join();
    writer.join();
    EXPECT_EQ(D::ReleasedBuffers(h).size(), released) << "no pull after the destroy call returned";
  }
}

// Pulls and input racing the destruction of the whole gateway.
TEST_F(OsOffloadGatewayConcurrency, PullsRacingGatewayDestruction) {
  constexpr uint32_t kFrames = 256;
  for (int round = 0; round < 20; ++round) {
    auto gateway = std::make_unique<OsOffloadGateway>(kFrames);
    std::vector<uint64_t> handles(3);
    ASSERT_EQ(gateway->CreatePointSource(&handles[0]), QNResult_Ok);
    ASSERT_EQ(gateway->CreateAmbisonicSource(&handles[1]), QNResult_Ok);
    ASSERT_EQ(gateway->CreatePointSource(&handles[2]), QNResult_Ok);
    std::atomic<int> pulls{0};
    std::vector<std::thread> pullers;
    for (uint64_t h : handles) {
      pullers.emplace_back([h, &pulls] {
        while (D::PullData(h)) pulls.fetch_add(1);
      });
    }
    while (pulls.load() < 6) std::this_thread::yield();
    gateway.reset();
    for (std::thread& t : pullers) t.join();
    for (uint64_t h : handles) EXPECT_TRUE(D::Sound(h)->destroyed);
  }
}

// The platform pulls on its own thread while the gateway is destroyed and the
// destroy of the sound is refused: every pull before is the stream or silence,
// every pull after is silence, and none reaches the freed gateway.
TEST_F(OsOffloadGatewayConcurrency, PullsOfARefusedSoundRacingGatewayDestruction) {
  constexpr uint32_t kFrames = 256;
  for (int round = 0; round < 20; ++round) {
    auto gateway = std::make_unique<OsOffloadGateway>(kFrames);
    uint64_t h = 0;
    ASSERT_EQ(gateway->CreatePointSource(&h), QNResult_Ok);
    std::vector<float> block(kFrames, 0.25f);
    for (int i = 0; i < 4; ++i) gateway->WritePointSourceInput(h, block.data());

    std::atomic<bool> gone{false};
    std::atomic<int> pulls{0};
    size_t pulls_before_gone = 0;
    std::thread puller([&] {
      // A few hundred pulls after the gateway went.
      for (int after = 0; after < 200;) {
        const bool was_gone = gone.load();
        ASSERT_TRUE(D::PullData(h));
        pulls.fetch_add(1);
        if (was_gone) ++after;
      }
    });
    std::thread writer([&] {
      while (!gone.load()) {
        gateway->WritePointSourceInput(h, block.data());
        std::this_thread::yield();
        if (pulls.load() > 10) break;
      }
    });
    while (pulls.load() < 5) std::this_thread::yield();
    writer.join();
    D::FailAlways("QNAudioDestroySound", 1);
    gateway.reset();
    pulls_before_gone = D::ReleasedBuffers(h).size();
    gone.store(true);
    puller.join();
    D::ClearFailures();

    const auto released = D::ReleasedBuffers(h);
    ASSERT_GE(released.size(), pulls_before_gone + 200);
    const int16_t queued = OsOffloadGateway::ConvertSample(0.25f);
    for (size_t i = 0; i < released.size(); ++i) {
      ASSERT_EQ(released[i].size(), 1024u);
      const bool silent = AllZero(released[i]);
      if (i >= pulls_before_gone) {
        ASSERT_TRUE(silent) << "pull " << i << " after the gateway went";
      } else if (!silent) {
        for (size_t s = 0; s < 512; ++s) ASSERT_EQ(SampleAt(released[i], s), queued);
      }
    }
  }
}

}  // namespace
