"""`Database.query_stream` over CSV and Parquet files and lazy plans as DataFrame batch streams: what it reads, the
checks of its options and their order, the errors of opening, the database's close, and the same
scans through the native asynchronous bridge and `quivel.asyncio`."""

import asyncio
import math
import threading

import pytest

import _quivel
import quivel.asyncio as qasyncio
from conftest import assert_coded
from test_native_async import read_all
from test_sql_stream import run_in_thread
from test_dataframe_stream import (  # noqa: F401 - the shared names of the two suites
    BATCH_ROWS,
    CANCELLED,
    CLOSED,
    FOREIGN,
    DataFrame,
    DataFrameStream,
    Database,
    LazyFrame,
    LocalScan,
    QuivelError,
    coded,
    col,
    ids_of,
    numbered_csv,
    status,
    write_csv,
    write_parquet,
)

NativeStream = _quivel._NativeAsyncSqlResultStream
NativePayload = _quivel._NativeAsyncPayload

BAD_TIMEOUT = ("stream_timeout", "timeout must be a finite non-negative number of seconds")
TOO_LARGE = ("stream_timeout", "timeout is too large")
NOT_POSITIVE = ("stream_resource_limit", "resource_limit_bytes must be positive")
ROWS = 20_000


@pytest.fixture
def db():
    database = Database.new()
    yield database
    database.close()


@pytest.fixture(params=["csv", "parquet"])
def scan(request, tmp_path):
    """A LocalScan of ROWS numbered rows, in a CSV file and in a Parquet file of three row groups."""
    if request.param == "csv":
        return LocalScan.csv(numbered_csv(tmp_path / "rows.csv", ROWS))
    groups = [list(range(0, 5_000)), list(range(5_000, 15_000)), list(range(15_000, ROWS))]
    return LocalScan.parquet(write_parquet(tmp_path / "rows.parquet", groups))


# ---- what a stream reads ----


def test_a_file_scan_streams_every_row_in_order(db, scan):
    stream = db.query_stream(scan)
    assert type(stream) is DataFrameStream
    frames = list(stream)
    assert all(type(frame) is DataFrame for frame in frames)
    assert all(frame.height <= BATCH_ROWS for frame in frames)
    assert ids_of(frames) == list(range(ROWS))
    names = [n for frame in frames for n in frame.to_dict(as_series=False)["name"]]
    assert names[:3] == ["name-0", "name-1", "name-2"]
    assert names[-1] == f"name-{ROWS - 1}"
    assert stream.status == status("exhausted", len(frames))


def test_the_byte_limit_is_the_stream_budget(db, scan):
    assert db.query_stream(scan).status["resource_limit_bytes"] == 67108864
    assert db.query_stream(scan, resource_limit_bytes=None).status["resource_limit_bytes"] == 67108864
    assert db.query_stream(scan, resource_limit_bytes=10_000_000).status["resource_limit_bytes"] == 10_000_000


def test_one_descriptor_opens_a_stream_on_any_database(scan):
    first, second = Database.new(), Database.new()
    for database in (first, second):
        assert ids_of(database.query_stream(scan)) == list(range(ROWS))
        assert ids_of(database.query_stream(scan)) == list(range(ROWS))
    first.close()
    second.close()


def test_csv_columns_take_their_inferred_types(db, tmp_path):
    path = write_csv(tmp_path / "typed.csv", [(1, "true", "x"), (2, "false", "")], header="i,b,s")
    (frame,) = list(db.query_stream(LocalScan.csv(path)))
    assert frame.to_dict(as_series=False) == {"i": [1, 2], "b": [True, False], "s": ["x", None]}


# ---- option checks ----


@pytest.mark.parametrize(
    "options, error",
    [
        ({"resource_limit_bytes": 0}, NOT_POSITIVE),
        ({"timeout": math.nan}, BAD_TIMEOUT),
        ({"timeout": math.inf}, BAD_TIMEOUT),
        ({"timeout": -math.inf}, BAD_TIMEOUT),
        ({"timeout": -1}, BAD_TIMEOUT),
        ({"timeout": -1e-9}, BAD_TIMEOUT),
        ({"timeout": 1e300}, TOO_LARGE),
        ({"timeout": 2.0**63}, TOO_LARGE),
        # The byte limit is checked before the timeout.
        ({"resource_limit_bytes": 0, "timeout": math.nan}, NOT_POSITIVE),
    ],
)
def test_bad_options_fail_before_the_file_is_opened(db, tmp_path, options, error):
    # The file does not exist: an option error means nothing was opened.
    for scan in (LocalScan.csv(str(tmp_path / "missing.csv")), LocalScan.parquet(str(tmp_path / "missing.parquet"))):
        assert coded(lambda: db.query_stream(scan, **options)) == error
    assert db._tracked_dataframe_streams() == (0, 0)


def test_argument_types_are_checked_first(db, scan):
    for call in (
        lambda: db.query_stream(scan, resource_limit_bytes=-1),
        lambda: db.query_stream(scan, resource_limit_bytes=1.5),
        lambda: db.query_stream(scan, timeout="soon"),
    ):
        with pytest.raises((TypeError, OverflowError, ValueError)) as excinfo:
            call()
        assert not hasattr(excinfo.value, "code")


def test_the_database_checks_come_before_the_options(tmp_path):
    db = Database.new()
    db.close()
    scan = LocalScan.csv(str(tmp_path / "missing.csv"))
    assert coded(lambda: db.query_stream(scan, resource_limit_bytes=0)) == ("QUIVEL-PY999", "database is closed")
    single = Database.new(thread_mode="single")
    err = run_in_thread(lambda: single.query_stream(scan, timeout=math.nan))
    assert (type(err), err.code, err.args[0]) == (QuivelError, *FOREIGN)
    single.close()


# ---- opening errors ----


@pytest.mark.parametrize("method", [LocalScan.csv, LocalScan.parquet], ids=["csv", "parquet"])
def test_a_missing_file_fails_at_the_call(db, tmp_path, method):
    path = str(tmp_path / "missing.file")
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(method(path))
    assert excinfo.value.code == "stream_failure"
    assert path in excinfo.value.args[0]
    assert db._tracked_dataframe_streams() == (0, 0)


def test_unreadable_files_fail_at_the_call(db, tmp_path):
    empty = tmp_path / "empty"
    empty.write_text("")
    garbage = tmp_path / "garbage"
    garbage.write_bytes(b"not a parquet file at all")
    for scan in (LocalScan.csv(str(empty)), LocalScan.parquet(str(empty)), LocalScan.parquet(str(garbage))):
        with pytest.raises(QuivelError) as excinfo:
            db.query_stream(scan)
        assert excinfo.value.code == "stream_failure"
    assert db._tracked_dataframe_streams() == (0, 0)


def test_a_columnar_segment_of_an_in_memory_database_is_refused_at_the_call(db):
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(LocalScan.columnar_segment("1:1"))
    assert "requires_v08_chunked_layout" in excinfo.value.args[0]
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(LocalScan.columnar_segment("not an id"))
    assert "segment ID" in excinfo.value.args[0]
    assert db._tracked_dataframe_streams() == (0, 0)


# ---- the database's close ----


def test_after_the_close_a_stream_reports_closed_and_its_status_answers(scan):
    db = Database.new()
    stream = db.query_stream(scan)
    next(stream)
    db.close()
    for _ in range(2):
        assert coded(lambda: next(stream)) == CLOSED
    assert stream.status == status("closed", 1)
    assert coded(lambda: db.query_stream(scan)) == ("QUIVEL-PY999", "database is closed")


# ---- the native asynchronous bridge ----


@pytest.mark.parametrize(
    "prefetch, max_buffered", [(0, 1), (1, 1), (2, 4)], ids=["0-1", "1-1", "2-4"]
)
def test_the_native_stream_yields_dataframes(db, scan, prefetch, max_buffered):
    stream = db._open_native_async_query_stream(scan, prefetch_batches=prefetch, max_buffered_batches=max_buffered)
    assert type(stream) is NativeStream
    frames = []
    for i in range(2):
        frames.append(stream.next() if i % 2 else stream.next_raw().deliver_python())
    frames.extend(read_all(stream))
    assert all(type(frame) is DataFrame for frame in frames)
    assert ids_of(frames) == list(range(ROWS))
    for receive in (stream.next, stream.next_raw, stream.poll_next_raw):
        with pytest.raises(StopIteration):
            receive()
    assert stream.status == status("exhausted", len(frames))


def test_a_native_payload_is_a_dataframe_once(db, scan):
    stream = db._open_native_async_query_stream(scan)
    payload = stream.next_raw()
    assert type(payload) is NativePayload
    frame = payload.deliver_python()
    assert type(frame) is DataFrame and frame.height > 0
    with pytest.raises(QuivelError) as excinfo:
        payload.deliver_python()
    assert_coded(excinfo, QuivelError, "stream_failure", "native async payload was already delivered")
    stream.close()


@pytest.mark.parametrize(
    "stop, terminal, error", [("close", "closed", CLOSED), ("cancel", "cancelled", CANCELLED)]
)
def test_the_native_status_counts_batches_and_remaps_the_ending(db, scan, stop, terminal, error):
    stream = db._open_native_async_query_stream(scan, prefetch_batches=0)
    stream.next()
    assert stream.status == status("open", 1)
    getattr(stream, stop)()
    assert stream.status == status(terminal, 1)
    assert coded(stream.next) == error


def test_the_native_timeout_and_byte_limit(db, tmp_path):
    path = numbered_csv(tmp_path / "rows.csv", 10)
    stream = db._open_native_async_query_stream(LocalScan.csv(path), timeout=0)
    assert coded(stream.next) == ("stream_timeout", "stream timed out")
    assert stream.status["terminal"] == "timed_out"
    rows = [(i, "x") for i in range(1, 200)] + [(200, "y" * 70_000)]
    stream = db._open_native_async_query_stream(LocalScan.csv(write_csv(tmp_path / "long.csv", rows)))
    assert stream.next().height == 199
    with pytest.raises(QuivelError) as excinfo:
        stream.next()
    assert excinfo.value.code == "stream_resource_limit"
    assert stream.status["terminal"] == "resource_limit"
    assert stream.status["batches_delivered"] == 1


@pytest.mark.parametrize(
    "options, error",
    [
        ({"resource_limit_bytes": 0}, NOT_POSITIVE),
        ({"timeout": math.nan}, BAD_TIMEOUT),
        ({"timeout": 1e300}, TOO_LARGE),
        ({"prefetch_batches": 2, "max_buffered_batches": 1},
         ("stream_resource_limit", "prefetch_batches must be between zero and max_buffered_batches")),
    ],
)
def test_the_native_opener_checks_like_query_stream(db, tmp_path, options, error):
    scan = LocalScan.csv(str(tmp_path / "missing.csv"))
    assert coded(lambda: db._open_native_async_query_stream(scan, **options)) == error
    assert db._tracked_dataframe_streams() == (0, 0)
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_query_stream(scan)
    assert excinfo.value.code == "stream_failure"


def test_closing_the_database_closes_a_native_stream_through_the_registry(scan):
    db = Database.new()
    stream = db._open_native_async_query_stream(scan, prefetch_batches=0)
    first = stream.next()
    assert db._tracked_dataframe_streams() == (1, 1)
    db.close()
    assert coded(stream.next) == CLOSED
    assert stream.status["terminal"] == "closed"
    assert coded(lambda: first.height) == ("QUIVEL-PY999", "database is closed")


def test_a_native_source_left_open_while_the_database_closes_reports_closed(scan):
    db = Database.new()
    stream = db._open_native_async_query_stream(scan, prefetch_batches=0)
    stream.next()
    db.close()
    # Ending the bridge after the database is closed finds the source closed already.
    assert stream.close() is None
    assert stream.status["terminal"] == "closed"


@pytest.mark.parametrize("stop", ["close", "cancel"])
def test_stopping_an_exhausted_native_stream_changes_nothing(db, tmp_path, stop):
    stream = db._open_native_async_query_stream(LocalScan.csv(numbered_csv(tmp_path / "r.csv", 3)))
    assert len(read_all(stream)) == 1
    assert getattr(stream, stop)() is None
    assert stream.status == status("exhausted", 1)


def test_a_single_mode_native_stream_reads_only_on_the_creating_thread(scan):
    db = Database.new(thread_mode="single")
    stream = db._open_native_async_query_stream(scan)
    err = run_in_thread(stream.next)
    assert (type(err), err.code, err.args[0]) == (QuivelError, *FOREIGN)
    err = run_in_thread(lambda: stream.status)
    assert (type(err), err.code) == (QuivelError, "thread_mode_violation")
    frame = stream.next()
    assert frame.height > 0
    err = run_in_thread(lambda: frame.height)
    assert (type(err), err.code) == (QuivelError, "thread_mode_violation")
    stream.close()
    db.close()


def test_asyncio_reads_a_parquet_file(db, tmp_path):
    path = write_parquet(tmp_path / "rows.parquet", [list(range(0, 10_000)), list(range(10_000, 12_000))])

    async def main():
        frames = []
        async with qasyncio.open_query_stream(db, LocalScan.parquet(path), prefetch_batches=2,
                                              max_buffered_batches=4) as stream:
            async for frame in stream:
                frames.append(frame)
            assert stream.status["terminal"] == "exhausted"
        return frames

    frames = asyncio.run(main())
    assert all(type(frame) is DataFrame for frame in frames)
    assert ids_of(frames) == list(range(12_000))


def test_asyncio_over_a_single_mode_database_reads_on_the_loop(tmp_path):
    db = Database.new(thread_mode="single")
    path = numbered_csv(tmp_path / "rows.csv", 100)

    async def main():
        async with qasyncio.open_query_stream(db, LocalScan.csv(path)) as stream:
            return [frame async for frame in stream]

    frames = asyncio.run(main())
    assert ids_of(frames) == list(range(100))
    db.close()


def test_a_native_stream_read_on_another_thread_of_a_multi_mode_database(db, scan):
    stream = db._open_native_async_query_stream(scan, prefetch_batches=1)
    frames = []
    thread = threading.Thread(target=lambda: frames.extend(read_all(stream)))
    thread.start()
    thread.join()
    assert ids_of(frames) == list(range(ROWS))


# ---- lazy plans ----


def test_the_lazyframe_descriptor():
    assert LocalScan.lazyframe.__text_signature__ == "(lazyframe)"
    assert LocalScan.lazyframe.__doc__ == "Construct a scan from a previously created local lazy plan."
    for wrong in (None, "x.csv", DataFrame({"a": [1]})):
        with pytest.raises(TypeError) as excinfo:
            LocalScan.lazyframe(wrong)
        assert not hasattr(excinfo.value, "code")
    assert type(LocalScan.lazyframe(LazyFrame.scan_csv("missing.csv"))) is LocalScan


def test_a_lazy_plan_streams_through_query_stream(db, tmp_path):
    path = tmp_path / "plan.csv"
    numbered_csv(path, ROWS)
    lazy = LazyFrame.concat([LazyFrame.scan_csv(str(path)), LazyFrame.scan_csv(str(path))])
    lazy = lazy.filter(col("id").lt(10)).select(col("id"), col("id").add(100).alias("more"))
    stream = db.query_stream(LocalScan.lazyframe(lazy), resource_limit_bytes=20_000_000)
    assert type(stream) is DataFrameStream
    rows = [r for f in stream for r in zip(*f.to_dict(as_series=False).values())]
    assert rows == [(i, i + 100) for i in range(10)] * 2
    assert stream.status["resource_limit_bytes"] == 20_000_000
    assert stream.status["terminal"] == "exhausted"
    # A descriptor opens any number of streams, each running its own copy of the plan.
    assert db._tracked_dataframe_streams()[0] == 1
    again = LocalScan.lazyframe(lazy)
    assert ids_of(db.query_stream(again)) == ids_of(db.query_stream(again))


def test_a_lazy_plan_the_engine_will_not_stream_is_an_unsupported_scan(db):
    lazy = DataFrame({"id": [1, 2]}).lazy()
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(LocalScan.lazyframe(lazy))
    assert excinfo.value.code == "unsupported_streaming_scan"
    assert excinfo.value.args[0].startswith("streaming unsupported for ")
    # The same plan from collect_batches carries the general code.
    with pytest.raises(QuivelError) as excinfo:
        lazy.collect_batches()
    assert excinfo.value.code == "QUIVEL-PY999"
    with pytest.raises(QuivelError) as excinfo:
        db._open_native_async_query_stream(LocalScan.lazyframe(lazy))
    assert excinfo.value.code == "unsupported_streaming_scan"
    assert db._tracked_dataframe_streams() == (0, 0)


def test_a_lazy_plan_over_a_missing_file_fails_at_the_call(db, tmp_path):
    scan = LocalScan.lazyframe(LazyFrame.scan_parquet(str(tmp_path / "missing.parquet")))
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(scan)
    assert excinfo.value.code == "stream_failure"
    assert coded(lambda: db.query_stream(scan, timeout=-1)) == BAD_TIMEOUT


def test_a_lazy_scan_keeps_its_plan_but_not_its_frame_s_database(scan):
    first = Database.new()
    batch = next(first.query_stream(scan))
    bound = batch.lazy()
    made_before = LocalScan.lazyframe(bound)
    first.close()
    # Made after the close: refused at construction.
    assert coded(lambda: LocalScan.lazyframe(bound)) == ("QUIVEL-PY999", "database is closed")
    # Made before: the scan holds only the plan, so another database opens
    # it, and what it reports is about the plan (an in-memory frame does not
    # stream), not about the closed database.
    second = Database.new()
    with pytest.raises(QuivelError) as excinfo:
        second.query_stream(made_before)
    assert excinfo.value.code == "unsupported_streaming_scan"
    second.close()


def test_a_native_stream_over_a_lazy_plan(db, tmp_path):
    path = numbered_csv(tmp_path / "rows.csv", ROWS)
    lazy = LazyFrame.scan_csv(path).filter(col("id").lt(5_000))
    stream = db._open_native_async_query_stream(LocalScan.lazyframe(lazy), prefetch_batches=2, max_buffered_batches=2)
    frames = read_all(stream)
    assert ids_of(frames) == list(range(5_000))
    assert stream.status["batches_delivered"] == len(frames)
