// Routing one statement over hand-made members and placements: eligible
// and excluded targets, the stale branch, two target nodes, and the
// reason and decision rules.

#include "embedded/cluster_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivel_embedded {
namespace {

// Only the node id, the role and the derived state are set; the other fields keep their defaults,
// so the members in these tests differ in these three alone.
MemberStatus member(std::string node, NodeRole role, NodeLifecycleState state) {
  MemberStatus m;
  m.identity.node_id = std::move(node);
  m.identity.role = role;
  m.derived_state = state;
  return m;
}

// Without the last argument the target has no shard. The final field of the target is left empty
// for every target built here.
RoutingTarget target(std::string node, std::string table, std::uint32_t id, std::optional<std::string> shard = {}) {
  return RoutingTarget{std::move(node), std::move(table), id, std::move(shard), std::nullopt};
}

// The placement's own update epoch is not set, so the epochs expected below come from the
// placement view or from the request's snapshot.
PlacementMetadata placement(std::string table, std::uint32_t id, PlacementLifecycleState state,
                            std::vector<RoutingTarget> targets) {
  PlacementMetadata p;
  p.table_ref = std::move(table);
  p.table_id = id;
  p.lifecycle_state = state;
  p.targets = std::move(targets);
  return p;
}

// References keep the order and the repeats of the argument. The snapshot is the same for every
// request, so a name other than t or u is a reference that the snapshot does not list.
QueryRoutingRequest request_for(std::vector<std::string> tables) {
  QueryRoutingRequest r;
  r.plan_id = "embedded.statement.0";
  // Placements are measured against these ids: a placement of t with id 1 is current, one with id
  // 7 counts as stale.
  r.snapshot.tables = {{"default.default.t", 1}, {"default.default.u", 2}};
  r.snapshot.update_epoch = 4;
  for (auto& t : tables) r.references.push_back(QueryTableReference{std::move(t), 0, 1});
  return r;
}

// Two active workers, a worker that is leaving and an active gateway: one member for each way a
// known node can pass or fail as a target. A node id missing from this list, such as "ghost", is
// what gives MemberUnknown.
ClusterManager cluster() {
  ClusterManager m = ClusterManager::initial();
  m.membership.members = {member("w1", NodeRole::Worker, NodeLifecycleState::Active),
                          member("w2", NodeRole::Worker, NodeLifecycleState::Active),
                          member("down", NodeRole::Worker, NodeLifecycleState::Leaving),
                          member("gw", NodeRole::Gateway, NodeLifecycleState::Active)};
  return m;
}

// Of the six targets in the placement, the two on w1 are eligible, three are excluded with a
// reason each, and the one that names u shows up in neither list.
TEST(EmbeddedRoutingRulesTest, EligibleAndExcludedTargetsOfOneActivePlacement) {
  ClusterManager m = cluster();
  m.placement.placements = {placement("default.default.t", 1, PlacementLifecycleState::Active,
                                      {target("w1", "default.default.t", 1, "s2"), target("down", "default.default.t", 1),
                                       target("gw", "default.default.t", 1), target("ghost", "default.default.t", 1),
                                       target("w1", "default.default.t", 1, "s1"),
                                       // another table's target in the list is ignored
                                       target("w2", "default.default.u", 2)})};
  // Larger than the snapshot's epoch of 4, so the result must carry 9.
  m.placement.update_epoch = 9;
  const auto r = route_query(m, request_for({"default.default.t"}));
  // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0].shard_id, "s1");  // sorted: same node, then by shard
  EXPECT_EQ(r.targets[1].shard_id, "s2");
  // Excluded targets come out ordered by node id (down, ghost, gw), not in the order they are
  // stored (down, gw, ghost).
  ASSERT_EQ(r.excluded_targets.size(), 3u);
  EXPECT_EQ(r.excluded_targets[0].target.node_id, "down");
  EXPECT_EQ(r.excluded_targets[0].reason, ExclusionReason::MemberInactive);
  EXPECT_EQ(r.excluded_targets[1].target.node_id, "ghost");
  EXPECT_EQ(r.excluded_targets[1].reason, ExclusionReason::MemberUnknown);
  EXPECT_EQ(r.excluded_targets[2].target.node_id, "gw");
  EXPECT_EQ(r.excluded_targets[2].reason, ExclusionReason::RoleNotWorker);
  // Roles of the members met, in order of first appearance.
  EXPECT_EQ(r.roles, (std::vector<NodeRole>{NodeRole::Worker, NodeRole::Gateway}));
  // Two shards on one node still count as a single resolved target: what matters is the number of
  // different nodes, here only w1, and not the number of targets.
  EXPECT_EQ(r.reason, StableDiagnosticCode::SingleResolvedTarget);
  EXPECT_EQ(r.decision, RoutingDecision::LocalOnly);
  EXPECT_EQ(r.update_epoch, 9u);
  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_FALSE(r.retry_summary);
}

// Each table is served by one worker alone, t by w2 and u by w1, but the statement as a whole
// spans two nodes, and that is enough to change both the decision and the reason.
TEST(EmbeddedRoutingRulesTest, TwoTargetNodesNeedDistributedExecution) {
  ClusterManager m = cluster();
  m.placement.placements = {
      placement("default.default.t", 1, PlacementLifecycleState::Active, {target("w2", "default.default.t", 1)}),
      placement("default.default.u", 2, PlacementLifecycleState::Active, {target("w1", "default.default.u", 2)})};
  const auto r = route_query(m, request_for({"default.default.t", "default.default.u"}));
  ASSERT_EQ(r.targets.size(), 2u);
  // The targets are sorted across tables, so u's w1 comes before t's w2 although t is referenced
  // and placed first.
  EXPECT_EQ(r.targets[0].node_id, "w1");
  EXPECT_EQ(r.decision, RoutingDecision::FutureDistributedExecutionRequired);
  EXPECT_EQ(r.reason, StableDiagnosticCode::FutureDistributedExecutionRequired);
  EXPECT_EQ(r.update_epoch, 4u);  // the snapshot's, the largest here
}

// Both halves use the same manager: the second adds a placement to those of the first, so their
// order matters.
TEST(EmbeddedRoutingRulesTest, StaleAndMissingPlacements) {
  ClusterManager m = cluster();
  // t's placement has an old table id; u's is tombstoned.
  m.placement.placements = {
      placement("default.default.t", 7, PlacementLifecycleState::Active, {target("w1", "default.default.t", 7)}),
      placement("default.default.u", 2, PlacementLifecycleState::Tombstoned, {target("w2", "default.default.u", 2)})};
  // Id 7 differs from the snapshot's id 1 for t, so the target is excluded as stale even though w1
  // is an active worker and the placement is marked Active.
  auto r = route_query(m, request_for({"default.default.t"}));
  EXPECT_TRUE(r.targets.empty());
  // Only t's target is listed. The tombstoned placement belongs to u, which this request does not
  // reference, so it adds nothing.
  ASSERT_EQ(r.excluded_targets.size(), 1u);
  EXPECT_EQ(r.excluded_targets[0].reason, ExclusionReason::PlacementStale);
  EXPECT_EQ(r.reason, StableDiagnosticCode::PlacementStale);

  // A table without placement beside a routed one: mixed fallback.
  m.placement.placements.push_back(
      placement("default.default.u", 2, PlacementLifecycleState::Active, {target("w2", "default.default.u", 2)}));
  // u now has two placements, the tombstoned one and the active one just added. The dead one does
  // not keep the active one from giving its target.
  r = route_query(m, request_for({"default.default.u", "default.default.missing"}));
  EXPECT_EQ(r.targets.size(), 1u);
  // One table resolved and the other has no placement, so the reason reports the mix although a
  // target was found. The only target node is w2, and the decision stays local.
  EXPECT_EQ(r.reason, StableDiagnosticCode::MixedPlacementFallback);
  EXPECT_EQ(r.decision, RoutingDecision::LocalOnly);
}

// No case here ends with an eligible target, so the decision is LocalOnly throughout and only the
// reason tells the cases apart.
TEST(EmbeddedRoutingRulesTest, ReasonTable) {
  struct Case {
    const char* name;
    std::vector<PlacementMetadata> placements;
    std::vector<std::string> tables;
    StableDiagnosticCode reason;
  };
  // In "ineligible wins over stale" the stale table u is referenced before t, so the expected
  // reason follows from precedence between reasons and not from the order of the references.
  const Case cases[] = {
      {"no placements", {}, {"default.default.t"}, StableDiagnosticCode::PlacementAbsent},
      {"no references", {}, {}, StableDiagnosticCode::PlanningInputUnavailable},
      {"only ineligible targets",
       {placement("default.default.t", 1, PlacementLifecycleState::Active, {target("gw", "default.default.t", 1)})},
       {"default.default.t"},
       StableDiagnosticCode::PlacementTargetIneligible},
      {"ineligible wins over stale",
       {placement("default.default.t", 1, PlacementLifecycleState::Active, {target("gw", "default.default.t", 1)}),
        placement("default.default.u", 2, PlacementLifecycleState::Stale, {target("w1", "default.default.u", 2)})},
       {"default.default.u", "default.default.t"},
       StableDiagnosticCode::PlacementTargetIneligible},
      {"placement of another table only",
       {placement("default.default.u", 2, PlacementLifecycleState::Active, {target("w1", "default.default.u", 2)})},
       {"default.default.t"},
       StableDiagnosticCode::PlacementAbsent},
  };
  for (const auto& c : cases) {
    // Adds the case's name to the message of a failure inside the loop, which would otherwise not
    // show which row of the table it came from.
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, so nothing of an earlier case carries over.
    ClusterManager m = cluster();
    m.placement.placements = c.placements;
    const auto r = route_query(m, request_for(c.tables));
    EXPECT_EQ(r.reason, c.reason) << name_of(r.reason);
    EXPECT_EQ(r.decision, RoutingDecision::LocalOnly);
  }
}

// The table is referenced twice, yet its eligible target and its excluded one are listed once
// each; counted per reference, both lists would hold two.
TEST(EmbeddedRoutingRulesTest, DuplicateReferencesCountOnce) {
  ClusterManager m = cluster();
  m.placement.placements = {placement("default.default.t", 1, PlacementLifecycleState::Active,
                                      {target("gw", "default.default.t", 1), target("w1", "default.default.t", 1)})};
  auto request = request_for({"default.default.t", "default.default.t"});
  const auto r = route_query(m, request);
  EXPECT_EQ(r.targets.size(), 1u);
  EXPECT_EQ(r.excluded_targets.size(), 1u);
  // One Gateway and one Worker: roles are not repeated for the second reference either.
  EXPECT_EQ(r.roles.size(), 2u);
}

// A short name is compared with the last part of each listed table, a full name is taken as it
// stands, and a name without a match gets the "default.default." prefix instead of an error.
TEST(EmbeddedRoutingRulesTest, ResolutionAgainstTheSnapshot) {
  CatalogTableSnapshot s;
  // Two entries end in "orders", so the short name fits both and the listing order decides between
  // them.
  s.tables = {{"default.default.orders", 1}, {"sales.eu.orders", 2}, {"default.default.items", 3}};
  EXPECT_EQ(resolve_table_ref(s, "orders"), "default.default.orders");  // first in listing order
  EXPECT_EQ(resolve_table_ref(s, "sales.eu.orders"), "sales.eu.orders");
  EXPECT_EQ(resolve_table_ref(s, "missing"), "default.default.missing");
  EXPECT_EQ(resolve_table_ref(s, "ders"), "default.default.ders");  // a whole last part only
}

TEST(EmbeddedRoutingRulesTest, InitialValuesAndNames) {
  const ClusterManager m = ClusterManager::initial();
  EXPECT_EQ(m.identity.member.node_id, "local");
  EXPECT_FALSE(m.identity.member.cluster_id);
  EXPECT_EQ(m.identity.member.role, NodeRole::Gateway);
  EXPECT_EQ(m.identity.lifecycle_state, NodeLifecycleState::Unconfigured);
  EXPECT_EQ(m.membership.source, MembershipSource::LocalDefault);
  EXPECT_TRUE(m.membership.members.empty());
  EXPECT_TRUE(m.placement.placements.empty());
  EXPECT_TRUE(m.capabilities.local_only && m.capabilities.future_distributed_execution_required &&
              m.capabilities.scatter_gather_simulated);
  // The single check covers all three flags: one that is set makes the whole expression true.
  EXPECT_FALSE(m.degraded || m.cluster_aware || m.metrics_simulated);

  const RoutingDiagnostics r = RoutingDiagnostics::initial();
  EXPECT_EQ(r.plan_id, "embedded.initial");
  EXPECT_EQ(r.roles, std::vector<NodeRole>{NodeRole::Gateway});
  EXPECT_EQ(r.reason, StableDiagnosticCode::PlanningInputUnavailable);

  EXPECT_EQ(name_of(StableDiagnosticCode::SingleResolvedTarget), "single_resolved_target");
  EXPECT_EQ(name_of(StableDiagnosticCode::MetadataCommitted), "metadata_committed");
  EXPECT_EQ(name_of(StableDiagnosticCode::PlanningInputUnavailable), "planning_input_unavailable");
  EXPECT_EQ(name_of(ExclusionReason::PlacementStale), "placement_stale");
  EXPECT_EQ(name_of(RoutingDecision::FutureDistributedExecutionRequired), "future_distributed_execution_required");
  EXPECT_EQ(name_of(NodeLifecycleState::Unreachable), "unreachable");
  // The number is pinned as well as the name, so an enumerator inserted or moved ahead of
  // MetadataCommitted without an explicit value makes this fail.
  EXPECT_EQ(static_cast<int>(StableDiagnosticCode::MetadataCommitted), 23);
}

// The plan id and the epoch are the caller's and come back unchanged, while the role and the
// reason agree with RoutingDiagnostics::initial().
TEST(EmbeddedRoutingRulesTest, FailureRecord) {
  const auto r = routing_failure(ClusterManager::initial(), "embedded.statement.3", 5);
  EXPECT_EQ(r.plan_id, "embedded.statement.3");
  EXPECT_EQ(r.roles, std::vector<NodeRole>{NodeRole::Gateway});
  EXPECT_EQ(r.update_epoch, 5u);
  EXPECT_EQ(r.decision, RoutingDecision::LocalOnly);
  EXPECT_EQ(r.reason, StableDiagnosticCode::PlanningInputUnavailable);
}

}  // namespace
}  // namespace quivel_embedded
