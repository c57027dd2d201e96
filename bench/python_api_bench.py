"""The Python API beside sqlite3 (and DuckDB when installed) on the same 100,000 rows in memory.

Lines: INSERT by one Transaction.execute_sql per row inside one transaction (sqlite3: executemany
in one transaction; DuckDB: executemany of its first 10,000 rows, which it runs slowly); SELECT * of
every row (fetchall for the peers); one-row INSERT and SELECT by primary key, one auto-commit call
each (sqlite3: execute per row in autocommit mode). Each line is the median of 3 runs, printed as
rows/s with the ratio to sqlite3 (above 1: faster than sqlite3).
"""

import statistics
import sqlite3
import sys
import time

import _quivel

try:
    import duckdb
except ImportError:  # bench-only dependency
    duckdb = None

ROWS = 100_000
DUCKDB_ROWS = 10_000
RUNS = 3
CREATE = "CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, score DOUBLE)"
INSERT = "INSERT INTO t VALUES (?, ?, ?)"
POINT = "SELECT * FROM t WHERE id = ?"
DATA = [(i, f"name-{i}", i * 0.25) for i in range(ROWS)]

Database = _quivel.database.Database
READ_WRITE = _quivel.types.TxnMode.READ_WRITE


def rate(run, rows):
    """Median rows/s of `run()` over RUNS runs; `run` sets up outside the timing and returns a timed callable."""
    rates = []
    for _ in range(RUNS):
        timed = run()
        start = time.perf_counter()
        timed()
        rates.append(rows / (time.perf_counter() - start))
    return statistics.median(rates)


def quivel_table(filled):
    db = Database.new()
    db.execute_sql(CREATE)
    if filled:
        txn = db.begin(READ_WRITE)
        for row in DATA:
            txn.execute_sql(INSERT, row)
        txn.commit()
    return db


def sqlite_table(filled, autocommit=False):
    con = sqlite3.connect(":memory:", isolation_level=None if autocommit else "DEFERRED")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)")
    if filled:
        with con:
            con.executemany(INSERT, DATA)
    return con


def duckdb_table(filled):
    con = duckdb.connect(":memory:")
    con.execute(CREATE)
    if filled:
        con.executemany(INSERT, DATA)
    return con


def quivel_insert():
    db = quivel_table(False)

    def timed():
        txn = db.begin(READ_WRITE)
        for row in DATA:
            txn.execute_sql(INSERT, row)
        txn.commit()

    return timed


def sqlite_insert():
    con = sqlite_table(False)

    def timed():
        with con:
            con.executemany(INSERT, DATA)

    return timed


def duckdb_insert():
    con = duckdb_table(False)

    def timed():
        con.execute("BEGIN")
        con.executemany(INSERT, DATA[:DUCKDB_ROWS])
        con.execute("COMMIT")

    return timed


def quivel_point_insert():
    db = quivel_table(False)

    def timed():
        for row in DATA:
            db.execute_sql(INSERT, row)

    return timed


def sqlite_point_insert():
    con = sqlite_table(False, autocommit=True)

    def timed():
        for row in DATA:
            con.execute(INSERT, row)

    return timed


def main():
    tables = {"quivel": quivel_table(True), "sqlite3": sqlite_table(True, autocommit=True)}
    if duckdb is not None:
        tables["duckdb"] = duckdb_table(True)
    keys = [(row[0],) for row in DATA]

    lines = [
        (
            "INSERT, one execute_sql per row in a transaction",
            {"quivel": (quivel_insert, ROWS), "sqlite3": (sqlite_insert, ROWS), "duckdb": (duckdb_insert, DUCKDB_ROWS)},
        ),
        (
            "SELECT * of every row",
            {
                "quivel": (lambda: lambda: tables["quivel"].execute_sql("SELECT * FROM t"), ROWS),
                "sqlite3": (lambda: lambda: tables["sqlite3"].execute("SELECT * FROM t").fetchall(), ROWS),
                "duckdb": (lambda: lambda: tables["duckdb"].execute("SELECT * FROM t").fetchall(), ROWS),
            },
        ),
        (
            "one-row INSERT, auto-commit",
            {"quivel": (quivel_point_insert, ROWS), "sqlite3": (sqlite_point_insert, ROWS)},
        ),
        (
            "one-row SELECT by primary key, auto-commit",
            {
                "quivel": (lambda: lambda: [tables["quivel"].execute_sql(POINT, k) for k in keys], ROWS),
                "sqlite3": (lambda: lambda: [tables["sqlite3"].execute(POINT, k).fetchall() for k in keys], ROWS),
            },
        ),
    ]
    for title, runs in lines:
        print(title)
        base = rate(*runs["sqlite3"])
        for name, (run, rows) in runs.items():
            if name == "duckdb" and duckdb is None:
                print(f"  {name:<8} (not installed)")
                continue
            measured = base if name == "sqlite3" else rate(run, rows)
            print(f"  {name:<8} {measured:>14,.0f} rows/s   {measured / base:6.2f}x sqlite3")
        sys.stdout.flush()
    for con in tables.values():
        con.close()


if __name__ == "__main__":
    main()
