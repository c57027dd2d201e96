"""Statements inside an explicit transaction give what they give in auto-commit: row counts, the rows
they read, and the table they leave, over tables longer than one batch of a bulk statement."""

import pytest

import _quivel

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode
Step = _quivel.types.SharedExecutionStep

ROWS = 1500  # about three batches of a bulk statement
ALL = "SELECT * FROM t ORDER BY id"


def fill(db):
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT)")
    db.execute_sql("CREATE INDEX t_a ON t (a)")
    db.execute_sql(f"INSERT INTO t SELECT x, x % 13, x * 0.5, 'row' FROM generate_series(1, {ROWS}) AS g(x)")
    return db


def autocommit(statements):
    """Each statement's result and the table after them, in auto-commit on a database of its own."""
    reference = fill(Database.new())
    results = [reference.execute_sql(sql) for sql in statements]
    rows = reference.execute_sql(ALL)
    reference.close()
    return results, rows


SEQUENCES = {
    "update": ["UPDATE t SET b = b + 1 WHERE id % 10 = 3"],
    "delete": ["DELETE FROM t WHERE id % 10 = 7"],
    "insert-select-same-table": ["INSERT INTO t SELECT id + 100000, a, b, s FROM t WHERE id % 3 = 0"],
    "update-key-forward": ["UPDATE t SET id = id + 100000 WHERE id % 100 = 1"],
    "indexed-column": [
        "UPDATE t SET a = a + 1 WHERE a < 5",
        "SELECT count(*) AS n, sum(id) AS total FROM t WHERE a = 3",
    ],
    "mixed": [
        "DELETE FROM t WHERE id % 10 = 7",
        "UPDATE t SET s = 'changed', a = 99 WHERE id % 4 = 0",
        "INSERT INTO t SELECT id + 100000, a, b, s FROM t WHERE a = 99",
        "SELECT count(*) AS n, sum(b) AS total FROM t WHERE a = 99",
        "DELETE FROM t WHERE id > 100000 AND id % 8 = 0",
        "SELECT id, a, s FROM t WHERE id % 97 = 0 ORDER BY id",
    ],
}


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("statements", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_statements_in_a_transaction_match_autocommit(db, statements, end):
    fill(db)
    before = db.execute_sql(ALL)
    want_results, want_rows = autocommit(statements)
    txn = db.begin(TxnMode.READ_WRITE)
    assert [txn.execute_sql(sql) for sql in statements] == want_results
    assert txn.execute_sql(ALL) == want_rows
    if end == "commit":
        txn.commit()
        assert db.execute_sql(ALL) == want_rows
    else:
        txn.rollback()
        assert db.execute_sql(ALL) == before


def test_a_rollback_to_a_savepoint_between_statements(db):
    fill(db)
    kept = [
        "UPDATE t SET b = b + 1 WHERE id % 10 = 3",
        "INSERT INTO t SELECT id + 100000, a, b, s FROM t WHERE id % 5 = 0",
        "SELECT count(*) AS n, sum(b) AS total FROM t WHERE a < 4",
    ]
    want_results, want_rows = autocommit(kept)
    step = Step.transaction_statement
    steps = [
        step("update", kept[0]),
        step("savepoint", "SAVEPOINT s1"),
        step("delete", "DELETE FROM t WHERE a = 2"),
        step("update-all", "UPDATE t SET a = 0"),
        step("rollback", "ROLLBACK TO SAVEPOINT s1"),
        step("insert", kept[1]),
        step("select", kept[2]),
        step("all", ALL),
        Step.commit_barrier("commit"),
        Step.post_commit_read("read", ALL),
    ]
    report = db.execute_shared("e", "t", steps)
    kinds = [result.outcome_kind for result in report.steps]
    assert kinds == ["execution"] * 8 + ["commit", "execution"]
    by_id = {result.step_id: result.result for result in report.steps}
    assert [by_id["update"], by_id["insert"], by_id["select"]] == want_results
    assert by_id["delete"] > 0 and by_id["update-all"] > 0
    assert by_id["all"] == want_rows
    assert by_id["read"] == want_rows
    assert db.execute_sql(ALL) == want_rows


def test_a_read_only_transaction_reads_what_autocommit_reads(db):
    fill(db)
    queries = [
        "SELECT count(*) AS n FROM t WHERE a < 5",
        "SELECT id, b FROM t WHERE a = 7 ORDER BY id",
        "SELECT a, count(*) AS n FROM t GROUP BY a ORDER BY a",
        "SELECT id FROM t ORDER BY id LIMIT 3 OFFSET 700",
    ]
    want = [db.execute_sql(sql) for sql in queries]
    txn = db.begin()
    assert [txn.execute_sql(sql) for sql in queries] == want
    txn.commit()
