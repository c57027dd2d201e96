/*
 * Works out a routing record from a statement's table references, the catalog snapshot and the
 * manager's members and placements. route_query drops duplicate references and passes the rest to
 * route_reference, which adds targets, exclusions, roles and problem flags to one shared
 * Collected. The lists of targets are then sorted, the distinct nodes counted, and the count and
 * flags turned into a decision and a reason. Nothing is kept between calls and the manager is only
 * read.
 */
#include "embedded/cluster_state.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace quivel_embedded {

namespace {

// Uses the enumerator's value as the index, so each name array must follow its enumeration's
// order. A value past the end gives "unknown". The views point at string literals and so outlive
// the temporary arrays passed in.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("unknown");
}

// Position is meaning: RetryScheduled has the value 12 and takes element 12, "retry_scheduled".
// With the size fixed at 24, leaving out a string would still compile, shifting the later names
// and ending in an empty one.
constexpr std::array<std::string_view, 24> kDiagnosticCodes = {
    "single_resolved_target",
    "placement_absent",
    "placement_stale",
    "placement_target_ineligible",
    "mixed_placement_fallback",
    "future_distributed_execution_required",
    "scatter_gather_simulated",
    "murrel_unavailable",
    "membership_source_unavailable",
    "invalid_node_identity",
    "conflicting_node_identity",
    "planning_input_unavailable",
    "retry_scheduled",
    "retry_exhausted",
    "sub_request_cancelled",
    "duplicate_request",
    "request_conflict",
    "stale_metadata_version",
    "unauthorized",
    "invalid_range",
    "range_coverage_incomplete",
    "schema_owner_required",
    "operation_pending",
    "metadata_committed",
};

// The codes one statement's references collected.
struct Codes {
  // These flags are only ever raised, so several can be set after a statement with many tables;
  // route_query ranks them.
  bool absent = false;
  bool stale = false;
  bool ineligible = false;
};

// Keeps the order of first appearance, which the record's roles retain because they are not sorted
// afterwards.
template <class T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

const CatalogTableRef* find_exact(const CatalogTableSnapshot& snapshot, std::string_view name) {
  for (const auto& t : snapshot.tables) {
    if (t.qualified_name == name) return &t;
  }
  return nullptr;
}

const MemberStatus* find_member(const MembershipView& membership, std::string_view node_id) {
  for (const auto& m : membership.members) {
    if (m.identity.node_id == node_id) return &m;
  }
  return nullptr;
}

struct Collected {
  std::vector<NodeRole> roles;
  std::vector<RoutingTarget> targets;
  std::vector<ExcludedRoutingTarget> excluded;
  Codes codes;
};

// Finds the one current placement of the referenced table and sorts its targets into usable and
// excluded. Without a current placement, it tells a table with only outdated placements from one
// with none.
void route_reference(const ClusterManager& manager, const CatalogTableSnapshot& snapshot,
                     const QueryTableReference& ref, Collected& out) {
  const CatalogTableRef* table = find_exact(snapshot, ref.table_ref);
  const auto& placements = manager.placement.placements;
  if (table == nullptr || placements.empty()) {
    out.codes.absent = true;
    return;
  }
  const PlacementMetadata* active = nullptr;
  for (const auto& p : placements) {
    // Name and id must both match the snapshot, so a placement for the same name under another id
    // is not current. The first match wins.
    if (p.table_ref == ref.table_ref && p.table_id == table->table_id &&
        p.lifecycle_state == PlacementLifecycleState::Active) {
      active = &p;
      break;
    }
  }
  if (active != nullptr) {
    bool eligible = false;
    for (const auto& target : active->targets) {
      if (target.table_ref != ref.table_ref || target.table_id != table->table_id) continue;
      const MemberStatus* member = find_member(manager.membership, target.node_id);
      // Recorded before the eligibility tests, so the roles can include that of a member whose
      // target is excluded.
      if (member != nullptr) push_unique(out.roles, member->identity.role);
      if (member == nullptr) {
        push_unique(out.excluded, ExcludedRoutingTarget{target, ExclusionReason::MemberUnknown});
      } else if (member->derived_state != NodeLifecycleState::Active) {
        // State is tested before role: an inactive gateway is reported as MemberInactive, not
        // RoleNotWorker.
        push_unique(out.excluded, ExcludedRoutingTarget{target, ExclusionReason::MemberInactive});
      } else if (member->identity.role != NodeRole::Worker) {
        push_unique(out.excluded, ExcludedRoutingTarget{target, ExclusionReason::RoleNotWorker});
      } else {
        push_unique(out.targets, target);
        eligible = true;
      }
    }
    // One eligible target is enough to avoid this flag; an active placement with no targets raises
    // it. Outdated placements of the table are not looked at once an active one was found.
    if (!eligible) out.codes.ineligible = true;
    return;
  }
  bool any_stale = false;
  for (const auto& p : placements) {
    if (p.table_ref != ref.table_ref) continue;
    if (p.table_id == table->table_id && p.lifecycle_state == PlacementLifecycleState::Active) continue;
    any_stale = true;
    for (const auto& target : p.targets) {
      // Compares the name alone, since a differing id may be the very reason the placement is
      // outdated.
      if (target.table_ref == ref.table_ref) {
        push_unique(out.excluded, ExcludedRoutingTarget{target, ExclusionReason::PlacementStale});
      }
    }
  }
  // If the snapshot gives the table id 9 and its only placement carries id 7, the result is stale;
  // with no placement of that name it is absent.
  if (any_stale) {
    out.codes.stale = true;
  } else {
    out.codes.absent = true;
  }
}

}  // namespace

std::string_view name_of(NodeRole v) { return pick(std::array<std::string_view, 2>{"gateway", "worker"}, v); }
std::string_view name_of(NodeLifecycleState v) {
  return pick(std::array<std::string_view, 5>{"unconfigured", "joining", "active", "leaving", "unreachable"}, v);
}
std::string_view name_of(ReachabilityState v) {
  return pick(std::array<std::string_view, 3>{"alive", "suspect", "dead"}, v);
}
std::string_view name_of(MembershipSource v) {
  return pick(std::array<std::string_view, 4>{"local_default", "persisted", "murrel", "simulated"}, v);
}
std::string_view name_of(PlacementLifecycleState v) {
  return pick(std::array<std::string_view, 3>{"active", "stale", "tombstoned"}, v);
}
std::string_view name_of(MetricsSource v) {
  return pick(std::array<std::string_view, 2>{"live_status_surface", "simulated_harness"}, v);
}
std::string_view name_of(RoutingDecision v) {
  return pick(std::array<std::string_view, 3>{"local_only", "future_distributed_execution_required",
                                              "scatter_gather_simulated"},
              v);
}
std::string_view name_of(ExclusionReason v) {
  return pick(std::array<std::string_view, 4>{"member_inactive", "member_unknown", "role_not_worker", "placement_stale"},
              v);
}
std::string_view name_of(StableDiagnosticCode v) { return pick(kDiagnosticCodes, v); }

ClusterManager ClusterManager::initial() {
  ClusterManager m;
  m.identity.member.node_id = "local";
  m.identity.member.role = NodeRole::Gateway;
  m.identity.lifecycle_state = NodeLifecycleState::Unconfigured;
  return m;
}

RoutingDiagnostics RoutingDiagnostics::initial() {
  RoutingDiagnostics r;
  r.plan_id = "embedded.initial";
  r.roles = {NodeRole::Gateway};
  return r;
}

// Each entry is tried both ways before the next, so an earlier match on the last part beats a
// later exact one. Only the text after the last dot is compared: with "a.b.t" listed, "t" resolves
// to it, but "b.t" becomes "default.default.b.t".
std::string resolve_table_ref(const CatalogTableSnapshot& snapshot, std::string_view name) {
  for (const auto& t : snapshot.tables) {
    const std::string_view q = t.qualified_name;
    if (q == name) return t.qualified_name;
    const auto dot = q.rfind('.');
    if (dot != std::string_view::npos && q.substr(dot + 1) == name) return t.qualified_name;
  }
  std::string fallback = "default.default.";
  fallback += name;
  return fallback;
}

void sort_targets(std::vector<RoutingTarget>& targets) { std::stable_sort(targets.begin(), targets.end()); }

void sort_excluded_targets(std::vector<ExcludedRoutingTarget>& targets) {
  std::stable_sort(targets.begin(), targets.end());
}

RoutingDiagnostics route_query(const ClusterManager& manager, const QueryRoutingRequest& request) {
  std::vector<QueryTableReference> refs;
  refs.reserve(request.references.size());
  // References that differ only in access or source are both routed, but their identical targets
  // and exclusions still merge in Collected.
  for (const auto& r : request.references) push_unique(refs, r);

  Collected collected;
  for (const auto& ref : refs) route_reference(manager, request.snapshot, ref, collected);
  sort_targets(collected.targets);
  sort_excluded_targets(collected.excluded);
  // Counts nodes rather than targets: three shards on one node count as one. The views borrow from
  // the collected targets, so the count is taken before those are moved into the record.
  std::unordered_set<std::string_view> nodes;
  for (const auto& t : collected.targets) nodes.insert(t.node_id);
  const std::size_t n = nodes.size();

  RoutingDiagnostics r;
  r.plan_id = request.plan_id;
  r.roles = std::move(collected.roles);
  r.targets = std::move(collected.targets);
  r.excluded_targets = std::move(collected.excluded);
  r.update_epoch =
      std::max({manager.placement.update_epoch, manager.membership.update_epoch, request.snapshot.update_epoch});
  r.schema_version = 1;
  const Codes& codes = collected.codes;
  // When several flags are set, ineligible outranks stale and stale outranks absent.
  if (codes.ineligible) {
    r.reason = StableDiagnosticCode::PlacementTargetIneligible;
  } else if (codes.stale) {
    r.reason = StableDiagnosticCode::PlacementStale;
  } else if (codes.absent) {
    // Mixed means that one table had no placement while another resolved to a node.
    r.reason = n > 0 ? StableDiagnosticCode::MixedPlacementFallback : StableDiagnosticCode::PlacementAbsent;
  } else if (n == 0) {
    // Every routed reference either adds a target or raises a flag, so this is reached only by a
    // statement with no table references.
    r.reason = StableDiagnosticCode::PlanningInputUnavailable;
  } else if (n == 1) {
    r.reason = StableDiagnosticCode::SingleResolvedTarget;
  } else {
    r.reason = StableDiagnosticCode::FutureDistributedExecutionRequired;
  }
  // Two or more nodes override whatever reason was chosen above: if one table resolves to nodes a
  // and b and another is stale, the reason is FutureDistributedExecutionRequired, and the stale
  // targets show only among the exclusions.
  if (n >= 2) {
    r.decision = RoutingDecision::FutureDistributedExecutionRequired;
    r.reason = StableDiagnosticCode::FutureDistributedExecutionRequired;
  } else {
    r.decision = RoutingDecision::LocalOnly;
  }
  return r;
}

RoutingDiagnostics routing_failure(const ClusterManager& manager, std::string plan_id, std::uint64_t generation) {
  RoutingDiagnostics r;
  r.plan_id = std::move(plan_id);
  r.roles = {manager.identity.member.role};
  // Takes the later of the given generation and the node's own epoch, so 7 and 0 give 7; unlike
  // route_query, it ignores the membership and placement epochs.
  r.update_epoch = std::max(generation, manager.identity.update_epoch);
  r.schema_version = 1;
  r.decision = RoutingDecision::LocalOnly;
  r.reason = StableDiagnosticCode::PlanningInputUnavailable;
  return r;
}

}  // namespace quivel_embedded
