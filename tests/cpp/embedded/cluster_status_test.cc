// The cluster report's snapshot of a manager: the epoch rule, and the
// metrics summary derived from the membership, simulated and not.

#include "embedded/cluster_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivel_embedded {
namespace {

// Every member is an active worker, so the members in these tests differ only in node id and
// position.
MemberStatus member(std::string node) {
  MemberStatus m;
  m.identity.node_id = std::move(node);
  m.identity.role = NodeRole::Worker;
  m.derived_state = NodeLifecycleState::Active;
  return m;
}

// The source is always SimulatedHarness, which tells a stored entry apart from one that the
// summary fills in itself as LiveStatusSurface.
MemberMetricsSummary metrics(std::string node, double latency, std::uint64_t errors) {
  return MemberMetricsSummary{std::move(node), MetricsSource::SimulatedHarness, latency, 0.5, errors};
}

// The membership order n2, n1, n3 is neither sorted nor the order of the metrics. The metrics hold
// a repeated node (n1) and one that is no member (ghost), and lack one member (n3).
// metrics_simulated keeps its initial value, false.
ClusterManager populated() {
  ClusterManager m = ClusterManager::initial();
  m.membership.members = {member("n2"), member("n1"), member("n3")};
  m.member_metrics = {metrics("n1", 1.0, 1), metrics("ghost", 9.0, 9), metrics("n1", 2.0, 2), metrics("n2", 3.0, 3)};
  PlacementMetadata p;
  p.table_ref = "default.default.t";
  p.table_id = 7;
  // Higher than the expected epochs of 0 to 7 in the epoch test, so a maximum that took in the
  // entries' own epochs would show up there as 42.
  p.update_epoch = 42;
  p.targets = {RoutingTarget{"n1", "default.default.t", 7, "s1", std::nullopt}};
  m.placement.placements = {p};
  m.diagnostics = {ClusterDiagnostic{StableDiagnosticCode::MurrelUnavailable, "m", "r", true}};
  m.degraded = true;
  return m;
}

// The counter is 0, so the epoch rule raises nothing and the views can be compared whole with
// default ones.
TEST(ClusterSnapshotTest, InitialManagerGivesTheFixedValues) {
  const ClusterStatusSnapshot s = cluster_status_snapshot(ClusterManager::initial(), 0);
  EXPECT_EQ(s.schema_version, 1u);
  EXPECT_EQ(s.identity, ClusterManager::initial().identity);
  EXPECT_EQ(s.membership, MembershipView{});
  EXPECT_EQ(s.placement, PlacementView{});
  EXPECT_EQ(s.metrics, (ClusterMetricsSummary{MetricsSource::LiveStatusSurface, {}}));
  EXPECT_TRUE(s.diagnostics.empty());
  EXPECT_FALSE(s.cluster_aware);
  EXPECT_EQ(s.capabilities, RoutingCapabilities{});
  EXPECT_FALSE(s.degraded);
}

// The largest value is written to all three views, not only to the one it came from: identity 1,
// membership 6, placement 2 and counter 3 give 6 everywhere.
TEST(ClusterSnapshotTest, EpochIsTheLargestOfTheThreeAndTheCounter) {
  struct Case {
    std::uint64_t identity, membership, placement, counter, expected;
  };
  // Each of the four inputs is the largest in at least one row, and UINT64_MAX must pass through
  // without wrapping.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0}, {0, 0, 0, 3, 3}, {5, 1, 2, 3, 5}, {1, 6, 2, 3, 6}, {1, 2, 7, 3, 7},
      {0, 0, 0, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    ClusterManager m = populated();
    m.identity.update_epoch = c.identity;
    m.membership.update_epoch = c.membership;
    m.placement.update_epoch = c.placement;
    const ClusterStatusSnapshot s = cluster_status_snapshot(m, c.counter);
    EXPECT_EQ(s.identity.update_epoch, c.expected);
    EXPECT_EQ(s.membership.update_epoch, c.expected);
    EXPECT_EQ(s.placement.update_epoch, c.expected);
    // A placement entry keeps its own epoch.
    ASSERT_EQ(s.placement.placements.size(), 1u);
    EXPECT_EQ(s.placement.placements[0].update_epoch, 42u);
  }
}

// The lists are compared and not the whole views, since a view's epoch may be raised in the
// snapshot.
TEST(ClusterSnapshotTest, EverythingElseIsCopiedAsStored) {
  const ClusterManager m = populated();
  const ClusterStatusSnapshot s = cluster_status_snapshot(m, 0);
  EXPECT_EQ(s.membership.members, m.membership.members);
  EXPECT_EQ(s.placement.placements, m.placement.placements);
  EXPECT_EQ(s.diagnostics, m.diagnostics);
  EXPECT_TRUE(s.degraded);
}

// The membership drives the result, not the stored metrics: four stored entries and three members
// give three entries.
TEST(ClusterSnapshotTest, LiveMetricsHaveOneEntryPerMemberInMembershipOrder) {
  const ClusterMetricsSummary summary = metrics_summary(populated());
  // The summary's own source is live even though two of its entries carry SimulatedHarness; the
  // two levels are independent.
  EXPECT_EQ(summary.source, MetricsSource::LiveStatusSurface);
  // n2 and n1 take their first stored entry (its source too); n3 has none;
  // "ghost" is no member and is dropped.
  const std::vector<MemberMetricsSummary> expected = {
      metrics("n2", 3.0, 3),
      metrics("n1", 1.0, 1),
      MemberMetricsSummary{"n3", MetricsSource::LiveStatusSurface, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(summary.members, expected);
}

// "N1" differs in case and "n1 " in a trailing space, so neither takes the stored "n1" entry. Both
// get the filled-in live entry without values.
TEST(ClusterSnapshotTest, NodeIdsMatchByteForByte) {
  ClusterManager m = ClusterManager::initial();
  m.membership.members = {member("N1"), member("n1 ")};
  m.member_metrics = {metrics("n1", 1.0, 1)};
  const ClusterMetricsSummary summary = metrics_summary(m);
  ASSERT_EQ(summary.members.size(), 2u);
  for (const MemberMetricsSummary& entry : summary.members) {
    EXPECT_EQ(entry.source, MetricsSource::LiveStatusSurface);
    EXPECT_FALSE(entry.latency_ms.has_value());
  }
}

// With the flag set, the membership is not consulted: all four stored entries come through, with
// the repeated n1 and the non-member ghost, and n3 gets no entry.
TEST(ClusterSnapshotTest, SimulatedMetricsAreShownAsStored) {
  ClusterManager m = populated();
  m.metrics_simulated = true;
  const ClusterMetricsSummary summary = metrics_summary(m);
  EXPECT_EQ(summary.source, MetricsSource::SimulatedHarness);
  EXPECT_EQ(summary.members, m.member_metrics);
}

// The larger of the record's epoch and the counter is reported: 4 and 2 give 4, 4 and 9 give 9.
TEST(ClusterSnapshotTest, ReportedRoutingEpochIsNeverBehindTheCounter) {
  RoutingDiagnostics record = RoutingDiagnostics::initial();
  record.update_epoch = 4;
  EXPECT_EQ(reported_routing(record, 2).update_epoch, 4u);
  EXPECT_EQ(reported_routing(record, 9).update_epoch, 9u);
  RoutingDiagnostics moved = reported_routing(record, 9);
  // With the old epoch put back, the copy must equal the original, which shows that no other field
  // was changed.
  moved.update_epoch = record.update_epoch;
  EXPECT_EQ(moved, record);
}

}  // namespace
}  // namespace quivel_embedded
