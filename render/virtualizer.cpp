/*
 * Pans mono buses into virtual speakers around the listener and renders them as interleaved
 * two-channel sound. Callers first mix sources into three sets of buses that stay empty until
 * something is written: a stereo pair for non-directional sound, one bus per direction shared by
 * both ears, and one bus per direction and ear. Process then closes the block: it differences the
 * inputs, splits the shared buses into the two ears, filters direction by direction into the
 * stereo pair and integrates that pair into the output. Gain glides, filter tails, difference
 * states and integrator states carry over between blocks, so blocks must be rendered in order on
 * the same object.
 */
#include "render/virtualizer.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <immintrin.h>

#include "core/simd_SSE.h"
#include "render/spatial_hrtf_tables.h"

namespace Ondrel::KIV3 {

namespace {

// The delay is positive for directions on the right (x > 0), negative on the left and zero in the
// median plane. The constructor feeds both ear vectors and the delay to that direction's splitter.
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

// Replaces the block by its first difference and carries the last raw sample to the next block, so
// block edges leave no seam. With c = 0.5, previous = 0 and x = {1, 2, 3} the result is {1, 1.5,
// 2} and previous becomes 3. An empty block leaves the state alone.
void FirstDifferenceInPlace(float* x, uint64_t n, Preemphasis* state) {
  if (n == 0) return;
  const float c = state->coefficient;
  // Saved now because the loops below overwrite x[n - 1] first, and the next block needs the raw
  // value.
  const float last = x[n - 1];
  // From the end, so that every x[i - 1] is read before it is overwritten;
  // each sample is x[i] - c * x[i - 1] however many are done at once.
  const __m128 vc = _mm_set1_ps(c);
  uint64_t i = n;
  // A step of four also reads the sample before them, x[i - 5], hence the bound of 5. With n = 6
  // one step covers x[2] to x[5], reading from x[1] on, and leaves i = 2 for the scalar loop.
  for (; i >= 5; i -= 4) {
    float* p = x + i - 4;
    _mm_storeu_ps(p, _mm_sub_ps(_mm_loadu_ps(p), _mm_mul_ps(vc, _mm_loadu_ps(p - 1))));
  }
  for (; i > 1; --i) x[i - 1] = x[i - 1] - c * x[i - 2];
  // The first sample has its predecessor in the block before, so it is handled apart from the
  // loops.
  x[0] = x[0] - c * state->previous;
  state->previous = last;
}

// Fixes the block length for the object's lifetime: the glide weights, the filter passes and the
// output loop are all sized by it.
Virtualizer::Virtualizer(uint32_t frames)
    : frames_(frames), glide_weights_(frames), wide_(Audio::SIMD::HasEightLaneVectors()) {
  assert(frames >= kMinBlockFrames && frames <= kMaxBlockFrames);
  for (uint32_t i = 0; i < frames; ++i) {
    // The ramp ends on 1 and does not start on 0: four frames give 0.25, 0.5, 0.75, 1. A glide so
    // reaches its target on the block's last sample, and the next block can go on from there
    // without repeating a gain.
    glide_weights_[i] = static_cast<float>(i + 1) / static_cast<float>(frames);
  }
  // Room for every filter up front, so emplace_back never has to relocate the ones already built.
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
    // The speakers do not move, so the splitters are set up once here with unit level in all four
    // bands.
    splitters_[d].Update(left, right, info.itd);
  }
}

Virtualizer::~Virtualizer() = default;

// A null info or an out-of-range direction returns without writing anything, so the caller's
// struct keeps its old contents.
void Virtualizer::GetVirtualSpeakerInfo(HRTFDirection direction, VirtualSpeakerInfo* info) {
  if (info == nullptr || direction >= kNumHRTFDirections) return;
  const SpeakerRecord& r = kSpeakerTable[direction];
  // Unit vectors are tabled for the first eight directions; for the others info->direction is left
  // as the caller had it, while the ear vectors and the delay are filled in.
  if (direction < 8) info->direction = kHorizontalDirections[direction];
  info->left_ear = r.left_ear;
  info->right_ear = r.right_ear;
  info->itd = r.itd;
}

// The length of direction tells how directional the sound is. A length e below the threshold sends
// 1 - e to the stereo pair and e to the speakers; from the threshold on, everything goes to the
// speakers. The left and right gains apply to the stereo share alone.
void Virtualizer::PanIntoBasicArray(float gain_left, float gain_right, const Vec3& direction, BusPool* pool,
                                    const std::vector<float>& bus) {
  if (pool == nullptr) return;
  const float m2 = direction.MagSq();
  float e = 1.0f;
  if (m2 < kDirectionalThreshold) {
    e = std::sqrt(m2);
    pool->MixIntoBus(bus, gain_left * (1.0f - e), &stereo_[kLeftEar]);
    pool->MixIntoBus(bus, (1.0f - e) * gain_right, &stereo_[kRightEar]);
    // Too little directional sound to be worth a look-up. Leaving here also keeps a tiny e out of
    // the division below.
    if (e < kMinDirectional) return;
  }
  const GainTableEntry& entry = LookupGainTable(direction.x, direction.z, direction.y / e);
  // An entry may use fewer cells than it has room for; kGainTableNoDirection marks the end of
  // those in use.
  for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
    // Cell gains are stored in steps of 1/255: a stored 51 is 0.2, and with e = 0.5 the speaker
    // receives 0.1.
    pool->MixIntoBus(bus, (static_cast<float>(entry[k].gain) / 255.0f) * e, &basic_[entry[k].direction]);
  }
}

// Pans into one ear's own speaker buses, which skip the splitters and go straight to the filters.
// Here the gain scales both the stereo and the directional share.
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
  // The left ear is looked up mirrored, so (-0.5, 0, -0.866) on the left finds the same entry as
  // (0.5, 0, -0.866) on the right. Index d of the left set therefore means the mirror image of
  // direction d, which lets FilterDirection run both ears through one filter.
  const float x = ear == kLeftEar ? -direction.x : direction.x;
  const GainTableEntry& entry = LookupGainTable(x, direction.z, direction.y / e);
  const float scale = e * gain;
  // The entry's speakers are distinct buses: one pass over the ear's bus adds
  // it into all of them.
  float gains[kGainTableCells];
  std::vector<float>* buses[kGainTableCells];
  int count = 0;
  for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
    gains[count] = (static_cast<float>(entry[k].gain) / 255.0f) * scale;
    buses[count++] = &binaural_[ear][entry[k].direction];
  }
  pool->MixIntoBuses(bus, gains, buses, count);
}

namespace {

// The target attribute enables AVX for this function alone, so it may run only where the processor
// has it; callers pass that on as the wide flag.
__attribute__((target("avx"))) void GlideScaleInPlaceWide(float* x, uint64_t n, float from, float to,
                                                          const float* w) {
  const __m256 vf = _mm256_set1_ps(from);
  const __m256 vd = _mm256_set1_ps(to - from);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 g = _mm256_add_ps(vf, _mm256_mul_ps(vd, _mm256_loadu_ps(w + i)));
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), g));
  }
  // Clears the upper register halves before SSE code runs again, which avoids costly state
  // transitions on some processors.
  _mm256_zeroupper();
  // Up to seven samples remain. The flag must be false here: with true the call would come
  // straight back with the same short rest and never end. Of 14 samples, 8 are done above, 4 by
  // the SSE loop and 2 one at a time.
  GlideScaleInPlace(x + i, n - i, from, to, w + i, false);
}

}  // namespace

// Multiplies by a gain that moves along w: from 0.2 to 0.6 over weights 0.25, 0.5, 0.75, 1 the
// gains are 0.3, 0.4, 0.5, 0.6. The weights must cover n samples; no alignment is needed.
void GlideScaleInPlace(float* x, uint64_t n, float from, float to, const float* w, bool wide) {
  if (wide) {
    GlideScaleInPlaceWide(x, n, from, to, w);
    return;
  }
  const float delta = to - from;
  const __m128 vf = _mm_set1_ps(from);
  const __m128 vd = _mm_set1_ps(delta);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 g = _mm_add_ps(vf, _mm_mul_ps(vd, _mm_loadu_ps(w + i)));
    _mm_storeu_ps(x + i, _mm_mul_ps(_mm_loadu_ps(x + i), g));
  }
  for (; i < n; ++i) x[i] = x[i] * (from + delta * w[i]);
}

// The same ramp as GlideScaleInPlace, but the scaled source is added to d and s stays as it is, so
// d must hold valid samples beforehand.
void GlideMixInto(const float* s, float* d, uint64_t n, float from, float to, const float* w) {
  const float delta = to - from;
  const __m128 vf = _mm_set1_ps(from);
  const __m128 vd = _mm_set1_ps(delta);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 g = _mm_add_ps(vf, _mm_mul_ps(vd, _mm_loadu_ps(w + i)));
    _mm_storeu_ps(d + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(s + i), g), _mm_loadu_ps(d + i)));
  }
  for (; i < n; ++i) d[i] = s[i] * (from + delta * w[i]) + d[i];
}

namespace {

// Samples form the outer loop and destinations the inner one, so source and weights are loaded
// once per step however many buses receive them.
__attribute__((target("avx"))) void GlideMixIntoManyWide(const float* s, float* const* d, int count, uint64_t n,
                                                         const float* from, const float* to, const float* w) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vs = _mm256_loadu_ps(s + i);
    const __m256 vw = _mm256_loadu_ps(w + i);
    for (int k = 0; k < count; ++k) {
      const __m256 g = _mm256_add_ps(_mm256_set1_ps(from[k]), _mm256_mul_ps(_mm256_set1_ps(to[k] - from[k]), vw));
      _mm256_storeu_ps(d[k] + i, _mm256_add_ps(_mm256_mul_ps(vs, g), _mm256_loadu_ps(d[k] + i)));
    }
  }
  _mm256_zeroupper();
  // The remaining samples go bus by bus, with source, destination and weights all advanced by the
  // same i so that the ramp continues unbroken.
  for (int k = 0; k < count; ++k) GlideMixInto(s + i, d[k] + i, n - i, from[k], to[k], w + i);
}

}  // namespace

// Each destination has its own ramp between from[k] and to[k]. A count of zero writes nothing,
// which is what MixPanned passes when no speaker share changed.
void GlideMixIntoMany(const float* s, float* const* d, int count, uint64_t n, const float* from, const float* to,
                      const float* w, bool wide) {
  if (wide) {
    GlideMixIntoManyWide(s, d, count, n, from, to, w);
    return;
  }
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 vs = _mm_loadu_ps(s + i);
    const __m128 vw = _mm_loadu_ps(w + i);
    for (int k = 0; k < count; ++k) {
      const __m128 g = _mm_add_ps(_mm_set1_ps(from[k]), _mm_mul_ps(_mm_set1_ps(to[k] - from[k]), vw));
      _mm_storeu_ps(d[k] + i, _mm_add_ps(_mm_mul_ps(vs, g), _mm_loadu_ps(d[k] + i)));
    }
  }
  for (int k = 0; k < count; ++k) GlideMixInto(s + i, d[k] + i, n - i, from[k], to[k], w + i);
}

// Mixes one block while moving from the gains in previous to those in next, then stores next for
// the following block. A source without known gains starts directly at its target. The bus itself
// is rescaled if the directional gain changed, so its contents must not be reused afterwards.
void Virtualizer::MixPanned(std::vector<float>& bus, float gain, const PanGains& next, PanGains* previous,
                            std::array<std::vector<float>, kNumHRTFDirections>& speakers, BusPool* pool) {
  const bool known = previous->known;
  const uint64_t n = std::min<uint64_t>(bus.size(), pool->GetFramesPerSlice());
  const float* w = glide_weights_.data();
  // The stereo shares first, from the bus as it came.
  for (int ear = 0; ear < 2; ++ear) {
    const float from = previous->stereo[ear], to = next.stereo[ear];
    // A steady share needs no ramp, and a steady zero is skipped so that an unused bus stays
    // empty.
    if (!known || from == to) {
      if (to != 0.0f) pool->MixIntoBus(bus, to, &stereo_[ear]);
    } else {
      std::vector<float>* dst = &stereo_[ear];
      // The glide adds to what is there, so a new bus has to start out silent.
      if (dst->empty()) pool->AllocBus(dst, true);
      GlideMixInto(bus.data(), dst->data(), std::min<uint64_t>(n, dst->size()), from, to, w);
    }
  }
  // A changed directional gain glides on the bus itself; the speaker shares
  // that changed glide in one pass, the others join one plain pass.
  float cell_gain = gain;
  if (known && previous->gain != gain) {
    GlideScaleInPlace(bus.data(), n, previous->gain, gain, w, wide_);
    // The bus now carries the gain, so the cells must not apply it again. With the gain going from
    // 0.5 to 1 and a cell from 0.2 to 0.4, the halfway sample gets 0.75 * 0.3 = 0.225 and the last
    // one 0.4.
    cell_gain = 1.0f;
  }
  constexpr int kMaxBuses = kNumHRTFDirections;
  float joint_gains[kMaxBuses];
  std::vector<float>* joint[kMaxBuses];
  int count = 0;
  float glide_from[kMaxBuses], glide_to[kMaxBuses];
  float* gliding[kMaxBuses];
  int glides = 0;
  for (int d = 0; d < kNumHRTFDirections; ++d) {
    const float from = previous->speakers[d], to = next.speakers[d];
    std::vector<float>* dst = &speakers[d];
    if (!known || from == to) {
      if (to == 0.0f) continue;
      // With the gain unchanged, cell_gain is that gain; after a glide on the bus it is 1. Either
      // way the product is the speaker's full gain.
      joint_gains[count] = to * cell_gain;
      joint[count++] = dst;
      continue;
    }
    // A speaker whose target is zero also comes here: its old share has to fade out over this
    // block instead of stopping dead.
    if (dst->empty()) pool->AllocBus(dst, true);
    if (dst->size() < n) continue;  // never the array's own buses
    glide_from[glides] = from * cell_gain;
    glide_to[glides] = to * cell_gain;
    gliding[glides++] = dst->data();
  }
  GlideMixIntoMany(bus.data(), gliding, glides, n, glide_from, glide_to, w, wide_);
  pool->MixIntoBuses(bus, joint_gains, joint, count);
  *previous = next;
  // The callers fill in just the stereo and speaker shares of next, so gain and known have to be
  // set after the copy, which would otherwise wipe them.
  previous->gain = gain;
  previous->known = true;
}

// Gives one ear's pan a smooth change from block to block. Each ear needs its own PanGains: the
// stored speaker shares refer to that ear's buses, and sharing them would fade shares the ear
// never had. Without a PanGains it falls back to the plain pan.
void Virtualizer::PanIntoBinauralArrayGliding(float gain, const Vec3& direction, BusPool* pool,
                                              std::vector<float>& bus, EarSelect ear, PanGains* previous) {
  if (previous == nullptr) {
    PanIntoBinauralArray(gain, direction, pool, bus, ear);
    return;
  }
  if (pool == nullptr || ear > kRightEar) return;
  // This block's pan: the stereo share with its gain, the gain-table cells
  // without the directional gain e * gain, and that pan's own gains, from
  // one look-up.
  PanGains next;
  const float m2 = direction.MagSq();
  float e = 1.0f;
  if (m2 < kDirectionalThreshold) {
    e = std::sqrt(m2);
    next.stereo[ear] = (1.0f - e) * gain;
  }
  float gains[kGainTableCells];
  std::vector<float>* buses[kGainTableCells];
  int count = 0;
  const float scale = e * gain;
  // Below the limit the speaker shares in next stay unset, so any shares from the block before
  // glide out in MixPanned.
  if (e >= kMinDirectional) {
    const float x = ear == kLeftEar ? -direction.x : direction.x;
    const GainTableEntry& entry = LookupGainTable(x, direction.z, direction.y / e);
    for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
      const float cell = static_cast<float>(entry[k].gain) / 255.0f;
      // Kept without the gain, so that a pure level change leaves the cells equal and needs one
      // ramp on the bus rather than one per speaker.
      next.speakers[entry[k].direction] = cell;
      gains[count] = cell * scale;
      buses[count++] = &binaural_[ear][entry[k].direction];
    }
  }
  // Exact comparison is enough: a source that did not move or change level yields the same numbers
  // again and takes the cheaper plain path.
  bool same = previous->known && previous->gain == scale;
  for (int s = 0; same && s < 2; ++s) same = previous->stereo[s] == next.stereo[s];
  for (int d = 0; same && d < kNumHRTFDirections; ++d) same = previous->speakers[d] == next.speakers[d];
  if (!previous->known || same) {
    // The plain pan, as PanIntoBinauralArray mixes it.
    if (m2 < kDirectionalThreshold) pool->MixIntoBus(bus, (1.0f - e) * gain, &stereo_[ear]);
    pool->MixIntoBuses(bus, gains, buses, count);
    *previous = next;
    previous->gain = scale;
    previous->known = true;
    return;
  }
  MixPanned(bus, scale, next, previous, binaural_[ear], pool);
}

// The gliding form of PanIntoBasicArray, with a further gain that scales stereo and speakers
// alike. Here a null previous means nothing is mixed at all, unlike in the binaural variant.
void Virtualizer::PanIntoBasicArrayGliding(float gain, float gain_left, float gain_right, const Vec3& direction,
                                           BusPool* pool, std::vector<float>& bus, PanGains* previous) {
  if (pool == nullptr || previous == nullptr) return;
  PanGains next;
  const float m2 = direction.MagSq();
  float e = 1.0f;
  if (m2 < kDirectionalThreshold) {
    e = std::sqrt(m2);
    next.stereo[kLeftEar] = (gain_left * (1.0f - e)) * gain;
    next.stereo[kRightEar] = ((1.0f - e) * gain_right) * gain;
  }
  if (e >= kMinDirectional) {
    const GainTableEntry& entry = LookupGainTable(direction.x, direction.z, direction.y / e);
    for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
      next.speakers[entry[k].direction] = static_cast<float>(entry[k].gain) / 255.0f;
    }
  }
  MixPanned(bus, e * gain, next, previous, basic_, pool);
}

// Sends the whole bus to one speaker without a table look-up; an invalid direction is ignored.
void Virtualizer::MixIntoBasicArrayBus(HRTFDirection direction, float gain, BusPool* pool,
                                       const std::vector<float>& bus) {
  if (pool == nullptr || direction >= kNumHRTFDirections) return;
  pool->MixIntoBus(bus, gain, &basic_[direction]);
}

// The bank gets a pointer to the first of the ear's speaker buses and addresses the others from
// there.
void Virtualizer::FilterAndMixIntoBinauralArray(const std::vector<float>& bus, SpatialFilterBank& bank,
                                                BusPool* pool, EarSelect ear) {
  if (ear > kRightEar) return;
  bank.Process(bus, pool, binaural_[ear].data());
}

// Runs one direction's two ear buses through its filter into the stereo pair. An empty bus means
// silence, but the filter still holds the last samples of a bus that was active a block ago, so
// zeros are fed for one filter length to play out that tail. A direction that is silent now and
// was silent before costs nothing.
void Virtualizer::FilterDirection(int d, BusPool* pool) {
  SpatialHRTFFilter& filter = filters_[d];
  const uint64_t n = frames_;
  // The tail to flush; frames >= kMinBlockFrames > kMaxHRTFTaps, the min only
  // keeps a misconfigured array inside its buses.
  const uint64_t taps = std::min<uint64_t>(filter.NumTaps(), n);
  std::vector<float>& left = binaural_[kLeftEar][d];
  std::vector<float>& right = binaural_[kRightEar][d];
  // References, so the updates below are remembered for the next block.
  bool& left_was_active = previous_active_[kLeftEar][d];
  bool& right_was_active = previous_active_[kRightEar][d];
  float* out_left = stereo_[kLeftEar].data();
  float* out_right = stereo_[kRightEar].data();
  assert(left.empty() || left.size() >= n);
  assert(right.empty() || right.size() >= n);

  if (!left.empty()) {
    if (!right.empty()) {
      filter.ProcessBinauralPair(left.data(), right.data(), n, out_left, out_right);
      // Freed after filtering: the bus is empty again, and unless something is mixed into it the
      // next block sees silence and flushes the tail.
      pool->FreeBus(&right);
      right_was_active = true;
    } else if (right_was_active) {
      // The right side fell silent: its tail plays out over the first taps.
      filter.ProcessBinauralPair(left.data(), zeros_, taps, out_left, out_right);
      // The left ear carries on alone where the paired pass stopped: with 256 frames and 64 taps
      // the pair covers samples 0 to 63 and this call 64 to 255.
      filter.ProcessBinauralLeft(left.data() + taps, n - taps, out_left + taps);
      right_was_active = false;
    } else {
      filter.ProcessBinauralLeft(left.data(), n, out_left);
    }
    pool->FreeBus(&left);
    left_was_active = true;
  } else if (left_was_active) {
    if (!right.empty()) {
      // The mirror case: the left tail plays out while the right side starts or continues, then
      // the right runs alone.
      filter.ProcessBinauralPair(zeros_, right.data(), taps, out_left, out_right);
      filter.ProcessBinauralRight(right.data() + taps, n - taps, out_right + taps);
      pool->FreeBus(&right);
      right_was_active = true;
    } else if (right_was_active) {
      // Both sides ended together, so one paired pass over the taps flushes both.
      filter.ProcessBinauralPair(zeros_, zeros_, taps, out_left, out_right);
      right_was_active = false;
    } else {
      filter.ProcessBinauralLeft(zeros_, taps, out_left);
    }
    // All three branches above have flushed the left tail, so the flag is cleared once for them.
    left_was_active = false;
  } else if (!right.empty()) {
    filter.ProcessBinauralRight(right.data(), n, out_right);
    pool->FreeBus(&right);
    right_was_active = true;
  } else if (right_was_active) {
    filter.ProcessBinauralRight(zeros_, taps, out_right);
    right_was_active = false;
  }
}

// Differences one bus in place with its own running state; states cannot be shared, since each
// holds the last raw sample of its own signal.
void Virtualizer::PreemphasizeBus(std::vector<float>* bus, Preemphasis* state, BusPool* pool) const {
  if (bus->empty()) {
    // A bus that fell silent: one sample takes its last value back.
    if (state->previous == 0.0f) return;
    // The step down to zero is itself a nonzero difference: after a last value of 0.8 with a
    // coefficient of 0.9 the first sample is -0.72. Without it the integrator in Process would let
    // the old level decay slowly instead of ending it. The rest of the bus must be silent.
    pool->AllocBus(bus, true);
    (*bus)[0] = state->Process(0.0f);
    return;
  }
  assert(bus->size() >= frames_);
  FirstDifferenceInPlace(bus->data(), std::min<uint64_t>(bus->size(), frames_), state);
}

// Takes effect once per block: the flag makes later calls return until Process clears it. Whatever
// is mixed in after this call is not differenced, so raw input has to be written before it.
void Virtualizer::PreemphasizeInputs(BusPool* pool) {
  if (pool == nullptr || inputs_preemphasized_) return;
  inputs_preemphasized_ = true;
  for (int ear = 0; ear < 2; ++ear) PreemphasizeBus(&stereo_[ear], &stereo_emphasis_[ear], pool);
  for (int d = 0; d < kNumHRTFDirections; ++d) PreemphasizeBus(&basic_[d], &basic_emphasis_[d], pool);
  for (int ear = 0; ear < 2; ++ear) {
    for (int d = 0; d < kNumHRTFDirections; ++d) {
      PreemphasizeBus(&binaural_[ear][d], &binaural_emphasis_[ear][d], pool);
    }
  }
}

// Ends the block and overwrites 2 * frames_ floats in out, left sample first. With a null argument
// it returns before touching any bus or state.
void Virtualizer::Process(BusPool* pool, float* out) {
  if (pool == nullptr || out == nullptr) return;
  assert(pool->GetFramesPerSlice() == frames_);

  // Everything has been written: the pre-emphasis of every input bus. What
  // the splitters add below is differenced already.
  PreemphasizeInputs(pool);

  // Split every direction's basic bus into its two ears.
  for (int d = 0; d < kNumHRTFDirections; ++d) splitters_[d].Process(&basic_[d], pool, this);

  // The stereo pair may already hold non-directional shares.
  for (std::vector<float>& s : stereo_) {
    // FilterDirection writes through raw pointers to both buses, so they must exist even when no
    // non-directional sound arrived.
    if (s.empty()) pool->AllocBus(&s, true);
  }
  for (int d = 0; d < kNumHRTFDirections; ++d) FilterDirection(d, pool);

  // Undo the sources' first difference with a leaky integrator, interleaving.
  const float* left = stereo_[kLeftEar].data();
  const float* right = stereo_[kRightEar].data();
  // The states hold the last output already multiplied by the leak, ready to be added to the next
  // sample.
  float state_left = deemphasis_[kLeftEar];
  float state_right = deemphasis_[kRightEar];
  for (uint64_t i = 0; i < frames_; ++i) {
    // Each output is the input plus the leaked previous output. With a leak and pre-emphasis
    // coefficient of 0.9, a constant 1 arrives as 1, 0.1, 0.1 and comes out as 1, 0.9 + 0.1 = 1, 1
    // again.
    const float a = left[i] + state_left;
    state_left = a * kDeemphasisLeak;
    out[2 * i] = a;
    const float b = right[i] + state_right;
    state_right = b * kDeemphasisLeak;
    out[2 * i + 1] = b;
  }
  deemphasis_[kLeftEar] = state_left;
  deemphasis_[kRightEar] = state_right;

  // Emptied so that the next block's stereo shares do not add to this block's finished sound.
  pool->FreeBus(&stereo_[kLeftEar]);
  pool->FreeBus(&stereo_[kRightEar]);
  // Opens the next block: its inputs are raw again and need their own pre-emphasis.
  inputs_preemphasized_ = false;
}

}  // namespace Ondrel::KIV3
