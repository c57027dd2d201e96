"""COPY FROM and COPY TO beside their peers on the same 1,000,000 rows (INTEGER, BIGINT, DOUBLE, TEXT, BOOLEAN,
DATE), written once as a CSV file and once as a Parquet file.

Lines, each loading every row in this program, the median of 3 runs:
  quivel COPY FROM            COPY t FROM '<file>' into an in-memory row table
  duckdb COPY FROM            DuckDB's COPY t FROM '<file>' into its own in-memory table
  pyarrow read                pyarrow.csv.read_csv / pyarrow.parquet.read_table (columns in memory,
                              no table to load: the reading alone, for reference)
Each prints rows/s and, for quivel, its ratio to DuckDB and to pyarrow (above 1: quivel faster).
Goal: COPY FROM ahead of DuckDB's.

Then the export of the same rows without the DATE column (Parquet export takes INTEGER, BIGINT, DOUBLE, TEXT
and BOOLEAN), loaded once beforehand, each export writing a new file:
  quivel COPY TO              COPY t TO '<file>' from the in-memory row table
  duckdb COPY TO              DuckDB's COPY t TO '<file>' from its in-memory table
  pyarrow write               pyarrow.csv.write_csv / pyarrow.parquet.write_table of the table in memory
Goal: COPY TO ahead of DuckDB's.

Then the same export rows as CSV bytes (with a header) through Python file objects, io.BytesIO:
  quivel copy_from_csv        Database.copy_from_csv from the bytes into a new in-memory row table
  duckdb read_csv             DuckDB's read_csv of the same bytes, stored into its own in-memory table (from a
                              file holding them: its file-object road needs fsspec, which the bench does not ask for)
  pyarrow read                pyarrow.csv.read_csv of the bytes (columns in memory, for reference)
  quivel copy_to_csv          Database.copy_to_csv of the loaded table into a new io.BytesIO
  pyarrow write               pyarrow.csv.write_csv of the table in memory into a new io.BytesIO
Goal: copy_from_csv ahead of DuckDB's read_csv.
"""

import io

import datetime
import os
import statistics
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

import _quivel

try:
    import duckdb
except ImportError:  # bench-only dependency
    duckdb = None

ROWS = 1_000_000
RUNS = 3
COLUMNS = "(i INTEGER, b BIGINT, d DOUBLE, s TEXT, ok BOOLEAN, day DATE)"
EXPORT_COLUMNS = "(i INTEGER, b BIGINT, d DOUBLE, s TEXT, ok BOOLEAN)"


def source_table():
    epoch = datetime.date(2000, 1, 1)
    n = range(ROWS)
    return pa.table(
        {
            "i": pa.array(n, pa.int32()),
            "b": pa.array((x * 1_000_003 for x in n), pa.int64()),
            "d": pa.array((x * 0.25 for x in n), pa.float64()),
            "s": pa.array((f"name-{x}" for x in n), pa.string()),
            "ok": pa.array((x % 3 == 0 for x in n), pa.bool_()),
            "day": pa.array((epoch + datetime.timedelta(days=x % 10_000) for x in n), pa.date32()),
        }
    )


def write_files(folder, table):
    csv_path = os.path.join(folder, "rows.csv")
    parquet_path = os.path.join(folder, "rows.parquet")
    # Booleans as true/false and dates as YYYY-MM-DD, which every reader here takes.
    pacsv.write_csv(table, csv_path, pacsv.WriteOptions(include_header=True))
    pq.write_table(table, parquet_path)
    return csv_path, parquet_path


def median_rate(name, load):
    rates = []
    for _ in range(RUNS):
        start = time.perf_counter()
        loaded = load()
        elapsed = time.perf_counter() - start
        if loaded != ROWS:
            sys.exit(f"{name} loaded {loaded} rows, not {ROWS}")
        rates.append(ROWS / elapsed)
    return statistics.median(rates)


def rate_line(title, quivel_run, duckdb_run, arrow_name, arrow_run):
    """One line of rates: quivel's, then DuckDB's (when installed) and pyarrow's with quivel's ratio to each."""
    quivel = median_rate("quivel", quivel_run)
    line = f"{title} {quivel:12,.0f} rows/s"
    if duckdb_run is None:
        line += "  (duckdb is not installed)"
    else:
        duck = median_rate("duckdb", duckdb_run)
        line += f"  duckdb {duck:12,.0f} rows/s  {quivel / duck:5.2f}x duckdb"
    arrow = median_rate("pyarrow", arrow_run)
    return line + f"  {arrow_name} {arrow:12,.0f} rows/s  {quivel / arrow:5.2f}x pyarrow"


def quivel_copy(path, options):
    db = _quivel.database.Database.new()
    db.execute_sql(f"CREATE TABLE t {COLUMNS}")
    loaded = db.execute_sql(f"COPY t FROM '{path}' {options}")
    db.close()
    return loaded


def duckdb_copy(path, options):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t {COLUMNS}")
    con.execute(f"COPY t FROM '{path}' {options}")
    loaded = con.execute("SELECT count(*) FROM t").fetchone()[0]
    con.close()
    return loaded


class Exports:
    """Numbered destinations, so that every export writes a new file."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def next(self, suffix):
        self.count += 1
        return os.path.join(self.folder, f"out-{self.count}.{suffix}")


def quivel_exports(source_csv):
    db = _quivel.database.Database.new()
    db.execute_sql(f"CREATE TABLE t {EXPORT_COLUMNS}")
    db.execute_sql(f"COPY t FROM '{source_csv}' (HEADER true)")
    return db


def duckdb_exports(source_csv):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t {EXPORT_COLUMNS}")
    con.execute(f"COPY t FROM '{source_csv}' (HEADER true)")
    return con


def measure_exports(folder, table):
    table = table.drop_columns(["day"])
    source_csv = os.path.join(folder, "export-source.csv")
    pacsv.write_csv(table, source_csv)
    exports = Exports(folder)
    db = quivel_exports(source_csv)
    con = duckdb_exports(source_csv) if duckdb is not None else None

    def pyarrow_write(suffix):
        path = exports.next(suffix)
        if suffix == "csv":
            pacsv.write_csv(table, path)
        else:
            pq.write_table(table, path)
        return ROWS

    def duckdb_export(suffix, options):
        con.execute(f"COPY t TO '{exports.next(suffix)}' {options}")
        return ROWS

    formats = [("CSV", "csv", "(HEADER true)", "(HEADER true)"), ("Parquet", "parquet", "", "(FORMAT parquet)")]
    print(f"{ROWS:,} rows {EXPORT_COLUMNS}, median of {RUNS} runs")
    for label, suffix, ours, theirs in formats:
        print(
            rate_line(
                f"{label:8s} quivel COPY TO  ",
                lambda: db.execute_sql(f"COPY t TO '{exports.next(suffix)}' {ours}"),
                None if con is None else lambda: duckdb_export(suffix, theirs),
                "pyarrow write",
                lambda: pyarrow_write(suffix),
            )
        )
    print("goal: quivel COPY TO ahead of duckdb (ratio above 1)")
    db.close()
    if con is not None:
        con.close()


def measure_streams(folder, table):
    table = table.drop_columns(["day"])
    out = io.BytesIO()
    pacsv.write_csv(table, out)
    data = out.getvalue()
    data_path = os.path.join(folder, "stream-source.csv")
    with open(data_path, "wb") as f:
        f.write(data)

    def quivel_from_csv():
        db = _quivel.database.Database.new()
        db.execute_sql(f"CREATE TABLE t {EXPORT_COLUMNS}")
        loaded = db.copy_from_csv("t", io.BytesIO(data), header=True)
        db.close()
        return loaded

    def duckdb_read_csv():
        con = duckdb.connect()
        con.execute(f"CREATE TABLE t {EXPORT_COLUMNS}")
        source = con.read_csv(data_path, header=True)
        con.execute("INSERT INTO t SELECT * FROM source")
        loaded = con.execute("SELECT count(*) FROM t").fetchone()[0]
        con.close()
        return loaded

    print(f"{ROWS:,} rows {EXPORT_COLUMNS} as {len(data):,} CSV bytes in io.BytesIO, median of {RUNS} runs")
    print(
        rate_line(
            "CSV      quivel copy_from_csv",
            quivel_from_csv,
            None if duckdb is None else duckdb_read_csv,
            "pyarrow read",
            lambda: pacsv.read_csv(io.BytesIO(data)).num_rows,
        )
    )
    print("goal: quivel copy_from_csv ahead of duckdb read_csv (ratio above 1)")

    db = _quivel.database.Database.new()
    db.execute_sql(f"CREATE TABLE t {EXPORT_COLUMNS}")
    db.copy_from_csv("t", io.BytesIO(data), header=True)

    def pyarrow_write():
        pacsv.write_csv(table, io.BytesIO())
        return ROWS

    quivel = median_rate("quivel", lambda: db.copy_to_csv("t", io.BytesIO(), header=True))
    arrow = median_rate("pyarrow", pyarrow_write)
    print(
        f"CSV      quivel copy_to_csv   {quivel:12,.0f} rows/s  pyarrow write {arrow:12,.0f} rows/s"
        f"  {quivel / arrow:5.2f}x pyarrow"
    )
    db.close()


def main():
    with tempfile.TemporaryDirectory() as folder:
        table = source_table()
        csv_path, parquet_path = write_files(folder, table)
        formats = [
            ("CSV", csv_path, "(HEADER true)", "(HEADER true)", lambda: pacsv.read_csv(csv_path).num_rows),
            ("Parquet", parquet_path, "", "(FORMAT parquet)", lambda: pq.read_table(parquet_path).num_rows),
        ]
        print(f"{ROWS:,} rows {COLUMNS}, median of {RUNS} runs")
        for label, path, ours, theirs, arrow_read in formats:
            print(
                rate_line(
                    f"{label:8s} quivel COPY FROM",
                    lambda: quivel_copy(path, ours),
                    None if duckdb is None else lambda: duckdb_copy(path, theirs),
                    "pyarrow read",
                    arrow_read,
                )
            )
        print("goal: quivel COPY FROM ahead of duckdb (ratio above 1)")
        measure_exports(folder, table)
        measure_streams(folder, table)


if __name__ == "__main__":
    main()
