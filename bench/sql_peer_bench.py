"""Everyday SQL queries beside sqlite3 and DuckDB, all three from Python on the same generated tables.

Tables t and u: id INTEGER PRIMARY KEY, a INTEGER (uniform in [0, 1000)), b DOUBLE (uniform in [0, 1)),
s TEXT of 10 to 30 characters; 10^5 and 10^6 rows (SQL_PEER_BENCH_SIZES overrides, comma-separated), each
engine in memory and, for the range scan, on disk. Workloads:
  top-100        SELECT id, b FROM t ORDER BY b LIMIT 100
  1% scan        SELECT id, b FROM t WHERE a BETWEEN 300 AND 309   (1 % of the rows), in memory and on disk
  key join       SELECT count(*), sum(u.a) FROM t JOIN u ON t.a = u.id
  point SELECT   a prepared SELECT * FROM t WHERE id = ?, executed for 1,000 keys (sqlite3 and DuckDB: execute
                 with parameters, which reuses their compiled statement)
  GROUP BY       SELECT a, count(*), sum(id) FROM t GROUP BY a, on all cores and on one (the process pinned
                 to one processor)
and, on 40-row tables c1..c4 and a 400-row table n (a uniform in [0, rows) there):
  comma join     SELECT count(*) FROM c1, c2, c3, c4 WHERE c1.a = 3 AND c2.a = c1.id AND c3.a = c2.id AND
                 c4.a = c3.id, beside the same join written with JOIN ... ON
  nested IN      SELECT count(*) FROM n WHERE a IN (SELECT id FROM n WHERE a IN (SELECT id FROM n WHERE b < 0.5))
Every workload checks that the three engines return the same answer. Each figure is the median of 3 rounds in
which the engines take turns; printed as rows/s (the rows the query reads) with the ratio to sqlite3 (above 1:
quivel faster), then the goals, each marked met or not. A run that takes longer than 20 s ends its workload's
rounds for that engine, so that a pathological case does not hold the bench for minutes.

Writes (--only writes runs these alone), per size, in memory and on disk, each engine in a child process of its
own per round (the rounds alternate the engines), on a table of the same shape:
  INSERT ... SELECT   the whole table in one statement from a generated series; the child's peak RSS over it
                      (VmHWM) and quivel's own count of its memory (memory_usage().used_bytes) after it
  10^N-row statement  UPDATE t SET a = a + 1 over every row: RSS before it and after it, and quivel's own
                      count after it, whose growth is what the statement stored (new row versions, its change
                      record) rather than held on to
  UPDATE 10 %         UPDATE t SET b = b + 1 WHERE id % 10 = 3
  DELETE 10 %         DELETE FROM t WHERE id % 10 = 7
  multi-row VALUES    INSERT statements of 1,000 literal rows each, each its own transaction
  per-row INSERT      one parameterised INSERT per row, all in one transaction (DuckDB: the first 5,000 rows,
                      its per-statement cost would hold the bench for minutes)
Printed as rows/s with the ratio to sqlite3, and the memory figures in MB with sqlite3's over quivel's; every
figure is the median of 3 rounds.
"""

import argparse
import io
import json
import os
import random
import shutil
import sqlite3
import statistics
import string
import subprocess
import sys
import tempfile
import time

import _quivel

try:
    import duckdb
except ImportError:  # bench-only dependency, see requirements-dev.txt
    duckdb = None

SIZES = [int(n) for n in os.environ.get("SQL_PEER_BENCH_SIZES", "100000,1000000").split(",")]
ROUNDS = 3
POINTS = 1_000
SPREAD = 1_000
LONG_RUN = 20.0
COMMA_ROWS = 40
NESTED_ROWS = 400
CREATE = "CREATE TABLE {} (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT)"

Database = _quivel.database.Database

TOP_N = "SELECT id, b FROM t ORDER BY b LIMIT 100"
SCAN = "SELECT id, b FROM t WHERE a BETWEEN 300 AND 309"
JOIN = "SELECT count(*), sum(u.a) FROM t JOIN u ON t.a = u.id"
POINT = "SELECT * FROM t WHERE id = ?"
GROUP_BY = "SELECT a, count(*), sum(id) FROM t GROUP BY a"
COMMA = "SELECT count(*) FROM c1, c2, c3, c4 WHERE c1.a = 3 AND c2.a = c1.id AND c3.a = c2.id AND c4.a = c3.id"
COMMA_ON = ("SELECT count(*) FROM c1 JOIN c2 ON c2.a = c1.id JOIN c3 ON c3.a = c2.id JOIN c4 ON c4.a = c3.id "
            "WHERE c1.a = 3")
NESTED = "SELECT count(*) FROM n WHERE a IN (SELECT id FROM n WHERE a IN (SELECT id FROM n WHERE b < 0.5))"


def generate(rows, seed, spread=SPREAD):
    rng = random.Random(seed)
    letters = string.ascii_letters
    return [(i, rng.randrange(spread), rng.random(), "".join(rng.choices(letters, k=rng.randint(10, 30))))
            for i in range(rows)]


def csv_bytes(data):
    out = io.StringIO()
    for row in data:
        out.write(f"{row[0]},{row[1]},{row[2]!r},{row[3]}\n")
    return out.getvalue().encode()


class Quivel:
    name = "quivel"

    def __init__(self, path=None):
        self.db = Database.new() if path is None else Database.open(path)

    def load(self, name, data):
        self.db.execute_sql(CREATE.format(name))
        self.db.copy_from_csv(name, io.BytesIO(csv_bytes(data)), header=False)

    def query(self, sql):
        result = self.db.execute_sql(sql)
        return [tuple(row.values()) for row in result]

    def points(self, keys):
        statement = self.db.prepare(POINT)
        found = []
        for key in keys:
            statement.bind(1, key)
            found.extend(tuple(row.values()) for row in statement.execute())
        statement.finalize()
        return found

    def close(self):
        self.db.close()


class Peer:
    """A DB-API connection in `con`: both peers query alike."""

    def query(self, sql):
        return self.con.execute(sql).fetchall()

    def points(self, keys):
        found = []
        for key in keys:
            found.extend(self.con.execute(POINT, [key]).fetchall())
        return found

    def close(self):
        self.con.close()


class Sqlite(Peer):
    name = "sqlite3"

    def __init__(self, path=None):
        self.con = sqlite3.connect(":memory:" if path is None else path, isolation_level=None)

    def load(self, name, data):
        self.con.execute(CREATE.format(name))
        self.con.execute("BEGIN")
        self.con.executemany(f"INSERT INTO {name} VALUES (?, ?, ?, ?)", data)
        self.con.execute("COMMIT")


class DuckDb(Peer):
    name = "duckdb"

    def __init__(self, path=None):
        self.con = duckdb.connect(":memory:" if path is None else path)

    def load(self, name, data):
        self.con.execute(CREATE.format(name))
        with tempfile.NamedTemporaryFile(suffix=".csv") as f:
            f.write(csv_bytes(data))
            f.flush()
            self.con.execute(f"COPY {name} FROM '{f.name}' (HEADER false)")


def engine_kinds():
    kinds = [Quivel, Sqlite]
    if duckdb is not None:
        kinds.append(DuckDb)
    return kinds


def canonical(rows):
    """An answer as the engines can agree on it: rows in order, numbers as floats to 9 significant digits.

    Sums of doubles differ in their last digits with the order of the adding, which a parallel engine
    does not keep from one run to the next."""
    def value(v):
        return float(f"{float(v):.9g}") if isinstance(v, (int, float)) else v
    return [tuple(value(v) for v in row) for row in rows]


def measure(engines, run, ordered=True):
    """Each engine's median seconds over ROUNDS rounds, the engines taking turns; checks the answers agree."""
    seconds = {e.name: [] for e in engines}
    answers = {}
    for _ in range(ROUNDS):
        for engine in engines:
            if seconds[engine.name] and seconds[engine.name][-1] > LONG_RUN:
                continue
            start = time.perf_counter()
            answer = run(engine)
            seconds[engine.name].append(time.perf_counter() - start)
            answer = canonical(answer) if ordered else sorted(canonical(answer))
            answers.setdefault(engine.name, answer)
    reference = answers["sqlite3"]
    for name, answer in answers.items():
        if answer != reference:
            sys.exit(f"sql_peer_bench: {name} answers differently from sqlite3 ({len(answer)} against "
                     f"{len(reference)} rows; first {answer[:3]} against {reference[:3]})")
    return {name: statistics.median(s) for name, s in seconds.items()}


def report(title, rows, seconds, figures):
    """Prints one workload's line per engine and keeps quivel's ratio to sqlite3 under `title`."""
    print(title)
    base = seconds["sqlite3"]
    for name, s in seconds.items():
        print(f"  {name:<8} {rows / s:>14,.0f} rows/s {s * 1000:>10.2f} ms   {base / s:7.2f}x sqlite3")
    figures[title] = {"ratio": base / seconds["quivel"], "seconds": seconds["quivel"]}
    sys.stdout.flush()


def pinned_to_one_processor(run):
    """`run()` with this thread allowed one processor only, which is all the engine then sees."""
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(allowed)})
    try:
        return run()
    finally:
        os.sched_setaffinity(0, allowed)


def open_engines(path_of=None):
    return [kind(None if path_of is None else path_of(kind.name)) for kind in engine_kinds()]


def load_all(engines, tables):
    for engine in engines:
        for name, data in tables.items():
            engine.load(name, data)


def sized(rows, folder, figures):
    t, u = generate(rows, 1), generate(rows, 2)
    keys = random.Random(3).sample(range(rows), min(POINTS, rows))
    label = f"{rows:,} rows"

    engines = open_engines()
    load_all(engines, {"t": t, "u": u})
    report(f"top-100, {label}", rows, measure(engines, lambda e: e.query(TOP_N)), figures)
    report(f"1% scan in memory, {label}", rows, measure(engines, lambda e: e.query(SCAN), False), figures)
    report(f"key join, {label}", 2 * rows, measure(engines, lambda e: e.query(JOIN)), figures)
    report(f"prepared point SELECT, {label}", len(keys), measure(engines, lambda e: e.points(keys)), figures)
    report(f"GROUP BY on all cores, {label}", rows, measure(engines, lambda e: e.query(GROUP_BY), False), figures)
    report(f"GROUP BY on one core, {label}", rows,
           measure(engines, lambda e: pinned_to_one_processor(lambda: e.query(GROUP_BY)), False), figures)
    for engine in engines:
        engine.close()

    where = os.path.join(folder, str(rows))
    os.makedirs(where)
    engines = open_engines(lambda name: os.path.join(where, name + (".duckdb" if name == "duckdb" else ".db")))
    load_all(engines, {"t": t})
    report(f"1% scan on disk, {label}", rows, measure(engines, lambda e: e.query(SCAN), False), figures)
    for engine in engines:
        engine.close()


def small(figures):
    engines = open_engines()
    load_all(engines, {f"c{i}": generate(COMMA_ROWS, 10 + i, COMMA_ROWS) for i in range(1, 5)})
    load_all(engines, {"n": generate(NESTED_ROWS, 20, NESTED_ROWS)})
    report(f"comma join, 4 x {COMMA_ROWS} rows", COMMA_ROWS * 4, measure(engines, lambda e: e.query(COMMA)), figures)
    report(f"JOIN ... ON join, 4 x {COMMA_ROWS} rows", COMMA_ROWS * 4, measure(engines, lambda e: e.query(COMMA_ON)),
           figures)
    report(f"nested IN, {NESTED_ROWS} rows", NESTED_ROWS, measure(engines, lambda e: e.query(NESTED)), figures)
    for engine in engines:
        engine.close()


def goals(figures):
    largest = f"{max(SIZES):,} rows"

    def ratio(title):
        return figures[f"{title}, {largest}"]["ratio"]

    def seconds(title):
        return figures[title]["seconds"] if title in figures else figures[f"{title}, {largest}"]["seconds"]

    lines = [
        (f"top-100 at {largest}: quivel / sqlite3 >= 2", ratio("top-100"), 2.0),
        (f"1% scan in memory at {largest}: quivel / sqlite3 >= 1", ratio("1% scan in memory"), 1.0),
        (f"1% scan on disk at {largest}: memory time / disk time >= 1 / 1.5",
         seconds("1% scan in memory") / seconds("1% scan on disk"), 1 / 1.5),
        (f"key join at {largest}: quivel / sqlite3 >= 1.5", ratio("key join"), 1.5),
        (f"prepared point SELECT at {largest}: quivel / sqlite3 >= 0.5", ratio("prepared point SELECT"), 0.5),
        (f"GROUP BY at {largest}: one-core time / all-core time >= 1.5",
         seconds("GROUP BY on one core") / seconds("GROUP BY on all cores"), 1.5),
        ("comma join: JOIN ... ON time / comma time >= 1 / 1.2",
         seconds(f"JOIN ... ON join, 4 x {COMMA_ROWS} rows") / seconds(f"comma join, 4 x {COMMA_ROWS} rows"),
         1 / 1.2),
        ("nested IN under 10 ms: 10 ms / its time >= 1", 0.010 / seconds(f"nested IN, {NESTED_ROWS} rows"), 1.0),
    ]
    print("goals")
    for text, value, goal in lines:
        print(f"  {'met    ' if value >= goal else 'not met'}  {text}: {value:.2f}")


# The writes run each engine in a child process of its own, so that its peak RSS is the load's alone.
VALUES_ROWS = 1_000
SERIES_LOW = 1_000
DUCKDB_PER_ROW = 5_000
LETTERS = string.ascii_letters + string.digits
GENERATED = ("{i}, ({i} * 37) % 1000, (({i} * 211) % 100003) / 100003.0, "
             f"substr('{LETTERS}', 1 + {{i}} % 31, 10 + {{i}} % 21)")
WHOLE_UPDATE = "UPDATE t SET a = a + 1"
UPDATE_TENTH = "UPDATE t SET b = b + 1 WHERE id % 10 = 3"
DELETE_TENTH = "DELETE FROM t WHERE id % 10 = 7"
CHECK = "SELECT count(*), sum(a), sum(b) FROM t"
INSERT_ROW = "INSERT INTO {} VALUES (?, ?, ?, ?)"


def series_insert(name, rows):
    """INSERT ... SELECT of `rows` generated rows, as each engine writes a series."""
    if name == "sqlite3":
        source = (f"(WITH RECURSIVE g(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM g WHERE i < {rows - 1}) "
                  "SELECT i FROM g)")
        return f"INSERT INTO t SELECT {GENERATED.format(i='i')} FROM {source}"
    # quivel's series are of 10^5 values at most: thousands times a thousand.
    high = (rows + SERIES_LOW - 1) // SERIES_LOW
    source = f"generate_series(0, {high - 1}) AS h(hi), generate_series(0, {SERIES_LOW - 1}) AS l(lo)"
    i = f"(hi * {SERIES_LOW} + lo)"
    return f"INSERT INTO t SELECT {GENERATED.format(i=i)} FROM {source} WHERE {i} < {rows}"


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def megabytes(kb):
    return kb / 1024


class WriteChild:
    """One engine's connection in a child, with the write workloads in each engine's own API."""

    def __init__(self, name, path):
        self.name = name
        if name == "quivel":
            self.db = Database.new() if path is None else Database.open(path)
        elif name == "sqlite3":
            self.con = sqlite3.connect(":memory:" if path is None else path, isolation_level=None)
        else:
            self.con = duckdb.connect(":memory:" if path is None else path)

    def run(self, sql):
        if self.name != "quivel":
            return self.con.execute(sql).fetchall()
        result = self.db.execute_sql(sql)
        return [tuple(row.values()) for row in result] if isinstance(result, list) else result

    def values_load(self, statements):
        for statement in statements:
            self.run(statement)

    def per_row_load(self, table, data):
        sql = INSERT_ROW.format(table)
        if self.name == "quivel":
            txn = self.db.begin(_quivel.types.TxnMode.READ_WRITE)
            for row in data:
                txn.execute_sql(sql, row)
            txn.commit()
            return
        self.con.execute("BEGIN")
        for row in data:
            self.con.execute(sql, row)
        self.con.execute("COMMIT")

    def own_count(self):
        return self.db.memory_usage().used_bytes if self.name == "quivel" else None

    def close(self):
        if self.name == "quivel":
            self.db.close()
        else:
            self.con.close()


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def write_child(name, rows, path):
    """The write workloads on one engine; prints their figures as one JSON line."""
    engine = WriteChild(name, path)
    figures = {"rss before load MB": megabytes(status_kb("VmRSS"))}
    for table in ("t", "v", "r"):
        engine.run(CREATE.format(table))
    figures["INSERT ... SELECT"] = rows / timed(lambda: engine.run(series_insert(name, rows)))
    figures["peak RSS of the load MB"] = megabytes(status_kb("VmHWM"))
    own = engine.own_count()
    if own is not None:
        figures["own count after the load MB"] = own / 2**20
    figures["rss before statement MB"] = megabytes(status_kb("VmRSS"))
    figures["whole-table UPDATE"] = rows / timed(lambda: engine.run(WHOLE_UPDATE))
    figures["rss after statement MB"] = megabytes(status_kb("VmRSS"))
    own_after = engine.own_count()
    if own is not None:
        figures["own count after statement MB"] = own_after / 2**20
    figures["UPDATE 10 %"] = (rows // 10) / timed(lambda: engine.run(UPDATE_TENTH))
    figures["DELETE 10 %"] = (rows // 10) / timed(lambda: engine.run(DELETE_TENTH))
    answer = canonical(engine.run(CHECK))

    data = generate(rows, 4)
    statements = ["INSERT INTO v VALUES " + ", ".join(f"({r[0]}, {r[1]}, {r[2]:.17f}, '{r[3]}')"
                                                       for r in data[at:at + VALUES_ROWS])
                  for at in range(0, rows, VALUES_ROWS)]
    figures["multi-row VALUES"] = rows / timed(lambda: engine.values_load(statements))
    del statements
    per_row = data[:DUCKDB_PER_ROW] if name == "duckdb" else data
    figures["per-row INSERT"] = len(per_row) / timed(lambda: engine.per_row_load("r", per_row))
    answer += canonical(engine.run("SELECT count(*), sum(a) FROM v")) + canonical(engine.run(
        f"SELECT count(*), sum(a) FROM r WHERE id < {DUCKDB_PER_ROW}"))
    engine.close()
    print(json.dumps({"figures": figures, "answer": answer}))


def run_write_child(name, rows, path):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--write-child", name, str(rows),
                          path or "-"], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"sql_peer_bench: the {name} write child failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


SPEEDS = ["INSERT ... SELECT", "multi-row VALUES", "per-row INSERT", "whole-table UPDATE", "UPDATE 10 %",
          "DELETE 10 %"]
MEMORY = ["peak RSS of the load MB", "own count after the load MB", "rss before statement MB",
          "rss after statement MB", "own count after statement MB"]


def writes(rows, folder, figures):
    """The write figures of every engine at one size, in memory and on disk."""
    names = [kind.name for kind in engine_kinds()]
    for where in ("in memory", "on disk"):
        collected = {name: [] for name in names}
        for round_number in range(ROUNDS):
            for name in names:
                path = None
                if where == "on disk":
                    path = os.path.join(folder, f"w{rows}-{round_number}-{name}")
                    if name == "quivel":
                        os.makedirs(path)
                    else:
                        path += ".db"
                collected[name].append(run_write_child(name, rows, path))
                if path is not None:
                    shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
        answers = {name: runs[0]["answer"] for name, runs in collected.items()}
        for name, answer in answers.items():
            if answer != answers["sqlite3"]:
                sys.exit(f"sql_peer_bench: {name} writes answer {answer} against sqlite3's {answers['sqlite3']}")
        median = {name: {key: statistics.median(run["figures"][key] for run in runs)
                         for key in runs[0]["figures"]} for name, runs in collected.items()}
        label = f"{rows:,} rows {where}"
        for key in SPEEDS:
            print(f"{key}, {label}")
            base = median["sqlite3"][key]
            for name in names:
                print(f"  {name:<8} {median[name][key]:>14,.0f} rows/s   {median[name][key] / base:7.2f}x sqlite3")
            figures[f"{key}, {label}"] = {"ratio": median["quivel"][key] / base}
        print(f"memory, {label}")
        for name in names:
            parts = [f"{key[:-3]} {median[name][key]:,.1f} MB" for key in MEMORY if key in median[name]]
            print(f"  {name:<8} " + ", ".join(parts))
        peak = median["quivel"]["peak RSS of the load MB"]
        figures[f"peak RSS of the load, {label}"] = {"ratio": median["sqlite3"]["peak RSS of the load MB"] / peak,
                                                     "own": median["quivel"]["own count after the load MB"] / peak}
        mine = median["quivel"]
        # What the statement stored (its rows' new versions and its change
        # record) stays; only what RSS holds beyond that was not given back.
        # The disk store counts none of its memory as its own.
        stored = mine["own count after statement MB"] - mine["own count after the load MB"]
        ratio = mine["rss after statement MB"] / mine["rss before statement MB"]
        figures[f"statement memory, {label}"] = {"ratio": ratio}
        beyond = ""
        if mine["own count after the load MB"] > 0:
            beyond = (", RSS after / (before + what the own count grew by) "
                      f"{mine['rss after statement MB'] / (mine['rss before statement MB'] + stored):.2f}")
        print(f"  quivel's peak RSS: {median['sqlite3']['peak RSS of the load MB'] / peak:.2f}x sqlite3's "
              "(above 1: leaner), own count / peak RSS "
              f"{figures[f'peak RSS of the load, {label}']['own']:.2f}, RSS after / before the whole-table "
              f"UPDATE {ratio:.2f}{beyond}")
        sys.stdout.flush()


def write_goals(figures):
    largest = f"{max(SIZES):,} rows"
    lines = []
    for where in ("in memory", "on disk"):
        label = f"{largest} {where}"
        for key in ("UPDATE 10 %", "DELETE 10 %", "INSERT ... SELECT", "multi-row VALUES", "per-row INSERT"):
            lines.append((f"{key} at {label}: quivel / sqlite3 >= 0.5", figures[f"{key}, {label}"]["ratio"], 0.5))
    memory = f"{largest} in memory"
    lines += [
        (f"peak RSS of the load at {memory}: sqlite3's / quivel's >= 1 / 3",
         figures[f"peak RSS of the load, {memory}"]["ratio"], 1 / 3),
        (f"peak RSS of the load at {memory}: own count / peak RSS >= 1 / 1.3",
         figures[f"peak RSS of the load, {memory}"]["own"], 1 / 1.3),
        (f"RSS after the whole-table UPDATE at {memory}: before / after >= 1 / 1.2",
         1 / figures[f"statement memory, {memory}"]["ratio"], 1 / 1.2),
    ]
    print("write goals")
    for text, value, goal in lines:
        print(f"  {'met    ' if value >= goal else 'not met'}  {text}: {value:.2f}")


def main():
    parser = argparse.ArgumentParser(description="Everyday SQL and writes beside sqlite3 and DuckDB.")
    parser.add_argument("--only", choices=["queries", "writes"], help="run one half of the bench")
    parser.add_argument("--write-child", nargs=3, metavar=("ENGINE", "ROWS", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_child:
        name, rows, path = args.write_child
        write_child(name, int(rows), None if path == "-" else path)
        return
    if duckdb is None:
        sys.exit("sql_peer_bench needs duckdb (requirements-dev.txt)")
    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        if args.only != "writes":
            small(figures)
            for rows in SIZES:
                sized(rows, folder, figures)
        if args.only != "queries":
            for rows in SIZES:
                writes(rows, folder, figures)
    if args.only != "writes":
        goals(figures)
    if args.only != "queries":
        write_goals(figures)


if __name__ == "__main__":
    main()
