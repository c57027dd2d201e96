"""INSERT ... VALUES of plain literal rows is made into its statement without the parser library's document;
the same text behind a leading comment takes the library's road. Both give the same result or the same error
(its code, message and position), and leave the same table, in auto-commit and in a transaction with a
savepoint rolled back to."""

import pytest

import _quivel

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode
Step = _quivel.types.SharedExecutionStep

CREATE = "CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b DOUBLE, s TEXT, f BOOLEAN)"
ALL = "SELECT * FROM v ORDER BY id"
# The same width either way: positions in messages stay where they were.
LITERAL_ROAD, LIBRARY_ROAD = "    ", "/**/"


def rows(count, start=0):
    return ", ".join(f"({i}, {i * 7 - 3}, {i / 3!r}, 'r''{i}', {'TRUE' if i % 2 else 'FALSE'})"
                     for i in range(start, start + count))


CASES = {
    "many-rows": "INSERT INTO v VALUES " + rows(1000),
    "nulls-and-negatives": "INSERT INTO v VALUES (1, -5, NULL, NULL, NULL), (2, - 0, -0.0, '', true)",
    "numbers": "INSERT INTO v VALUES (1, 007, 00.2500, 'x', FALSE), (2, 9223372036854775807, 1.0, 'y', TRUE)",
    "int-into-double": "INSERT INTO v VALUES (1, 2, 3, 'z', NULL)",
    "text-forms": "INSERT INTO v VALUES (1, 1, 0.5, 'it''s ?', NULL), (2, 2, 0.5, '\u65e5\u672c\n--', NULL)",
    "lines-and-comments": "INSERT INTO v VALUES\n(1, 1, 0.5, 'a', NULL), /* x */\n(2, 2, 1.5, 'b', NULL); -- end",
    "primary-key-at-a-middle-row": "INSERT INTO v VALUES " + rows(300) + ", " + rows(1, 150) + ", " + rows(5, 300),
    "not-null-at-a-middle-row": "INSERT INTO v VALUES " + rows(40) + ", (40, NULL, 0.5, 's', NULL), " + rows(3, 41),
    "type-mismatch-at-a-middle-row": "INSERT INTO v VALUES " + rows(40) + ", (40, 'x', 0.5, 's', NULL)",
    "bool-into-integer": "INSERT INTO v VALUES (1, TRUE, 0.5, 's', NULL)",
    "width-mismatch": "INSERT INTO v VALUES (1, 2, 0.5, 's', NULL), (2, 3, 0.5)",
    "integer-out-of-range": "INSERT INTO v VALUES (1, 9223372036854775808, 0.5, 's', NULL)",
    "float-out-of-range": "INSERT INTO v VALUES (1, 1, 1" + "0" * 400 + ".0, 's', NULL)",
    "junk-after-a-number": "INSERT INTO v VALUES (1, 1abc, 0.5, 's', NULL)",
    "unterminated-text": "INSERT INTO v VALUES (1, 1, 0.5, 's, NULL)",
    "missing-table": "INSERT INTO w VALUES (1, 1, 0.5, 's', NULL)",
    "placeholder-without-params": "INSERT INTO v VALUES (1, ?, 0.5, 's', NULL)",
}


def outcome(run, sql):
    try:
        return ("result", run(sql))
    except Exception as err:  # noqa: BLE001 - which error it is, is what is compared
        return ("error", type(err).__name__, getattr(err, "code", None), str(err))


def fresh():
    db = Database.new()
    db.execute_sql(CREATE)
    db.execute_sql("INSERT INTO v VALUES (-1, 0, 0.0, 'before', NULL)")
    return db


@pytest.mark.parametrize("sql", CASES.values(), ids=CASES.keys())
def test_both_roads_agree_in_autocommit(sql):
    seen = []
    for road in (LITERAL_ROAD, LIBRARY_ROAD):
        db = fresh()
        seen.append((outcome(db.execute_sql, road + sql), db.execute_sql(ALL)))
        db.close()
    assert seen[0] == seen[1]


def report_of(report):
    return [(r.step_id, r.outcome_kind, r.result, r.error and (str(r.error.kind), r.error.message)) for r in report.steps]


@pytest.mark.parametrize("sql", CASES.values(), ids=CASES.keys())
def test_both_roads_agree_in_a_transaction_with_a_savepoint(sql):
    step = Step.transaction_statement
    seen = []
    for road in (LITERAL_ROAD, LIBRARY_ROAD):
        db = fresh()
        steps = [
            step("kept", "INSERT INTO v VALUES (-2, 0, 0.0, 'kept', NULL)"),
            step("savepoint", "SAVEPOINT s1"),
            step("insert", road + sql),
            step("inside", ALL),
            step("rollback", "ROLLBACK TO SAVEPOINT s1"),
            step("after", ALL),
            Step.commit_barrier("commit"),
        ]
        seen.append((report_of(db.execute_shared("e", "t", steps)), db.execute_sql(ALL)))
        db.close()
    assert seen[0] == seen[1]


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("sql", CASES.values(), ids=CASES.keys())
def test_both_roads_agree_in_an_owned_transaction(sql, end):
    seen = []
    for road in (LITERAL_ROAD, LIBRARY_ROAD):
        db = fresh()
        txn = db.begin(TxnMode.READ_WRITE)
        ran = outcome(txn.execute_sql, road + sql)
        inside = outcome(txn.execute_sql, ALL)
        ended = outcome(lambda _: getattr(txn, end)(), None)
        seen.append((ran, inside, ended, db.execute_sql(ALL)))
        db.close()
    assert seen[0] == seen[1]


def test_a_literal_load_stores_the_values_as_written():
    db = fresh()
    db.execute_sql("INSERT INTO v VALUES (1, -5, -0.25, 'it''s', TRUE), (2, 007, 3, '', NULL)")
    assert [tuple(r.values()) for r in db.execute_sql("SELECT id, a, b, s, f FROM v WHERE id > 0 ORDER BY id")] == [
        (1, -5, -0.25, "it's", True),
        (2, 7, 3.0, "", None),
    ]
    db.close()
