/*
 * Turns a cluster manager into values for reporting. cluster_status_snapshot copies the manager
 * field by field, overwrites the three top-level epochs with one common value and takes the member
 * metrics from metrics_summary; reported_routing raises the epoch of a single routing record in
 * the same way. Nothing here takes a lock, so the caller must keep the manager from changing
 * during the call.
 */
#include "embedded/cluster_status.h"

#include <algorithm>
#include <utility>

namespace quivel_embedded {

ClusterMetricsSummary metrics_summary(const ClusterManager& manager) {
  if (manager.metrics_simulated) return {MetricsSource::SimulatedHarness, manager.member_metrics};
  ClusterMetricsSummary summary{MetricsSource::LiveStatusSurface, {}};
  summary.members.reserve(manager.membership.members.size());
  for (const MemberStatus& member : manager.membership.members) {
    const std::string& node = member.identity.node_id;
    const auto stored = std::ranges::find(manager.member_metrics, node, &MemberMetricsSummary::node_id);
    if (stored != manager.member_metrics.end()) {
      summary.members.push_back(*stored);
    } else {
      // A member without stored metrics still gets an entry with empty values, so the live list is
      // as long as the membership.
      summary.members.push_back(MemberMetricsSummary{node, MetricsSource::LiveStatusSurface, {}, {}, {}});
    }
  }
  return summary;
}

ClusterStatusSnapshot cluster_status_snapshot(const ClusterManager& manager, std::uint64_t catalog_change_counter) {
  ClusterStatusSnapshot snapshot;
  snapshot.identity = manager.identity;
  snapshot.membership = manager.membership;
  snapshot.placement = manager.placement;
  // Stored epochs 3, 5 and 4 with a counter of 9 all become 9; with a counter of 2 they become 5.
  const std::uint64_t epoch = std::max({manager.identity.update_epoch, manager.membership.update_epoch,
                                        manager.placement.update_epoch, catalog_change_counter});
  snapshot.identity.update_epoch = epoch;
  snapshot.membership.update_epoch = epoch;
  snapshot.placement.update_epoch = epoch;
  snapshot.metrics = metrics_summary(manager);
  snapshot.diagnostics = manager.diagnostics;
  snapshot.cluster_aware = manager.cluster_aware;
  snapshot.capabilities = manager.capabilities;
  snapshot.degraded = manager.degraded;
  return snapshot;
}

RoutingDiagnostics reported_routing(RoutingDiagnostics record, std::uint64_t catalog_change_counter) {
  record.update_epoch = std::max(record.update_epoch, catalog_change_counter);
  return record;
}

}  // namespace quivel_embedded
