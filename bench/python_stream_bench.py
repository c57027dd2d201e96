"""Streamed SELECTs beside their peers on the same 1,000,000 rows (BIGINT, TEXT, DOUBLE) in memory.

Lines, each reading every row in this program, the median of 3 runs:
  quivel execute_sql_stream   one dict per row from Database.execute_sql_stream
  quivel native pP/mM         one dict per `next` of the asynchronous stream, its worker reading
                              ahead with prefetch_batches P and max_buffered_batches M
  quivel.asyncio p8/m16       `async for` over quivel.asyncio's stream with the same buffers
  quivel execute_sql          the whole result materialised as a list of dicts (the RSS reference)
  sqlite3 cursor              iteration over a sqlite3 cursor
  duckdb fetchmany(10000)     DuckDB's fetchmany loop
  duckdb arrow table          DuckDB's Arrow table (the columnar reference; needs pyarrow)
Each prints rows/s, its ratios to sqlite3 and to the synchronous stream (above 1: faster) and the
peak growth of the resident set while it ran. Goals: the stream ahead of sqlite3, within 1.5x of
DuckDB's fetchmany, and its resident set flat where execute_sql's grows with the result; the native
stream with prefetch 8 at least half the synchronous stream's rate. Last, the CPU time that 100
asynchronous streams left open and unread take over 5 seconds.

Then files: a CSV and a Parquet file of 10,000,000 rows of the same columns, written by the bench
into a temporary folder (removed at the end), each streamed to its end in batches of 8,192 rows:
  quivel query_stream          Database.query_stream over LocalScan.csv / LocalScan.parquet
  pyarrow csv.open_csv         pyarrow's streaming CSV reader (its block size 1 MiB)
  pyarrow iter_batches(8192)   ParquetFile.iter_batches(batch_size=8192)
  polars collect_batches(8192) a scan_csv / scan_parquet LazyFrame's collect_batches(chunk_size=8192)
Each prints batches/s (batch sizes differ: pyarrow's CSV reader cuts 1 MiB blocks), rows/s, its
ratio to pyarrow's streaming reader of the same file in time for the whole file (above 1: faster)
and the peak growth of the resident set and of its anonymous part (the resident set counts the
pages of a memory-mapped file as they are read, as quivel's CSV source maps its file). Goal: query_stream within 1.5x of pyarrow's streaming
readers, with a flat resident set.

`python_stream_bench.py sql` or `files` runs one of the two parts; no argument runs both.
"""

import asyncio
import gc
import os
import shutil
import statistics
import sqlite3
import sys
import tempfile
import time

import _quivel
import quivel.asyncio

try:
    import duckdb
except ImportError:  # bench-only dependency
    duckdb = None

ROWS = 1_000_000
BATCH = 1_000
QUERY = "SELECT id, name, score FROM t"
PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")


def row(i):
    return i, f"name-{i}", i * 0.25


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_BYTES


def anonymous_bytes():
    """The resident set less the pages of mapped files: what a reader that maps its file (quivel's
    CSV source does) holds of its own."""
    with open("/proc/self/statm") as statm:
        fields = statm.read().split()
    return (int(fields[1]) - int(fields[2])) * PAGE_BYTES


class PeakGrowth:
    """The largest growth of the resident set over its value at entry. Reads call `sample` as they
    go (and once more while they still hold what they read): a sampling thread would miss the
    peaks that C code builds while holding the interpreter lock."""

    def __init__(self, measure=resident_bytes):
        self.measure = measure

    def __enter__(self):
        gc.collect()
        self.base = self.measure()
        self.peak = self.base
        return self

    def sample(self):
        self.peak = max(self.peak, self.measure())

    def __exit__(self, *exc):
        self.sample()
        self.growth = self.peak - self.base
        return False


SAMPLE_EVERY = 65_536


RUNS = 3


def measure(name, read):
    """Runs `read(sample)` (which returns the rows it saw) RUNS times; returns (name, the median
    rows/s, the largest growth)."""
    rates = []
    growth = 0
    for _ in range(RUNS):
        with PeakGrowth() as peak:
            start = time.perf_counter()
            seen = read(peak.sample)
            elapsed = time.perf_counter() - start
        if seen != ROWS:
            sys.exit(f"{name} read {seen} rows, not {ROWS}")
        rates.append(ROWS / elapsed)
        growth = max(growth, peak.growth)
    return name, statistics.median(rates), growth


def quivel_database():
    db = _quivel.database.Database.new()
    db.execute_sql("CREATE TABLE t (id BIGINT, name TEXT, score DOUBLE)")
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    for first in range(0, ROWS, BATCH):
        values = ", ".join(f"({i}, 'name-{i}', {i * 0.25!r})" for i in range(first, first + BATCH))
        txn.execute_sql("INSERT INTO t VALUES " + values)
    txn.commit()
    return db


def count(rows, sample):
    n = 0
    for _ in rows:
        n += 1
        if n % SAMPLE_EVERY == 0:
            sample()
    return n


def count_native(stream, sample):
    n = 0
    receive = stream.next
    try:
        while True:
            receive()
            n += 1
            if n % SAMPLE_EVERY == 0:
                sample()
    except StopIteration:
        return n


def count_async(db, sample, **buffers):
    async def run():
        n = 0
        async with quivel.asyncio.open_sql_stream(db, QUERY, **buffers) as rows:
            async for _ in rows:
                n += 1
                if n % SAMPLE_EVERY == 0:
                    sample()
        return n

    return asyncio.run(run())


NATIVE_BUFFERS = [(0, 1), (1, 1), (0, 16), (1, 16), (8, 16)]
IDLE_STREAMS = 100
IDLE_SECONDS = 5


def idle_cpu_seconds(db):
    """The process's CPU time over IDLE_SECONDS while IDLE_STREAMS streams stay open, each with
    one row read ahead and no consumer."""
    streams = [db._open_native_async_sql_stream(QUERY) for _ in range(IDLE_STREAMS)]
    time.sleep(0.5)  # every worker has read its row and waits
    start = time.process_time()
    time.sleep(IDLE_SECONDS)
    spent = time.process_time() - start
    for stream in streams:
        stream.close()
    return spent


def materialised(rows, sample):
    sample()
    return len(rows)


def sql_streams():
    results = []
    db = quivel_database()
    results.append(measure("quivel execute_sql_stream", lambda sample: count(db.execute_sql_stream(QUERY), sample)))
    for prefetch, buffered in NATIVE_BUFFERS:
        def native(sample, prefetch=prefetch, buffered=buffered):
            stream = db._open_native_async_sql_stream(QUERY, prefetch_batches=prefetch,
                                                      max_buffered_batches=buffered)
            return count_native(stream, sample)

        results.append(measure(f"quivel native p{prefetch}/m{buffered}", native))
    results.append(measure("quivel.asyncio p8/m16",
                           lambda sample: count_async(db, sample, prefetch_batches=8, max_buffered_batches=16)))
    results.append(measure("quivel execute_sql", lambda sample: materialised(db.execute_sql(QUERY), sample)))
    idle_cpu = idle_cpu_seconds(db)
    db.close()
    del db
    gc.collect()

    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, name TEXT, score REAL)")
    with con:
        con.executemany("INSERT INTO t VALUES (?, ?, ?)", (row(i) for i in range(ROWS)))
    results.append(measure("sqlite3 cursor", lambda sample: count(con.execute(QUERY), sample)))
    con.close()

    if duckdb is None:
        print("duckdb is not installed: its lines are left out")
    else:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE t AS SELECT range AS id, 'name-' || range AS name, range * 0.25 AS score "
                     "FROM range(?)", [ROWS])

        def fetchmany(sample):
            cursor = duck.execute(QUERY)
            n = 0
            while batch := cursor.fetchmany(10_000):
                n += len(batch)
                if n % SAMPLE_EVERY < 10_000:
                    sample()
            return n

        results.append(measure("duckdb fetchmany(10000)", fetchmany))
        try:
            import pyarrow  # noqa: F401 - DuckDB's Arrow tables need it
        except ImportError:
            print("pyarrow is not installed: the DuckDB Arrow table line is left out")
        else:
            def arrow_table(sample):
                cursor = duck.execute(QUERY)
                fetch = getattr(cursor, "fetch_arrow_table", None) or cursor.to_arrow_table
                table = fetch()
                sample()
                return table.num_rows

            results.append(measure("duckdb arrow table", arrow_table))
        duck.close()

    sqlite_rate = next(rate for name, rate, _ in results if name == "sqlite3 cursor")
    stream = dict((name, rate) for name, rate, _ in results)
    sync_rate = stream["quivel execute_sql_stream"]
    print(f"{ROWS:,} rows (BIGINT, TEXT, DOUBLE), median of {RUNS} runs")
    for name, rate, growth in results:
        print(f"{name:28s} {rate:14,.0f} rows/s  {rate / sqlite_rate:5.2f}x sqlite3  "
              f"{rate / sync_rate:5.2f}x stream  peak RSS +{growth / 2**20:8.1f} MiB")
    native_ratio = stream["quivel native p8/m16"] / sync_rate
    print(f"quivel native p8/m16 / quivel stream: {native_ratio:.2f}x (goal: at least 0.5x)")
    print(f"{IDLE_STREAMS} idle native streams over {IDLE_SECONDS} s: {idle_cpu:.3f} CPU seconds")
    if "duckdb fetchmany(10000)" in stream:
        ratio = stream["duckdb fetchmany(10000)"] / stream["quivel execute_sql_stream"]
        print(f"duckdb fetchmany / quivel stream: {ratio:.2f}x (goal: at most 1.5x)")


FILE_ROWS = 10_000_000
FILE_BATCH = 8_192
WRITE_CHUNK = 1_000_000


def write_files(folder):
    """The CSV and the Parquet file of FILE_ROWS rows (id, name, score), written in chunks."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    schema = pa.schema([("id", pa.int64()), ("name", pa.string()), ("score", pa.float64())])
    csv_path = os.path.join(folder, "rows.csv")
    parquet_path = os.path.join(folder, "rows.parquet")
    with pacsv.CSVWriter(csv_path, schema) as csv_out, pq.ParquetWriter(parquet_path, schema) as parquet_out:
        for first in range(0, FILE_ROWS, WRITE_CHUNK):
            ids = pa.array(range(first, first + WRITE_CHUNK), pa.int64())
            table = pa.table({
                "id": ids,
                "name": pa.array([f"name-{i}" for i in range(first, first + WRITE_CHUNK)]),
                "score": pc.multiply(ids.cast(pa.float64()), 0.25),
            }, schema=schema)
            csv_out.write_table(table)
            # Row groups of 8 batches each, so that row groups alone do not set the batch size.
            parquet_out.write_table(table, row_group_size=8 * FILE_BATCH)
    return csv_path, parquet_path


def measure_batches(name, read):
    """Runs `read(sample)` (which returns (batches, rows)) RUNS times; returns (name, the median
    seconds, the batches of a run, the largest growth of the resident set and of its anonymous
    part)."""
    times = []
    growth = anonymous = 0
    batches = 0
    for _ in range(RUNS):
        with PeakGrowth() as peak, PeakGrowth(anonymous_bytes) as anon:
            def sample():
                peak.sample()
                anon.sample()

            start = time.perf_counter()
            batches, rows = read(sample)
            elapsed = time.perf_counter() - start
        if rows != FILE_ROWS:
            sys.exit(f"{name} read {rows} rows, not {FILE_ROWS}")
        times.append(elapsed)
        growth = max(growth, peak.growth)
        anonymous = max(anonymous, anon.growth)
    return name, statistics.median(times), batches, growth, anonymous


def count_batches(batches, rows_of, sample):
    n = rows = 0
    for batch in batches:
        n += 1
        rows += rows_of(batch)
        if n % 64 == 0:
            sample()
    return n, rows


def file_streams():
    try:
        import pyarrow.csv as pacsv
        import pyarrow.parquet as pq
    except ImportError:
        print("pyarrow is not installed: the file part is left out")
        return
    try:
        import polars as pl
    except ImportError:  # bench-only dependency
        pl = None
    LocalScan = _quivel.database.LocalScan
    folder = tempfile.mkdtemp(prefix="quivel-stream-bench-")
    try:
        csv_path, parquet_path = write_files(folder)
        db = _quivel.database.Database.new()
        lines = []
        for kind, scan, reference in (
            ("CSV", LocalScan.csv(csv_path), lambda sample: count_batches(
                pacsv.open_csv(csv_path), lambda b: b.num_rows, sample)),
            ("Parquet", LocalScan.parquet(parquet_path), lambda sample: count_batches(
                pq.ParquetFile(parquet_path).iter_batches(batch_size=FILE_BATCH), lambda b: b.num_rows, sample)),
        ):
            results = [
                measure_batches("quivel query_stream",
                                lambda sample, scan=scan: count_batches(db.query_stream(scan), lambda f: f.height,
                                                                        sample)),
                measure_batches("pyarrow csv.open_csv" if kind == "CSV" else "pyarrow iter_batches(8192)", reference),
            ]
            if pl is not None:
                scan_file = pl.scan_csv if kind == "CSV" else pl.scan_parquet
                path = csv_path if kind == "CSV" else parquet_path
                results.append(measure_batches(
                    "polars collect_batches(8192)",
                    lambda sample, scan_file=scan_file, path=path: count_batches(
                        scan_file(path).collect_batches(chunk_size=FILE_BATCH), lambda f: f.height, sample)))
            lines.append((kind, results))
        db.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{FILE_ROWS:,} rows (BIGINT, TEXT, DOUBLE) from a file, batches of {FILE_BATCH}, median of {RUNS} runs")
    if pl is None:
        print("polars is not installed: its lines are left out")
    for kind, results in lines:
        reference = results[1][1]
        for name, seconds, batches, growth, anonymous in results:
            print(f"{kind:8s} {name:30s} {batches / seconds:10,.1f} batches/s ({batches:5d} batches)  "
                  f"{FILE_ROWS / seconds:13,.0f} rows/s  {reference / seconds:5.2f}x pyarrow  "
                  f"peak RSS +{growth / 2**20:7.1f} MiB (anonymous +{anonymous / 2**20:7.1f} MiB)")
        ratio = results[0][1] / reference
        print(f"{kind:8s} quivel query_stream takes {ratio:.2f}x pyarrow's time (goal: at most 1.5x)")


def main():
    parts = sys.argv[1:] or ["sql", "files"]
    if "sql" in parts:
        sql_streams()
    if "files" in parts:
        file_streams()


if __name__ == "__main__":
    main()
