"""SELECT lists and WHERE filters over many rows run as programs, against the same expressions left to the tree.

Wrapped in `coalesce(..., NULL)` a column is evaluated by walking its tree; bare, a column of plain arithmetic,
comparisons and substr runs as a program once the rows are many, and hands a row it cannot decide (a NULL
mix, an overflow, a zero divisor, a value of another kind) back to the tree. Both must answer alike: every
value of every row, or the error of the first row that fails. A filter over rows the query has made (a
series, a join) runs the same way.
"""

import pytest

import _quivel

Database = _quivel.database.Database

SOURCE = (
    "(SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE i * 3 - 50 END AS a, "
    "CASE WHEN i % 5 = 0 THEN NULL ELSE i / 4.0 END AS b, "
    "CASE WHEN i % 9 = 0 THEN NULL ELSE substr('abcdefghijklmnop', 1 + i % 11, 1 + i % 6) END AS s, "
    "CAST(i AS BIGINT) * 1000000000 AS big FROM generate_series(0, 199) AS g(i)) AS r"
)

COLUMNS = {
    "arithmetic": "i * 1000 + a",
    "modulo and comparison": "(a % 10 = 3) OR (i > 150)",
    "double": "b * 2 + a",
    "substr with computed bounds": "substr(s, 1 + i % 3, 2 + a % 4)",
    "substr of a literal": "substr('the quick brown fox', 1 + i % 17, 3)",
    "between and IN": "a BETWEEN -10 AND 100 AND i IN (3, 7, 11, a)",
    "IS NULL": "(s IS NULL) = (a IS NULL)",
    "bigint overflow at some rows": "big * 4000000000",
    "zero divisor at one row": "1000 / (i - 123)",
    "integer overflow at the last rows": "(i + 2147483448) + a",
}


def answer(db, sql):
    try:
        return ("ok", [tuple(row.values()) for row in db.execute_sql(sql)])
    except _quivel.QuivelError as error:
        return ("error", error.code, str(error))


def programmed_and_walked(db, template, expr):
    """`template` with the expression bare, then wrapped for the tree: the two answers."""
    return answer(db, template.format(expr)), answer(db, template.format(f"coalesce({expr}, NULL)"))


@pytest.mark.parametrize("case", list(COLUMNS))
def test_a_programmed_column_answers_as_the_tree_does(case):
    programmed, walked = programmed_and_walked(Database.new(), f"SELECT i, {{}} FROM {SOURCE}", COLUMNS[case])
    assert programmed == walked
    assert len(programmed[1]) == 200 or programmed[0] == "error"


def test_errors_and_values_are_the_expected_ones():
    db = Database.new()
    assert "division by zero" in answer(db, f"SELECT {COLUMNS['zero divisor at one row']} FROM {SOURCE}")[2].lower()
    assert answer(db, f"SELECT {COLUMNS['bigint overflow at some rows']} FROM {SOURCE}")[0] == "error"
    rows = answer(db, f"SELECT i, {COLUMNS['substr of a literal']}, {COLUMNS['arithmetic']} FROM {SOURCE}")[1]
    text = "the quick brown fox"
    expected_a = [None if i % 7 == 0 else i * 3 - 50 for i in range(200)]
    assert rows == [(i, text[i % 17:i % 17 + 3], None if expected_a[i] is None else i * 1000 + expected_a[i])
                    for i in range(200)]


def test_insert_select_writes_the_programmed_values():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y TEXT)")
    assert db.execute_sql(f"INSERT INTO t SELECT i, i * 1000 + a, substr(s, 1 + i % 3, 2) FROM {SOURCE}") == 200
    assert answer(db, "SELECT id, x, y FROM t ORDER BY id") == answer(
        db, f"SELECT i, coalesce(i * 1000 + a, NULL), coalesce(substr(s, 1 + i % 3, 2), NULL) FROM {SOURCE} ORDER BY i")


FILTERS = {
    "modulo and comparison": "(a % 10 = 3) OR (i > 150)",
    "between and IN": "a BETWEEN -10 AND 100 AND i IN (3, 7, 11, a)",
    "IS NULL": "(s IS NULL) = (a IS NULL)",
    "NULL decides nothing": "a > 0 AND b < 30",
    "text comparison over substr": "substr(s, 1, 2) < 'de'",
    "zero divisor at one row": "1000 / (i - 123) > 3",
    "overflow after many rows": "(i + 2147483600) > a",
    "not a truth at some rows": "CASE WHEN i < 190 THEN a > 0 ELSE NULL END",
}


@pytest.mark.parametrize("case", list(FILTERS))
def test_a_programmed_filter_keeps_what_the_tree_keeps(case):
    programmed, walked = programmed_and_walked(Database.new(), f"SELECT i, a, s FROM {SOURCE} WHERE {{}}", FILTERS[case])
    assert programmed == walked
    if case == "NULL decides nothing":
        assert [r[0] for r in programmed[1]] == [i for i in range(200) if i % 7 and i % 5 and i * 3 - 50 > 0
                                                 and i / 4.0 < 30]
