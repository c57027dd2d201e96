"""Everyday SQL queries beside sqlite3 and DuckDB, all three from Python on the same generated tables.

Tables t and u: id INTEGER PRIMARY KEY, a INTEGER (uniform in [0, 1000)), b DOUBLE (uniform in [0, 1)),
s TEXT of 10 to 30 characters; 10^5 and 10^6 rows (SQL_PEER_BENCH_SIZES overrides, comma-separated), each
engine in memory and, for the range scans, on disk. Workloads:
  top-100          SELECT id, b FROM t ORDER BY b LIMIT 100
  full sort        SELECT id, b FROM t ORDER BY b, id LIMIT 100 OFFSET <rows - 100>: the last 100 rows of
                   the whole order
  1% scan          SELECT id, b FROM t WHERE a BETWEEN 300 AND 309   (1 % of the rows), in memory and on disk
  1% DOUBLE scan   SELECT id, b FROM t WHERE b BETWEEN 0.3 AND 0.31  (1 % of the rows), in memory and on disk
  key join         SELECT count(*), sum(u.a) FROM t JOIN u ON t.a = u.id
  point SELECT     a prepared SELECT * FROM t WHERE id = ?, executed for 1,000 keys (sqlite3 and DuckDB: execute
                   with parameters, which reuses their compiled statement)
  GROUP BY         SELECT a, count(*), sum(id) FROM t GROUP BY a, on all cores and on one (the process pinned
                   to one processor)
  GROUP BY DOUBLE  SELECT a, count(*), sum(b), avg(b) FROM t GROUP BY a, on all cores and on one, alike
and, on small tables:
  comma join       on 40-row tables c1..c4 (a uniform in [0, 40)): SELECT count(*) FROM c1, c2, c3, c4
                   WHERE c1.a = 3 AND c2.a = c1.id AND c3.a = c2.id AND c4.a = c3.id, beside the same join
                   written with JOIN ... ON
  nested IN        on a 400-row table n (a uniform in [0, 400)): SELECT count(*) FROM n WHERE a IN
                   (SELECT id FROM n WHERE a IN (SELECT id FROM n WHERE b < 0.5))
  chain            fourteen 10-row tables t1..t14 (a, b INTEGER, uniform in [0, 5)) joined as a chain, the FROM
                   list in a shuffled fixed order: SELECT count(*) FROM t4, t13, ... WHERE t1.b = t2.a AND
                   t2.b = t3.a AND ... AND t13.b = t14.a AND t1.a = 3
  comma filters    SELECT count(*) FROM x, y, z WHERE x.a = 3 AND y.a = 4 AND <z's conjunct> on three 100-row
                   tables, and SELECT count(*) FROM w, x, y, z WHERE w.a = 2 AND x.a = 3 AND y.a = 4 AND
                   <z's conjunct> on four 35-row tables (a uniform in [0, 10), s beginning with 's' and the
                   last digit of id), z's conjunct one of
                     z.a IN (5, 6)    z.s LIKE 's5%'    abs(z.a) = 5
                     CASE WHEN z.a > 5 THEN z.a ELSE -z.a END = 7    z.a IN (SELECT 5)
                   An engine that keeps such a filter above the cross product reads the whole product; the
                   four tables have 35 rows so that such an engine's product still fits in the bench's memory
                   (at 110 rows it does not).
Every workload checks that the three engines return the same answer. Each figure is the median of 4 rounds in
which the engines take turns, DuckDB first and the other two in an order that reverses each round, so that each
follows DuckDB, which leaves the caches cold, in half its rounds; printed as rows/s (the rows the query reads) with the ratio to sqlite3 (above 1:
quivel faster), then the goals, each marked met or not:
  at the largest size, quivel / sqlite3: top-100 >= 2; full sort >= 1; each 1% scan in memory >= 1.5; key join
  >= 1.5; prepared point SELECT >= 0.5; and each 1% scan's disk time within 1.3 times its memory time, each
  GROUP BY on all cores at least 1.5 times as fast as on one;
  on the small tables: the comma join within 1.2 times its JOIN ... ON time, nested IN under 10 ms, and the
  chain and every comma filter at least as fast as sqlite3.
A run that takes longer than 20 s ends its workload's rounds for that engine, so that a pathological case does
not hold the bench for minutes.

Writes (--only writes runs these alone), per size, in memory and on disk, on a table of the same shape; each
load runs in a child process of its own per engine and round (the rounds alternate the engines), so that the
child's peak RSS (VmHWM, reset once the load's input is built) is the load's alone. Loads:
  INSERT ... SELECT   the whole table in one statement from a generated series, as each engine writes one
  INSERT ... SELECT from a derived table
                      the same rows, CAST to the column types, from a derived table over that series:
                      INSERT INTO t SELECT CAST(i AS INTEGER), CAST(... AS INTEGER), CAST(... AS DOUBLE),
                      CAST(... AS TEXT) FROM (SELECT <series value> AS i FROM <series>) AS d
  multi-row VALUES    INSERT statements of 1,000 literal rows each, each its own transaction
  per-row INSERT      one parameterised INSERT per row, all in one transaction (sqlite3: executemany, its own
                      way to do so; DuckDB: an execute per row over the first 5,000 rows, its per-statement
                      cost would hold the bench for minutes)
Of each load: rows/s, its peak RSS and the rise of that peak over the RSS before the load (the interpreter,
the modules and the load's input, which every engine's child holds alike), and quivel's own count of its
memory (memory_usage().used_bytes) after it. After INSERT ... SELECT its child goes on with
  10^N-row statement  UPDATE t SET a = a + 1 over every row: RSS before it and after it, and quivel's own
                      count after it, whose growth is what the statement stored (new row versions, its change
                      record) rather than held on to
  UPDATE 10 %         UPDATE t SET b = b + 1 WHERE id % 10 = 3
  DELETE 10 %         DELETE FROM t WHERE id % 10 = 7
Every engine's table must answer as sqlite3's after each load and statement. Printed as rows/s with the ratio
to sqlite3, and the memory figures in MB; every figure is the median of 3 rounds. Write goals, at the largest
size, quivel / sqlite3: every load >= 0.8 and UPDATE 10 % and DELETE 10 % >= 0.5, in memory and on disk; in
memory, each load's rise of RSS at most 3 times sqlite3's and at most 1.3 times quivel's own count after it,
and RSS after the whole-table UPDATE within 1.2 times RSS before it.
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
QUERY_ROUNDS = 4  # even, so that quivel and sqlite3 each follow DuckDB in half of them
POINTS = 1_000
SPREAD = 1_000
LONG_RUN = 20.0
COMMA_ROWS = 40
NESTED_ROWS = 400
CREATE = "CREATE TABLE {} (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT)"

Database = _quivel.database.Database

TOP_N = "SELECT id, b FROM t ORDER BY b LIMIT 100"
FULL_SORT = "SELECT id, b FROM t ORDER BY b, id LIMIT 100 OFFSET {}"
SCANS = {"1% scan": "SELECT id, b FROM t WHERE a BETWEEN 300 AND 309",
         "1% DOUBLE scan": "SELECT id, b FROM t WHERE b BETWEEN 0.3 AND 0.31"}
JOIN = "SELECT count(*), sum(u.a) FROM t JOIN u ON t.a = u.id"
POINT = "SELECT * FROM t WHERE id = ?"
GROUP_BYS = {"GROUP BY": "SELECT a, count(*), sum(id) FROM t GROUP BY a",
             "GROUP BY DOUBLE": "SELECT a, count(*), sum(b), avg(b) FROM t GROUP BY a"}
COMMA = "SELECT count(*) FROM c1, c2, c3, c4 WHERE c1.a = 3 AND c2.a = c1.id AND c3.a = c2.id AND c4.a = c3.id"
COMMA_ON = ("SELECT count(*) FROM c1 JOIN c2 ON c2.a = c1.id JOIN c3 ON c3.a = c2.id JOIN c4 ON c4.a = c3.id "
            "WHERE c1.a = 3")
NESTED = "SELECT count(*) FROM n WHERE a IN (SELECT id FROM n WHERE a IN (SELECT id FROM n WHERE b < 0.5))"

# The chain: ten-row tables whose a and b take five values, so that each row meets two of the next table's.
CHAIN_TABLES = 14
CHAIN_ROWS = 10
CHAIN_SPREAD = 5
CHAIN_CREATE = "CREATE TABLE {} (a INTEGER, b INTEGER)"
CHAIN_TITLE = f"{CHAIN_TABLES}-table chain out of order, {CHAIN_TABLES} x {CHAIN_ROWS} rows"

# Comma filters: the rows of each table by the number of tables, the key each table but the last is held to,
# and the last table's conjunct in each shape.
SHAPE_ROWS = {3: 100, 4: 35}
SHAPE_SPREAD = 10
SHAPE_KEYS = {"w": 2, "x": 3, "y": 4}
SHAPES = {
    "IN list": "z.a IN (5, 6)",
    "LIKE": "z.s LIKE 's5%'",
    "function call": "abs(z.a) = 5",
    "CASE": "CASE WHEN z.a > 5 THEN z.a ELSE -z.a END = 7",
    "IN subquery": "z.a IN (SELECT 5)",
}


def generate(rows, seed, spread=SPREAD):
    rng = random.Random(seed)
    letters = string.ascii_letters
    return [(i, rng.randrange(spread), rng.random(), "".join(rng.choices(letters, k=rng.randint(10, 30))))
            for i in range(rows)]


def csv_bytes(data):
    out = io.StringIO()
    for row in data:
        out.write(",".join(repr(v) if isinstance(v, float) else str(v) for v in row) + "\n")
    return out.getvalue().encode()


class Quivel:
    name = "quivel"

    def __init__(self, path=None):
        self.db = Database.new() if path is None else Database.open(path)

    def load(self, name, data, create):
        self.db.execute_sql(create.format(name))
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

    def load(self, name, data, create):
        self.con.execute(create.format(name))
        self.con.execute("BEGIN")
        self.con.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(data[0]))})", data)
        self.con.execute("COMMIT")


class DuckDb(Peer):
    name = "duckdb"

    def __init__(self, path=None):
        self.con = duckdb.connect(":memory:" if path is None else path)

    def load(self, name, data, create):
        self.con.execute(create.format(name))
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


def round_order(engines, round_number):
    """The engines in the order they take their turns in a round: DuckDB first, then the others in an order
    that reverses from round to round. DuckDB leaves the caches cold for whoever runs next (a comma filter
    over 4 x 35 rows ran 2.6 times as long right after a DuckDB query as right after a sqlite3 one), so each
    of the others follows it in half its rounds."""
    first = [e for e in engines if e.name == "duckdb"]
    others = [e for e in engines if e.name != "duckdb"]
    return first + (others if round_number % 2 == 0 else others[::-1])


def measure(engines, run, ordered=True):
    """Each engine's median seconds over QUERY_ROUNDS rounds, the engines taking turns; checks the answers
    agree."""
    seconds = {e.name: [] for e in engines}
    answers = {}
    for round_number in range(QUERY_ROUNDS):
        for engine in round_order(engines, round_number):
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


def load_all(engines, tables, create=CREATE):
    for engine in engines:
        for name, data in tables.items():
            engine.load(name, data, create)


def close_all(engines):
    for engine in engines:
        engine.close()


def sized(rows, folder, figures):
    t, u = generate(rows, 1), generate(rows, 2)
    keys = random.Random(3).sample(range(rows), min(POINTS, rows))
    label = f"{rows:,} rows"

    engines = open_engines()
    load_all(engines, {"t": t, "u": u})
    report(f"top-100, {label}", rows, measure(engines, lambda e: e.query(TOP_N)), figures)
    full_sort = FULL_SORT.format(rows - 100)
    report(f"full sort, {label}", rows, measure(engines, lambda e: e.query(full_sort)), figures)
    for title, sql in SCANS.items():
        report(f"{title} in memory, {label}", rows, measure(engines, lambda e: e.query(sql), False), figures)
    report(f"key join, {label}", 2 * rows, measure(engines, lambda e: e.query(JOIN)), figures)
    report(f"prepared point SELECT, {label}", len(keys), measure(engines, lambda e: e.points(keys)), figures)
    for title, sql in GROUP_BYS.items():
        report(f"{title} on all cores, {label}", rows, measure(engines, lambda e: e.query(sql), False), figures)
        report(f"{title} on one core, {label}", rows,
               measure(engines, lambda e: pinned_to_one_processor(lambda: e.query(sql)), False), figures)
    close_all(engines)

    where = os.path.join(folder, str(rows))
    os.makedirs(where)
    engines = open_engines(lambda name: os.path.join(where, name + (".duckdb" if name == "duckdb" else ".db")))
    load_all(engines, {"t": t})
    for title, sql in SCANS.items():
        report(f"{title} on disk, {label}", rows, measure(engines, lambda e: e.query(sql), False), figures)
    close_all(engines)


def chain():
    """The chain's tables and its query, the FROM list in a shuffled order that is the same every run."""
    rng = random.Random(30)
    tables = {f"t{k}": [(rng.randrange(CHAIN_SPREAD), rng.randrange(CHAIN_SPREAD)) for _ in range(CHAIN_ROWS)]
              for k in range(1, CHAIN_TABLES + 1)}
    order = list(tables)
    random.Random(31).shuffle(order)
    links = " AND ".join(f"t{k}.b = t{k + 1}.a" for k in range(1, CHAIN_TABLES))
    return tables, f"SELECT count(*) FROM {', '.join(order)} WHERE {links} AND t1.a = 3"


def shape_names(tables):
    return "wxyz"[-tables:]


def shape_title(tables, shape):
    return f"comma filter with {shape}, {tables} x {SHAPE_ROWS[tables]} rows"


def shape_query(tables, conjunct):
    names = shape_names(tables)
    keys = " AND ".join(f"{name}.a = {SHAPE_KEYS[name]}" for name in names[:-1])
    return f"SELECT count(*) FROM {', '.join(names)} WHERE {keys} AND {conjunct}"


def shape_table(rows, seed):
    """A table of the usual shape whose s begins with 's' and the last digit of id, for LIKE to choose from."""
    return [(i, a, b, f"s{i % 10}{s}") for i, a, b, s in generate(rows, seed, SHAPE_SPREAD)]


def small(figures):
    engines = open_engines()
    load_all(engines, {f"c{i}": generate(COMMA_ROWS, 10 + i, COMMA_ROWS) for i in range(1, 5)})
    load_all(engines, {"n": generate(NESTED_ROWS, 20, NESTED_ROWS)})
    chain_tables, chain_query = chain()
    load_all(engines, chain_tables, CHAIN_CREATE)
    report(f"comma join, 4 x {COMMA_ROWS} rows", COMMA_ROWS * 4, measure(engines, lambda e: e.query(COMMA)), figures)
    report(f"JOIN ... ON join, 4 x {COMMA_ROWS} rows", COMMA_ROWS * 4, measure(engines, lambda e: e.query(COMMA_ON)),
           figures)
    report(f"nested IN, {NESTED_ROWS} rows", NESTED_ROWS, measure(engines, lambda e: e.query(NESTED)), figures)
    report(CHAIN_TITLE, CHAIN_TABLES * CHAIN_ROWS, measure(engines, lambda e: e.query(chain_query)), figures)
    close_all(engines)

    for tables, rows in SHAPE_ROWS.items():
        engines = open_engines()
        load_all(engines, {name: shape_table(rows, 40 + k) for k, name in enumerate(shape_names(tables))})
        for shape, conjunct in SHAPES.items():
            sql = shape_query(tables, conjunct)
            report(shape_title(tables, shape), tables * rows, measure(engines, lambda e: e.query(sql)), figures)
        close_all(engines)


def print_goals(heading, lines):
    print(heading)
    for text, value, goal in lines:
        print(f"  {'met    ' if value >= goal else 'not met'}  {text}: {value:.2f}")


def goals(figures):
    largest = f"{max(SIZES):,} rows"

    def figure(title):
        return figures[title] if title in figures else figures[f"{title}, {largest}"]

    def ratio(title):
        return figure(title)["ratio"]

    def seconds(title):
        return figure(title)["seconds"]

    lines = [
        (f"top-100 at {largest}: quivel / sqlite3 >= 2", ratio("top-100"), 2.0),
        (f"full sort at {largest}: quivel / sqlite3 >= 1", ratio("full sort"), 1.0),
    ]
    for title in SCANS:
        lines += [
            (f"{title} in memory at {largest}: quivel / sqlite3 >= 1.5", ratio(f"{title} in memory"), 1.5),
            (f"{title} on disk at {largest}: memory time / disk time >= 1 / 1.3",
             seconds(f"{title} in memory") / seconds(f"{title} on disk"), 1 / 1.3),
        ]
    lines += [
        (f"key join at {largest}: quivel / sqlite3 >= 1.5", ratio("key join"), 1.5),
        (f"prepared point SELECT at {largest}: quivel / sqlite3 >= 0.5", ratio("prepared point SELECT"), 0.5),
    ]
    lines += [(f"{title} at {largest}: one-core time / all-core time >= 1.5",
               seconds(f"{title} on one core") / seconds(f"{title} on all cores"), 1.5) for title in GROUP_BYS]
    lines += [
        ("comma join: JOIN ... ON time / comma time >= 1 / 1.2",
         seconds(f"JOIN ... ON join, 4 x {COMMA_ROWS} rows") / seconds(f"comma join, 4 x {COMMA_ROWS} rows"),
         1 / 1.2),
        ("nested IN under 10 ms: 10 ms / its time >= 1", 0.010 / seconds(f"nested IN, {NESTED_ROWS} rows"), 1.0),
    ]
    joins = [CHAIN_TITLE] + [shape_title(tables, shape) for tables in SHAPE_ROWS for shape in SHAPES]
    lines += [(f"{title}: quivel / sqlite3 >= 1", ratio(title), 1.0) for title in joins]
    print_goals("goals", lines)


# The writes run each load in a child process of its own, so that its peak RSS is the load's alone.
VALUES_ROWS = 1_000
SERIES_LOW = 1_000
DUCKDB_PER_ROW = 5_000
LETTERS = string.ascii_letters + string.digits
# The generated rows' columns over a series value {i}, each with the type it is stored as.
GENERATED = [("{i}", "INTEGER"), ("({i} * 37) % 1000", "INTEGER"), ("(({i} * 211) % 100003) / 100003.0", "DOUBLE"),
             (f"substr('{LETTERS}', 1 + {{i}} % 31, 10 + {{i}} % 21)", "TEXT")]
WHOLE_UPDATE = "UPDATE t SET a = a + 1"
UPDATE_TENTH = "UPDATE t SET b = b + 1 WHERE id % 10 = 3"
DELETE_TENTH = "DELETE FROM t WHERE id % 10 = 7"
CHECK = "SELECT count(*), sum(a), sum(b) FROM t"
INSERT_ROW = "INSERT INTO {} VALUES (?, ?, ?, ?)"


def generated(i, cast=False):
    return ", ".join((f"CAST({column} AS {kind})" if cast else column).format(i=i) for column, kind in GENERATED)


def series(name, rows):
    """What follows FROM to run a value through 0 .. rows - 1, and that value, as each engine writes a series."""
    if name == "sqlite3":
        return (f"(WITH RECURSIVE g(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM g WHERE i < {rows - 1}) "
                "SELECT i FROM g)"), "i"
    # quivel's series are of 10^5 values at most: thousands times a thousand.
    high = (rows + SERIES_LOW - 1) // SERIES_LOW
    i = f"(hi * {SERIES_LOW} + lo)"
    return (f"generate_series(0, {high - 1}) AS h(hi), generate_series(0, {SERIES_LOW - 1}) AS l(lo) "
            f"WHERE {i} < {rows}"), i


def series_insert(name, rows, derived=False):
    """INSERT ... SELECT of `rows` generated rows; `derived`: CAST from a derived table over the series."""
    source, i = series(name, rows)
    if derived:
        return f"INSERT INTO t SELECT {generated('i', cast=True)} FROM (SELECT {i} AS i FROM {source}) AS d"
    return f"INSERT INTO t SELECT {generated(i)} FROM {source}"


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss():
    """Brings VmHWM down to the present RSS (Linux 4.0 and later), so that the peak to come is the load's."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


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
        if self.name == "sqlite3":
            self.con.executemany(sql, data)
        else:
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


# Each load builds its input, then hands back the load itself, to be timed alone, and the rows it loads.
def series_load(derived):
    def prepare(engine, rows):
        sql = series_insert(engine.name, rows, derived)
        return lambda: engine.run(sql), rows
    return prepare


def values_load(engine, rows):
    data = generate(rows, 4)
    statements = ["INSERT INTO t VALUES " + ", ".join(f"({r[0]}, {r[1]}, {r[2]:.17f}, '{r[3]}')"
                                                       for r in data[at:at + VALUES_ROWS])
                  for at in range(0, rows, VALUES_ROWS)]
    return lambda: engine.values_load(statements), rows


def per_row_load(engine, rows):
    data = generate(min(rows, DUCKDB_PER_ROW) if engine.name == "duckdb" else rows, 4)
    return lambda: engine.per_row_load("t", data), len(data)


# Each load with the query whose answer every engine must share after it.
LOADS = {
    "INSERT ... SELECT": (series_load(derived=False), CHECK),
    "INSERT ... SELECT from a derived table": (series_load(derived=True), CHECK),
    "multi-row VALUES": (values_load, "SELECT count(*), sum(a) FROM t"),
    "per-row INSERT": (per_row_load, f"SELECT count(*), sum(a) FROM t WHERE id < {DUCKDB_PER_ROW}"),
}
FIRST_LOAD = "INSERT ... SELECT"


def write_child(name, rows, path, load):
    """One load on one engine, and after the first load the statements; prints their figures as one JSON line."""
    engine = WriteChild(name, path)
    engine.run(CREATE.format("t"))
    prepare, check = LOADS[load]
    run, loaded = prepare(engine, rows)
    reset_peak_rss()
    figures = {"rss before load MB": megabytes(status_kb("VmRSS"))}
    figures["load"] = loaded / timed(run)
    figures["peak RSS of the load MB"] = megabytes(status_kb("VmHWM"))
    own = engine.own_count()
    if own is not None:
        figures["own count after the load MB"] = own / 2**20
    answer = canonical(engine.run(check))
    if load == FIRST_LOAD:
        figures["rss before statement MB"] = megabytes(status_kb("VmRSS"))
        figures["whole-table UPDATE"] = rows / timed(lambda: engine.run(WHOLE_UPDATE))
        figures["rss after statement MB"] = megabytes(status_kb("VmRSS"))
        if own is not None:
            figures["own count after statement MB"] = engine.own_count() / 2**20
        figures["UPDATE 10 %"] = (rows // 10) / timed(lambda: engine.run(UPDATE_TENTH))
        figures["DELETE 10 %"] = (rows // 10) / timed(lambda: engine.run(DELETE_TENTH))
        answer += canonical(engine.run(CHECK))
    engine.close()
    print(json.dumps({"figures": figures, "answer": answer}))


def run_write_child(name, rows, path, load):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--write-child", name, str(rows),
                          path or "-", load], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"sql_peer_bench: the {name} write child ({load}) failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


STATEMENTS = ["whole-table UPDATE", "UPDATE 10 %", "DELETE 10 %"]


def print_speeds(title, names, speeds):
    """One line of rows/s per engine under `title`; returns quivel's ratio to sqlite3."""
    print(title)
    base = speeds["sqlite3"]
    for name in names:
        print(f"  {name:<8} {speeds[name]:>14,.0f} rows/s   {speeds[name] / base:7.2f}x sqlite3")
    return speeds["quivel"] / base


def writes(rows, folder, figures):
    """The write figures of every engine at one size, in memory and on disk."""
    names = [kind.name for kind in engine_kinds()]
    for where in ("in memory", "on disk"):
        collected = {load: {name: [] for name in names} for load in LOADS}
        for round_number in range(ROUNDS):
            for number, load in enumerate(LOADS):
                for name in names:
                    path = None
                    if where == "on disk":
                        path = os.path.join(folder, f"w{rows}-{round_number}-{number}-{name}")
                        if name == "quivel":
                            os.makedirs(path)
                        else:
                            path += ".db"
                    collected[load][name].append(run_write_child(name, rows, path, load))
                    if path is not None:
                        shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
        median = {}
        for load, by_engine in collected.items():
            answers = {name: runs[0]["answer"] for name, runs in by_engine.items()}
            for name, answer in answers.items():
                if answer != answers["sqlite3"]:
                    sys.exit(f"sql_peer_bench: {name} answers {answer} after {load} against sqlite3's "
                             f"{answers['sqlite3']}")
            median[load] = {name: {key: statistics.median(run["figures"][key] for run in runs)
                                   for key in runs[0]["figures"]} for name, runs in by_engine.items()}
        label = f"{rows:,} rows {where}"
        for load in LOADS:
            speeds = {name: median[load][name]["load"] for name in names}
            figures[f"{load}, {label}"] = {"ratio": print_speeds(f"{load}, {label}", names, speeds)}
        first = median[FIRST_LOAD]
        for key in STATEMENTS:
            speeds = {name: first[name][key] for name in names}
            figures[f"{key}, {label}"] = {"ratio": print_speeds(f"{key}, {label}", names, speeds)}
        print(f"memory, {label} (peak RSS, its rise over the RSS before the load, quivel's own count after it)")
        for load in LOADS:
            peak = {name: run["peak RSS of the load MB"] for name, run in median[load].items()}
            rise = {name: peak[name] - run["rss before load MB"] for name, run in median[load].items()}
            own = median[load]["quivel"].get("own count after the load MB", 0.0)
            print(f"  {load}")
            for name in names:
                print(f"    {name:<8} peak {peak[name]:8,.1f} MB, rise {rise[name]:8,.1f} MB"
                      + (f", own count {own:,.1f} MB" if name == "quivel" else ""))
            # VmHWM counts in kB: a load that stores its rows elsewhere (on disk) may rise by none.
            mine = max(rise["quivel"], 1 / 1024)
            figures[f"peak RSS of {load}, {label}"] = {"ratio": rise["sqlite3"] / mine, "own": own / mine}
            print(f"    quivel's rise: {rise['sqlite3'] / mine:.2f}x sqlite3's (above 1: leaner), "
                  f"own count / rise {own / mine:.2f}")
        mine = first["quivel"]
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
        print(f"  whole-table UPDATE: quivel's RSS before {mine['rss before statement MB']:,.1f} MB, after "
              f"{mine['rss after statement MB']:,.1f} MB, own count after "
              f"{mine['own count after statement MB']:,.1f} MB; RSS after / before {ratio:.2f}{beyond}")
        sys.stdout.flush()


def write_goals(figures):
    largest = f"{max(SIZES):,} rows"
    lines = []
    for where in ("in memory", "on disk"):
        label = f"{largest} {where}"
        lines += [(f"{load} at {label}: quivel / sqlite3 >= 0.8", figures[f"{load}, {label}"]["ratio"], 0.8)
                  for load in LOADS]
        lines += [(f"{key} at {label}: quivel / sqlite3 >= 0.5", figures[f"{key}, {label}"]["ratio"], 0.5)
                  for key in ("UPDATE 10 %", "DELETE 10 %")]
    memory = f"{largest} in memory"
    for load in LOADS:
        peak = figures[f"peak RSS of {load}, {memory}"]
        lines += [
            (f"RSS rise of {load} at {memory}: sqlite3's / quivel's >= 1 / 3", peak["ratio"], 1 / 3),
            (f"RSS rise of {load} at {memory}: own count / rise >= 1 / 1.3", peak["own"], 1 / 1.3),
        ]
    lines.append((f"RSS after the whole-table UPDATE at {memory}: before / after >= 1 / 1.2",
                  1 / figures[f"statement memory, {memory}"]["ratio"], 1 / 1.2))
    print_goals("write goals", lines)


def main():
    parser = argparse.ArgumentParser(description="Everyday SQL and writes beside sqlite3 and DuckDB.")
    parser.add_argument("--only", choices=["queries", "writes"], help="run one half of the bench")
    parser.add_argument("--write-child", nargs=4, metavar=("ENGINE", "ROWS", "PATH", "LOAD"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_child:
        name, rows, path, load = args.write_child
        write_child(name, int(rows), None if path == "-" else path, load)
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
