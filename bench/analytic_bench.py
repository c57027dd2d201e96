"""Analytic queries on a row table and a columnar table beside DuckDB, on the same generated rows.

The rows, written once per size with numpy and pyarrow into a Parquet file in a temporary directory: N rows
(--sizes, comma-separated, default 10^6,10^7; --quick 10^5,10^6) of ten columns
  id BIGINT (0..N-1 ascending), k INTEGER (100 values, the group key), q INTEGER (uniform in 1..50),
  flag TEXT ('A', 'N' or 'R'), status TEXT ('F' or 'O'), s TEXT ('s' || id % 1000),
  price DOUBLE (900.00 to 104999.99), disc DOUBLE (0.00 to 0.10), tax DOUBLE (0.00 to 0.08), x DOUBLE (normal).
Three engines, each in a child process of its own (its address space capped at 10 GiB) that loads the file once
and then answers the parent over a pipe: quivel's in-memory row table and its in-memory columnar table
(WITH (storage = 'columnar'), its default row groups), both by COPY t FROM the file, and DuckDB's in-memory
table (INSERT INTO t SELECT * FROM read_parquet(...), the same column types). Four queries:
  filter_count  SELECT count(*) FROM t WHERE q <= 10                                  (20 % of the rows)
  group_by      SELECT k, count(*), sum(q), avg(price) FROM t GROUP BY k ORDER BY k
  q1            TPC-H Q1's shape: WHERE id <= 0.98 N, GROUP BY flag, status, eight aggregates
  range_1pct    SELECT count(*), sum(price) FROM t WHERE id >= N/2 AND id < N/2 + N/100  (row groups pruned)
Per query: one warm-up run per engine, then 3 rounds in which the engines take turns (row, columnar, DuckDB);
the figure is the median in milliseconds, timed in the child around the query and the fetch of its rows. A run
over 60 s ends that engine's rounds for the query, which is then reported from the runs it has, marked cut short.
Every engine's answer must agree with the others': counts and integer sums exactly, floating values to a relative
1e-9 (engines add doubles in different orders); a mismatch is printed and fails that query's goals. Printed per
query: each engine's ms and its peak RSS over that query's runs, and the speed ratios (above 1: the first named
faster) columnar / DuckDB, row / DuckDB, columnar / row; per size, each child's peak RSS (VmHWM) over its load
and its queries. A child that fails (a quivel error, MemoryError at the cap, killed) prints its error; its figures
are marked failed and the run goes on.

Goals, at 10^7 rows (a run without that size judges them at its largest, and says so), on the columnar table:
filter_count, group_by and q1 each at least 1/3 of DuckDB's speed, range_1pct at least 1/5; the columnar child's
peak RSS at most twice DuckDB's child's; the columnar table at least 5 times the row table's speed on
filter_count, group_by and q1. The row table at least 10 times today's speed on group_by and q1 is judged against
--baseline-ms, a JSON file mapping those query names to the row table's ms at 10^7 rows; the bench prints this
run's figures in that form, for a later run to compare with.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_child import receive, reset_peak
from sql_peer_bench import status_kb

COLUMNS = [("id", "BIGINT"), ("k", "INTEGER"), ("q", "INTEGER"), ("flag", "TEXT"), ("status", "TEXT"),
           ("s", "TEXT"), ("price", "DOUBLE"), ("disc", "DOUBLE"), ("tax", "DOUBLE"), ("x", "DOUBLE")]
ENGINES = {"row": "quivel row", "columnar": "quivel columnar", "duckdb": "duckdb"}
DEFAULT_SIZES = [1_000_000, 10_000_000]
QUICK_SIZES = [100_000, 1_000_000]
GOAL_ROWS = 10_000_000
ROUNDS = 3
LONG_RUN_MS = 60_000
# A child that has not answered by then is taken as hung; its query is far past the cut above.
ADDRESS_SPACE = 10 * 2**30
CHUNK = 1_000_000
SEED = 20_240_611


def queries(rows):
    q1 = ("SELECT flag, status, sum(q), sum(price), sum(price * (1 - disc)), sum(price * (1 - disc) * (1 + tax)), "
          f"avg(q), avg(price), avg(disc), count(*) FROM t WHERE id <= {rows * 98 // 100} "
          "GROUP BY flag, status ORDER BY flag, status")
    low = rows // 2
    return {
        "filter_count": "SELECT count(*) FROM t WHERE q <= 10",
        "group_by": "SELECT k, count(*), sum(q), avg(price) FROM t GROUP BY k ORDER BY k",
        "q1": q1,
        "range_1pct": f"SELECT count(*), sum(price) FROM t WHERE id >= {low} AND id < {low + rows // 100}",
    }


def columns_sql(text_type):
    return ", ".join(f"{name} {text_type if kind == 'TEXT' else kind}" for name, kind in COLUMNS)


def write_parquet(path, rows):
    # Imported here, so that the children, which only load the file, hold none of them in their peak.
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    rng = np.random.default_rng(SEED)
    flags = np.array(["A", "N", "R"])
    statuses = np.array(["F", "O"])
    schema = None
    writer = None
    try:
        for start in range(0, rows, CHUNK):
            n = min(CHUNK, rows - start)
            ids = np.arange(start, start + n, dtype=np.int64)
            table = pa.table({
                "id": pa.array(ids),
                "k": pa.array(rng.integers(0, 100, n, dtype=np.int32)),
                "q": pa.array(rng.integers(1, 51, n, dtype=np.int32)),
                "flag": pa.array(flags[rng.integers(0, 3, n)], pa.string()),
                "status": pa.array(statuses[rng.integers(0, 2, n)], pa.string()),
                "s": pc.binary_join_element_wise(pa.scalar("s"), pc.cast(pa.array(ids % 1000), pa.string()), ""),
                "price": pa.array(rng.integers(90_000, 10_500_000, n) / 100),
                "disc": pa.array(rng.integers(0, 11, n) / 100),
                "tax": pa.array(rng.integers(0, 9, n) / 100),
                "x": pa.array(rng.standard_normal(n)),
            })
            if writer is None:
                schema = table.schema
                writer = pq.ParquetWriter(path, schema)
            writer.write_table(table)
    finally:
        if writer is not None:
            writer.close()


# ---- the child: one engine, one table, driven over its standard input ----

def child(engine, path, rows):
    # The protocol has stdout to itself: whatever else the process prints goes to stderr.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    def say(message):
        out.write(json.dumps(message) + "\n")
        out.flush()

    # The peak over the child's life, VmHWM being started again before each query.
    peak = {"kb": 0}

    def read_peak():
        now = status_kb("VmHWM")
        peak["kb"] = max(peak["kb"], now)
        return now

    start = time.perf_counter()
    try:
        if engine == "duckdb":
            import duckdb

            con = duckdb.connect()
            con.execute(f"CREATE TABLE t ({columns_sql('VARCHAR')})")
            con.execute(f"INSERT INTO t SELECT * FROM read_parquet('{path}')")
            loaded = con.execute("SELECT count(*) FROM t").fetchone()[0]

            def run(sql):
                return con.execute(sql).fetchall()
        else:
            import _quivel

            db = _quivel.database.Database.new()
            kind = " WITH (storage = 'columnar')" if engine == "columnar" else ""
            db.execute_sql(f"CREATE TABLE t ({columns_sql('TEXT')}){kind}")
            loaded = db.execute_sql(f"COPY t FROM '{path}'")

            def run(sql):
                return db.execute_sql(sql)
    except Exception as err:  # a quivel error, MemoryError at the cap, anything the peer raises
        say({"error": f"load: {type(err).__name__}: {err}", "peak_kb": read_peak()})
        return
    seconds = time.perf_counter() - start
    if loaded != rows:
        say({"error": f"load: {loaded} rows loaded, not {rows}", "peak_kb": read_peak()})
        return
    say({"load_seconds": seconds, "load_peak_kb": read_peak(), "rss_kb": status_kb("VmRSS")})

    for line in sys.stdin:
        message = json.loads(line)
        if "sql" not in message:
            break
        read_peak()
        per_query = reset_peak()
        try:
            start = time.perf_counter()
            result = run(message["sql"])
            ms = (time.perf_counter() - start) * 1000
        except Exception as err:
            say({"error": f"{type(err).__name__}: {err}", "peak_kb": read_peak()})
            continue
        answer = [list(row.values()) if isinstance(row, dict) else list(row) for row in result]
        say({"ms": ms, "answer": answer, "query_peak_kb": read_peak() if per_query else None})
    say({"peak_kb": max(peak["kb"], status_kb("VmHWM"))})


# ---- the parent ----

class Child:
    """One engine's child process: loaded once, then asked one query at a time."""

    def __init__(self, engine, path, rows, folder):
        self.engine = engine
        self.error = None
        self.peak_kb = None
        self.load = None
        self.stderr = open(os.path.join(folder, f"{engine}.err"), "w+")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", engine, path, str(rows)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        reply = self.receive()
        if reply is not None:
            if "error" in reply:
                self.fail(reply["error"])
                self.peak_kb = reply.get("peak_kb")
            else:
                self.load = reply
                self.peak_kb = reply["load_peak_kb"]

    def receive(self):
        return receive(self.process, self.stderr, self.fail)

    def fail(self, error):
        if self.error is None:
            self.error = error
            print(f"  {ENGINES[self.engine]} failed: {error}", flush=True)

    @property
    def alive(self):
        return self.error is None

    def query(self, sql):
        """The reply to one run of `sql`, or None when the child has died."""
        self.process.stdin.write(json.dumps({"sql": sql}) + "\n")
        self.process.stdin.flush()
        return self.receive()

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"done": True}) + "\n")
                self.process.stdin.close()
                reply = self.receive()
                if reply is not None:
                    self.peak_kb = reply["peak_kb"]
            except BrokenPipeError:
                pass
            self.process.wait()
        self.stderr.close()


def agree(a, b):
    """Whether two answers are the same rows: integers (and text) exactly, floating values to a relative 1e-9."""
    if len(a) != len(b):
        return False
    for row_a, row_b in zip(a, b):
        if len(row_a) != len(row_b):
            return False
        for x, y in zip(row_a, row_b):
            if isinstance(x, float) or isinstance(y, float):
                if not isinstance(x, (int, float)) or not isinstance(y, (int, float)):
                    return False
                if abs(x - y) > 1e-9 * max(abs(x), abs(y)):
                    return False
            elif x != y:
                return False
    return True


def shown_answer(answer):
    text = json.dumps(answer)
    return text if len(text) <= 300 else text[:300] + " ..."


def mib(kb):
    return "failed" if kb is None else f"{kb / 1024:,.0f} MiB"


def measure_query(children, name, sql):
    """Warm-up, then ROUNDS rounds of the engines in turn; each engine's runs, answers and per-query peak."""
    runs = {c.engine: [] for c in children}
    answers = {}
    peaks = {}
    cut = {c.engine: None for c in children}
    errors = {}
    unstable = {}

    def one(c, warm_up):
        if not c.alive or cut[c.engine] or c.engine in errors:
            return
        reply = c.query(sql)
        if reply is None:
            return
        if "error" in reply:
            errors[c.engine] = reply["error"]
            print(f"  {ENGINES[c.engine]} {name} failed: {reply['error']}", flush=True)
            return
        if reply["query_peak_kb"] is not None:
            peaks[c.engine] = max(peaks.get(c.engine, 0), reply["query_peak_kb"])
        if c.engine not in answers:
            answers[c.engine] = reply["answer"]
        elif not agree(answers[c.engine], reply["answer"]):
            unstable[c.engine] = reply["answer"]
        # A warm-up that is itself over the cut is all the figure that engine gets.
        if not warm_up or reply["ms"] > LONG_RUN_MS:
            runs[c.engine].append(reply["ms"])
        if reply["ms"] > LONG_RUN_MS:
            cut[c.engine] = "the warm-up run only" if warm_up else f"{len(runs[c.engine])} of {ROUNDS} rounds"

    for c in children:
        one(c, warm_up=True)
    for _ in range(ROUNDS):
        for c in children:
            one(c, warm_up=False)
    return runs, answers, peaks, cut, errors, unstable


def report_query(rows, name, sql, children, figures):
    print(f"{name}, {rows:,} rows: {sql}", flush=True)
    runs, answers, peaks, cut, errors, unstable = measure_query(children, name, sql)
    medians = {}
    for c in children:
        label = f"  {ENGINES[c.engine]:<16}"
        if runs[c.engine] and c.engine not in errors:
            medians[c.engine] = statistics.median(runs[c.engine])
            note = ""
            if cut[c.engine]:
                note = f"  cut short (a run over {LONG_RUN_MS / 1000:.0f} s): {cut[c.engine]}"
            peak = mib(peaks[c.engine]) if c.engine in peaks else "-"
            print(f"{label} {medians[c.engine]:>11,.1f} ms   peak RSS {peak:>11}{note}")
        else:
            print(f"{label}      failed   {errors.get(c.engine) or c.error or 'no runs'}")
    # Every engine that answered is checked against the first one that did.
    mismatch = False
    for engine, answer in unstable.items():
        mismatch = True
        print(f"  MISMATCH: {ENGINES[engine]} answered differently from its own first run: {shown_answer(answer)}")
    answered = [c.engine for c in children if c.engine in answers]
    if answered:
        reference = answered[0]
        for engine in answered[1:]:
            if not agree(answers[engine], answers[reference]):
                mismatch = True
                print(f"  MISMATCH: {ENGINES[engine]} answered {shown_answer(answers[engine])}\n"
                      f"            {ENGINES[reference]} answered {shown_answer(answers[reference])}")
    if len(answered) > 1 and not mismatch:
        print(f"  answers agree ({', '.join(ENGINES[e] for e in answered)})")

    def ratio(fast, slow):
        if fast in medians and slow in medians:
            return medians[slow] / medians[fast]
        return None

    ratios = {"columnar / duckdb": ratio("columnar", "duckdb"), "row / duckdb": ratio("row", "duckdb"),
              "columnar / row": ratio("columnar", "row")}
    print("  speed " + ", ".join(f"{k} {'failed' if v is None else f'{v:.3f}'}" for k, v in ratios.items()),
          flush=True)
    figures[rows, name] = {"ms": medians, "ratios": ratios, "mismatch": mismatch}


def run_size(rows, root, figures):
    folder = os.path.join(root, str(rows))
    os.makedirs(folder)
    path = os.path.join(folder, "t.parquet")
    start = time.perf_counter()
    write_parquet(path, rows)
    print(f"== {rows:,} rows: {os.path.getsize(path) / 2**20:,.1f} MiB of Parquet, written in "
          f"{time.perf_counter() - start:.1f} s", flush=True)
    children = []
    try:
        # One after the other, so that no load's peak lies over another's.
        for engine in ENGINES:
            c = Child(engine, path, rows, folder)
            children.append(c)
            if c.load is not None:
                print(f"  {ENGINES[engine]:<16} loaded in {c.load['load_seconds']:7.1f} s, peak RSS "
                      f"{mib(c.load['load_peak_kb'])}, RSS after {mib(c.load['rss_kb'])}", flush=True)
        for name, sql in queries(rows).items():
            report_query(rows, name, sql, children, figures)
    finally:
        for c in children:
            c.close()
        shutil.rmtree(folder, ignore_errors=True)
    peaks = {c.engine: c.peak_kb if c.alive else None for c in children}
    figures[rows, "peak"] = peaks
    print(f"peak RSS over load and queries, {rows:,} rows: "
          + ", ".join(f"{ENGINES[e]} {mib(kb)}" for e, kb in peaks.items()))
    if peaks.get("columnar") and peaks.get("duckdb"):
        print(f"  columnar / duckdb {peaks['columnar'] / peaks['duckdb']:.2f}")
    sys.stdout.flush()


def goals(sizes, figures, baseline):
    rows = GOAL_ROWS if GOAL_ROWS in sizes else max(sizes)
    print(f"goals at {rows:,} rows" + ("" if rows == GOAL_ROWS else f" (they are set for {GOAL_ROWS:,} rows)"))

    def line(text, value, goal, higher=True, note=""):
        if value is None:
            verdict, shown = "not met", "failed"
        else:
            verdict = "met" if (value >= goal if higher else value <= goal) else "not met"
            shown = f"{value:.3f}"
        if note:
            verdict = "not met"
            shown += f" ({note})"
        print(f"  {verdict:<7}  {text}: {shown}")

    def mismatch(name):
        return "answers differ" if figures[rows, name]["mismatch"] else ""

    for name, goal, text in (("filter_count", 1 / 3, "1/3"), ("group_by", 1 / 3, "1/3"), ("q1", 1 / 3, "1/3"),
                             ("range_1pct", 1 / 5, "1/5")):
        line(f"{name}: columnar speed / duckdb speed >= {text}", figures[rows, name]["ratios"]["columnar / duckdb"],
             goal, note=mismatch(name))
    peaks = figures[rows, "peak"]
    rss = peaks["columnar"] / peaks["duckdb"] if peaks.get("columnar") and peaks.get("duckdb") else None
    line("peak RSS of the columnar child / duckdb child's <= 2", rss, 2, higher=False)
    for name in ("filter_count", "group_by", "q1"):
        line(f"{name}: columnar speed / row speed >= 5", figures[rows, name]["ratios"]["columnar / row"], 5,
             note=mismatch(name))
    today = {name: figures[rows, name]["ms"].get("row") for name in ("group_by", "q1")}
    for name, ms in today.items():
        if baseline is None or name not in baseline:
            print(f"  no baseline  {name}: row table {'failed' if ms is None else f'{ms:,.1f} ms'}, against 10 "
                  "times the baseline's speed")
        else:
            line(f"{name}: row speed / baseline's speed ({baseline[name]:,.1f} ms) >= 10",
                 None if ms is None else baseline[name] / ms, 10, note=mismatch(name))
    print(f"row table at {rows:,} rows, for --baseline-ms: "
          + json.dumps({name: None if ms is None else round(ms, 1) for name, ms in today.items()}))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^5 and 10^6 rows, for trying it out")
    parser.add_argument("--sizes", help="row counts, comma-separated (1e6 or 1000000)")
    parser.add_argument("--baseline-ms", help="a JSON file of the row table's ms at 10^7 rows: group_by, q1")
    args = parser.parse_args()
    if args.sizes:
        sizes = [int(float(text)) for text in args.sizes.split(",")]
    else:
        sizes = QUICK_SIZES if args.quick else DEFAULT_SIZES
    baseline = None
    if args.baseline_ms:
        with open(args.baseline_ms) as f:
            baseline = json.load(f)
    try:
        import duckdb  # noqa: F401  (the children use it; the parent only sees that it is there)
    except ImportError:
        sys.exit("analytic_bench needs duckdb (requirements-dev.txt)")
    print(f"{os.cpu_count()} processors; each engine in a child of its own, address space capped at "
          f"{ADDRESS_SPACE / 2**30:.0f} GiB", flush=True)
    figures = {}
    root = tempfile.mkdtemp(prefix="quivel-analytic-bench-")
    try:
        for rows in sizes:
            run_size(rows, root, figures)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    goals(sizes, figures, baseline)


if __name__ == "__main__":
    main()
