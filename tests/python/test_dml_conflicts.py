"""UPDATE and DELETE of every tenth row of a table meet a change another transaction commits meanwhile.

The statement's transaction writes rows ten apart and reads every row of the table; a commit in between
that changes a row it wrote or only read must make its own commit fail, and one elsewhere must not. Each
case runs in memory and on disk, and the table afterwards holds the winner's changes alone.
"""

import pytest

import _quivel

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode

ROWS = 3_000
CONTENTS = "SELECT count(*), sum(id), sum(a), sum(b) FROM t"
STATEMENTS = {
    "UPDATE": ("UPDATE t SET b = b + 1 WHERE id % 10 = 3", 13),
    "DELETE": ("DELETE FROM t WHERE id % 10 = 7", 17),
}
# The other transaction's change, by the row it touches relative to one the statement writes, and
# whether the statement's commit must then fail. (A row only read and deleted meanwhile is left out:
# the stores answer it by their own rules.)
CHANGES = [
    ("UPDATE t SET a = a + 5 WHERE id = {written}", True),
    ("UPDATE t SET a = a + 5 WHERE id = {written} + 1", True),
    ("DELETE FROM t WHERE id = {written}", True),
    ("UPDATE t SET a = a + 5 WHERE id = " + str(ROWS - 1), True),
    ("UPDATE other SET a = a + 5 WHERE id = 1", False),
]


def rows_of(result):
    return [tuple(row.values()) for row in result] if isinstance(result, list) else result


def loaded(database):
    for table in ("t", "other"):
        database.execute_sql(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT)")
        database.execute_sql(f"INSERT INTO {table} SELECT i, i % 50, i / 7.0, 'row ' || CAST(i AS TEXT) "
                             f"FROM generate_series(0, {ROWS - 1}) AS g(i)")
    return database


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    database = loaded(Database.new() if request.param == "memory" else Database.open(str(tmp_path / "db")))
    yield database
    database.close()


@pytest.mark.parametrize("statement", list(STATEMENTS))
@pytest.mark.parametrize("change, conflicts", CHANGES)
def test_a_change_committed_meanwhile(db, statement, change, conflicts):
    sql, written = STATEMENTS[statement]
    other = change.format(written=written)
    first = db.begin(TxnMode.READ_WRITE)
    first.execute_sql(sql)
    db.execute_sql(other)
    if conflicts:
        with pytest.raises(_quivel.QuivelError) as failed:
            first.commit()
        assert "conflict" in str(failed.value)
    else:
        first.commit()
    # The same outcome again, in one order and without the race.
    reference = loaded(Database.new())
    if not conflicts:
        reference.execute_sql(sql)
    reference.execute_sql(other)
    for query in (CONTENTS, CONTENTS.replace(" t", " other")):
        assert rows_of(db.execute_sql(query)) == rows_of(reference.execute_sql(query))
    reference.close()


@pytest.mark.parametrize("statement", list(STATEMENTS))
def test_rolled_back_statement_leaves_the_table(db, statement):
    before = rows_of(db.execute_sql(CONTENTS))
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql(STATEMENTS[statement][0])
    assert rows_of(txn.execute_sql(CONTENTS)) != before
    txn.rollback()
    assert rows_of(db.execute_sql(CONTENTS)) == before
