#pragma once

// What a cluster report shows of a database: a deep copy of its cluster
// manager taken at one moment, with the catalog's change counter folded
// into the update epochs (the embedded database's manager never changes,
// so without the counter the reports could not tell one catalog from the
// next), and the metrics summary derived from the membership. The copy is
// taken under the cluster state's read lock and converted after it is
// released, so a report never holds the lock while building its objects.

#include <cstdint>
#include <vector>

#include "embedded/cluster_state.h"

namespace quivel_embedded {

struct ClusterMetricsSummary {
  MetricsSource source = MetricsSource::LiveStatusSurface;
  std::vector<MemberMetricsSummary> members;
  friend bool operator==(const ClusterMetricsSummary&, const ClusterMetricsSummary&) = default;
};

struct ClusterStatusSnapshot {
  std::uint32_t schema_version = 1;
  // The update epochs of these three are the snapshot's epoch; each
  // placement entry keeps its own.
  ClusterIdentity identity;
  MembershipView membership;
  PlacementView placement;
  ClusterMetricsSummary metrics;
  std::vector<ClusterDiagnostic> diagnostics;
  bool cluster_aware = false;
  RoutingCapabilities capabilities;
  bool degraded = false;
  friend bool operator==(const ClusterStatusSnapshot&, const ClusterStatusSnapshot&) = default;
};

// Simulated metrics are shown as stored, nodes outside the membership
// included; live ones have one entry per member in membership order, with
// the values of the first stored entry of the same node id, if any.
ClusterMetricsSummary metrics_summary(const ClusterManager& manager);

// The snapshot of `manager` when the catalog has changed
// `catalog_change_counter` times: its epoch is the largest of the three
// stored epochs and the counter.
ClusterStatusSnapshot cluster_status_snapshot(const ClusterManager& manager, std::uint64_t catalog_change_counter);

// The routing record as reported: its epoch is never behind the catalog's.
RoutingDiagnostics reported_routing(RoutingDiagnostics record, std::uint64_t catalog_change_counter);

}  // namespace quivel_embedded
