#include "core/dual_shelf_parallel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/dsp_dual_shelf.h"
#include "core/filter_test_util.h"

namespace {
using Ondrel::Audio::DualShelfParallel;
using Ondrel::Audio::FirstOrderIIRCoefficients;
using Ondrel::Audio::HighShelfType;
using Ondrel::Audio::IIRFirstOrder;
using Ondrel::Audio::LowShelfType;
using Ondrel::Audio::SIMD;
using Ondrel::KIV3::DualShelf;
using Ondrel::KIV3::HighShelf;
using Ondrel::KIV3::LowShelf;
using Ondrel::KIV3::MultibandLevel;
using kivtest::Bits;

constexpr uint64_t kLanes = DualShelfParallel::GetNumFiltersInParallel();

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Random settings that exercise cuts and boosts on both shelves.
DualShelf::Setting RandomSetting(std::mt19937& rng) {
  std::uniform_real_distribution<float> lg(-4.0f, 2.0f), lr(-2.0f, 2.0f);
  return DualShelf::Setting(std::exp(lg(rng)), std::exp(lr(rng)), std::exp(lr(rng)));
}

// Banks at 48000 Hz with random settings in every lane.
std::vector<DualShelfParallel> RandomBanks(std::mt19937& rng, uint64_t count) {
  std::vector<DualShelfParallel> banks(count, DualShelfParallel(48000.0f));
  for (DualShelfParallel& bank : banks) {
    for (uint64_t k = 0; k < kLanes; ++k) {
      const DualShelf::Setting s = RandomSetting(rng);
      bank.Set(k, DualShelfParallel::Setting(s.Gain(), s.GainLFRatio(), s.GainHFRatio()));
    }
  }
  return banks;
}

TEST(DualShelfParallel, LaneCountAndCornerConstants) {
  EXPECT_EQ(kLanes, 4u);
  EXPECT_EQ(kLanes, SIMD::GetRegisterWidthf32());
  const DualShelfParallel bank(48000.0f);
  EXPECT_EQ(bank.LowBank().GetNumLanes(), kLanes);
  EXPECT_EQ(bank.HighBank().GetNumLanes(), kLanes);
  // At 48000 Hz the lanes' K equal the scalar shelves' constants exactly.
  for (uint64_t k = 0; k < kLanes; ++k) {
    EXPECT_EQ(Bits(bank.LowBank().GetCoefficients(k).K), Bits(LowShelf::kK));
    EXPECT_EQ(Bits(bank.HighBank().GetCoefficients(k).K), Bits(HighShelf::kK));
  }
  // Fresh layout: records {1, 0, 0, K}; arrays b0 1 for lanes in use, 0 beyond.
  const auto& lanes = bank.LowBank().Lanes();
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(lanes.b0[k], k < 4 ? 1.0f : 0.0f);
    EXPECT_EQ(lanes.b1[k], 0.0f);
    EXPECT_EQ(lanes.a1[k], 0.0f);
    EXPECT_EQ(lanes.state[k], 0.0f);
  }
  EXPECT_EQ(bank.LowBank().GetCoefficients(0).b0, 1.0f);
  EXPECT_EQ(bank.LowBank().GetCoefficients(0).b1, 0.0f);
  EXPECT_EQ(bank.LowBank().GetCoefficients(0).a1, 0.0f);
}

TEST(DualShelfParallel, FreshBankPassesInputUnchanged) {
  DualShelfParallel bank(48000.0f);
  std::vector<float> x = {0.5f, -1.0f, 0.25f, 3.0f, -2.0f, 1e-20f, 7.0f};
  std::vector<std::vector<float>> out(4, std::vector<float>(x.size(), 0.0f));
  float* outs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
  bank.ProcessAddMonoInMultiOut(x.data(), outs, 4, x.size());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], x) << "lane " << k;
}

// Each lane, with random settings over several blocks, equals a scalar
// DualShelf fed the same input, bit for bit. Block lengths include ones that
// are not multiples of four, and the output counts vary (lanes beyond the count
// keep running and are checked when they are written again).
TEST(DualShelfParallel, LanesMatchScalarDualShelfBitForBit) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> sig(-1.0f, 1.0f);
  DualShelfParallel bank(48000.0f);
  DualShelf ref[kLanes];
  const uint64_t lengths[] = {256, 131, 7, 1, 4, 255, 64, 3, 256, 500};
  const uint64_t counts[] = {4, 4, 2, 4, 0, 3, 4, 1, 4, 4};
  int checked = 0;
  for (size_t b = 0; b < std::size(lengths); ++b) {
    const uint64_t n = lengths[b], m = counts[b];
    for (uint64_t k = 0; k < kLanes; ++k) {
      if (b == 0 || rng() % 3 != 0) {  // most blocks change most lanes
        const DualShelf::Setting s = RandomSetting(rng);
        bank.Set(k, DualShelfParallel::Setting(s.Gain(), s.GainLFRatio(), s.GainHFRatio()));
        ref[k].Set(s);
      }
    }
    std::vector<float> x(n);
    for (float& v : x) v = sig(rng);
    // Outputs start non-zero: the bank adds.
    std::vector<std::vector<float>> out(kLanes, std::vector<float>(n)), want(kLanes);
    for (uint64_t k = 0; k < kLanes; ++k) {
      for (float& v : out[k]) v = sig(rng);
      want[k] = out[k];
    }
    float* outs[kLanes];
    for (uint64_t k = 0; k < kLanes; ++k) outs[k] = out[k].data();
    const std::vector<std::vector<float>> untouched = out;
    bank.ProcessAddMonoInMultiOut(x.data(), outs, m, n);
    for (uint64_t k = 0; k < kLanes; ++k) {
      if (k < m) {
        ref[k].ProcessBlockAdd(x.data(), want[k].data(), n);
        EXPECT_TRUE(SameBits(out[k], want[k])) << "block " << b << " lane " << k;
        ++checked;
      } else {
        std::vector<float> scratch(n);
        ref[k].ProcessBlock(x.data(), scratch.data(), n);  // the lane still runs
        EXPECT_TRUE(SameBits(out[k], untouched[k])) << "block " << b << " lane " << k << " written beyond m";
      }
    }
  }
  EXPECT_EQ(checked, 30);  // sum of min(m, 4) over the blocks
  // The final states agree too.
  for (uint64_t k = 0; k < kLanes; ++k) {
    DualShelf::State st;
    ref[k].Get(&st);
    EXPECT_EQ(Bits(bank.LowBank().Lanes().state[k]), Bits(st.low));
    EXPECT_EQ(Bits(bank.HighBank().Lanes().state[k]), Bits(st.high));
  }
}

TEST(DualShelfParallel, LanesFromMultibandLevelsMatchScalarFit) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> u(0.0f, 2.0f), sig(-1.0f, 1.0f);
  DualShelfParallel bank(48000.0f);
  DualShelf ref[kLanes];
  for (int block = 0; block < 5; ++block) {
    for (uint64_t k = 0; k < kLanes; ++k) {
      const MultibandLevel l{u(rng), u(rng), u(rng), u(rng)};
      const DualShelfParallel::Setting ps(l);
      const DualShelf::Setting ss(l);
      EXPECT_EQ(Bits(ps.low.gain), Bits(ss.low.gain));
      EXPECT_EQ(Bits(ps.low.ratio), Bits(ss.low.ratio));
      EXPECT_EQ(Bits(ps.high.gain), Bits(ss.high.gain));
      EXPECT_EQ(Bits(ps.high.ratio), Bits(ss.high.ratio));
      bank.Set(k, ps);
      ref[k].Set(ss);
    }
    std::vector<float> x(256);
    for (float& v : x) v = sig(rng);
    std::vector<std::vector<float>> out(kLanes, std::vector<float>(x.size(), 0.0f)), want = out;
    float* outs[kLanes];
    for (uint64_t k = 0; k < kLanes; ++k) outs[k] = out[k].data();
    bank.ProcessAddMonoInMultiOut(x.data(), outs, kLanes, x.size());
    for (uint64_t k = 0; k < kLanes; ++k) {
      ref[k].ProcessBlockAdd(x.data(), want[k].data(), x.size());
      EXPECT_TRUE(SameBits(out[k], want[k])) << "block " << block << " lane " << k;
    }
  }
}

TEST(DualShelfParallel, LanesBeyondTheOutputCountKeepFiltering) {
  const DualShelfParallel::Setting s(0.8f, 0.3f, 2.5f);
  DualShelfParallel a(48000.0f), b(48000.0f);
  for (uint64_t k = 0; k < kLanes; ++k) {
    a.Set(k, s);
    b.Set(k, s);
  }
  std::vector<float> x1(100, 0.5f), x2(100);
  for (size_t i = 0; i < x2.size(); ++i) x2[i] = std::sin(0.1f * float(i));
  std::vector<std::vector<float>> oa(kLanes, std::vector<float>(100, 0.0f)), ob = oa;
  float* pa[kLanes];
  float* pb[kLanes];
  for (uint64_t k = 0; k < kLanes; ++k) {
    pa[k] = oa[k].data();
    pb[k] = ob[k].data();
  }
  a.ProcessAddMonoInMultiOut(x1.data(), pa, 2, x1.size());  // only two outputs written
  b.ProcessAddMonoInMultiOut(x1.data(), pb, 4, x1.size());
  for (float v : oa[2]) EXPECT_EQ(v, 0.0f);
  for (float v : oa[3]) EXPECT_EQ(v, 0.0f);
  for (auto& o : oa) std::fill(o.begin(), o.end(), 0.0f);
  for (auto& o : ob) std::fill(o.begin(), o.end(), 0.0f);
  a.ProcessAddMonoInMultiOut(x2.data(), pa, 4, x2.size());
  b.ProcessAddMonoInMultiOut(x2.data(), pb, 4, x2.size());
  for (uint64_t k = 0; k < kLanes; ++k) EXPECT_TRUE(SameBits(oa[k], ob[k])) << k;

  // m = 0: states advance and nothing is written.
  DualShelfParallel c(48000.0f);
  for (uint64_t k = 0; k < kLanes; ++k) c.Set(k, s);
  c.ProcessAddMonoInMultiOut(x1.data(), nullptr, 0, x1.size());
  DualShelfParallel d(48000.0f);
  for (uint64_t k = 0; k < kLanes; ++k) d.Set(k, s);
  for (auto& o : ob) std::fill(o.begin(), o.end(), 0.0f);
  d.ProcessAddMonoInMultiOut(x1.data(), pb, 4, x1.size());
  for (uint64_t k = 0; k < kLanes; ++k) {
    EXPECT_NE(c.LowBank().Lanes().state[k], 0.0f);
    EXPECT_EQ(Bits(c.LowBank().Lanes().state[k]), Bits(d.LowBank().Lanes().state[k]));
    EXPECT_EQ(Bits(c.HighBank().Lanes().state[k]), Bits(d.HighBank().Lanes().state[k]));
  }
}

// One pass over several banks equals each bank's own pass, bit for bit, for
// every bank count the filter bank uses (odd ones included), output counts
// from 0 to 4, and lengths that are not whole groups of four samples; a null
// output pointer leaves that output alone while its lane filters on.
// Every pass is checked: the four-lane one, the one that packs two banks
// into each 256-bit register where the processor has them, the one that packs
// four into each 512-bit register where it has those, and kAuto (the 512-bit
// pass or the 256-bit one with AVX-512VL's 32 registers, as the processor
// allows); the bank counts cover every split into passes of 12, 8 and 4.
TEST(DualShelfParallel, MultiBankPassEqualsBankByBank) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  using Pass = DualShelfParallel::BankPass;
  const std::vector<Pass> passes{Pass::kAuto, Pass::kSixteenLaneVectors, Pass::kEightLaneVectors,
                                 Pass::kFourLaneVectors};
  const std::vector<uint64_t> bank_counts{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 18, 23, 25};
  for (size_t p = 0; p < passes.size() * bank_counts.size(); ++p) {
    const Pass pass = passes[p % passes.size()];
    const uint64_t banks = bank_counts[p / passes.size()];
    for (uint64_t n : {1u, 7u, 128u, 131u}) {
      std::vector<DualShelfParallel> together = RandomBanks(rng, banks);
      std::vector<DualShelfParallel> apart = together;
      std::vector<float> x(n);
      for (int block = 0; block < 3; ++block) {
        for (float& v : x) v = u(rng);
        std::vector<std::vector<float>> out_t(banks * kLanes, std::vector<float>(n, 0.25f));
        std::vector<std::vector<float>> out_a = out_t;
        std::vector<DualShelfParallel::BankOutputs> jobs(banks);
        std::vector<bool> unwanted(out_t.size(), false);
        for (uint64_t b = 0; b < banks; ++b) {
          const uint64_t m = (b + uint64_t(block)) % (kLanes + 1);  // 0 .. 4 outputs
          jobs[b].bank = &together[b];
          jobs[b].numOutputs = m;
          float* outs[kLanes];
          for (uint64_t k = 0; k < kLanes; ++k) {
            jobs[b].outputs[k] = out_t[b * kLanes + k].data();
            outs[k] = out_a[b * kLanes + k].data();
          }
          // Some lanes below the count are not wanted: null, not written.
          if ((b + uint64_t(block)) % 3 == 0) {
            jobs[b].outputs[1] = nullptr;
            unwanted[b * kLanes + 1] = true;
          }
          apart[b].ProcessAddMonoInMultiOut(x.data(), outs, m, n);
        }
        DualShelfParallel::ProcessAddMonoInMultiOutBanks(x.data(), jobs.data(), banks, n, pass);
        for (uint64_t o = 0; o < out_t.size(); ++o) {
          if (unwanted[o]) {
            for (float v : out_t[o]) ASSERT_EQ(v, 0.25f);
            continue;
          }
          ASSERT_TRUE(SameBits(out_t[o], out_a[o]))
              << "pass " << int(pass) << " banks " << banks << " n " << n << " output " << o;
        }
        for (uint64_t b = 0; b < banks; ++b) {
          for (uint64_t k = 0; k < kLanes; ++k) {
            ASSERT_EQ(Bits(together[b].LowBank().Lanes().state[k]), Bits(apart[b].LowBank().Lanes().state[k]));
            ASSERT_EQ(Bits(together[b].HighBank().Lanes().state[k]), Bits(apart[b].HighBank().Lanes().state[k]));
          }
        }
      }
    }
  }
}

// Banks that add into the same outputs (the mixes of several sources into one
// cluster unit's direction buses) add in list order, as bank after bank
// would: every bank count, so that such banks share 256-bit and 512-bit
// registers too, and every way of sharing: lane k of every bank into bus k
// (the engine's), lane k of bank b into bus (k + b) mod 4, the lanes in
// reverse order every other bank, every lane into one bus.
TEST(DualShelfParallel, MultiBankPassBanksSharingOutputsAddInListOrder) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  using Pass = DualShelfParallel::BankPass;
  const std::vector<uint64_t (*)(uint64_t, uint64_t)> patterns{
      [](uint64_t, uint64_t k) { return k; },
      [](uint64_t b, uint64_t k) { return (k + b) % kLanes; },
      [](uint64_t b, uint64_t k) { return b % 2 == 0 ? k : kLanes - 1 - k; },
      [](uint64_t, uint64_t) { return uint64_t{0}; }};
  for (size_t p = 0; p < patterns.size(); ++p) {
    for (const Pass pass : {Pass::kAuto, Pass::kSixteenLaneVectors, Pass::kEightLaneVectors, Pass::kFourLaneVectors}) {
      for (uint64_t banks = 1; banks <= 26; ++banks) {
        for (uint64_t n : {5u, 69u, 128u}) {
          std::vector<DualShelfParallel> together = RandomBanks(rng, banks);
          std::vector<DualShelfParallel> apart = together;
          std::vector<std::vector<float>> inputs(banks, std::vector<float>(n));
          for (auto& in : inputs) {
            for (float& v : in) v = 1e4f * u(rng);  // large, so that the order of the adds shows
          }
          std::vector<std::vector<float>> out_t(kLanes, std::vector<float>(n, 0.25f));
          std::vector<std::vector<float>> out_a = out_t;
          std::vector<DualShelfParallel::BankOutputs> jobs(banks);
          for (uint64_t b = 0; b < banks; ++b) {
            jobs[b].bank = &together[b];
            jobs[b].numOutputs = kLanes;
            jobs[b].input = inputs[b].data();
            float* outs[kLanes];
            for (uint64_t k = 0; k < kLanes; ++k) {
              jobs[b].outputs[k] = out_t[patterns[p](b, k)].data();
              outs[k] = out_a[patterns[p](b, k)].data();
            }
            apart[b].ProcessAddMonoInMultiOut(inputs[b].data(), outs, kLanes, n);
          }
          DualShelfParallel::ProcessAddMonoInMultiOutBanks(nullptr, jobs.data(), banks, n, pass);
          for (uint64_t k = 0; k < kLanes; ++k) {
            ASSERT_TRUE(SameBits(out_t[k], out_a[k])) << "pattern " << p << " pass " << int(pass) << " banks "
                                                      << banks << " n " << n << " output " << k;
          }
        }
      }
    }
  }
}

TEST(DualShelfParallel, SetIgnoresLanesAtOrAboveTheLaneCount) {
  DualShelfParallel bank(48000.0f);
  bank.Set(1, DualShelfParallel::Setting(2.0f, 0.5f, 3.0f));
  const DualShelfParallel before = bank;
  for (uint64_t lane : {4u, 7u, 8u, 9u, 1000u}) bank.Set(lane, DualShelfParallel::Setting(9.0f, 9.0f, 9.0f));
  EXPECT_EQ(0, std::memcmp(&before.LowBank().Lanes(), &bank.LowBank().Lanes(), sizeof(bank.LowBank().Lanes())));
  EXPECT_EQ(0, std::memcmp(&before.HighBank().Lanes(), &bank.HighBank().Lanes(), sizeof(bank.HighBank().Lanes())));
  for (uint64_t k = 0; k < kLanes; ++k) {
    DualShelfParallel::Setting a, b;
    before.Get(k, &a);
    bank.Get(k, &b);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  }
  // Get of a lane beyond the count writes nothing.
  DualShelfParallel::Setting probe(5.0f, 6.0f, 7.0f);
  bank.Get(9, &probe);
  EXPECT_EQ(probe.high.gain, 5.0f);
}

// A lane's coefficients are the scalar shelves' designs bit for bit, also for
// settings far outside the fit's range (zero, negative, denormal, huge,
// infinite and NaN gains and ratios), and setting a lane changes no other.
TEST(DualShelfParallel, SetGivesTheScalarDesignsForAnyValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {1.0f, 0.0f, -0.0f, -1.0f, 1e-40f, 1e-7f, 0.37f, 7.5f, 3e38f, inf, -inf, nan};
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
  DualShelfParallel bank(48000.0f);
  for (int round = 0; round < 3000; ++round) {
    const uint64_t lane = uint64_t(round) % kLanes;
    DualShelfParallel::Setting s(values[pick(rng)], values[pick(rng)], values[pick(rng)]);
    s.low.gain = values[pick(rng)];
    const DualShelfParallel before = bank;
    bank.Set(lane, s);
    // The lane arrays and the lane's record hold the scalar design.
    const auto expect_design = [&](const auto& section, float b0, float b1, float a1) {
      const auto& lanes = section.Lanes();
      const auto& record = section.GetCoefficients(lane);
      for (const auto& [got_b0, got_b1, got_a1] : {std::tuple(lanes.b0[lane], lanes.b1[lane], lanes.a1[lane]),
                                                   std::tuple(record.b0, record.b1, record.a1)}) {
        EXPECT_EQ(Bits(got_b0), Bits(b0)) << round;
        EXPECT_EQ(Bits(got_b1), Bits(b1)) << round;
        EXPECT_EQ(Bits(got_a1), Bits(a1)) << round;
      }
    };
    float b0, b1, a1;
    LowShelf::Design(s.low.gain, s.low.ratio, LowShelf::kK, &b0, &b1, &a1);
    expect_design(bank.LowBank(), b0, b1, a1);
    HighShelf::Design(s.high.gain, s.high.ratio, HighShelf::kK, &b0, &b1, &a1);
    expect_design(bank.HighBank(), b0, b1, a1);
    const auto& lo = bank.LowBank().Lanes();
    const auto& hi = bank.HighBank().Lanes();
    const auto& hrec = bank.HighBank().GetCoefficients(lane);
    DualShelfParallel::Setting got;
    bank.Get(lane, &got);
    ASSERT_EQ(0, std::memcmp(&got, &s, sizeof s));
    for (uint64_t k = 0; k < kLanes; ++k) {
      if (k == lane) continue;
      ASSERT_EQ(Bits(before.LowBank().Lanes().b0[k]), Bits(lo.b0[k]));
      ASSERT_EQ(Bits(before.HighBank().Lanes().a1[k]), Bits(hi.a1[k]));
      ASSERT_EQ(0, std::memcmp(&before.HighBank().GetCoefficients(k), &bank.HighBank().GetCoefficients(k),
                               sizeof hrec));
    }
  }
}

TEST(DualShelfParallel, SameSettingTwiceGivesTheSameCoefficients) {
  DualShelfParallel bank(48000.0f);
  const DualShelfParallel::Setting s(1.7f, 0.2f, 3.3f);
  bank.Set(2, s);
  const auto lo = bank.LowBank().Lanes();
  const auto hi = bank.HighBank().Lanes();
  const auto rec = bank.HighBank().GetCoefficients(2);
  bank.Set(2, s);
  EXPECT_EQ(0, std::memcmp(&lo, &bank.LowBank().Lanes(), sizeof lo));
  EXPECT_EQ(0, std::memcmp(&hi, &bank.HighBank().Lanes(), sizeof hi));
  EXPECT_EQ(0, std::memcmp(&rec, &bank.HighBank().GetCoefficients(2), sizeof rec));
  // Records and arrays hold the same coefficients.
  EXPECT_EQ(Bits(rec.b0), Bits(hi.b0[2]));
  EXPECT_EQ(Bits(rec.b1), Bits(hi.b1[2]));
  EXPECT_EQ(Bits(rec.a1), Bits(hi.a1[2]));
  DualShelfParallel::Setting got;
  bank.Get(2, &got);
  EXPECT_EQ(got.low.gain, 1.0f);
  EXPECT_EQ(got.low.ratio, 0.2f);
  EXPECT_EQ(got.high.gain, 1.7f);
  EXPECT_EQ(got.high.ratio, 3.3f);
}

TEST(DualShelfParallel, ZeroStateOfOneLaneAndAll) {
  DualShelfParallel bank(48000.0f);
  for (uint64_t k = 0; k < kLanes; ++k) bank.Set(k, DualShelfParallel::Setting(1.0f, 0.5f, 2.0f));
  std::vector<float> x(40, 1.0f);
  bank.ProcessAddMonoInMultiOut(x.data(), nullptr, 0, x.size());
  bank.ZeroState(1);
  EXPECT_EQ(bank.LowBank().Lanes().state[1], 0.0f);
  EXPECT_EQ(bank.HighBank().Lanes().state[1], 0.0f);
  EXPECT_NE(bank.LowBank().Lanes().state[0], 0.0f);
  bank.ZeroStateAll();
  for (uint64_t k = 0; k < kLanes; ++k) {
    EXPECT_EQ(bank.LowBank().Lanes().state[k], 0.0f);
    EXPECT_EQ(bank.HighBank().Lanes().state[k], 0.0f);
  }
  DualShelfParallel::Setting got;
  bank.Get(3, &got);
  EXPECT_EQ(got.high.ratio, 2.0f);  // settings kept
}

TEST(DualShelfParallel, SettingSetResetsLowGainUnlikeDualShelf) {
  DualShelfParallel::Setting p(2.0f, 0.5f, 3.0f);
  p.low.gain = 7.0f;
  p.Set(4.0f, 0.25f, 0.125f);
  EXPECT_EQ(p.low.gain, 1.0f);
  float g = 0, lf = 0, hf = 0;
  p.Get(&g, nullptr, &hf);
  EXPECT_EQ(g, 4.0f);
  EXPECT_EQ(hf, 0.125f);
  p.Get(nullptr, &lf, nullptr);
  EXPECT_EQ(lf, 0.25f);
  DualShelf::Setting d(2.0f, 0.5f, 3.0f);
  d.low.gain = 7.0f;
  d.Set(4.0f, 0.25f, 0.125f);
  EXPECT_EQ(d.low.gain, 7.0f);
}

TEST(DualShelfParallel, CalculateLogGainsIsTheScalarFit) {
  const MultibandLevel l{0.7f, 0.1f, 1.0f, 2.0f};
  float a[3], b[3];
  DualShelfParallel::CalculateLogGains(l, &a[0], &a[1], &a[2]);
  DualShelf::CalculateLogGains(l, &b[0], &b[1], &b[2]);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

TEST(DualShelfParallel, OutputsMayShareAScratchBuffer) {
  // The spatial filter bank points unwanted lanes below the count at one scratch buffer.
  DualShelfParallel bank(48000.0f);
  for (uint64_t k = 0; k < kLanes; ++k) bank.Set(k, DualShelfParallel::Setting(1.0f + k, 0.5f, 2.0f));
  DualShelf ref[kLanes];
  for (uint64_t k = 0; k < kLanes; ++k) ref[k].Set(DualShelf::Setting(1.0f + k, 0.5f, 2.0f));
  std::vector<float> x(67);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.37f * float(i));
  std::vector<float> scratch(x.size(), 0.0f), out3(x.size(), 0.0f);
  float* outs[4] = {scratch.data(), scratch.data(), scratch.data(), out3.data()};
  bank.ProcessAddMonoInMultiOut(x.data(), outs, 4, x.size());
  std::vector<float> want3(x.size(), 0.0f), dummy(x.size());
  for (int k = 0; k < 3; ++k) ref[k].ProcessBlock(x.data(), dummy.data(), x.size());
  ref[3].ProcessBlockAdd(x.data(), want3.data(), x.size());
  EXPECT_TRUE(SameBits(out3, want3));
}

// ---- IIRFirstOrder ---------------------------------------------------------------------

TEST(IIRFirstOrder, EqualsTheScalarShelfRecursion) {
  for (uint64_t n : {0u, 1u, 3u, 4u, 5u, 8u, 257u}) {
    FirstOrderIIRCoefficients<LowShelfType> lc(48000.0f);
    lc.Design(0.6f, 0.3f);
    FirstOrderIIRCoefficients<HighShelfType> hc(48000.0f);
    hc.Design(1.4f, 2.2f);
    IIRFirstOrder<LowShelfType> lf(lc);
    IIRFirstOrder<HighShelfType> hf(hc);
    LowShelf ls;
    ls.Set(LowShelf::Setting{0.6f, 0.3f});
    HighShelf hs;
    hs.Set(HighShelf::Setting{1.4f, 2.2f});
    EXPECT_EQ(Bits(lc.b0), Bits(ls.B0()));
    EXPECT_EQ(Bits(hc.a1), Bits(hs.A1()));
    std::vector<float> x(n);
    for (uint64_t i = 0; i < n; ++i) x[i] = std::sin(0.05f * float(i)) + 0.25f;
    for (int rep = 0; rep < 2; ++rep) {  // the state carries across calls
      std::vector<float> y(n), z = x, wl(n), wh(n);
      lf.Process(x.data(), y.data(), n);
      hf.Process(z.data(), z.data(), n);  // in place
      for (uint64_t i = 0; i < n; ++i) {
        wl[i] = ls.Process(x[i]);
        wh[i] = hs.Process(x[i]);
      }
      EXPECT_TRUE(SameBits(y, wl)) << n;
      EXPECT_TRUE(SameBits(z, wh)) << n;
      EXPECT_EQ(Bits(lf.GetState()), Bits(ls.State()));
    }
  }
}

}  // namespace
