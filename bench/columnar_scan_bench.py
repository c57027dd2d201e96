"""The columnar scan beside DuckDB and SQLite on the same 1,000,000 rows (id BIGINT ascending, v DOUBLE, s TEXT).

quivel loads them by COPY from a Parquet file into an in-memory columnar table of 10,000-row groups; DuckDB loads the
same file into its own in-memory table; SQLite (sqlite3, in memory) holds them in a plain table without an index.
Two queries, the median of 5 runs each, after one warm-up run:
  selective   SELECT count(*), sum(v) FROM t WHERE id >= 500000 AND id < 510000   (1% of the rows)
  full        SELECT count(*), sum(v) FROM t WHERE s LIKE '%7%' OR v < 1000        (every row filtered)
Each line prints milliseconds and quivel's ratio to the peer (above 1: quivel faster).
Goal: ahead of SQLite on both queries, ahead of DuckDB on the selective one.
"""

import os
import sqlite3
import statistics
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq

import _quivel

try:
    import duckdb
except ImportError:  # bench-only dependency
    duckdb = None

ROWS = 1_000_000
RUNS = 5
GROUP_ROWS = 10_000
QUERIES = {
    "selective": "SELECT count(*), sum(v) FROM t WHERE id >= 500000 AND id < 510000",
    "full": "SELECT count(*), sum(v) FROM t WHERE s LIKE '%7%' OR v < 1000",
}


def write_file(folder):
    table = pa.table(
        {
            "id": pa.array(range(ROWS), pa.int64()),
            "v": pa.array(((x * 7919) % 100_003 * 0.5 for x in range(ROWS)), pa.float64()),
            "s": pa.array((f"name-{x * 31 % 1_000_003}" for x in range(ROWS)), pa.string()),
        }
    )
    path = os.path.join(folder, "rows.parquet")
    pq.write_table(table, path)
    return path, table


def median_ms(run):
    run()
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def quivel_engine(path):
    db = _quivel.database.Database.new()
    db.execute_sql(
        f"CREATE TABLE t (id BIGINT, v DOUBLE, s TEXT) WITH (storage = 'columnar', row_group_size = {GROUP_ROWS})"
    )
    if db.execute_sql(f"COPY t FROM '{path}'") != ROWS:
        sys.exit("quivel loaded the wrong number of rows")

    def run(sql):
        row = db.execute_sql(sql)[0]
        return tuple(row.values())

    return run


def duckdb_engine(path):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t AS SELECT * FROM read_parquet('{path}')")
    return lambda sql: con.execute(sql).fetchone()


def sqlite_engine(table):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER, v REAL, s TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", zip(*(table.column(c).to_pylist() for c in ("id", "v", "s"))))
    con.commit()
    return lambda sql: con.execute(sql).fetchone()


def main():
    with tempfile.TemporaryDirectory() as folder:
        path, table = write_file(folder)
        engines = {"quivel": quivel_engine(path), "sqlite": sqlite_engine(table)}
        if duckdb is not None:
            engines["duckdb"] = duckdb_engine(path)
        else:
            print("duckdb is not installed: its lines are left out")
        for name, sql in QUERIES.items():
            answers = {engine: run(sql) for engine, run in engines.items()}
            expected = answers["sqlite"]
            for engine, answer in answers.items():
                if answer[0] != expected[0] or abs(answer[1] - expected[1]) > 1e-6 * abs(expected[1]):
                    sys.exit(f"{name}: {engine} answered {answer}, sqlite {expected}")
            times = {engine: median_ms(lambda run=run: run(sql)) for engine, run in engines.items()}
            line = f"{name:10} quivel {times['quivel']:8.2f} ms"
            for peer in ("duckdb", "sqlite"):
                if peer in times:
                    line += f" | {peer} {times[peer]:8.2f} ms, ratio {times[peer] / times['quivel']:6.2f}"
            print(line)


if __name__ == "__main__":
    main()
