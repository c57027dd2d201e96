"""Asynchronous row streams: the factories of Database and Transaction and their checks, the
classes _NativeAsyncSqlResultStream and _NativeAsyncPayload, the ends of a stream and its status,
one consumer at a time, thread mode "single", the database's close, the transaction's fate, and
the asyncio layer `quivel.asyncio` over them."""

import asyncio
import gc
import math
import threading
import time

import pytest

import _quivel
import quivel.asyncio as qasyncio
from conftest import assert_coded
from test_sql_stream import fill, raised

Database = _quivel.database.Database
LocalScan = _quivel.database.LocalScan
TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError
NativeStream = _quivel._NativeAsyncSqlResultStream
NativePayload = _quivel._NativeAsyncPayload

SQL_SIGNATURE = (
    "($self, sql, params=None, *, resource_limit_bytes=None, timeout=None, prefetch_batches=1, "
    "max_buffered_batches=1, consumer_idle_timeout=None)"
)
QUERY_SIGNATURE = (
    "($self, scan, *, resource_limit_bytes=None, timeout=None, prefetch_batches=1, max_buffered_batches=1, "
    "consumer_idle_timeout=None)"
)
CLOSED = ("stream_closed", "stream is closed")
CANCELLED = ("stream_cancelled", "stream was cancelled")
IDLE = ("stream_timeout", "stream consumer idle timeout elapsed")
PENDING = ("stream_pending", "native async stream has no ready payload")
BUSY = ("stream_busy", "only one __anext__ call may be in flight")


def coded(error):
    return (error.code, error.args[0]) if isinstance(error, QuivelError) else error


def read_all(stream):
    rows = []
    while True:
        try:
            rows.append(stream.next())
        except StopIteration:
            return rows


def sql_opener(source, **options):
    return source._open_native_async_sql_stream("SELECT id FROM t", **options)


def query_opener(source, **options):
    return source._open_native_async_query_stream(LocalScan.table("t", ["id"]), **options)


OPENERS = [sql_opener, query_opener]


def wait_until(condition):
    while not condition():
        time.sleep(0.001)


# ---- classes and signatures ----


def test_classes_stand_in_the_module_without_constructors():
    assert NativeStream.__module__ == "_quivel"
    assert NativePayload.__name__ == "_NativeAsyncPayload"
    for cls in (NativeStream, NativePayload):
        with pytest.raises(TypeError, match=f"cannot create '_quivel.{cls.__name__}' instances"):
            cls()


@pytest.mark.parametrize("owner", [Database, _quivel.transaction.Transaction])
def test_factory_signatures(owner):
    assert owner._open_native_async_sql_stream.__text_signature__ == SQL_SIGNATURE
    assert owner._open_native_async_query_stream.__text_signature__ == QUERY_SIGNATURE


def test_transaction_factory_docstrings():
    Transaction = _quivel.transaction.Transaction
    assert Transaction._open_native_async_sql_stream.__doc__ == (
        "Internal native bridge factory used only by `quivel.asyncio`."
    )
    assert Transaction._open_native_async_query_stream.__doc__ == (
        "Internal native async factory for the transaction-isolated table-scan subset."
    )


# ---- options ----

RESOURCE = "stream_resource_limit"
TIMEOUT = "stream_timeout"
IDLE_MESSAGE = "consumer_idle_timeout must be a finite non-negative number of seconds"
BETWEEN = "prefetch_batches must be between zero and max_buffered_batches"

# options, the refusal (code, message), an argument error class, or None when accepted
OPTION_CASES = [
    ({"prefetch_batches": 0}, None),
    ({"prefetch_batches": 2, "max_buffered_batches": 2}, None),
    ({"prefetch_batches": 0, "max_buffered_batches": 1}, None),
    ({"max_buffered_batches": 65536}, None),
    ({"consumer_idle_timeout": -0.0}, None),
    ({"consumer_idle_timeout": 0}, None),
    ({"consumer_idle_timeout": None}, None),
    ({"consumer_idle_timeout": 1e19}, None),
    ({"max_buffered_batches": 0}, (RESOURCE, "max_buffered_batches must be at least one")),
    ({"max_buffered_batches": 65537}, (RESOURCE, "max_buffered_batches must be at most 65536")),
    ({"prefetch_batches": 2}, (RESOURCE, BETWEEN)),
    ({"prefetch_batches": 3, "max_buffered_batches": 2}, (RESOURCE, BETWEEN)),
    ({"consumer_idle_timeout": -1}, (TIMEOUT, IDLE_MESSAGE)),
    ({"consumer_idle_timeout": -1e-300}, (TIMEOUT, IDLE_MESSAGE)),
    ({"consumer_idle_timeout": math.inf}, (TIMEOUT, IDLE_MESSAGE)),
    ({"consumer_idle_timeout": math.nan}, (TIMEOUT, IDLE_MESSAGE)),
    ({"consumer_idle_timeout": 2.0**64}, (TIMEOUT, "timeout is too large")),
    ({"resource_limit_bytes": 0}, (RESOURCE, "resource_limit_bytes must be positive")),
    ({"timeout": math.nan}, (TIMEOUT, "timeout must be a finite non-negative number of seconds")),
    ({"timeout": 1e300}, (TIMEOUT, "timeout is too large")),
    ({"prefetch_batches": None}, TypeError),
    ({"max_buffered_batches": None}, TypeError),
    ({"prefetch_batches": "1"}, TypeError),
    ({"consumer_idle_timeout": "soon"}, TypeError),
    ({"prefetch_batches": -1}, OverflowError),
    ({"max_buffered_batches": 2**64}, OverflowError),
]


@pytest.mark.parametrize("inside", [False, True], ids=["database", "transaction"])
@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("options, refusal", OPTION_CASES)
def test_options(inside, opener, options, refusal):
    db = Database.new()
    fill(db, 2)
    txn = db.begin() if inside else None
    source = txn or db
    if refusal is None:
        stream = opener(source, **options)
        if options.get("consumer_idle_timeout") == 0:
            # Expires as soon as a row waits while no receive is in flight.
            assert type(stream) is NativeStream
            stream.close()
        else:
            assert read_all(stream) == [{"id": 0}, {"id": 1}]
    elif isinstance(refusal, type):
        with pytest.raises(refusal) as excinfo:
            opener(source, **options)
        assert not hasattr(excinfo.value, "code")
    else:
        with pytest.raises(QuivelError) as excinfo:
            opener(source, **options)
        assert_coded(excinfo, QuivelError, *refusal)
        # Nothing was opened: the transaction is untouched.
        assert db._tracked_streams() == (0, 0)
        if inside:
            assert txn.status["stream_effect"] == "committable"
    db.close()


def test_options_are_keyword_only(db):
    fill(db)
    with pytest.raises(TypeError):
        db._open_native_async_sql_stream("SELECT 1", None, None)
    with pytest.raises(TypeError):
        db._open_native_async_query_stream(LocalScan.table("t"), None)


def test_argument_types_before_any_check(db):
    db.close()
    for call in (
        lambda: db._open_native_async_sql_stream(1),
        lambda: db._open_native_async_query_stream("t"),
        lambda: db._open_native_async_sql_stream("SELECT 1", prefetch_batches=None),
    ):
        assert type(raised(call)) is TypeError


def test_on_a_closed_database_the_sql_factory_checks_buffers_first_the_query_factory_the_database():
    db = Database.new()
    fill(db)
    db.close()
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_sql_stream("SELECT id FROM t", max_buffered_batches=0)
    assert_coded(excinfo, QuivelError, RESOURCE, "max_buffered_batches must be at least one")
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_query_stream(LocalScan.table("t"), max_buffered_batches=0)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")
    for opener in OPENERS:
        with pytest.raises(QuivelError) as excinfo:
            opener(db)
        assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_refused_sql_and_scans(db):
    fill(db)
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_sql_stream("SELECT id FROM t ORDER BY id")
    assert excinfo.value.code == "unsupported_streaming_sql"
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_query_stream(LocalScan.table("t", []))
    assert excinfo.value.code == "unsupported_streaming_scan"
    # A file that is missing fails at the call too, before any bridge exists.
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_query_stream(LocalScan.csv("rows.csv"))
    assert excinfo.value.code == "stream_failure"
    assert db._tracked_streams()[1] == 0
    assert db._tracked_dataframe_streams() == (0, 0)


def test_parameters_are_bound(db):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT name FROM t WHERE id = ? OR name = ?", [1, "x' OR '1'='1"])
    assert read_all(stream) == [{"name": "name-1"}]


# ---- rows, payloads and the ends ----


@pytest.mark.parametrize(
    "prefetch, max_buffered", [(0, 1), (1, 1), (2, 2), (8, 16)], ids=["0-1", "1-1", "2-2", "8-16"]
)
def test_every_row_in_order_then_the_end_again_without_waiting(db, prefetch, max_buffered):
    fill(db, 20)
    stream = db._open_native_async_sql_stream(
        "SELECT id, name FROM t WHERE id % 2 = 0", prefetch_batches=prefetch, max_buffered_batches=max_buffered
    )
    rows = []
    for i in range(10):
        rows.append(stream.next() if i % 2 else stream.next_raw().deliver_python())
    assert rows == [{"id": i, "name": f"name-{i}"} for i in range(0, 20, 2)]
    for receive in (stream.next, stream.next_raw, stream.poll_next_raw) * 2:
        with pytest.raises(StopIteration):
            receive()
    status = stream.status
    assert status == {
        "terminal": "exhausted",
        "rows_delivered": 10,
        "resource_limit_bytes": 67108864,
        "resource_scope": "sql_row",
        "transaction_effect": "none",
    }
    assert list(status) == ["terminal", "rows_delivered", "resource_limit_bytes", "resource_scope",
                            "transaction_effect"]


def test_a_payload_is_delivered_once(db):
    fill(db)
    payload = db._open_native_async_sql_stream("SELECT id FROM t").next_raw()
    assert type(payload) is NativePayload
    assert payload.deliver_python() == {"id": 0}
    for _ in range(2):
        with pytest.raises(QuivelError) as excinfo:
            payload.deliver_python()
        assert_coded(excinfo, QuivelError, "stream_failure", "native async payload was already delivered")


def test_payloads_outlive_their_stream(db):
    fill(db, 3)
    stream = db._open_native_async_sql_stream("SELECT id, name FROM t", prefetch_batches=2, max_buffered_batches=2)
    payloads = [stream.next_raw() for _ in range(3)]
    del stream
    gc.collect()
    assert [p.deliver_python() for p in payloads] == [{"id": i, "name": f"name-{i}"} for i in range(3)]


def test_with_prefetch_zero_a_poll_is_pending_then_the_one_row_it_asked_for(db, gate):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=0)
    # Held, the read the poll asks for cannot have ended before it returns.
    with pytest.raises(QuivelError) as excinfo:
        stream.poll_next_raw()
    assert_coded(excinfo, QuivelError, *PENDING)
    gate()
    # The poll asked for one row: the worker reads exactly that one.
    wait_until(lambda: stream.status["rows_delivered"] == 1)
    time.sleep(0.05)
    assert stream.status["rows_delivered"] == 1
    payload = None
    while payload is None:
        try:
            payload = stream.poll_next_raw()
        except QuivelError as e:
            assert coded(e) == PENDING
    assert payload.deliver_python() == {"id": 0}


def test_poll_next_delivers_what_poll_next_raw_would(db, gate):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=0)
    assert coded(raised(stream._poll_next)) == PENDING
    gate()
    rows = []
    while (error := raised(lambda: rows.append(stream._poll_next()))) is None or coded(error) == PENDING:
        pass
    assert type(error) is StopIteration
    assert rows == [{"id": i} for i in range(5)]
    assert type(raised(stream._poll_next)) is StopIteration


def test_a_pending_poll_leaves_the_stream_usable(db, gate):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=0)
    assert coded(raised(stream.poll_next_raw)) == PENDING
    gate()
    assert read_all(stream) == [{"id": i} for i in range(5)]


@pytest.mark.parametrize(
    "end, error, terminal",
    [
        (lambda s: s.close(), CLOSED, "closed"),
        (lambda s: s.cancel(), CANCELLED, "cancelled"),
    ],
    ids=["close", "cancel"],
)
def test_close_and_cancel_end_the_stream_at_once(db, end, error, terminal):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=2, max_buffered_batches=2)
    assert stream.next() == {"id": 0}
    assert end(stream) is None
    for receive in (stream.next, stream.next_raw, stream.poll_next_raw):
        with pytest.raises(QuivelError) as excinfo:
            receive()
        assert_coded(excinfo, QuivelError, *error)
    assert stream.status["terminal"] == terminal
    assert end(stream) is None


def test_cancel_after_close_replaces_the_outcome(db):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t")
    stream.close()
    stream.cancel()
    assert coded(raised(stream.next)) == CANCELLED
    assert stream.status["terminal"] == "cancelled"
    stream.close()
    assert coded(raised(stream.next)) == CLOSED


def test_closing_an_exhausted_stream_changes_nothing(db):
    fill(db, 1)
    stream = db._open_native_async_sql_stream("SELECT id FROM t")
    assert read_all(stream) == [{"id": 0}]
    stream.close()
    stream.cancel()
    assert stream.status["terminal"] == "exhausted"
    assert type(raised(stream.next)) is StopIteration


def test_an_idle_consumer_times_out(db):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", consumer_idle_timeout=0)
    wait_until(lambda: stream.status["terminal"] == "timed_out")
    for receive in (stream.next, stream.poll_next_raw):
        with pytest.raises(QuivelError) as excinfo:
            receive()
        assert_coded(excinfo, QuivelError, *IDLE)
    assert stream.status["terminal"] == "timed_out"


# event, SQL, options, the error after the rows (None: the end), terminal
FAILURES = [
    ("byte_limit", "SELECT name FROM t", {"resource_limit_bytes": 5},
     ("stream_resource_limit", "stream row exceeds resource_limit_bytes"), "resource_limit"),
    ("deadline", "SELECT id FROM t", {"timeout": 0}, ("stream_timeout", "stream timed out"), "timed_out"),
]


@pytest.mark.parametrize("name, sql, options, error, terminal", FAILURES, ids=[case[0] for case in FAILURES])
def test_source_failures_repeat_and_show_in_status(db, name, sql, options, error, terminal):
    fill(db)
    stream = db._open_native_async_sql_stream(sql, **options)
    for _ in range(2):
        with pytest.raises(QuivelError) as excinfo:
            stream.next()
        assert_coded(excinfo, QuivelError, *error)
    assert stream.status["terminal"] == terminal
    stream.close()
    assert stream.status["terminal"] == terminal


def test_a_sql_failure_keeps_its_own_code(db):
    fill(db, 2)
    db.execute_sql("INSERT INTO t VALUES (7, 'not a number')")
    stream = db._open_native_async_sql_stream("SELECT id FROM t WHERE CAST(name AS INTEGER) = 1")
    first = raised(stream.next)
    assert isinstance(first, QuivelError) and first.code.startswith("QUIVEL-")
    assert coded(raised(stream.next)) == coded(first)
    assert stream.status["terminal"] == "failed"


# ---- consumers and threads ----


@pytest.fixture
def gate():
    """Holds every read of the SQL streams opened while it is held, until the test lets go (`gate()`)."""
    NativeStream._gate_reads(True)
    try:
        yield lambda: NativeStream._gate_reads(False)
    finally:
        NativeStream._gate_reads(False)


def test_a_second_receive_while_one_waits_is_busy_and_the_first_goes_on(db, gate):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t WHERE id = 3")
    first = []

    def receive():
        while True:
            try:
                first.append(stream.next_raw())
                return
            except QuivelError as e:  # the test's own probe was in flight
                if e.code != "stream_busy":
                    raise

    thread = threading.Thread(target=receive)
    thread.start()
    # Until the other thread's receive is the one in flight; the worker's
    # read waits at the gate meanwhile, so nothing is ready.
    while (probe := coded(raised(stream.poll_next_raw))) != BUSY:
        assert probe == PENDING
    for call in (stream.next, stream.next_raw, stream.poll_next_raw):
        assert coded(raised(call)) == BUSY
    assert first == []
    gate()
    thread.join()
    assert first[0].deliver_python() == {"id": 3}
    assert type(raised(stream.next)) is StopIteration


def test_a_waiting_receive_lets_other_threads_run(db, gate):
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t WHERE id = 3", prefetch_batches=0)
    returned = threading.Event()
    ran_meanwhile = []

    def other():
        # Until the receive below is in flight, its read held at the gate;
        # only this thread lets the read go on.
        while not returned.is_set() and coded(raised(stream.poll_next_raw)) != BUSY:
            pass
        ran_meanwhile.append(not returned.is_set())
        gate()

    thread = threading.Thread(target=other)
    thread.start()
    assert stream.next() == {"id": 3}
    returned.set()
    thread.join()
    assert ran_meanwhile == [True]


def test_thread_mode_single_reads_inline_and_refuses_other_threads():
    db = Database.new(thread_mode="single")
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=1)
    # No worker: a poll reads on this thread and never finds the stream
    # pending, and nothing is read ahead.
    assert stream.poll_next_raw().deliver_python() == {"id": 0}
    assert stream.status["rows_delivered"] == 1
    assert stream.next() == {"id": 1}
    time.sleep(0.05)
    assert stream.status["rows_delivered"] == 2
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(raised(stream.next)))
    thread.start()
    thread.join()
    assert coded(outcome[0]) == ("thread_mode_violation", "database is restricted to its creating thread")
    assert stream.status["terminal"] == "failed"
    db.close()


def test_thread_mode_single_refuses_opening_from_another_thread():
    db = Database.new(thread_mode="single")
    fill(db)
    outcome = []
    thread = threading.Thread(
        target=lambda: outcome.append(raised(lambda: db._open_native_async_sql_stream("SELECT id FROM t")))
    )
    thread.start()
    thread.join()
    assert coded(outcome[0]) == ("thread_mode_violation", "database is restricted to its creating thread")
    db.close()


@pytest.mark.parametrize("prefetch", [0, 1])
def test_after_database_close_the_stream_is_closed(prefetch):
    db = Database.new()
    fill(db)
    stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=prefetch)
    assert stream.next() == {"id": 0}
    db.close()
    # A row the worker read ahead before the close may still come first.
    error = raised(stream.next)
    if error is None:
        error = raised(stream.next)
    assert coded(error) == CLOSED
    assert coded(raised(stream.next)) == CLOSED
    assert stream.status["terminal"] == "closed"
    assert stream.close() is None


def test_a_dropped_stream_stops_its_worker_and_leaves_the_registry(db):
    fill(db)
    for _ in range(50):
        stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=1)
        stream.next()
    del stream
    gc.collect()
    assert db._tracked_streams()[1] == 0


# ---- inside a transaction ----


@pytest.mark.parametrize("opener", OPENERS)
def test_transaction_buffer_checks_come_before_its_gate(opener):
    db = Database.new()
    fill(db)
    txn = db.begin()
    txn.commit()
    for options, refusal in [
        ({"max_buffered_batches": 0}, (RESOURCE, "max_buffered_batches must be at least one")),
        ({"prefetch_batches": 3, "max_buffered_batches": 2}, (RESOURCE, BETWEEN)),
        ({"consumer_idle_timeout": -1}, (TIMEOUT, IDLE_MESSAGE)),
        ({"consumer_idle_timeout": math.inf}, (TIMEOUT, IDLE_MESSAGE)),
        ({"consumer_idle_timeout": math.nan}, (TIMEOUT, IDLE_MESSAGE)),
        ({}, ("QUIVEL-PY999", "transaction is closed")),
        ({"consumer_idle_timeout": -0.0}, ("QUIVEL-PY999", "transaction is closed")),
    ]:
        with pytest.raises(QuivelError) as excinfo:
            opener(txn, **options)
        assert_coded(excinfo, QuivelError, *refusal)
    db.close()


@pytest.mark.parametrize("opener", OPENERS)
def test_exhaustion_inside_a_transaction_leaves_it_committable(opener):
    db = Database.new()
    fill(db, 3)
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (9, 'mine')")
    stream = opener(txn, prefetch_batches=2, max_buffered_batches=2)
    assert stream.status["transaction_effect"] == "active"
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql_stream("SELECT id FROM t")
    assert_coded(excinfo, QuivelError, "QUIVEL-PY102", "transaction is closed")
    with pytest.raises(QuivelError) as excinfo:
        opener(txn)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY102", "transaction is closed")
    assert read_all(stream) == [{"id": 0}, {"id": 1}, {"id": 2}, {"id": 9}]
    assert stream.status["transaction_effect"] == "committable"
    txn.commit()
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 4}]
    db.close()


@pytest.mark.parametrize("end", ["close", "cancel", "drop"])
def test_a_transaction_stream_ended_early_leaves_it_must_abort(end):
    db = Database.new()
    fill(db, 3)
    txn = db.begin()
    stream = txn._open_native_async_sql_stream("SELECT id FROM t")
    assert stream.next() == {"id": 0}
    if end == "drop":
        del stream
        gc.collect()
    else:
        getattr(stream, end)()
        assert stream.status["transaction_effect"] == "must_abort"
    assert txn.status == {"state": "active", "stream_effect": "must_abort"}
    with pytest.raises(QuivelError) as excinfo:
        txn.commit()
    assert excinfo.value.code == "stream_abort_required"
    txn.rollback()
    db.close()


def test_transaction_query_factory_takes_only_table_scans():
    db = Database.new()
    fill(db)
    txn = db.begin()
    with pytest.raises(QuivelError) as excinfo:
        txn._open_native_async_query_stream(LocalScan.csv("rows.csv"))
    assert excinfo.value.code == "unsupported_streaming_scan"
    assert txn.status["stream_effect"] == "committable"
    txn.commit()
    # The gate runs before the scan's kind is looked at.
    with pytest.raises(QuivelError) as excinfo:
        txn._open_native_async_query_stream(LocalScan.csv("rows.csv"))
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "transaction is closed")
    db.close()


# ---- rows handed over in runs ----

RUN_ROWS = 40  # past the runs of 1, 2, 4, 8 and 16 rows
BUFFERS = [{}, {"prefetch_batches": 8, "max_buffered_batches": 16}]
BUFFER_IDS = ["defaults", "8-16"]
CAST_SQL = "SELECT id, CAST(name AS INT) AS n FROM t"


def numbered(db, bad=None):
    """Rows 0 .. RUN_ROWS - 1 whose names cast to their ids, but row `bad`'s."""
    db.execute_sql("CREATE TABLE t (id INT, name TEXT)")
    values = ", ".join(f"({i}, '{'x' if i == bad else i}')" for i in range(RUN_ROWS))
    db.execute_sql(f"INSERT INTO t VALUES {values}")


def rows_then_error(receive):
    rows = []
    while (error := raised(lambda: rows.append(receive()))) is None:
        pass
    return rows, error


@pytest.mark.parametrize("buffers", BUFFERS, ids=BUFFER_IDS)
def test_an_error_inside_a_run_comes_after_the_rows_before_it(buffers):
    cast_error = coded(raised(lambda: Database.new().execute_sql("SELECT CAST('x' AS INT)")))
    assert cast_error[0].startswith("QUIVEL-")
    for bad in range(RUN_ROWS):
        db = Database.new()
        numbered(db, bad)
        stream = db._open_native_async_sql_stream(CAST_SQL, **buffers)
        rows, error = rows_then_error(stream.next)
        assert rows == [{"id": i, "n": i} for i in range(bad)], bad
        assert coded(error) == cast_error
        assert coded(raised(stream.poll_next_raw)) == cast_error
        assert stream.status["terminal"] == "failed"
        db.close()


@pytest.mark.parametrize(
    "end, error, terminal",
    [(lambda s: s.close(), CLOSED, "closed"), (lambda s: s.cancel(), CANCELLED, "cancelled")],
    ids=["close", "cancel"],
)
def test_a_stop_after_any_row_ends_the_stream_at_once(db, end, error, terminal):
    numbered(db)
    for taken in range(RUN_ROWS):
        stream = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=8, max_buffered_batches=16)
        assert [stream.next()["id"] for _ in range(taken)] == list(range(taken))
        end(stream)
        for receive in (stream.next, stream.next_raw, stream.poll_next_raw):
            assert coded(raised(receive)) == error, taken
        assert stream.status["terminal"] == terminal


@pytest.mark.parametrize("buffers", BUFFERS, ids=BUFFER_IDS)
def test_after_database_close_at_any_row_at_most_a_waiting_row_comes(buffers):
    for taken in range(1, RUN_ROWS):
        db = Database.new()
        numbered(db)
        stream = db._open_native_async_sql_stream("SELECT id FROM t", **buffers)
        assert [stream.next()["id"] for _ in range(taken)] == list(range(taken))
        db.close()
        # The first row of a run still waiting in the channel may come; none
        # of the run the consumer holds.
        error = raised(stream.next)
        if error is None:
            error = raised(stream.next)
        assert coded(error) == CLOSED, taken
        assert coded(raised(stream.next)) == CLOSED
        assert stream.status["terminal"] == "closed"


@pytest.mark.parametrize("buffers", BUFFERS, ids=BUFFER_IDS)
def test_asyncio_rows_come_before_the_error_of_their_run(buffers):
    cast_error = coded(raised(lambda: Database.new().execute_sql("SELECT CAST('x' AS INT)")))

    async def read(db):
        rows = []
        try:
            async with qasyncio.open_sql_stream(db, CAST_SQL, **buffers) as stream:
                async for row in stream:
                    rows.append(row["n"])
        except QuivelError as e:
            return rows, coded(e)
        return rows, None

    for bad in (0, 1, 2, 3, 6, 7, 8, 15, 16, 39):
        db = Database.new()
        numbered(db, bad)
        assert asyncio.run(read(db)) == (list(range(bad)), cast_error), bad
        db.close()


@pytest.mark.parametrize("sql", ["SELECT * FROM w", "SELECT b, a FROM w WHERE a % 3 <> 1", "SELECT a + 1 AS n, b FROM w"])
def test_many_runs_of_rows_of_every_length_equal_execute_sql(db, sql):
    # Rows past several runs, whose buffers the stream builds in again once
    # they are delivered: no value of an earlier row may show in a later one.
    db.execute_sql("CREATE TABLE w (a INT, b TEXT)")
    values = ", ".join(f"({i}, {'NULL' if i % 7 == 0 else repr('x' * (i % 50))})" for i in range(3000))
    db.execute_sql(f"INSERT INTO w VALUES {values}")
    expected = db.execute_sql(sql)
    stream = db._open_native_async_sql_stream(sql, prefetch_batches=8, max_buffered_batches=16)
    assert read_all(stream) == expected

    async def via_asyncio():
        async with qasyncio.open_sql_stream(db, sql) as rows:
            return [row async for row in rows]

    assert asyncio.run(via_asyncio()) == expected


# ---- quivel.asyncio ----


def test_async_for_over_a_sql_stream_and_a_table_scan_while_another_task_runs(db):
    fill(db, 40)

    async def main():
        ticks = 0
        stop = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.create_task(ticker())
        # Prefetch 0: every row is waited for on the executor.
        async with qasyncio.open_sql_stream(db, "SELECT id FROM t WHERE id < ?", [30], prefetch_batches=0) as rows:
            got = [row["id"] async for row in rows]
        ticks_during_sql = ticks
        scan = LocalScan.table("t", ["name"])
        async with qasyncio.open_query_stream(db, scan, prefetch_batches=4, max_buffered_batches=8) as names:
            scanned = [row["name"] async for row in names]
            status = names.status
        stop.set()
        await task
        return got, ticks_during_sql, scanned, status, rows.status

    got, ticks, scanned, status, after = asyncio.run(main())
    assert got == list(range(30))
    assert ticks >= len(got)
    assert scanned == [f"name-{i}" for i in range(40)]
    assert status["terminal"] == "exhausted"
    assert after["terminal"] == "exhausted"


def test_asyncio_close_cancel_and_busy(db):
    fill(db)

    async def main():
        stream = qasyncio.open_sql_stream(db, "SELECT id FROM t", prefetch_batches=0)
        first = await stream.__anext__()
        await stream.close()
        closed = await asyncio.gather(stream.__anext__(), return_exceptions=True)
        await stream.cancel()
        cancelled = await asyncio.gather(stream.__anext__(), return_exceptions=True)
        return first, closed[0], cancelled[0], stream.status

    first, closed, cancelled, status = asyncio.run(main())
    assert first == {"id": 0}
    assert coded(closed) == CLOSED
    assert coded(cancelled) == CANCELLED
    assert status["terminal"] == "cancelled"


def test_asyncio_second_anext_in_flight_is_busy(db, gate):
    fill(db)

    async def main():
        stream = qasyncio.open_sql_stream(db, "SELECT id FROM t WHERE id = 3", prefetch_batches=0)
        receives = [asyncio.ensure_future(stream.__anext__()) for _ in range(2)]
        # The read of the one in flight waits at the gate: the other ends first.
        done, waiting = await asyncio.wait(receives, return_when=asyncio.FIRST_COMPLETED)
        refused = [coded(task.exception()) for task in done]
        gate()
        (got,) = [await task for task in waiting]
        rest = [r async for r in stream]
        return refused, got, rest

    refused, got, rest = asyncio.run(main())
    assert refused == [BUSY]
    assert got == {"id": 3}
    assert rest == []


def test_asyncio_in_a_transaction_and_in_thread_mode_single():
    for mode in ("multi", "single"):
        db = Database.new(thread_mode=mode)
        fill(db, 4)
        txn = db.begin()

        async def main():
            async with qasyncio.open_sql_stream(txn, "SELECT id FROM t", prefetch_batches=0) as rows:
                got = [row["id"] async for row in rows]
            return got

        # A single-mode database's loop runs on its creating thread.
        assert asyncio.run(main()) == [0, 1, 2, 3]
        assert txn.status["stream_effect"] == "committable"
        txn.commit()

        async def scan():
            stream = qasyncio.open_query_stream(db, LocalScan.table("t", ["id"]), prefetch_batches=1)
            return [row["id"] async for row in stream]

        assert asyncio.run(scan()) == [0, 1, 2, 3]
        db.close()
