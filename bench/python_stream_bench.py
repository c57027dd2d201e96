"""Result streams into Python beside their peers, on the same 1,000,000 rows (BIGINT, TEXT, DOUBLE,
BOOLEAN) in memory, every value of every row touched.

Roads, each in this program, engines alternated over 3 rounds (forward, then backward), the median:
  quivel execute_sql_stream   one dict per row from Database.execute_sql_stream
  quivel.asyncio defaults     `async for` over quivel.asyncio's stream at its defaults (prefetch 1,
                              one buffer)
  quivel.asyncio p8/m16       the same with prefetch_batches 8 and max_buffered_batches 16
  quivel native p8/m16        one dict per `next` of the native asynchronous stream with those buffers
  quivel execute_sql          the whole result materialised as a list of dicts (the RSS reference)
  sqlite3 cursor              iteration over a sqlite3 cursor
  duckdb fetchmany(10000)     DuckDB's fetchmany loop
  duckdb arrow reader         DuckDB's Arrow record-batch reader, its values summed by pyarrow's
                              kernels (the columnar reference; needs pyarrow)
Every road returns a checksum of what it read (the row count, the sums of the ids, the name lengths,
the scores and the flags, and for the row roads the exclusive-or of the names' hashes); the bench
stops unless all agree. Each prints rows/s, its ratios to sqlite3 and to the synchronous stream
(above 1: faster) and the peak growth of the resident set while it ran. Goals: the synchronous
stream at least sqlite3's cursor; quivel.asyncio at its defaults at least 0.5 of the synchronous
stream, at prefetch 8 at least 0.8; the native stream at least 0.8. Last, the CPU time that 100
asynchronous streams left open and unread take over 5 seconds.

Then files: a CSV and a Parquet file of 10,000,000 rows (id, name, score), written by the bench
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

`python_stream_bench.py sql` or `files` runs one of the two parts; no argument runs both. A number
sets the rows of the SQL part.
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
QUERY = "SELECT id, name, score, flag FROM t"
PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")
RUNS = 3
SAMPLE_EVERY = 65_536


def row(i):
    return i, f"name-{i}", i * 0.25, i % 3 == 0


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


class Touch:
    """Touches every value of the rows it is given and keeps their checksum: the count, the sums of
    the ids, the name lengths, the scores (multiples of 0.25, summed exactly in any order) and the
    flags, and the exclusive-or of the names' hashes."""

    def __init__(self, sample):
        self.sample = sample
        self.n = self.ids = self.lengths = self.hashes = self.flags = 0
        self.scores = 0.0

    def rows(self, rows):
        n, ids, lengths, hashes, scores, flags = self.n, self.ids, self.lengths, self.hashes, self.scores, self.flags
        sample = self.sample
        for a, b, c, d in rows:
            n += 1
            ids += a
            lengths += len(b)
            hashes ^= hash(b)
            scores += c
            flags += d
            if n % SAMPLE_EVERY == 0:
                sample()
        self.n, self.ids, self.lengths, self.hashes, self.scores, self.flags = n, ids, lengths, hashes, scores, flags
        return self

    def checksum(self):
        return self.n, self.ids, self.lengths, self.hashes, self.scores, self.flags


def values_of(dicts):
    """The values of each dict row, as a tuple row's are unpacked: no Python frame of its own."""
    return map(dict.values, dicts)


def sync_stream(db):
    return lambda sample: Touch(sample).rows(values_of(db.execute_sql_stream(QUERY))).checksum()


def native_rows(stream):
    """The native stream's rows, one `next` each, to its end (its StopIteration)."""
    return iter(stream.next, None)


def native_stream(db, **buffers):
    return lambda sample: Touch(sample).rows(
        values_of(native_rows(db._open_native_async_sql_stream(QUERY, **buffers)))).checksum()


ASYNC_CHUNK = 1_024


def asyncio_stream(db, **buffers):
    def read(sample):
        async def run():
            touch, chunk = Touch(sample), []
            async with quivel.asyncio.open_sql_stream(db, QUERY, **buffers) as rows:
                async for row in rows:
                    chunk.append(row.values())
                    if len(chunk) == ASYNC_CHUNK:
                        touch.rows(chunk)
                        chunk.clear()
            return touch.rows(chunk).checksum()

        return asyncio.run(run())

    return read


def materialised(db):
    def read(sample):
        rows = db.execute_sql(QUERY)
        sample()
        return Touch(lambda: None).rows(values_of(rows)).checksum()

    return read


def sqlite_cursor(con):
    return lambda sample: Touch(sample).rows(con.execute(QUERY)).checksum()


def duckdb_fetchmany(duck):
    def read(sample):
        cursor = duck.execute(QUERY)
        touch = Touch(lambda: None)
        while batch := cursor.fetchmany(10_000):
            touch.rows(batch)
            if touch.n % SAMPLE_EVERY < 10_000:
                sample()
        return touch.checksum()

    return read


def duckdb_arrow_reader(duck):
    import pyarrow.compute as pc

    def read(sample):
        reader = duck.sql(QUERY).to_arrow_reader(100_000)
        n = ids = lengths = flags = 0
        scores = 0.0
        for batch in reader:
            n += batch.num_rows
            ids += pc.sum(batch.column(0)).as_py() or 0
            lengths += pc.sum(pc.utf8_length(batch.column(1))).as_py() or 0
            scores += pc.sum(batch.column(2)).as_py() or 0.0
            flags += pc.sum(pc.cast(batch.column(3), "int64")).as_py() or 0
            sample()
        return n, ids, lengths, None, scores, flags

    return read


def same_rows(checksums):
    """Stops the bench unless every road read the same rows; a columnar road has no hash of the names."""
    reference = checksums["quivel execute_sql_stream"]
    for name, checksum in checksums.items():
        if checksum[0] != ROWS or any(mine is not None and mine != theirs for mine, theirs in zip(checksum, reference)):
            sys.exit(f"{name} read other rows than quivel execute_sql_stream: {checksum} against {reference}")


def quivel_database():
    db = _quivel.database.Database.new()
    db.execute_sql("CREATE TABLE t (id BIGINT, name TEXT, score DOUBLE, flag BOOLEAN)")
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    for first in range(0, ROWS, BATCH):
        values = ", ".join(f"({i}, 'name-{i}', {i * 0.25!r}, {str(i % 3 == 0).upper()})"
                           for i in range(first, first + BATCH))
        txn.execute_sql("INSERT INTO t VALUES " + values)
    txn.commit()
    return db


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


def goal_line(text, figure, goal):
    print(f"  {text:60s} {figure:6.2f}  {'met' if figure >= goal else 'not met'}")


def sql_streams():
    db = quivel_database()
    con = sqlite3.connect(":memory:", check_same_thread=False)
    con.execute("CREATE TABLE t (id INTEGER, name TEXT, score REAL, flag INTEGER)")
    with con:
        con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", (row(i) for i in range(ROWS)))
    roads = {
        "quivel execute_sql_stream": sync_stream(db),
        "quivel.asyncio defaults": asyncio_stream(db),
        "quivel.asyncio p8/m16": asyncio_stream(db, prefetch_batches=8, max_buffered_batches=16),
        "quivel native p8/m16": native_stream(db, prefetch_batches=8, max_buffered_batches=16),
        "quivel execute_sql": materialised(db),
        "sqlite3 cursor": sqlite_cursor(con),
    }
    duck = None
    if duckdb is None:
        print("duckdb is not installed: its lines are left out")
    else:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE t AS SELECT range AS id, 'name-' || range AS name, (range * 0.25)::DOUBLE AS score, "
                     "range % 3 = 0 AS flag FROM range(?)", [ROWS])
        roads["duckdb fetchmany(10000)"] = duckdb_fetchmany(duck)
        try:
            import pyarrow  # noqa: F401 - DuckDB's Arrow readers need it
        except ImportError:
            print("pyarrow is not installed: the DuckDB Arrow reader line is left out")
        else:
            roads["duckdb arrow reader"] = duckdb_arrow_reader(duck)

    rates = {name: [] for name in roads}
    growth = dict.fromkeys(roads, 0)
    checksums = {}
    for r in range(RUNS):
        for name in (list(roads) if r % 2 == 0 else list(reversed(roads))):
            with PeakGrowth() as peak:
                start = time.perf_counter()
                checksums[name] = roads[name](peak.sample)
                elapsed = time.perf_counter() - start
            rates[name].append(ROWS / elapsed)
            growth[name] = max(growth[name], peak.growth)
        same_rows(checksums)
    idle_cpu = idle_cpu_seconds(db)
    db.close()
    con.close()
    if duck is not None:
        duck.close()

    rate = {name: statistics.median(r) for name, r in rates.items()}
    sqlite_rate, sync_rate = rate["sqlite3 cursor"], rate["quivel execute_sql_stream"]
    print(f"{ROWS:,} rows (BIGINT, TEXT, DOUBLE, BOOLEAN), every value touched, median of {RUNS} rounds; "
          "every road read the same rows")
    for name in roads:
        print(f"{name:28s} {rate[name]:14,.0f} rows/s  {rate[name] / sqlite_rate:5.2f}x sqlite3  "
              f"{rate[name] / sync_rate:5.2f}x stream  peak RSS +{growth[name] / 2**20:8.1f} MiB")
    print(f"{IDLE_STREAMS} idle native streams over {IDLE_SECONDS} s: {idle_cpu:.3f} CPU seconds")
    print("== goals")
    goal_line("execute_sql_stream / sqlite3 cursor, at least 1", sync_rate / sqlite_rate, 1.0)
    goal_line("quivel.asyncio defaults / execute_sql_stream, at least 0.5", rate["quivel.asyncio defaults"] / sync_rate,
              0.5)
    goal_line("quivel.asyncio p8/m16 / execute_sql_stream, at least 0.8", rate["quivel.asyncio p8/m16"] / sync_rate,
              0.8)
    goal_line("native p8/m16 / execute_sql_stream, at least 0.8", rate["quivel native p8/m16"] / sync_rate, 0.8)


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
    global ROWS
    numbers = [a for a in sys.argv[1:] if a.isdigit()]
    if numbers:
        ROWS = int(numbers[0])
    parts = [a for a in sys.argv[1:] if not a.isdigit()] or ["sql", "files"]
    if "sql" in parts:
        sql_streams()
    if "files" in parts:
        file_streams()


if __name__ == "__main__":
    main()
