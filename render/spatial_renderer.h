#pragma once
// The output stage, the last step of every engine block. It owns the bus
// pool, the virtual speaker array and the output limiter, and carries out the
// planner's decisions: it decodes the ambisonic bus, runs every send command
// (each mixes one image of one point source into the array, a cluster unit or
// a reverb unit), releases the engine's render mutex, runs every unit command
// (each renders one cluster or reverb unit into the array), renders the array
// to interleaved stereo, limits it in place and prepares the reverb units for
// the next block.
//
// Runs on the thread that renders a block. It is entered with the engine's
// render mutex held and releases it after the send commands, the last step
// that reads the point sources: the units, the array, the pool and the
// limiter are touched only by this thread.
#include <cstdint>
#include <mutex>

#include "core/bus_pool.h"
#include "core/dsp_limiter.h"
#include "core/spatial_utilities.h"
#include "render/ambisonic_decoder.h"
#include "render/comptroller.h"
#include "render/virtualizer.h"

namespace Ondrel::KIV3 {

class SpatialRenderer {
 public:
  static constexpr uint32_t kMinBlockFrames = 111;
  static constexpr uint32_t kMaxBlockFrames = 4800;
  // The limiter's look-ahead: the stage's whole latency.
  static constexpr float kLimiterLookaheadSeconds = 0.008f;
  static constexpr uint32_t kLatencyMicroseconds = 8000;

  // frames is the engine's block length (111 to 4800 frames). Another length
  // is logged (level 1) and refused: the stage is built for the nearest
  // supported length (GetFrames) and ProcessSpatialOutput renders nothing.
  explicit SpatialRenderer(uint32_t frames);
  ~SpatialRenderer();
  SpatialRenderer(const SpatialRenderer&) = delete;
  SpatialRenderer& operator=(const SpatialRenderer&) = delete;

  // Renders one block into out (frames x 2 interleaved floats, left first,
  // overwritten). render_lock holds the engine's render mutex on entry; it is
  // unlocked after the send commands and before the unit commands, and on
  // every early return, so it never holds the mutex when this returns. A
  // null decoder decodes nothing. Returns 0, or QNResult_InvalidParam for a
  // null out and QNAudioResult_InternalConfigError for a stage built for an
  // unsupported block length (nothing rendered, out untouched).
  QNResult ProcessSpatialOutput(PointSourceSlots& point_sources, const PointSourceIdMap& point_source_ids,
                                const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                                AmbisonicDecoder* ambisonic_decoder, const SendCommandList& send_commands,
                                const UnitCommandList& unit_commands, std::unique_lock<std::mutex>& render_lock,
                                float* out);

  // The same with the release of the render mutex handed over as a function,
  // called exactly once with context: after the send commands and before the
  // unit commands, or before an early return. A null function is not called.
  using ReleaseFunction = void (*)(void* context);
  QNResult ProcessSpatialOutput(PointSourceSlots& point_sources, const PointSourceIdMap& point_source_ids,
                                const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                                AmbisonicDecoder* ambisonic_decoder, const SendCommandList& send_commands,
                                const UnitCommandList& unit_commands, ReleaseFunction release, void* context,
                                float* out);

  // Writes the stage's latency, 8000 microseconds. Returns
  // QNResult_InvalidParam for a null pointer.
  static QNResult GetLatency(uint32_t* latency_usec);

  uint32_t GetFrames() const { return frames_; }
  BusPool& GetBusPool() { return pool_; }
  const BusPool& GetBusPool() const { return pool_; }
  Virtualizer& GetVirtualizer() { return virtualizer_; }
  const AudioAlgorithm::Limiter& GetLimiter() const { return limiter_; }

 private:
  void ExecuteSendCommands(PointSourceSlots& point_sources, const PointSourceIdMap& point_source_ids,
                           const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                           const SendCommandList& send_commands);
  void ExecuteUnitCommands(const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                           const UnitCommandList& unit_commands);

  bool block_length_supported_;
  uint32_t frames_;
  BusPool pool_;
  Virtualizer virtualizer_;
  // The cluster sends' filter-bank work of one block (after the pool: it
  // hands buses back to it).
  FilterBankBatch filter_batch_;
  // The levels each cluster send folds before it sets its filter banks.
  ClusterFold cluster_fold_;
  // The reverb sends' equalisation and mixing of one block.
  ReverbSendBatch reverb_batch_;
  AudioAlgorithm::Limiter limiter_;
};

}  // namespace Ondrel::KIV3
