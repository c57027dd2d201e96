"""GROUP BY straight over a row table: on several processors the workers read stretches of the table's rows
themselves; on one the calling thread reads them all. Whichever runs, every query here answers exactly as on
one processor (groups in the same order, the same values, the same error for a row far past the first
stretch), in memory and on disk, over tables with holes in their ids, skewed ids, NULL groups, one group
and many, and inside a transaction over its own writes."""

import os

import pytest

import _quivel

ROWS = 150_000

COLUMNS = "id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT, n INTEGER"

# Rows 1 .. ROWS: a in [0, 997), b a fraction whose sum depends on the order it is folded in, n NULL in one row
# of seven.
FILL = ("INSERT INTO t SELECT i, i % 997, ((i * 211) % 100003) / 100003.0, 'w' || CAST(i % 13 AS TEXT), "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE i % 5 END FROM generate_series({}, {}) AS g(i)")


def fill(db, rows):
    db.execute_sql(f"CREATE TABLE t ({COLUMNS})")
    for first in range(1, rows + 1, 50_000):
        db.execute_sql(FILL.format(first, min(rows, first + 49_999)))

QUERIES = [
    "SELECT a, count(*), sum(id) FROM t GROUP BY a",
    "SELECT count(*), sum(id), min(a), max(id), count(n) FROM t",
    "SELECT n, count(*), count(n), min(id), max(a) FROM t GROUP BY n",
    "SELECT s, n, count(*), sum(a) FROM t GROUP BY s, n",
    "SELECT id, count(*), sum(a) FROM t GROUP BY id",
    "SELECT a, sum(id), count(*) FROM t WHERE b > 0.5 AND n IS NOT NULL GROUP BY a HAVING count(*) > 60",
    "SELECT a, count(*) FROM t WHERE id > 10 * 1000 * 1000 GROUP BY a",
    "SELECT count(*), sum(id) FROM t WHERE a = 1000",
    # Calls whose value depends on the order of the rows keep the road they had.
    "SELECT n, string_agg(CAST(id AS TEXT), ',') FROM t WHERE id % 997 = 3 GROUP BY n",
    "SELECT n, count(*), min(s), max(s) FROM t GROUP BY n",
]

# Each fails at one row past the first stretch, or at several: the error is the one the single reader meets
# first.
FAILING = [
    "SELECT a, sum(1 / (id - 120001)) FROM t GROUP BY a",
    "SELECT count(*) FROM t WHERE 10 / (id - 130001) > 0",
    "SELECT a, sum(CAST(CASE WHEN id IN (90001, 140001) THEN 'x' || id ELSE '1' END AS INTEGER)) FROM t GROUP BY a",
    "SELECT sum(CASE WHEN id > 100000 THEN 9223372036854775807 ELSE 1 END) FROM t",
    "SELECT n, max(CAST(CASE WHEN id % 40000 = 0 THEN 'v' || id ELSE '2' END AS INTEGER)) FROM t GROUP BY n",
]


def answer(db, sql):
    """The rows in the order they come, or the error's text."""
    try:
        return [repr(list(row.values())) for row in db.execute_sql(sql)]
    except _quivel.QuivelError as e:
        return f"error: {e}"


def on_processors(count, run):
    usable = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, usable[:count])
    try:
        return run()
    finally:
        os.sched_setaffinity(0, usable)


def processor_counts():
    usable = len(os.sched_getaffinity(0))
    return sorted({k for k in (2, 3, usable) if k <= usable})


def assert_every_count_agrees(db, queries):
    for sql in queries:
        serial = on_processors(1, lambda: answer(db, sql))
        for k in processor_counts():
            assert on_processors(k, lambda: answer(db, sql)) == serial, (k, sql)


@pytest.fixture
def table(db):
    fill(db, ROWS)
    return db


def test_queries_answer_as_on_one_processor(table):
    assert_every_count_agrees(table, QUERIES)


def test_errors_past_the_first_stretch_are_those_of_one_processor(table):
    for sql in FAILING:
        assert answer(table, sql).startswith("error: "), sql
    assert_every_count_agrees(table, FAILING)


# Row ids with a wide hole (whole stretches of ids hold no row), rows crowded at the top of the ids, and one
# row in three left: the stretches split the span of row ids, not the rows.
@pytest.mark.parametrize("reshape", [
    "DELETE FROM t WHERE id BETWEEN 20000 AND 120000",
    "DELETE FROM t WHERE id < 140000",
    "DELETE FROM t WHERE id % 3 <> 0",
])
def test_ids_with_holes_answer_as_on_one_processor(table, reshape):
    table.execute_sql(reshape)
    assert_every_count_agrees(table, QUERIES[:6] + FAILING[:2])


@pytest.mark.parametrize("rows", [0, 1, 70_000])
def test_small_and_empty_tables_answer_as_on_one_processor(db, rows):
    fill(db, rows)
    assert_every_count_agrees(db, QUERIES[:4])


# A transaction's own writes (rows added before the first, after the last and among them, rows removed and
# changed) count in its GROUP BY; after the rollback every query answers as before it began.
def test_a_transaction_groups_its_own_writes(table, quivel):
    before = [answer(table, sql) for sql in QUERIES]
    txn = table.begin(quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (0, 5, 0.5, 'new', NULL), (900000, 1001, 0.25, 'w1', 3)")
    txn.execute_sql("DELETE FROM t WHERE id % 50 = 7")
    txn.execute_sql("UPDATE t SET a = 1001, n = NULL WHERE id % 11 = 4")
    assert_every_count_agrees(txn, QUERIES)
    [grown] = [list(row.values()) for row in txn.execute_sql("SELECT count(*) FROM t WHERE a = 1001")]
    assert grown[0] == 1 + len([i for i in range(1, ROWS + 1) if i % 11 == 4 and i % 50 != 7])
    txn.rollback()
    assert [answer(table, sql) for sql in QUERIES] == before


# A table written after it was grouped once: the next GROUP BY reads the rows committed since.
def test_commits_between_queries_are_read(table):
    sql = QUERIES[0]
    first = answer(table, sql)
    table.execute_sql("INSERT INTO t VALUES (150001, 0, 0.5, 'w', 1)")
    table.execute_sql("DELETE FROM t WHERE id = 5")
    after = answer(table, sql)
    assert after != first
    assert_every_count_agrees(table, [sql])


# A block of the table's file damaged after the flush that wrote it, far past the first stretch: every query
# that reads the table fails as it does on one processor.
def test_a_damaged_block_on_disk_fails_as_on_one_processor(tmp_path):
    db = _quivel.database.Database.open(str(tmp_path / "db"))
    try:
        fill(db, ROWS)
        db.flush()
        sst = tmp_path / "db" / "sst"
        largest = max((sst / name for name in os.listdir(sst) if name.endswith(".sst")), key=os.path.getsize)
        offset = os.path.getsize(largest) * 3 // 4
        with open(largest, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)
            f.seek(offset)
            f.write(bytes([byte[0] ^ 0x5A]))
        for sql in QUERIES[:5]:
            assert answer(db, sql).startswith("error: "), sql
        assert_every_count_agrees(db, QUERIES[:5] + FAILING[:2])
    finally:
        db.close()
