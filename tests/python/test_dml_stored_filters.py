"""UPDATE and DELETE filters over a table's own row, compiled and run over each row's stored bytes, against the
tree's evaluation of the same filter.

Each filter runs once as written, which the compiled road takes, and once wrapped in coalesce(…, NULL), which keeps
its truth but leaves it to the tree walk; the two must agree on the count, on the error (which error, at which row)
and on every row left. The rows span several of the statement's batches and hold NULLs, the integer limits, zero
divisors, negative operands of % and texts; some filters fail at a middle row. A table large enough to be read
ahead on several threads takes the same filters, some failing at a row far into it, and statements that change
most of a table of long rows, more than a statement reads ahead.
"""

import pytest

import _quivel

Database = _quivel.database.Database

ROWS = 1_500
# Past the row ids below which a statement reads its table on one thread.
LARGE_ROWS = 70_000


def schema(rows, text="'x' || CAST(i % 23 AS TEXT)"):
    return [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, k INTEGER, b DOUBLE, s TEXT)",
        "CREATE INDEX t_a ON t (a)",
        # a: NULL every 13th row, the largest INTEGER at row 900, negatives; k: zero at row 700 alone.
        "INSERT INTO t SELECT i, CASE WHEN i % 13 = 0 THEN NULL WHEN i = 900 THEN 2147483647 ELSE i % 40 - 20 END, "
        "CASE WHEN i = 700 THEN 0 ELSE i % 9 + 1 END, CASE WHEN i % 17 = 0 THEN NULL ELSE (i % 11) / 4.0 END, "
        f"CASE WHEN i % 19 = 0 THEN NULL ELSE {text} END "
        f"FROM generate_series(0, {rows - 1}) AS g(i)",
    ]

FILTERS = [
    "id % 10 = 3",
    "a % 7 = -2",
    "a % -6 = 4",
    "a BETWEEN -5 AND 5",
    "a NOT BETWEEN -5 AND k",
    "a IN (1, 2, NULL)",
    "a NOT IN (3, k)",
    "NOT (a > 3)",
    "a IS NULL",
    "a + k IS NOT NULL",
    "-a > 3",
    "s = 'x7'",
    "s < 'x2' AND b > 1.0",
    "b < 0.5 OR a = 3",
    "a < b",
    "id / 700 = 1 AND a % 3 = 0",
    # Overflow at row 900, division by zero at row 700: the tree names the error, at the same row.
    "a + 1 > 0",
    "a * 2 > 0",
    "100 / k > 20",
    "id % k = 0",
    "b / (id - 800) > 0.001",
]


STATEMENTS = ["UPDATE t SET b = b + 1, a = a - 1 WHERE {}", "DELETE FROM t WHERE {}",
              "UPDATE t SET s = s || '!' WHERE {}"]


def fresh(statements=None):
    db = Database.new()
    for statement in statements or schema(ROWS):
        db.execute_sql(statement)
    return db


def outcome(db, sql):
    try:
        result = db.execute_sql(sql)
    except Exception as error:  # the error's class and text are compared
        result = (type(error).__name__, str(error))
    rows = [tuple(r.values()) for r in db.execute_sql("SELECT id, a, k, b, s FROM t ORDER BY id")]
    by_index = [tuple(r.values()) for r in db.execute_sql("SELECT id FROM t WHERE a = 3 ORDER BY id")]
    return result, rows, by_index


@pytest.mark.parametrize("statement", STATEMENTS)
@pytest.mark.parametrize("condition", FILTERS)
def test_compiled_filter_agrees_with_the_tree(statement, condition):
    compiled = outcome(fresh(), statement.format(condition))
    walked = outcome(fresh(), statement.format(f"coalesce(({condition}), NULL)"))
    assert compiled == walked


# The assignment overflows at row 900, before the filter fails far into the table: the row first in row-id
# order names the error. A DELETE with RETURNING reads the columns it returns as well as the filter's.
@pytest.mark.parametrize("statement", STATEMENTS + ["UPDATE t SET a = a + 1 WHERE {}",
                                                   "DELETE FROM t WHERE {} RETURNING id, b"])
@pytest.mark.parametrize("condition", ["id % 10 = 3", "a BETWEEN -5 AND 5", "s = 'x7'", "a + 1 > 0", "100 / k > 20",
                                       # By zero far into the table, in a stretch of its own.
                                       "1000 / (id - 61234) > 0", "id = 900 OR 1000 / (id - 61234) > 0"])
def test_a_large_table_read_ahead_agrees_with_the_tree(statement, condition):
    compiled = outcome(fresh(schema(LARGE_ROWS)), statement.format(condition))
    walked = outcome(fresh(schema(LARGE_ROWS)), statement.format(f"coalesce(({condition}), NULL)"))
    assert compiled == walked


# Rows of some 400 bytes: a statement keeping most of them keeps more than it reads ahead, and reads them
# as it goes instead.
@pytest.mark.parametrize("statement", STATEMENTS)
@pytest.mark.parametrize("condition", ["id >= 0", "id % 2 = 1"])
def test_a_statement_over_most_of_a_table_agrees_with_the_tree(statement, condition):
    statements = schema(LARGE_ROWS, text="repeat('y', 400 + i % 7)")
    compiled = outcome(fresh(statements), statement.format(condition))
    walked = outcome(fresh(statements), statement.format(f"coalesce(({condition}), NULL)"))
    assert compiled == walked


@pytest.mark.parametrize("condition", ["a + 1 > 0", "100 / k > 20"])
def test_failing_filter_fails_in_a_transaction_as_the_tree(condition):
    def run(filter_text):
        db = fresh()
        txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
        with pytest.raises(Exception) as refused:
            txn.execute_sql(f"DELETE FROM t WHERE {filter_text}")
        return str(refused.value)
    assert run(condition) == run(f"coalesce(({condition}), NULL)")


# On disk, an autocommit statement reads ahead in its writing transaction as in memory: the same count, error
# and rows, and the statement after it sees what it wrote.
@pytest.mark.parametrize("statement", ["UPDATE t SET a = a + 1 WHERE {}", "DELETE FROM t WHERE {} RETURNING id, b"])
@pytest.mark.parametrize("condition", ["id % 10 = 3", "1000 / (id - 61234) > 0",
                                       "id = 900 OR 1000 / (id - 61234) > 0"])
def test_a_large_table_read_ahead_on_disk_agrees_with_memory(tmp_path, statement, condition):
    on_disk = Database.open(str(tmp_path / "db"))
    try:
        for sql in schema(LARGE_ROWS):
            on_disk.execute_sql(sql)
        assert outcome(on_disk, statement.format(condition)) == outcome(fresh(schema(LARGE_ROWS)),
                                                                        statement.format(condition))
    finally:
        on_disk.close()
