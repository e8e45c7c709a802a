#pragma once
// The planner's record of one image of one point source, kept across blocks,
// and the states through which the image moves between rendering paths.
//
// Every block the planner gives each image a target, its status: on its own
// binaurally, on its own by panning, grouped into a cluster with other images,
// in the dispersion cluster the image names itself, or not at all. The
// send_state says how the image is rendered right now, fades in progress
// included; PointSource::UpdateImageSendState moves it one step toward the
// status. Every change of path takes exactly one block, in which the old path
// fades out and the new one fades in.
#include <cstdint>

#include "acoustics/propagation_records.h"

namespace Ondrel::KIV3 {

// One cluster an image is rendered in: the cluster identifier and the delay
// (seconds) of the cluster mix that holds the image.
struct ClusterAssignment {
  static constexpr uint64_t kNoCluster = ~uint64_t{0};
  static constexpr float kNoDelay = -1.0f;

  uint64_t cluster_id = kNoCluster;
  float delay = kNoDelay;

  bool IsSet() const { return cluster_id != kNoCluster; }
  // Exact comparison: a mix is found by its delay as stored.
  friend bool operator==(const ClusterAssignment& a, const ClusterAssignment& b) {
    return a.cluster_id == b.cluster_id && a.delay == b.delay;
  }
};

struct ImageReference {
  // The planner's target for this block.
  enum Status : uint32_t {
    kStatusUnclassified = 0,
    kStatusBinaural = 1,
    kStatusBasic = 2,
    kStatusGroupedCluster = 3,
    kStatusOwnCluster = 4,
    kStatusCulled = 5,
  };

  // How the image is rendered now. "In" fades in this block, "out" fades out.
  enum SendState : uint32_t {
    kNew = 0,                 // no send yet
    kBinaural = 1,            // binaural steady
    kBasic = 2,               // basic steady
    kCluster = 3,             // steady in cluster
    kOwnCluster = 4,          // steady in cluster (the image's own)
    kOff = 5,                 // no send
    kBinauralToOff = 6,       // binaural out
    kBasicToOff = 7,          // basic out
    kClusterToOff = 8,        // out in cluster
    kOffToBinaural = 9,       // binaural in
    kOffToBasic = 10,         // basic in
    kOffToCluster = 11,       // in in cluster
    kBinauralToBasic = 12,    // binaural out, basic in
    kBinauralToCluster = 13,  // binaural out, in in cluster
    kBasicToBinaural = 14,    // binaural in, basic out
    kBasicToCluster = 15,     // basic out, in in cluster
    kClusterToBinaural = 16,  // binaural in, out in cluster
    kClusterToBasic = 17,     // basic in, out in cluster
    kClusterToCluster = 18,   // in in cluster, out in previous_cluster
  };
  static constexpr uint32_t kNumSendStates = 19;

  uint64_t source_id = kInvalidSourceId;
  uint64_t image_id = 0;
  // This block's image in its source's list; refreshed every block because
  // the list is rebuilt.
  const PointSourceImage* image = nullptr;
  uint32_t status = kStatusUnclassified;
  uint32_t send_state = kNew;
  bool seen = false;
  // The cluster that renders the image now. For an own-cluster image the
  // planner writes its target here before the state machine runs.
  ClusterAssignment cluster;
  // The planner's grouping of this block (grouped status).
  ClusterAssignment grouped_cluster;
  // The cluster the image is leaving (kClusterToCluster).
  ClusterAssignment previous_cluster;
  // Where the state machine last left the image's entry in `cluster`. The
  // planner overwrites `cluster` with an own-cluster target, so this is what
  // tells the state machine which entry to take away when the image moves.
  ClusterAssignment rendered_cluster;
};

// True when an image in this send state has a binaural send, a basic send, or
// an entry in `cluster` (kClusterToCluster also has one in previous_cluster).
bool SendStateHasBinaural(uint32_t send_state);
bool SendStateHasBasic(uint32_t send_state);
bool SendStateHasCluster(uint32_t send_state);

}  // namespace Ondrel::KIV3
