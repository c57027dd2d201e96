"""A column against constants over a table of many blocks: outside a transaction the scan reads its rows ahead
and tests them on other threads, inside one that may write it reads them one by one. Both answer as the
evaluator does (the same predicate in a form the scan does not test itself), rows in key order, a stream sees
the data as of its opening however much is committed while it is read, and a transaction sees its own writes;
in memory and on disk."""

import random

import pytest

ROWS = 40_000

PREDICATES = [
    "a BETWEEN 300 AND 309", "a NOT BETWEEN 5 AND 994", "a = 7", "a < 3", "997 <= a", "a > 999",
    "a BETWEEN 2.5 AND 4", "b < 0.001", "b BETWEEN 0.5 AND 0.5005", "b >= 0.999", "a BETWEEN 9 AND 1",
    # Zeros of both signs, bounds of the other number kind, a reversed and a negated range of doubles.
    "b = 0", "b <= -0.0", "b BETWEEN -0.0 AND 0", "b BETWEEN 0 AND 0.001", "a > 2.5", "a <= 996.5",
    "b NOT BETWEEN 0.001 AND 0.999", "b BETWEEN 0.6 AND 0.4", "b > -1", "a BETWEEN -5 AND 0.5",
]


def fill(db, seed=3):
    rng = random.Random(seed)
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT)")
    # Keys out of order, so that insertion order is not key order.
    keys = rng.sample(range(1, 3 * ROWS), ROWS)
    for start in range(0, ROWS, 1000):
        values = ", ".join(
            f"({k}, {'NULL' if k % 89 == 0 else rng.randrange(1000)}, {double(k, rng)}, '{'x' * rng.randint(0, 30)}')"
            for k in keys[start:start + 1000])
        db.execute_sql(f"INSERT INTO t VALUES {values}")


def double(k, rng):
    """A uniform double, or now and then a zero of either sign."""
    value = rng.random()
    return {0: "-0.0", 1: "0.0"}.get(k % 97, f"{value:.12f}")


def answer(db, sql):
    return [tuple(row.values()) for row in db.execute_sql(sql)]


def evaluated(predicate):
    return f"CASE WHEN {predicate} THEN TRUE ELSE FALSE END"


def test_bounded_scans_answer_as_the_evaluator(db, quivel):
    fill(db)
    txn = db.begin(quivel.types.TxnMode.READ_WRITE)
    for predicate in PREDICATES:
        got = answer(db, f"SELECT id, a, b FROM t WHERE {predicate}")
        assert got == answer(db, f"SELECT id, a, b FROM t WHERE {evaluated(predicate)}"), predicate
        assert got == answer(txn, f"SELECT id, a, b FROM t WHERE {predicate}"), predicate
    txn.rollback()
    # The zeros of both signs are stored as written.
    assert answer(db, "SELECT count(*) FROM t WHERE b = 0") == answer(db, "SELECT count(*) FROM t WHERE id % 97 < 2")
    some = answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309")
    assert len(some) > 100
    assert answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309 LIMIT 3") == some[:3]
    assert answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309 LIMIT 50 OFFSET 60") == some[60:110]


def test_a_stream_reads_as_of_its_opening(db):
    fill(db, seed=4)
    want = answer(db, "SELECT id, a FROM t WHERE a BETWEEN 100 AND 149")
    stream = db.execute_sql_stream("SELECT id, a FROM t WHERE a BETWEEN 100 AND 149")
    seen = [tuple(next(stream).values())]
    last = want[-1][0]
    db.execute_sql(f"UPDATE t SET a = 1000 WHERE id IN ({want[-1][0]}, {want[len(want) // 2][0]})")
    db.execute_sql(f"INSERT INTO t VALUES ({last + 1}, 120, 0.5, 'late'), ({10 * ROWS}, 121, 0.5, 'late')")
    db.execute_sql(f"DELETE FROM t WHERE id = {want[-2][0]}")
    seen += [tuple(row.values()) for row in stream]
    assert seen == want


def test_a_transaction_sees_its_own_writes(db, quivel):
    fill(db, seed=5)
    before = answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309")
    txn = db.begin(quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql(f"DELETE FROM t WHERE id = {before[0][0]}")
    moved = ", ".join(str(row[0]) for row in answer(txn, "SELECT id FROM t WHERE a = 900 LIMIT 5"))
    txn.execute_sql(f"UPDATE t SET a = 305 WHERE id IN ({moved})")
    txn.execute_sql(f"INSERT INTO t VALUES ({10 * ROWS}, 301, 0.5, 'own')")
    got = answer(txn, "SELECT id FROM t WHERE a BETWEEN 300 AND 309")
    assert got == answer(txn, f"SELECT id FROM t WHERE {evaluated('a BETWEEN 300 AND 309')}")
    assert before[0] not in got and (10 * ROWS,) in got and len(got) == len(before) + 5
    txn.rollback()
    assert answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309") == before


def test_reads_past_gaps_in_the_ids(db):
    """Past its first rows the scan reads stretches of row ids on other threads: a gap over many stretches,
    a sparse run (read on the calling thread again) and damage nowhere change what it answers."""
    fill(db, seed=6)
    db.execute_sql(f"DELETE FROM t WHERE id BETWEEN {ROWS} AND {ROWS + 5000}")
    db.execute_sql(f"DELETE FROM t WHERE id BETWEEN {ROWS + 20_000} AND {ROWS + 60_000} AND id % 97 <> 0")
    for predicate in PREDICATES + ["a >= 0", "b >= 0"]:
        got = answer(db, f"SELECT id, a, b FROM t WHERE {predicate}")
        assert got == answer(db, f"SELECT id, a, b FROM t WHERE {evaluated(predicate)}"), predicate
    every = answer(db, "SELECT id FROM t WHERE b >= 0")
    assert every == answer(db, "SELECT id FROM t")
    some = answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309")
    assert answer(db, "SELECT id FROM t WHERE a BETWEEN 300 AND 309 LIMIT 5 OFFSET 90") == some[90:95]


def test_a_stream_reads_as_of_its_opening_past_its_first_rows(db):
    fill(db, seed=7)
    want = answer(db, "SELECT id, a FROM t WHERE a BETWEEN 100 AND 299")
    stream = db.execute_sql_stream("SELECT id, a FROM t WHERE a BETWEEN 100 AND 299")
    half = len(want) // 2
    seen = [tuple(next(stream).values()) for _ in range(half)]
    ids = [row[0] for row in want]
    db.execute_sql(f"UPDATE t SET a = 1000 WHERE id IN ({ids[half - 1]}, {ids[half]}, {ids[half + 1]}, {ids[-1]})")
    db.execute_sql(f"DELETE FROM t WHERE id IN ({ids[half + 100]}, {ids[-3]})")
    db.execute_sql(f"INSERT INTO t VALUES ({10 * ROWS}, 120, 0.5, 'late'), ({10 * ROWS + 1}, 121, 0.5, 'late')")
    seen += [tuple(row.values()) for row in stream]
    assert seen == want
