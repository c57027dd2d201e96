"""UPDATE … WHERE over a table's own row: the filter reads only its columns as the rows are read, and only the
rows it keeps are read whole.

Each case changes the rows a filter picks over several of the statement's batches, then checks every row against
the rows generated and looks changed and unchanged rows up through the table's indexes; a statement that fails
does so with the error of the first row that fails, row by row, and changes nothing. In memory and on disk.
"""

import pytest

# The table, its rows and the store each case runs on are those of the DELETE cases.
from test_delete_reads import db, generated, rows_of  # noqa: F401 - db is the shared fixture


# The statement, which generated rows it changes and how.
CASES = {
    "key column": ("UPDATE t SET b = b + 1 WHERE id % 10 = 3", lambda r: r[0] % 10 == 3,
                   lambda r: (r[0], r[1], r[2], r[3], r[4] + 1)),
    "NULLs kept out": ("UPDATE t SET a = a + 100 WHERE a = 7", lambda r: r[1] == 7,
                       lambda r: (r[0], r[1] + 100, r[2], r[3], r[4])),
    "indexed text": ("UPDATE t SET s = s || '!' WHERE s LIKE 'row 2%'",
                     lambda r: r[3] is not None and r[3].startswith("row 2"),
                     lambda r: (r[0], r[1], r[2], r[3] + "!", r[4])),
    "unique column assigned": ("UPDATE t SET u = u + 1 WHERE b > 0.8 AND a < 20",
                               lambda r: r[4] > 0.8 and r[1] is not None and r[1] < 20,
                               lambda r: (r[0], r[1], r[2] + 1, r[3], r[4])),
    "NULL test": ("UPDATE t SET a = 0 WHERE a IS NULL", lambda r: r[1] is None,
                  lambda r: (r[0], 0, r[2], r[3], r[4])),
    "filter over the assigned column": ("UPDATE t SET a = a * 2 WHERE a > 40", lambda r: r[1] is not None and r[1] > 40,
                                        lambda r: (r[0], r[1] * 2, r[2], r[3], r[4])),
    "every row kept": ("UPDATE t SET a = coalesce(a, 0) + 1 WHERE id >= 0", lambda r: True,
                       lambda r: (r[0], (0 if r[1] is None else r[1]) + 1, r[2], r[3], r[4])),
    "RETURNING": ("UPDATE t SET b = 2.0 WHERE id % 100 = 42 RETURNING id, b", lambda r: r[0] % 100 == 42,
                  lambda r: (r[0], r[1], r[2], r[3], 2.0)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_filtered_update_changes_exactly_its_rows(db, case):
    sql, picks, change = CASES[case]
    expected = [change(r) if picks(r) else r for r in generated()]
    answer = rows_of(db.execute_sql(sql))
    changed = [row for row, r in zip(expected, generated()) if picks(r)]
    if "RETURNING" in sql:
        assert answer == [(row[0], row[4]) for row in changed]
    else:
        assert answer == len(changed)
    assert rows_of(db.execute_sql("SELECT id, a, u, s, b FROM t ORDER BY id")) == expected
    # The indexes follow the changed columns and keep the unchanged ones.
    for row in expected[::97]:
        assert rows_of(db.execute_sql(f"SELECT id FROM t WHERE u = {row[2]}")) == [(row[0],)]
        if row[3] is not None:
            assert rows_of(db.execute_sql(f"SELECT id FROM t WHERE s = '{row[3]}'")) == [(row[0],)]


def test_failing_statement_changes_nothing(db):
    # The kept row 1's SET fails before row 3's filter divides by zero; without it the filter fails.
    with pytest.raises(Exception) as refused:
        db.execute_sql("UPDATE t SET a = CAST(s AS INTEGER) WHERE 10 / (id - 3) <> 0")
    assert "cannot cast" in str(refused.value)
    with pytest.raises(Exception, match="division by zero"):
        db.execute_sql("UPDATE t SET b = 0 WHERE 10 / (id - 2000) <> 0")
    assert rows_of(db.execute_sql("SELECT id, a, u, s, b FROM t ORDER BY id")) == generated()
