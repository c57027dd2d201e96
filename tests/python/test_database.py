"""Databases opened from Python: the opens and close, SQL scripts with parameters, results as plain values."""

import asyncio
import datetime
import decimal
import gc
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import _quivel
import quivel.asyncio as qasyncio
from conftest import assert_coded, block_sstables

Database = _quivel.database.Database
ThreadMode = _quivel.database.ThreadMode
EmbeddedConfig = _quivel.types.EmbeddedConfig
LocalScan = _quivel.database.LocalScan
TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError


def assert_closed(excinfo):
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


# ---- opening ----


def test_class_has_no_constructor_and_no_special_methods():
    with pytest.raises(TypeError, match=r"^cannot create 'database.Database' instances$"):
        Database()
    assert not hasattr(Database, "__enter__")
    assert Database.__repr__ is object.__repr__


@pytest.mark.parametrize(
    "name, data_dir",
    [
        ("db.quivel", "db.quivel.d"),
        ("db", "db"),
        (".quivel", ".quivel"),
        ("db.other", "db.other"),
    ],
)
def test_open_chooses_the_data_directory(tmp_path, name, data_dir):
    database = Database.open(str(tmp_path / name))
    try:
        database.execute_sql("CREATE TABLE t (id INT)")
        assert (tmp_path / data_dir).is_dir()
        # Beside the data directory only the container file and its lock.
        assert {p.name for p in tmp_path.iterdir()} <= {data_dir, name, name + ".lock"}
    finally:
        database.close()


@pytest.mark.parametrize("path", [b"db", pathlib.Path("db"), None, 1])
def test_open_refuses_a_path_that_is_not_str(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        Database.open(path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "open_db",
    [
        Database.new,
        Database.open_in_memory,
        lambda: Database.open_with_config(EmbeddedConfig()),
        lambda: Database.open_with_config(EmbeddedConfig(memory_limit_bytes=1 << 30)),
    ],
)
def test_in_memory_opens_start_empty(open_db):
    database = open_db()
    with pytest.raises(QuivelError):
        database.execute_sql("SELECT * FROM t")
    database.execute_sql("CREATE TABLE t (id INT)")
    assert database.execute_sql("INSERT INTO t VALUES (1), (2)") == 2
    assert database.execute_sql("SELECT * FROM t ORDER BY id") == [{"id": 1}, {"id": 2}]
    database.close()


def test_open_with_config_refuses_other_objects():
    with pytest.raises(TypeError):
        Database.open_with_config({"memory_limit_bytes": None})
    with pytest.raises(TypeError):
        Database.open_with_config(None)


@pytest.mark.parametrize(
    "mode, error",
    [
        ("SINGLE", ValueError),
        ("Multi", ValueError),
        ("", ValueError),
        (ThreadMode.SINGLE, TypeError),
        (1, TypeError),
    ],
)
def test_bad_thread_mode_refused_before_opening(tmp_path, mode, error):
    for open_db in (Database.new, Database.open_in_memory, lambda **kw: Database.open(str(tmp_path / "x"), **kw)):
        with pytest.raises(error) as excinfo:
            open_db(thread_mode=mode)
        assert not hasattr(excinfo.value, "code")
        if error is ValueError:
            assert excinfo.value.args == ("thread_mode must be either 'multi' or 'single'",)
    assert list(tmp_path.iterdir()) == []


def test_thread_mode_property():
    assert Database.new().thread_mode == ThreadMode.MULTI
    assert Database.new(thread_mode=None).thread_mode == ThreadMode.MULTI
    assert Database.new(thread_mode="multi").thread_mode == ThreadMode.MULTI
    database = Database.new(thread_mode="single")
    assert database.thread_mode == ThreadMode.SINGLE
    database.close()
    with pytest.raises(QuivelError) as excinfo:
        database.thread_mode
    assert_closed(excinfo)


def test_thread_mode_is_keyword_only():
    with pytest.raises(TypeError):
        Database.new("single")


# ---- closing ----


def test_close_twice_and_every_method_after_close(db):
    db.execute_sql("CREATE TABLE t (id INT)")
    assert db.close() is None
    assert db.close() is None
    calls = [
        lambda: db.execute_sql("SELECT 1"),
        lambda: db.prepare("SELECT 1"),
        db.flush,
        db.memory_usage,
        db.list_sequences,
    ]
    for call in calls:
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert_closed(excinfo)


def test_a_failed_converge_leaves_the_database_open_and_close_retries(tmp_path):
    database = Database.open(str(tmp_path / "db"))
    database.execute_sql("CREATE TABLE t (id INT); INSERT INTO t VALUES (1)")
    unblock = block_sstables(tmp_path / "db")
    with pytest.raises(QuivelError) as excinfo:
        database.close()
    assert excinfo.value.code == "QUIVEL-PY999"
    assert excinfo.value.args[0].startswith("io error")
    assert database.execute_sql("SELECT id FROM t") == [{"id": 1}]
    unblock()
    assert database.close() is None
    with pytest.raises(QuivelError) as excinfo:
        database.execute_sql("SELECT 1")
    assert_closed(excinfo)
    database = Database.open(str(tmp_path / "db"))
    assert database.execute_sql("SELECT id FROM t") == [{"id": 1}]
    database.close()


def test_disk_database_reopens_with_tables_and_rows(tmp_path):
    for name in ("plain", "box.quivel"):
        path = str(tmp_path / name)
        database = Database.open(path)
        database.execute_sql("CREATE TABLE t (id INT PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        database.close()
        database = Database.open(path)
        assert database.execute_sql("SELECT * FROM t ORDER BY id") == [{"id": 1, "s": "a"}, {"id": 2, "s": "b"}]
        database.execute_sql("INSERT INTO t VALUES (3, 'c')")
        database.close()
        database = Database.open(path)
        assert database.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 3}]
        database.close()


# What outlives a close on the same database: each builder makes one object that
# close must end, and gives back the call to make on it afterwards and the
# error that call raises (class, code, message).
STREAM_CLOSED = ("stream_closed", "stream is closed")
DATABASE_CLOSED = ("QUIVEL-PY999", "database is closed")


def leftover_transaction(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (4)")
    return txn, lambda: txn.execute_sql("SELECT 1"), DATABASE_CLOSED


def leftover_stream(db):
    stream = db.execute_sql_stream("SELECT id FROM t")
    assert next(stream) == {"id": 1}
    return stream, lambda: next(stream), STREAM_CLOSED


def leftover_query_stream(db):
    stream = db.query_stream(LocalScan.table("t"))
    assert next(stream) == {"id": 1}
    return stream, lambda: next(stream), STREAM_CLOSED


def leftover_transaction_stream(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (4)")
    stream = txn.execute_sql_stream("SELECT id FROM t")
    assert next(stream) == {"id": 1}
    return (txn, stream), lambda: next(stream), STREAM_CLOSED


def leftover_prepared(db):
    ps = db.prepare("INSERT INTO t VALUES (?)")
    ps.bind(1, 5)
    return ps, ps.execute, DATABASE_CLOSED


def leftover_async_stream(db):
    # One row a request: nothing is read ahead that a later receive could
    # still hand out after the close.
    rows = qasyncio.open_sql_stream(db, "SELECT id FROM t", prefetch_batches=0)
    assert asyncio.run(rows.__anext__()) == {"id": 1}
    return rows, lambda: asyncio.run(rows.__anext__()), STREAM_CLOSED


def leftover_native_async_transaction_stream(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (4)")
    native = txn._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=0)
    assert native.next() == {"id": 1}
    return (txn, native), native.next, STREAM_CLOSED


@pytest.mark.parametrize(
    "leave",
    [
        leftover_transaction,
        leftover_stream,
        leftover_query_stream,
        leftover_transaction_stream,
        leftover_prepared,
        leftover_async_stream,
        leftover_native_async_transaction_stream,
    ],
)
def test_close_ends_what_is_left_open_so_the_same_process_reopens(tmp_path, leave):
    path = str(tmp_path / "db")
    db = Database.open(path)
    db.execute_sql("CREATE TABLE t (id INT); INSERT INTO t VALUES (1), (2), (3)")
    leftover, call, (code, message) = leave(db)
    db.close()
    reopened = Database.open(path)
    try:
        # Uncommitted writes are gone.
        assert reopened.execute_sql("SELECT id FROM t ORDER BY id") == [{"id": 1}, {"id": 2}, {"id": 3}]
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert_coded(excinfo, QuivelError, code, message)
        # And once more: the refusal is not a one-off.
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert_coded(excinfo, QuivelError, code, message)
        del leftover, call, excinfo
        gc.collect()
        reopened.execute_sql("INSERT INTO t VALUES (6)")
        assert reopened.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 4}]
    finally:
        reopened.close()
    # The reopened database closes and opens again as well.
    again = Database.open(path)
    assert again.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 4}]
    again.close()


def test_a_prepared_statement_running_on_another_thread_is_waited_for_by_close(tmp_path):
    path = str(tmp_path / "db")
    db = Database.open(path)
    db.execute_sql(
        "CREATE TABLE t (n INT); INSERT INTO t "
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1000) SELECT n FROM r"
    )
    # Three million joined rows, run without the interpreter lock; the
    # statement's own object is held by the call, not the database, so the
    # close goes on and must wait for the call or refuse it cleanly.
    ps = db.prepare("SELECT count(*) AS c FROM t a, t b, (SELECT n FROM t LIMIT 3) c")
    started = threading.Event()
    outcome = []

    def run():
        started.set()
        try:
            outcome.append(ps.execute())
        except QuivelError as e:
            outcome.append((e.code, e.args))

    worker = threading.Thread(target=run)
    worker.start()
    assert started.wait(timeout=60)
    db.close()
    reopened = Database.open(path)
    worker.join()
    # Either the call ran before the close ended it, or the close came first.
    assert outcome in ([[{"c": 3000000}]], [("QUIVEL-PY999", ("database is closed",))])
    assert reopened.execute_sql("SELECT count(*) AS c FROM t") == [{"c": 1000}]
    reopened.close()


def test_a_stream_read_on_another_thread_while_close_runs(tmp_path):
    path = str(tmp_path / "db")
    db = Database.open(path)
    db.execute_sql(
        "CREATE TABLE t (n INT); INSERT INTO t "
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1000) SELECT n FROM r"
    )
    native = db._open_native_async_sql_stream("SELECT n FROM t", prefetch_batches=1, max_buffered_batches=2)
    reading = threading.Event()
    rows = []
    ended = []

    def read():
        try:
            while True:
                rows.append(native.next())
                reading.set()
        except StopIteration:
            ended.append("exhausted")
        except QuivelError as e:
            ended.append((e.code, e.args))
        reading.set()

    reader = threading.Thread(target=read)
    reader.start()
    assert reading.wait(timeout=60)
    db.close()
    reopened = Database.open(path)
    reader.join()
    # Whatever the reader had when the close came, it ends cleanly: every row
    # it got is in order, and it then learns the stream was closed (or had
    # read it all first).
    assert rows == [{"n": n} for n in range(1, len(rows) + 1)]
    assert ended == (["exhausted"] if len(rows) == 1000 else [("stream_closed", ("stream is closed",))])
    del native
    gc.collect()
    assert reopened.execute_sql("SELECT count(*) AS c FROM t") == [{"c": 1000}]
    reopened.close()


def test_container_file_keeps_a_row_written_before_exit_without_close(tmp_path):
    path = str(tmp_path / "crash.quivel")
    database = Database.open(path)
    database.execute_sql("CREATE TABLE t (id INT)")
    database.close()
    script = (
        "import os, _quivel\n"
        f"db = _quivel.database.Database.open({path!r})\n"
        "db.execute_sql('INSERT INTO t VALUES (7)')\n"
        "os._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, env=os.environ.copy())
    database = Database.open(path)
    assert database.execute_sql("SELECT id FROM t") == [{"id": 7}]
    database.close()


# ---- threads ----


def run_in_thread(call):
    """The exception `call` raised on another thread, or None."""
    outcome = []

    def body():
        try:
            call()
            outcome.append(None)
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            outcome.append(e)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome[0]


def test_single_mode_refuses_other_threads_also_after_close(tmp_path):
    for database in (Database.new(thread_mode="single"), Database.open(str(tmp_path / "s"), thread_mode="single")):
        database.execute_sql("CREATE TABLE t (id INT)")
        for when in ("open", "closed"):
            for call in (lambda: database.execute_sql("SELECT 1"), database.close, database.flush):
                err = run_in_thread(call)
                assert type(err) is QuivelError, when
                assert err.code == "thread_mode_violation"
                assert err.args == ("database is restricted to its creating thread",)
            database.close()
        # The creating thread still sees the closed database as closed.
        with pytest.raises(QuivelError) as excinfo:
            database.execute_sql("SELECT 1")
        assert_closed(excinfo)


def test_multi_mode_serves_other_threads():
    database = Database.new()
    database.execute_sql("CREATE TABLE t (id INT)")
    assert run_in_thread(lambda: database.execute_sql("INSERT INTO t VALUES (1)")) is None
    assert database.execute_sql("SELECT * FROM t") == [{"id": 1}]
    assert run_in_thread(database.close) is None


def test_threads_of_a_multi_mode_database_execute_at_once():
    database = Database.new()
    database.execute_sql("CREATE TABLE t (id INT)")
    errors = []

    def insert(first):
        for i in range(first, first + 20):
            try:
                database.execute_sql("INSERT INTO t VALUES (?)", [i])
            except BaseException as e:  # noqa: BLE001 - handed back to the test
                errors.append(e)

    threads = [threading.Thread(target=insert, args=(k * 100,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Concurrent scripts may conflict at commit; each failure is a coded error.
    assert all(type(e) is QuivelError and isinstance(e.code, str) for e in errors)
    assert database.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 80 - len(errors)}]
    database.close()


def test_close_during_execute_sql_is_refused_and_the_database_stays_usable():
    database = Database.new()
    database.execute_sql(
        "CREATE TABLE t (n INT); INSERT INTO t "
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1000) SELECT n FROM r"
    )
    # Three million joined rows, run without the interpreter lock. The LIMIT's
    # parameter is read through its __index__ while execute_sql already holds
    # the database, so once that has run, close meets the call whatever the
    # timing: the worker needs the interpreter lock back to return.
    slow = "SELECT count(*) AS c FROM t a, t b, (SELECT n FROM t LIMIT ?) c"
    inside = threading.Event()

    class Three:
        def __index__(self):
            inside.set()
            return 3

    results = []
    worker = threading.Thread(target=lambda: results.append(database.execute_sql(slow, [Three()])))
    worker.start()
    assert inside.wait(timeout=60), "execute_sql never read its parameter"
    assert worker.is_alive()
    with pytest.raises(RuntimeError) as excinfo:
        database.close()
    worker.join()
    assert excinfo.value.args == ("Already borrowed",)
    assert not hasattr(excinfo.value, "code")
    assert results == [[{"c": 3000000}]]
    assert database.execute_sql("SELECT count(*) AS c FROM t") == [{"c": 1000}]
    database.close()


# ---- SQL execution and results ----


def test_execute_sql_docstring():
    assert Database.execute_sql.__text_signature__ == "($self, sql, params=None)"
    assert Database.execute_sql.__doc__ == (
        "SQL を実行する（auto-commit）。\n"
        "\n"
        "Args:\n"
        "    sql: 実行する SQL 文字列。\n"
        "    params: `?` プレースホルダへ順番に割り当てる値の list / tuple。\n"
        "\n"
        "Returns:\n"
        "    SELECT: 行の list（各行は列名 -> 値の dict、列順を保持）。\n"
        "    INSERT/UPDATE/DELETE: 影響行数 (int)。\n"
        "    DDL: None。\n"
        "\n"
        "Raises:\n"
        "    ValueError: プレースホルダ数とパラメータ数の不一致、不正なパラメータ値。\n"
        "    TypeError: 未対応のパラメータ型。\n"
        "    NotImplementedError: bytes パラメータ（BLOB リテラルは SQL パーサー未対応）。\n"
        "    QuivelError: SQL の解析・実行エラー（`code` に QUIVEL-P/S/C/E### を設定）。"
    )


def test_result_kinds(db):
    assert db.execute_sql("") is None
    assert db.execute_sql("CREATE TABLE t (id INT, s TEXT)") is None
    assert db.execute_sql("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')") == 3
    assert db.execute_sql("SELECT * FROM t WHERE id > 5") == []
    assert db.execute_sql("UPDATE t SET s = 'z' WHERE id >= 2") == 2
    assert db.execute_sql("SELECT id, s FROM t ORDER BY id") == [
        {"id": 1, "s": "a"},
        {"id": 2, "s": "z"},
        {"id": 3, "s": "z"},
    ]
    assert list(db.execute_sql("SELECT s, id FROM t WHERE id = 1")[0]) == ["s", "id"]
    assert db.execute_sql("SELECT 1 AS a; CREATE TABLE u (x INT)") is None
    assert db.execute_sql("DELETE FROM t") == 3


def test_a_repeated_column_name_keeps_the_later_value(db):
    assert db.execute_sql("SELECT 1 AS a, 2 AS b, 3 AS a") == [{"a": 3, "b": 2}]


VALUES = [
    # SQL expression, Python type, value
    ("NULL", type(None), None),
    ("CAST(7 AS INTEGER)", int, 7),
    ("CAST(-9000000000 AS BIGINT)", int, -9000000000),
    ("CAST(0.1 AS REAL)", float, 0.10000000149011612),
    ("CAST(0.1 AS DOUBLE)", float, 0.1),
    ("'it''s'", str, "it's"),
    ("CAST('ab' AS BLOB)", bytes, b"ab"),
    ("TRUE", bool, True),
    ("TIMESTAMP '2020-01-01 00:00:01.5'", int, 1577836801500000),
    ("CAST([1.0, 0.1] AS VECTOR(2))", list, [1.0, 0.10000000149011612]),
    ("DATE '2020-01-02'", datetime.date, datetime.date(2020, 1, 2)),
    ("DATE '1969-12-31'", datetime.date, datetime.date(1969, 12, 31)),
    ("TIME '01:01:01.000001'", datetime.time, datetime.time(1, 1, 1, 1)),
    ("INTERVAL '1 month 2 days 3 seconds'", dict, {"months": 1, "days": 2, "microseconds": 3000000}),
    ("CAST(1.50 AS DECIMAL(10, 2))", decimal.Decimal, decimal.Decimal("1.50")),
    ("CAST('{\"a\": [1, 2.5, null]}' AS JSON)", dict, {"a": [1, 2.5, None]}),
    ("CAST('\"x\"' AS JSON)", str, "x"),
    ("CAST('[true, 1]' AS JSON)", list, [True, 1]),
    ("ARRAY[1, NULL, 3]", list, [1, None, 3]),
    ("MAP(ARRAY['k', 'j'], ARRAY[1, 2])", dict, {"k": 1, "j": 2}),
    ("struct_pack('a', 1, 'b', DATE '2020-01-02')", dict, {"a": 1, "b": datetime.date(2020, 1, 2)}),
]


@pytest.mark.parametrize("expression, py_type, expected", VALUES, ids=[v[0] for v in VALUES])
def test_sql_values_become_plain_python_values(db, expression, py_type, expected):
    value = db.execute_sql(f"SELECT {expression} AS v")[0]["v"]
    assert type(value) is py_type
    assert value == expected


def test_exact_forms_of_converted_values(db):
    row = db.execute_sql(
        "SELECT CAST(1.50 AS DECIMAL(10, 2)) AS d, INTERVAL '1 day' AS i, struct_pack('z', 1, 'a', 2) AS s"
    )[0]
    assert str(row["d"]) == "1.50"
    assert list(row["i"]) == ["months", "days", "microseconds"]
    assert list(row["s"]) == ["z", "a"]


def test_stored_values_round_trip_through_parameters(db):
    db.execute_sql("CREATE TABLE v (id INT, s TEXT, d DECIMAL(10, 2), day DATE, ts TIMESTAMP, e VECTOR(2), f DOUBLE)")
    stamp = datetime.datetime(2021, 3, 4, 5, 6, 7, 8)
    params = [1, "a 'quote'", decimal.Decimal("2.50"), "2020-02-29", stamp, [0.5, 0.1], 1e20]
    assert db.execute_sql("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)", params) == 1
    assert db.execute_sql("SELECT * FROM v") == [
        {
            "id": 1,
            "s": "a 'quote'",
            "d": decimal.Decimal("2.50"),
            "day": datetime.date(2020, 2, 29),
            "ts": int((stamp - datetime.datetime(1970, 1, 1)) / datetime.timedelta(microseconds=1)),
            "e": [0.5, 0.10000000149011612],
            "f": 1e20,
        }
    ]


def test_a_map_with_unhashable_keys_fails_in_conversion(db):
    with pytest.raises(TypeError) as excinfo:
        db.execute_sql("SELECT MAP(ARRAY[ARRAY[1]], ARRAY['a']) AS m")
    assert not hasattr(excinfo.value, "code")


def test_injection_text_is_stored_verbatim(db):
    evil = "'); DROP TABLE t; --"
    db.execute_sql("CREATE TABLE t (s TEXT)")
    assert db.execute_sql("INSERT INTO t VALUES (?)", [evil]) == 1
    assert db.execute_sql("SELECT s FROM t WHERE s = ?", (evil,)) == [{"s": evil}]


def test_binder_errors_pass_unchanged(db):
    with pytest.raises(ValueError) as excinfo:
        db.execute_sql("SELECT ?, ?", [1])
    assert excinfo.value.code == "QUIVEL-PY015"
    with pytest.raises(TypeError) as excinfo:
        db.execute_sql("SELECT ?", [object()])
    assert excinfo.value.code == "QUIVEL-PY016"
    with pytest.raises(TypeError):
        db.execute_sql(b"SELECT 1")


def test_a_failing_script_raises_its_sql_code_and_leaves_nothing(db):
    db.execute_sql("CREATE TABLE keep (id INT)")
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql("CREATE TABLE t (id INT); INSERT INTO keep VALUES (1); SELECT * FROM missing")
    err = excinfo.value
    assert type(err) is QuivelError
    assert isinstance(err.code, str) and err.code.startswith("QUIVEL-")
    assert err.args[0].startswith(f"error[{err.code}]")
    assert db.execute_sql("SELECT * FROM keep") == []
    with pytest.raises(QuivelError):
        db.execute_sql("SELECT * FROM t")
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql("SELEC 1")
    assert excinfo.value.code == "QUIVEL-P001"


DECIMAL_RANGE = "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision"


@pytest.mark.parametrize(
    "sql, line, column",
    [
        ("SELECT CAST(1 AS DECIMAL(1, 2))", 1, 29),
        ("SELECT CAST(1 AS DECIMAL(0))", 1, 26),
        ("CREATE TABLE t (a INT,\n  b DECIMAL(39))", 2, 13),
    ],
)
def test_a_refused_type_parameter_is_shown_where_it_stands(db, sql, line, column):
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql(sql)
    assert excinfo.value.code == "QUIVEL-P001"
    message = excinfo.value.args[0]
    assert f"Parse error at line {line}, col {column}: {DECIMAL_RANGE}" in message
    assert f"found {DECIMAL_RANGE}" not in message
    assert db.execute_sql("SELECT 1 AS one") == [{"one": 1}]


def test_a_duplicate_key_names_its_sql_code(db):
    db.execute_sql("CREATE TABLE t (id INT PRIMARY KEY)")
    db.execute_sql("INSERT INTO t VALUES (1)")
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql("INSERT INTO t VALUES (2), (1)")
    assert excinfo.value.args[0].startswith(f"error[{excinfo.value.code}]")
    assert db.execute_sql("SELECT id FROM t") == [{"id": 1}]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("new", "(*, thread_mode=None)"),
        ("open", "(path, *, thread_mode=None)"),
        ("open_in_memory", "(*, thread_mode=None)"),
        ("open_with_config", "(config, *, thread_mode=None)"),
        ("close", "($self)"),
    ],
)
def test_signatures(name, signature):
    assert getattr(Database, name).__text_signature__ == signature


def test_arguments_by_keyword(tmp_path):
    database = Database.open(path=str(tmp_path / "kw"), thread_mode="single")
    assert database.execute_sql(sql="SELECT ? AS v", params=[5]) == [{"v": 5}]
    assert database.execute_sql("SELECT 1 AS v", None) == [{"v": 1}]
    database.close()
    database = Database.open_with_config(config=EmbeddedConfig(), thread_mode="multi")
    database.close()


def test_a_text_repeated_with_parameters_answers_as_its_spliced_text_planned_afresh():
    # The database keeps the texts it runs and their plans; each run is held
    # to the spliced text behind a comment too long to keep, across changes
    # of the table under it and parameters that change kind.
    db = Database.new()
    fresh = " /* " + "-" * 5000 + " */"

    def outcome(sql, params=None):
        try:
            return ("rows", [tuple(row.values()) for row in db.execute_sql(sql, params)])
        except QuivelError as error:
            return ("error", error.code, str(error))

    query = "SELECT id, s FROM t WHERE a >= ? AND s <> ? ORDER BY id"
    values = [[1, "x"], [-2, "b"], [1.5, "a"], ["2", "a"], [None, "a"], [True, "b"], [2**40, "b"]]
    changes = [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)",
        "INSERT INTO t VALUES (1, 2, 'a'), (2, 1, 'b'), (3, 3, 'x'), (4, NULL, NULL)",
        "CREATE INDEX ta ON t (a)",
        "ALTER TABLE t RENAME COLUMN s TO s2",
        "ALTER TABLE t RENAME COLUMN s2 TO s",
        "DROP TABLE t",
        "CREATE TABLE t (s TEXT, id TEXT PRIMARY KEY, a DOUBLE)",
        "INSERT INTO t VALUES ('b', '1', 0.5), ('x', '2', 2.5)",
    ]
    answered = 0
    for change in [None] + changes:
        if change is not None:
            db.execute_sql(change)
        for params in values:
            spliced = _quivel._bind_sql_params(query, params)
            planned = outcome(spliced + fresh)
            assert outcome(query, params) == planned, (change, params)
            assert outcome(spliced) == planned, (change, params)
            answered += planned[0] == "rows"
    assert answered >= 20
    db.close()
