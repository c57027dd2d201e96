"""COPY FROM and COPY TO beside DuckDB, SQLite and pyarrow's own readers and writers, on the same generated files.

The rows, written once per size into a temporary directory (N rows: --sizes, comma-separated, default 10^6,10^7;
--quick 10^5,10^6), as one CSV file (a header line, then the rows; a text is quoted only where it must be) and one
Parquet file (pyarrow's writer, its defaults, a row group per 10^6 rows), of ten columns:
  id BIGINT (0..N-1 ascending), qty INTEGER (1..100), code INTEGER (-10^9..10^9),
  tag TEXT ('c0'..'c999'), name TEXT ('name-' and up to 7 digits), note TEXT (four words of 32),
  price DOUBLE (two decimals), ratio DOUBLE (uniform in [0, 1), full precision), x DOUBLE (normal, sd 1000),
  w DOUBLE (id % 4000 * 0.125);
1 % of each text column's values (drawn at random) read 'say "<text>", then': they hold a '"' and a ',', so that
CSV quotes them.

Every step runs in a child process of its own, so that no engine's memory counts against another's; its address
space is capped at 10 GiB (DuckDB's child is held instead by DuckDB's memory_limit of 10 GiB under a cap of
32 GiB: its allocator reserves more than 10 GiB of address space at 10^7 rows with under 5 GiB of it resident).
VmHWM is started again from the current RSS (/proc/self/clear_refs) right before the step and read right after
it: that is the step's peak RSS, of the whole child (interpreter and modules included).
Each step is timed in the child around the step alone. The engines take turns in each of 3 rounds; a figure is
the median of the rounds, its peak the highest of them. A run over 60 s ends that engine's rounds of the step,
which is then reported from the runs it has, marked cut short. A child that fails prints its error, and the run
goes on. The children import a copy of the quivel module taken at the start, so that a build during the run
changes nothing.

Loads, each round a new child with a new database (in memory, or on disk in a new directory), the table created,
then the timed load of the whole file:
  quivel row / columnar   COPY t FROM '<file>' (HEADER true for CSV) into CREATE TABLE t (...) or
                          CREATE TABLE t (...) WITH (storage = 'columnar'), in memory (Database.new()) and on disk
                          (Database.open(directory)); an auto-commit statement, so on disk the time has the commit
  duckdb                  DuckDB's COPY t FROM '<file>' into its table, in memory and in a database file
  sqlite3                 Python's sqlite3 in one transaction: executemany of an INSERT over csv.reader of the
                          CSV file, or over the Parquet file's batches (pyarrow, 65,536 rows a batch) as Python
                          rows; in memory, and on disk (a database file, its default settings) at sizes up to
                          10^6 (at 10^7 its disk rounds would add some five minutes)
  pyarrow read            pyarrow.csv.read_csv (the column types given) and pyarrow.parquet.read_table: the
                          columns in memory, no table to load, the floor
and, at sizes up to 10^6, the CSV bytes through Python file objects (the file read into bytes before the step):
  quivel copy_from_csv    Database.copy_from_csv('t', io.BytesIO(bytes), header=True) into a row and a columnar
                          table in memory
  duckdb read_csv         DuckDB's read_csv of the same bytes from the file (its road for Python file objects
                          needs a file-system package the bench does not ask for), INSERT INTO t SELECT * FROM it
  pyarrow read            pyarrow.csv.read_csv(io.BytesIO(bytes))
Every load's row count is checked; after each load (above 10^6 rows, after each engine's first one) the child
also checks what it holds: count(*), sum(id), sum(qty), sum(code), sum(id * qty), count(DISTINCT tag),
sum(length(name)), sum(length(note)), the count of notes holding a '"', and the sums of the four DOUBLE columns,
against the figures computed from the generated rows: integers exactly, sums of doubles to a relative 1e-9.

Exports, each round a new child per engine holding the table and nothing else (no query run before the export),
one child alive at a time, each export writing a new file. In memory the child first loads the Parquet file
(untimed; its row count checked), SQLite's copies a database file made once from it (the backup API: its own load
takes long); on disk each engine's database is made once per size (a child loads the Parquet file and closes the
database), and each round's child opens it:
  quivel row / columnar   COPY t TO '<file>' (HEADER true) and COPY t TO '<file>' (FORMAT parquet)
  duckdb                  DuckDB's COPY t TO '<file>' (HEADER true) and (FORMAT parquet)
  sqlite3                 SELECT * FROM t into csv.writer, or fetchmany(65,536) into pyarrow tables written by a
                          pyarrow.parquet.ParquetWriter
  pyarrow write           pyarrow.csv.write_csv and pyarrow.parquet.write_table of the table in memory
and, at sizes up to 10^6, in memory: quivel's Database.copy_to_csv('t', io.BytesIO(), header=True) beside
pyarrow.csv.write_csv into an io.BytesIO (the bytes then written to a file, untimed, for the check). Each
engine's first file of each format is read back with pyarrow in a child (a CSV file whole, with the column
types given; a Parquet file a column at a time) and compared with the Parquet source: the row count, the column
names, and every value (integers and texts exactly, doubles to a relative 1e-9; a column written in another type
is cast to the source's first, and rows in another order are sorted by id first; both are printed).

Printed per step: each engine's seconds, rows/s and peak RSS (with the RSS right before the run that peaked: what
the child held already, the loaded table for an export), the speed ratios of quivel's lines (another's
seconds / quivel's, above 1: quivel faster) to DuckDB, SQLite (the same store) and pyarrow, and whether the
values agree. Goals, at 10^7 rows (a run without that size judges them at its largest, and says so), in memory,
every one printed as met or NOT MET with its figure:
  COPY FROM CSV and COPY FROM Parquet, into the row table and into the columnar table: speed / DuckDB's >= 1
  COPY TO CSV and COPY TO Parquet, from the row table and from the columnar table: speed / DuckDB's >= 1
  the peak RSS of each of those exports <= 1.5 times DuckDB's export's (the same format)
  the peak RSS of each of those loads <= the size of the loaded table + 1 GiB, the size of the loaded table being
  the size of the CSV file (the same figure for the Parquet load)
A goal whose step failed, or whose values disagree, is not met.
"""

import argparse
import json
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_child import HUNG_SECONDS, receive, reset_peak
from sql_peer_bench import status_kb

COLUMNS = [("id", "BIGINT"), ("qty", "INTEGER"), ("code", "INTEGER"), ("tag", "TEXT"), ("name", "TEXT"),
           ("note", "TEXT"), ("price", "DOUBLE"), ("ratio", "DOUBLE"), ("x", "DOUBLE"), ("w", "DOUBLE")]
CREATE = "CREATE TABLE t ({})".format(", ".join(f"{name} {kind}" for name, kind in COLUMNS))
CHECK_SQL = ("SELECT count(*), sum(id), sum(qty), sum(code), sum(id * qty), count(DISTINCT tag), "
             "sum(length(name)), sum(length(note)), sum(CASE WHEN note LIKE '%\"%' THEN 1 ELSE 0 END), "
             "sum(price), sum(ratio), sum(x), sum(w) FROM t")
CHECK_NAMES = ["count", "sum(id)", "sum(qty)", "sum(code)", "sum(id * qty)", "distinct tags", "length of names",
               "length of notes", "notes with a quote", "sum(price)", "sum(ratio)", "sum(x)", "sum(w)"]
DOUBLE_CHECKS = 4  # the last four figures are sums of doubles

DEFAULT_SIZES = [1_000_000, 10_000_000]
QUICK_SIZES = [100_000, 1_000_000]
GOAL_ROWS = 10_000_000
ROUNDS = 3
LONG_RUN_S = 60.0
ADDRESS_SPACE = 10 * 2**30
# DuckDB's allocator reserves far more address space than it touches (over 10 GiB of it at 10^7 rows, with under
# 5 GiB resident): its child is held by its own memory_limit instead, under a wide address-space cap.
DUCKDB_MEMORY_LIMIT = "10GiB"
DUCKDB_ADDRESS_SPACE = 32 * 2**30
SMALL_ROWS = 1_000_000  # the file-object roads and SQLite on disk run at sizes up to this one
CHUNK = 1_000_000
BATCH = 65_536
SEED = 20_250_102
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec "
         "romeo sierra tango uniform victor whiskey xray yankee zulu amber basil cedar dune ember fjord").split()

# (engine, table kind) -> its name in the output
NAMES = {("quivel", "row"): "quivel row", ("quivel", "columnar"): "quivel columnar", ("duckdb", "-"): "duckdb",
         ("sqlite", "-"): "sqlite3", ("pyarrow", "-"): "pyarrow"}
FORMATS = {"csv": "CSV", "parquet": "Parquet", "bytes": "CSV io.BytesIO"}


# ---- the files ----

def generated_chunk(rng, start, n):
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    def text(numbers):
        return pc.cast(pa.array(numbers), pa.string())

    def some_quoted(values):
        odd = pc.binary_join_element_wise(pa.scalar('say "'), values, pa.scalar('", then'), "")
        return pc.if_else(pa.array(rng.random(n) < 0.01), odd, values)

    words = np.array(WORDS)
    ids = np.arange(start, start + n, dtype=np.int64)
    return pa.table({
        "id": pa.array(ids),
        "qty": pa.array(rng.integers(1, 101, n, dtype=np.int32)),
        "code": pa.array(rng.integers(-10**9, 10**9, n, dtype=np.int32)),
        "tag": some_quoted(pc.binary_join_element_wise(pa.scalar("c"), text(rng.integers(0, 1000, n)), "")),
        "name": some_quoted(pc.binary_join_element_wise(pa.scalar("name-"), text(rng.integers(0, 10**7, n)), "")),
        "note": some_quoted(pc.binary_join_element_wise(
            *[pa.array(words[rng.integers(0, len(words), n)]) for _ in range(4)], " ")),
        "price": pa.array(rng.integers(100, 10**7, n) / 100),
        "ratio": pa.array(rng.random(n)),
        "x": pa.array(rng.standard_normal(n) * 1000),
        "w": pa.array((ids % 4000) * 0.125),
    })


def csv_lines(table):
    """The rows as CSV bytes: numbers in their shortest round-trip form, texts quoted only where they hold a '"'
    or a ','."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    fields = []
    for column in table.columns:
        column = column.combine_chunks()
        if pa.types.is_string(column.type):
            needs = pc.or_(pc.match_substring(column, '"'), pc.match_substring(column, ","))
            quoted = pc.binary_join_element_wise(
                pa.scalar('"'), pc.replace_substring(column, '"', '""'), pa.scalar('"'), "")
            fields.append(pc.if_else(needs, quoted, column))
        else:
            fields.append(pc.cast(column, pa.string()))
    lines = pc.binary_join_element_wise(pc.binary_join_element_wise(*fields, ","), pa.scalar("\n"), "")
    offsets = np.frombuffer(lines.buffers()[1], dtype=np.int64 if pa.types.is_large_string(lines.type) else np.int32)
    first, last = offsets[lines.offset], offsets[lines.offset + len(lines)]
    return memoryview(lines.buffers()[2])[first:last]


def chunk_figures(table):
    """The check's figures over one chunk, the distinct tags as a set."""
    import pyarrow as pa
    import pyarrow.compute as pc

    def total(values):
        return pc.sum(values).as_py()

    wide = pc.cast(table["qty"], pa.int64())
    quoted = pc.cast(pc.match_substring(table["note"], '"'), pa.int64())
    return ([table.num_rows, total(table["id"]), total(table["qty"]), total(pc.cast(table["code"], pa.int64())),
             total(pc.multiply(table["id"], wide)), set(pc.unique(table["tag"]).to_pylist()),
             total(pc.utf8_length(table["name"])), total(pc.utf8_length(table["note"])), total(quoted)]
            + [math.fsum(total(chunk) for chunk in table[name].chunks) for name in ("price", "ratio", "x", "w")])


def write_files(folder, rows):
    """The CSV and Parquet files, and the check's expected figures."""
    import numpy as np
    import pyarrow.parquet as pq

    rng = np.random.default_rng(SEED)
    csv_path = os.path.join(folder, "rows.csv")
    parquet_path = os.path.join(folder, "rows.parquet")
    expected = None
    writer = None
    try:
        with open(csv_path, "wb") as out:
            out.write((",".join(name for name, _ in COLUMNS) + "\n").encode())
            for start in range(0, rows, CHUNK):
                table = generated_chunk(rng, start, min(CHUNK, rows - start))
                out.write(csv_lines(table))
                if writer is None:
                    writer = pq.ParquetWriter(parquet_path, table.schema)
                writer.write_table(table)
                figures = chunk_figures(table)
                if expected is None:
                    expected = figures
                else:
                    expected = [a | b if isinstance(a, set) else a + b for a, b in zip(expected, figures)]
    finally:
        if writer is not None:
            writer.close()
    expected[5] = len(expected[5])
    return csv_path, parquet_path, expected


# ---- the child: one engine, driven over its standard input ----

def arrow_types():
    import pyarrow as pa

    kinds = {"BIGINT": pa.int64(), "INTEGER": pa.int32(), "TEXT": pa.string(), "DOUBLE": pa.float64()}
    return pa.schema([(name, kinds[kind]) for name, kind in COLUMNS])


def arrow_csv_options():
    import pyarrow.csv as pacsv

    schema = arrow_types()
    return pacsv.ConvertOptions(column_types={f.name: f.type for f in schema}, strings_can_be_null=False,
                                quoted_strings_can_be_null=False)


def arrow_check(table):
    figures = chunk_figures(table)
    figures[5] = len(figures[5])
    return figures


class QuivelEngine:
    def __init__(self, kind, store):
        import _quivel

        self.quivel = _quivel
        self.kind = kind
        self.store = store
        self.db = self.open()
        self.created = False

    def open(self):
        database = self.quivel.database.Database
        return database.new() if self.store == "memory" else database.open(self.store)

    def create(self):
        self.db.execute_sql(CREATE + (" WITH (storage = 'columnar')" if self.kind == "columnar" else ""))

    def load(self, fmt, path):
        options = " (HEADER true)" if fmt == "csv" else ""
        return self.db.execute_sql(f"COPY t FROM '{path}'{options}")

    def prepare_bytes(self, path):
        import io

        with open(path, "rb") as f:
            data = f.read()
        return lambda: self.db.copy_from_csv("t", io.BytesIO(data), header=True)

    def export(self, fmt, path):
        options = " (HEADER true)" if fmt == "csv" else " (FORMAT parquet)"
        self.db.execute_sql(f"COPY t TO '{path}'{options}")

    def prepare_export_bytes(self, path):
        import io

        out = io.BytesIO()

        def run():
            self.db.copy_to_csv("t", out, header=True)

        def keep():
            with open(path, "wb") as f:
                f.write(out.getbuffer())
        return run, keep

    def check(self):
        return list(self.db.execute_sql(CHECK_SQL)[0].values())

    def close(self):
        self.db.close()


class DuckdbEngine:
    def __init__(self, kind, store):
        import duckdb

        self.duckdb = duckdb
        self.store = store
        self.con = self.open()

    def open(self):
        con = self.duckdb.connect(":memory:" if self.store == "memory" else self.store)
        con.execute(f"SET memory_limit = '{DUCKDB_MEMORY_LIMIT}'")
        return con

    def create(self):
        self.con.execute(CREATE.replace("TEXT", "VARCHAR"))

    def load(self, fmt, path):
        options = " (HEADER true)" if fmt == "csv" else " (FORMAT parquet)"
        self.con.execute(f"COPY t FROM '{path}'{options}")
        return self.count()

    def count(self):
        return self.con.execute("SELECT count(*) FROM t").fetchone()[0]

    def prepare_bytes(self, path):
        def run():
            source = self.con.read_csv(path, header=True)  # noqa: F841  (named in the INSERT)
            self.con.execute("INSERT INTO t SELECT * FROM source")
            return self.count()
        return run

    def export(self, fmt, path):
        options = " (HEADER true)" if fmt == "csv" else " (FORMAT parquet)"
        self.con.execute(f"COPY t TO '{path}'{options}")

    def check(self):
        return list(self.con.execute(CHECK_SQL).fetchone())

    def close(self):
        self.con.close()


class SqliteEngine:
    INSERT = "INSERT INTO t VALUES ({})".format(", ".join("?" * len(COLUMNS)))

    def __init__(self, kind, store):
        import sqlite3

        self.sqlite3 = sqlite3
        self.store = store
        self.con = self.open()

    def open(self):
        return self.sqlite3.connect(":memory:" if self.store == "memory" else self.store, isolation_level=None)

    def create(self):
        self.con.execute(CREATE)

    def load(self, fmt, path):
        self.con.execute("BEGIN")
        if fmt == "csv":
            import csv

            with open(path, newline="") as f:
                rows = csv.reader(f)
                next(rows)
                self.con.executemany(self.INSERT, rows)
        else:
            import pyarrow.parquet as pq

            for batch in pq.ParquetFile(path).iter_batches(batch_size=BATCH):
                self.con.executemany(self.INSERT, zip(*(column.to_pylist() for column in batch.columns)))
        self.con.execute("COMMIT")
        return self.con.execute("SELECT count(*) FROM t").fetchone()[0]

    def export(self, fmt, path):
        cursor = self.con.execute("SELECT * FROM t")
        if fmt == "csv":
            import csv

            with open(path, "w", newline="") as f:
                out = csv.writer(f, lineterminator="\n")
                out.writerow([name for name, _ in COLUMNS])
                out.writerows(cursor)
            return
        import pyarrow as pa
        import pyarrow.parquet as pq

        schema = arrow_types()
        with pq.ParquetWriter(path, schema) as writer:
            while rows := cursor.fetchmany(BATCH):
                columns = [pa.array(values, f.type) for values, f in zip(zip(*rows), schema)]
                writer.write_table(pa.Table.from_arrays(columns, schema=schema))

    def check(self):
        return list(self.con.execute(CHECK_SQL).fetchone())

    def restore(self, path):
        """The in-memory database as a copy of the database file at `path` (the backup API)."""
        source = self.sqlite3.connect(path)
        source.backup(self.con)
        source.close()

    def close(self):
        self.con.close()


class PyarrowEngine:
    """The floor: the table is pyarrow's columns in memory."""

    def __init__(self, kind, store):
        import pyarrow.csv as pacsv
        import pyarrow.parquet as pq

        self.csv = pacsv
        self.parquet = pq
        self.table = None

    def create(self):
        pass

    def load(self, fmt, path):
        if fmt == "csv":
            self.table = self.csv.read_csv(path, convert_options=arrow_csv_options())
        else:
            self.table = self.parquet.read_table(path)
        return self.table.num_rows

    def prepare_bytes(self, path):
        import io

        with open(path, "rb") as f:
            data = f.read()
        options = arrow_csv_options()

        def run():
            self.table = self.csv.read_csv(io.BytesIO(data), convert_options=options)
            return self.table.num_rows
        return run

    def export(self, fmt, path):
        if fmt == "csv":
            self.csv.write_csv(self.table, path)
        else:
            self.parquet.write_table(self.table, path)

    def prepare_export_bytes(self, path):
        import io

        out = io.BytesIO()

        def run():
            self.csv.write_csv(self.table, out)

        def keep():
            with open(path, "wb") as f:
                f.write(out.getbuffer())
        return run, keep

    def check(self):
        return arrow_check(self.table)

    def close(self):
        self.table = None


ENGINE_CLASSES = {"quivel": QuivelEngine, "duckdb": DuckdbEngine, "sqlite": SqliteEngine, "pyarrow": PyarrowEngine}


def described(err):
    """The error's first line: DuckDB's go on with advice over several."""
    text = (str(err).strip().splitlines() or [""])[0]
    return f"{type(err).__name__}: {text}"[:500]


def child(engine_name, kind, store):
    # The protocol has stdout to itself: whatever else the process prints goes to stderr.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    cap = DUCKDB_ADDRESS_SPACE if engine_name == "duckdb" else ADDRESS_SPACE
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    def say(message):
        out.write(json.dumps(message) + "\n")
        out.flush()

    try:
        engine = ENGINE_CLASSES[engine_name](kind, store)
    except Exception as err:
        say({"error": f"open: {described(err)}"})
        return
    say({"ready": True})
    for line in sys.stdin:
        message = json.loads(line)
        op = message["op"]
        if op == "done":
            break
        try:
            if op == "check":
                say({"answer": engine.check()})
                continue
            if op in ("close", "restore"):
                start = time.perf_counter()
                engine.close() if op == "close" else engine.restore(message["path"])
                say({"seconds": time.perf_counter() - start, "rows": None})
                continue
            fmt, path = message["format"], message["path"]
            keep = None
            if op == "load":
                engine.create()
            if op == "load" and fmt == "bytes":
                run = engine.prepare_bytes(path)
            elif op == "load":
                if engine_name == "sqlite" and fmt == "parquet":
                    import pyarrow.parquet  # noqa: F401  (the import is not the load's)

                def run():
                    return engine.load(fmt, path)
            elif fmt == "bytes":
                run, keep = engine.prepare_export_bytes(path)
            else:
                if engine_name == "sqlite" and fmt == "parquet":
                    import pyarrow.parquet  # noqa: F401

                def run():
                    return engine.export(fmt, path)
            rss_before = status_kb("VmRSS")
            per_step = reset_peak()
            start = time.perf_counter()
            result = run()
            seconds = time.perf_counter() - start
            peak = status_kb("VmHWM") if per_step else None
            if keep is not None:
                keep()
            say({"seconds": seconds, "peak_kb": peak, "rss_before_kb": rss_before, "rows": result})
        except Exception as err:  # a quivel error, MemoryError at the cap, anything a peer raises
            say({"error": f"{op}: {described(err)} (the child's address space peaked at "
                          f"{status_kb('VmPeak') / 1024:,.0f} MiB)"})
    try:
        engine.close()
    except Exception:
        pass


# ---- the parent ----

class Child:
    """One engine's child process, asked one step at a time."""

    def __init__(self, engine, kind, store, folder):
        self.label = NAMES[engine, kind]
        self.error = None
        self.stderr = tempfile.TemporaryFile("w+", dir=folder)
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", engine, kind, store],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        reply = self.receive()
        if reply is not None and "error" in reply:
            self.error = reply["error"]

    def receive(self):
        return receive(self.process, self.stderr, self.failed)

    def failed(self, error):
        self.error = self.error or error

    def ask(self, **message):
        """The reply, with "error" in it when the step or the child failed."""
        if self.error is not None:
            return {"error": self.error}
        try:
            self.process.stdin.write(json.dumps(message) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass
        reply = self.receive()
        return reply if reply is not None else {"error": self.error}

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"op": "done"}) + "\n")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=HUNG_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()


def agree(answer, expected):
    """The names of the figures that differ: integers exactly, sums of doubles to a relative 1e-9."""
    if answer is None or len(answer) != len(expected):
        return ["the whole answer"]
    wrong = []
    for i, (got, want) in enumerate(zip(answer, expected)):
        if i >= len(expected) - DOUBLE_CHECKS:
            ok = isinstance(got, (int, float)) and abs(got - want) <= 1e-9 * max(abs(got), abs(want))
        else:
            ok = got == want
        if not ok:
            wrong.append(f"{CHECK_NAMES[i]} {got!r} (expected {want!r})")
    return wrong


class Step:
    """One engine's runs of one step: seconds, the highest peak, the failure if any, the check's verdict."""

    def __init__(self, label, store):
        self.label = label
        self.store = store
        self.seconds = []
        self.peak_kb = None
        self.rss_before_kb = None
        self.error = None
        self.cut = False
        self.mismatch = []
        self.note = ""

    def add(self, reply):
        if "error" in reply:
            self.error = self.error or reply["error"]
            return False
        self.seconds.append(reply["seconds"])
        # The highest peak, with the RSS right before that same run.
        if reply.get("peak_kb") is not None and reply["peak_kb"] > (self.peak_kb or 0):
            self.peak_kb = reply["peak_kb"]
            self.rss_before_kb = reply.get("rss_before_kb")
        if reply["seconds"] > LONG_RUN_S:
            self.cut = True
        return True

    @property
    def done(self):
        return self.error is not None or self.cut or len(self.seconds) >= ROUNDS

    @property
    def median(self):
        return statistics.median(self.seconds) if self.seconds and self.error is None else None


def mib(kb):
    return "-" if kb is None else f"{kb / 1024:,.0f} MiB"


def print_steps(title, rows, steps):
    if title:
        print(title, flush=True)
    by_label = {(s.label, s.store): s for s in steps}
    for s in steps:
        head = f"  {s.label:<16} {s.store:<7}"
        if s.median is None:
            print(f"{head} failed: {s.error or 'no runs'}")
            continue
        line = (f"{head} {s.median:8.3f} s {rows / s.median / 1e6:7.2f} M rows/s  peak RSS {mib(s.peak_kb):>10} "
                f"({mib(s.rss_before_kb)} before it)")
        if s.label.startswith("quivel"):
            for peer in ("duckdb", "sqlite3", "pyarrow"):
                other = by_label.get((peer, s.store)) or (by_label.get((peer, "memory")) if peer == "pyarrow" else None)
                if other is not None and other.median is not None:
                    line += f"  {other.median / s.median:6.2f}x {peer}"
        if s.cut:
            line += f"  cut short (a run over {LONG_RUN_S:.0f} s): {len(s.seconds)} of {ROUNDS} rounds"
        if s.error is not None:
            line += f"  then failed: {s.error}"
        print(line)
        for problem in s.mismatch:
            print(f"      MISMATCH: {problem}")
        if s.note:
            print(f"      {s.note}")
    checked = [s for s in steps if s.median is not None]
    if checked and not any(s.mismatch for s in checked):
        print(f"  values agree ({', '.join(f'{s.label} {s.store}' for s in checked)})")
    sys.stdout.flush()


def load_configs(rows, fmt):
    memory = [("quivel", "row"), ("quivel", "columnar"), ("duckdb", "-"), ("sqlite", "-")]
    if fmt == "bytes":
        return [(e, k, "memory") for e, k in memory[:3]] + [("pyarrow", "-", "memory")]
    configs = [(e, k, "memory") for e, k in memory]
    disk = [("quivel", "row"), ("quivel", "columnar"), ("duckdb", "-")]
    if rows <= SMALL_ROWS:
        disk.append(("sqlite", "-"))
    configs += [(e, k, "disk") for e, k in disk]
    return configs + [("pyarrow", "-", "memory")]


def store_path(folder, engine, store, n):
    if store == "memory":
        return "memory"
    # quivel's store is a directory it creates; DuckDB's and SQLite's a file
    return os.path.join(folder, f"{engine}-store-{n}" + ("" if engine == "quivel" else ".db"))


def remove_store(path):
    if path == "memory":
        return
    for p in (path, path + ".wal", path + "-journal"):
        if os.path.isdir(p):
            shutil.rmtree(p, ignore_errors=True)
        elif os.path.exists(p):
            os.remove(p)


def measure_loads(rows, folder, fmt, source, expected, figures):
    configs = load_configs(rows, fmt)
    steps = {c: Step(NAMES[c[0], c[1]], c[2]) for c in configs}
    count = 0
    for _ in range(ROUNDS):
        for config in configs:
            step = steps[config]
            if step.done:
                continue
            engine, kind, store = config
            count += 1
            path = store_path(folder, engine, store, count)
            c = Child(engine, kind, path, folder)
            try:
                reply = c.ask(op="load", format=fmt, path=source)
                if step.add(reply):
                    wrong = f"loaded {reply['rows']!r} rows, not {rows:,}"
                    if reply["rows"] != rows and wrong not in step.mismatch:
                        step.mismatch.append(wrong)
                # The check's query over 10^7 rows takes seconds: past SMALL_ROWS only the first load is checked.
                if "error" not in reply and (rows <= SMALL_ROWS or len(step.seconds) == 1):
                    check = c.ask(op="check")
                    if "error" in check:
                        step.mismatch.append(f"the check failed: {check['error']}")
                    else:
                        for problem in agree(check["answer"], expected):
                            if problem not in step.mismatch:
                                step.mismatch.append(problem)
            finally:
                c.close()
                remove_store(path)
    ordered = list(steps.values())
    title = f"COPY FROM {FORMATS[fmt]}, {rows:,} rows"
    if fmt == "bytes":
        title = f"load of the CSV bytes from io.BytesIO, {rows:,} rows"
    print_steps(title, rows, ordered)
    for config, step in steps.items():
        figures["load", fmt, config] = step


def check_file(source, exported, fmt, folder):
    """Reads an exported file back with pyarrow in a child and compares it with the source; a list of problems
    and a note."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--check-file", source, exported, fmt],
                         capture_output=True, text=True, cwd=folder)
    lines = out.stdout.strip().splitlines()
    if out.returncode != 0 or not lines:
        tail = (out.stderr.strip().splitlines() or ["no error output"])[-1][-500:]
        return [f"the check of the file failed (status {out.returncode}): {tail}"], ""
    reply = json.loads(lines[-1])
    return reply["problems"], reply["note"]


def compare_file(source, exported, fmt):
    """The child that compares one exported file with the source, a column at a time."""
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    problems = []
    notes = []
    schema = arrow_types()
    names = [name for name, _ in COLUMNS]

    whole = None

    def column(name):
        nonlocal whole
        if fmt == "parquet":
            return pq.read_table(exported, columns=[name]).column(name).combine_chunks()
        if whole is None:  # CSV is read once, whole: a column at a time would parse the file ten times
            whole = pacsv.read_csv(exported, convert_options=arrow_csv_options())
        return whole.column(name).combine_chunks()

    try:
        if fmt == "parquet":
            got_names = pq.ParquetFile(exported).schema_arrow.names
        else:
            with open(exported, newline="") as f:
                import csv

                got_names = next(csv.reader(f))
        if got_names != names:
            print(json.dumps({"problems": [f"columns {got_names} (expected {names})"], "note": ""}))
            return
        order = None
        for f in schema:
            want = pq.read_table(source, columns=[f.name]).column(f.name).combine_chunks()
            got = column(f.name)
            if len(got) != len(want):
                problems.append(f"{len(got):,} rows (expected {len(want):,})")
                break
            if got.type != f.type:
                notes.append(f"{f.name} written as {got.type}")
                try:
                    got = got.cast(f.type)
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as err:
                    problems.append(f"{f.name}: {got.type} does not cast to {f.type}: {err}")
                    continue
            if f.name == "id" and not pc.all(pc.equal(got, want)).as_py():
                order = pc.sort_indices(got)
                notes.append("rows in another order than the table's (compared sorted by id)")
            if order is not None:
                got = got.take(order)
            if pa.types.is_floating(f.type):
                same = pc.less_equal(pc.abs(pc.subtract(got, want)),
                                     pc.multiply(pc.max_element_wise(pc.abs(got), pc.abs(want)), 1e-9))
            else:
                same = pc.equal(got, want)
            same = pc.fill_null(same, False)
            if not pc.all(same).as_py():
                wrong = pc.indices_nonzero(pc.invert(same))
                first = wrong[0].as_py()
                # the source's ids are 0..N-1 in order, so the first wrong value's index is its id
                problems.append(f"{f.name}: {len(wrong):,} values differ, the first at id {first}: "
                                f"{got[first].as_py()!r} (expected {want[first].as_py()!r})")
    except Exception as err:
        problems.append(f"reading the file back: {described(err)}")
    print(json.dumps({"problems": problems, "note": "; ".join(notes)}))


def export_configs(rows, store):
    if store == "memory":
        return [("quivel", "row"), ("quivel", "columnar"), ("duckdb", "-"), ("sqlite", "-"), ("pyarrow", "-")]
    configs = [("quivel", "row"), ("quivel", "columnar"), ("duckdb", "-")]
    return configs + ([("sqlite", "-")] if rows <= SMALL_ROWS else [])


def setup_child(engine, kind, store, source, parquet_path, folder, rows):
    """A new child holding the table, and the failure if any. In memory it loads the Parquet file, or copies the
    database file `source` made once (SQLite); on disk it opens the database `source` made once."""
    c = Child(engine, kind, "memory" if store == "memory" else source, folder)
    if store == "memory" and source != "memory":
        reply = c.ask(op="restore", path=source)
    elif store == "memory":
        reply = c.ask(op="load", format="parquet", path=parquet_path)
        if "error" not in reply and reply["rows"] != rows:
            reply = {"error": f"its load gave {reply['rows']!r} rows, not {rows:,}"}
    else:
        reply = {"seconds": 0}
    return c, reply


def make_store(engine, kind, path, parquet_path, folder, rows):
    """A database file or directory holding the table, made once by a child that loads the Parquet file."""
    c = Child(engine, kind, path, folder)
    try:
        reply = c.ask(op="load", format="parquet", path=parquet_path)
        if "error" not in reply and reply["rows"] != rows:
            reply = {"error": f"its load gave {reply['rows']!r} rows, not {rows:,}"}
        if "error" not in reply:
            closed = c.ask(op="close")
            if "error" in closed:
                reply = closed
    finally:
        c.close()
    return reply


def measure_exports(rows, folder, store, parquet_path, figures):
    configs = export_configs(rows, store)
    formats = ["csv", "parquet"] + (["bytes"] if store == "memory" and rows <= SMALL_ROWS else [])
    # What each engine's child starts from: on disk the database made once; in memory the Parquet file, but
    # SQLite's in-memory database is copied from a database file made once (its own load takes long).
    sources = {}
    made = [config for config in configs if store == "disk" or config == ("sqlite", "-")]
    if made:
        print(f"exports from {store}, {rows:,} rows: the database"
              + (" files" if store == "disk" else " file for SQLite's in-memory copies") + " made once", flush=True)
    for n, (engine, kind) in enumerate(made):
        path = store_path(folder, engine, "disk", f"export-{n}")
        reply = make_store(engine, kind, path, parquet_path, folder, rows)
        sources[engine, kind] = path
        line = f"    {NAMES[engine, kind]:<16} "
        print(line + (f"failed: {reply['error']}" if "error" in reply else f"loaded in {reply['seconds']:.1f} s"),
              flush=True)
        if "error" in reply:
            sources[engine, kind] = {"error": f"its database: {reply['error']}"}
    count = 0
    try:
        for fmt in formats:
            takers = [config for config in configs if fmt != "bytes" or config in
                      (("quivel", "row"), ("quivel", "columnar"), ("pyarrow", "-"))]
            title = f"COPY TO {FORMATS[fmt]} from {store}, {rows:,} rows"
            if fmt == "bytes":
                title = f"export as CSV bytes into io.BytesIO (copy_to_csv), {rows:,} rows"
            print(title, flush=True)
            steps = {config: Step(NAMES[config], store) for config in takers}
            for _ in range(ROUNDS):
                for config in takers:
                    step = steps[config]
                    source = sources.get(config, "memory")
                    if step.done:
                        continue
                    if isinstance(source, dict):
                        step.add(source)
                        continue
                    count += 1
                    first = not step.seconds
                    out = os.path.join(folder, f"out-{count}.{'parquet' if fmt == 'parquet' else 'csv'}")
                    c, reply = setup_child(config[0], config[1], store, source, parquet_path, folder, rows)
                    try:
                        if "error" not in reply:
                            reply = c.ask(op="export", format=fmt, path=out)
                    finally:
                        c.close()
                    if step.add(reply) and first:
                        step.mismatch, step.note = check_file(parquet_path, out, "csv" if fmt == "bytes" else fmt,
                                                              folder)
                    if os.path.exists(out):
                        os.remove(out)
            print_steps(None, rows, list(steps.values()))
            for config, step in steps.items():
                figures["export", fmt, config + (store,)] = step
    finally:
        for path in sources.values():
            if isinstance(path, str):
                remove_store(path)


def run_size(rows, root, figures):
    folder = os.path.join(root, str(rows))
    os.makedirs(folder)
    try:
        start = time.perf_counter()
        csv_path, parquet_path, expected = write_files(folder, rows)
        csv_size = os.path.getsize(csv_path)
        figures["csv_size", rows] = csv_size
        print(f"== {rows:,} rows: {csv_size / 2**20:,.1f} MiB of CSV, {os.path.getsize(parquet_path) / 2**20:,.1f} "
              f"MiB of Parquet, written in {time.perf_counter() - start:.1f} s", flush=True)
        sized = {}
        for fmt, source in (("csv", csv_path), ("parquet", parquet_path)):
            measure_loads(rows, folder, fmt, source, expected, sized)
        if rows <= SMALL_ROWS:
            measure_loads(rows, folder, "bytes", csv_path, expected, sized)
        for store in ("memory", "disk"):
            measure_exports(rows, folder, store, parquet_path, sized)
        figures[rows] = sized
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def goals(sizes, figures):
    rows = GOAL_ROWS if GOAL_ROWS in sizes else max(sizes)
    print(f"goals at {rows:,} rows, in memory"
          + ("" if rows == GOAL_ROWS else f" (they are set for {GOAL_ROWS:,} rows)"))
    sized = figures.get(rows, {})
    allowed_kb = None
    if ("csv_size", rows) in figures:
        allowed_kb = (figures["csv_size", rows] + 2**30) / 1024

    def line(text, value, goal, steps, higher=True):
        """A goal's line; it is not met when a step it compares failed or disagrees with the source."""
        verdict, shown = "NOT MET", "failed"
        if value is not None:
            verdict = "met" if (value >= goal if higher else value <= goal) else "NOT MET"
            shown = f"{value:.3f}"
        wrong = [s.label for s in steps if s is not None and s.mismatch]
        if wrong:
            verdict = "NOT MET"
            shown += f" (values differ: {', '.join(wrong)})"
        cut = [s.label for s in steps if s is not None and s.cut]
        if cut:
            shown += f" ({', '.join(cut)} cut short)"
        print(f"  {verdict:<7}  {text}: {shown}")

    def ran(step):
        return step is not None and step.median is not None

    for what in ("load", "export"):
        for kind in ("row", "columnar"):
            for fmt in ("csv", "parquet"):
                ours = sized.get((what, fmt, ("quivel", kind, "memory")))
                duck = sized.get((what, fmt, ("duckdb", "-", "memory")))
                text = (f"COPY FROM {FORMATS[fmt]} into the {kind} table" if what == "load" else
                        f"COPY TO {FORMATS[fmt]} from the {kind} table")
                speed = duck.median / ours.median if ran(ours) and ran(duck) else None
                line(f"{text}: speed / duckdb's >= 1", speed, 1, (ours, duck))
    for kind in ("row", "columnar"):
        for fmt in ("csv", "parquet"):
            ours = sized.get(("export", fmt, ("quivel", kind, "memory")))
            duck = sized.get(("export", fmt, ("duckdb", "-", "memory")))
            ratio = ours.peak_kb / duck.peak_kb if ran(ours) and ran(duck) and ours.peak_kb and duck.peak_kb else None
            line(f"COPY TO {FORMATS[fmt]} from the {kind} table: peak RSS / duckdb's export's <= 1.5 "
                 f"({mib(ours.peak_kb if ours else None)} / {mib(duck.peak_kb if duck else None)})", ratio, 1.5,
                 (ours, duck), higher=False)
    for kind in ("row", "columnar"):
        for fmt in ("csv", "parquet"):
            ours = sized.get(("load", fmt, ("quivel", kind, "memory")))
            ratio = ours.peak_kb / allowed_kb if ran(ours) and ours.peak_kb and allowed_kb else None
            line(f"COPY FROM {FORMATS[fmt]} into the {kind} table: peak RSS / (CSV file + 1 GiB) <= 1 "
                 f"({mib(ours.peak_kb if ours else None)} / {mib(allowed_kb)})", ratio, 1, (ours,), higher=False)
    failures = [f"{what} {FORMATS[fmt]} {s.label} {s.store}" for (what, fmt, _), s in sized.items()
                if s.mismatch or s.median is None]
    if failures:
        print("  steps that failed or disagree at this size: " + "; ".join(failures))


def snapshot_module(root):
    """The children import a copy of the module taken now, so that a build that replaces it during the run does
    not change the engine half-way (or fail an import)."""
    import _quivel

    folder = os.path.join(root, "module")
    os.makedirs(folder)
    shutil.copy2(_quivel.__file__, folder)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [folder, os.environ.get("PYTHONPATH")]))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--check-file":
        compare_file(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^5 and 10^6 rows, for trying it out")
    parser.add_argument("--sizes", help="row counts, comma-separated (1e6 or 1000000)")
    args = parser.parse_args()
    if args.sizes:
        sizes = [int(float(text)) for text in args.sizes.split(",")]
    else:
        sizes = QUICK_SIZES if args.quick else DEFAULT_SIZES
    try:
        import duckdb  # noqa: F401  (the children use it; the parent only sees that it is there)
    except ImportError:
        sys.exit("copy_bench needs duckdb (requirements-dev.txt)")
    print(f"{os.cpu_count()} processors; each step in a child of its own, address space capped at "
          f"{ADDRESS_SPACE / 2**30:.0f} GiB (DuckDB's: its memory_limit {DUCKDB_MEMORY_LIMIT}, under "
          f"{DUCKDB_ADDRESS_SPACE / 2**30:.0f} GiB); median of {ROUNDS} rounds, the engines taking turns", flush=True)
    figures = {}
    started = time.perf_counter()
    root = tempfile.mkdtemp(prefix="quivel-copy-bench-")
    try:
        snapshot_module(root)
        for rows in sizes:
            run_size(rows, root, figures)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    goals(sizes, figures)
    print(f"run time {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
