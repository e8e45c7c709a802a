// The hinted map lookup finds exactly what std::map::find finds, whatever the
// order of the keys asked for.
#include "render/hinted_map_find.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {
using Ondrel::KIV3::HintedMapFind;

using Map = std::map<uint64_t, uint32_t>;

// Keys 0..99 asked for in ascending runs (steps of one and two, which pass the
// entry after the last one found without finding it), in descending order, at
// random, repeated, and keys the map does not hold, before, between and after
// its entries.
TEST(HintedMapFind, FindsWhatTheMapFinds) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Map map;
    for (uint64_t k = 0; k < 100; ++k) {
      if (rng() % 3 != 0) map.emplace(3 * k + 10, uint32_t(k));
    }
    if (round == 0) map.clear();
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 340; ++k) keys.push_back(k);
    for (uint64_t k = 0; k < 340; k += 2) keys.push_back(k);
    for (uint64_t k = 340; k-- > 0;) keys.push_back(k);
    for (int i = 0; i < 400; ++i) keys.push_back(rng() % 350);
    for (int i = 0; i < 50; ++i) keys.push_back(keys[rng() % keys.size()]);
    keys.push_back(~uint64_t{0});

    HintedMapFind<Map> find(map);
    for (const uint64_t key : keys) {
      ASSERT_EQ(find.Find(key), map.find(key)) << "key " << key;
    }
  }
}

}  // namespace
