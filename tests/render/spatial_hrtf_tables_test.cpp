/*
 * Checks the right-ear filter of every direction in two ways: exact bookkeeping and acoustic
 * behaviour. The first test compares g_hrtfs with a hand-kept list of directions, table pointers
 * and tap counts. Others treat the taps as impulse responses at 48 kHz and judge them by energy,
 * by magnitude at single frequencies, or by where the largest tap sits. The last one runs an
 * external generator, if the build and the machine provide it, and compares its file with the
 * source byte for byte. The tests only read the shared tables, so their order does not matter.
 */
#include "render/spatial_hrtf_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {
using namespace Ondrel::KIV3;

constexpr double kPi = 3.14159265358979323846;

// One row of expectations. table is compared as a pointer, so the entry must refer to this very
// array, not to a copy with equal values.
struct TableCase {
  HRTFDirection direction;
  const float* table;
  uint64_t taps;
};

// Rows must stand in the order of the direction enum, because the first test uses the row number
// both as the expected enum value and as an index into g_hrtfs.
const TableCase kTables[] = {
    {k0e0a, hrtf_filter_0e0a, 44},          {k0e30a, hrtf_filter_0e30a, 44},
    {k0em30a, hrtf_filter_0em30a, 40},      {k0e90a, hrtf_filter_0e90a, 44},
    {k0em90a, hrtf_filter_0em90a, 32},      {k0e150a, hrtf_filter_0e150a, 44},
    {k0em150a, hrtf_filter_0em150a, 32},    {k0e180a, hrtf_filter_0e180a, 44},
    {k40e30a, hrtf_filter_40e30a, 40},      {k40em30a, hrtf_filter_40em30a, 36},
    {k40e90a, hrtf_filter_40e90a, 40},      {k40em90a, hrtf_filter_40em90a, 32},
    {k40e150a, hrtf_filter_40e150a, 36},    {k40em150a, hrtf_filter_40em150a, 32},
    {km40e30a, hrtf_filter_m40e30a, 36},    {km40em30a, hrtf_filter_m40em30a, 36},
    {km40e90a, hrtf_filter_m40e90a, 44},    {km40em90a, hrtf_filter_m40em90a, 36},
    {km40e150a, hrtf_filter_m40e150a, 44},  {km40em150a, hrtf_filter_m40em150a, 40},
    {k90e0a, hrtf_filter_90e0a, 28},        {km90e0a, hrtf_filter_m90e0a, 44},
};

double Energy(const HRTF& h) {
  double e = 0.0;
  for (uint64_t i = 0; i < h.num_taps; ++i) e += static_cast<double>(h.taps[i]) * h.taps[i];
  return e;
}

// Evaluates the filter's Fourier sum at one frequency instead of running a whole transform. Tap i
// is turned by 360 * hz / 48000 * i degrees: at 8000 Hz that is 60 degrees per tap, at 500 Hz
// 3.75.
double MagnitudeAt(const HRTF& h, double hz) {
  std::complex<double> sum = 0.0;
  for (uint64_t i = 0; i < h.num_taps; ++i) {
    sum += static_cast<double>(h.taps[i]) * std::polar(1.0, -2.0 * kPi * hz * static_cast<double>(i) / 48000.0);
  }
  return std::abs(sum);
}

TEST(SpatialHRTFTables, EveryDirectionHasItsTableAndTapCount) {
  ASSERT_EQ(std::size(kTables), static_cast<size_t>(kNumHRTFDirections));
  uint64_t total = 0;
  uint64_t longest = 0;
  for (size_t i = 0; i < std::size(kTables); ++i) {
    const TableCase& c = kTables[i];
    EXPECT_EQ(static_cast<size_t>(c.direction), i);
    EXPECT_EQ(g_hrtfs[c.direction].taps, c.table) << "direction " << i;
    EXPECT_EQ(g_hrtfs[c.direction].num_taps, c.taps) << "direction " << i;
    total += g_hrtfs[i].num_taps;
    longest = std::max(longest, g_hrtfs[i].num_taps);
  }
  EXPECT_EQ(total, 848u);
  EXPECT_EQ(longest, kMaxHRTFTaps);
}

TEST(SpatialHRTFTables, GainAtZeroHertzIsNearOne) {
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    // At 0 Hz no tap is turned, so the gain is the plain sum of the taps.
    double sum = 0.0;
    for (uint64_t i = 0; i < g_hrtfs[d].num_taps; ++i) {
      ASSERT_TRUE(std::isfinite(g_hrtfs[d].taps[i])) << "direction " << d << " tap " << i;
      sum += g_hrtfs[d].taps[i];
    }
    EXPECT_GE(sum, 0.8) << "direction " << d;
    EXPECT_LE(sum, 1.1) << "direction " << d;
  }
}

// The head is acoustically transparent at low frequencies: every direction
// passes 100 Hz at about unity gain.
TEST(SpatialHRTFTables, LowFrequenciesPassAtUnityGain) {
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    const double g = MagnitudeAt(g_hrtfs[d], 100.0);
    EXPECT_NEAR(g, 1.0, 0.1) << "direction " << d;
  }
}

// No onset delay: the interaural delay is rendered elsewhere, so the response
// starts at once.
TEST(SpatialHRTFTables, LargestTapIsAmongTheFirstSeven) {
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    uint64_t largest = 0;
    for (uint64_t i = 1; i < g_hrtfs[d].num_taps; ++i) {
      // The strict comparison keeps the earliest of equal taps.
      if (std::fabs(g_hrtfs[d].taps[i]) > std::fabs(g_hrtfs[d].taps[largest])) largest = i;
    }
    EXPECT_LT(largest, 7u) << "direction " << d;
  }
}

// Right-ear responses: a source on the right is much louder than its mirror
// image on the left, most of all at +-90 degrees, where the head shadows.
TEST(SpatialHRTFTables, RightSideIsLouderThanItsMirror) {
  struct Pair {
    HRTFDirection right;
    HRTFDirection left;
    // Bound on the ratio of energies, not amplitudes: 10.0 is 10 dB and 2.0 about 3 dB.
    double min_ratio;
  };
  const Pair pairs[] = {
      {k0e90a, k0em90a, 10.0},   {k0e30a, k0em30a, 2.0},     {k0e150a, k0em150a, 2.0},
      {k40e90a, k40em90a, 2.0},  {k40e30a, k40em30a, 2.0},   {k40e150a, k40em150a, 1.5},
      {km40e90a, km40em90a, 2.0}, {km40e30a, km40em30a, 2.0}, {km40e150a, km40em150a, 1.5},
  };
  for (const Pair& p : pairs) {
    EXPECT_GT(Energy(g_hrtfs[p.right]), p.min_ratio * Energy(g_hrtfs[p.left]))
        << "directions " << p.right << " and " << p.left;
  }
}

// Head shadow grows with frequency: at azimuth -90 the right ear hears 8 kHz
// far below 500 Hz.
TEST(SpatialHRTFTables, ShadowedSideLosesHighFrequencies) {
  const HRTF& shadowed = g_hrtfs[k0em90a];
  EXPECT_LT(MagnitudeAt(shadowed, 8000.0), 0.5 * MagnitudeAt(shadowed, 500.0));
}

#ifdef KIV_HRTF_GEN_PATH
std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error, so callers must check for
  // it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

TEST(SpatialHRTFTables, GeneratorReproducesTheCommittedTables) {
#ifndef KIV_HRTF_GEN_PATH
  GTEST_SKIP() << "kiv_hrtf_gen was not built (libmysofa not installed)";
#else
  const char* source_dir = std::getenv("KIV_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "KIV_SOURCE_DIR is not set";
  const std::string sofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
  if (access(sofa.c_str(), R_OK) != 0) GTEST_SKIP() << sofa << " is not installed";

  // mkstemp replaces the six X in place, so the name needs a writable array. Only the name is
  // kept: the descriptor is closed and the generator writes to the path.
  char temp[] = "/tmp/kiv_hrtf_tables_XXXXXX";
  const int fd = mkstemp(temp);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string command =
      std::string("'") + KIV_HRTF_GEN_PATH + "' '" + temp + "' '" + sofa + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // Read and delete before the first assertion on the result, which would otherwise return early
  // and leave the temporary file behind.
  const std::string generated = ReadFile(temp);
  std::remove(temp);
  ASSERT_EQ(status, 0) << command;
  const std::string committed = ReadFile(std::string(source_dir) + "/render/spatial_hrtf_tables.cpp");
  ASSERT_FALSE(committed.empty());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
  EXPECT_TRUE(generated == committed) << "render/spatial_hrtf_tables.cpp differs from the generator's output";
#endif
}

}  // namespace
