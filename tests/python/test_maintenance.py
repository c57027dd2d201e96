"""The store under a database reached without SQL: flush, memory usage and the sequence listing."""

import pytest

import _quivel
from conftest import assert_coded, block_sstables

Database = _quivel.database.Database
EmbeddedConfig = _quivel.types.EmbeddedConfig
MemoryStats = _quivel.types.MemoryStats
QuivelError = _quivel.QuivelError

IN_MEMORY_OPENS = [
    Database.new,
    Database.open_in_memory,
    lambda: Database.open_with_config(EmbeddedConfig(memory_limit_bytes=1 << 30)),
]


# ---- flush ----


@pytest.mark.parametrize("open_db", IN_MEMORY_OPENS)
def test_flush_is_refused_in_memory(open_db):
    database = open_db()
    database.execute_sql("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)")
    with pytest.raises(QuivelError) as excinfo:
        database.flush()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "flush is only supported in disk mode")
    assert database.execute_sql("SELECT id FROM t") == [{"id": 1}]
    database.close()


@pytest.mark.parametrize("name", ["plain", "box.quivel"])
def test_flush_on_disk_keeps_the_rows_across_reopen(tmp_path, name):
    path = str(tmp_path / name)
    database = Database.open(path)
    assert database.flush() is None  # nothing written yet
    database.execute_sql("CREATE TABLE t (id INT PRIMARY KEY, s TEXT)")
    database.execute_sql("INSERT INTO t VALUES (?, ?), (?, ?)", [1, "a", 2, "b"])
    assert database.flush() is None
    assert database.flush() is None  # nothing new since the last flush
    database.execute_sql("INSERT INTO t VALUES (3, 'c')")
    assert database.flush() is None
    database.close()
    database = Database.open(path)
    assert database.execute_sql("SELECT id, s FROM t ORDER BY id") == [
        {"id": 1, "s": "a"},
        {"id": 2, "s": "b"},
        {"id": 3, "s": "c"},
    ]
    database.close()


def test_a_failed_flush_raises_the_store_error_and_changes_nothing(tmp_path):
    database = Database.open(str(tmp_path / "db"))
    database.execute_sql("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)")
    unblock = block_sstables(tmp_path / "db")
    with pytest.raises(QuivelError) as excinfo:
        database.flush()
    assert excinfo.value.code == "QUIVEL-PY999"
    assert excinfo.value.args[0].startswith("io error")
    assert database.execute_sql("SELECT id FROM t") == [{"id": 1}]
    unblock()
    assert database.flush() is None
    database.close()
    database = Database.open(str(tmp_path / "db"))
    assert database.execute_sql("SELECT id FROM t") == [{"id": 1}]
    database.close()


# ---- memory_usage ----


@pytest.mark.parametrize("open_db", IN_MEMORY_OPENS)
def test_memory_usage_grows_after_an_insert(open_db):
    database = open_db()
    database.execute_sql("CREATE TABLE t (id INT, s TEXT)")
    before = database.memory_usage()
    assert type(before) is MemoryStats
    database.execute_sql("INSERT INTO t VALUES (?, ?)", [1, "x" * 1000])
    after = database.memory_usage()
    assert after.used_bytes >= before.used_bytes + 1000
    for stats in (before, after):
        assert stats.total_bytes == stats.used_bytes
        assert stats.free_bytes == 0
    database.close()


def test_memory_usage_of_a_disk_database_is_zero(tmp_path):
    database = Database.open(str(tmp_path / "db"))
    database.execute_sql("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)")
    stats = database.memory_usage()
    assert (stats.total_bytes, stats.used_bytes, stats.free_bytes) == (0, 0, 0)
    database.close()


def test_flush_and_memory_usage_after_close(tmp_path):
    for database in (Database.new(), Database.open(str(tmp_path / "db"))):
        database.close()
        for call in (database.flush, database.memory_usage):
            with pytest.raises(QuivelError) as excinfo:
                call()
            assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_signatures():
    assert Database.flush.__text_signature__ == "($self)"
    assert Database.memory_usage.__text_signature__ == "($self)"
    assert Database.list_sequences.__text_signature__ == "($self)"
    assert Database.list_sequences.__doc__ == "Return sequence definitions and current allocation state."


# ---- list_sequences ----

KEYS = [
    "name",
    "start_value",
    "next_value",
    "last_value",
    "increment",
    "min_value",
    "max_value",
    "cache",
    "cycle",
    "owned_by",
]


def by_name(db):
    return {s["name"]: s for s in db.list_sequences()}


def test_no_sequences(db):
    assert db.list_sequences() == []


def test_a_fresh_sequence_then_nextval(db):
    db.execute_sql("CREATE SEQUENCE s START WITH 10 INCREMENT BY 5")
    [fresh] = db.list_sequences()
    assert list(fresh) == KEYS
    assert fresh["name"] == "s"
    assert fresh["start_value"] == 10
    assert fresh["next_value"] == 10
    assert fresh["last_value"] is None
    assert fresh["increment"] == 5
    assert fresh["owned_by"] is None
    assert type(fresh["cycle"]) is bool and fresh["cycle"] is False
    assert all(type(fresh[k]) is int for k in ("start_value", "next_value", "increment", "min_value", "max_value", "cache"))
    assert db.execute_sql("SELECT nextval('s') AS v") == [{"v": 10}]
    [used] = db.list_sequences()
    assert used["last_value"] == 10
    assert used["next_value"] == 15
    assert {k: v for k, v in used.items() if k not in ("last_value", "next_value")} == {
        k: v for k, v in fresh.items() if k not in ("last_value", "next_value")
    }


def test_a_descending_cycling_sequence_wraps(db):
    db.execute_sql("CREATE SEQUENCE down INCREMENT BY -1 MINVALUE 1 MAXVALUE 2 START WITH 1 CYCLE")
    assert db.execute_sql("SELECT nextval('down') AS v") == [{"v": 1}]
    [s] = db.list_sequences()
    assert s["increment"] == -1
    assert (s["min_value"], s["max_value"]) == (1, 2)
    assert s["cycle"] is True
    assert s["last_value"] == 1
    assert s["next_value"] == 2


def test_names_in_byte_order(db):
    for name in ("b", "ab", "a", "B", "a_"):
        db.execute_sql(f'CREATE SEQUENCE "{name}"')
    assert [s["name"] for s in db.list_sequences()] == ["B", "a", "a_", "ab", "b"]


def test_an_identity_column_owns_its_sequence(db):
    db.execute_sql("CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY, s TEXT)")
    db.execute_sql("INSERT INTO t (s) VALUES ('x')")
    [s] = db.list_sequences()
    assert s["owned_by"] is not None
    assert s["last_value"] == 1


def test_sequences_survive_reopen(tmp_path):
    path = str(tmp_path / "seq.quivel")
    database = Database.open(path)
    database.execute_sql("CREATE SEQUENCE s; SELECT nextval('s')")
    before = database.list_sequences()
    database.close()
    database = Database.open(path)
    assert database.list_sequences() == before
    database.close()


def test_list_sequences_after_close():
    database = Database.new()
    database.close()
    with pytest.raises(QuivelError) as excinfo:
        database.list_sequences()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_a_configured_memory_limit_refuses_the_commit_with_the_core_message():
    database = Database.open_with_config(EmbeddedConfig(memory_limit_bytes=4096))
    database.execute_sql("CREATE TABLE t (s TEXT)")
    before = database.memory_usage().used_bytes
    with pytest.raises(QuivelError) as excinfo:
        database.execute_sql("INSERT INTO t VALUES (?)", ["x" * 10000])
    err = excinfo.value
    assert type(err) is QuivelError
    assert err.code == "QUIVEL-PY999"
    # The core error's own text, without the embedded wrapper's prefix.
    assert err.args[0].startswith("memory limit exceeded: limit=4096")
    assert database.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 0}]
    assert database.memory_usage().used_bytes == before
    database.close()
