"""A transaction held open across statements that rewrite or remove every row of a large table,
in memory or on disk, reads the table as it was when it began, and the rows it no longer needs go
once it ends."""

import pytest

import _quivel
from conftest import SANITIZED

Database = _quivel.database.Database

ROWS = 100_000
ROW = "(x.i * 1000 + y.j)"
CREATE = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, s TEXT)"


def load(rows):
    """Rows 1 to `rows`, a multiple of 1000, in one statement."""
    return (f"INSERT INTO t SELECT {ROW}, {ROW} % 1000, {ROW} * 0.5, substr('abcdefghijklmnopqrstuvwxyzabcdefgh', 1, "
            f"10 + {ROW} % 21) FROM generate_series(0, {rows // 1000 - 1}) AS x (i), generate_series(1, 1000) AS y (j)")


SUMMARY = "SELECT count(*), sum(a), sum(b), sum(length(s)) FROM t"
SAMPLE = "SELECT id, a, b, s FROM t WHERE id IN (1, 777, 50000, 99999, 100000) ORDER BY id"


# On disk the first change is flushed to a table while the reader still reads the versions it
# replaced, and the second lies in the memtable over it.
@pytest.fixture(params=["memory", "disk"])
def store(request):
    return request.param


@pytest.fixture
def loaded(store, tmp_path):
    db = Database.new() if store == "memory" else Database.open(str(tmp_path / "db"))
    db.execute_sql(CREATE)
    db.execute_sql(load(ROWS))
    yield db
    db.close()


@pytest.mark.parametrize("change", [
    "UPDATE t SET a = a + 1, s = s || '!'",
    "UPDATE t SET b = b * 2 WHERE id % 2 = 0",
    "DELETE FROM t",
])
def test_a_held_transaction_reads_every_old_row_across_a_large_statement(loaded, store, change):
    before = (loaded.execute_sql(SUMMARY), loaded.execute_sql(SAMPLE))
    reader = loaded.begin()
    assert (reader.execute_sql(SUMMARY), reader.execute_sql(SAMPLE)) == before
    loaded.execute_sql(change)
    if store == "disk":
        loaded.flush()
    after = (loaded.execute_sql(SUMMARY), loaded.execute_sql(SAMPLE))
    assert after != before
    # Twice over, so that the store has rewritten rows the reader still sees.
    loaded.execute_sql(change)
    assert (reader.execute_sql(SUMMARY), reader.execute_sql(SAMPLE)) == before
    reader.commit()
    loaded.execute_sql("CREATE TABLE other (k INTEGER)")  # a commit after the reader is gone
    twice = (loaded.execute_sql(SUMMARY), loaded.execute_sql(SAMPLE))
    assert twice != before
    fresh = loaded.begin()
    assert (fresh.execute_sql(SUMMARY), fresh.execute_sql(SAMPLE)) == twice
    fresh.commit()


# A million rows take some seconds here, and minutes under the sanitizers, which run the tests
# above at a tenth of the size.
@pytest.mark.skipif(SANITIZED, reason="a million rows under the sanitizers take minutes")
def test_a_held_transaction_reads_every_old_row_across_an_update_of_a_million(store, tmp_path):
    rows = 1_000_000
    db = Database.new() if store == "memory" else Database.open(str(tmp_path / "db"))
    db.execute_sql(CREATE)
    db.execute_sql(load(rows))
    sample = "SELECT id, a, b, s FROM t WHERE id IN (1, 777, 500000, 999999, 1000000) ORDER BY id"
    totals = "SELECT count(*) AS n, sum(a) AS a, sum(length(s)) AS chars FROM t"
    before = (db.execute_sql(SUMMARY), db.execute_sql(sample))
    [counts] = db.execute_sql(totals)
    assert counts["n"] == rows
    reader = db.begin()
    assert (reader.execute_sql(SUMMARY), reader.execute_sql(sample)) == before
    db.execute_sql("UPDATE t SET a = a + 1, s = s || '!'")
    assert db.execute_sql(totals) == [{"n": rows, "a": counts["a"] + rows, "chars": counts["chars"] + rows}]
    assert (reader.execute_sql(SUMMARY), reader.execute_sql(sample)) == before
    reader.commit()
    db.close()
