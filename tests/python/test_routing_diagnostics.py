"""Database.routing_diagnostics: the routing record of the latest routed statement."""

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
QuivelError = _quivel.QuivelError

INITIAL = {
    "schema_version": 1,
    "update_epoch": 0,
    "decision": "local_only",
    "reason": "planning_input_unavailable",
    "plan_id": "embedded.initial",
    "roles": ["gateway"],
    "targets": [],
    "excluded_targets": [],
    "retry_summary": None,
}


def test_a_new_database_holds_the_initial_record(db):
    record = db.routing_diagnostics()
    assert record == INITIAL
    assert list(record) == list(INITIAL)


def test_the_latest_statement_names_the_record(db):
    db.execute_sql("CREATE TABLE t (id INT)")
    db.execute_sql("SELECT 1; SELECT * FROM t")
    record = db.routing_diagnostics()
    assert record["plan_id"] == "embedded.statement.1"
    assert list(record) == list(INITIAL)
    # A single node has no placements: the table is routed nowhere else.
    assert record["decision"] == "local_only"
    assert record["reason"] == "placement_absent"
    assert record["targets"] == [] and record["excluded_targets"] == []
    assert record["retry_summary"] is None


def test_statements_of_an_explicit_transaction_are_routed(db):
    db.execute_sql("CREATE TABLE t (id INT)")
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (1)")
    assert db.routing_diagnostics()["plan_id"] == "embedded.statement.0"
    txn.rollback()


def test_epoch_follows_committed_catalog_changes(db):
    for n in range(1, 4):
        db.execute_sql(f"CREATE TABLE t{n} (id INT)")
        assert db.routing_diagnostics()["update_epoch"] >= n
    before = db.routing_diagnostics()["update_epoch"]
    with pytest.raises(QuivelError):
        db.execute_sql("CREATE TABLE x (id INT); SELECT * FROM missing")
    db.execute_sql("SELECT * FROM t1")
    assert db.routing_diagnostics()["update_epoch"] == before


def test_each_call_builds_new_objects(db):
    first = db.routing_diagnostics()
    first["roles"].append("worker")
    second = db.routing_diagnostics()
    assert second == INITIAL
    assert first["roles"] is not second["roles"]


def test_closed_database_refuses(db):
    db.close()
    with pytest.raises(QuivelError) as excinfo:
        db.routing_diagnostics()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_signature_and_docstring():
    assert Database.routing_diagnostics.__text_signature__ == "($self)"
    assert Database.routing_diagnostics.__doc__ == "Return the latest local routing diagnostics without any remote session."
