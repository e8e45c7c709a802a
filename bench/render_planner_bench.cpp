// The planner's block for 32 point sources with 7 images each: the direct
// path and six dispersion images in the calculator's two clusters, one
// reverb send per source. One call tracks the 224 images, classifies them,
// keeps the two cluster units and the reverb unit, steps every image's send
// state and writes both command lists. The sends themselves are not
// processed (the output stage's cost is measured elsewhere).
//
// Argument: whether the clusters' delays drift every block (every source's
// mixes then move to the new delays, and the images follow).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "core/spatial_utilities.h"
#include "render/comptroller.h"
#include "render/spatial_source.h"

namespace {
using namespace Ondrel::KIV3;

constexpr uint32_t kFrames = 256;
constexpr int kSources = 32;
constexpr int kDispersionImages = 6;

void PlannerBlock(benchmark::State& state) {
  const bool drift = state.range(0) != 0;
  ScopedFlushDenormals ftz;
  ClusterUnitMap cluster_units;
  ReverbUnitMap reverb_units;
  PointSourceSlots sources;
  PointSourceIdMap ids;
  SendCommandList send_commands;
  UnitCommandList unit_commands;
  std::vector<SpatialClusterSettings> clusters(2);
  for (int c = 0; c < 2; ++c) {
    clusters[size_t(c)].cluster_id = uint64_t(c + 1);
    clusters[size_t(c)].delay = 0.010f + 0.006f * float(c);
    clusters[size_t(c)].previous_delay = clusters[size_t(c)].delay;
    clusters[size_t(c)].spread = 0.004f + 0.008f * float(c);
  }
  std::vector<SpatialReverbSettings> reverbs(1);
  reverbs[0].reverb_id = 1;

  for (int s = 0; s < kSources; ++s) {
    ids[uint64_t(100 + s)] = uint32_t(s);
    PointSource& source = sources.emplace_back(kFrames);
    for (int i = 0; i <= kDispersionImages; ++i) {
      PointSourceImage image;
      image.id = uint64_t(i);
      image.cluster_id = i == 0 ? 0 : uint64_t(1 + (i - 1) % 2);
      const float delay = i == 0 ? 0.003f + 0.0001f * float(s) : clusters[image.cluster_id - 1].delay;
      image.settings.delay_left = delay;
      image.settings.delay_right = delay + (i == 0 ? 0.0003f : 0.0f);
      image.settings.delay = delay + (i == 0 ? 0.00015f : 0.0f);
      image.settings.pan.direction = Vec3(0.1f * float(i) - 0.3f, 0.05f * float(s % 5), -0.8f).Normalize();
      image.settings.pan.level = MultibandLevel{0.4f, 1.0f, 0.8f, 0.6f};
      image.settings.pan_left = image.settings.pan;
      image.settings.pan_right = image.settings.pan;
      source.images.push_back(image);
    }
    source.previous_images = source.images;
    source.reverb_send_settings.push_back({1, {0.3f, 1.0f, 0.8f, 0.6f}});
  }

  Comptroller comptroller(cluster_units, reverb_units);
  auto block = [&](int n) {
    if (drift) {
      for (SpatialClusterSettings& c : clusters) {
        c.previous_delay = c.delay;
        c.delay += (n % 200 < 100 ? 1.0f : -1.0f) * 0.00001f;
      }
      for (PointSource& source : sources) {
        for (PointSourceImage& image : source.images) {
          if (image.cluster_id == 0) continue;
          const float d = clusters[image.cluster_id - 1].delay;
          image.settings.delay = image.settings.delay_left = image.settings.delay_right = d;
        }
      }
    }
    comptroller.PrepareForSpatialRender(clusters, reverbs, ids, sources, send_commands, unit_commands);
    // What the output stage does to the reverb unit after its block.
    for (auto& [id, unit] : reverb_units) unit->PrepareForNextSlice();
  };
  for (int n = 0; n < 20; ++n) block(n);

  int n = 20;
  for (auto _ : state) {
    block(n++);
    benchmark::DoNotOptimize(send_commands.data());
    benchmark::ClobberMemory();
  }
  state.counters["images"] = double(kSources * (1 + kDispersionImages));
  state.counters["send_commands"] = double(send_commands.size());
  for (auto& [id, unit] : cluster_units) delete unit;
  for (auto& [id, unit] : reverb_units) delete unit;
}

BENCHMARK(PlannerBlock)->ArgName("drift")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Grouped images: each source renders its direct path on its own and groups
// its six reflections into one of the requested clusters. The planner's cost
// per source should not grow with the number of sources.
void PlannerGroupedBlock(benchmark::State& state) {
  const int sources_count = int(state.range(0));
  ScopedFlushDenormals ftz;
  ClusterUnitMap cluster_units;
  ReverbUnitMap reverb_units;
  PointSourceSlots sources;
  PointSourceIdMap ids;
  SendCommandList send_commands;
  UnitCommandList unit_commands;
  std::vector<SpatialClusterSettings> clusters(2);
  for (int c = 0; c < 2; ++c) {
    clusters[size_t(c)].cluster_id = uint64_t(c + 1);
    clusters[size_t(c)].delay = 0.010f + 0.006f * float(c);
    clusters[size_t(c)].previous_delay = clusters[size_t(c)].delay;
    clusters[size_t(c)].spread = 0.004f + 0.008f * float(c);
  }
  const std::vector<SpatialReverbSettings> reverbs;
  for (int s = 0; s < sources_count; ++s) {
    ids[uint64_t(100 + s)] = uint32_t(s);
    PointSource& source = sources.emplace_back(kFrames);
    source.num_images_before_cluster = 1;
    for (int i = 0; i <= kDispersionImages; ++i) {
      PointSourceImage image;
      image.id = uint64_t(i);
      const float delay = 0.003f + 0.002f * float(i) + 0.0001f * float(s % 7);
      image.settings.delay_left = image.settings.delay_right = image.settings.delay = delay;
      image.settings.pan.direction = Vec3(0.1f * float(i) - 0.3f, 0.05f * float(s % 5), -0.8f).Normalize();
      image.settings.pan.level = MultibandLevel{0.4f, 1.0f, 0.8f, 0.6f};
      image.settings.pan_left = image.settings.pan_right = image.settings.pan;
      source.images.push_back(image);
    }
    source.previous_images = source.images;
  }
  Comptroller comptroller(cluster_units, reverb_units);
  for (int n = 0; n < 20; ++n) {
    comptroller.PrepareForSpatialRender(clusters, reverbs, ids, sources, send_commands, unit_commands);
  }
  for (auto _ : state) {
    comptroller.PrepareForSpatialRender(clusters, reverbs, ids, sources, send_commands, unit_commands);
    benchmark::DoNotOptimize(send_commands.data());
    benchmark::ClobberMemory();
  }
  state.counters["us_per_source"] = benchmark::Counter(double(sources_count), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
  for (auto& [id, unit] : cluster_units) delete unit;
  for (auto& [id, unit] : reverb_units) delete unit;
}

BENCHMARK(PlannerGroupedBlock)->ArgName("sources")->Arg(32)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace
