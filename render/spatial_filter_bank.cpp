#include "render/spatial_filter_bank.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include <emmintrin.h>
#include <immintrin.h>

namespace Ondrel::KIV3 {

namespace {

// ---------------------------------------------------------------------------
// Panning table, generated at compile time.

struct Speaker {
  uint8_t direction;
  float azimuth;  // degrees, toward the right
};

// One ring of speakers at one elevation, members sorted by azimuth in [0, 360).
struct Ring {
  float elevation;
  int count;
  Speaker members[8];
};

constexpr Ring SortedRing(float elevation, std::initializer_list<Speaker> speakers) {
  Ring ring{elevation, 0, {}};
  for (Speaker s : speakers) {
    if (s.azimuth < 0.0f) s.azimuth += 360.0f;
    int i = ring.count++;
    while (i > 0 && ring.members[i - 1].azimuth > s.azimuth) {
      ring.members[i] = ring.members[i - 1];
      --i;
    }
    ring.members[i] = s;
  }
  return ring;
}

// The speaker rings from straight down to straight up.
constexpr Ring kRings[] = {
    SortedRing(-90.0f, {{km90e0a, 0.0f}}),
    SortedRing(-40.0f, {{km40e30a, 30.0f},
                        {km40em30a, -30.0f},
                        {km40e90a, 90.0f},
                        {km40em90a, -90.0f},
                        {km40e150a, 150.0f},
                        {km40em150a, -150.0f}}),
    SortedRing(0.0f, {{k0e0a, 0.0f},
                      {k0e30a, 30.0f},
                      {k0em30a, -30.0f},
                      {k0e90a, 90.0f},
                      {k0em90a, -90.0f},
                      {k0e150a, 150.0f},
                      {k0em150a, -150.0f},
                      {k0e180a, 180.0f}}),
    SortedRing(40.0f, {{k40e30a, 30.0f},
                       {k40em30a, -30.0f},
                       {k40e90a, 90.0f},
                       {k40em90a, -90.0f},
                       {k40e150a, 150.0f},
                       {k40em150a, -150.0f}}),
    SortedRing(90.0f, {{k90e0a, 0.0f}}),
};
constexpr int kNumRings = sizeof(kRings) / sizeof(kRings[0]);

struct Candidate {
  uint8_t direction;
  int gain;
};

// Adds the ring's members at azimuth a, weighted by ring_weight, to the
// candidates (byte gains; zero gains are dropped).
constexpr void AddRing(const Ring& ring, float ring_weight, float a, Candidate* out, int* count) {
  auto add = [&](uint8_t direction, float azimuth_weight) {
    const float w = ring_weight * azimuth_weight;
    const int q = static_cast<int>(w * 255.0f + 0.5f);  // w >= 0: truncation is floor
    if (q > 0) out[(*count)++] = Candidate{direction, q};
  };
  if (ring.count == 1) {
    add(ring.members[0].direction, 1.0f);
    return;
  }
  if (a < ring.members[0].azimuth) a += 360.0f;
  // The last segment runs from the last member to the first one + 360 and
  // includes its end.
  int start = ring.count - 1;
  int end = 0;
  float a0 = ring.members[start].azimuth;
  float a1 = ring.members[0].azimuth + 360.0f;
  for (int j = 0; j + 1 < ring.count; ++j) {
    if (ring.members[j].azimuth <= a && a < ring.members[j + 1].azimuth) {
      start = j;
      end = j + 1;
      a0 = ring.members[j].azimuth;
      a1 = ring.members[j + 1].azimuth;
      break;
    }
  }
  const float t = (a - a0) / (a1 - a0);
  add(ring.members[start].direction, 1.0f - t);
  add(ring.members[end].direction, t);
}

constexpr void BuildEntry(int row, int column, GainTableCell* cells) {
  const float e = -90.0f + 5.0f * static_cast<float>(row);
  int lo = 0;
  while (lo + 2 < kNumRings && !(kRings[lo].elevation <= e && e <= kRings[lo + 1].elevation)) ++lo;
  const float t = (e - kRings[lo].elevation) / (kRings[lo + 1].elevation - kRings[lo].elevation);
  const float a = static_cast<float>(column);

  Candidate candidates[4] = {};
  int count = 0;
  if (1.0f - t != 0.0f) AddRing(kRings[lo], 1.0f - t, a, candidates, &count);
  if (t != 0.0f) AddRing(kRings[lo + 1], t, a, candidates, &count);

  // Highest gain first, ties by lower direction.
  for (int i = 1; i < count; ++i) {
    const Candidate c = candidates[i];
    int j = i;
    while (j > 0 && (candidates[j - 1].gain < c.gain ||
                     (candidates[j - 1].gain == c.gain && candidates[j - 1].direction > c.direction))) {
      candidates[j] = candidates[j - 1];
      --j;
    }
    candidates[j] = c;
  }
  for (int k = 0; k < kGainTableCells; ++k) {
    cells[k] = k < count ? GainTableCell{candidates[k].direction, static_cast<uint8_t>(candidates[k].gain)}
                         : GainTableCell{kGainTableNoDirection, 0};
  }
}

struct GainTableData {
  GainTableCell cells[kGainTableRows][kGainTableColumns][kGainTableCells];
};

constexpr GainTableData BuildGainTable() {
  GainTableData table{};
  for (int r = 0; r < kGainTableRows; ++r) {
    for (int c = 0; c < kGainTableColumns; ++c) BuildEntry(r, c, table.cells[r][c]);
  }
  return table;
}

constexpr GainTableData kGainTableData = BuildGainTable();

constexpr float kRadiansToDegrees = 57.295776f;
constexpr float kDegreesToRadians = 0.017453292f;

float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// NaN compares unequal to 0, so a NaN band counts as sound.
bool HasSound(const MultibandLevel& level) {
  return level.gain != 0.0f && (level.lf != 0.0f || level.mf != 0.0f || level.hf != 0.0f);
}

// HasSound of the level (gain, lf, mf, hf) held in one vector, as 0 or 1:
// the not-equal compare is true for NaN as != is.
uint32_t SoundBit(__m128 level) {
  const int m = _mm_movemask_ps(_mm_cmpneq_ps(level, _mm_setzero_ps()));
  return static_cast<uint32_t>((m & 1) != 0 && (m & 0xE) != 0);
}

// Elevation sine clamped to [-1, 1]; NaN counts as 0.
float ClampSine(float s) {
  if (std::isnan(s)) return 0.0f;
  return std::clamp(s, -1.0f, 1.0f);
}

// Azimuth of (x, z) in degrees, 0..360.
float AzimuthDegrees(float x, float z) {
  float az = FiniteOrZero(std::atan2(x, -z) * kRadiansToDegrees);
  if (az < 0.0f) az += 360.0f;
  return az;
}

// The 60-degree sectors between neighbouring horizontal speakers, by the
// number of the borders 30, 90, .., 330 at or below the azimuth (0 .. 6):
// where each starts, and the speakers at its start and end. Below 30 and
// from 330 on the same pair, starting at -30 and at 330.
constexpr float kSectorStart[7] = {-30.0f, 30.0f, 90.0f, 150.0f, 210.0f, 270.0f, 330.0f};
constexpr HRTFDirection kSectorFirst[7] = {k0em30a, k0e30a, k0e90a, k0e150a, k0em150a, k0em90a, k0em30a};
constexpr HRTFDirection kSectorSecond[7] = {k0e30a, k0e90a, k0e150a, k0em150a, k0em90a, k0em30a, k0e30a};

// The sine/cosine panning of kEightSpeakerSet into out (at most three);
// returns the count.
__attribute__((always_inline)) inline int EightSpeakerGains(const Vec3& v, std::pair<HRTFDirection, float>* out) {
  int count = 0;
  const float el = std::asin(ClampSine(v.y)) * kRadiansToDegrees;
  const float az = AzimuthDegrees(v.x, v.z);  // finite, 0 .. 360
  const float r = el * kDegreesToRadians;
  const float sv = std::sin(r);
  if (sv != 0.0f) out[count++] = {el > 0.0f ? k90e0a : km90e0a, std::fabs(sv)};
  const float c = std::fabs(std::cos(r));

  const int sector = static_cast<int>(az >= 30.0f) + static_cast<int>(az >= 90.0f) + static_cast<int>(az >= 150.0f) +
                     static_cast<int>(az >= 210.0f) + static_cast<int>(az >= 270.0f) + static_cast<int>(az >= 330.0f);
  const float theta = (az - kSectorStart[sector]) * 1.5f * kDegreesToRadians;  // 0 .. pi/2 across the sector
  const float g1 = c * std::cos(theta);
  if (g1 != 0.0f) out[count++] = {kSectorFirst[sector], g1};
  const float g2 = c * std::sin(theta);
  if (g2 != 0.0f) out[count++] = {kSectorSecond[sector], g2};
  return count;
}

// Speaker gains of one direction into out (at most four); returns the count.
__attribute__((always_inline)) inline int DirectionGains(const Vec3& v, VirtualSpeakerSet set,
                                                         std::pair<HRTFDirection, float>* out) {
  if (set == kEightSpeakerSet) return EightSpeakerGains(v, out);
  int count = 0;
  if (set == kFullSpeakerSet) {
    const GainTableEntry& entry = LookupGainTable(v.x, v.z, v.y);
    for (int k = 0; k < kGainTableCells && entry[k].direction != kGainTableNoDirection; ++k) {
      out[count++] = {static_cast<HRTFDirection>(entry[k].direction), static_cast<float>(entry[k].gain) / 255.0f};
    }
  }
  return count;
}

}  // namespace

const GainTableCell (&g_gain_table)[kGainTableRows][kGainTableColumns][kGainTableCells] = kGainTableData.cells;

const GainTableEntry& LookupGainTable(float x, float z, float elevation_sine) {
  const float az = AzimuthDegrees(x, z);
  const float el = std::asin(ClampSine(elevation_sine)) * kRadiansToDegrees;
  // Both sums are non-negative and small, so the conversions are exact truncations.
  const int row = std::clamp(static_cast<int>(el + 92.5f) / 5, 0, kGainTableRows - 1);
  const int column = std::clamp(static_cast<int>(az + 0.5f), 0, kGainTableColumns - 1);
  return kGainTableData.cells[row][column];
}

// ---------------------------------------------------------------------------
// Mix

SpatialFilterBank::Mix::Mix() { Reset(); }

SpatialFilterBank::Mix::Mix(const std::array<MultibandLevel, kNumHRTFDirections>& levels) {
  std::copy(levels.begin(), levels.end(), levels_);
  UpdateSoundMask();
}

SpatialFilterBank::Mix::Mix(const MultibandLevel (&levels)[kNumHRTFDirections]) {
  std::copy(std::begin(levels), std::end(levels), levels_);
  UpdateSoundMask();
}

void SpatialFilterBank::Mix::Reset() {
  std::fill(std::begin(levels_), std::end(levels_), MultibandLevel{0, 0, 0, 0});
  sound_ = 0;
}

void SpatialFilterBank::Mix::UpdateSoundMask() {
  sound_ = 0;
  for (uint32_t d = 0; d < kNumHRTFDirections; ++d) sound_ |= static_cast<uint32_t>(HasSound(levels_[d])) << d;
}

void SpatialFilterBank::Mix::SetChannel(HRTFDirection direction, const MultibandLevel& level) {
  if (direction >= kNumHRTFDirections) return;
  levels_[direction] = level;
  const uint32_t bit = 1u << direction;
  sound_ = HasSound(level) ? (sound_ | bit) : (sound_ & ~bit);
}

void SpatialFilterBank::Mix::GetChannel(HRTFDirection direction, MultibandLevel* level) const {
  if (level != nullptr && direction < kNumHRTFDirections) *level = levels_[direction];
}

// Adds each feed's band energies (the level's bands times the level's gain
// times the direction's gain, squared) into the levels of the directions it
// reaches, feed after feed; returns the directions reached (bit d).
uint32_t SpatialFilterBank::Mix::AddFeeds(const std::vector<PanMix>& mixes, VirtualSpeakerSet set,
                                          MultibandLevel* levels) {
  const __m128 bands = _mm_castsi128_ps(_mm_set_epi32(-1, -1, -1, 0));
  uint32_t reached = 0;
  std::pair<HRTFDirection, float> gains[4];
  for (const PanMix& mix : mixes) {
    const int count = DirectionGains(mix.direction, set, gains);
    const MultibandLevel& level = mix.level;
    const __m128 x = _mm_loadu_ps(&level.gain);
    for (int k = 0; k < count; ++k) {
      float* const v = &levels[gains[k].first].gain;
      const __m128 a = _mm_mul_ps(x, _mm_set1_ps(level.gain * gains[k].second));
      _mm_storeu_ps(v, _mm_add_ps(_mm_loadu_ps(v), _mm_and_ps(_mm_mul_ps(a, a), bands)));
      reached |= 1u << gains[k].first;
    }
  }
  return reached;
}

void SpatialFilterBank::Mix::MixEqualPower(const std::vector<PanMix>& mixes, VirtualSpeakerSet set) {
  // A level's four floats (gain, lf, mf, hf) are one vector; every band
  // takes the products, squares, sums and square roots of the band-by-band
  // formula, each lane exactly as the scalar operations would give it. The
  // gain lane becomes 1 and stays 1: the feeds add zero to it.
  static_assert(sizeof(MultibandLevel) == 4 * sizeof(float));
  const __m128 unit_gain = _mm_set_ss(1.0f);
  // Stored levels as band energies with gain 1.
  for (MultibandLevel& l : levels_) {
    float* const v = &l.gain;
    const __m128 x = _mm_loadu_ps(v);
    const __m128 a = _mm_mul_ps(x, _mm_shuffle_ps(x, x, 0));
    _mm_storeu_ps(v, _mm_move_ss(_mm_mul_ps(a, a), unit_gain));
  }
  AddFeeds(mixes, set, levels_);
  uint32_t sound = 0;
  for (uint32_t d = 0; d < kNumHRTFDirections; ++d) {
    float* const v = &levels_[d].gain;
    const __m128 level = _mm_sqrt_ps(_mm_loadu_ps(v));
    _mm_storeu_ps(v, level);
    sound |= SoundBit(level) << d;
  }
  sound_ = sound;
}

void SpatialFilterBank::Mix::SetEqualPower(const std::vector<PanMix>& mixes, VirtualSpeakerSet set) {
  // MixEqualPower's steps on reset levels: (0, 0, 0, 0) as band energies
  // with gain 1 is (1, 0, 0, 0); the feeds add into the directions they
  // reach, in the same order; a direction none reaches keeps (1, 0, 0, 0),
  // which the square roots would leave as it is, and has no sound.
  const MultibandLevel unit{1.0f, 0.0f, 0.0f, 0.0f};
  std::fill(std::begin(levels_), std::end(levels_), unit);
  const uint32_t reached = AddFeeds(mixes, set, levels_);
  uint32_t sound = 0;
  for (uint32_t left = reached; left != 0; left &= left - 1) {
    const uint32_t d = static_cast<uint32_t>(__builtin_ctz(left));
    float* const v = &levels_[d].gain;
    const __m128 level = _mm_sqrt_ps(_mm_loadu_ps(v));
    _mm_storeu_ps(v, level);
    sound |= SoundBit(level) << d;
  }
  sound_ = sound;
}

void SpatialFilterBank::Mix::MixAddAndClip(const std::vector<PanMix>&, VirtualSpeakerSet) {}

void SpatialFilterBank::Mix::GetBusGainsFromDirection(const PanMix& mix, VirtualSpeakerSet set, SpeakerGains* gains) {
  if (gains == nullptr) return;
  std::pair<HRTFDirection, float> pairs[4];
  const int count = DirectionGains(mix.direction, set, pairs);
  gains->insert(gains->end(), pairs, pairs + count);
}

// ---------------------------------------------------------------------------
// SpatialFilterBank

constexpr bool SpatialFilterBank::BankMasksMatchSlots() {
  for (uint64_t b = 0; b < kNumBanks; ++b) {
    uint32_t m = 0;
    uint8_t last = 0;
    for (uint64_t k = 0; k < kLanes; ++k) {
      const uint8_t d = kSlotDirection[b * kLanes + k];
      if (d >= kNumHRTFDirections) continue;
      // Directions ascend with the lanes of a bank, and each sits in its lane.
      if ((k > 0 && d <= last) || kDirectionLane[d] != k) return false;
      last = d;
      m |= 1u << d;
    }
    if (m != kBankDirections[b]) return false;
  }
  return true;
}
static_assert(SpatialFilterBank::BankMasksMatchSlots());

SpatialFilterBank::SpatialFilterBank() {
  banks_.reserve(kNumBanks);
  for (uint64_t b = 0; b < kNumBanks; ++b) banks_.emplace_back(kSampleRate);
}

void SpatialFilterBank::Set(const Mix& a, const Mix& b) {
  if (&a == &b) {
    Set(a);
    return;
  }
  if (&a == &mix_b_ || &b == &mix_a_) {
    // One of them is this bank's own mix: copy both before either changes.
    const Mix a_copy = a;
    const Mix b_copy = b;
    mix_a_ = a_copy;
    mix_b_ = b_copy;
  } else {
    mix_a_ = a;
    mix_b_ = b;
  }
  b_is_a_ = false;
}

void SpatialFilterBank::Set(const Mix& a) {
  mix_a_ = a;
  b_is_a_ = true;
}

// ---------------------------------------------------------------------------
// FilterBankBatch

FilterBankBatch::FilterBankBatch() {
  jobs_.reserve(kRunAtBanks + 8);
  inputs_.reserve(kRunAtBanks);
  frozen_.reserve(4 * (kRunAtBanks + 8));
  // The processor checks behind the bank passes happen once, here, rather
  // than in the first render call.
  (void)Audio::SIMD::HasEightLaneVectors();
  (void)Audio::SIMD::HasExtendedVectorRegisters();
  (void)Audio::SIMD::SixteenLaneVectorsRunAtFullSpeed();
}

FilterBankBatch::~FilterBankBatch() {
  // Whatever is still held is dropped unrun (its banks may be gone); the
  // inputs go back to the pool.
  jobs_.clear();
  frozen_.clear();
  for (size_t i = 0; i < held_; ++i) pool_->FreeBus(&inputs_[i]);
}

void FilterBankBatch::Add(std::vector<float>* input, const Audio::DualShelfParallel::BankOutputs* jobs,
                          size_t count, BusPool* pool, const SpatialFilterBank::FrozenLane* frozen,
                          size_t frozen_count) {
  if (pool_ != nullptr && pool_ != pool) Run();
  pool_ = pool;
  if (held_ == inputs_.size()) inputs_.emplace_back();
  std::vector<float>& held = inputs_[held_++];
  held.swap(*input);
  for (size_t j = 0; j < count; ++j) {
    jobs_.push_back(jobs[j]);
    jobs_.back().input = held.data();
  }
  frozen_.insert(frozen_.end(), frozen, frozen + frozen_count);
  if (jobs_.size() >= kRunAtBanks) Run();
}

void FilterBankBatch::Run() {
  if (!jobs_.empty()) {
    Audio::DualShelfParallel::ProcessAddMonoInMultiOutBanks(nullptr, jobs_.data(), jobs_.size(),
                                                            pool_->GetFramesPerSlice());
  }
  // Lanes that only shared a bank with others that ran get their states back.
  SpatialFilterBank::ThawLanes(frozen_.data(), frozen_.size());
  frozen_.clear();
  jobs_.clear();
  for (size_t i = 0; i < held_; ++i) pool_->FreeBus(&inputs_[i]);
  held_ = 0;
}

// ---------------------------------------------------------------------------
// SpatialFilterBank (processing)

void SpatialFilterBank::Process(const std::vector<float>& input, BusPool* pool, std::vector<float>* outputs) {
  ProcessNow(input, pool, outputs, false);
}

void SpatialFilterBank::ProcessNow(const std::vector<float>& input, BusPool* pool, std::vector<float>* outputs,
                                   bool input_finite) {
  const uint64_t jobs = PrepareJobs(input, pool, outputs, input_finite);
  // The banks run independent lanes on distinct buses: one pass over the
  // input for all of them gives what bank after bank would.
  if (jobs > 0) {
    Audio::DualShelfParallel::ProcessAddMonoInMultiOutBanks(input.data(), jobs_, jobs, pool->GetFramesPerSlice());
  }
  ThawLanes(frozen_, num_frozen_);
}

void SpatialFilterBank::ThawLanes(const FrozenLane* lanes, size_t count) {
  for (size_t i = 0; i < count; ++i) lanes[i].bank->SetLaneStates(lanes[i].lane, lanes[i].low_state, lanes[i].high_state);
}

void SpatialFilterBank::Process(std::vector<float>& input, BusPool* pool, std::vector<float>* outputs,
                                FilterBankBatch* batch, bool input_finite) {
  if (batch == nullptr) {
    ProcessNow(input, pool, outputs, input_finite);
    return;
  }
  const uint64_t jobs = PrepareJobs(input, pool, outputs, input_finite);
  if (jobs > 0) batch->Add(&input, jobs_, jobs, pool, frozen_, num_frozen_);
}

uint64_t SpatialFilterBank::PrepareJobs(const std::vector<float>& input, BusPool* pool,
                                        std::vector<float>* outputs, bool input_finite) {
  num_frozen_ = 0;  // whatever returns early freezes nothing
  if (pool == nullptr || outputs == nullptr) return 0;
  const uint64_t frames = pool->GetFramesPerSlice();
  if (banks_.empty()) return 0;
  assert(input.size() >= frames);
  if (input.size() < frames) return 0;

  // The rule the levels follow is that of banks serving directions 4b ..
  // 4b + 3: a bank runs when one of its directions has sound or dies away
  // now, and then every lane of it filters on, wanted or not. Here the
  // directions sit in the banks in another order (kSlotDirection), so that
  // the eight speakers of kEightSpeakerSet fill two banks instead of three;
  // each lane still advances exactly when the rule says so:
  // - a wanted lane runs and writes its bus;
  // - a lane set before whose group of four runs filters on unwritten (its
  //   bank runs for it if need be);
  // - a lane set before whose group does not run keeps its state: where its
  //   bank runs anyway, the state is put back afterwards (frozen_);
  // - a lane never set has unit coefficients and a zero state, which
  //   filtering finite samples leaves zero (at most its sign changes, which
  //   no bus it is later added into can tell), so it is left alone. A
  //   non-finite sample turns such a lane's state into NaN for good, so with
  //   one in the input a lane never set counts as set.
  //
  // Here with masks of directions (bit d). A lane never set matters only
  // where one that is wanted makes some group or bank run, so the input is
  // looked through only then, and not at all when the caller knows it is
  // finite.
  const uint32_t sound = mix_a_.SoundMask();
  const uint32_t wanted = active_ | sound;
  const uint32_t never_set = kAllDirections & ~wanted & ~lane_set_;
  const bool any_non_finite =
      !input_finite && wanted != 0 && never_set != 0 && Audio::SIMD::HasNonFinite(input.data(), frames);
  // Every direction of a group of four that has a wanted one.
  const uint32_t any_in_group = wanted | (wanted >> 1) | (wanted >> 2) | (wanted >> 3);
  const uint32_t group_runs = ((any_in_group & 0x111111u) * 0xFu) & kAllDirections;
  // Lanes not wanted that hold a state the rule must see to: they filter on
  // unwritten where their group runs and are frozen where it does not.
  const uint32_t kept = ~wanted & (any_non_finite ? kAllDirections : lane_set_);
  const uint32_t on_unwritten = kept & group_runs;
  const uint32_t frozen = kept & ~group_runs & kAllDirections;

  uint64_t jobs = 0;
  uint32_t covered = 0;
  const uint64_t banks = std::min<uint64_t>(banks_.size(), kNumBanks);
  for (uint64_t b = 0; b < banks; ++b) {
    const uint32_t in_bank = kBankDirections[b];
    covered |= in_bank;
    if (((wanted | on_unwritten) & in_bank) == 0) continue;
    Audio::DualShelfParallel::BankOutputs& job = jobs_[jobs];
    for (uint64_t k = 0; k < kLanes; ++k) job.outputs[k] = nullptr;
    uint64_t lanes_to_write = 0;
    // A bank's directions ascend with its lanes, so the wanted ones come in
    // lane order.
    for (uint32_t left = wanted & in_bank; left != 0; left &= left - 1) {
      const uint32_t d = static_cast<uint32_t>(__builtin_ctz(left));
      const uint64_t k = kDirectionLane[d];
      const MultibandLevel& level = mix_a_[static_cast<HRTFDirection>(d)];
      if (outputs[d].empty()) pool->AllocBus(&outputs[d], true);
      // Bit for bit the level of the lane's last setting: the fit and the
      // design would give the coefficients the lane already has.
      if (((lane_set_ >> d) & 1u) == 0 || std::memcmp(&lane_level_[d], &level, sizeof level) != 0) {
        banks_[b].Set(k, Audio::DualShelfParallel::Setting(level));
        lane_level_[d] = level;
        lane_set_ |= 1u << d;
      }
      job.outputs[k] = outputs[d].data();
      lanes_to_write = k + 1;
    }
    for (uint32_t left = frozen & in_bank; left != 0; left &= left - 1) {
      const uint64_t k = kDirectionLane[__builtin_ctz(left)];
      FrozenLane& f = frozen_[num_frozen_++];
      f.bank = &banks_[b];
      f.lane = k;
      banks_[b].GetLaneStates(k, &f.low_state, &f.high_state);
    }
    job.bank = &banks_[b];
    job.numOutputs = lanes_to_write;
    job.input = nullptr;
    ++jobs;
  }
  // A wanted direction is active now when it has sound; the others were not
  // active (active directions are wanted) and have none.
  active_ = (active_ & ~covered) | (sound & covered);
  return jobs;
}

bool SpatialFilterBank::WouldProcess(const Mix& a) const {
  if (banks_.empty()) return false;
  return (active_ | a.SoundMask()) != 0;
}

void SpatialFilterBank::ZeroState() {
  for (Audio::DualShelfParallel& bank : banks_) bank.ZeroStateAll();
}

}  // namespace Ondrel::KIV3
