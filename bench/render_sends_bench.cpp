// One point source's sends per 256-frame block, as the planner and the output
// stage run them: the input write, the send-state step of every image, and
// the blocks of a direct binaural image and six dispersion images in cluster
// sends, with denormals flushed as the render call does. The speaker array
// and the cluster units only collect what the sends mix into them (their own
// rendering is measured elsewhere), so the figures are the sends' cost.
//
// Arguments: the number of clusters the six dispersion images fall into (6:
// one cluster send each; 2: the calculator's layout, three images per mix)
// and whether the clusters' delays drift every block (each mix then reads its
// source twice and crossfades).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "core/bus_pool.h"
#include "core/spatial_utilities.h"
#include "render/spatial_source.h"
#include "render/virtualizer.h"

namespace {
using namespace Ondrel::KIV3;
using Ref = ImageReference;

constexpr uint32_t kFrames = 256;
constexpr int kDispersionImages = 6;

std::vector<float> Noise(size_t n) {
  std::vector<float> x(n);
  uint32_t s = 1;
  for (float& v : x) {
    s = s * 1664525u + 1013904223u;
    v = float(int32_t(s >> 8) - (1 << 23)) / float(1 << 24);
  }
  return x;
}

void RenderSends(benchmark::State& state) {
  const int cluster_count = int(state.range(0));
  const bool drift = state.range(1) != 0;
  ScopedFlushDenormals ftz;
  BusPool pool(kFrames);
  PointSource source(kFrames);
  Virtualizer array(kFrames);
  std::map<uint64_t, std::unique_ptr<ClusterUnit>> units;
  std::vector<float> delays(static_cast<size_t>(cluster_count));
  for (int c = 0; c < cluster_count; ++c) {
    units[uint64_t(c + 1)] = std::make_unique<ClusterUnit>();
    delays[size_t(c)] = 0.010f + 0.004f * float(c);
  }

  std::vector<PointSourceImage> images(1 + kDispersionImages);
  std::vector<Ref> refs(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    PointSourceImage& image = images[i];
    image.id = i;
    image.cluster_id = i == 0 ? 0 : 1 + (i - 1) % size_t(cluster_count);
    image.settings.delay_left = 0.0031f;
    image.settings.delay_right = 0.0026f;
    image.settings.delay = 0.0028f;
    image.settings.pan_left.direction = Vec3(-0.6f, 0.0f, -0.8f);
    image.settings.pan_right.direction = Vec3(0.6f, 0.0f, -0.8f);
    image.settings.pan_left.level = MultibandLevel{0.7f, 1.0f, 0.9f, 0.5f};
    image.settings.pan_right.level = MultibandLevel{0.9f, 1.0f, 1.0f, 0.8f};
    image.settings.pan.direction = Vec3(0.3f * float(i) - 0.9f, 0.2f, -0.4f);
    image.settings.pan.level = MultibandLevel{0.2f, 1.0f, 0.8f, 0.5f};
    refs[i].image_id = i;
    refs[i].image = &image;
  }

  const std::vector<float> input = Noise(16 * kFrames);
  uint64_t slice = 0;
  bool binaural_flags[1 + kDispersionImages] = {};
  for (auto _ : state) {
    source.WriteInput(input.data() + (slice % 16) * kFrames, kFrames, slice);
    ++slice;
    if (drift) {
      for (int c = 0; c < cluster_count; ++c) {
        const float next = delays[size_t(c)] + ((slice & 64) ? 0.00002f : -0.00002f);
        source.UpdateClusterSendDelay(uint64_t(c + 1), delays[size_t(c)], next);
        delays[size_t(c)] = next;
      }
    }
    for (size_t i = 0; i < refs.size(); ++i) {
      Ref& ref = refs[i];
      if (images[i].cluster_id == 0) {
        ref.status = Ref::kStatusBinaural;
      } else {
        ref.status = Ref::kStatusOwnCluster;
        ref.cluster = ClusterAssignment{images[i].cluster_id, delays[images[i].cluster_id - 1]};
      }
      bool basic = false;
      source.UpdateImageSendState(ref, &binaural_flags[i], &basic);
    }
    for (size_t i = 0; i < refs.size(); ++i) {
      if (binaural_flags[i]) source.ProcessBinauralSend(refs[i].image_id, &pool, &array);
    }
    for (const auto& [cluster_id, send] : source.GetClusterSends()) {
      source.ProcessClusterSend(cluster_id, &pool, units.at(cluster_id).get());
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
  state.counters["ns_per_frame"] =
      benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(RenderSends)->ArgNames({"clusters", "drift"})->Args({6, 0})->Args({2, 0})->Args({6, 1})->Args({2, 1});

}  // namespace
