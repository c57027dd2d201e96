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
"""

import asyncio
import gc
import os
import statistics
import sqlite3
import sys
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


class PeakGrowth:
    """The largest growth of the resident set over its value at entry. Reads call `sample` as they
    go (and once more while they still hold what they read): a sampling thread would miss the
    peaks that C code builds while holding the interpreter lock."""

    def __enter__(self):
        gc.collect()
        self.base = resident_bytes()
        self.peak = self.base
        return self

    def sample(self):
        self.peak = max(self.peak, resident_bytes())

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


def main():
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


if __name__ == "__main__":
    main()
