#include "render/virtualizer.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "render/spatial_hrtf_tables.h"

namespace Ondrel::KIV3 {

namespace {

struct SpeakerRecord {
  float itd;
  Vec3 left_ear;
  Vec3 right_ear;
};

// Per direction: the interaural delay and where each ear's signal is panned
// (mirror pairs have opposite delays and exchanged ear vectors with x negated).
const SpeakerRecord kSpeakerTable[kNumHRTFDirections] = {
    {0.0f, {-0.0050454889f, -0.14830847f, -0.98892838f}, {0.0050454889f, -0.14830847f, -0.98892838f}},
    {0.000292033888f, {0.46485516f, -0.12820707f, -0.87605512f}, {0.47178882f, -0.12764187f, -0.87242359f}},
    {-0.000292033888f, {-0.47178882f, -0.12764187f, -0.87242359f}, {-0.46485516f, -0.12820707f, -0.87605512f}},
    {0.000725402497f, {0.99672204f, 0.013312342f, -0.07980042f}, {0.99672437f, 0.013309199f, -0.079770543f}},
    {-0.000725402497f, {-0.99672437f, 0.013309199f, -0.079770543f}, {-0.99672204f, 0.013312342f, -0.07980042f}},
    {0.000347103458f, {0.53775734f, 0.17416035f, 0.82491535f}, {0.53081107f, 0.1750239f, 0.82922029f}},
    {-0.000347103458f, {-0.53081107f, 0.1750239f, 0.82922029f}, {-0.53775734f, 0.17416035f, 0.82491535f}},
    {0.0f, {0.0056942254f, 0.20168972f, 0.97943294f}, {-0.0056942254f, 0.20168972f, 0.97943294f}},
    {0.000222251285f, {0.35409346f, 0.49763197f, -0.79182088f}, {0.36207917f, 0.49599865f, -0.78923005f}},
    {-0.000222251285f, {-0.36207917f, 0.49599865f, -0.78923005f}, {-0.35409346f, 0.49763197f, -0.79182088f}},
    {0.000484526157f, {0.75000286f, 0.6341024f, -0.1881756f}, {0.75123751f, 0.63275141f, -0.18779726f}},
    {-0.000484526157f, {-0.75123751f, 0.63275141f, -0.18779726f}, {-0.75000286f, 0.6341024f, -0.1881756f}},
    {0.000246814452f, {0.39688537f, 0.78467435f, 0.47620195f}, {0.39318472f, 0.78602237f, 0.47704795f}},
    {-0.000246814452f, {-0.39318472f, 0.78602237f, 0.47704795f}, {-0.39688537f, 0.78467435f, 0.47620195f}},
    {0.000229619443f, {0.3676272f, -0.70968854f, -0.60099292f}, {0.37184623f, -0.70839161f, -0.59992641f}},
    {-0.000229619443f, {-0.37184623f, -0.70839161f, -0.59992641f}, {-0.3676272f, -0.70968854f, -0.60099292f}},
    {0.000525650568f, {0.77740407f, -0.62817585f, 0.032218635f}, {0.7766065f, -0.6291582f, 0.032287631f}},
    {-0.000525650568f, {-0.7766065f, -0.6291582f, 0.032287631f}, {-0.77740407f, -0.62817585f, 0.032218635f}},
    {0.00026360387f, {0.41419876f, -0.56961626f, 0.7329759f}, {0.40592489f, -0.54181427f, 0.73597717f}},
    {-0.00026360387f, {-0.40592489f, -0.54181427f, 0.73597717f}, {-0.41419876f, -0.56961626f, 0.7329759f}},
    {0.0f, {-0.0020557195f, 0.9691202f, -0.24658036f}, {0.0020557195f, 0.9691202f, -0.24658036f}},
    {0.0f, {0.0016976597f, -0.99535596f, 0.096248262f}, {-0.0016976597f, -0.99535596f, 0.096248262f}},
};

// Unit vectors of the horizontal directions 0-7: (sin a, 0, -cos a).
const Vec3 kHorizontalDirections[8] = {
    {0.0f, 0.0f, -1.0f},       {0.5f, 0.0f, -0.8660254f}, {-0.5f, 0.0f, -0.8660254f}, {1.0f, 0.0f, 0.0f},
    {-1.0f, 0.0f, 0.0f},       {0.5f, 0.0f, 0.8660254f},  {-0.5f, 0.0f, 0.8660254f},  {0.0f, 0.0f, 1.0f},
};

}  // namespace

Virtualizer::Virtualizer(uint32_t frames) : frames_(frames) {
  assert(frames >= kMinBlockFrames && frames <= kMaxBlockFrames);
  filters_.reserve(kNumHRTFDirections);
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    filters_.emplace_back(g_hrtfs[d]);
    VirtualSpeakerInfo info;
    GetVirtualSpeakerInfo(static_cast<HRTFDirection>(d), &info);
    PanMix left, right;
    left.direction = info.left_ear;
    left.level = MultibandLevel{1.0f, 1.0f, 1.0f, 1.0f};
    right.direction = info.right_ear;
    right.level = MultibandLevel{1.0f, 1.0f, 1.0f, 1.0f};
    splitters_[d].Update(left, right, info.itd);
  }
}

Virtualizer::~Virtualizer() = default;

void Virtualizer::GetVirtualSpeakerInfo(HRTFDirection direction, VirtualSpeakerInfo* info) {
  if (info == nullptr || direction >= kNumHRTFDirections) return;
  const SpeakerRecord& r = kSpeakerTable[direction];
  if (direction < 8) info->direction = kHorizontalDirections[direction];
  info->left_ear = r.left_ear;
  info->right_ear = r.right_ear;
  info->itd = r.itd;
}

void Virtualizer::PanIntoBasicArray(float gain_left, float gain_right, const Vec3& direction, BusPool* pool,
                                    const std::vector<float>& bus) {
  if (pool == nullptr) return;
  const float m2 = direction.MagSq();
  float e = 1.0f;
  if (m2 < kDirectionalThreshold) {
    e = std::sqrt(m2);
    pool->MixIntoBus(bus, gain_left * (1.0f - e), &stereo_[kLeftEar]);
    pool->MixIntoBus(bus, (1.0f - e) * gain_right, &stereo_[kRightEar]);
    if (e < kMinDirectional) return;
  }
  const GainTableEntry& entry = LookupGainTable(direction.x, direction.z, direction.y / e);
  for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
    pool->MixIntoBus(bus, (static_cast<float>(entry[k].gain) / 255.0f) * e, &basic_[entry[k].direction]);
  }
}

void Virtualizer::PanIntoBinauralArray(float gain, const Vec3& direction, BusPool* pool,
                                       const std::vector<float>& bus, EarSelect ear) {
  if (pool == nullptr || ear > kRightEar) return;
  const float m2 = direction.MagSq();
  float e = 1.0f;
  if (m2 < kDirectionalThreshold) {
    e = std::sqrt(m2);
    pool->MixIntoBus(bus, (1.0f - e) * gain, &stereo_[ear]);
    if (e < kMinDirectional) return;
  }
  const float x = ear == kLeftEar ? -direction.x : direction.x;
  const GainTableEntry& entry = LookupGainTable(x, direction.z, direction.y / e);
  const float scale = e * gain;
  for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
    pool->MixIntoBus(bus, (static_cast<float>(entry[k].gain) / 255.0f) * scale, &binaural_[ear][entry[k].direction]);
  }
}

void Virtualizer::MixIntoBasicArrayBus(HRTFDirection direction, float gain, BusPool* pool,
                                       const std::vector<float>& bus) {
  if (pool == nullptr || direction >= kNumHRTFDirections) return;
  pool->MixIntoBus(bus, gain, &basic_[direction]);
}

void Virtualizer::FilterAndMixIntoBinauralArray(const std::vector<float>& bus, SpatialFilterBank& bank,
                                                BusPool* pool, EarSelect ear) {
  if (ear > kRightEar) return;
  bank.Process(bus, pool, binaural_[ear].data());
}

}  // namespace Ondrel::KIV3
