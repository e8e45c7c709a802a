#include "core/bus_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>
#include <vector>

namespace {
using Ondrel::KIV3::BusPool;
using Bus = std::vector<float>;

constexpr uint32_t kFrames = 64;

bool AllEqual(const Bus& bus, float value) {
  return std::all_of(bus.begin(), bus.end(), [value](float x) { return x == value; });
}

// A pool holding one returned bus whose samples are all `fill`, of `length` samples.
void SeedPool(BusPool& pool, size_t length, float fill) {
  Bus bus(length, fill);
  pool.FreeBus(&bus);
}

TEST(BusPool, ReportsItsBlockLength) {
  EXPECT_EQ(BusPool(kFrames).GetFramesPerSlice(), kFrames);
  EXPECT_EQ(BusPool(4800).GetFramesPerSlice(), 4800u);
}

TEST(BusPool, FreshBusIsAllZerosWhateverTheFlag) {
  for (bool zero : {false, true}) {
    BusPool pool(kFrames);
    Bus bus;
    pool.AllocBus(&bus, zero);
    ASSERT_EQ(bus.size(), kFrames) << "zero=" << zero;
    EXPECT_TRUE(AllEqual(bus, 0.0f)) << "zero=" << zero;
  }
}

TEST(BusPool, FreeBusTakesTheStorageAndLeavesTheVectorWithoutStorage) {
  BusPool pool(kFrames);
  Bus bus;
  pool.AllocBus(&bus, true);
  const float* storage = bus.data();
  pool.FreeBus(&bus);
  EXPECT_TRUE(bus.empty());
  EXPECT_EQ(bus.capacity(), 0u);
  Bus again;
  pool.AllocBus(&again, false);
  EXPECT_EQ(again.data(), storage);
}

TEST(BusPool, FreeBusOfAnEmptyVectorLeavesThePoolUnchanged) {
  BusPool pool(kFrames);
  Bus a;
  pool.AllocBus(&a, true);
  const float* storage = a.data();
  pool.FreeBus(&a);

  Bus empty;
  pool.FreeBus(&empty);
  Bus reserved;
  reserved.reserve(kFrames);  // empty, though it has storage
  const float* reservedStorage = reserved.data();
  pool.FreeBus(&reserved);
  EXPECT_EQ(reserved.data(), reservedStorage);  // not taken

  Bus first, second;
  pool.AllocBus(&first, false);
  pool.AllocBus(&second, false);
  EXPECT_EQ(first.data(), storage);  // the one real bus, then a new one
  EXPECT_NE(second.data(), storage);
  EXPECT_TRUE(AllEqual(second, 0.0f));
}

TEST(BusPool, LendsLastFreedFirst) {
  BusPool pool(kFrames);
  Bus buses[3];
  const float* storage[3];
  for (int i = 0; i < 3; ++i) {
    pool.AllocBus(&buses[i], true);
    storage[i] = buses[i].data();
  }
  for (int i = 0; i < 3; ++i) pool.FreeBus(&buses[i]);
  for (int i = 0; i < 3; ++i) {
    Bus lent;
    pool.AllocBus(&lent, false);
    EXPECT_EQ(lent.data(), storage[2 - i]) << "lend " << i;
    buses[i].swap(lent);
  }
}

// Every way of lending gives a bus of the pool's length, and the zero flag is
// honoured on each of them.
TEST(BusPool, EveryLendHasThePoolLengthAndHonoursTheZeroFlag) {
  struct Case {
    const char* name;
    bool recycled;         // the pool holds a returned bus
    size_t recycledLength;
    size_t callerLength;   // samples the caller's vector still holds (expected 0)
    bool zero;
    bool keepsStale;       // without zeroing, the lent bus shows the old samples
  };
  const Case cases[] = {
      {"new, empty vector", false, 0, 0, false, false},
      {"new, empty vector, zero", false, 0, 0, true, false},
      {"new, caller vector longer", false, 0, kFrames * 2, false, true},
      {"new, caller vector longer, zero", false, 0, kFrames * 2, true, false},
      {"new, caller vector shorter, zero", false, 0, kFrames / 2, true, false},
      {"recycled", true, kFrames, 0, false, true},
      {"recycled, zero", true, kFrames, 0, true, false},
      {"recycled shorter", true, kFrames / 4, 0, false, true},
      {"recycled shorter, zero", true, kFrames / 4, 0, true, false},
      {"recycled longer", true, kFrames * 3, 0, false, true},
      {"recycled longer, zero", true, kFrames * 3, 0, true, false},
      {"recycled, caller vector not empty, zero", true, kFrames, 5, true, false},
  };
  for (const Case& c : cases) {
    BusPool pool(kFrames);
    if (c.recycled) SeedPool(pool, c.recycledLength, 7.0f);
    Bus bus(c.callerLength, 7.0f);
    pool.AllocBus(&bus, c.zero);
    ASSERT_EQ(bus.size(), kFrames) << c.name;
    if (c.zero) {
      EXPECT_TRUE(AllEqual(bus, 0.0f)) << c.name;
    } else if (c.keepsStale) {
      EXPECT_EQ(bus[0], 7.0f) << c.name;
    } else {
      EXPECT_TRUE(AllEqual(bus, 0.0f)) << c.name;
    }
  }
}

TEST(BusPool, RecycledBusWithoutZeroingKeepsItsSamples) {
  BusPool pool(kFrames);
  Bus bus;
  pool.AllocBus(&bus, true);
  for (uint32_t i = 0; i < kFrames; ++i) bus[i] = static_cast<float>(i) + 0.5f;
  const Bus written = bus;
  pool.FreeBus(&bus);
  pool.AllocBus(&bus, false);
  EXPECT_EQ(bus, written);
}

TEST(BusPool, MixIntoEmptyDestinationWritesSourceTimesGain) {
  BusPool pool(kFrames);
  SeedPool(pool, kFrames, 7.0f);  // stale samples must not be added
  Bus src(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) src[i] = static_cast<float>(i) - 20.0f;
  Bus dst;
  pool.MixIntoBus(src, 0.25f, &dst);
  ASSERT_EQ(dst.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(dst[i], src[i] * 0.25f) << i;
}

TEST(BusPool, MixIntoLentDestinationAccumulates) {
  BusPool pool(kFrames);
  Bus src(kFrames), dst;
  for (uint32_t i = 0; i < kFrames; ++i) src[i] = 1.0f + static_cast<float>(i);
  pool.AllocBus(&dst, true);
  for (uint32_t i = 0; i < kFrames; ++i) dst[i] = 3.0f;
  const float* storage = dst.data();
  pool.MixIntoBus(src, 0.5f, &dst);
  pool.MixIntoBus(src, -2.0f, &dst);
  EXPECT_EQ(dst.data(), storage);  // mixed in place, nothing lent
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(dst[i], 3.0f + src[i] * 0.5f - src[i] * 2.0f) << i;
}

// A source shorter than the block counts as zero beyond its end.
TEST(BusPool, MixOfShortSourceTreatsMissingSamplesAsZero) {
  for (size_t srcLength : {size_t{0}, size_t{1}, size_t{kFrames / 2}, size_t{kFrames - 1}}) {
    {
      BusPool pool(kFrames);
      SeedPool(pool, kFrames, 7.0f);
      const Bus src(srcLength, 2.0f);
      Bus dst;
      pool.MixIntoBus(src, 3.0f, &dst);
      ASSERT_EQ(dst.size(), kFrames) << srcLength;
      for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(dst[i], i < srcLength ? 6.0f : 0.0f) << srcLength << " " << i;
    }
    {
      BusPool pool(kFrames);
      const Bus src(srcLength, 2.0f);
      Bus dst;
      pool.AllocBus(&dst, true);
      std::fill(dst.begin(), dst.end(), 1.0f);
      pool.MixIntoBus(src, 3.0f, &dst);
      ASSERT_EQ(dst.size(), kFrames);
      for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(dst[i], i < srcLength ? 7.0f : 1.0f) << srcLength << " " << i;
    }
  }
}

TEST(BusPool, MixUsesOnlyOneBlockOfALongerSource) {
  BusPool pool(kFrames);
  const Bus src(kFrames * 2, 1.0f);
  Bus dst;
  pool.MixIntoBus(src, 1.0f, &dst);
  EXPECT_EQ(dst.size(), kFrames);
  EXPECT_TRUE(AllEqual(dst, 1.0f));
}

TEST(BusPool, MixNeverWritesPastAShortDestination) {
  BusPool pool(kFrames);
  const Bus src(kFrames, 1.0f);
  Bus dst(kFrames / 2, 2.0f);
  pool.MixIntoBus(src, 1.0f, &dst);
  EXPECT_EQ(dst.size(), kFrames / 2);
  EXPECT_TRUE(AllEqual(dst, 3.0f));
}

TEST(BusPool, MixOfABusIntoItselfDoublesIt) {
  BusPool pool(kFrames);
  Bus bus;
  pool.AllocBus(&bus, true);
  std::fill(bus.begin(), bus.end(), 1.5f);
  pool.MixIntoBus(bus, 1.0f, &bus);
  EXPECT_TRUE(AllEqual(bus, 3.0f));
}

// Accumulating into a whole bus gives d = s * gain + d sample by sample, with
// the widest vectors the processor has and with four lanes only, for block
// lengths around the vector widths and a source that ends early.
TEST(BusPool, MixIntoBusAccumulatesTheProductSampleBySample) {
  for (const bool four_lane_only : {false, true}) {
    for (uint32_t frames : {1u, 3u, 8u, 9u, 15u, 16u, 17u, 100u}) {
      for (const size_t src_length : {size_t{frames}, size_t{frames} / 2}) {
        BusPool pool(frames);
        if (four_lane_only) pool.UseFourLaneVectorsOnly();
        Bus src(src_length), dst(frames);
        for (size_t i = 0; i < src_length; ++i) src[i] = 0.37f * static_cast<float>(i) - 1.3f;
        for (uint32_t i = 0; i < frames; ++i) dst[i] = 0.11f * static_cast<float>(i) + 0.5f;
        Bus want = dst;
        const float gain = 0.7071f;
        for (size_t i = 0; i < src_length; ++i) want[i] = src[i] * gain + want[i];
        pool.MixIntoBus(src, gain, &dst);
        for (uint32_t i = 0; i < frames; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(dst[i]), std::bit_cast<uint32_t>(want[i]))
              << "frames " << frames << " source " << src_length << " sample " << i << " four lanes only "
              << four_lane_only;
        }
      }
    }
  }
}

// The joint mix into several buses gives, bus by bus, what MixIntoBus gives
// bus after bus: lent, empty, short and full destinations mixed in one call,
// one to four of them (and more, which the joint pass does not take), source
// lengths short of, equal to and beyond the block, block lengths that are not
// whole groups of four (or eight) samples; with the widest vectors the
// processor has and with four lanes only.
TEST(BusPool, MixIntoBusesEqualsMixIntoBusInTurn) {
  for (const bool four_lane_only : {false, true}) {
    for (uint32_t frames : {1u, 7u, 12u, 64u, 131u}) {
      for (size_t src_length : {size_t{0}, size_t{frames} / 2, size_t{frames}, size_t{frames} + 5}) {
        for (int count = 0; count <= 6; ++count) {
          for (int pattern = 0; pattern < 4; ++pattern) {
            BusPool joint_pool(frames), apart_pool(frames);
            if (four_lane_only) joint_pool.UseFourLaneVectorsOnly();
            apart_pool.UseFourLaneVectorsOnly();  // the sample-by-sample reference
            SeedPool(joint_pool, frames, 7.0f);
            SeedPool(apart_pool, frames, 7.0f);
            Bus src(src_length);
            for (size_t i = 0; i < src_length; ++i) src[i] = 0.37f * static_cast<float>(i) - 3.1f;
            std::vector<Bus> joint(static_cast<size_t>(count)), apart(static_cast<size_t>(count));
            std::vector<float> gains(static_cast<size_t>(count));
            for (int k = 0; k < count; ++k) {
              gains[size_t(k)] = 0.3f + 0.71f * static_cast<float>(k);
              const int kind = (k + pattern) % 4;  // empty, whole block, short, whole block
              if (kind == 1 || kind == 3) joint[size_t(k)].assign(frames, 1.0f / static_cast<float>(k + 3));
              if (kind == 2) joint[size_t(k)].assign(frames / 2, -2.5f);
              apart[size_t(k)] = joint[size_t(k)];
            }
            std::vector<Bus*> dsts;
            for (Bus& b : joint) dsts.push_back(&b);
            joint_pool.MixIntoBuses(src, gains.data(), dsts.data(), count);
            for (int k = 0; k < count; ++k) apart_pool.MixIntoBus(src, gains[size_t(k)], &apart[size_t(k)]);
            for (int k = 0; k < count; ++k) {
              ASSERT_EQ(joint[size_t(k)].size(), apart[size_t(k)].size());
              for (size_t i = 0; i < joint[size_t(k)].size(); ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(joint[size_t(k)][i]), std::bit_cast<uint32_t>(apart[size_t(k)][i]))
                    << "frames " << frames << " source " << src_length << " count " << count << " pattern "
                    << pattern << " bus " << k << " sample " << i << " four lanes only " << four_lane_only;
              }
            }
          }
        }
      }
    }
  }
}

TEST(BusPool, NullArgumentsChangeNothing) {
  BusPool pool(kFrames);
  Bus bus;
  pool.AllocBus(&bus, true);
  const float* storage = bus.data();
  pool.FreeBus(&bus);
  pool.AllocBus(nullptr, true);
  pool.FreeBus(nullptr);
  pool.MixIntoBus(Bus(kFrames, 1.0f), 1.0f, nullptr);
  pool.AllocBus(&bus, false);
  EXPECT_EQ(bus.data(), storage);  // the pooled bus is still there
}

// After one block has lent as many buses as any later block needs, later
// blocks only recycle that storage: no new bus storage is ever created.
TEST(BusPool, SteadyStateLendsOnlyWarmUpStorage) {
  constexpr int kBuses = 6;
  BusPool pool(kFrames);
  const Bus src(kFrames, 0.5f);

  std::set<const float*> warmUp;
  {
    Bus buses[kBuses];
    for (int i = 0; i < kBuses; ++i) {
      if (i % 2 == 0) {
        pool.AllocBus(&buses[i], i % 4 == 0);
      } else {
        pool.MixIntoBus(src, 1.0f, &buses[i]);
      }
      warmUp.insert(buses[i].data());
    }
    for (Bus& b : buses) pool.FreeBus(&b);
  }
  ASSERT_EQ(warmUp.size(), static_cast<size_t>(kBuses));

  for (int block = 0; block < 200; ++block) {
    Bus buses[kBuses];
    const int used = 1 + block % kBuses;
    for (int i = 0; i < used; ++i) {
      if ((block + i) % 3 == 0) {
        pool.MixIntoBus(src, 2.0f, &buses[i]);
        pool.MixIntoBus(src, 2.0f, &buses[i]);
      } else {
        pool.AllocBus(&buses[i], (block + i) % 2 == 0);
      }
      ASSERT_EQ(buses[i].size(), kFrames);
      ASSERT_EQ(warmUp.count(buses[i].data()), 1u) << "block " << block << " bus " << i;
    }
    // Return them in a changing order.
    for (int i = 0; i < used; ++i) pool.FreeBus(&buses[(i + block) % used]);
  }
}

}  // namespace
