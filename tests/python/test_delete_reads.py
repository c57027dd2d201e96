"""DELETE over a table with B-tree indexes: whatever columns its filter reads, every removed row takes its index
entries with it.

A DELETE that needs nothing of a removed row but its key, its filter's columns and its index keys may read
only those; one with RETURNING reads rows whole. Each case deletes by a
filter over some columns, then checks the rows left against the rows generated, looks the removed rows up
through both indexes, and stores them again under new ids with the same unique values, which a stale
index entry would refuse. The rows span several of the statement's batches; in memory and on disk.
"""

import pytest

import _quivel

Database = _quivel.database.Database

ROWS = 3_000
SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, u INTEGER UNIQUE, s TEXT, b DOUBLE)",
    "CREATE INDEX t_s ON t (s)",
    "INSERT INTO t SELECT i, CASE WHEN i % 97 = 0 THEN NULL ELSE i % 50 END, i * 3, "
    "CASE WHEN i % 89 = 0 THEN NULL ELSE 'row ' || CAST(i AS TEXT) END, (i % 7) / 7.0 "
    f"FROM generate_series(0, {ROWS - 1}) AS g(i)",
]
MOVED = 100_000  # the removed rows come back under id + MOVED


def generated():
    rows = []
    for i in range(ROWS):
        a = None if i % 97 == 0 else i % 50
        s = None if i % 89 == 0 else f"row {i}"
        rows.append((i, a, i * 3, s, (i % 7) / 7.0))
    return rows


# The statement and which generated rows it removes.
CASES = {
    "key column": ("DELETE FROM t WHERE id % 10 = 7", lambda r: r[0] % 10 == 7),
    "plain column, NULLs kept": ("DELETE FROM t WHERE a = 3", lambda r: r[1] == 3),
    "indexed column": ("DELETE FROM t WHERE s LIKE 'row 1%'", lambda r: r[3] is not None and r[3].startswith("row 1")),
    "two columns": ("DELETE FROM t WHERE b > 0.5 AND a < 10",
                    lambda r: r[4] > 0.5 and r[1] is not None and r[1] < 10),
    "NULL test": ("DELETE FROM t WHERE a IS NULL", lambda r: r[1] is None),
    "no filter": ("DELETE FROM t", lambda r: True),
    "RETURNING": ("DELETE FROM t WHERE id % 10 = 7 RETURNING id, u, s", lambda r: r[0] % 10 == 7),
}


def rows_of(result):
    return [tuple(row.values()) for row in result] if isinstance(result, list) else result


def literal(value):
    if value is None:
        return "NULL"
    return f"'{value}'" if isinstance(value, str) else repr(value)


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    database = Database.new() if request.param == "memory" else Database.open(str(tmp_path / "db"))
    for statement in SCHEMA:
        database.execute_sql(statement)
    yield database
    database.close()


@pytest.mark.parametrize("case", list(CASES))
def test_removed_rows_leave_no_index_entry(db, case):
    sql, removes = CASES[case]
    removed = [r for r in generated() if removes(r)]
    kept = [r for r in generated() if not removes(r)]
    answer = rows_of(db.execute_sql(sql))
    if "RETURNING" in sql:
        assert answer == [(r[0], r[2], r[3]) for r in removed]
    else:
        assert answer == len(removed)
    assert rows_of(db.execute_sql("SELECT id, a, u, s, b FROM t ORDER BY id")) == kept
    for r in removed[:: max(1, len(removed) // 40)]:
        assert rows_of(db.execute_sql(f"SELECT id FROM t WHERE u = {r[2]}")) == []
        if r[3] is not None:
            assert rows_of(db.execute_sql(f"SELECT id FROM t WHERE s = '{r[3]}'")) == []
    # Stale entries of the unique index would refuse the same values under other ids.
    for at in range(0, len(removed), 500):
        values = ", ".join(f"({r[0] + MOVED}, {literal(r[1])}, {r[2]}, {literal(r[3])}, {r[4]!r})"
                           for r in removed[at:at + 500])
        db.execute_sql(f"INSERT INTO t VALUES {values}")
    assert rows_of(db.execute_sql("SELECT count(*) FROM t")) == [(ROWS,)]
    for r in removed[:: max(1, len(removed) // 40)]:
        assert rows_of(db.execute_sql(f"SELECT id FROM t WHERE u = {r[2]}")) == [(r[0] + MOVED,)]
        if r[3] is not None:
            assert rows_of(db.execute_sql(f"SELECT id FROM t WHERE s = '{r[3]}'")) == [(r[0] + MOVED,)]
