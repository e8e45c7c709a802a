// The image send state machine: one step per block from an image's send state
// toward its status, creating, fading, refreshing and removing its sends.
#include <cstdint>

#include "core/dsp_dual_shelf.h"
#include "core/plugin_logging.h"
#include "render/image_send_state.h"
#include "render/spatial_source.h"

namespace Ondrel::KIV3 {

namespace {

using Ref = ImageReference;

// Actions of one transition. They touch different sends or entries, so the
// order in which a row lists them does not matter.
enum Action : uint32_t {
  kNewBinaural = 1u << 0,     // the image's binaural send starts afresh
  kNewBasic = 1u << 1,        // the image's basic send starts afresh
  kDropBinaural = 1u << 2,    // the binaural send is erased
  kDropBasic = 1u << 3,       // the basic send is erased
  kClusterOut = 1u << 4,      // the entry in `cluster` fades out
  kRemoveCluster = 1u << 5,   // the entry in `cluster` is removed
  kRemovePrevious = 1u << 6,  // the entry in `previous_cluster` is removed
};

// Marks a row that does not update that send.
constexpr int8_t kNoUpdate = 2;

// One transition, found by using the state the image leaves as the table index. The rows below
// must therefore stay in the numeric order of SendState, one for each value from 0 to 18.
struct Row {
  uint8_t to;
  uint32_t actions;
  int8_t basic;     // ramp of the basic update, or kNoUpdate
  int8_t binaural;  // ramp of the binaural update, or kNoUpdate
};

// kNoUpdate in the table columns. A row carries it where the image has no such send or where the
// row itself drops that send.
constexpr int8_t N = kNoUpdate;

// Rows by the state the image is in, for the statuses that render the image
// on its own or not at all.
//
// An own-cluster image (state 4) whose image stopped naming a cluster moves
// to its new path like an image in a grouped cluster, fading out of the
// cluster; staying in state 4 while a binaural or basic send renders it too
// would play it twice.
constexpr Row kBinauralRows[Ref::kNumSendStates] = {
    /* 0 */ {Ref::kBinaural, kNewBinaural, N, kSteady},
    /* 1 */ {Ref::kBinaural, 0, N, kSteady},
    /* 2 */ {Ref::kBasicToBinaural, kNewBinaural, kFadeOut, kFadeIn},
    /* 3 */ {Ref::kClusterToBinaural, kNewBinaural | kClusterOut, N, kFadeIn},
    /* 4 */ {Ref::kClusterToBinaural, kNewBinaural | kClusterOut, N, kFadeIn},
    /* 5 */ {Ref::kOffToBinaural, kNewBinaural, N, kFadeIn},
    /* 6 */ {Ref::kOffToBinaural, 0, N, kFadeIn},
    /* 7 */ {Ref::kOffToBinaural, kNewBinaural | kDropBasic, N, kFadeIn},
    /* 8 */ {Ref::kOffToBinaural, kNewBinaural | kRemoveCluster, N, kFadeIn},
    /* 9 */ {Ref::kBinaural, 0, N, kSteady},
    /* 10 */ {Ref::kBasicToBinaural, kNewBinaural, kFadeOut, kFadeIn},
    /* 11 */ {Ref::kClusterToBinaural, kNewBinaural | kClusterOut, N, kFadeIn},
    /* 12 */ {Ref::kBasicToBinaural, 0, kFadeOut, kFadeIn},
    /* 13 */ {Ref::kClusterToBinaural, kClusterOut, N, kFadeIn},
    /* 14 */ {Ref::kBinaural, kDropBasic, N, kSteady},
    /* 15 */ {Ref::kClusterToBinaural, kNewBinaural | kClusterOut | kDropBasic, N, kFadeIn},
    /* 16 */ {Ref::kBinaural, kRemoveCluster, N, kSteady},
    /* 17 */ {Ref::kBasicToBinaural, kNewBinaural | kRemoveCluster, kFadeOut, kFadeIn},
    /* 18 */ {Ref::kClusterToBinaural, kNewBinaural | kClusterOut | kRemovePrevious, N, kFadeIn},
};

// Mirrors kBinauralRows with the two sends exchanged. A send still fading out is taken up again
// rather than recreated: from kBasicToOff (7) the row lists no action and just ramps the existing
// basic send back in. What finished its fade-out in the last block is dropped: from
// kBinauralToBasic (12) the binaural send goes and the basic one turns steady, ending in kBasic
// (2).
constexpr Row kBasicRows[Ref::kNumSendStates] = {
    /* 0 */ {Ref::kBasic, kNewBasic, kSteady, N},
    /* 1 */ {Ref::kBinauralToBasic, kNewBasic, kFadeIn, kFadeOut},
    /* 2 */ {Ref::kBasic, 0, kSteady, N},
    /* 3 */ {Ref::kClusterToBasic, kNewBasic | kClusterOut, kFadeIn, N},
    /* 4 */ {Ref::kClusterToBasic, kNewBasic | kClusterOut, kFadeIn, N},
    /* 5 */ {Ref::kOffToBasic, kNewBasic, kFadeIn, N},
    /* 6 */ {Ref::kOffToBasic, kNewBasic | kDropBinaural, kFadeIn, N},
    /* 7 */ {Ref::kOffToBasic, 0, kFadeIn, N},
    /* 8 */ {Ref::kOffToBasic, kNewBasic | kRemoveCluster, kFadeIn, N},
    /* 9 */ {Ref::kBinauralToBasic, kNewBasic, kFadeIn, kFadeOut},
    /* 10 */ {Ref::kBasic, 0, kSteady, N},
    /* 11 */ {Ref::kClusterToBasic, kNewBasic | kClusterOut, kFadeIn, N},
    /* 12 */ {Ref::kBasic, kDropBinaural, kSteady, N},
    /* 13 */ {Ref::kClusterToBasic, kNewBasic | kClusterOut | kDropBinaural, kFadeIn, N},
    /* 14 */ {Ref::kBinauralToBasic, 0, kFadeIn, kFadeOut},
    /* 15 */ {Ref::kClusterToBasic, kClusterOut, kFadeIn, N},
    /* 16 */ {Ref::kBinauralToBasic, kNewBasic | kRemoveCluster, kFadeIn, kFadeOut},
    /* 17 */ {Ref::kBasic, kRemoveCluster, kSteady, N},
    /* 18 */ {Ref::kClusterToBasic, kNewBasic | kClusterOut | kRemovePrevious, kFadeIn, N},
};

// An own-cluster image stays in its cluster at its last pan until it goes.
constexpr Row kCulledRows[Ref::kNumSendStates] = {
    /* 0 */ {Ref::kOff, 0, N, N},
    /* 1 */ {Ref::kBinauralToOff, 0, N, kFadeOut},
    /* 2 */ {Ref::kBasicToOff, 0, kFadeOut, N},
    /* 3 */ {Ref::kClusterToOff, kClusterOut, N, N},
    /* 4 */ {Ref::kOwnCluster, 0, N, N},
    /* 5 */ {Ref::kOff, 0, N, N},
    /* 6 */ {Ref::kOff, kDropBinaural, N, N},
    /* 7 */ {Ref::kOff, kDropBasic, N, N},
    /* 8 */ {Ref::kOff, kRemoveCluster, N, N},
    /* 9 */ {Ref::kBinauralToOff, 0, N, kFadeOut},
    /* 10 */ {Ref::kBasicToOff, 0, kFadeOut, N},
    /* 11 */ {Ref::kClusterToOff, kClusterOut, N, N},
    /* 12 */ {Ref::kBasicToOff, kDropBinaural, kFadeOut, N},
    /* 13 */ {Ref::kClusterToOff, kClusterOut | kDropBinaural, N, N},
    /* 14 */ {Ref::kBinauralToOff, kDropBasic, N, kFadeOut},
    /* 15 */ {Ref::kClusterToOff, kClusterOut | kDropBasic, N, N},
    /* 16 */ {Ref::kBinauralToOff, kRemoveCluster, N, kFadeOut},
    /* 17 */ {Ref::kBasicToOff, kRemoveCluster, kFadeOut, N},
    /* 18 */ {Ref::kClusterToOff, kClusterOut | kRemovePrevious, N, N},
};

}  // namespace

// States that fade the send out count too: the step into kBinauralToOff leaves the send in the
// map, and the step after it drops it. A new state that holds a binaural send must be added here,
// or StepOwnCluster and RemoveSendsFromImage would leave that send behind.
bool SendStateHasBinaural(uint32_t s) {
  switch (s) {
    case Ref::kBinaural:
    case Ref::kBinauralToOff:
    case Ref::kOffToBinaural:
    case Ref::kBinauralToBasic:
    case Ref::kBinauralToCluster:
    case Ref::kBasicToBinaural:
    case Ref::kClusterToBinaural:
      return true;
    default:
      return false;
  }
}

// kBinauralToBasic and kBasicToBinaural appear both here and in the binaural list, because both
// sends exist during a crossfade.
bool SendStateHasBasic(uint32_t s) {
  switch (s) {
    case Ref::kBasic:
    case Ref::kBasicToOff:
    case Ref::kOffToBasic:
    case Ref::kBinauralToBasic:
    case Ref::kBasicToBinaural:
    case Ref::kBasicToCluster:
    case Ref::kClusterToBasic:
      return true;
    default:
      return false;
  }
}

// Covers the entry in `cluster` while it fades out as well, since kRemoveCluster takes it away one
// step later. For kClusterToCluster callers must handle the second entry, in previous_cluster,
// themselves.
bool SendStateHasCluster(uint32_t s) {
  switch (s) {
    case Ref::kCluster:
    case Ref::kOwnCluster:
    case Ref::kClusterToOff:
    case Ref::kOffToCluster:
    case Ref::kBinauralToCluster:
    case Ref::kBasicToCluster:
    case Ref::kClusterToBinaural:
    case Ref::kClusterToBasic:
    case Ref::kClusterToCluster:
      return true;
    default:
      return false;
  }
}

// --- Single actions ---------------------------------------------------------

void PointSource::NewBinaural(uint64_t image_id) { binaural_sends_.insert_or_assign(image_id, BinauralSend()); }

// An existing send under this id is replaced by a default one, so no ramp or filter state of an
// earlier use carries over.
void PointSource::NewBasic(uint64_t image_id) { basic_sends_.insert_or_assign(image_id, BasicSend()); }

// Cluster id, delay and image id together address the entry, so RemoveFrom must later be given the
// very same assignment. The pan comes from this block's image, which is why even an unchanged
// steady image is set again every block.
void PointSource::SetClusterImage(const ClusterAssignment& at, const ImageReference& ref, RampDirection ramp) {
  cluster_sends_[at.cluster_id].SetImage(at.delay, ref.image_id, ref.image->settings.pan, ramp);
}

void PointSource::RemoveFrom(const ClusterAssignment& at, uint64_t image_id) {
  RemoveClusterImage(at.cluster_id, at.delay, image_id);
}

// Expects the send to exist already, created in an earlier step or by kNewBinaural in this one.
// Each ear has its own delay and pan, whereas UpdateBasic passes one delay and one pan for both.
void PointSource::UpdateBinaural(const ImageReference& ref, RampDirection ramp) {
  const PointSourceImageSettings& s = ref.image->settings;
  binaural_sends_[ref.image_id].Update(s.delay_left, s.delay_right, s.pan_left, s.pan_right, ramp);
}

void PointSource::UpdateBasic(const ImageReference& ref, RampDirection ramp) {
  const PointSourceImageSettings& s = ref.image->settings;
  // The ears' overall gains scale the non-directional share of the pan.
  const DualShelf::Setting left(s.pan_left.level);
  const DualShelf::Setting right(s.pan_right.level);
  basic_sends_[ref.image_id].Update(s.delay, s.pan, left.Gain(), right.Gain(), ramp);
}

// --- Transitions --------------------------------------------------------------

void PointSource::ApplyTransition(ImageReference& ref, uint32_t to, uint32_t actions, int32_t basic_ramp,
                                  int32_t binaural_ramp, bool* binaural_updated, bool* basic_updated) {
  // Carries out one table row. Nothing is validated here: the caller has checked send_state and
  // ref.image, and the two flags are only raised, so they must come in as false.
  ref.send_state = to;
  const uint64_t i = ref.image_id;
  // Creation has to precede the updates at the end: insert_or_assign would otherwise replace the
  // send that was just given its ramp.
  if (actions & kNewBinaural) NewBinaural(i);
  if (actions & kNewBasic) NewBasic(i);
  if (actions & kClusterOut) SetClusterImage(ref.cluster, ref, kFadeOut);
  if (actions & kRemoveCluster) RemoveFrom(ref.cluster, i);
  // Rows with kRemovePrevious also carry kClusterOut, so if both assignments name the same entry
  // it has just been told to fade out, and removing it would cut that fade off.
  if ((actions & kRemovePrevious) && !(ref.previous_cluster == ref.cluster)) RemoveFrom(ref.previous_cluster, i);
  if (actions & kDropBinaural) DropBinaural(i);
  if (actions & kDropBasic) DropBasic(i);
  // The basic update comes before the binaural one.
  if (basic_ramp != kNoUpdate) {
    UpdateBasic(ref, static_cast<RampDirection>(basic_ramp));
    *basic_updated = true;
  }
  if (binaural_ramp != kNoUpdate) {
    UpdateBinaural(ref, static_cast<RampDirection>(binaural_ramp));
    *binaural_updated = true;
  }
}

// For example, an image in kBasic (2) gets a new binaural send that fades in while the basic one
// fades out, state 14. The next block uses row 14, which drops the basic send and makes the
// binaural one steady, state 1. The index must be below kNumSendStates, which UpdateImageSendState
// checks.
void PointSource::StepBinaural(ImageReference& ref, bool* binaural_updated, bool* basic_updated) {
  const Row& row = kBinauralRows[ref.send_state];
  ApplyTransition(ref, row.to, row.actions, row.basic, row.binaural, binaural_updated, basic_updated);
}

void PointSource::StepBasic(ImageReference& ref, bool* binaural_updated, bool* basic_updated) {
  const Row& row = kBasicRows[ref.send_state];
  ApplyTransition(ref, row.to, row.actions, row.basic, row.binaural, binaural_updated, basic_updated);
}

// An image in kBasic (2) fades out in one block as kBasicToOff (7), loses its send in the next and
// then rests in kOff (5), where the row does nothing. A new image goes to kOff directly, without
// ever getting a send.
void PointSource::StepCulled(ImageReference& ref, bool* binaural_updated, bool* basic_updated) {
  const Row& row = kCulledRows[ref.send_state];
  ApplyTransition(ref, row.to, row.actions, row.basic, row.binaural, binaural_updated, basic_updated);
}

// Handled by a switch rather than a table, because the states with a cluster entry also depend on
// whether the planner's grouping has changed since the last block. `cluster` is overwritten first,
// so from there on `old` is what names the entry that rendered the image so far.
void PointSource::StepGroupedCluster(ImageReference& ref, bool* binaural_updated, bool* basic_updated) {
  const ClusterAssignment old = ref.cluster;
  ref.cluster = ref.grouped_cluster;
  // The delay counts as well as the id: the same cluster at another delay is a different mix, so
  // the image crossfades between the two.
  const bool changed = !(ref.cluster == old);
  const uint64_t i = ref.image_id;
  const uint32_t from = ref.send_state;

  switch (from) {
    case Ref::kNew:
      ref.send_state = Ref::kCluster;
      SetClusterImage(ref.cluster, ref, kSteady);
      break;
    // A fade lasts one block, so a send in kOffToBinaural has reached full level by now and is
    // treated like a steady one.
    case Ref::kBinaural:
    case Ref::kOffToBinaural:
      ref.send_state = Ref::kBinauralToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      UpdateBinaural(ref, kFadeOut);
      *binaural_updated = true;
      break;
    case Ref::kBasic:
    case Ref::kOffToBasic:
      ref.send_state = Ref::kBasicToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      UpdateBasic(ref, kFadeOut);
      *basic_updated = true;
      break;
    case Ref::kCluster:
    case Ref::kOffToCluster:
    case Ref::kBinauralToCluster:
    case Ref::kBasicToCluster:
      // With the same assignment the entry is only refreshed. If it moves from cluster 7 to
      // cluster 9, the entry in 9 fades in, the one in 7 fades out, and previous_cluster keeps 7
      // so that the next step can remove it.
      if (!changed) {
        ref.send_state = Ref::kCluster;
        SetClusterImage(ref.cluster, ref, kSteady);
      } else {
        ref.send_state = Ref::kClusterToCluster;
        SetClusterImage(ref.cluster, ref, kFadeIn);
        SetClusterImage(old, ref, kFadeOut);
        ref.previous_cluster = old;
      }
      // The send that faded out while the image entered the cluster is silent now and goes in
      // either branch.
      if (from == Ref::kBinauralToCluster) DropBinaural(i);
      if (from == Ref::kBasicToCluster) DropBasic(i);
      break;
    case Ref::kOwnCluster:
      // The image stays in its own cluster; `cluster` keeps naming the entry
      // that holds it, so that its removal later finds it.
      ref.cluster = old;
      break;
    case Ref::kOff:
      ref.send_state = Ref::kOffToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      break;
    case Ref::kBinauralToOff:
      ref.send_state = Ref::kOffToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      DropBinaural(i);
      break;
    case Ref::kBasicToOff:
      ref.send_state = Ref::kOffToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      DropBasic(i);
      break;
    // The faded-out entry still sits in `old`. If the grouping is unchanged, that same entry has
    // just been set to fade in again and must not be removed.
    case Ref::kClusterToOff:
      ref.send_state = Ref::kOffToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      if (changed) RemoveFrom(old, i);
      break;
    // Two fades meet here: the binaural send has finished fading out and is dropped, while the
    // basic send, which has just come in, turns round and fades out into the cluster.
    case Ref::kBinauralToBasic:
      ref.send_state = Ref::kBasicToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      DropBinaural(i);
      UpdateBasic(ref, kFadeOut);
      *basic_updated = true;
      break;
    case Ref::kBasicToBinaural:
      ref.send_state = Ref::kBinauralToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      DropBasic(i);
      UpdateBinaural(ref, kFadeOut);
      *binaural_updated = true;
      break;
    // The binaural send came in during the last block and now leaves again. The old entry is
    // removed only if it is not the one just set.
    case Ref::kClusterToBinaural:
      ref.send_state = Ref::kBinauralToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      if (changed) RemoveFrom(old, i);
      UpdateBinaural(ref, kFadeOut);
      *binaural_updated = true;
      break;
    case Ref::kClusterToBasic:
      ref.send_state = Ref::kBasicToCluster;
      SetClusterImage(ref.cluster, ref, kFadeIn);
      if (changed) RemoveFrom(old, i);
      UpdateBasic(ref, kFadeOut);
      *basic_updated = true;
      break;
    // Going from A to B to C, this step fades C in and B out, removes A and records B as previous.
    // Going from A to B and back to A, the entry in A is reused: it fades in, the comparison below
    // spares it, and B becomes the previous one.
    case Ref::kClusterToCluster:
      if (!changed) {
        ref.send_state = Ref::kCluster;
        SetClusterImage(ref.cluster, ref, kSteady);
      } else {
        SetClusterImage(ref.cluster, ref, kFadeIn);
        SetClusterImage(old, ref, kFadeOut);
      }
      if (!(ref.previous_cluster == ref.cluster)) RemoveFrom(ref.previous_cluster, i);
      // After the unchanged branch this equals `cluster`, which does no harm: previous_cluster is
      // read only for images in kClusterToCluster.
      ref.previous_cluster = old;
      break;
    // Every state from 0 to 18 has a case above, and larger values are turned away by
    // UpdateImageSendState.
    default:
      break;
  }
}

void PointSource::StepOwnCluster(ImageReference& ref) {
  // The image goes straight to its own cluster at full level. Whatever else
  // renders it goes at once: its binaural or basic send, and its entry in
  // another cluster or at another delay (where the planner's target has
  // replaced `cluster`, the entry is found through rendered_cluster).
  const uint32_t from = ref.send_state;
  const uint64_t i = ref.image_id;
  if (SendStateHasBinaural(from)) DropBinaural(i);
  if (SendStateHasBasic(from)) DropBasic(i);
  if (SendStateHasCluster(from)) {
    // `cluster` already holds the planner's target here. If the image was rendered in that very
    // entry, the entry stays and is refreshed below; otherwise, even if just the delay differs,
    // the old entry is removed.
    if (ref.rendered_cluster.IsSet() && !(ref.rendered_cluster == ref.cluster)) RemoveFrom(ref.rendered_cluster, i);
    // An image caught between two clusters has a second entry. It is removed unless it is the
    // target or is the entry the line above has dealt with.
    if (from == Ref::kClusterToCluster && !(ref.previous_cluster == ref.cluster) &&
        !(ref.previous_cluster == ref.rendered_cluster)) {
      RemoveFrom(ref.previous_cluster, i);
    }
  }
  ref.send_state = Ref::kOwnCluster;
  SetClusterImage(ref.cluster, ref, kSteady);
}

// Advances one image by one step and is meant to run once per block, since each call completes one
// fade. On a bad status, state or image pointer it logs, changes nothing in the record or its
// sends, and reports both flags as false. Either flag pointer may be null.
void PointSource::UpdateImageSendState(ImageReference& ref, bool* binaural_updated, bool* basic_updated) {
  bool binaural = false;
  bool basic = false;
  // kStatusUnclassified (0) is refused as well: the planner must have given the image a target
  // before this runs.
  if (ref.status < Ref::kStatusBinaural || ref.status > Ref::kStatusCulled) {
    PluginLog(Error, "Comptroller::PrepareForSpatialRender got unexpected ImageReference.status %d",
              static_cast<int>(ref.status));
  } else if (ref.send_state >= Ref::kNumSendStates) {
    PluginLog(Error, "PointSource::UpdateImageSendState got unexpected ImageReference.send_state %u",
              static_cast<unsigned>(ref.send_state));
  } else if (ref.image == nullptr) {
    PluginLog(Error, "PointSource::UpdateImageSendState got ImageReference %llu without an image",
              static_cast<unsigned long long>(ref.image_id));
  } else {
    switch (ref.status) {
      case Ref::kStatusBinaural:
        StepBinaural(ref, &binaural, &basic);
        break;
      case Ref::kStatusBasic:
        StepBasic(ref, &binaural, &basic);
        break;
      case Ref::kStatusGroupedCluster:
        StepGroupedCluster(ref, &binaural, &basic);
        break;
      case Ref::kStatusOwnCluster:
        StepOwnCluster(ref);
        break;
      // The range check above leaves just kStatusCulled for this label.
      default:
        StepCulled(ref, &binaural, &basic);
        break;
    }
    // Must follow the step, because StepOwnCluster needs the previous value to find the entry it
    // removes.
    ref.rendered_cluster = ref.cluster;
  }
  if (binaural_updated != nullptr) *binaural_updated = binaural;
  if (basic_updated != nullptr) *basic_updated = basic;
}

// Takes everything away at once, with no fade, and does not read ref.image, so it also works when
// that pointer is null. The record is const and keeps its send_state, so it must not be stepped
// further as if the sends still existed.
void PointSource::RemoveSendsFromImage(const ImageReference& ref) {
  const uint32_t s = ref.send_state;
  const uint64_t i = ref.image_id;
  if (SendStateHasBinaural(s)) DropBinaural(i);
  if (SendStateHasBasic(s)) DropBasic(i);
  if (SendStateHasCluster(s)) {
    RemoveFrom(ref.cluster, i);
    // When the planner has already written a new target into `cluster`, the entry that really
    // holds the image is the one in rendered_cluster.
    if (ref.rendered_cluster.IsSet() && !(ref.rendered_cluster == ref.cluster)) RemoveFrom(ref.rendered_cluster, i);
    if (s == Ref::kClusterToCluster && !(ref.previous_cluster == ref.cluster)) RemoveFrom(ref.previous_cluster, i);
  }
}

}  // namespace Ondrel::KIV3
