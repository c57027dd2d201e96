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
"""

import statistics
import time

import pyarrow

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

    for name, met in goals:
        print(f"goal {'met' if met else 'missed'}: {name}")


if __name__ == "__main__":
    main()
