"""Index entries of many new rows at once: the rows of one statement whose values ascend go in as one run.

Whatever road a statement's entries take, the outcome is the one of inserting row by row: the same error
for a value taken by a stored row or by an earlier row of the statement, none where no value is taken, and
entries that later lookups and later statements find.
"""

import pytest

import _quivel

QuivelError = _quivel.QuivelError

SCHEMA = "CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER UNIQUE, w TEXT UNIQUE, x INTEGER)"
# Stored rows at even ids up to 198, u at ten times the id, w from 'w1000' to 'w1198'.
SEED = "INSERT INTO t SELECT 2 * i, 20 * i, 'w' || CAST(1000 + 2 * i AS TEXT), i FROM generate_series(0, 99) AS g(i)"


def series(first, last, ident="i", u="10 * i + 5", w="'n' || CAST(i AS TEXT)"):
    return f"INSERT INTO t SELECT {ident}, {u}, {w}, 0 FROM generate_series({first}, {last}) AS g(i)"


# (name, statement, a text of the error, or None)
CASES = [
    ("new ids past the stored ones", series(1000, 4999), None),
    ("odd ids and values between the stored ones", series(0, 98, ident="2 * i + 1", u="20 * i + 5",
                                                          w="'w' || CAST(1001 + 2 * i AS TEXT)"), None),
    ("values in descending order", series(1000, 1999, u="-i"), None),
    ("NULLs in a unique column", series(1000, 1999, u="CASE WHEN i % 3 = 0 THEN NULL ELSE 10 * i END"), None),
    ("rows as VALUES", "INSERT INTO t VALUES " + ", ".join(f"({i}, {i * 7 + 3}, 'v{i}', 1)"
                                                          for i in range(1001, 1301, 2)), None),
    ("a stored id", series(198, 400), "PRIMARY KEY"),
    ("a stored value of the unique column", series(1000, 1999, u="CASE WHEN i = 1500 THEN 40 ELSE 10 * i END"),
     "UNIQUE"),
    ("a value taken by an earlier row", series(1000, 1999, u="CASE WHEN i = 1999 THEN 10000 ELSE 10 * i END"),
     "UNIQUE"),
    ("a stored value of the second unique column",
     series(1000, 1999, w="CASE WHEN i = 1700 THEN 'w1004' ELSE 'n' || CAST(i AS TEXT) END"), "UNIQUE"),
]


def contents(db):
    return db.execute_sql("SELECT count(*) AS n, sum(id) AS ids, sum(u) AS us, count(DISTINCT w) AS ws FROM t")


@pytest.mark.parametrize("name,statement,error", CASES, ids=[c[0] for c in CASES])
def test_a_statement_of_many_rows_keeps_its_indexes_whole(db, name, statement, error):
    db.execute_sql(SCHEMA)
    db.execute_sql(SEED)
    before = contents(db)
    if error is not None:
        with pytest.raises(QuivelError, match=error):
            db.execute_sql(statement)
        assert contents(db) == before
        return
    db.execute_sql(statement)
    rows = db.execute_sql("SELECT id, u, w FROM t ORDER BY id")
    # Each row is found again through each index, and each index refuses its values a second time.
    for row in rows[:: max(1, len(rows) // 40)]:
        assert db.execute_sql(f"SELECT id FROM t WHERE id = {row['id']}") == [{"id": row["id"]}]
        assert db.execute_sql(f"SELECT id FROM t WHERE w = '{row['w']}'") == [{"id": row["id"]}]
        with pytest.raises(QuivelError, match="UNIQUE"):
            db.execute_sql(f"INSERT INTO t VALUES (-1, NULL, '{row['w']}', 0)")
        if row["u"] is not None:
            assert db.execute_sql(f"SELECT id FROM t WHERE u = {row['u']}") == [{"id": row["id"]}]
            with pytest.raises(QuivelError, match="UNIQUE"):
                db.execute_sql(f"INSERT INTO t VALUES (-1, {row['u']}, 'fresh', 0)")
    distinct = db.execute_sql("SELECT count(DISTINCT u) AS n FROM t")[0]["n"]
    assert db.execute_sql("SELECT count(u) AS n FROM t") == [{"n": distinct}]
    assert contents(db)[0]["n"] == len(rows)
