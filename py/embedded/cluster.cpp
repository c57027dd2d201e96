// Database.cluster_status and Database.routing_diagnostics: the database's
// local cluster view and the routing record of its latest routed statement
// as plain nested dicts. Both copy what they show under the cluster state's
// read lock (inside the engine call) and build every Python object after it
// is released; they keep the interpreter lock throughout, since the copy is
// short and the rest is object building. Keys are inserted in a fixed
// order, an absent optional value is present as None, and lists are never
// None, so callers may compare whole dicts.

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "embedded/cluster_status.h"
#include "py/embedded/database.h"
#include "py/error.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
namespace qe = quivel_embedded;
using error::checked;

// The explicit length carries a view through whole even when it has no terminator or holds a zero
// byte. Bytes that are not valid UTF-8 make the Python call fail.
nb::object str_of(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Unsigned conversion keeps values above the signed 64-bit range positive: 2^64 - 1 arrives as
// 18446744073709551615, not -1.
nb::object int_of(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// Py_True and Py_False are borrowed here, so the handle must take a reference of its own; stealing
// one would release a reference this code never owned.
nb::object bool_of(bool value) { return nb::borrow(value ? Py_True : Py_False); }

// The text comes from the name_of overload for E, so an enum without one fails to compile instead
// of reaching Python as a number.
template <class E>
nb::object enum_str(E value) {
  return str_of(qe::name_of(value));
}

// The dict takes its own references, so callers may pass temporaries. Setting a key a second time
// would replace its value but leave it at its first position.
void set(nb::dict& dict, const char* key, const nb::object& value) {
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) error::throw_current();
}

void append(nb::list& list, const nb::object& value) {
  if (PyList_Append(list.ptr(), value.ptr()) != 0) error::throw_current();
}

// Keeps the order of the vector, and an empty vector gives an empty list. If a conversion throws
// halfway, the handle releases the partly filled list.
template <class T, class Convert>
nb::list list_of(const std::vector<T>& items, Convert&& convert) {
  nb::list list;
  for (const T& item : items) append(list, convert(item));
  return list;
}

// Only an absent value becomes None; a string that is present but empty stays an empty str, so
// callers can tell the two apart.
void set_optional_str(nb::dict& dict, const char* key, const std::optional<std::string>& value) {
  set(dict, key, value ? str_of(*value) : nb::none());
}

// A present 0.0 is written as 0.0, so a measured zero does not look like a missing measurement.
void set_optional_f64(nb::dict& dict, const char* key, const std::optional<double>& value) {
  set(dict, key, value ? checked(PyFloat_FromDouble(*value)) : nb::none());
}

nb::list node_ids_to_py(const std::vector<std::string>& ids) {
  return list_of(ids, [](const std::string& id) { return str_of(id); });
}

// Both placement entries and the routing record use this form, so a change of keys here shows in
// both public dicts.
nb::object routing_target_to_py(const qe::RoutingTarget& target) {
  nb::dict d;
  set(d, "node_id", str_of(target.node_id));
  set(d, "table_ref", str_of(target.table_ref));
  set(d, "table_id", int_of(target.table_id));
  // The shard and the range are independent of each other: a target with a shard but no range has
  // its shard_id as text and range_id as None, with both keys present.
  set_optional_str(d, "shard_id", target.shard_id);
  set_optional_str(d, "range_id", target.range_id);
  return d;
}

nb::list routing_targets_to_py(const std::vector<qe::RoutingTarget>& targets) {
  return list_of(targets, routing_target_to_py);
}

// The four identity keys of a member, which the node's own identity extends.
void set_member_identity(nb::dict& d, const qe::MemberIdentity& identity) {
  set(d, "node_id", str_of(identity.node_id));
  set_optional_str(d, "cluster_id", identity.cluster_id);
  set_optional_str(d, "advertised_endpoint", identity.advertised_endpoint);
  set(d, "role", enum_str(identity.role));
}

// The member's four keys are written first and flat into the same dict, followed by the node's
// three; member_to_py instead nests those four under a key of their own.
nb::object identity_to_py(const qe::ClusterIdentity& identity) {
  nb::dict d;
  set_member_identity(d, identity.member);
  set(d, "lifecycle_state", enum_str(identity.lifecycle_state));
  set(d, "metadata_schema_version", int_of(identity.metadata_schema_version));
  set(d, "update_epoch", int_of(identity.update_epoch));
  return d;
}

// The raw state is optional while the derived state is always written, so a member with no raw
// reachability still reports a derived_state beside a None.
nb::object member_to_py(const qe::MemberStatus& member) {
  nb::dict identity;
  set_member_identity(identity, member.identity);
  nb::dict d;
  set(d, "identity", identity);
  set(d, "raw_reachability_state",
      member.raw_reachability_state ? enum_str(*member.raw_reachability_state) : nb::none());
  set(d, "derived_state", enum_str(member.derived_state));
  set_optional_str(d, "transition_reason", member.transition_reason);
  return d;
}

// The version and epoch here are the membership's own fields; the snapshot's top-level
// schema_version is read separately and need not be equal.
nb::object membership_to_py(const qe::MembershipView& membership) {
  nb::dict d;
  set(d, "schema_version", int_of(membership.schema_version));
  set(d, "update_epoch", int_of(membership.update_epoch));
  set(d, "source", enum_str(membership.source));
  set(d, "members", list_of(membership.members, member_to_py));
  return d;
}

nb::object shard_to_py(const qe::LogicalShard& shard) {
  nb::dict d;
  set(d, "shard_id", str_of(shard.shard_id));
  set(d, "target_node_ids", node_ids_to_py(shard.target_node_ids));
  return d;
}

// An absent bound becomes None and a present one is passed on as its stored text, without being
// parsed or compared with the other bound.
nb::object range_to_py(const qe::LogicalRange& range) {
  nb::dict d;
  set(d, "range_id", str_of(range.range_id));
  set_optional_str(d, "start_bound", range.start_bound);
  set_optional_str(d, "end_bound", range.end_bound);
  set(d, "target_node_ids", node_ids_to_py(range.target_node_ids));
  return d;
}

// Each entry carries its own version and epoch besides those of the placement around it. Shards,
// ranges and targets are written side by side, each as an empty list when there are none.
nb::object placement_entry_to_py(const qe::PlacementMetadata& placement) {
  nb::dict d;
  set(d, "schema_version", int_of(placement.schema_version));
  set(d, "update_epoch", int_of(placement.update_epoch));
  set(d, "table_ref", str_of(placement.table_ref));
  set(d, "table_id", int_of(placement.table_id));
  set(d, "lifecycle_state", enum_str(placement.lifecycle_state));
  set(d, "shards", list_of(placement.shards, shard_to_py));
  set(d, "ranges", list_of(placement.ranges, range_to_py));
  set(d, "targets", routing_targets_to_py(placement.targets));
  return d;
}

nb::object placement_to_py(const qe::ClusterStatusSnapshot& snapshot) {
  nb::dict d;
  set(d, "schema_version", int_of(snapshot.placement.schema_version));
  set(d, "update_epoch", int_of(snapshot.placement.update_epoch));
  set(d, "placements", list_of(snapshot.placement.placements, placement_entry_to_py));
  return d;
}

nb::object routing_capabilities_to_py(const qe::ClusterStatusSnapshot& snapshot) {
  nb::dict d;
  set(d, "local_only", bool_of(snapshot.capabilities.local_only));
  set(d, "future_distributed_execution_required", bool_of(snapshot.capabilities.future_distributed_execution_required));
  set(d, "scatter_gather_simulated", bool_of(snapshot.capabilities.scatter_gather_simulated));
  return d;
}

// The error count is tested for presence, not for zero: a count of 0 is written as 0, and only a
// missing one as None.
nb::object member_metrics_to_py(const qe::MemberMetricsSummary& metrics) {
  nb::dict d;
  set(d, "node_id", str_of(metrics.node_id));
  set(d, "source", enum_str(metrics.source));
  set_optional_f64(d, "latency_ms", metrics.latency_ms);
  set_optional_f64(d, "load", metrics.load);
  set(d, "error_count", metrics.error_count ? int_of(*metrics.error_count) : nb::none());
  return d;
}

// The source appears at two levels, once for the summary and once inside each member, and each is
// taken from its own field.
nb::object metrics_summary_to_py(const qe::ClusterMetricsSummary& summary) {
  nb::dict d;
  set(d, "source", enum_str(summary.source));
  set(d, "members", list_of(summary.members, member_metrics_to_py));
  return d;
}

// The returned view points at a string literal, so it stays valid after the call. The status and
// its cluster_control entry both take their mode from here, which keeps them in agreement.
std::string_view mode_of(bool cluster_aware) { return cluster_aware ? "cluster_aware" : "single_node"; }

// An embedded database never manages a cluster, whatever it is told of one.
nb::object embedded_cluster_control_to_py(bool cluster_aware) {
  // The flag changes only the mode and the reason; available stays False either way. The empty
  // list is new on each call, so a caller that alters it does not affect later results.
  nb::dict d;
  set(d, "available", bool_of(false));
  set(d, "mode", str_of(mode_of(cluster_aware)));
  set(d, "reason", str_of(cluster_aware ? "embedded_local_diagnostics_only" : "single_node_mode"));
  set(d, "missing_prerequisites", nb::list());
  return d;
}

nb::object diagnostic_to_py(const qe::ClusterDiagnostic& diagnostic) {
  nb::dict d;
  set(d, "code", enum_str(diagnostic.code));
  set(d, "message", str_of(diagnostic.message));
  set(d, "remediation", str_of(diagnostic.remediation));
  set(d, "degraded", bool_of(diagnostic.degraded));
  return d;
}

nb::list diagnostics_to_py(const std::vector<qe::ClusterDiagnostic>& diagnostics) {
  return list_of(diagnostics, diagnostic_to_py);
}

// The target is nested in the same form as an entry of "targets", so a caller can compare excluded
// and chosen targets directly.
nb::object excluded_target_to_py(const qe::ExcludedRoutingTarget& excluded) {
  nb::dict d;
  set(d, "target", routing_target_to_py(excluded.target));
  set(d, "reason", enum_str(excluded.reason));
  return d;
}

nb::list excluded_targets_to_py(const std::vector<qe::ExcludedRoutingTarget>& excluded) {
  return list_of(excluded, excluded_target_to_py);
}

// Needs a summary that is present; the caller tests the optional first and writes None for the
// whole entry when there is none.
nb::object retry_summary_to_py(const qe::RetrySummary& retry) {
  nb::dict d;
  set(d, "max_attempts", int_of(retry.max_attempts));
  set(d, "max_backoff_ms", int_of(retry.max_backoff_ms));
  set_optional_str(d, "cancellation_state", retry.cancellation_state);
  return d;
}

}  // namespace

// The outer guard encloses both the open-database check and the building of the dict, so a throw
// from any helper unwinds through the nanobind handles, which drop what was already built.
PyObject* database_cluster_status(PyObject* self, PyObject*) {
  return error::guard([&] {
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<qe::Database>& db) {
      // The snapshot is held as one local value and every section below is read from it, so the
      // sections describe the same moment even if the cluster state changes meanwhile.
      const qe::ClusterStatusSnapshot snapshot = db->cluster_status();
      nb::dict d;
      set(d, "schema_version", int_of(snapshot.schema_version));
      set(d, "mode", str_of(mode_of(snapshot.cluster_aware)));
      set(d, "identity", identity_to_py(snapshot.identity));
      set(d, "membership", membership_to_py(snapshot.membership));
      set(d, "placement", placement_to_py(snapshot));
      set(d, "routing_capabilities", routing_capabilities_to_py(snapshot));
      set(d, "metrics_summary", metrics_summary_to_py(snapshot.metrics));
      set(d, "cluster_control", embedded_cluster_control_to_py(snapshot.cluster_aware));
      set(d, "degraded", bool_of(snapshot.degraded));
      set(d, "diagnostics", diagnostics_to_py(snapshot.diagnostics));
      // Hands the only reference to the caller; without the release, the handle's destructor would
      // free the dict on return.
      return d.release().ptr();
    });
  });
}

PyObject* database_routing_diagnostics(PyObject* self, PyObject*) {
  return error::guard([&] {
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<qe::Database>& db) {
      // Held by value for the same reason as the status snapshot: the decision, targets and
      // exclusions must belong to one record while Python objects are being built.
      const qe::RoutingDiagnostics record = db->reported_routing_diagnostics();
      nb::dict d;
      set(d, "schema_version", int_of(record.schema_version));
      set(d, "update_epoch", int_of(record.update_epoch));
      set(d, "decision", enum_str(record.decision));
      set(d, "reason", enum_str(record.reason));
      set(d, "plan_id", str_of(record.plan_id));
      set(d, "roles", list_of(record.roles, [](qe::NodeRole role) { return enum_str(role); }));
      set(d, "targets", routing_targets_to_py(record.targets));
      set(d, "excluded_targets", excluded_targets_to_py(record.excluded_targets));
      set(d, "retry_summary", record.retry_summary ? retry_summary_to_py(*record.retry_summary) : nb::none());
      return d.release().ptr();
    });
  });
}

}  // namespace quivel_py
