#pragma once
// The engine's ambisonic sources: their slots, identifiers and parameters, and
// the input path that mixes their blocks into the ambisonic decoder's bus. The
// engine forwards its ambisonic-source operations here one to one.
//
// Storage: records live in slots numbered from 0 that are only ever appended
// and never move; identifiers map to slots; a freed slot goes on a stack and
// the slot freed last is reused first. A source is removed at once when it is
// destroyed (it has no tail) and its slot is reset to a new source's state.
// Identifiers come from the engine's counter, shared with point sources.
//
// Threading: ambisonic_source_map_mutex guards the slots, the identifier map,
// the free stack and the input scratch blocks. Every operation on an
// identifier holds it for the whole operation (lookup and the record's read or
// write, and for input the whole mix), so a record cannot be freed and reused
// under its caller. It is never held together with the engine's render or
// point-source-map mutex; the only lock taken inside it is the decoder's bus
// lock. Log lines are written after it is released.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "acoustics/acoustic_calculator.h"
#include "core/pose_types.h"
#include "core/spatial_utilities.h"
#include "render/ambisonic_decoder.h"

namespace Ondrel::KIV3 {

class AmbisonicSourceStore {
 public:
  static constexpr float kMaxGain = 8.0f;

  // next_source_id is the engine's source-identifier counter (shared with
  // point sources); calculator turns each source's rotation into the head
  // frame; decoder receives every input block. All three must outlive the
  // store. The input scratch block is allocated here, for the decoder's block
  // length.
  AmbisonicSourceStore(std::atomic<uint64_t>& next_source_id, const AcousticCalculator& calculator,
                       AmbisonicDecoder& decoder);
  AmbisonicSourceStore(const AmbisonicSourceStore&) = delete;
  AmbisonicSourceStore& operator=(const AmbisonicSourceStore&) = delete;

  // Null out_id: QNResult_InvalidParam and no identifier is consumed.
  QNResult CreateAmbisonicSource(uint64_t* out_id);
  // Unmaps the source at once and frees its slot.
  QNResult DestroyAmbisonicSource(uint64_t id);
  // ambisonic_buffer holds the decoder's block length of frames, four
  // interleaved floats (W Y Z X) each; null mixes nothing and returns
  // QNResult_Ok. A failed rotation returns the calculator's code. NaN and
  // infinite samples are mixed as 0, with a warning when the source's input
  // turns non-finite (a mixed block without them ends the run; a null
  // buffer, which mixes nothing, does not); the result stays QNResult_Ok.
  QNResult ProcessAmbisonicSourceInput(uint64_t id, const float* ambisonic_buffer);

  // The record of the identifier, or null. The record keeps its address for
  // the store's lifetime, but a concurrent DestroyAmbisonicSource resets it
  // and a later creation reuses it: callers that may overlap those use the
  // operations below, which hold the mutex while they touch the record.
  AmbisonicSource* GetAmbisonicSourceFromID(uint64_t id);
  const AmbisonicSource* GetAmbisonicSourceFromID(uint64_t id) const;

  // 0 <= gain <= 8.
  QNResult SetAmbisonicSourceGain(uint64_t id, float gain);
  QNResult GetAmbisonicSourceGain(uint64_t id, float* out_gain);
  QNResult SetAmbisonicSourceHeadRelative(uint64_t id, bool head_relative);
  QNResult GetAmbisonicSourceHeadRelative(uint64_t id, bool* out_head_relative);
  // Squared length within [0.98, 1.02], or all four components 0.
  QNResult SetAmbisonicSourceRotation(uint64_t id, const QNQuaternionf& rotation);
  QNResult GetAmbisonicSourceRotation(uint64_t id, QNQuaternionf* out_rotation);

  // Slots ever created, mapped identifiers and free slots, each truncated to
  // 32 bits and written where the pointer is not null.
  void GetAmbisonicSourceCounts(uint32_t* out_slots, uint32_t* out_ids, uint32_t* out_free_slots) const;

 private:
  // The mapped record, or null. Called with the mutex held.
  AmbisonicSource* FindLocked(uint64_t id);
  const AmbisonicSource* FindLocked(uint64_t id) const;

  std::atomic<uint64_t>& next_source_id_;
  const AcousticCalculator& calculator_;
  AmbisonicDecoder& decoder_;

  mutable std::mutex ambisonic_source_map_mutex;
  std::deque<AmbisonicSource> ambisonic_sources;      // slots; appended only, never moved
  std::map<uint64_t, uint32_t> ambisonic_source_ids;  // identifier -> slot
  std::vector<uint32_t> free_ambisonic_slots;         // freed slots, last freed on top
  std::vector<AmbiX1<float>> scratch_;                // one input block, before it enters the bus
  std::vector<float> clean_input_;                    // a caller's block with NaN and infinities as 0
};

}  // namespace Ondrel::KIV3
