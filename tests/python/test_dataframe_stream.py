"""DataFrame batch streams: the class DataFrameStream, its terminal states and what each leaves for
the next read, its deadline, close and cancel in every order, the context manager, its status, the
database's registry and close, and the close and thread policy of the batches it hands out."""

import gc
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quivel
from test_sql_stream import run_in_thread

Database = _quivel.database.Database
LocalScan = _quivel.database.LocalScan
DataFrame = _quivel.types.DataFrame
DataFrameStream = _quivel.types.DataFrameStream
LazyFrame = _quivel.types.LazyFrame
Series = _quivel.types.Series
col = _quivel.types.col
QuivelError = _quivel.QuivelError

CLOSED = ("stream_closed", "stream is closed")
CANCELLED = ("stream_cancelled", "stream was cancelled")
TIMED_OUT = ("stream_timeout", "stream timed out")
DB_CLOSED = ("QUIVEL-PY999", "database is closed")
FOREIGN = ("thread_mode_violation", "database is restricted to its creating thread")
BATCH_ROWS = 8192


def write_csv(path, rows, header="id,name"):
    """A CSV file of `header` and one line per row (a tuple of already formatted fields)."""
    lines = [header] + [",".join(str(field) for field in row) for row in rows]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def numbered_csv(path, count):
    return write_csv(path, [(i, f"name-{i}") for i in range(count)])


def write_parquet(path, groups):
    """A Parquet file with one row group per list of ids; each row's name is f"name-{id}"."""
    schema = pa.schema([("id", pa.int64()), ("name", pa.string())])
    with pq.ParquetWriter(str(path), schema) as writer:
        for ids in groups:
            writer.write_table(pa.table({"id": ids, "name": [f"name-{i}" for i in ids]}, schema=schema))
    return str(path)


def coded(call):
    with pytest.raises(QuivelError) as excinfo:
        call()
    return excinfo.value.code, excinfo.value.args[0]


def status(terminal, batches=0, limit=67108864):
    return {
        "terminal": terminal,
        "batches_delivered": batches,
        "resource_limit_bytes": limit,
        "resource_scope": "dataframe_batch",
        "transaction_effect": "none",
    }


def ids_of(frames):
    return [i for frame in frames for i in frame.to_dict(as_series=False)["id"]]


@pytest.fixture
def db():
    database = Database.new()
    yield database
    database.close()


@pytest.fixture
def csv20k(tmp_path):
    return numbered_csv(tmp_path / "rows.csv", 20_000)


# ---- the class ----


def test_the_class_stands_in_types_without_a_constructor():
    assert DataFrameStream.__doc__ == "Incremental Python adapter for Phase 3's bounded `DataFrameStream`."
    with pytest.raises(TypeError, match=r"^cannot create 'types.DataFrameStream' instances$"):
        DataFrameStream()
    names = list(vars(_quivel.types))
    assert names.index("DataFrameStream") > names.index("Series")
    assert names.index("DataFrameStream") < names.index("StringNamespace")
    assert DataFrameStream.close.__text_signature__ == "($self)"
    assert DataFrameStream.cancel.__text_signature__ == "($self)"
    assert DataFrameStream.__enter__.__text_signature__ == "($self)"
    assert DataFrameStream.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"


def test_batches_arrive_in_order_as_one_batch_frames(db, csv20k):
    stream = db.query_stream(LocalScan.csv(csv20k))
    assert type(stream) is DataFrameStream
    assert iter(stream) is stream
    assert stream.status == status("open")
    with pytest.raises(AttributeError):
        stream.status = {}
    frames = list(stream)
    assert all(type(f) is DataFrame for f in frames)
    # CSV frames are bounded by bytes too (1/32 of the budget), so batches
    # may hold fewer rows than the batch size.
    assert all(0 < f.height <= BATCH_ROWS for f in frames)
    assert ids_of(frames) == list(range(20_000))
    assert frames[0].to_dict(as_series=False)["name"][:2] == ["name-0", "name-1"]
    assert stream.status == status("exhausted", len(frames))
    # An exhausted stream ends again at once, and close leaves it so.
    with pytest.raises(StopIteration):
        next(stream)
    assert stream.close() is None
    assert stream.cancel() is None
    assert stream.status == status("exhausted", len(frames))


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_an_empty_source_ends_at_once(db, tmp_path, kind):
    if kind == "csv":
        scan = LocalScan.csv(write_csv(tmp_path / "empty.csv", []))
    else:
        scan = LocalScan.parquet(write_parquet(tmp_path / "empty.parquet", []))
    stream = db.query_stream(scan)
    with pytest.raises(StopIteration):
        next(stream)
    assert stream.status == status("exhausted")
    assert stream.close() is None
    assert stream.status == status("exhausted")


# ---- close, cancel and the deadline ----


@pytest.mark.parametrize(
    "first, second, terminal, error",
    [
        ("close", "cancel", "closed", CLOSED),
        ("cancel", "close", "cancelled", CANCELLED),
        ("close", "close", "closed", CLOSED),
        ("cancel", "cancel", "cancelled", CANCELLED),
    ],
)
def test_close_and_cancel_in_either_order_keep_the_first_ending(db, csv20k, first, second, terminal, error):
    stream = db.query_stream(LocalScan.csv(csv20k))
    next(stream)
    assert getattr(stream, first)() is None
    assert getattr(stream, second)() is None
    assert stream.status == status(terminal, 1)
    for _ in range(2):
        assert coded(lambda: next(stream)) == error


@pytest.mark.parametrize("timeout", [0, 0.0, -0.0])
def test_a_zero_timeout_times_out_on_the_first_read(db, csv20k, timeout):
    stream = db.query_stream(LocalScan.csv(csv20k), timeout=timeout)
    for _ in range(2):
        assert coded(lambda: next(stream)) == TIMED_OUT
    assert stream.status == status("timed_out")
    # Timed out is final: close and cancel change nothing.
    assert stream.close() is None
    assert stream.cancel() is None
    assert stream.status == status("timed_out")


def test_a_distant_deadline_leaves_the_stream_alone(db, csv20k):
    stream = db.query_stream(LocalScan.csv(csv20k), timeout=3600)
    assert ids_of(stream) == list(range(20_000))
    assert stream.status["terminal"] == "exhausted"


# ---- record ends ----


def test_records_ending_at_a_lone_cr_stream_as_the_eager_read_reads_them(db, tmp_path):
    path = tmp_path / "cr.csv"
    # Inside quotes a CR is text; CR, CR LF and LF may mix.
    path.write_bytes(b'id,name\r1,"a\rb"\r2,c\r\n3,d\n4,e')
    expected = {"id": [1, 2, 3, 4], "name": ["a\rb", "c", "d", "e"]}
    frames = list(db.query_stream(LocalScan.csv(str(path))))
    assert {key: [v for f in frames for v in f.to_dict(as_series=False)[key]] for key in expected} == expected
    assert LazyFrame.scan_csv(str(path)).collect().to_dict(as_series=False) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        (b'only head"\ner\n', {'only head"': ["er"]}),
        (b'a,b\nx"y,z\nw,v\n', {"a": ['x"y', "w"], "b": ["z", "v"]}),
        (b'a,b\n"p"q"r,1\n"s",2\n', {"a": ['pq"r', "s"], "b": [1, 2]}),
    ],
    ids=["in the header", "before a delimiter", "after a closing quote"],
)
def test_a_quote_inside_an_unquoted_field_is_text_for_both_reads(db, tmp_path, text, expected):
    path = tmp_path / "inner.csv"
    path.write_bytes(text)
    frames = list(db.query_stream(LocalScan.csv(str(path))))
    assert {key: [v for f in frames for v in f.to_dict(as_series=False)[key]] for key in expected} == expected
    assert LazyFrame.scan_csv(str(path)).collect().to_dict(as_series=False) == expected


def test_an_open_quote_at_the_end_fails_both_reads_naming_the_line_of_its_record(db, tmp_path):
    path = tmp_path / "open.csv"
    path.write_bytes(b'id,name\r\n1,a\r2,"b\r\nc')
    message = "schema mismatch: CSV input ended inside a quoted record starting at line 3"
    assert coded(lambda: db.query_stream(LocalScan.csv(str(path)))) == ("stream_failure", message)
    assert coded(lambda: LazyFrame.scan_csv(str(path)).collect()) == ("QUIVEL-PY999", message)


# ---- failures ----


def test_a_record_over_the_frame_limit_fails_after_the_earlier_batches(db, tmp_path):
    # A 64 MiB budget frames at most 65,536 bytes of CSV at a time.
    rows = [(i, f"name-{i}") for i in range(1, 200)] + [(200, "x" * 70_000)] + [(201, "after")]
    stream = db.query_stream(LocalScan.csv(write_csv(tmp_path / "long.csv", rows)))
    delivered = []
    with pytest.raises(QuivelError) as excinfo:
        for frame in stream:
            delivered.append(frame)
    assert excinfo.value.code == "stream_resource_limit"
    assert ids_of(delivered) == list(range(1, 200))
    assert stream.status == status("failed:stream_resource_limit", len(delivered))
    again = coded(lambda: next(stream))
    assert again == (excinfo.value.code, excinfo.value.args[0])
    # A failed stream stays failed.
    assert stream.close() is None
    assert stream.status["terminal"] == "failed:stream_resource_limit"


def test_a_row_group_over_the_budget_fails_after_the_earlier_batches(db, tmp_path):
    path = tmp_path / "groups.parquet"
    schema = pa.schema([("id", pa.int64()), ("name", pa.string())])
    with pq.ParquetWriter(str(path), schema, compression="none") as writer:
        for first in (0, 100):
            ids = list(range(first, first + 100))
            writer.write_table(pa.table({"id": ids, "name": [f"n{i}" for i in ids]}, schema=schema))
        big = list(range(200, 300))
        writer.write_table(pa.table({"id": big, "name": ["y" * 20_000] * 100}, schema=schema))
    stream = db.query_stream(LocalScan.parquet(str(path)), resource_limit_bytes=1_000_000)
    delivered = []
    with pytest.raises(QuivelError) as excinfo:
        for frame in stream:
            delivered.append(frame)
    assert excinfo.value.code == "stream_resource_limit"
    assert ids_of(delivered) == list(range(200))
    assert stream.status == status("failed:stream_resource_limit", 2, 1_000_000)
    assert coded(lambda: next(stream)) == (excinfo.value.code, excinfo.value.args[0])


# ---- the context manager ----


def test_leaving_a_with_block_closes_the_stream(db, csv20k):
    with db.query_stream(LocalScan.csv(csv20k)) as stream:
        assert stream.__enter__() is stream
        next(stream)
    assert stream.status == status("closed", 1)
    assert coded(lambda: next(stream)) == CLOSED


def test_an_exception_closes_the_stream_and_propagates(db, csv20k):
    with pytest.raises(KeyError) as inside:
        with db.query_stream(LocalScan.csv(csv20k)) as stream:
            next(stream)
            raise KeyError("inside")
    assert inside.type is KeyError and inside.value.args == ("inside",)
    assert stream.status == status("closed", 1)
    assert stream.__exit__(KeyError, KeyError("x"), None) is False
    with pytest.raises(TypeError) as wrong_arity:
        stream.__exit__(None, None)
    assert wrong_arity.type is TypeError
    assert wrong_arity.value.args == ("__exit__() takes exactly 3 arguments (2 given)",)


def test_exit_of_an_ended_stream_returns_false_without_any_check(db, csv20k):
    single = Database.new(thread_mode="single")
    stream = single.query_stream(LocalScan.csv(csv20k))
    stream.cancel()
    # Not open: no thread check, so even a foreign thread gets False.
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(stream.__exit__(None, None, None)))
    thread.start()
    thread.join()
    assert outcome == [False]
    assert stream.status["terminal"] == "cancelled"
    single.close()


# ---- the database ----


def test_closing_the_database_closes_its_streams(csv20k):
    db = Database.new()
    streams = [db.query_stream(LocalScan.csv(csv20k)) for _ in range(3)]
    next(streams[0])
    streams[1].cancel()
    assert db._tracked_dataframe_streams() == (3, 3)
    db.close()
    assert coded(lambda: next(streams[0])) == CLOSED
    assert streams[0].status == status("closed", 1)
    # A stream that had ended already keeps its own ending.
    assert coded(lambda: next(streams[1])) == CANCELLED
    assert streams[2].status == status("closed")
    # Close and cancel of a closed stream do nothing, even on a closed database.
    assert streams[2].close() is None
    assert streams[2].cancel() is None
    assert streams[2].__exit__(None, None, None) is False


def test_the_registry_drops_streams_that_are_gone(db, csv20k):
    kept = [db.query_stream(LocalScan.csv(csv20k)) for _ in range(3)]
    assert db._tracked_dataframe_streams() == (3, 3)
    del kept[:2]
    gc.collect()
    # Registration never keeps a stream alive; the next one drops the dead entries.
    assert db._tracked_dataframe_streams() == (3, 1)
    kept.append(db.query_stream(LocalScan.csv(csv20k)))
    assert db._tracked_dataframe_streams() == (2, 2)
    db.close()
    assert [s.status["terminal"] for s in kept] == ["closed", "closed"]


def test_a_failed_open_leaves_no_registry_entry(db, tmp_path):
    missing = str(tmp_path / "missing.csv")
    assert coded(lambda: db.query_stream(LocalScan.csv(missing))) == (
        "stream_failure",
        f"I/O error for path '{missing}': No such file or directory (os error 2)",
    )
    assert coded(lambda: db.query_stream(LocalScan.csv(numbered_csv(tmp_path / "a.csv", 3)), timeout=-1)) == (
        "stream_timeout",
        "timeout must be a finite non-negative number of seconds",
    )
    assert db._tracked_dataframe_streams() == (0, 0)


# ---- the batches ----


def batch_members(frame):
    """Every member of a batch DataFrame, of its Series and of a LazyFrame made from it, as calls."""
    series = frame.to_dict()["name"]
    lazy = frame.lazy()
    return [
        lambda: frame.height,
        lambda: frame.width,
        lambda: frame.to_dict(),
        lambda: frame.to_dict(as_series=False),
        lambda: frame.str("name"),
        lambda: frame.dt("name"),
        lambda: frame.list("name"),
        lambda: frame.explode("name"),
        lambda: frame.implode(),
        lambda: frame.lazy(),
        lambda: LazyFrame.from_dataframe(frame),
        lambda: series.name,
        lambda: series.to_list(),
        lambda: lazy.select(col("id")),
        lambda: lazy.filter(id=1),
        lambda: lazy.with_columns(col("id").alias("again")),
        lambda: lazy.collect(),
        # The control is checked before the options are.
        lambda: lazy.collect(background=True),
        lambda: lazy.collect_batches(),
        lambda: lazy.collect_batches(chunk_size=0, lazy=True),
        lambda: LazyFrame.concat([lazy, lazy]),
        lambda: LocalScan.lazyframe(lazy),
        lambda: _quivel.types.concat([frame, frame]),
    ]


def test_batches_stop_working_when_their_database_closes(csv20k):
    db = Database.new()
    frame = next(db.query_stream(LocalScan.csv(csv20k)))
    assert type(frame.to_dict()["name"]) is Series
    members = batch_members(frame)
    db.close()
    for member in members:
        assert coded(member) == DB_CLOSED


def test_batches_of_a_single_mode_database_refuse_other_threads(csv20k):
    db = Database.new(thread_mode="single")
    stream = db.query_stream(LocalScan.csv(csv20k))
    frame = next(stream)
    for member in batch_members(frame):
        err = run_in_thread(member)
        assert (type(err), err.code, err.args[0]) == (QuivelError, *FOREIGN)
    # The stream itself, too: every member checks the thread first.
    for member in (lambda: next(stream), stream.close, stream.cancel, lambda: stream.status,
                   lambda: stream.__exit__(None, None, None)):
        err = run_in_thread(member)
        assert (type(err), err.code, err.args[0]) == (QuivelError, *FOREIGN)
    assert stream.status == status("open", 1)
    assert 0 < frame.height <= BATCH_ROWS
    db.close()


def test_batches_of_a_multi_mode_database_are_read_on_other_threads(db, csv20k):
    stream = db.query_stream(LocalScan.csv(csv20k))
    frames = []
    assert run_in_thread(lambda: frames.extend(stream)) is None
    assert ids_of(frames) == list(range(20_000))


# ---- LazyFrame.collect_batches ----


def unimplemented(option):
    return f"Quivel does not yet implement Polars option {option}"


def test_collect_batches_signature():
    assert LazyFrame.collect_batches.__text_signature__ == (
        "($self, *, chunk_size=None, maintain_order=True, lazy=False, engine='auto', optimizations=None)"
    )


@pytest.mark.parametrize("chunk_size, heights", [(None, [8192, 8192, 3616]), (5000, [5000] * 4), (7000, [7000, 7000, 6000])])
def test_collect_batches_cuts_batches_of_chunk_size(tmp_path, chunk_size, heights):
    path = write_parquet(tmp_path / "rows.parquet", [list(range(20_000))])
    stream = LazyFrame.scan_parquet(path).collect_batches(chunk_size=chunk_size)
    assert type(stream) is DataFrameStream
    assert stream.status == status("open")
    frames = list(stream)
    assert [f.height for f in frames] == heights
    assert ids_of(frames) == list(range(20_000))
    assert stream.status == status("exhausted", len(heights))


def test_collect_batches_runs_the_plan(tmp_path, csv20k):
    lazy = LazyFrame.scan_csv(csv20k).filter(col("id").lt(100)).select(col("id"), col("id").add(1).alias("next"))
    frames = list(lazy.collect_batches(chunk_size=30))
    assert all(f.height <= 30 for f in frames)
    rows = [r for f in frames for r in zip(*f.to_dict(as_series=False).values())]
    assert rows == [(i, i + 1) for i in range(100)]
    both = LazyFrame.concat([LazyFrame.scan_csv(csv20k), LazyFrame.scan_csv(csv20k)])
    assert ids_of(both.collect_batches()) == list(range(20_000)) * 2


@pytest.mark.parametrize(
    "options, option",
    [
        ({"maintain_order": False}, "maintain_order=False"),
        ({"lazy": True}, "lazy=True"),
        ({"engine": "streaming"}, "non-default collect_batches engine"),
        ({"optimizations": object()}, "optimizations"),
        # Only the first refusal is reported, and chunk_size 0 only after all of them.
        ({"lazy": True, "engine": "gpu", "chunk_size": 0}, "lazy=True"),
        ({"maintain_order": False, "optimizations": 1}, "maintain_order=False"),
        ({"chunk_size": 0, "optimizations": 1}, "optimizations"),
    ],
)
def test_collect_batches_refuses_options_it_does_not_implement(csv20k, options, option):
    with pytest.raises(NotImplementedError) as excinfo:
        LazyFrame.scan_csv(csv20k).collect_batches(**options)
    assert excinfo.value.args == (unimplemented(option),)
    assert not hasattr(excinfo.value, "code")


def test_collect_batches_takes_defaults_and_refuses_a_zero_chunk_size(csv20k):
    lazy = LazyFrame.scan_csv(csv20k)
    stream = lazy.collect_batches(maintain_order=True, lazy=False, engine="auto", optimizations=None)
    assert len(ids_of(stream)) == 20_000
    assert coded(lambda: lazy.collect_batches(chunk_size=0)) == ("stream_resource_limit", "batch_rows must be positive")
    refusals = [
        ({"chunk_size": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"chunk_size": "8"}, TypeError, "argument 'chunk_size': 'str' object cannot be interpreted as an integer"),
        ({"lazy": 1}, TypeError, "argument 'lazy': 'int' object is not a bool"),
        ({"engine": 2}, TypeError, "argument 'engine': 'int' object is not a str"),
    ]
    for bad, error, message in refusals:
        with pytest.raises(error) as excinfo:
            lazy.collect_batches(**bad)
        assert (excinfo.type, excinfo.value.args) == (error, (message,)), bad


def test_collect_batches_raises_engine_errors_with_the_general_code(tmp_path):
    frame = DataFrame({"id": [1, 2, 3]})
    # An in-memory scan cannot stream.
    code, message = coded(lambda: frame.lazy().collect_batches())
    assert code == "QUIVEL-PY999"
    assert message.startswith("streaming unsupported for ")
    code, message = coded(lambda: LazyFrame.scan_csv(str(tmp_path / "missing.csv")).collect_batches())
    assert code == "QUIVEL-PY999"
    assert "missing.csv" in message


def test_a_collect_batches_stream_keeps_its_own_terminal_states(csv20k):
    lazy = LazyFrame.scan_csv(csv20k)
    stream = lazy.collect_batches()
    next(stream)
    stream.cancel()
    assert stream.status == status("cancelled", 1)
    assert coded(lambda: next(stream)) == CANCELLED
    with lazy.collect_batches() as stream:
        next(stream)
    assert stream.status == status("closed", 1)
    # A frame over files belongs to no database: closing one leaves it alone.
    stream = lazy.collect_batches()
    other = Database.new()
    other.close()
    assert len(ids_of(stream)) == 20_000
