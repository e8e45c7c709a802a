#include "render/spatial_hrtf_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {
using namespace Ondrel::KIV3;

std::vector<float> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Direct-form convolution in double precision: y[t] = sum tap[j] x[t - j].
std::vector<double> Convolve(const HRTF& h, const std::vector<float>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); ++t) {
    for (uint64_t j = 0; j < h.num_taps && j <= t; ++j) y[t] += static_cast<double>(h.taps[j]) * x[t - j];
  }
  return y;
}

bool BitEqual(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Short tables besides the real ones, so that lengths that are not a multiple
// of four (the tail taps) are covered too.
const float kFiveTaps[5] = {0.5f, -0.25f, 0.125f, 1.0f, -2.0f};
const float kOneTap[1] = {0.75f};
const float kSevenTaps[7] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};

// Lengths around the widths of the 256-bit groups (8, 16 and 24 outputs need
// at least as many taps), cut from one table of decaying noise.
const std::vector<float>& LongTaps() {
  static const std::vector<float> taps = [] {
    std::vector<float> t = Noise(64, 7);
    for (size_t k = 0; k < t.size(); ++k) t[k] *= std::exp(-0.08f * float(k));
    return t;
  }();
  return taps;
}

std::vector<HRTF> AllResponses() {
  std::vector<HRTF> all(std::begin(g_hrtfs), std::end(g_hrtfs));
  all.push_back({kFiveTaps, 5});
  all.push_back({kOneTap, 1});
  all.push_back({kSevenTaps, 7});
  for (uint64_t n : {8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 32u, 33u, 47u, 64u}) all.push_back({LongTaps().data(), n});
  return all;
}

TEST(SpatialHRTFFilter, ImpulseYieldsTheTapsOnItsOwnSideOnly) {
  for (const HRTF& h : AllResponses()) {
    const size_t n = h.num_taps + 8;
    std::vector<float> impulse(n, 0.0f), silence(n, 0.0f);
    impulse[0] = 1.0f;
    for (int side = 0; side < 3; ++side) {  // 0 pair with left impulse, 1 left form, 2 right form
      SpatialHRTFFilter f(h);
      std::vector<float> left(n, 0.0f), right(n, 0.0f);
      if (side == 0) f.ProcessBinauralPair(impulse.data(), silence.data(), n, left.data(), right.data());
      if (side == 1) f.ProcessBinauralLeft(impulse.data(), n, left.data());
      if (side == 2) f.ProcessBinauralRight(impulse.data(), n, right.data());
      const std::vector<float>& hit = side == 2 ? right : left;
      const std::vector<float>& other = side == 2 ? left : right;
      for (size_t i = 0; i < n; ++i) {
        const float expected = i < h.num_taps ? h.taps[i] : 0.0f;
        ASSERT_EQ(hit[i], expected) << "taps " << h.num_taps << " side " << side << " sample " << i;
        ASSERT_EQ(other[i], 0.0f) << "taps " << h.num_taps << " side " << side << " sample " << i;
      }
    }
  }
}

TEST(SpatialHRTFFilter, MatchesConvolutionOnBothEars) {
  for (const HRTF& h : AllResponses()) {
    const std::vector<float> l = Noise(300, 1), r = Noise(300, 2);
    SpatialHRTFFilter f(h);
    std::vector<float> left(l.size(), 0.0f), right(r.size(), 0.0f);
    f.ProcessBinauralPair(l.data(), r.data(), l.size(), left.data(), right.data());
    const std::vector<double> el = Convolve(h, l), er = Convolve(h, r);
    double scale = 0.0;
    for (uint64_t j = 0; j < h.num_taps; ++j) scale += std::fabs(h.taps[j]);
    for (size_t i = 0; i < l.size(); ++i) {
      ASSERT_NEAR(left[i], el[i], 1e-6 * scale) << "taps " << h.num_taps << " sample " << i;
      ASSERT_NEAR(right[i], er[i], 1e-6 * scale) << "taps " << h.num_taps << " sample " << i;
    }
  }
}

TEST(SpatialHRTFFilter, SilenceAfterNSamplesIsExactlyZero) {
  for (const HRTF& h : AllResponses()) {
    SpatialHRTFFilter f(h);
    const std::vector<float> burst_l = Noise(100, 3), burst_r = Noise(100, 4);
    std::vector<float> out_l(100, 0.0f), out_r(100, 0.0f);
    f.ProcessBinauralPair(burst_l.data(), burst_r.data(), 100, out_l.data(), out_r.data());
    const size_t n = h.num_taps;
    std::vector<float> zeros(n + 64, 0.0f), tail_l(n, 0.0f), tail_r(n, 0.0f);
    f.ProcessBinauralPair(zeros.data(), zeros.data(), n, tail_l.data(), tail_r.data());
    std::vector<float> after_l(64, 0.0f), after_r(64, 0.0f);
    f.ProcessBinauralPair(zeros.data(), zeros.data(), 64, after_l.data(), after_r.data());
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_TRUE(BitEqual(after_l[i], 0.0f) && BitEqual(after_r[i], 0.0f)) << "taps " << n << " sample " << i;
    }
  }
}

// A one-sided call leaves the other side's history silent: after a left-only
// block, a pair call's right output is the response to its own right input.
TEST(SpatialHRTFFilter, OneSidedCallSilencesTheOtherSide) {
  const HRTF& h = g_hrtfs[k0e90a];
  const std::vector<float> r_first = Noise(128, 5), l_first = Noise(128, 6);
  const std::vector<float> l_next = Noise(128, 7), r_next = Noise(128, 8);
  SpatialHRTFFilter f(h);
  std::vector<float> out_l(128, 0.0f), out_r(128, 0.0f);
  // Right history full of signal, then a left-only block overwrites it.
  f.ProcessBinauralPair(l_first.data(), r_first.data(), 128, out_l.data(), out_r.data());
  std::fill(out_l.begin(), out_l.end(), 0.0f);
  f.ProcessBinauralLeft(l_next.data(), 128, out_l.data());

  std::vector<float> pair_l(128, 0.0f), pair_r(128, 0.0f);
  f.ProcessBinauralPair(l_next.data(), r_next.data(), 128, pair_l.data(), pair_r.data());
  // Reference: a filter that heard only silence for as long (same position,
  // so the same summation order), then the right input alone.
  const std::vector<float> zeros(256, 0.0f);
  std::vector<float> scratch(256, 0.0f);
  SpatialHRTFFilter fresh(h);
  fresh.ProcessBinauralPair(zeros.data(), zeros.data(), 256, scratch.data(), scratch.data());
  std::vector<float> fresh_r(128, 0.0f);
  fresh.ProcessBinauralRight(r_next.data(), 128, fresh_r.data());
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(pair_r[i], fresh_r[i]) << i;

  // The mirror case: a right-only block silences the left history.
  SpatialHRTFFilter g(h);
  std::fill(out_l.begin(), out_l.end(), 0.0f);
  std::fill(out_r.begin(), out_r.end(), 0.0f);
  g.ProcessBinauralPair(l_first.data(), r_first.data(), 128, out_l.data(), out_r.data());
  g.ProcessBinauralRight(r_next.data(), 128, out_r.data());
  std::fill(pair_l.begin(), pair_l.end(), 0.0f);
  std::fill(pair_r.begin(), pair_r.end(), 0.0f);
  g.ProcessBinauralPair(l_next.data(), r_next.data(), 128, pair_l.data(), pair_r.data());
  SpatialHRTFFilter fresh_left(h);
  fresh_left.ProcessBinauralPair(zeros.data(), zeros.data(), 256, scratch.data(), scratch.data());
  std::vector<float> fresh_l(128, 0.0f);
  fresh_left.ProcessBinauralLeft(l_next.data(), 128, fresh_l.data());
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(pair_l[i], fresh_l[i]) << i;
}

TEST(SpatialHRTFFilter, SplittingABlockChangesNothing) {
  const size_t total = 200;
  const std::vector<float> l = Noise(total, 9), r = Noise(total, 10);
  for (const HRTF& h : AllResponses()) {
    SpatialHRTFFilter whole(h);
    std::vector<float> wl(total, 0.0f), wr(total, 0.0f);
    whole.ProcessBinauralPair(l.data(), r.data(), total, wl.data(), wr.data());
    const size_t n = h.num_taps;
    for (size_t k : {size_t{0}, size_t{1}, n - 1, n, n + 1, size_t{97}, total - 1, total}) {
      for (int form = 0; form < 3; ++form) {
        SpatialHRTFFilter split(h);
        std::vector<float> sl(total, 0.0f), sr(total, 0.0f);
        const size_t m = total - k;
        if (form == 0) {
          split.ProcessBinauralPair(l.data(), r.data(), k, sl.data(), sr.data());
          split.ProcessBinauralPair(l.data() + k, r.data() + k, m, sl.data() + k, sr.data() + k);
        } else if (form == 1) {
          split.ProcessBinauralLeft(l.data(), k, sl.data());
          split.ProcessBinauralLeft(l.data() + k, m, sl.data() + k);
        } else {
          split.ProcessBinauralRight(r.data(), k, sr.data());
          split.ProcessBinauralRight(r.data() + k, m, sr.data() + k);
        }
        // The one-sided forms compute the same sums as the pair form with a
        // silent other side, so they match its output bit for bit.
        for (size_t i = 0; i < total; ++i) {
          const bool left_ok = form == 2 ? sl[i] == 0.0f : BitEqual(sl[i], wl[i]);
          const bool right_ok = form == 1 ? sr[i] == 0.0f : BitEqual(sr[i], wr[i]);
          ASSERT_TRUE(left_ok && right_ok) << "taps " << n << " k " << k << " form " << form << " sample " << i;
        }
      }
    }
  }
}

TEST(SpatialHRTFFilter, OutputsAreAddedInto) {
  const HRTF& h = g_hrtfs[k0e30a];
  const std::vector<float> l = Noise(96, 11), r = Noise(96, 12);
  const std::vector<float> bed_l = Noise(96, 13), bed_r = Noise(96, 14);
  SpatialHRTFFilter clean(h), mixed(h);
  std::vector<float> cl(96, 0.0f), cr(96, 0.0f);
  clean.ProcessBinauralPair(l.data(), r.data(), 96, cl.data(), cr.data());
  std::vector<float> ml = bed_l, mr = bed_r;
  mixed.ProcessBinauralPair(l.data(), r.data(), 96, ml.data(), mr.data());
  for (size_t i = 0; i < 96; ++i) {
    ASSERT_EQ(ml[i], bed_l[i] + cl[i]) << i;
    ASSERT_EQ(mr[i], bed_r[i] + cr[i]) << i;
  }
  // The one-sided forms add into their own output and leave the other alone.
  SpatialHRTFFilter left_only(h), right_only(h);
  std::vector<float> ol = bed_l, orr = bed_r;
  left_only.ProcessBinauralLeft(l.data(), 96, ol.data());
  right_only.ProcessBinauralRight(r.data(), 96, orr.data());
  SpatialHRTFFilter ref_l(h), ref_r(h);
  std::vector<float> rl(96, 0.0f), rr(96, 0.0f);
  ref_l.ProcessBinauralLeft(l.data(), 96, rl.data());
  ref_r.ProcessBinauralRight(r.data(), 96, rr.data());
  for (size_t i = 0; i < 96; ++i) {
    ASSERT_EQ(ol[i], bed_l[i] + rl[i]) << i;
    ASSERT_EQ(orr[i], bed_r[i] + rr[i]) << i;
  }
}

TEST(SpatialHRTFFilter, ZeroLengthCallChangesNothing) {
  const HRTF& h = g_hrtfs[k90e0a];
  const std::vector<float> l = Noise(64, 15), r = Noise(64, 16);
  SpatialHRTFFilter a(h), b(h);
  std::vector<float> al(64, 0.0f), ar(64, 0.0f), bl(64, 0.0f), br(64, 0.0f);
  float sentinel = 7.0f;
  b.ProcessBinauralPair(l.data(), r.data(), 0, &sentinel, &sentinel);
  b.ProcessBinauralLeft(l.data(), 0, &sentinel);
  b.ProcessBinauralRight(r.data(), 0, &sentinel);
  EXPECT_EQ(sentinel, 7.0f);
  a.ProcessBinauralPair(l.data(), r.data(), 64, al.data(), ar.data());
  b.ProcessBinauralPair(l.data(), r.data(), 64, bl.data(), br.data());
  EXPECT_EQ(al, bl);
  EXPECT_EQ(ar, br);
}

// Filtering in place (output = input bus) gives the same as separate buffers.
TEST(SpatialHRTFFilter, FiltersInPlace) {
  const HRTF& h = g_hrtfs[k0e0a];
  const std::vector<float> l = Noise(80, 17), r = Noise(80, 18);
  SpatialHRTFFilter a(h), b(h);
  std::vector<float> al(80, 0.0f), ar(80, 0.0f);
  a.ProcessBinauralPair(l.data(), r.data(), 80, al.data(), ar.data());
  std::vector<float> bl = l, br = r;
  b.ProcessBinauralPair(bl.data(), br.data(), 80, bl.data(), br.data());
  for (size_t i = 0; i < 80; ++i) {
    ASSERT_EQ(bl[i], l[i] + al[i]);
    ASSERT_EQ(br[i], r[i] + ar[i]);
  }
}

// The filter in its plain scalar form: N slots of (left, right) history, the
// taps stored twice, one output at a time summed over the slots in order.
class ScalarReference {
 public:
  explicit ScalarReference(const HRTF& h) : n_(h.num_taps), doubled_(2 * h.num_taps), history_(2 * h.num_taps, 0.0f) {
    for (uint64_t k = 0; k < n_; ++k) doubled_[k] = doubled_[n_ + k] = h.taps[k];
  }
  // Either input may be null (silence); either output may be null (not written).
  void Process(const float* l, const float* r, uint64_t n, float* lo, float* ro) {
    for (uint64_t i = 0; i < n; ++i) {
      history_[2 * b_] = l ? l[i] : 0.0f;
      history_[2 * b_ + 1] = r ? r[i] : 0.0f;
      const float* w = doubled_.data() + (n_ - b_);
      float al = 0.0f, ar = 0.0f;
      for (uint64_t k = 0; k < n_; ++k) {
        al += w[k] * history_[2 * k];
        ar += w[k] * history_[2 * k + 1];
      }
      b_ = b_ == 0 ? n_ - 1 : b_ - 1;
      if (lo) lo[i] += al;
      if (ro) ro[i] += ar;
    }
  }

 private:
  uint64_t n_;
  std::vector<float> doubled_, history_;
  uint64_t b_ = 0;
};

// Calls of random lengths and forms, on every response, give the scalar
// form's sums bit for bit (whatever the position at which a call starts),
// with the widest groups the processor offers (512-bit where its 512-bit
// work keeps full clock), with 256-bit groups at the most and with four-lane
// vectors only. (Without AVX every run takes the four-lane path.)
TEST(SpatialHRTFFilter, BitExactAgainstTheScalarForm) {
  for (const int widest : {16, 8, 4}) {
    SCOPED_TRACE(widest == 16 ? "widest vectors available"
                              : (widest == 8 ? "256-bit vectors at the most" : "four-lane vectors only"));
    std::mt19937 rng(99);
    for (const HRTF& h : AllResponses()) {
      SpatialHRTFFilter f(h);
      if (widest == 8) f.UseEightLaneVectorsAtMost();
      if (widest == 4) f.UseFourLaneVectorsOnly();
      ScalarReference ref(h);
      const std::vector<float> l = Noise(20000, 20), r = Noise(20000, 21);
      size_t at = 0;
      for (int call = 0; call < 120 && at < 19000; ++call) {
        const uint64_t n = rng() % 200;
        const int form = int(rng() % 3);
        std::vector<float> fl(n, 0.5f), fr(n, -0.25f), rl(n, 0.5f), rr(n, -0.25f);
        if (form == 0) {
          f.ProcessBinauralPair(l.data() + at, r.data() + at, n, fl.data(), fr.data());
          ref.Process(l.data() + at, r.data() + at, n, rl.data(), rr.data());
        } else if (form == 1) {
          f.ProcessBinauralLeft(l.data() + at, n, fl.data());
          ref.Process(l.data() + at, nullptr, n, rl.data(), nullptr);
        } else {
          f.ProcessBinauralRight(r.data() + at, n, fr.data());
          ref.Process(nullptr, r.data() + at, n, nullptr, rr.data());
        }
        for (uint64_t i = 0; i < n; ++i) {
          ASSERT_TRUE(BitEqual(fl[i], rl[i]) && BitEqual(fr[i], rr[i]))
              << "taps " << h.num_taps << " call " << call << " form " << form << " sample " << i;
        }
        at += n;
      }
    }
  }
}

}  // namespace
