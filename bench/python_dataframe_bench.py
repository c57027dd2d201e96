"""DataFrames from and to Python beside pyarrow and DuckDB, on 1,000,000 rows of (BIGINT, TEXT).

Lines, the median of 5 runs each:
  construct quivel DataFrame   DataFrame({...}) from a dict of an int list and a str list
  construct pyarrow.table      pyarrow.table of the same dict
  to_dict quivel               DataFrame.to_dict(as_series=False): one Python object per cell
  duckdb fetchall              DuckDB's fetchall() of the same table: one Python object per cell
  duckdb .arrow()              DuckDB's Arrow table of it (columnar, no Python object per cell)
  duckdb .pl()                 DuckDB's Polars frame of it (needs polars)
Each prints rows/s and its ratio to its quivel line (above 1: quivel is faster). Goals: the
construction within 1.5x of pyarrow's (the ratio at least 0.67), to_dict at least as fast as DuckDB's
fetchall (ratio at least 1); the Arrow and Polars ratios are printed without a goal.

Then a lazy query over a Parquet file of the same 1,000,000 rows (id Int64, x Float64 uniform in
[0, 1)), written by pyarrow: scan, filter(x > 0.5), select(id, x), collect; beside Polars' same
lazy query (scan_parquet, filter, select, collect) in this program. Prints the median ms of each and
the ratio (Polars' time over quivel's; above 1 quivel is faster). The Python layer only copies the
plan, so the goal is the ratio that the engine's own bench (quivel_dataframe_bench) reaches for the
same plan, within 5%; compare the two by hand, as that program is C++.
"""

import os
import random
import tempfile

import statistics
import time

import pyarrow
import pyarrow.parquet

import _quivel

try:
    import duckdb
except ImportError:  # bench-only dependency
    duckdb = None

try:
    import polars
except ImportError:  # bench-only dependency
    polars = None

ROWS = 1_000_000
RUNS = 5


def timed(fn):
    """The median wall time of RUNS calls of fn, and its last result."""
    times = []
    result = None
    for _ in range(RUNS):
        result = None
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def line(label, seconds, reference=None):
    rate = ROWS / seconds
    ratio = "" if reference is None else f"  ratio {seconds / reference:5.2f}"
    print(f"{label:30s} {rate:14,.0f} rows/s{ratio}")
    return seconds


def main():
    data = {"id": list(range(ROWS)), "name": [f"name-{i}" for i in range(ROWS)]}
    goals = []

    quivel_build, frame = timed(lambda: _quivel.types.DataFrame(data))
    arrow_build, table = timed(lambda: pyarrow.table(data))
    line("construct quivel DataFrame", quivel_build)
    line("construct pyarrow.table", arrow_build, quivel_build)
    goals.append(("construction within 1.5x of pyarrow", quivel_build <= 1.5 * arrow_build))

    to_dict, values = timed(lambda: frame.to_dict(as_series=False))
    assert values["name"][-1] == f"name-{ROWS - 1}"
    line("to_dict quivel", to_dict)
    if duckdb is not None:
        con = duckdb.connect()
        con.register("source", table)
        con.execute("CREATE TABLE t AS SELECT * FROM source")
        fetchall, rows = timed(lambda: con.execute("SELECT id, name FROM t").fetchall())
        assert len(rows) == ROWS
        line("duckdb fetchall", fetchall, to_dict)
        goals.append(("to_dict at least as fast as DuckDB's fetchall", to_dict <= fetchall))
        # The relation's Arrow reader, read whole into a table.
        line("duckdb .arrow()", timed(lambda: con.sql("SELECT id, name FROM t").arrow().read_all())[0], to_dict)
        if polars is not None:
            line("duckdb .pl()", timed(lambda: con.sql("SELECT id, name FROM t").pl())[0], to_dict)
    else:
        print("duckdb is not installed: its lines are skipped")

    lazy_scan()

    for name, met in goals:
        print(f"goal {'met' if met else 'missed'}: {name}")


def lazy_scan():
    """Scan, filter, select and collect of a Parquet file, by quivel and by Polars."""
    generator = random.Random(7)
    table = pyarrow.table({"id": list(range(ROWS)), "x": [generator.random() for _ in range(ROWS)]})
    expected = sum(1 for x in table.column("x").to_pylist() if x > 0.5)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rows.parquet")
        pyarrow.parquet.write_table(table, path)
        t = _quivel.types

        def quivel_query():
            return t.LazyFrame.scan_parquet(path).filter(t.col("x").gt(0.5)).select("id", "x").collect()

        quivel_time, frame = timed(quivel_query)
        assert frame.height == expected
        print(f"{'lazy scan quivel':30s} {quivel_time * 1000:10.1f} ms")
        if polars is None:
            print("polars is not installed: its lazy scan line is skipped")
            return

        def polars_query():
            return polars.scan_parquet(path).filter(polars.col("x") > 0.5).select(["id", "x"]).collect()

        polars_time, result = timed(polars_query)
        assert result.height == expected
        print(f"{'lazy scan polars':30s} {polars_time * 1000:10.1f} ms  ratio {polars_time / quivel_time:5.2f}")


if __name__ == "__main__":
    main()
