#include "render/spatial_filter_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/dsp_dual_shelf.h"

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;

// Unit vector at elevation e and azimuth a (degrees): x right, y up, -z ahead.
Vec3 DirectionAt(double e_deg, double a_deg) {
  const double e = e_deg * kPi / 180.0, a = a_deg * kPi / 180.0;
  return Vec3(float(std::cos(e) * std::sin(a)), float(std::sin(e)), float(-std::cos(e) * std::cos(a)));
}

struct SpeakerPosition {
  HRTFDirection direction;
  double elevation;
  double azimuth;
};
const SpeakerPosition kSpeakers[kNumHRTFDirections] = {
    {k0e0a, 0, 0},       {k0e30a, 0, 30},       {k0em30a, 0, -30},     {k0e90a, 0, 90},
    {k0em90a, 0, -90},   {k0e150a, 0, 150},     {k0em150a, 0, -150},   {k0e180a, 0, 180},
    {k40e30a, 40, 30},   {k40em30a, 40, -30},   {k40e90a, 40, 90},     {k40em90a, 40, -90},
    {k40e150a, 40, 150}, {k40em150a, 40, -150}, {km40e30a, -40, 30},   {km40em30a, -40, -30},
    {km40e90a, -40, 90}, {km40em90a, -40, -90}, {km40e150a, -40, 150}, {km40em150a, -40, -150},
    {k90e0a, 90, 0},     {km90e0a, -90, 0},
};

// The speaker at the same elevation and the opposite azimuth.
HRTFDirection Mirror(int d) {
  for (const SpeakerPosition& s : kSpeakers) {
    if (s.elevation == kSpeakers[d].elevation &&
        std::fmod(s.azimuth + kSpeakers[d].azimuth + 720.0, 360.0) == 0.0) {
      return s.direction;
    }
  }
  return static_cast<HRTFDirection>(d);
}

std::map<int, int> EntryGains(const GainTableEntry& entry) {
  std::map<int, int> m;
  for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
    m[entry[k].direction] = entry[k].gain;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Gain table

struct TableCase {
  int row, column;
  std::vector<std::pair<int, int>> cells;  // (direction, gain) in table order
};

TEST(GainTable, EntriesFollowTheRingInterpolation) {
  const TableCase cases[] = {
      // Straight ahead on the horizon: one speaker.
      {18, 0, {{0, 255}}},
      // Half of ring 0 split between 0 and 1, half of ring 40 split 3:1 between
      // 8 and 9 (azimuth 15 lies in the wrapped segment 330..390).
      {22, 15, {{8, 96}, {0, 64}, {1, 64}, {9, 32}}},
      // Elevation 40 uses the rings 0 and 40 with all weight on 40.
      {26, 45, {{8, 191}, {10, 64}}},
      // Elevation 30 ahead: three quarters of ring 40 (8 and 9 alike), a quarter of 0.
      {24, 0, {{8, 96}, {9, 96}, {0, 64}}},
      // Straight up and straight down, at any azimuth.
      {36, 123, {{20, 255}}},
      {0, 360, {{21, 255}}},
      // Azimuth 360 is the end of the last segment: speaker 0 again.
      {18, 360, {{0, 255}}},
  };
  for (const TableCase& c : cases) {
    const GainTableEntry& entry = g_gain_table[c.row][c.column];
    for (int k = 0; k < kGainTableCells; ++k) {
      const int want_dir = k < int(c.cells.size()) ? c.cells[k].first : 255;
      const int want_gain = k < int(c.cells.size()) ? c.cells[k].second : 0;
      EXPECT_EQ(entry[k].direction, want_dir) << "row " << c.row << " column " << c.column << " cell " << k;
      EXPECT_EQ(entry[k].gain, want_gain) << "row " << c.row << " column " << c.column << " cell " << k;
    }
  }
}

TEST(GainTable, EveryEntryIsSortedAndSumsTo255) {
  for (int r = 0; r < kGainTableRows; ++r) {
    for (int c = 0; c < kGainTableColumns; ++c) {
      const GainTableEntry& e = g_gain_table[r][c];
      int sum = 0;
      bool ended = false;
      std::map<int, int> seen;
      for (int k = 0; k < kGainTableCells; ++k) {
        if (e[k].direction == kGainTableNoDirection) {
          ended = true;
          ASSERT_EQ(e[k].gain, 0) << r << "," << c;
          continue;
        }
        ASSERT_FALSE(ended) << "filled cell after an empty one at " << r << "," << c;
        ASSERT_LT(e[k].direction, kNumHRTFDirections);
        ASSERT_GT(e[k].gain, 0);
        ASSERT_EQ(seen.count(e[k].direction), 0u) << "direction twice at " << r << "," << c;
        seen[e[k].direction] = 1;
        if (k > 0) {
          const bool ordered = e[k - 1].gain > e[k].gain ||
                               (e[k - 1].gain == e[k].gain && e[k - 1].direction < e[k].direction);
          ASSERT_TRUE(ordered) << r << "," << c << " cell " << k;
        }
        sum += e[k].gain;
      }
      ASSERT_NEAR(sum, 255, 2) << r << "," << c;
    }
  }
}

// A speaker's own grid point holds that speaker alone, and the lookup of its
// direction vector finds that point.
TEST(GainTable, EachSpeakerOwnsItsGridPoint) {
  for (const SpeakerPosition& s : kSpeakers) {
    const int row = int(s.elevation + 90) / 5;
    const int column = int(std::fmod(s.azimuth + 360.0, 360.0));
    const GainTableEntry& e = g_gain_table[row][column];
    EXPECT_EQ(e[0].direction, s.direction);
    EXPECT_EQ(e[0].gain, 255);
    EXPECT_EQ(e[1].direction, kGainTableNoDirection);
    const Vec3 v = DirectionAt(s.elevation, s.azimuth);
    const GainTableEntry& looked_up = LookupGainTable(v.x, v.z, v.y);
    EXPECT_EQ(looked_up[0].direction, s.direction) << "speaker " << s.direction;
    EXPECT_EQ(looked_up[0].gain, 255);
  }
}

// The speaker layout is symmetric left to right, and so is the table up to
// rounding: the entry at azimuth 360 - c holds the mirrored speakers of the
// entry at c, each gain within one step (a weight landing on a half step can
// round either way on the two sides).
TEST(GainTable, IsMirrorSymmetricWithinOneStep) {
  for (int r = 0; r < kGainTableRows; ++r) {
    for (int c = 0; c <= 360; ++c) {
      std::map<int, int> mirrored;
      for (const auto& [d, g] : EntryGains(g_gain_table[r][c])) mirrored[Mirror(d)] = g;
      const std::map<int, int> other = EntryGains(g_gain_table[r][360 - c]);
      ASSERT_EQ(mirrored.size(), other.size()) << "row " << r << " column " << c;
      for (const auto& [d, g] : mirrored) {
        ASSERT_EQ(other.count(d), 1u) << "row " << r << " column " << c << " direction " << d;
        ASSERT_NEAR(other.at(d), g, 1) << "row " << r << " column " << c << " direction " << d;
      }
    }
  }
}

TEST(GainTable, LookupNeverLeavesTheTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, z, s;
    int row, column;
  };
  const Case cases[] = {
      {0, -1, 5.0f, 36, 0},      // sine above 1: straight up
      {0, -1, -7.0f, 0, 0},      // below -1: straight down
      {0, -1, inf, 36, 0},       //
      {0, -1, nan, 18, 0},       // NaN sine counts as the horizon
      {nan, -1, 0, 18, 0},       // NaN azimuth counts as ahead
      {inf, inf, 0, 18, 135},    // atan2 of two infinities is finite
      {-1e-30f, -1, 0, 18, 360}, // just left of ahead: 360 - tiny rounds to 360
      {0, 0, 0, 18, 180},        // zero vector: atan2(0, -0) is 180 degrees
  };
  for (const Case& c : cases) {
    const GainTableEntry& e = LookupGainTable(c.x, c.z, c.s);
    const auto* base = &g_gain_table[0][0];
    const ptrdiff_t index = &e - base;
    ASSERT_GE(index, 0);
    ASSERT_LT(index, kGainTableRows * kGainTableColumns);
    EXPECT_EQ(index / kGainTableColumns, c.row) << c.x << " " << c.z << " " << c.s;
    EXPECT_EQ(index % kGainTableColumns, c.column) << c.x << " " << c.z << " " << c.s;
  }
}

// ---------------------------------------------------------------------------
// Speaker gains of a direction

SpeakerGains Gains(const Vec3& v, VirtualSpeakerSet set) {
  SpeakerGains g;
  PanMix p;
  p.direction = v;
  SpatialFilterBank::Mix::GetBusGainsFromDirection(p, set, &g);
  return g;
}

TEST(SpeakerGains, EightSetStraightAheadSplitsBetweenTheFrontPair) {
  const SpeakerGains g = Gains(Vec3(0, 0, -1), kEightSpeakerSet);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].first, k0em30a);
  EXPECT_EQ(g[1].first, k0e30a);
  EXPECT_NEAR(g[0].second, 0.70710677f, 1e-7f);
  EXPECT_NEAR(g[1].second, 0.70710677f, 1e-7f);
}

// Sine/cosine panning keeps the energy: the squared gains sum to 1 for any
// direction, and the elevation comes from y alone (not divided by the length).
TEST(SpeakerGains, EightSetPreservesEnergyAndTakesElevationFromY) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 2000; ++i) {
    Vec3 v(u(rng), u(rng), u(rng));
    const SpeakerGains g = Gains(v, kEightSpeakerSet);
    double energy = 0.0;
    double vertical = 0.0;
    for (const auto& [d, w] : g) {
      energy += double(w) * w;
      if (d == k90e0a || d == km90e0a) {
        vertical = w;
        EXPECT_EQ(d, v.y > 0 ? k90e0a : km90e0a);
      } else {
        EXPECT_TRUE(d >= k0e30a && d <= k0em150a) << d;
      }
    }
    ASSERT_NEAR(energy, 1.0, 1e-5) << i;
    ASSERT_NEAR(vertical, std::fabs(v.y), 1e-6) << i;
  }
  // Half-length vector (0, 0.5, -0.5): elevation asin(0.5) = 30 degrees.
  const SpeakerGains g = Gains(Vec3(0, 0.5f, -0.5f), kEightSpeakerSet);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].first, k90e0a);
  EXPECT_NEAR(g[0].second, 0.5f, 1e-6f);
  EXPECT_NEAR(g[1].second, std::sqrt(0.75) / std::sqrt(2.0), 1e-6);
}

// In the eight-speaker set each 60-degree sector pans between its two
// speakers: all of the first at the start, all of the second at the end.
TEST(SpeakerGains, EightSetSectors) {
  struct Case {
    double azimuth;
    HRTFDirection speaker;
  };
  const Case cases[] = {{-30, k0em30a}, {30, k0e30a}, {90, k0e90a}, {150, k0e150a}, {-150, k0em150a}, {-90, k0em90a}};
  for (const Case& c : cases) {
    const SpeakerGains g = Gains(DirectionAt(0, c.azimuth), kEightSpeakerSet);
    double own = 0.0, energy = 0.0;
    for (const auto& [d, w] : g) {
      energy += double(w) * w;
      if (d == c.speaker) own = w;
    }
    EXPECT_NEAR(own, 1.0, 1e-5) << c.azimuth;
    EXPECT_NEAR(energy, 1.0, 1e-5) << c.azimuth;
  }
}

// The eight-speaker panning written out step by step (the sector found by
// walking the borders from 330 down), against the filter bank's, bit for
// bit: random directions, directions whose azimuth lies on or next to a
// sector border (float steps on either side), signed zeros, straight up and
// down, and elevation sines beyond [-1, 1].
TEST(SpeakerGains, EightSetEqualsTheStepByStepPanningBitForBit) {
  constexpr float kToDegrees = 57.295776f;
  constexpr float kToRadians = 0.017453292f;
  auto reference = [&](const Vec3& v) {
    SpeakerGains out;
    const float s = std::isnan(v.y) ? 0.0f : std::clamp(v.y, -1.0f, 1.0f);
    const float el = std::asin(s) * kToDegrees;
    float az = std::atan2(v.x, -v.z) * kToDegrees;
    if (!std::isfinite(az)) az = 0.0f;
    if (az < 0.0f) az += 360.0f;
    const float r = el * kToRadians;
    const float sv = std::sin(r);
    if (sv != 0.0f) out.push_back({el > 0.0f ? k90e0a : km90e0a, std::fabs(sv)});
    const float c = std::fabs(std::cos(r));
    float start;
    HRTFDirection first, second;
    if (az >= 330.0f) {
      start = 330.0f, first = k0em30a, second = k0e30a;
    } else if (az < 30.0f) {
      start = -30.0f, first = k0em30a, second = k0e30a;
    } else if (az < 90.0f) {
      start = 30.0f, first = k0e30a, second = k0e90a;
    } else if (az < 150.0f) {
      start = 90.0f, first = k0e90a, second = k0e150a;
    } else if (az < 210.0f) {
      start = 150.0f, first = k0e150a, second = k0em150a;
    } else if (az < 270.0f) {
      start = 210.0f, first = k0em150a, second = k0em90a;
    } else {
      start = 270.0f, first = k0em90a, second = k0em30a;
    }
    const float theta = (az - start) * 1.5f * kToRadians;
    const float g1 = c * std::cos(theta);
    if (g1 != 0.0f) out.push_back({first, g1});
    const float g2 = c * std::sin(theta);
    if (g2 != 0.0f) out.push_back({second, g2});
    return out;
  };
  std::vector<Vec3> directions;
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) directions.push_back(Vec3(u(rng), u(rng), u(rng)));
  for (int border = -180; border <= 180; border += 30) {
    const double a = border * kPi / 180.0;
    for (const float y : {0.0f, -0.0f, 0.3f, -0.9f}) {
      Vec3 v(float(std::sin(a)), y, float(-std::cos(a)));
      for (int step = 0; step < 6; ++step) {
        directions.push_back(v);
        directions.push_back(Vec3(std::nextafter(v.x, 2.0f), v.y, v.z));
        directions.push_back(Vec3(std::nextafter(v.x, -2.0f), v.y, v.z));
        v.z = std::nextafter(v.z, step % 2 == 0 ? 2.0f : -2.0f);
      }
    }
  }
  for (const float x : {0.0f, -0.0f}) {
    for (const float z : {0.0f, -0.0f, 1.0f, -1.0f}) {
      for (const float y : {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -7.0f, 1e-30f}) directions.push_back(Vec3(x, y, z));
    }
  }
  for (const Vec3& v : directions) {
    const SpeakerGains want = reference(v);
    const SpeakerGains got = Gains(v, kEightSpeakerSet);
    ASSERT_EQ(got.size(), want.size()) << v.x << " " << v.y << " " << v.z;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].first, want[k].first) << v.x << " " << v.y << " " << v.z;
      ASSERT_EQ(std::memcmp(&got[k].second, &want[k].second, sizeof(float)), 0) << v.x << " " << v.y << " " << v.z;
    }
  }
}

TEST(SpeakerGains, FullSetReadsTheTableWithYAsTheSine) {
  // (0, 0.5, -0.5) has length 0.707 and points at 45 degrees, but the table
  // is read at asin(0.5) = 30 degrees and the length scales nothing.
  const SpeakerGains g = Gains(Vec3(0, 0.5f, -0.5f), kFullSpeakerSet);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].first, k40e30a);
  EXPECT_EQ(g[1].first, k40em30a);
  EXPECT_EQ(g[2].first, k0e0a);
  EXPECT_EQ(g[0].second, 96.0f / 255.0f);
  EXPECT_EQ(g[1].second, 96.0f / 255.0f);
  EXPECT_EQ(g[2].second, 64.0f / 255.0f);
}

TEST(SpeakerGains, AppendsAndIgnoresNullAndUnknownSets) {
  SpeakerGains g = {{k0e0a, 9.0f}};
  PanMix p;
  p.direction = Vec3(1, 0, 0);
  SpatialFilterBank::Mix::GetBusGainsFromDirection(p, kFullSpeakerSet, &g);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].second, 9.0f);
  EXPECT_EQ(g[1].first, k0e90a);
  EXPECT_EQ(g[1].second, 1.0f);
  SpatialFilterBank::Mix::GetBusGainsFromDirection(p, static_cast<VirtualSpeakerSet>(2), &g);
  EXPECT_EQ(g.size(), 2u);
  SpatialFilterBank::Mix::GetBusGainsFromDirection(p, kFullSpeakerSet, nullptr);  // no crash
}

TEST(SpeakerGains, NonFiniteDirectionsGiveFiniteGains) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Vec3& v : {Vec3(nan, nan, nan), Vec3(inf, -inf, 0), Vec3(0, nan, -1), Vec3(3, 4, 0)}) {
    for (VirtualSpeakerSet set : {kEightSpeakerSet, kFullSpeakerSet}) {
      const SpeakerGains g = Gains(v, set);
      EXPECT_FALSE(g.empty());
      for (const auto& [d, w] : g) {
        EXPECT_LT(d, uint32_t(kNumHRTFDirections));
        EXPECT_TRUE(std::isfinite(w));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Equal-power folding

double BandEnergy(const SpatialFilterBank::Mix& mix, float MultibandLevel::*band) {
  double e = 0.0;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    const double v = mix[static_cast<HRTFDirection>(d)].*band;
    e += v * v;
  }
  return e;
}

TEST(MixEqualPower, EmptyListTurnsLevelsIntoBandAmplitudes) {
  SpatialFilterBank::Mix mix;
  mix.SetChannel(k0e90a, MultibandLevel{2, 1, 1, 1});
  mix.SetChannel(k40e30a, MultibandLevel{0.5f, 4, 2, 0});
  mix.MixEqualPower({}, kFullSpeakerSet);
  MultibandLevel l;
  mix.GetChannel(k0e90a, &l);
  EXPECT_EQ(l.gain, 1.0f);
  EXPECT_EQ(l.lf, 2.0f);
  EXPECT_EQ(l.mf, 2.0f);
  EXPECT_EQ(l.hf, 2.0f);
  mix.GetChannel(k40e30a, &l);
  EXPECT_EQ(l.gain, 1.0f);
  EXPECT_EQ(l.lf, 2.0f);
  EXPECT_EQ(l.mf, 1.0f);
  EXPECT_EQ(l.hf, 0.0f);
  mix.GetChannel(k0e0a, &l);  // untouched silent levels become (1, 0, 0, 0)
  EXPECT_EQ(l.gain, 1.0f);
  EXPECT_EQ(l.lf, 0.0f);
}

// Eight-speaker panning keeps each band's energy; several feeds and a stored
// level add their energies.
TEST(MixEqualPower, EnergiesAddBandByBand) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), pos(0.1f, 2.0f);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<PanMix> list(1 + trial % 4);
    double want_lf = 0, want_mf = 0, want_hf = 0;
    for (PanMix& p : list) {
      p.direction = Vec3(u(rng), u(rng), u(rng)).Normalize();
      p.level = MultibandLevel{pos(rng), pos(rng), pos(rng), pos(rng)};
      want_lf += std::pow(double(p.level.gain) * p.level.lf, 2);
      want_mf += std::pow(double(p.level.gain) * p.level.mf, 2);
      want_hf += std::pow(double(p.level.gain) * p.level.hf, 2);
    }
    SpatialFilterBank::Mix mix;
    mix.SetChannel(k0e180a, MultibandLevel{1.5f, 1, 2, 0.5f});  // the eight set never writes 7
    want_lf += 1.5 * 1.5;
    want_mf += 3.0 * 3.0;
    want_hf += 0.75 * 0.75;
    mix.MixEqualPower(list, kEightSpeakerSet);
    ASSERT_NEAR(BandEnergy(mix, &MultibandLevel::lf), want_lf, 1e-5 * want_lf) << trial;
    ASSERT_NEAR(BandEnergy(mix, &MultibandLevel::mf), want_mf, 1e-5 * want_mf) << trial;
    ASSERT_NEAR(BandEnergy(mix, &MultibandLevel::hf), want_hf, 1e-5 * want_hf) << trial;
    for (int d = 0; d < kNumHRTFDirections; ++d) ASSERT_EQ(mix[static_cast<HRTFDirection>(d)].gain, 1.0f);
  }
}

// With the full set each feed spreads its band amplitude over the table's
// speakers (gains summing to 255/255 within the rounding of four cells), and
// the same feed twice adds in quadrature: sqrt(2) times the amplitude.
TEST(MixEqualPower, FullSetSpreadsAmplitudeAndAddsInQuadrature) {
  PanMix p;
  p.direction = DirectionAt(20, 15);
  p.level = MultibandLevel{2.0f, 0.5f, 1.0f, 0.25f};
  SpatialFilterBank::Mix once, twice;
  once.MixEqualPower({p}, kFullSpeakerSet);
  twice.MixEqualPower({p, p}, kFullSpeakerSet);
  double sum_mf = 0.0;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    const MultibandLevel& a = once[static_cast<HRTFDirection>(d)];
    const MultibandLevel& b = twice[static_cast<HRTFDirection>(d)];
    sum_mf += a.mf;
    EXPECT_NEAR(b.lf, std::sqrt(2.0) * a.lf, 1e-6);
    EXPECT_NEAR(b.mf, std::sqrt(2.0) * a.mf, 1e-6);
    EXPECT_NEAR(b.hf, std::sqrt(2.0) * a.hf, 1e-6);
    EXPECT_NEAR(a.lf, 0.5 * a.mf, 1e-6);
    EXPECT_NEAR(a.hf, 0.25 * a.mf, 1e-6);
  }
  EXPECT_NEAR(sum_mf, 2.0, 2.0 * 2.0 / 255.0);
  // That direction's entry: (8, 96), (0, 64), (1, 64), (9, 32).
  EXPECT_NEAR(once[k40e30a].mf, 2.0 * 96 / 255, 1e-6);
  EXPECT_NEAR(once[k0e0a].mf, 2.0 * 64 / 255, 1e-6);
  EXPECT_NEAR(once[k40em30a].mf, 2.0 * 32 / 255, 1e-6);
}

// A partly non-directional feed (direction shorter than 1) is folded at full
// level: the length scales nothing, and the elevation is asin(y).
TEST(MixEqualPower, ShortDirectionSpreadsAtFullLevel) {
  PanMix half, unit;
  half.direction = Vec3(0, 0.5f, -0.5f);
  half.level = MultibandLevel{1, 1, 1, 1};
  unit.direction = DirectionAt(30, 0);
  unit.level = half.level;
  for (VirtualSpeakerSet set : {kEightSpeakerSet, kFullSpeakerSet}) {
    SpatialFilterBank::Mix a, b;
    a.MixEqualPower({half}, set);
    b.MixEqualPower({unit}, set);
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      EXPECT_NEAR(a[static_cast<HRTFDirection>(d)].mf, b[static_cast<HRTFDirection>(d)].mf, 1e-6) << set << " " << d;
    }
  }
}

// The fold band by band in scalar arithmetic, feed after feed: stored
// levels become (1, (lf g)^2, (mf g)^2, (g hf)^2), each speaker gain s of a
// feed adds (lf m)^2, (mf m)^2, (m hf)^2 with m = gain s, then square roots.
// MixEqualPower gives these levels bit for bit (NaN stays NaN), for
// both speaker sets, zero, tiny and huge levels and stored levels.
TEST(MixEqualPower, EqualsTheScalarFoldBitForBit) {
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), pos(0.0f, 3.0f);
  const float specials[] = {0.0f, 1e-30f, 3e19f, std::numeric_limits<float>::quiet_NaN(), -0.5f};
  auto value = [&]() { return rng() % 8 == 0 ? specials[rng() % std::size(specials)] : pos(rng); };
  auto bits = [](float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  for (int trial = 0; trial < 400; ++trial) {
    const VirtualSpeakerSet set = trial % 2 == 0 ? kEightSpeakerSet : kFullSpeakerSet;
    MultibandLevel stored[kNumHRTFDirections];
    for (MultibandLevel& l : stored) l = rng() % 3 == 0 ? MultibandLevel{value(), value(), value(), value()}
                                                        : MultibandLevel{0, 0, 0, 0};
    std::vector<PanMix> list(trial % 6);
    for (PanMix& p : list) {
      p.direction = Vec3(u(rng), u(rng), u(rng));
      p.level = MultibandLevel{value(), value(), value(), value()};
    }
    MultibandLevel want[kNumHRTFDirections];
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      const MultibandLevel& l = stored[d];
      const float lf = l.lf * l.gain, mf = l.mf * l.gain, hf = l.gain * l.hf;
      want[d] = MultibandLevel{1.0f, lf * lf, mf * mf, hf * hf};
    }
    for (const PanMix& p : list) {
      SpeakerGains g;
      SpatialFilterBank::Mix::GetBusGainsFromDirection(p, set, &g);
      for (const auto& [direction, gain] : g) {
        const float m = p.level.gain * gain;
        const float lf = p.level.lf * m, mf = p.level.mf * m, hf = m * p.level.hf;
        want[direction].lf += lf * lf;
        want[direction].mf += mf * mf;
        want[direction].hf += hf * hf;
      }
    }
    SpatialFilterBank::Mix mix(stored);
    mix.MixEqualPower(list, set);
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      const float w[4] = {want[d].gain, std::sqrt(want[d].lf), std::sqrt(want[d].mf), std::sqrt(want[d].hf)};
      const MultibandLevel& got = mix[static_cast<HRTFDirection>(d)];
      const float g[4] = {got.gain, got.lf, got.mf, got.hf};
      for (int b = 0; b < 4; ++b) {
        if (std::isnan(w[b])) {
          ASSERT_TRUE(std::isnan(g[b])) << trial << " " << d << " " << b;
        } else {
          ASSERT_EQ(bits(g[b]), bits(w[b])) << trial << " direction " << d << " band " << b;
        }
      }
    }
  }
}

// Random levels with the values that tell exact forms apart: zeros of both
// signs, denormals, huge values that overflow when squared, NaN, infinity.
MultibandLevel AdversarialLevel(std::mt19937& rng) {
  const float specials[] = {0.0f,   -0.0f, 1e-40f, -1e-40f, 3e19f, std::numeric_limits<float>::quiet_NaN(),
                            -0.5f, 1.0f,  std::numeric_limits<float>::infinity()};
  std::uniform_real_distribution<float> pos(0.0f, 3.0f);
  auto value = [&]() { return rng() % 4 == 0 ? specials[rng() % std::size(specials)] : pos(rng); };
  return MultibandLevel{value(), value(), value(), value()};
}

// Directions with the edge cases of the panning laws: axes, both zeros,
// straight up and down, sector borders, and plain random ones.
Vec3 AdversarialDirection(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.8660254f, -0.8660254f, 1e-30f};
  auto c = [&]() { return rng() % 3 == 0 ? edges[rng() % std::size(edges)] : u(rng); };
  return Vec3(c(), c(), c());
}

uint32_t SoundMaskByFormula(const SpatialFilterBank::Mix& mix) {
  uint32_t m = 0;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    const MultibandLevel& l = mix[static_cast<HRTFDirection>(d)];
    if (l.gain != 0.0f && (l.lf != 0.0f || l.mf != 0.0f || l.hf != 0.0f)) m |= 1u << d;
  }
  return m;
}

bool SameBits(const SpatialFilterBank::Mix& a, const SpatialFilterBank::Mix& b) {
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    if (std::memcmp(&a[static_cast<HRTFDirection>(d)], &b[static_cast<HRTFDirection>(d)], sizeof(MultibandLevel)) != 0) {
      return false;
    }
  }
  return true;
}

// SetEqualPower is Reset and MixEqualPower in one, bit for bit, whatever the
// mix held before (it is reused fold after fold), for both speaker sets, with
// repeated images and no images at all; the sound mask follows the levels.
TEST(MixEqualPower, SetEqualsResetThenMixBitForBit) {
  std::mt19937 rng(23);
  SpatialFilterBank::Mix reused;
  for (int trial = 0; trial < 3000; ++trial) {
    const VirtualSpeakerSet set = trial % 3 == 2 ? kFullSpeakerSet : kEightSpeakerSet;
    std::vector<PanMix> list(trial % 7);
    for (PanMix& p : list) {
      p.direction = AdversarialDirection(rng);
      p.level = AdversarialLevel(rng);
    }
    if (list.size() > 2 && trial % 5 == 0) list[1] = list[0];  // one image twice
    MultibandLevel stored[kNumHRTFDirections];
    for (MultibandLevel& l : stored) l = AdversarialLevel(rng);
    SpatialFilterBank::Mix want(stored);
    want.Reset();
    want.MixEqualPower(list, set);
    reused.SetEqualPower(list, set);
    ASSERT_TRUE(SameBits(reused, want)) << "trial " << trial;
    ASSERT_EQ(reused.SoundMask(), want.SoundMask()) << "trial " << trial;
    ASSERT_EQ(reused.SoundMask(), SoundMaskByFormula(reused)) << "trial " << trial;
  }
}

// The sound mask is that of the levels after every kind of change: built
// from levels, a channel set (to sound and back to silence), a reset, a
// fold onto stored levels, a copy.
TEST(Mix, SoundMaskFollowsEveryChange) {
  std::mt19937 rng(29);
  for (int trial = 0; trial < 500; ++trial) {
    MultibandLevel stored[kNumHRTFDirections];
    for (MultibandLevel& l : stored) l = AdversarialLevel(rng);
    SpatialFilterBank::Mix mix(stored);
    ASSERT_EQ(mix.SoundMask(), SoundMaskByFormula(mix)) << trial;
    std::array<MultibandLevel, kNumHRTFDirections> as_array;
    std::copy(std::begin(stored), std::end(stored), as_array.begin());
    ASSERT_EQ(SpatialFilterBank::Mix(as_array).SoundMask(), mix.SoundMask()) << trial;
    for (int k = 0; k < 30; ++k) {
      mix.SetChannel(static_cast<HRTFDirection>(rng() % 24), AdversarialLevel(rng));  // 22, 23: ignored
      ASSERT_EQ(mix.SoundMask(), SoundMaskByFormula(mix)) << trial << " " << k;
    }
    const SpatialFilterBank::Mix copy = mix;
    ASSERT_EQ(copy.SoundMask(), SoundMaskByFormula(mix)) << trial;
    std::vector<PanMix> list(trial % 4);
    for (PanMix& p : list) {
      p.direction = AdversarialDirection(rng);
      p.level = AdversarialLevel(rng);
    }
    mix.MixEqualPower(list, trial % 2 == 0 ? kEightSpeakerSet : kFullSpeakerSet);
    ASSERT_EQ(mix.SoundMask(), SoundMaskByFormula(mix)) << trial;
    mix.Reset();
    ASSERT_EQ(mix.SoundMask(), 0u) << trial;
  }
  EXPECT_EQ(SpatialFilterBank::Mix().SoundMask(), 0u);
}

TEST(Mix, ChannelsAndConstruction) {
  std::array<MultibandLevel, kNumHRTFDirections> levels;
  for (int d = 0; d < kNumHRTFDirections; ++d) levels[d] = MultibandLevel{float(d), 1, 2, 3};
  SpatialFilterBank::Mix mix(levels);
  MultibandLevel l{9, 9, 9, 9};
  mix.GetChannel(km90e0a, &l);
  EXPECT_EQ(l.gain, 21.0f);
  mix.GetChannel(static_cast<HRTFDirection>(22), &l);  // out of range: untouched
  EXPECT_EQ(l.gain, 21.0f);
  mix.GetChannel(k0e0a, nullptr);
  mix.SetChannel(static_cast<HRTFDirection>(40), MultibandLevel{5, 5, 5, 5});  // ignored
  mix.SetChannel(k0e30a, MultibandLevel{5, 5, 5, 5});
  EXPECT_EQ(mix[k0e30a].gain, 5.0f);
  mix.MixAddAndClip({PanMix{}}, kFullSpeakerSet);
  EXPECT_EQ(mix[k0e30a].gain, 5.0f);
  EXPECT_EQ(mix[k0e0a].gain, 0.0f);
  mix.Reset();
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    const MultibandLevel& z = mix[static_cast<HRTFDirection>(d)];
    EXPECT_TRUE(z.gain == 0 && z.lf == 0 && z.mf == 0 && z.hf == 0);
  }
}

// ---------------------------------------------------------------------------
// Filter bank

class FilterBankTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kFrames = 256;
  BusPool pool{kFrames};
  std::array<std::vector<float>, kNumHRTFDirections> out;

  void FreeAll() {
    for (auto& b : out) pool.FreeBus(&b);
  }
  void TearDown() override { FreeAll(); }
};

TEST_F(FilterBankTest, SilentMixWritesNothing) {
  SpatialFilterBank bank;
  std::vector<float> in(kFrames, 1.0f);
  bank.Process(in, &pool, out);
  for (const auto& b : out) EXPECT_TRUE(b.empty());
}

// Each direction's bus gets the input through the dual shelf fitted to its
// level: steady state G * lf_ratio^2 at DC and G * hf_ratio^2 at Nyquist.
// Directions in different lanes and banks are filtered independently, and
// directions without sound get no bus.
TEST_F(FilterBankTest, EachDirectionGetsItsOwnShelfResponse) {
  const std::map<int, MultibandLevel> levels = {
      {0, {1.0f, 1.0f, 1.0f, 1.0f}},  {2, {0.5f, 2.0f, 1.0f, 0.5f}}, {7, {2.0f, 1.0f, 1.0f, 0.25f}},
      {13, {1.0f, 0.3f, 1.0f, 1.0f}}, {21, {0.7f, 1.0f, 2.0f, 1.0f}},
  };
  SpatialFilterBank::Mix mix;
  for (const auto& [d, l] : levels) mix.SetChannel(static_cast<HRTFDirection>(d), l);
  for (int form = 0; form < 2; ++form) {  // 0: DC, 1: Nyquist
    SpatialFilterBank bank;
    bank.Set(mix, SpatialFilterBank::Mix());
    std::vector<float> in(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) in[i] = form == 0 ? 1.0f : ((i & 1) ? -1.0f : 1.0f);
    for (int block = 0; block < 40; ++block) {
      FreeAll();
      bank.Process(in, &pool, out);
    }
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      if (!levels.count(d)) {
        EXPECT_TRUE(out[d].empty()) << d;
        continue;
      }
      ASSERT_EQ(out[d].size(), kFrames);
      const DualShelf::Setting s(levels.at(d));
      const double ratio = form == 0 ? s.GainLFRatio() : s.GainHFRatio();
      const double want = double(s.Gain()) * ratio * ratio;
      EXPECT_NEAR(std::fabs(out[d][kFrames - 1]), want, 1e-4 * want) << "direction " << d << " form " << form;
    }
  }
}

TEST_F(FilterBankTest, UnitLevelPassesTheInputAndAddsIntoTheBus) {
  SpatialFilterBank bank;
  SpatialFilterBank::Mix mix;
  mix.SetChannel(k40e90a, MultibandLevel{1, 1, 1, 1});
  bank.Set(mix, mix);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(kFrames);
  for (float& x : in) x = u(rng);
  pool.AllocBus(&out[k40e90a], false);
  std::fill(out[k40e90a].begin(), out[k40e90a].end(), 3.0f);
  bank.Process(in, &pool, out);
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_NEAR(out[k40e90a][i], 3.0f + in[i], 1e-5f) << i;
}

// A direction that turns silent is written one more block, with the fit of a
// silent level (near zero), and then no more.
TEST_F(FilterBankTest, DirectionTurningSilentIsWrittenOnceMore) {
  SpatialFilterBank bank;
  SpatialFilterBank::Mix loud, silent;
  loud.SetChannel(k0em90a, MultibandLevel{1, 1, 1, 1});
  std::vector<float> in(kFrames, 0.5f);
  bank.Set(loud, loud);
  bank.Process(in, &pool, out);
  EXPECT_TRUE(bank.IsActive(k0em90a));
  FreeAll();
  bank.Set(silent, silent);
  bank.Process(in, &pool, out);
  ASSERT_EQ(out[k0em90a].size(), kFrames);
  for (float y : out[k0em90a]) ASSERT_LT(std::fabs(y), 1e-30f);
  EXPECT_FALSE(bank.IsActive(k0em90a));
  FreeAll();
  bank.Process(in, &pool, out);
  for (const auto& b : out) EXPECT_TRUE(b.empty());
}

// Filter states run on across blocks: two half blocks give what one whole
// block gives, bit for bit.
TEST_F(FilterBankTest, SplittingABlockChangesNothing) {
  SpatialFilterBank::Mix mix;
  mix.SetChannel(k0e30a, MultibandLevel{0.8f, 2.0f, 1.0f, 0.3f});
  mix.SetChannel(k40em150a, MultibandLevel{1.2f, 0.5f, 1.0f, 1.5f});
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(kFrames);
  for (float& x : in) x = u(rng);

  SpatialFilterBank whole, split;
  whole.Set(mix, mix);
  split.Set(mix, mix);
  whole.Process(in, &pool, out);
  BusPool half_pool(kFrames / 2);
  std::array<std::vector<float>, kNumHRTFDirections> a, b;
  split.Process(std::vector<float>(in.begin(), in.begin() + kFrames / 2), &half_pool, a);
  split.Process(std::vector<float>(in.begin() + kFrames / 2, in.end()), &half_pool, b);
  for (int d : {int(k0e30a), int(k40em150a)}) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const float y = i < kFrames / 2 ? a[d][i] : b[d][i - kFrames / 2];
      ASSERT_EQ(y, out[d][i]) << d << " " << i;
    }
  }
}

// The copy carries filter states and active flags; ZeroState clears the
// states only; the second mix plays no part in processing.
TEST_F(FilterBankTest, CopyZeroStateAndSecondMix) {
  SpatialFilterBank::Mix mix;
  mix.SetChannel(k0e150a, MultibandLevel{1.0f, 3.0f, 1.0f, 0.2f});
  SpatialFilterBank::Mix other;
  other.SetChannel(k0e0a, MultibandLevel{1, 1, 1, 1});
  std::vector<float> in(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) in[i] = std::sin(0.05f * float(i));

  SpatialFilterBank bank;
  bank.Set(mix, other);
  bank.Process(in, &pool, out);
  EXPECT_TRUE(out[k0e0a].empty());
  FreeAll();

  SpatialFilterBank copy(bank);
  std::array<std::vector<float>, kNumHRTFDirections> from_copy;
  bank.Process(in, &pool, out);
  copy.Process(in, &pool, from_copy);
  EXPECT_EQ(out[k0e150a], from_copy[k0e150a]);
  for (auto& v : from_copy) pool.FreeBus(&v);
  FreeAll();

  bank.ZeroState();
  EXPECT_TRUE(bank.IsActive(k0e150a));
  SpatialFilterBank fresh;
  fresh.Set(mix, mix);
  bank.Process(in, &pool, out);
  std::array<std::vector<float>, kNumHRTFDirections> from_fresh;
  fresh.Process(in, &pool, from_fresh);
  EXPECT_EQ(out[k0e150a], from_fresh[k0e150a]);
  for (auto& v : from_fresh) pool.FreeBus(&v);
}

// Mix B is kept by value whatever the arguments alias: the bank's own mixes
// passed back in, the same mix twice, or Set with one mix.
TEST_F(FilterBankTest, SecondMixIsKeptByValue) {
  SpatialFilterBank::Mix a, b, c;
  a.SetChannel(k0e0a, MultibandLevel{1, 1, 1, 1});
  b.SetChannel(k0e30a, MultibandLevel{2, 1, 1, 1});
  c.SetChannel(k0e90a, MultibandLevel{3, 1, 1, 1});
  auto gain = [](const SpatialFilterBank::Mix& m, HRTFDirection d) { return m[d].gain; };

  SpatialFilterBank bank;
  bank.Set(a, b);
  EXPECT_EQ(gain(bank.MixA(), k0e0a), 1.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e30a), 2.0f);

  // New A, B given as the bank's own B: B stays b.
  bank.Set(c, bank.MixB());
  EXPECT_EQ(gain(bank.MixA(), k0e90a), 3.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e30a), 2.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e90a), 0.0f);

  // The two swapped: A takes the old B and B the old A.
  bank.Set(bank.MixB(), bank.MixA());
  EXPECT_EQ(gain(bank.MixA(), k0e30a), 2.0f);
  EXPECT_EQ(gain(bank.MixA(), k0e90a), 0.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e90a), 3.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e30a), 0.0f);

  // One mix for both, then a new A with the old (shared) B: B keeps its
  // contents although A changes.
  bank.Set(a);
  EXPECT_EQ(gain(bank.MixB(), k0e0a), 1.0f);
  bank.Set(c, bank.MixB());
  EXPECT_EQ(gain(bank.MixA(), k0e90a), 3.0f);
  EXPECT_EQ(gain(bank.MixA(), k0e0a), 0.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e0a), 1.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e90a), 0.0f);

  // A copy keeps both.
  bank.Set(a, a);
  const SpatialFilterBank copy(bank);
  EXPECT_EQ(gain(copy.MixB(), k0e0a), 1.0f);
  bank.Set(c, b);
  EXPECT_EQ(gain(copy.MixA(), k0e0a), 1.0f);
  EXPECT_EQ(gain(copy.MixB(), k0e0a), 1.0f);
  EXPECT_EQ(gain(bank.MixB(), k0e30a), 2.0f);
}

// The bank against a plain rendering of its rule: six four-lane banks run one
// after the other, every lane that is processed set from its level's fit each
// block. Over blocks whose levels change, repeat, turn silent and come back,
// every direction's bus must match bit for bit (lanes without sound in a bank
// that runs keep filtering with their last coefficients in both).
TEST_F(FilterBankTest, MatchesBankByBankRenderingBitForBit) {
  using Ondrel::Audio::DualShelfParallel;
  constexpr uint64_t kLanes = DualShelfParallel::GetNumFiltersInParallel();
  constexpr uint64_t kBanks = (kNumHRTFDirections + kLanes - 1) / kLanes;
  std::vector<DualShelfParallel> reference(kBanks, DualShelfParallel(48000.0f));
  bool reference_active[kNumHRTFDirections] = {};
  std::vector<float> scratch(kFrames);

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 5);
  SpatialFilterBank bank;
  SpatialFilterBank::Mix mix;
  std::vector<float> in(kFrames);
  for (int block = 0; block < 60; ++block) {
    for (float& x : in) x = u(rng);
    // Each direction: keep its level, take a new one, change one band only,
    // or fall silent.
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      const int what = pick(rng);
      if (what == 0) mix.SetChannel(static_cast<HRTFDirection>(d), MultibandLevel{0, 0, 0, 0});
      if (what == 3) {
        MultibandLevel l = mix[static_cast<HRTFDirection>(d)];
        l.hf = 0.6f + 0.3f * u(rng);
        mix.SetChannel(static_cast<HRTFDirection>(d), l);
      }
      if (what == 1 || what == 2) {
        mix.SetChannel(static_cast<HRTFDirection>(d),
                       MultibandLevel{0.5f + 0.5f * u(rng), 1.0f + 0.5f * u(rng), 1.0f, 0.6f + 0.3f * u(rng)});
      }
    }
    bank.Set(mix, mix);
    bank.Process(in, &pool, out);

    std::array<std::vector<float>, kNumHRTFDirections> want;
    for (uint64_t b = 0; b < kBanks; ++b) {
      float* lanes[kLanes];
      uint64_t count = 0;
      for (uint64_t k = 0; k < kLanes; ++k) {
        const uint64_t d = b * kLanes + k;
        lanes[k] = scratch.data();
        if (d >= uint64_t(kNumHRTFDirections)) break;
        const MultibandLevel& l = mix[static_cast<HRTFDirection>(d)];
        const bool sound = l.gain != 0.0f && (l.lf != 0.0f || l.mf != 0.0f || l.hf != 0.0f);
        if (!sound && !reference_active[d]) continue;
        want[d].assign(kFrames, 0.0f);
        reference[b].Set(k, DualShelfParallel::Setting(l));
        reference_active[d] = sound;
        lanes[k] = want[d].data();
        count = k + 1;
      }
      if (count > 0) reference[b].ProcessAddMonoInMultiOut(in.data(), lanes, count, kFrames);
    }
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      ASSERT_EQ(out[d].size(), want[d].size()) << "block " << block << " direction " << d;
      for (size_t i = 0; i < want[d].size(); ++i) {
        ASSERT_EQ(std::memcmp(&out[d][i], &want[d][i], sizeof(float)), 0)
            << "block " << block << " direction " << d << " sample " << i;
      }
    }
    FreeAll();
  }
}

// The plain rule of banks serving directions 4b .. 4b + 3, one bank after
// the other: what the filter bank must give whatever order it keeps its lanes
// in.
class BankByBankReference {
 public:
  // Renders one block of the mix into want (22 buses, empty where nothing is
  // written).
  void Process(const SpatialFilterBank::Mix& mix, const std::vector<float>& in,
               std::array<std::vector<float>, kNumHRTFDirections>* want) {
    const uint64_t frames = in.size();
    scratch_.assign(frames, 0.0f);
    for (uint64_t b = 0; b < kBanks; ++b) {
      float* lanes[kLanes];
      uint64_t count = 0;
      for (uint64_t k = 0; k < kLanes; ++k) {
        const uint64_t d = b * kLanes + k;
        lanes[k] = scratch_.data();
        if (d >= uint64_t(kNumHRTFDirections)) break;
        const MultibandLevel& l = mix[static_cast<HRTFDirection>(d)];
        const bool sound = l.gain != 0.0f && (l.lf != 0.0f || l.mf != 0.0f || l.hf != 0.0f);
        if (!sound && !active_[d]) continue;
        (*want)[d].assign(frames, 0.0f);
        banks_[b].Set(k, Ondrel::Audio::DualShelfParallel::Setting(l));
        active_[d] = sound;
        lanes[k] = (*want)[d].data();
        count = k + 1;
      }
      if (count > 0) banks_[b].ProcessAddMonoInMultiOut(in.data(), lanes, count, frames);
    }
  }

 private:
  static constexpr uint64_t kLanes = Ondrel::Audio::DualShelfParallel::GetNumFiltersInParallel();
  static constexpr uint64_t kBanks = (kNumHRTFDirections + kLanes - 1) / kLanes;
  std::vector<Ondrel::Audio::DualShelfParallel> banks_ =
      std::vector<Ondrel::Audio::DualShelfParallel>(kBanks, Ondrel::Audio::DualShelfParallel(48000.0f));
  bool active_[kNumHRTFDirections] = {};
  std::vector<float> scratch_;
};

// Directions that fall silent while others of their group of four, or of the
// bank they share in the filter bank's own lane order, go on sounding: the
// patterns that tell the two orders apart. Two filter banks, one rendered on
// its own and one through a batch, against the plain rule, bit for bit:
// - the eight speakers of kEightSpeakerSet switching at random;
// - pairs that share a group but not a bank (3 and 0, 7 and 4) and a bank but
//   not a group (4 with 1-3, 20 and 21 with 5 and 6);
// - every direction at random, now and then all silent together.
TEST_F(FilterBankTest, LaneOrderKeepsTheRuleOfGroupsOfFour) {
  const std::vector<std::vector<int>> patterns = {
      {1, 2, 3, 4, 5, 6, 20, 21}, {0, 3, 4, 7}, {1, 2, 3, 4, 20, 21, 5, 6}, {}};
  for (size_t p = 0; p < patterns.size(); ++p) {
    SCOPED_TRACE(p);
    std::mt19937 rng(31 + unsigned(p));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<int> directions = patterns[p];
    if (directions.empty()) {
      for (int d = 0; d < kNumHRTFDirections; ++d) directions.push_back(d);
    }
    SpatialFilterBank alone, batched;
    BankByBankReference ref_alone, ref_batched;
    FilterBankBatch batch;
    SpatialFilterBank::Mix mix_alone, mix_batched;
    std::array<std::vector<float>, kNumHRTFDirections> out_batched;
    std::vector<float> in(kFrames);
    for (int block = 0; block < 300; ++block) {
      for (float& x : in) x = u(rng);
      const bool all_silent = rng() % 11 == 0;
      for (SpatialFilterBank::Mix* mix : {&mix_alone, &mix_batched}) {
        for (int d : directions) {
          const bool on = !all_silent && rng() % 2 == 0;
          mix->SetChannel(static_cast<HRTFDirection>(d),
                          on ? MultibandLevel{0.5f + 0.5f * u(rng), 1.0f + 0.5f * u(rng), 1.0f, 0.6f + 0.3f * u(rng)}
                             : MultibandLevel{0, 0, 0, 0});
        }
      }
      alone.Set(mix_alone);
      alone.Process(in, &pool, out);
      batched.Set(mix_batched);
      std::vector<float> held(in);
      batched.Process(held, &pool, out_batched.data(), &batch);
      pool.FreeBus(&held);
      batch.Run();

      std::array<std::vector<float>, kNumHRTFDirections> want_alone, want_batched;
      ref_alone.Process(mix_alone, in, &want_alone);
      ref_batched.Process(mix_batched, in, &want_batched);
      for (int d = 0; d < kNumHRTFDirections; ++d) {
        ASSERT_EQ(out[d].size(), want_alone[d].size()) << "block " << block << " direction " << d;
        ASSERT_EQ(out_batched[d].size(), want_batched[d].size()) << "block " << block << " direction " << d;
        ASSERT_TRUE(out[d].empty() ||
                    std::memcmp(out[d].data(), want_alone[d].data(), kFrames * sizeof(float)) == 0)
            << "block " << block << " direction " << d;
        ASSERT_TRUE(out_batched[d].empty() ||
                    std::memcmp(out_batched[d].data(), want_batched[d].data(), kFrames * sizeof(float)) == 0)
            << "batched, block " << block << " direction " << d;
      }
      FreeAll();
      for (auto& b : out_batched) pool.FreeBus(&b);
    }
  }
}

// A non-finite input sample leaves NaN in every lane that filters it, set or
// not, and a lane never set before keeps that NaN once it is set: the lane
// must filter exactly when its group of four does. Direction 0 shares its
// group with 3 but not its bank; direction 1 shares its bank with 4 but not
// its group. The first block (with a NaN) sounds only the other direction,
// the second (finite) only the one never set.
TEST_F(FilterBankTest, NonFiniteInputReachesUnsetLanesAsInGroupsOfFour) {
  struct Case {
    int first;
    int second;
    float bad;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Blocks of 256 and of 111 frames (the bad sample also in the samples
  // after the last whole group of eight).
  struct Where {
    uint32_t frames;
    size_t at;
  };
  for (const Where w : {Where{kFrames, 17}, Where{111, 0}, Where{111, 110}}) {
    for (const Case& c : {Case{3, 0, nan}, Case{4, 1, nan}, Case{3, 0, inf}, Case{4, 1, -inf}}) {
      SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << " bad " << c.bad << " frames "
                                      << w.frames << " at " << w.at);
      BusPool block_pool(w.frames);
      std::array<std::vector<float>, kNumHRTFDirections> block_out;
      SpatialFilterBank bank;
      BankByBankReference ref;
      std::vector<float> in(w.frames, 0.25f);
      for (int block = 0; block < 2; ++block) {
        in[w.at] = block == 0 ? c.bad : 0.25f;
        SpatialFilterBank::Mix mix;
        mix.SetChannel(static_cast<HRTFDirection>(block == 0 ? c.first : c.second), MultibandLevel{1.0f, 1.5f, 1.0f, 0.5f});
        bank.Set(mix);
        bank.Process(in, &block_pool, block_out);
        std::array<std::vector<float>, kNumHRTFDirections> want;
        ref.Process(mix, in, &want);
        for (int d = 0; d < kNumHRTFDirections; ++d) {
          ASSERT_EQ(block_out[d].size(), want[d].size()) << "block " << block << " direction " << d;
          for (size_t i = 0; i < block_out[d].size(); ++i) {
            ASSERT_EQ(std::isnan(block_out[d][i]), std::isnan(want[d][i]))
                << "block " << block << " direction " << d << " sample " << i;
          }
          ASSERT_TRUE(block_out[d].empty() || std::memcmp(block_out[d].data(), want[d].data(), w.frames * sizeof(float)) == 0)
              << "block " << block << " direction " << d;
        }
        for (auto& b : block_out) block_pool.FreeBus(&b);
      }
    }
  }
}

// WouldProcess and IsActive against the rule itself: a direction is active
// after a block when its level had sound, and a bank would process when some
// direction of the new mix has sound or was active. When it says no, Process
// writes nothing. Mixes from folds of random images (NaN and signed-zero
// levels among them) and from single channels.
TEST_F(FilterBankTest, WouldProcessAndIsActiveFollowTheLevels) {
  std::mt19937 rng(37);
  SpatialFilterBank bank;
  bool active[kNumHRTFDirections] = {};
  std::vector<float> in(kFrames, 0.125f);
  for (int block = 0; block < 400; ++block) {
    SpatialFilterBank::Mix mix;
    if (block % 3 == 0) {
      std::vector<PanMix> list(rng() % 4);
      for (PanMix& p : list) {
        p.direction = AdversarialDirection(rng);
        p.level = rng() % 3 == 0 ? MultibandLevel{0, 0, 0, 0} : AdversarialLevel(rng);
      }
      mix.SetEqualPower(list, block % 2 == 0 ? kEightSpeakerSet : kFullSpeakerSet);
    } else if (block % 3 == 1 && rng() % 2 == 0) {
      mix.SetChannel(static_cast<HRTFDirection>(rng() % kNumHRTFDirections), AdversarialLevel(rng));
    }
    bool would = false;
    bool sound[kNumHRTFDirections];
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      const MultibandLevel& l = mix[static_cast<HRTFDirection>(d)];
      sound[d] = l.gain != 0.0f && (l.lf != 0.0f || l.mf != 0.0f || l.hf != 0.0f);
      would = would || sound[d] || active[d];
    }
    ASSERT_EQ(bank.WouldProcess(mix), would) << "block " << block;
    bank.Set(mix);
    bank.Process(in, &pool, out);
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      if (!would) {
        ASSERT_TRUE(out[d].empty()) << "block " << block << " direction " << d;
      }
      if (sound[d] || active[d]) {
        ASSERT_FALSE(out[d].empty()) << "block " << block << " direction " << d;
      }
      active[d] = sound[d];
      ASSERT_EQ(bank.IsActive(static_cast<HRTFDirection>(d)), active[d]) << "block " << block << " direction " << d;
    }
    FreeAll();
  }
  EXPECT_FALSE(bank.IsActive(static_cast<HRTFDirection>(kNumHRTFDirections)));
}

// A caller's word that the input is finite changes nothing for finite
// input: with and without it, through a batch and without one, the buses
// are the same bit for bit block after block (directions switching at
// random, many lanes never set).
TEST_F(FilterBankTest, FiniteInputWordChangesNothingForFiniteInput) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  SpatialFilterBank plain, told, told_batched;
  FilterBankBatch batch;
  std::array<std::vector<float>, kNumHRTFDirections> out_told, out_batched;
  std::vector<float> in(kFrames);
  for (int block = 0; block < 200; ++block) {
    for (float& x : in) x = u(rng) * (block % 7 == 0 ? 3e30f : 1.0f);
    SpatialFilterBank::Mix mix;
    for (int d : {1, 2, 3, 4, 5, 6, 20, 21, int(rng() % kNumHRTFDirections)}) {
      if (rng() % 2 == 0) {
        mix.SetChannel(static_cast<HRTFDirection>(d),
                       MultibandLevel{0.5f + 0.5f * u(rng), 1.0f + 0.5f * u(rng), 1.0f, 0.6f + 0.3f * u(rng)});
      }
    }
    plain.Set(mix);
    told.Set(mix);
    told_batched.Set(mix);
    plain.Process(in, &pool, out);
    std::vector<float> alone(in), held(in);
    told.Process(alone, &pool, out_told.data(), nullptr, true);
    told_batched.Process(held, &pool, out_batched.data(), &batch, true);
    batch.Run();
    pool.FreeBus(&alone);
    pool.FreeBus(&held);
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      ASSERT_EQ(out_told[d].size(), out[d].size()) << block << " " << d;
      ASSERT_EQ(out_batched[d].size(), out[d].size()) << block << " " << d;
      ASSERT_TRUE(out[d].empty() || std::memcmp(out[d].data(), out_told[d].data(), kFrames * sizeof(float)) == 0)
          << block << " " << d;
      ASSERT_TRUE(out[d].empty() || std::memcmp(out[d].data(), out_batched[d].data(), kFrames * sizeof(float)) == 0)
          << block << " " << d;
    }
    FreeAll();
    for (auto& b : out_told) pool.FreeBus(&b);
    for (auto& b : out_batched) pool.FreeBus(&b);
  }
}

TEST_F(FilterBankTest, NullPoolDoesNothing) {
  SpatialFilterBank bank;
  SpatialFilterBank::Mix mix;
  mix.SetChannel(k0e0a, MultibandLevel{1, 1, 1, 1});
  bank.Set(mix, mix);
  std::vector<float> in(kFrames, 1.0f);
  bank.Process(in, nullptr, out);
  EXPECT_TRUE(out[k0e0a].empty());
}

}  // namespace
