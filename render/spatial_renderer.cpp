/*
 * Renders one block of output by replaying two command lists against the caller's sources and
 * units. Send commands route point sources to the virtualizer, a cluster unit or a reverb unit;
 * unit commands then let those units process with the same pool and virtualizer, which finally
 * writes the block for the limiter to finish. Cluster and reverb sends share two batches that have
 * to run before the units do. The caller's lock is given back through a callback once the sends
 * are done.
 */
#include "render/spatial_renderer.h"

#include <algorithm>

#include "core/plugin_logging.h"
#include "render/hinted_map_find.h"
#include "render/spatial_send.h"

namespace Ondrel::KIV3 {

namespace {

bool IsSupportedBlockLength(uint32_t frames) {
  return frames >= SpatialRenderer::kMinBlockFrames && frames <= SpatialRenderer::kMaxBlockFrames;
}

// The pool, the speaker array and the fade tables are built for the nearest
// supported length when asked for another; the stage then renders nothing.
uint32_t CheckedBlockLength(uint32_t frames) {
  if (IsSupportedBlockLength(frames)) return frames;
  PluginLog(Error, "SpatialRenderer::SpatialRenderer: a block length of %u frames is outside %u..%u; the output "
            "stage renders nothing",
            frames, SpatialRenderer::kMinBlockFrames, SpatialRenderer::kMaxBlockFrames);
  return std::clamp(frames, SpatialRenderer::kMinBlockFrames, SpatialRenderer::kMaxBlockFrames);
}

// Adapts a std::unique_lock to the function-plus-context form the renderer takes, so context must
// point to exactly that type. The ownership test is needed because unlock() throws on a lock that
// is not held.
void ReleaseRenderLock(void* context) {
  auto* lock = static_cast<std::unique_lock<std::mutex>*>(context);
  if (lock->owns_lock()) lock->unlock();
}

}  // namespace

// The support flag is computed from the raw parameter, because frames_ is already clamped and
// would pass the test every time. pool_ and virtualizer_ are built from the member frames_, so it
// must stay declared ahead of them in the class: members initialise in declaration order, whatever
// this list says.
SpatialRenderer::SpatialRenderer(uint32_t frames)
    : block_length_supported_(IsSupportedBlockLength(frames)),
      frames_(CheckedBlockLength(frames)),
      pool_(frames_),
      virtualizer_(frames_),
      limiter_(2, kLimiterLookaheadSeconds, AudioAlgorithm::Limiter::kSampleRate48000) {
  // Fade blocks read their weights from a table instead of calling sinf and
  // cosf for every sample.
  PrepareRampWeights(frames_);
}

SpatialRenderer::~SpatialRenderer() = default;

// The latency is a constant, reported even when the stage was built with an unsupported block
// length.
QNResult SpatialRenderer::GetLatency(uint32_t* latency_usec) {
  if (latency_usec == nullptr) return QNResult_InvalidParam;
  *latency_usec = kLatencyMicroseconds;
  return QNResult_Ok;
}

// Whichever way the call returns, render_lock comes back unlocked, error returns included.
QNResult SpatialRenderer::ProcessSpatialOutput(PointSourceSlots& point_sources,
                                               const PointSourceIdMap& point_source_ids,
                                               const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                                               AmbisonicDecoder* ambisonic_decoder,
                                               const SendCommandList& send_commands,
                                               const UnitCommandList& unit_commands,
                                               std::unique_lock<std::mutex>& render_lock, float* out) {
  return ProcessSpatialOutput(point_sources, point_source_ids, cluster_units, reverb_units, ambisonic_decoder,
                              send_commands, unit_commands, &ReleaseRenderLock, &render_lock, out);
}

// Each return path calls release exactly once; a null release means there is nothing to give back.
QNResult SpatialRenderer::ProcessSpatialOutput(PointSourceSlots& point_sources,
                                               const PointSourceIdMap& point_source_ids,
                                               const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                                               AmbisonicDecoder* ambisonic_decoder,
                                               const SendCommandList& send_commands,
                                               const UnitCommandList& unit_commands, ReleaseFunction release,
                                               void* context, float* out) {
  PluginLog(Trace, "SpatialRenderer::ProcessSpatialOutput(out_buffer:0x%llx)",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(out)));
  if (out == nullptr) {
    PluginLog(Error, "SpatialRenderer::ProcessSpatialOutput passed null pointer");
    if (release != nullptr) release(context);
    return QNResult_InvalidParam;
  }
  // This return leaves out unwritten, so the caller must not play the buffer as if it held
  // silence.
  if (!block_length_supported_) {
    PluginLog(Error, "SpatialRenderer::ProcessSpatialOutput: the output stage was built for a block length "
              "outside %u..%u frames", kMinBlockFrames, kMaxBlockFrames);
    if (release != nullptr) release(context);
    return QNAudioResult_InternalConfigError;
  }

  // The decoder is optional, and it runs ahead of the release, so still under the caller's lock.
  if (ambisonic_decoder != nullptr) ambisonic_decoder->ProcessOutput(&pool_, &virtualizer_);
  ExecuteSendCommands(point_sources, point_source_ids, cluster_units, reverb_units, send_commands);

  // Nothing below reads the point sources.
  if (release != nullptr) release(context);

  // The unit maps and the units in them are still used from here on, after the release, so they
  // must stay valid and unchanged until the function returns.
  ExecuteUnitCommands(cluster_units, reverb_units, unit_commands);
  virtualizer_.Process(&pool_, out);
  // Works in place on the block the virtualizer has just written, so the two calls cannot be
  // swapped.
  limiter_.Process(out, out, frames_, true);
  // Covers every reverb unit in the map, whether or not a command named it, and waits for the last
  // unit command because each reverb's ProcessOutput is handed the whole map.
  for (const auto& [reverb_id, unit] : reverb_units) {
    if (unit != nullptr) unit->PrepareForNextSlice();
  }
  return QNResult_Ok;
}

void SpatialRenderer::ExecuteSendCommands(PointSourceSlots& point_sources, const PointSourceIdMap& point_source_ids,
                                          const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                                          const SendCommandList& send_commands) {
  // The commands name the sources and units in runs of ascending identifier.
  HintedMapFind<PointSourceIdMap> find_source(point_source_ids);
  HintedMapFind<ClusterUnitMap> find_cluster(cluster_units);
  HintedMapFind<ReverbUnitMap> find_reverb(reverb_units);
  for (const SendCommand& command : send_commands) {
    const auto slot = find_source.Find(command.source_id);
    // Refuses an unknown identifier as well as a slot index past the array: with 8 slots, 7 passes
    // and 8 does not. Only this command is dropped, and reverb sends already batched stay pending.
    if (slot == point_source_ids.end() || slot->second >= point_sources.size()) {
      PluginLog(Error, "SpatialRenderer::ProcessSpatialOutput encountered invalid source_id in send_command_list");
      continue;
    }
    PointSource& source = point_sources[slot->second];
    // Reverb sends come in a run at the end; whatever follows one sees its
    // unit's input complete.
    if (command.type != SendCommand::kSendReverb) reverb_batch_.Run();
    // For the sends reverb, reverb, basic, reverb, the reverb batch runs twice: before the basic
    // send and again after the loop.
    switch (command.type) {
      case SendCommand::kSendBinaural:
        source.ProcessBinauralSend(command.image_id, &pool_, &virtualizer_);
        break;
      case SendCommand::kSendBasic:
        source.ProcessBasicSend(command.image_id, &pool_, &virtualizer_);
        break;
      case SendCommand::kSendCluster: {
        const auto unit = find_cluster.Find(command.cluster_id);
        // A missing or null unit drops the send without a log entry, unlike an invalid source.
        if (unit != cluster_units.end() && unit->second != nullptr) {
          source.ProcessClusterSend(command.cluster_id, &pool_, unit->second, &filter_batch_, &cluster_fold_);
        }
        break;
      }
      case SendCommand::kSendReverb: {
        const auto unit = find_reverb.Find(command.reverb_id);
        if (unit != reverb_units.end() && unit->second != nullptr) {
          source.ProcessReverbSend(command.reverb_id, &pool_, unit->second, &reverb_batch_);
        }
        break;
      }
      default:
        break;
    }
  }
  // The units read their inputs next.
  reverb_batch_.Run();
  // Cluster sends are handed this batch, and it runs only here, once per call, whereas the reverb
  // batch can also run in the middle of the list.
  filter_batch_.Run();
}

void SpatialRenderer::ExecuteUnitCommands(const ClusterUnitMap& cluster_units, const ReverbUnitMap& reverb_units,
                                          const UnitCommandList& unit_commands) {
  // Units run strictly in list order, and a command whose unit is missing or null is skipped
  // silently.
  for (const UnitCommand& command : unit_commands) {
    switch (command.type) {
      case UnitCommand::kUnitCluster: {
        const auto unit = cluster_units.find(command.cluster_id);
        if (unit != cluster_units.end() && unit->second != nullptr) unit->second->ProcessOutput(&pool_, &virtualizer_);
        break;
      }
      case UnitCommand::kUnitReverb: {
        const auto unit = reverb_units.find(command.reverb_id);
        if (unit != reverb_units.end() && unit->second != nullptr) {
          unit->second->ProcessOutput(&pool_, &virtualizer_, reverb_units);
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace Ondrel::KIV3
