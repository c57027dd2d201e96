"""Streamed SELECTs from Python: `execute_sql_stream` on a database and inside a transaction, the
stream's ends and what each leaves for the next read, its status and the transaction's fate, the
stream options, the SQL a stream refuses, threads, and the database's registry of live streams."""

import gc
import math
import random
import threading

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
SqlResultStream = _quivel.database.SqlResultStream
LocalScan = _quivel.database.LocalScan
TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError

FRESH_STATUS = {
    "terminal": "open",
    "rows_delivered": 0,
    "resource_limit_bytes": 67108864,
    "resource_scope": "sql_row",
    "transaction_effect": "none",
}


def fill(db, count=5):
    db.execute_sql("CREATE TABLE t (id INT, name TEXT)")
    for i in range(count):
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, f"name-{i}"])


def raised(call):
    """The exception `call` raised, or None."""
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - handed back to the test
        return e
    return None


def run_in_thread(call):
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(raised(call)))
    thread.start()
    thread.join()
    return outcome[0]


# ---- rows ----


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM t",
        "SELECT id, name FROM t WHERE id > 1",
        "SELECT name, id + 1 AS n FROM t WHERE id >= 1 LIMIT 2 OFFSET 1",
        "SELECT name, id, name AS again FROM t",
        "SELECT name AS id, id AS name FROM t",
        "SELECT id FROM t LIMIT 0",
        "SELECT id FROM t OFFSET 4",
        "SELECT id FROM t OFFSET 10",
        "SELECT 1 AS x",
        "SELECT 'x' AS y WHERE 1 = 2",
    ],
)
def test_a_stream_yields_what_execute_sql_returns(db, sql):
    fill(db)
    assert list(db.execute_sql_stream(sql)) == db.execute_sql(sql)


def test_generated_rows_of_every_plain_type_and_nulls_equal_execute_sql(db):
    rng = random.Random(7)
    db.execute_sql("CREATE TABLE g (a BIGINT, b TEXT, c DOUBLE, d BOOLEAN, e INT, f DATE)")
    rows = []
    for _ in range(300):
        rows.append([
            None if rng.random() < 0.2 else rng.randrange(-10**12, 10**12),
            None if rng.random() < 0.2 else "".join(rng.choice("ab\u00e9\u4e2d ") for _ in range(rng.randrange(40))),
            None if rng.random() < 0.2 else rng.uniform(-1e6, 1e6),
            None if rng.random() < 0.2 else rng.random() < 0.5,
            None if rng.random() < 0.2 else rng.randrange(-300, 300),
            None if rng.random() < 0.2 else f"2024-0{rng.randrange(1, 10)}-1{rng.randrange(10)}",
        ])
    txn = db.begin(TxnMode.READ_WRITE)
    for row in rows:
        txn.execute_sql("INSERT INTO g VALUES (?, ?, ?, ?, ?, CAST(? AS DATE))", row)
    txn.commit()
    for sql in ("SELECT * FROM g", "SELECT f, a, b AS a, c FROM g WHERE d", "SELECT b, e, a + 1 AS n FROM g"):
        streamed = list(db.execute_sql_stream(sql))
        assert streamed == db.execute_sql(sql)
        assert [list(r) for r in streamed] == [list(r) for r in db.execute_sql(sql)]
    # Each row is a dict of its own: changing one changes no other.
    first, second = db.execute_sql_stream("SELECT a, b FROM g LIMIT 2")
    first["a"] = "changed"
    first["new"] = 1
    del first["b"]
    assert list(second) == ["a", "b"] and second == db.execute_sql("SELECT a, b FROM g LIMIT 2")[1]


# The stream reads its table a run of entries at a time (8, then 32, then
# 128): rows past the first runs' edges show that what ends a stream comes
# exactly where reading row by row meets it.
AHEAD_ROWS = 50
AHEAD_POSITIONS = [0, 1, 6, 7, 8, 9, 30, 39, 40, 41, 49]


def ahead_table(db, long_at=None, bad_at=None):
    """Rows 0 .. AHEAD_ROWS - 1 whose names cast to their ids; row `bad_at`'s does not, row
    `long_at`'s is 300 characters long."""
    db.execute_sql("CREATE TABLE a (id INT, name TEXT)")
    names = ["x" if i == bad_at else "9" * 300 if i == long_at else str(i) for i in range(AHEAD_ROWS)]
    db.execute_sql("INSERT INTO a VALUES " + ", ".join(f"({i}, '{n}')" for i, n in enumerate(names)))


def rows_until_raised(stream):
    rows = []
    while (error := raised(lambda: rows.append(next(stream)))) is None:
        pass
    return rows, error


@pytest.mark.parametrize("at", AHEAD_POSITIONS)
def test_an_error_at_any_row_comes_after_the_rows_before_it(at):
    db = Database.new()
    ahead_table(db, bad_at=at)
    expected = raised(lambda: db.execute_sql("SELECT CAST('x' AS INT)"))
    stream = db.execute_sql_stream("SELECT id, CAST(name AS INT) AS n FROM a")
    rows, error = rows_until_raised(stream)
    assert rows == [{"id": i, "n": i} for i in range(at)]
    assert (error.code, str(error)) == (expected.code, str(expected))
    assert stream.status["terminal"] == "failed"
    assert stream.status["rows_delivered"] == at
    db.close()


@pytest.mark.parametrize("at", AHEAD_POSITIONS)
def test_a_row_over_the_byte_limit_at_any_row_comes_after_the_rows_before_it(at):
    db = Database.new()
    ahead_table(db, long_at=at)
    stream = db.execute_sql_stream("SELECT name FROM a", resource_limit_bytes=200)
    rows, error = rows_until_raised(stream)
    assert rows == [{"name": str(i)} for i in range(at)]
    assert (error.code, str(error)) == ("stream_resource_limit", "stream row exceeds resource_limit_bytes")
    assert stream.status["terminal"] == "resource_limit"
    db.close()


@pytest.mark.parametrize("end, terminal, error", [
    ("close", "closed", ("stream_closed", "stream is closed")),
    ("cancel", "cancelled", ("stream_cancelled", "stream was cancelled")),
])
@pytest.mark.parametrize("taken", AHEAD_POSITIONS + [AHEAD_ROWS])
def test_a_transaction_stream_ended_after_any_row_leaves_it_must_abort(taken, end, terminal, error):
    db = Database.new()
    ahead_table(db)
    txn = db.begin()
    stream = txn.execute_sql_stream("SELECT id FROM a")
    assert [next(stream)["id"] for _ in range(taken)] == list(range(taken))
    assert stream.status["rows_delivered"] == taken
    # Read ahead or not, the stream has not ended until its end is read.
    assert stream.status["terminal"] == "open"
    getattr(stream, end)()
    with pytest.raises(QuivelError) as excinfo:
        next(stream)
    assert_coded(excinfo, QuivelError, *error)
    assert stream.status["terminal"] == terminal
    assert txn.status == {"state": "active", "stream_effect": "must_abort"}
    txn.rollback()
    db.close()


@pytest.mark.parametrize("limit, offset", [(0, 0), (1, 0), (7, 1), (8, 0), (9, 30), (40, 9), (100, 0), (3, 60)])
def test_limits_and_offsets_across_runs_equal_execute_sql(db, limit, offset):
    ahead_table(db)
    for where in ("", " WHERE id % 3 = 1"):
        sql = f"SELECT id FROM a{where} LIMIT {limit} OFFSET {offset}"
        stream = db.execute_sql_stream(sql)
        assert list(stream) == db.execute_sql(sql)
        assert stream.status["terminal"] == "exhausted"


def test_offset_counts_only_rows_that_pass_and_a_null_filter_skips(db):
    db.execute_sql("CREATE TABLE t (id INT, flag BOOLEAN)")
    db.execute_sql("INSERT INTO t VALUES (1, TRUE), (2, NULL), (3, FALSE), (4, TRUE), (5, TRUE)")
    assert list(db.execute_sql_stream("SELECT id FROM t WHERE flag OFFSET 1")) == [{"id": 4}, {"id": 5}]


def test_a_select_without_from_yields_one_row_then_ends(db):
    stream = db.execute_sql_stream("SELECT 1 AS x, 'a' AS y")
    assert next(stream) == {"x": 1, "y": "a"}
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(stream)
    assert stream.status["terminal"] == "exhausted"
    assert stream.status["rows_delivered"] == 1


def test_a_repeated_output_name_keeps_the_first_place_and_the_later_value(db):
    fill(db, 1)
    (row,) = db.execute_sql_stream("SELECT id AS a, name AS b, id + 10 AS a FROM t")
    assert row == {"a": 10, "b": "name-0"}
    assert list(row) == ["a", "b"]


def test_parameters_are_bound_as_one_literal(db):
    fill(db)
    injected = "x' OR '1'='1"
    assert list(db.execute_sql_stream("SELECT id FROM t WHERE name = ?", [injected])) == []
    db.execute_sql("INSERT INTO t VALUES (?, ?)", [9, injected])
    assert list(db.execute_sql_stream("SELECT id FROM t WHERE name = ?", [injected])) == [{"id": 9}]
    assert list(db.execute_sql_stream("SELECT id FROM t WHERE id = ? OR id = ?", (1, 3))) == [{"id": 1}, {"id": 3}]


def test_a_stream_reads_the_data_as_of_its_opening(db):
    fill(db, 3)
    stream = db.execute_sql_stream("SELECT id FROM t")
    db.execute_sql("INSERT INTO t VALUES (99, 'late')")
    db.execute_sql("DELETE FROM t WHERE id = 0")
    assert [row["id"] for row in stream] == [0, 1, 2]


# ---- the lifecycle ----


def limit_reached(stream, db):
    next(stream)


def read_to_end(stream, db):
    list(stream)


def close(stream, db):
    stream.close()


def cancel(stream, db):
    stream.cancel()


def leave_for_deadline(stream, db):
    pass


def leave_for_byte_limit(stream, db):
    pass


def leave_for_failure(stream, db):
    pass


def close_database(stream, db):
    db.close()


CLOSED = ("stream_closed", "stream is closed")
FAILURE = (None, None)  # the engine's own code and message, repeated

# event, SQL, stream options, the first read's error (None: no error), the next read's error (None:
# StopIteration), terminal, transaction effect inside a transaction.
LIFECYCLE = [
    ("limit_reached", limit_reached, "SELECT id FROM t LIMIT 1", {}, None, None, "exhausted", "committable"),
    ("end", read_to_end, "SELECT id FROM t", {}, None, None, "exhausted", "committable"),
    ("close", close, "SELECT id FROM t", {}, None, CLOSED, "closed", "must_abort"),
    ("cancel", cancel, "SELECT id FROM t", {}, None, ("stream_cancelled", "stream was cancelled"), "cancelled",
     "must_abort"),
    ("deadline", leave_for_deadline, "SELECT id FROM t", {"timeout": 0}, ("stream_timeout", "stream timed out"),
     ("stream_timeout", "stream timed out"), "timed_out", "must_abort"),
    ("byte_limit", leave_for_byte_limit, "SELECT name FROM t", {"resource_limit_bytes": 5},
     ("stream_resource_limit", "stream row exceeds resource_limit_bytes"),
     ("stream_resource_limit", "stream row exceeds resource_limit_bytes"), "resource_limit", "must_abort"),
    ("failure", leave_for_failure, "SELECT id FROM t WHERE CAST(name AS INTEGER) = 1", {}, FAILURE, FAILURE,
     "failed", "must_abort"),
    ("database_close", close_database, "SELECT id FROM t", {}, None, CLOSED, "closed", "closed"),
]


def assert_read(stream, expected, remembered):
    """The next read raises `expected` (None: StopIteration); a failure's own code and message are
    remembered, so later reads must repeat them."""
    if expected is None:
        with pytest.raises(StopIteration):
            next(stream)
        return
    with pytest.raises(QuivelError) as excinfo:
        next(stream)
    code, message = expected
    if code is None:
        remembered.setdefault("error", (excinfo.value.code, excinfo.value.args))
        assert (excinfo.value.code, excinfo.value.args) == remembered["error"]
        assert excinfo.value.code.startswith("QUIVEL-")
    else:
        assert excinfo.value.code == code
        assert excinfo.value.args == (message,)


@pytest.mark.parametrize("inside", [False, True], ids=["database", "transaction"])
@pytest.mark.parametrize(
    "name, event, sql, options, first_error, next_error, terminal, effect",
    LIFECYCLE,
    ids=[case[0] for case in LIFECYCLE],
)
def test_each_end_leaves_its_error_status_and_transaction_effect(
    inside, name, event, sql, options, first_error, next_error, terminal, effect
):
    db = Database.new()
    fill(db, 3)
    db.execute_sql("INSERT INTO t VALUES (7, 'not a number')")
    txn = db.begin() if inside else None
    stream = (txn or db).execute_sql_stream(sql, **options)
    remembered = {}
    if first_error is not None:
        assert_read(stream, first_error, remembered)
    event(stream, db)
    for _ in range(2):
        assert_read(stream, next_error, remembered)
    status = stream.status
    assert status["terminal"] == terminal
    assert status["transaction_effect"] == (effect if inside else "none")
    # Ending it again changes nothing.
    assert stream.close() is None
    assert stream.cancel() is None
    assert stream.status["terminal"] == terminal
    if inside and effect == "committable":
        txn.commit()
    elif inside and effect == "must_abort":
        with pytest.raises(QuivelError) as excinfo:
            txn.commit()
        assert excinfo.value.code == "stream_abort_required"
        txn.rollback()
    db.close()


@pytest.mark.parametrize("inside", [False, True], ids=["database", "transaction"])
def test_a_stream_dropped_while_open_ends_as_closed(inside):
    db = Database.new()
    fill(db, 3)
    txn = db.begin() if inside else None
    stream = (txn or db).execute_sql_stream("SELECT id FROM t")
    next(stream)
    assert db._tracked_streams() == (1, 1)
    del stream
    gc.collect()
    assert db._tracked_streams()[1] == 0
    if inside:
        assert txn.status == {"state": "active", "stream_effect": "must_abort"}
        txn.rollback()
    db.close()


@pytest.mark.parametrize("read_first", [False, True], ids=["fresh", "read-ahead"])
def test_a_closed_database_closes_its_streams_also_inside_transactions(read_first):
    db = Database.new()
    fill(db, 3)
    outside = db.execute_sql_stream("SELECT id FROM t")
    txn = db.begin(TxnMode.READ_WRITE)
    inside = txn.execute_sql_stream("SELECT id FROM t")
    # A stream that has read a row has read the rest of the table ahead.
    for stream in (outside, inside) if read_first else ():
        assert next(stream) == {"id": 0}
    db.close()
    for stream in (outside, inside):
        with pytest.raises(QuivelError) as excinfo:
            next(stream)
        assert_coded(excinfo, QuivelError, "stream_closed", "stream is closed")
        assert stream.status["terminal"] == "closed"
        assert stream.close() is None
    assert txn.status == {"state": "active", "stream_effect": "closed"}


def test_status_of_a_fresh_stream_in_its_key_order(db):
    fill(db)
    stream = db.execute_sql_stream("SELECT * FROM t")
    assert stream.status == FRESH_STATUS
    assert list(stream.status) == list(FRESH_STATUS)
    next(stream)
    assert stream.status["rows_delivered"] == 1


def test_limit_zero_is_exhausted_and_committable_without_reading():
    db = Database.new()
    fill(db)
    txn = db.begin()
    stream = txn.execute_sql_stream("SELECT id FROM t LIMIT 0")
    assert stream.status["transaction_effect"] == "active"
    assert list(stream) == []
    assert stream.status["terminal"] == "exhausted"
    assert stream.status["transaction_effect"] == "committable"
    txn.commit()


def test_context_manager_closes_and_never_suppresses(db):
    fill(db)
    with db.execute_sql_stream("SELECT id FROM t") as stream:
        assert next(stream) == {"id": 0}
    assert stream.status["terminal"] == "closed"
    with pytest.raises(ZeroDivisionError):
        with db.execute_sql_stream("SELECT id FROM t") as other:
            1 / 0  # noqa: B018
    assert other.status["terminal"] == "closed"
    with db.execute_sql_stream("SELECT id FROM t") as done:
        list(done)
    assert done.status["terminal"] == "exhausted"
    assert done.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        done.__exit__()


# ---- options ----


@pytest.mark.parametrize(
    "options, error",
    [
        ({"resource_limit_bytes": 0}, ("stream_resource_limit", "resource_limit_bytes must be positive")),
        ({"resource_limit_bytes": 1}, None),
        ({"timeout": -0.0}, None),
        ({"timeout": 0}, None),
        ({"timeout": math.nan}, ("stream_timeout", "timeout must be a finite non-negative number of seconds")),
        ({"timeout": math.inf}, ("stream_timeout", "timeout must be a finite non-negative number of seconds")),
        ({"timeout": -1e-300}, ("stream_timeout", "timeout must be a finite non-negative number of seconds")),
        ({"timeout": 1e300}, ("stream_timeout", "timeout is too large")),
        ({"timeout": 3600}, None),
    ],
)
@pytest.mark.parametrize("inside", [False, True], ids=["database", "transaction"])
def test_stream_options(inside, options, error):
    db = Database.new()
    fill(db, 1)
    txn = db.begin() if inside else None
    opener = txn or db
    if error is None:
        stream = opener.execute_sql_stream("SELECT id FROM t", **options)
        assert stream.status["resource_limit_bytes"] == options.get("resource_limit_bytes", 67108864)
        stream.close()
    else:
        with pytest.raises(QuivelError) as excinfo:
            opener.execute_sql_stream("SELECT id FROM t", **options)
        assert_coded(excinfo, QuivelError, *error)
        # Nothing was opened: the transaction is untouched.
        assert db._tracked_streams() == (0, 0)
        if inside:
            assert txn.status["stream_effect"] == "committable"
    db.close()


def test_zero_and_negative_zero_timeouts_expire_at_the_first_read(db):
    fill(db)
    for timeout in (0, -0.0, 0.0):
        stream = db.execute_sql_stream("SELECT id FROM t", timeout=timeout)
        with pytest.raises(QuivelError) as excinfo:
            next(stream)
        assert_coded(excinfo, QuivelError, "stream_timeout", "stream timed out")


@pytest.mark.parametrize(
    "column, value, fits, exceeds",
    [
        ("INTEGER", "7", 8, 7),
        ("BIGINT", "7", 8, 7),
        ("TEXT", "'hello'", 5, 4),
        ("VECTOR(3)", "CAST([1.0, 2.0, 3.0] AS VECTOR(3))", 12, 11),
    ],
)
def test_the_byte_limit_applies_to_each_row_by_itself(db, column, value, fits, exceeds):
    db.execute_sql(f"CREATE TABLE b (v {column})")
    db.execute_sql(f"INSERT INTO b VALUES ({value}), ({value}), ({value})")
    assert len(list(db.execute_sql_stream("SELECT v FROM b", resource_limit_bytes=fits))) == 3
    stream = db.execute_sql_stream("SELECT v FROM b", resource_limit_bytes=exceeds)
    with pytest.raises(QuivelError) as excinfo:
        next(stream)
    assert_coded(excinfo, QuivelError, "stream_resource_limit", "stream row exceeds resource_limit_bytes")
    assert stream.status["terminal"] == "resource_limit"


def test_a_null_counts_one_byte(db):
    db.execute_sql("CREATE TABLE n (v TEXT)")
    db.execute_sql("INSERT INTO n VALUES (NULL)")
    assert list(db.execute_sql_stream("SELECT v FROM n", resource_limit_bytes=1)) == [{"v": None}]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"sql": 1}, TypeError),
        ({"sql": "SELECT 1", "resource_limit_bytes": -1}, OverflowError),
        ({"sql": "SELECT 1", "resource_limit_bytes": 2**64}, OverflowError),
        ({"sql": "SELECT 1", "resource_limit_bytes": "1"}, TypeError),
        ({"sql": "SELECT 1", "timeout": "soon"}, TypeError),
    ],
)
def test_argument_types(db, kwargs, error):
    with pytest.raises(error) as excinfo:
        db.execute_sql_stream(**kwargs)
    assert not hasattr(excinfo.value, "code")


# Every entry that takes the stream options, opened on a database whose
# table t exists, and the options it takes beside resource_limit_bytes.
OPTION_ENTRIES = {
    "Database.execute_sql_stream": (lambda db, **o: db.execute_sql_stream("SELECT id FROM t", **o), ()),
    "Database.query_stream": (lambda db, **o: db.query_stream(LocalScan.table("t"), **o), ()),
    "Transaction.execute_sql_stream": (lambda db, **o: db.begin().execute_sql_stream("SELECT id FROM t", **o), ()),
    "Transaction.query_stream": (lambda db, **o: db.begin().query_stream(LocalScan.table("t"), **o), ()),
    "Database._open_native_async_sql_stream": (
        lambda db, **o: db._open_native_async_sql_stream("SELECT id FROM t", **o),
        ("prefetch_batches", "max_buffered_batches")),
    "Database._open_native_async_query_stream": (
        lambda db, **o: db._open_native_async_query_stream(LocalScan.table("t"), **o),
        ("prefetch_batches", "max_buffered_batches")),
    "Transaction._open_native_async_sql_stream": (
        lambda db, **o: db.begin()._open_native_async_sql_stream("SELECT id FROM t", **o),
        ("prefetch_batches", "max_buffered_batches")),
    "Transaction._open_native_async_query_stream": (
        lambda db, **o: db.begin()._open_native_async_query_stream(LocalScan.table("t"), **o),
        ("prefetch_batches", "max_buffered_batches")),
}
OUT_OF_RANGE = [(-1, "can't convert negative int to unsigned"), (2**64, "int too big to convert")]
OUT_OF_RANGE_CASES = [
    (entry, argument, value, text)
    for entry, (_, others) in OPTION_ENTRIES.items()
    for argument in ("resource_limit_bytes", *others)
    for value, text in OUT_OF_RANGE
]


@pytest.mark.parametrize("entry, argument, value, text", OUT_OF_RANGE_CASES)
def test_an_option_out_of_range_names_its_argument(entry, argument, value, text):
    db = Database.new()
    fill(db, 1)
    opener, _ = OPTION_ENTRIES[entry]
    with pytest.raises(OverflowError) as excinfo:
        opener(db, **{argument: value})
    assert type(excinfo.value) is OverflowError
    assert excinfo.value.args == (f"argument '{argument}': {text}",)
    assert not hasattr(excinfo.value, "code")
    # Refused before anything was opened.
    assert db._tracked_streams() == (0, 0)
    db.close()


def test_options_are_keyword_only(db):
    with pytest.raises(TypeError):
        db.execute_sql_stream("SELECT 1", None, 10)


# ---- refused SQL ----


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT a.id FROM t a JOIN t b ON a.id = b.id",
        "SELECT id FROM t ORDER BY id",
        "SELECT count(*) FROM t",
        "SELECT DISTINCT id FROM t",
        "INSERT INTO t VALUES (1, 'x')",
    ],
)
@pytest.mark.parametrize("inside", [False, True], ids=["database", "transaction"])
def test_unsupported_sql_is_refused_before_any_session_opens(inside, sql):
    db = Database.new()
    fill(db, 2)
    txn = db.begin() if inside else None
    with pytest.raises(QuivelError) as excinfo:
        (txn or db).execute_sql_stream(sql)
    assert excinfo.value.code == "unsupported_streaming_sql"
    assert db._tracked_streams() == (0, 0)
    if inside:
        assert txn.status["stream_effect"] == "committable"
        assert list(txn.execute_sql_stream("SELECT id FROM t")) == [{"id": 0}, {"id": 1}]
        txn.commit()
    db.close()


def test_a_missing_table_is_refused_with_the_planner_code(db):
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql_stream("SELECT * FROM missing")
    assert excinfo.value.code.startswith("QUIVEL-")


# ---- transactions ----


def test_a_live_stream_holds_the_transaction():
    db = Database.new()
    fill(db, 3)
    txn = db.begin(TxnMode.READ_WRITE)
    stream = txn.execute_sql_stream("SELECT id FROM t")
    assert txn.status == {"state": "active", "stream_effect": "active"}
    assert stream.status["transaction_effect"] == "active"
    for call, code in [
        (txn.commit, "stream_active"),
        (txn.rollback, "stream_active"),
        (lambda: txn.execute_sql("SELECT 1"), "QUIVEL-PY102"),
        (lambda: txn.execute_sql_stream("SELECT id FROM t"), "QUIVEL-PY102"),
    ]:
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert excinfo.value.code == code
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql_stream("SELECT id FROM t")
    assert_coded(excinfo, QuivelError, "QUIVEL-PY102", "transaction is closed")
    assert [row["id"] for row in stream] == [0, 1, 2]
    assert txn.status == {"state": "active", "stream_effect": "committable"}
    # After the end a new stream opens, and the transaction still commits.
    assert len(list(txn.execute_sql_stream("SELECT id FROM t"))) == 3
    txn.execute_sql("INSERT INTO t VALUES (3, 'x')")
    txn.commit()
    assert len(db.execute_sql("SELECT * FROM t")) == 4


def test_a_transaction_stream_sees_the_transactions_own_writes():
    db = Database.new()
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("CREATE TABLE fresh (id INT)")
    txn.execute_sql("INSERT INTO fresh VALUES (1), (2)")
    assert list(txn.execute_sql_stream("SELECT id FROM fresh WHERE id > ?", [1])) == [{"id": 2}]
    with pytest.raises(QuivelError):
        db.execute_sql_stream("SELECT id FROM fresh")
    txn.rollback()


def test_transaction_gate_comes_before_parameter_binding():
    db = Database.new()
    txn = db.begin()
    txn.rollback()
    # Too many parameters, but the ended transaction is reported first.
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql_stream("SELECT 1", [1, 2])
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "transaction is closed")


# ---- threads ----


def test_a_single_mode_database_refuses_reads_from_another_thread_but_not_close():
    db = Database.new(thread_mode="single")
    fill(db, 2)
    stream = db.execute_sql_stream("SELECT id FROM t")
    err = run_in_thread(lambda: next(stream))
    assert type(err) is QuivelError
    assert err.code == "thread_mode_violation"
    assert err.args == ("database is restricted to its creating thread",)
    assert stream.status["terminal"] == "failed"
    with pytest.raises(QuivelError) as excinfo:
        next(stream)
    assert_coded(excinfo, QuivelError, "thread_mode_violation", "database is restricted to its creating thread")

    other = db.execute_sql_stream("SELECT id FROM t")
    # The context manager's exit checks the thread and leaves the stream open.
    err = run_in_thread(lambda: other.__exit__(None, None, None))
    assert (type(err), err.code) == (QuivelError, "thread_mode_violation")
    assert other.status["terminal"] == "open"
    assert run_in_thread(other.close) is None
    assert other.status["terminal"] == "closed"
    db.close()


def test_rows_read_ahead_are_not_handed_to_another_thread_of_a_single_mode_database():
    db = Database.new(thread_mode="single")
    ahead_table(db)
    stream = db.execute_sql_stream("SELECT id FROM a")
    assert next(stream) == {"id": 0}
    err = run_in_thread(lambda: next(stream))
    assert (type(err), err.code, err.args) == (
        QuivelError, "thread_mode_violation", ("database is restricted to its creating thread",))
    assert stream.status == {**stream.status, "terminal": "failed", "rows_delivered": 1}
    db.close()


def test_streams_of_a_multi_mode_database_read_on_other_threads(db):
    fill(db, 3)
    stream = db.execute_sql_stream("SELECT id FROM t")
    rows = []
    assert run_in_thread(lambda: rows.extend(stream)) is None
    assert rows == [{"id": 0}, {"id": 1}, {"id": 2}]


# ---- the class and its registry ----


def test_the_class_has_no_constructor_and_documents_its_opener():
    with pytest.raises(TypeError, match=r"^cannot create 'database.SqlResultStream' instances$"):
        SqlResultStream()
    assert Database.execute_sql_stream.__text_signature__ == (
        "($self, sql, params=None, *, resource_limit_bytes=None, timeout=None)"
    )
    assert Database.execute_sql_stream.__doc__.startswith(
        "Open a local-only, incrementally consumed SQL result stream.\n\n"
    )
    assert _quivel.transaction.Transaction.execute_sql_stream.__doc__ == (
        "Open a local SELECT stream within this explicit transaction.\n\n"
        "Preflight runs before a transaction lease is acquired.  The returned stream shares the\n"
        "owned transaction session, so normal exhaustion is committable while close/cancel/failure\n"
        "records the conservative abort requirement."
    )
    assert SqlResultStream.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"


def test_a_closed_database_opens_no_stream(db):
    db.close()
    with pytest.raises(QuivelError) as excinfo:
        db.execute_sql_stream("SELECT 1")
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_many_streams_opened_and_dropped_keep_the_registry_small():
    db = Database.new()
    fill(db, 2)
    for _ in range(10_000):
        stream = db.execute_sql_stream("SELECT id FROM t")
        next(stream)
        del stream
    entries, live = db._tracked_streams()
    assert live == 0
    assert entries <= 1
    kept = [db.execute_sql_stream("SELECT id FROM t") for _ in range(3)]
    assert db._tracked_streams() == (3, 3)
    del kept
    db.close()
