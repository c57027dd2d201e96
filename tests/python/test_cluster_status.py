"""Database.cluster_status: the database's local cluster view as plain nested dicts."""

import threading

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
QuivelError = _quivel.QuivelError


def expected_status(epoch):
    return {
        "schema_version": 1,
        "mode": "single_node",
        "identity": {
            "node_id": "local",
            "cluster_id": None,
            "advertised_endpoint": None,
            "role": "gateway",
            "lifecycle_state": "unconfigured",
            "metadata_schema_version": 1,
            "update_epoch": epoch,
        },
        "membership": {"schema_version": 1, "update_epoch": epoch, "source": "local_default", "members": []},
        "placement": {"schema_version": 1, "update_epoch": epoch, "placements": []},
        "routing_capabilities": {
            "local_only": True,
            "future_distributed_execution_required": True,
            "scatter_gather_simulated": True,
        },
        "metrics_summary": {"source": "live_status_surface", "members": []},
        "cluster_control": {
            "available": False,
            "mode": "single_node",
            "reason": "single_node_mode",
            "missing_prerequisites": [],
        },
        "degraded": False,
        "diagnostics": [],
    }


def assert_same_keys_in_order(actual, expected):
    """Every dict at every level has exactly the expected keys, in the expected order."""
    if isinstance(expected, dict):
        assert type(actual) is dict
        assert list(actual) == list(expected)
        for key in expected:
            assert_same_keys_in_order(actual[key], expected[key])
    elif isinstance(expected, list):
        assert type(actual) is list
        for a, e in zip(actual, expected):
            assert_same_keys_in_order(a, e)
    else:
        assert type(actual) is type(expected)


def epochs(status):
    return (
        status["identity"]["update_epoch"],
        status["membership"]["update_epoch"],
        status["placement"]["update_epoch"],
    )


def test_a_new_database_shows_the_fixed_single_node_view(db):
    status = db.cluster_status()
    assert status == expected_status(0)
    assert_same_keys_in_order(status, expected_status(0))


def test_committed_catalog_changes_raise_the_epochs(db):
    db.execute_sql("CREATE TABLE t (id INT PRIMARY KEY)")
    assert epochs(db.cluster_status()) == (1, 1, 1)
    # A read-only script and a failing one change no catalog.
    db.execute_sql("SELECT * FROM t")
    with pytest.raises(QuivelError):
        db.execute_sql("CREATE TABLE u (id INT); SELECT * FROM missing")
    db.execute_sql("INSERT INTO t VALUES (1)")
    assert epochs(db.cluster_status()) == (1, 1, 1)
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql("CREATE TABLE v (id INT)")
    txn.commit()
    assert db.cluster_status() == expected_status(2)


def test_epochs_are_not_stored(tmp_path):
    path = str(tmp_path / "db")
    database = Database.open(path)
    database.execute_sql("CREATE TABLE t (id INT)")
    assert epochs(database.cluster_status()) == (1, 1, 1)
    database.close()
    database = Database.open(path)
    assert database.cluster_status() == expected_status(0)
    database.close()


def test_each_call_builds_new_objects(db):
    first = db.cluster_status()
    second = db.cluster_status()
    assert first == second
    assert first is not second
    assert first["identity"] is not second["identity"]
    assert first["diagnostics"] is not second["diagnostics"]
    first["diagnostics"].append("changed")
    first["identity"]["node_id"] = "elsewhere"
    assert db.cluster_status() == expected_status(0)


def test_closed_database_refuses(db):
    db.close()
    with pytest.raises(QuivelError) as excinfo:
        db.cluster_status()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_single_mode_refuses_other_threads():
    database = Database.new(thread_mode="single")
    outcome = []

    def body():
        try:
            database.cluster_status()
        except Exception as e:  # noqa: BLE001 - the error is what the test reads
            outcome.append(e)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    assert type(outcome[0]) is QuivelError
    assert outcome[0].code == "thread_mode_violation"
    assert database.cluster_status() == expected_status(0)
    database.close()


def test_signature_and_docstring():
    assert Database.cluster_status.__text_signature__ == "($self)"
    assert Database.cluster_status.__doc__ == (
        "Return diagnostics owned by this embedded database instance only.\n"
        "\n"
        "This method neither accepts a server target nor creates an HTTP client;\n"
        "its `cluster_control` result is therefore an unavailable local\n"
        "diagnostic, never a claim that multi-node management is configured."
    )
