#pragma once

// The embedded database seen as a cluster: one gateway node called "local"
// with no members and no placements, and the routing record of the most
// recently routed statement. Nothing here talks to another process; the
// records exist so that the Python cluster and routing reports describe
// what a distributed deployment would do with each statement. The rules
// that pick targets from members and placements are complete all the same,
// so a state with members and placements routes as such a deployment would.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_embedded {

// Every enumeration below is stored as one byte whose value is its position.
enum class NodeRole : std::uint8_t { Gateway = 0, Worker = 1 };
enum class NodeLifecycleState : std::uint8_t { Unconfigured = 0, Joining = 1, Active = 2, Leaving = 3, Unreachable = 4 };
enum class ReachabilityState : std::uint8_t { Alive = 0, Suspect = 1, Dead = 2 };
enum class MembershipSource : std::uint8_t { LocalDefault = 0, Persisted = 1, Murrel = 2, Simulated = 3 };
enum class PlacementLifecycleState : std::uint8_t { Active = 0, Stale = 1, Tombstoned = 2 };
enum class MetricsSource : std::uint8_t { LiveStatusSurface = 0, SimulatedHarness = 1 };
enum class RoutingDecision : std::uint8_t {
  LocalOnly = 0,
  FutureDistributedExecutionRequired = 1,
  ScatterGatherSimulated = 2,
};
enum class ExclusionReason : std::uint8_t { MemberInactive = 0, MemberUnknown = 1, RoleNotWorker = 2, PlacementStale = 3 };
enum class StableDiagnosticCode : std::uint8_t {
  SingleResolvedTarget = 0,
  PlacementAbsent,
  PlacementStale,
  PlacementTargetIneligible,
  MixedPlacementFallback,
  FutureDistributedExecutionRequired,
  ScatterGatherSimulated,
  MurrelUnavailable,
  MembershipSourceUnavailable,
  InvalidNodeIdentity,
  ConflictingNodeIdentity,
  PlanningInputUnavailable,
  RetryScheduled,
  RetryExhausted,
  SubRequestCancelled,
  DuplicateRequest,
  RequestConflict,
  StaleMetadataVersion,
  Unauthorized,
  InvalidRange,
  RangeCoverageIncomplete,
  SchemaOwnerRequired,
  OperationPending,
  MetadataCommitted,
};

// The names the reports show: "gateway", "placement_absent" and so on.
std::string_view name_of(NodeRole v);
std::string_view name_of(NodeLifecycleState v);
std::string_view name_of(ReachabilityState v);
std::string_view name_of(MembershipSource v);
std::string_view name_of(PlacementLifecycleState v);
std::string_view name_of(MetricsSource v);
std::string_view name_of(RoutingDecision v);
std::string_view name_of(ExclusionReason v);
std::string_view name_of(StableDiagnosticCode v);

struct MemberIdentity {
  std::string node_id;
  std::optional<std::string> cluster_id;
  std::optional<std::string> advertised_endpoint;
  NodeRole role = NodeRole::Gateway;
  friend bool operator==(const MemberIdentity&, const MemberIdentity&) = default;
};

// The node's own identity.
struct ClusterIdentity {
  MemberIdentity member;
  NodeLifecycleState lifecycle_state = NodeLifecycleState::Unconfigured;
  std::uint32_t metadata_schema_version = 1;
  std::uint64_t update_epoch = 0;
  friend bool operator==(const ClusterIdentity&, const ClusterIdentity&) = default;
};

struct MemberStatus {
  MemberIdentity identity;
  std::optional<ReachabilityState> raw_reachability_state;
  NodeLifecycleState derived_state = NodeLifecycleState::Unconfigured;
  std::optional<std::string> transition_reason;
  friend bool operator==(const MemberStatus&, const MemberStatus&) = default;
};

struct MembershipView {
  std::uint32_t schema_version = 1;
  std::uint64_t update_epoch = 0;
  MembershipSource source = MembershipSource::LocalDefault;
  std::vector<MemberStatus> members;
  friend bool operator==(const MembershipView&, const MembershipView&) = default;
};

struct LogicalShard {
  std::string shard_id;
  std::vector<std::string> target_node_ids;
  friend bool operator==(const LogicalShard&, const LogicalShard&) = default;
};

struct LogicalRange {
  std::string range_id;
  std::optional<std::string> start_bound;
  std::optional<std::string> end_bound;
  std::vector<std::string> target_node_ids;
  friend bool operator==(const LogicalRange&, const LogicalRange&) = default;
};

// One node serving one shard or range of a table. Ordered by node, table
// reference (both bytewise), table id, shard and range, an absent id first.
struct RoutingTarget {
  std::string node_id;
  std::string table_ref;
  std::uint32_t table_id = 0;
  std::optional<std::string> shard_id;
  std::optional<std::string> range_id;
  friend bool operator==(const RoutingTarget&, const RoutingTarget&) = default;
  friend auto operator<=>(const RoutingTarget&, const RoutingTarget&) = default;
};

// Ordered by target, then reason.
struct ExcludedRoutingTarget {
  RoutingTarget target;
  ExclusionReason reason = ExclusionReason::MemberInactive;
  friend bool operator==(const ExcludedRoutingTarget&, const ExcludedRoutingTarget&) = default;
  friend auto operator<=>(const ExcludedRoutingTarget&, const ExcludedRoutingTarget&) = default;
};

struct PlacementMetadata {
  std::string table_ref;
  std::uint32_t table_id = 0;
  PlacementLifecycleState lifecycle_state = PlacementLifecycleState::Active;
  std::vector<LogicalShard> shards;
  std::vector<LogicalRange> ranges;
  std::vector<RoutingTarget> targets;
  std::uint32_t schema_version = 1;
  std::uint64_t update_epoch = 0;
  friend bool operator==(const PlacementMetadata&, const PlacementMetadata&) = default;
};

struct PlacementView {
  std::uint32_t schema_version = 1;
  std::uint64_t update_epoch = 0;
  std::vector<PlacementMetadata> placements;
  friend bool operator==(const PlacementView&, const PlacementView&) = default;
};

struct MemberMetricsSummary {
  std::string node_id;
  MetricsSource source = MetricsSource::LiveStatusSurface;
  std::optional<double> latency_ms;
  std::optional<double> load;
  std::optional<std::uint64_t> error_count;
  friend bool operator==(const MemberMetricsSummary&, const MemberMetricsSummary&) = default;
};

struct ClusterDiagnostic {
  StableDiagnosticCode code = StableDiagnosticCode::PlanningInputUnavailable;
  std::string message;
  std::string remediation;
  bool degraded = false;
  friend bool operator==(const ClusterDiagnostic&, const ClusterDiagnostic&) = default;
};

struct RoutingCapabilities {
  bool local_only = true;
  bool future_distributed_execution_required = true;
  bool scatter_gather_simulated = true;
  friend bool operator==(const RoutingCapabilities&, const RoutingCapabilities&) = default;
};

// The node and its view of the cluster. An embedded database keeps the
// initial value for its whole life.
struct ClusterManager {
  ClusterIdentity identity;
  MembershipView membership;
  PlacementView placement;
  std::vector<MemberMetricsSummary> member_metrics;
  bool metrics_simulated = false;
  std::vector<ClusterDiagnostic> diagnostics;
  bool cluster_aware = false;
  RoutingCapabilities capabilities;
  bool degraded = false;

  // Node "local", a gateway, unconfigured; no members, no placements.
  static ClusterManager initial();
  friend bool operator==(const ClusterManager&, const ClusterManager&) = default;
};

struct RetrySummary {
  std::uint32_t max_attempts = 0;
  std::uint64_t max_backoff_ms = 0;
  std::optional<std::string> cancellation_state;
  friend bool operator==(const RetrySummary&, const RetrySummary&) = default;
};

// The routing record of one statement.
struct RoutingDiagnostics {
  std::string plan_id;
  std::vector<NodeRole> roles;
  std::vector<RoutingTarget> targets;                   // sorted
  std::vector<ExcludedRoutingTarget> excluded_targets;  // sorted
  std::optional<RetrySummary> retry_summary;
  std::uint64_t update_epoch = 0;
  std::uint32_t schema_version = 1;
  RoutingDecision decision = RoutingDecision::LocalOnly;
  StableDiagnosticCode reason = StableDiagnosticCode::PlanningInputUnavailable;

  // "embedded.initial": the record a database holds before its first routed statement.
  static RoutingDiagnostics initial();
  friend bool operator==(const RoutingDiagnostics&, const RoutingDiagnostics&) = default;
};

// ---- routing one statement ----

// One table as the catalog lists it: "{catalog}.{namespace}.{name}" and its id.
struct CatalogTableRef {
  std::string qualified_name;
  std::uint32_t table_id = 0;
  friend bool operator==(const CatalogTableRef&, const CatalogTableRef&) = default;
};

struct CatalogTableSnapshot {
  std::vector<CatalogTableRef> tables;  // in the catalog's listing order
  std::uint64_t update_epoch = 0;
  std::uint32_t schema_version = 1;
  friend bool operator==(const CatalogTableSnapshot&, const CatalogTableSnapshot&) = default;
};

// One table the statement reads or writes, by qualified name, with the
// access class and source the plan walk gave it.
struct QueryTableReference {
  std::string table_ref;
  std::uint8_t access = 0;
  std::uint8_t source = 0;
  friend bool operator==(const QueryTableReference&, const QueryTableReference&) = default;
};

struct QueryRoutingRequest {
  std::string plan_id;
  CatalogTableSnapshot snapshot;
  std::vector<QueryTableReference> references;
  friend bool operator==(const QueryRoutingRequest&, const QueryRoutingRequest&) = default;
};

// A request worked out for one statement position of a kept plan, in the
// database generation it was worked out in.
struct KeptRouting {
  std::size_t index = 0;
  QueryRoutingRequest request;
};

struct EmbeddedClusterState {
  ClusterManager manager = ClusterManager::initial();
  RoutingDiagnostics last = RoutingDiagnostics::initial();
  // The request `last` was routed from, when it was: the same request
  // routes the same again, so a statement run over and over routes once.
  std::optional<QueryRoutingRequest> routed;
};

// The qualified name a plan's table name stands for: the first snapshot
// entry whose qualified name is the name or ends in it after a dot, else
// "default.default.{name}".
std::string resolve_table_ref(const CatalogTableSnapshot& snapshot, std::string_view name);

// The orders a routing record holds its targets in: stable sorts, so that
// entries that compare equal keep the order routing produced them in.
void sort_targets(std::vector<RoutingTarget>& targets);
void sort_excluded_targets(std::vector<ExcludedRoutingTarget>& targets);

// The record of a request: its references resolved already, duplicates
// (same name, access and source) counted once, each routed to the
// placements and members of `manager`.
RoutingDiagnostics route_query(const ClusterManager& manager, const QueryRoutingRequest& request);

// The record of a statement that could not be routed: the local node's
// role, no targets, "planning_input_unavailable".
RoutingDiagnostics routing_failure(const ClusterManager& manager, std::string plan_id, std::uint64_t generation);

}  // namespace quivel_embedded
