"""Queries over a row table read only the columns they use: each answers exactly as the same query over every
column of the table, decoded whole, answers it, in memory and on disk, for every column type, NULLs, and key
ranges at their edges."""

import random
import re

import pytest

import _quivel

Database = _quivel.database.Database

ROWS = 300

COLUMNS = (
    "id INTEGER PRIMARY KEY, i INTEGER, bi BIGINT, r REAL, d DOUBLE, s TEXT, x BLOB, ok BOOLEAN, ts TIMESTAMP, "
    "day DATE, tm TIME, iv INTERVAL, m DECIMAL(10, 2), j JSON, e VECTOR(2), a ARRAY<INTEGER>"
)


def literal_row(rng, key):
    """One row as SQL literals; every column but the key NULL now and then."""

    def maybe(text):
        return "NULL" if rng.random() < 0.15 else text

    letters = "".join(rng.choice("abcdefghij") for _ in range(rng.randint(0, 30)))
    return ", ".join([
        str(key),
        maybe(str(rng.randrange(-50, 50))),
        maybe(str(rng.randrange(-10**12, 10**12))),
        maybe(f"CAST({rng.uniform(-5, 5):.3f} AS REAL)"),
        maybe(repr(rng.random())),
        maybe(f"'{letters}'"),
        maybe(f"CAST('{letters[:rng.randint(0, 5)]}' AS BLOB)"),
        maybe(rng.choice(["TRUE", "FALSE"])),
        maybe(f"TIMESTAMP '2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)} 0{rng.randint(0, 9)}:30:00'"),
        maybe(f"DATE '20{rng.randint(10, 30)}-0{rng.randint(1, 9)}-2{rng.randint(0, 8)}'"),
        maybe(f"TIME '1{rng.randint(0, 9)}:0{rng.randint(0, 9)}:00'"),
        maybe(f"INTERVAL '{rng.randint(1, 40)} days'"),
        maybe(f"{rng.randrange(-10**6, 10**6) / 100:.2f}"),
        maybe(f"CAST('{{\"k\": {rng.randrange(9)}}}' AS JSON)"),
        maybe(f"[{rng.randint(-3, 3)}, {rng.random():.2f}]"),
        maybe(f"ARRAY[{rng.randrange(9)}, {rng.randrange(9)}]"),
    ])


def fill(db):
    rng = random.Random(11)
    db.execute_sql(f"CREATE TABLE t ({COLUMNS})")
    keys = rng.sample(range(1, 10 * ROWS), ROWS)
    for start in range(0, ROWS, 50):
        values = ", ".join(f"({literal_row(rng, k)})" for k in keys[start:start + 50])
        db.execute_sql(f"INSERT INTO t VALUES {values}")
    return sorted(keys)


def answer(db, sql):
    return [repr(list(row.values())) for row in db.execute_sql(sql)]


# Each query reads some columns of t; its reference reads t through a derived table of all its columns.
QUERIES = [
    "SELECT id, d FROM t ORDER BY d, id LIMIT 10",
    "SELECT id, d FROM t ORDER BY d DESC NULLS LAST, id LIMIT 7 OFFSET 5",
    "SELECT id, s FROM t WHERE i BETWEEN -3 AND 9",
    "SELECT s, x FROM t WHERE s IS NULL OR ok",
    "SELECT ts, day, tm, iv FROM t WHERE m > 0",
    "SELECT m, j, e, a FROM t WHERE bi < 0",
    "SELECT r, e FROM t WHERE r IS NOT NULL AND r > 1",
    "SELECT * FROM t WHERE i = 7",
    "SELECT 1 FROM t WHERE day IS NOT NULL",
    "SELECT length(s), i + 1 FROM t",
    "SELECT count(*) FROM t",
    "SELECT count(*), sum(i), min(s), max(m) FROM t WHERE d > 0.5",
    "SELECT i, count(*), sum(bi) FROM t GROUP BY i ORDER BY i",
    "SELECT DISTINCT ok FROM t ORDER BY ok",
    "SELECT count(*), sum(u.i) FROM t JOIN t AS u ON t.i = u.id",
    "SELECT count(*), max(u.s) FROM t LEFT JOIN t AS u ON t.i + 100 = u.id WHERE u.s IS NULL",
    "SELECT t.id, u.s FROM t JOIN t AS u ON t.i = u.id - 1 ORDER BY t.id LIMIT 20",
    "SELECT id, (SELECT max(u.s) FROM t AS u WHERE u.i = t.i) FROM t ORDER BY id LIMIT 15",
    "SELECT id, sum(i) OVER (ORDER BY id) FROM t ORDER BY id LIMIT 12",
    "SELECT id FROM t WHERE s IN (SELECT s FROM t WHERE ok) ORDER BY id",
]


def key_range_queries(keys):
    """Ranges on the key at its edges: the first and last keys, keys just outside, empty ranges."""
    first, last = keys[0], keys[-1]
    middle = keys[len(keys) // 2]
    bounds = [
        f"id >= {first}", f"id > {first}", f"id < {first}", f"id <= {first}", f"id > {last}", f"id >= {last}",
        f"id BETWEEN {middle} AND {middle}", f"id BETWEEN {middle} AND {middle - 1}",
        f"id > {middle} AND id < {middle}",
        f"id BETWEEN {first - 1} AND {last + 1}", f"id >= {middle} AND id < {keys[len(keys) // 2 + 5]}",
        f"id > {middle + 1} AND s IS NOT NULL", f"id < 0", "id > 2147483646",
    ]
    return [f"SELECT id, s, e FROM t WHERE {b}" for b in bounds]


WHOLE = f"(SELECT * FROM t LIMIT {10 * ROWS})"


def reference(sql):
    """The query over every column of t, read whole by a derived table the planner cannot fold away."""
    sql = re.sub(r"\b(FROM|JOIN) t AS u\b", r"\1 @ AS u", sql)
    sql = re.sub(r"\bFROM t\b(?! AS)", "FROM @ AS t", sql)
    return sql.replace("@", WHOLE)


@pytest.fixture(params=["memory", "disk"])
def loaded(request, tmp_path):
    if request.param == "memory":
        db = Database.new()
        keys = fill(db)
    else:
        path = str(tmp_path / "rows")
        db = Database.open(path)
        keys = fill(db)
        db.close()
        db = Database.open(path)  # the rows now read back from the stored files
    yield db, keys
    db.close()


def test_queries_answer_as_over_every_column(loaded):
    db, keys = loaded
    for sql in QUERIES + key_range_queries(keys):
        got = answer(db, sql)
        assert got == answer(db, reference(sql)), sql


def test_memory_and_disk_answer_alike(tmp_path):
    memory = Database.new()
    keys = fill(memory)
    disk = Database.open(str(tmp_path / "rows"))
    fill(disk)
    try:
        for sql in QUERIES + key_range_queries(keys):
            assert answer(memory, sql) == answer(disk, sql), sql
    finally:
        memory.close()
        disk.close()


def test_a_transaction_reads_its_own_writes_through_a_narrow_scan(loaded):
    db, keys = loaded
    sql = "SELECT id, s FROM t WHERE i BETWEEN -3 AND 9 ORDER BY id"
    before = answer(db, sql)
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql(f"UPDATE t SET s = 'changed', i = 0 WHERE id = {keys[3]}")
    txn.execute_sql(f"DELETE FROM t WHERE id = {keys[4]}")
    txn.execute_sql(f"INSERT INTO t (id, i, s) VALUES ({keys[-1] + 1}, 5, 'new')")
    inside = answer(txn, sql)
    assert inside == answer(txn, reference(sql))
    assert repr([keys[3], "changed"]) in inside and repr([keys[-1] + 1, "new"]) in inside
    assert all(not row.startswith(f"[{keys[4]},") for row in inside)
    txn.rollback()
    assert answer(db, sql) == before == answer(db, reference(sql))


def answer_or_error(db, sql):
    try:
        return answer(db, sql)
    except Exception as error:  # the same failure on both paths is the same answer
        return f"error: {error}"


def bounded_table(db):
    db.execute_sql("CREATE TABLE n (id INTEGER PRIMARY KEY, i INTEGER, bi BIGINT, d DOUBLE, r REAL, s TEXT)")
    rows = [
        "(1, 5, 7, 0.25, CAST(0.5 AS REAL), 'a')", "(2, -3, -9223372036854775807 - 1, 0.5, NULL, 'z')",
        "(3, 9, 9223372036854775807, -0.0, CAST(-1.5 AS REAL), NULL)", "(4, 2147483647, NULL, 0.0, NULL, 'm')",
        "(5, -2147483647, 0, NULL, CAST(2.5 AS REAL), 'q')", "(6, NULL, 6, 123456789.5, NULL, 'b')",
        "(7, 0, -1, -0.75, CAST(0.25 AS REAL), 'n')", "(8, 10, 10, 0.499999, NULL, NULL)",
    ]
    db.execute_sql(f"INSERT INTO n VALUES {', '.join(rows)}")


BOUNDED = [
    "i BETWEEN -3 AND 9", "i NOT BETWEEN -3 AND 9", "i BETWEEN 9 AND -3", "5 < i", "i >= 2147483647",
    "i < -2147483647", "bi <= -9223372036854775807", "bi = 7", "7 = bi", "bi > 9223372036854775806",
    "d BETWEEN 0.25 AND 0.5", "d NOT BETWEEN 0.25 AND 0.5", "d > -0.0", "d < 0", "d = 0.5", "0.5 >= d",
    "i BETWEEN 2.5 AND 7", "i BETWEEN NULL AND 5", "i NOT BETWEEN NULL AND 5", "d BETWEEN 0 AND 1",
    "i > 0.5", "r > 0.5", "r BETWEEN 0 AND 1", "d > CAST('NaN' AS DOUBLE)", "i BETWEEN CAST('x' AS INTEGER) AND 5",
    "s > 'm'", "i <> 5", "i = NULL",
]


def test_a_column_against_constants_filters_as_the_evaluator_does():
    db = Database.new()
    try:
        bounded_table(db)
        for predicate in BOUNDED:
            sql = f"SELECT id FROM n WHERE {predicate}"
            evaluated = f"SELECT id FROM n WHERE CASE WHEN {predicate} THEN TRUE ELSE FALSE END"
            assert answer_or_error(db, sql) == answer_or_error(db, evaluated), predicate
        assert answer(db, "SELECT id FROM n WHERE i BETWEEN -3 AND 9") == ["[1]", "[2]", "[3]", "[7]"]
    finally:
        db.close()
