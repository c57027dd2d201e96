// The orders a routing record holds its targets in: bytewise node ids and
// table references, an absent shard or range first, reasons by ordinal,
// and equal entries in the order routing produced them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded/cluster_state.h"

namespace quivel_embedded {
namespace {

// Hands deliberately unordered routing targets to sort_targets and sort_excluded_targets and
// compares the result with an order written out by hand, then checks that route_query stores its
// targets in the same order. This helper fills in table t, id 1 and no shard or range, so a test
// spells out only the fields it is about. Comparing through nodes_of looks at the node order
// alone, while comparing whole vectors also catches a wrong table, shard or range.
RoutingTarget target(std::string node, std::string table = "t", std::uint32_t id = 1,
                     std::optional<std::string> shard = {}, std::optional<std::string> range = {}) {
  return RoutingTarget{std::move(node), std::move(table), id, std::move(shard), std::move(range)};
}

std::vector<std::string> nodes_of(const std::vector<RoutingTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.node_id);
  return out;
}

TEST(RoutingOrderTest, NodeIdsCompareAsBytes) {
  // Upper case before lower case, a prefix before its extensions, a byte
  // above 0x7f after every ASCII byte.
  std::vector<RoutingTarget> targets = {target("b"), target("a\xc3\xa9"), target("ab"), target("a"), target("B"),
                                        target("A"), target("az")};
  sort_targets(targets);
  // The second byte decides between az and the last of the a names: 0x7a against 0xc3. Compared as
  // signed char, 0xc3 would be negative and land before ab. The first byte still outweighs it, so
  // b comes last.
  EXPECT_EQ(nodes_of(targets), (std::vector<std::string>{"A", "B", "a", "ab", "az", "a\xc3\xa9", "b"}));
}

TEST(RoutingOrderTest, KeysDecideInTurn) {
  std::vector<RoutingTarget> targets = {
      target("n", "u", 1),           target("n", "t", 2),
      target("n", "t", 1, "s2"),     target("n", "t", 1, "s1"),
      target("n", "t", 1),           target("n", "t", 1, "s1", "r1"),
      target("m", "z", 9, "s9", "r9"),
  };
  sort_targets(targets);
  // The keys weigh in the order node, table name, table id, shard, range. The m target leads
  // although its other fields are the largest, and t with id 2 precedes u with id 1 because the
  // name is compared before the id.
  const std::vector<RoutingTarget> expected = {
      target("m", "z", 9, "s9", "r9"), target("n", "t", 1),           target("n", "t", 1, "s1"),
      target("n", "t", 1, "s1", "r1"), target("n", "t", 1, "s2"),     target("n", "t", 2),
      target("n", "u", 1),
  };
  EXPECT_EQ(targets, expected);
}

TEST(RoutingOrderTest, TableIdsCompareAsNumbers) {
  // As text, 10 would come before 9, and as a signed 32-bit number 0xffffffff would be -1 and come
  // first, so these three values catch both mistakes.
  std::vector<RoutingTarget> targets = {target("n", "t", 10), target("n", "t", 9), target("n", "t", 0xffffffffu)};
  sort_targets(targets);
  EXPECT_EQ(targets[0].table_id, 9u);
  EXPECT_EQ(targets[1].table_id, 10u);
  EXPECT_EQ(targets[2].table_id, 0xffffffffu);
}

TEST(RoutingOrderTest, EqualTargetsAreKept) {
  std::vector<RoutingTarget> targets = {target("b"), target("a"), target("b"), target("a")};
  sort_targets(targets);
  // Sorting drops no duplicates: both a and both b are still there.
  EXPECT_EQ(nodes_of(targets), (std::vector<std::string>{"a", "a", "b", "b"}));
}

TEST(RoutingOrderTest, ExcludedTargetsByTargetThenReasonOrdinal) {
  std::vector<ExcludedRoutingTarget> excluded = {
      {target("b"), ExclusionReason::MemberInactive},   {target("a"), ExclusionReason::PlacementStale},
      {target("a"), ExclusionReason::RoleNotWorker},    {target("a"), ExclusionReason::MemberInactive},
      {target("a"), ExclusionReason::MemberUnknown},    {target("a", "t", 1, "s"), ExclusionReason::MemberInactive},
  };
  sort_excluded_targets(excluded);
  // The reason only decides between equal targets. The a with shard s follows the four plain ones
  // although its reason, MemberInactive, is the one that sorts first among them.
  const std::vector<ExcludedRoutingTarget> expected = {
      {target("a"), ExclusionReason::MemberInactive}, {target("a"), ExclusionReason::MemberUnknown},
      {target("a"), ExclusionReason::RoleNotWorker},  {target("a"), ExclusionReason::PlacementStale},
      {target("a", "t", 1, "s"), ExclusionReason::MemberInactive}, {target("b"), ExclusionReason::MemberInactive},
  };
  EXPECT_EQ(excluded, expected);
}

// A routed statement's record holds its targets sorted, whatever order the
// placement lists them in.
TEST(RoutingOrderTest, RouteQueryStoresTargetsSorted) {
  ClusterManager m = ClusterManager::initial();
  // All three nodes are active workers, so the four targets end up in the record's targets and the
  // test can look at their order alone.
  for (const char* node : {"w2", "W1", "w1"}) {
    MemberStatus s;
    s.identity.node_id = node;
    s.identity.role = NodeRole::Worker;
    s.derived_state = NodeLifecycleState::Active;
    m.membership.members.push_back(s);
  }
  PlacementMetadata p;
  p.table_ref = "default.default.t";
  p.table_id = 1;
  p.targets = {target("w2", "default.default.t", 1, "s1"), target("w1", "default.default.t", 1, "s2"),
               target("w1", "default.default.t", 1), target("W1", "default.default.t", 1, "s1")};
  m.placement.placements = {p};
  QueryRoutingRequest request;
  request.plan_id = "embedded.statement.0";
  // Name and id agree with the placement above, which ties the request's table to it.
  request.snapshot.tables = {{"default.default.t", 1}};
  request.references = {QueryTableReference{"default.default.t", 0, 0}};
  const RoutingDiagnostics r = route_query(m, request);
  const std::vector<RoutingTarget> expected = {
      target("W1", "default.default.t", 1, "s1"), target("w1", "default.default.t", 1),
      target("w1", "default.default.t", 1, "s2"), target("w2", "default.default.t", 1, "s1")};
  EXPECT_EQ(r.targets, expected);
}

}  // namespace
}  // namespace quivel_embedded
