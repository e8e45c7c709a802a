#include "render/spatial_send.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/simd_SSE.h"
#include "render/virtualizer.h"

namespace Ondrel::KIV3 {

namespace {

// Fade-in weights then fade-out weights of one block length, in static
// storage (no allocation, nothing to free when the library is unloaded; the
// pages of unused slots are never touched). A slot is published by storing
// its block length last; a published slot never changes.
constexpr uint32_t kRampTableMaxFrames = 4800;
constexpr int kRampTableSlots = 4;
struct RampTable {
  std::atomic<uint32_t> frames{0};
  float weights[2 * kRampTableMaxFrames];
};
RampTable g_ramp_tables[kRampTableSlots];

}  // namespace

const float* RampWeights(RampDirection ramp, uint32_t n) {
  if (ramp == kSteady || n == 0) return nullptr;
  for (const RampTable& table : g_ramp_tables) {
    const uint32_t frames = table.frames.load(std::memory_order_acquire);
    if (frames == 0) break;  // slots fill in order
    if (frames == n) return table.weights + (ramp == kFadeIn ? 0 : n);
  }
  return nullptr;
}

void PrepareRampWeights(uint32_t n) {
  if (n == 0 || n > kRampTableMaxFrames) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  for (RampTable& table : g_ramp_tables) {
    const uint32_t frames = table.frames.load(std::memory_order_acquire);
    if (frames == n) return;
    if (frames != 0) continue;
    for (uint32_t i = 0; i < n; ++i) {
      table.weights[i] = RampWeight(kFadeIn, i, n);
      table.weights[n + i] = RampWeight(kFadeOut, i, n);
    }
    table.frames.store(n, std::memory_order_release);
    return;
  }
}

void ApplyRamp(RampDirection ramp, float* samples, uint32_t n) {
  if (ramp == kSteady || samples == nullptr) return;
  if (const float* w = RampWeights(ramp, n)) {
    for (uint32_t i = 0; i < n; ++i) samples[i] *= w[i];
    return;
  }
  for (uint32_t i = 0; i < n; ++i) samples[i] *= RampWeight(ramp, i, n);
}

bool SourceDelayTap::SkipInput(const SourceDelayLine& line, float delay_time, uint32_t frames) {
  PassThrough filter;
  const bool ok = reader.Skip(line, frames, delay_time, active, filter, nullptr);
  active = ok;
  return ok;
}

bool SourceDelayTap::ReadInput(const SourceDelayLine& line, float delay_time, BusPool* pool,
                               std::vector<float>* bus) {
  if (pool == nullptr || bus == nullptr) return false;
  const uint32_t frames = pool->GetFramesPerSlice();
  if (bus->size() < frames) {
    // A caller's short bus goes back first, so the read can never run past it.
    pool->FreeBus(bus);
    pool->AllocBus(bus, false);
  }
  PassThrough filter;
  const bool ok = reader.Read(line, frames, delay_time, active, filter, bus->data(), nullptr);
  if (!ok) pool->FreeBus(bus);
  active = ok;
  return ok;
}

// --- BinauralSend -----------------------------------------------------------

void BinauralSend::Update(float delay_left, float delay_right, const PanMix& left, const PanMix& right,
                          RampDirection ramp) {
  delay_left = FiniteDelay(delay_left);
  delay_right = FiniteDelay(delay_right);
  splitter_.Update(left, right, delay_left - delay_right);
  delay_ = std::min(delay_left, delay_right);
  ramp_ = ramp;
}

void BinauralSend::Process(const SourceDelayLine& line, BusPool* pool, Virtualizer* virtualizer) {
  if (pool == nullptr) return;
  std::vector<float> bus;
  if (!tap_.ReadInput(line, delay_, pool, &bus)) return;
  ApplyRamp(ramp_, bus.data(), pool->GetFramesPerSlice());
  splitter_.Process(&bus, pool, virtualizer);  // hands the bus back
  pool->FreeBus(&bus);
}

// --- BasicSend --------------------------------------------------------------

void BasicSend::Update(float delay, const PanMix& pan, float gain_left, float gain_right, RampDirection ramp) {
  delay_ = FiniteDelay(delay);
  pan_ = pan;
  gain_left_ = gain_left;
  gain_right_ = gain_right;
  ramp_ = ramp;
  DualShelf::Setting setting(pan.level);
  level_gain_ = setting.Gain();
  setting.Gain() = 1.0f;
  shelf_.Set(setting);
}

void BasicSend::Process(const SourceDelayLine& line, BusPool* pool, Virtualizer* virtualizer) {
  if (pool == nullptr) return;
  std::vector<float> bus;
  if (!tap_.ReadInput(line, delay_, pool, &bus)) return;
  const uint32_t frames = pool->GetFramesPerSlice();
  shelf_.ProcessBlock(bus.data(), bus.data(), frames);
  ApplyRamp(ramp_, bus.data(), frames);
  if (virtualizer != nullptr) {
    // Gains that changed since the last block glide there across this one.
    virtualizer->PanIntoBasicArrayGliding(level_gain_, gain_left_, gain_right_, pan_.direction, pool, bus,
                                          &pan_gains_);
  }
  pool->FreeBus(&bus);
}

// --- ClusterSend ------------------------------------------------------------

void ClusterSend::SetImage(float delay, uint64_t image_id, const PanMix& pan, RampDirection ramp) {
  ClusterImage& image = mixes_[FiniteDelay(delay)].images[image_id];
  image.pan = pan;
  image.ramp = ramp;
}

void ClusterSend::ClearImage(float delay, uint64_t image_id, bool* now_empty) {
  const auto it = mixes_.find(FiniteDelay(delay));
  if (it != mixes_.end()) {
    it->second.images.erase(image_id);
    if (it->second.images.empty()) mixes_.erase(it);
  }
  if (now_empty != nullptr) *now_empty = mixes_.empty();
}

void ClusterSend::SetDelay(float old_delay, float new_delay) {
  old_delay = FiniteDelay(old_delay);
  new_delay = FiniteDelay(new_delay);
  if (old_delay == new_delay) return;
  // The node moves to its new key as it is: no allocation, and the tap, the
  // images, the speaker set and the filter bank go with it.
  auto node = mixes_.extract(old_delay);
  if (node.empty()) return;
  node.mapped().previous_delay = old_delay;
  node.key() = new_delay;
  mixes_.erase(new_delay);
  mixes_.insert(std::move(node));
}

void ClusterSend::SetClusterMixConfig(float delay, VirtualSpeakerSet set) {
  const auto it = mixes_.find(FiniteDelay(delay));
  if (it != mixes_.end()) it->second.speaker_set = set;
}

void ClusterSend::Process(const SourceDelayLine& line, BusPool* pool, ClusterUnit* unit, FilterBankBatch* batch,
                          ClusterFold* fold) {
  if (pool == nullptr || unit == nullptr) return;
  if (fold == nullptr) {
    // Callers without a fold of their own share one per thread (its lists
    // grow once, like a renderer's).
    thread_local ClusterFold thread_fold;
    fold = &thread_fold;
  }
  const uint32_t frames = pool->GetFramesPerSlice();
  for (auto& [delay, mix] : mixes_) {
    const float previous = mix.previous_delay;
    const bool crossfade = previous != delay && previous != ClusterMix::kNoPreviousDelay;
    FoldImages(mix, fold);
    if (!mix.filter_bank.WouldProcess(fold->first)) {
      // Every direction silent and none dying away: whatever the block holds,
      // the bank would add nothing. The reads only move on (their state
      // exactly as reading would leave it) and the bank keeps the levels it
      // would have been given.
      bool ok;
      if (crossfade) {
        ok = mix.tap.SkipInput(line, previous, frames);
        mix.tap.SlamDelay();
        ok = mix.tap.SkipInput(line, delay, frames) || ok;
      } else {
        ok = mix.tap.SkipInput(line, delay, frames);
      }
      mix.previous_delay = delay;
      if (ok) SetFolded(mix, *fold);
      continue;
    }
    const bool finite = SourceDelayTap::ReadsAreFinite(line);
    std::vector<float> sum;
    if (crossfade) {
      // The block after a delay change: the old delay still smooths and
      // glides as before and fades out, while the new one starts straight at
      // its delay and fades in.
      std::vector<float> old_block;
      std::vector<float> new_block;
      mix.tap.ReadInput(line, previous, pool, &old_block);
      mix.tap.SlamDelay();
      mix.tap.ReadInput(line, delay, pool, &new_block);
      if (!old_block.empty() || !new_block.empty()) {
        pool->AllocBus(&sum, true);
        float* s = sum.data();
        const float* out_weights = RampWeights(kFadeOut, frames);
        const float* in_weights = RampWeights(kFadeIn, frames);
        if (!old_block.empty()) {
          for (uint32_t i = 0; i < frames; ++i) {
            s[i] += old_block[i] * (out_weights != nullptr ? out_weights[i] : RampWeight(kFadeOut, i, frames));
          }
        }
        if (!new_block.empty()) {
          for (uint32_t i = 0; i < frames; ++i) {
            s[i] += new_block[i] * (in_weights != nullptr ? in_weights[i] : RampWeight(kFadeIn, i, frames));
          }
        }
      }
      pool->FreeBus(&old_block);
      pool->FreeBus(&new_block);
      mix.previous_delay = delay;
    } else {
      mix.tap.ReadInput(line, delay, pool, &sum);
      mix.previous_delay = delay;
    }
    if (sum.empty()) continue;
    SetFolded(mix, *fold);
    unit->FilterAndMixIntoInputArray(sum, mix.filter_bank, pool, batch, finite);
    pool->FreeBus(&sum);  // empty when the batch took it
  }
}

void ClusterSend::FoldImages(const ClusterMix& mix, ClusterFold* fold) {
  // The filter bank renders with its first mix only: an image fading in is
  // heard from the next block on, one fading out is heard through this one.
  fold->not_fading_in.clear();
  fold->not_fading_out.clear();
  fold->fading = false;
  for (const auto& [id, image] : mix.images) {
    if (image.ramp != kFadeIn) fold->not_fading_in.push_back(image.pan);
    if (image.ramp != kFadeOut) fold->not_fading_out.push_back(image.pan);
    if (image.ramp != kSteady) fold->fading = true;
  }
  fold->first.SetEqualPower(fold->not_fading_in, mix.speaker_set);
  if (fold->fading) fold->second.SetEqualPower(fold->not_fading_out, mix.speaker_set);
}

void ClusterSend::SetFolded(ClusterMix& mix, const ClusterFold& fold) {
  if (fold.fading) {
    mix.filter_bank.Set(fold.first, fold.second);
  } else {
    mix.filter_bank.Set(fold.first);
  }
}

// --- ReverbSend -------------------------------------------------------------

void ReverbSend::Update(const MultibandLevel& level) { shelf_.Set(DualShelf::Setting(level)); }

ReverbSendBatch::~ReverbSendBatch() {
  for (size_t k = 0; k < count_; ++k) pool_->FreeBus(&buses_[k]);
}

ReverbSendBatch::ReverbSendBatch() : width_(Audio::SIMD::HasEightLaneVectors() ? 8 : 4) {}

void ReverbSendBatch::Add(std::vector<float>* bus, DualShelf* shelf, ReverbUnitCore* unit, BusPool* pool) {
  // One shelf pair twice, or another pool: what is held goes first.
  bool again = pool_ != nullptr && pool_ != pool;
  for (size_t k = 0; k < count_; ++k) again = again || shelves_[k] == shelf;
  if (again) Run();
  pool_ = pool;
  buses_[count_].swap(*bus);
  shelves_[count_] = shelf;
  units_[count_] = unit;
  if (++count_ == width_) Run();
}

void ReverbSendBatch::Run() {
  if (count_ == 0) return;
  DualShelf* shelves[kWidth] = {};
  float* buffers[kWidth] = {};
  for (size_t k = 0; k < count_; ++k) {
    shelves[k] = shelves_[k];
    buffers[k] = buses_[k].data();
  }
  if (width_ == 8) {
    DualShelf::ProcessBlocksInPlace8(shelves, buffers, pool_->GetFramesPerSlice());
  } else {
    DualShelf::ProcessBlocksInPlace4(shelves, buffers, pool_->GetFramesPerSlice());
  }
  for (size_t k = 0; k < count_; ++k) {
    units_[k]->MixSourceInput(buses_[k], pool_);
    pool_->FreeBus(&buses_[k]);
    shelves_[k] = nullptr;
    units_[k] = nullptr;
  }
  count_ = 0;
}

void ReverbSend::Process(const SourceDelayLine& line, BusPool* pool, ReverbUnitCore* unit, ReverbSendBatch* batch) {
  if (pool == nullptr || unit == nullptr) return;
  std::vector<float> bus;
  if (!tap_.ReadInput(line, unit->GetReverbSendDelayTime(), pool, &bus)) return;
  if (batch != nullptr) {
    batch->Add(&bus, &shelf_, unit, pool);
    return;
  }
  shelf_.ProcessBlock(bus.data(), bus.data(), pool->GetFramesPerSlice());
  unit->MixSourceInput(bus, pool);
  pool->FreeBus(&bus);
}

}  // namespace Ondrel::KIV3
