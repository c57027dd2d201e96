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
"""

import io
import os
import random
import sqlite3
import statistics
import string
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
    """An answer as the engines can agree on it: rows in order, numbers as floats rounded to 9 digits."""
    def value(v):
        return round(float(v), 9) if isinstance(v, (int, float)) else v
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


def main():
    if duckdb is None:
        sys.exit("sql_peer_bench needs duckdb (requirements-dev.txt)")
    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        small(figures)
        for rows in SIZES:
            sized(rows, folder, figures)
    goals(figures)


if __name__ == "__main__":
    main()
