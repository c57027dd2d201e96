"""UPDATE and DELETE evaluate every row of a statement at one instant: the filter and the SET list read the same
now() on each row, over many of the statement's batches, whether the rows are rewritten in place or with their
index entries, in memory and on disk."""

import pytest

import _quivel

Database = _quivel.database.Database

ROWS = 3_000


def rows_of(result):
    return [tuple(row.values()) for row in result] if isinstance(result, list) else result


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    database = Database.new() if request.param == "memory" else Database.open(str(tmp_path / "db"))
    database.execute_sql("CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER, ts TIMESTAMP, seen TIMESTAMP)")
    database.execute_sql("CREATE INDEX e_k ON e (k)")
    database.execute_sql(f"INSERT INTO e SELECT i, i, NULL, NULL FROM generate_series(0, {ROWS - 1}) AS g(i)")
    yield database
    database.close()


# The statement, and how many rows it changes.
CASES = {
    "in place": ("UPDATE e SET ts = now(), seen = current_timestamp WHERE id % 3 <> 0 AND now() IS NOT NULL",
                 ROWS - ROWS // 3),
    "with index entries": ("UPDATE e SET k = k + 1, ts = now(), seen = now() WHERE now() >= current_timestamp",
                           ROWS),
}


@pytest.mark.parametrize("case", list(CASES))
def test_an_update_reads_one_instant(db, case):
    sql, changed = CASES[case]
    assert rows_of(db.execute_sql(sql)) == changed
    assert rows_of(db.execute_sql("SELECT count(*), count(DISTINCT ts), count(DISTINCT seen) FROM e "
                                  "WHERE ts IS NOT NULL")) == [(changed, 1, 1)]
    assert rows_of(db.execute_sql("SELECT count(*) FROM e WHERE ts IS NOT NULL AND ts <> seen")) == [(0,)]
    # A later statement reads a later instant, and a DELETE filtering on it removes each row it is TRUE on.
    assert rows_of(db.execute_sql("DELETE FROM e WHERE ts < now() OR ts IS NULL AND now() IS NOT NULL")) == ROWS
    assert rows_of(db.execute_sql("SELECT count(*) FROM e")) == [(0,)]
