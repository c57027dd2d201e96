"""Filters and assigned values over plain columns and constants, in WHERE of SELECT, UPDATE and DELETE and as
projected values: the rows each keeps and the first error each raises, NULLs, the integer edges, division by
zero and mixed numeric kinds included. One table of cases holds for all three statements: SELECT returns the
rows, UPDATE marks exactly those, DELETE leaves the others, and a failing filter fails all three alike and
changes nothing."""

import pytest

import _quivel

Database = _quivel.database.Database

CREATE = "CREATE TABLE w (id INTEGER PRIMARY KEY, i INTEGER, g BIGINT, d DOUBLE, s TEXT, f BOOLEAN, m INTEGER)"
# Row 2 is NULL throughout; rows 3 and 4 hold the edges of each integer width; row 6 a BIGINT and a DOUBLE
# that differ only beyond the 53 bits of a double.
ROWS = ("INSERT INTO w VALUES (1, 7, 5, 2.5, 'abc', TRUE, 0), (2, NULL, NULL, NULL, NULL, NULL, 0), "
        "(3, 2147483647, 9223372036854775807, CAST('1e308' AS DOUBLE), 'b', FALSE, 0), "
        "(4, -2147483647 - 1, -9223372036854775807 - 1, -1.5, '', TRUE, 0), (5, 0, 0, 0.0, 'a', FALSE, 0), "
        "(6, 13, 9007199254740993, 9007199254740992.0, 'ab', NULL, 0)")
IDS = [1, 2, 3, 4, 5, 6]
OVERFLOW = "error[QUIVEL-E999]: evaluation error: integer overflow"
DIVISION_BY_ZERO = "error[QUIVEL-E999]: evaluation error: division by zero"
INF = float("inf")

# (filter, the ids of the rows it keeps or the first error)
FILTERS = [
    ('i % 10 = 3', [6]),
    ('i % 10 = 7', [1, 3]),
    ('g % 10 = 5', [1]),
    ('i < 5', [4, 5]),
    ('i BETWEEN 0 AND 10', [1, 5]),
    ('i NOT BETWEEN 0 AND 10', [3, 4, 6]),
    ('d BETWEEN -2 AND 3', [1, 4, 5]),
    ("s BETWEEN 'a' AND 'ab'", [5, 6]),
    ('i + 1 > 0', OVERFLOW),
    ('i - 1 < 0', OVERFLOW),
    ('i * 2 = 0', OVERFLOW),
    ('i * i > 0', OVERFLOW),
    ('i / 0 = 1', DIVISION_BY_ZERO),
    ('i % 0 = 1', DIVISION_BY_ZERO),
    ('i / -1 > 0', OVERFLOW),
    ('i % -1 = 0', OVERFLOW),
    ('g + 1 > 0', OVERFLOW),
    ('g - 1 < 0', OVERFLOW),
    ('g * -1 > 0', OVERFLOW),
    ('g / -1 > 0', OVERFLOW),
    ('-i > 0', OVERFLOW),
    ('-g < 0', OVERFLOW),
    ('-d < 0', [1, 3, 6]),
    ('i + g > 0', OVERFLOW),
    ('i * g < 0', OVERFLOW),
    ('d + 1 > 2', [1, 3, 6]),
    ('d / 0 > 1', DIVISION_BY_ZERO),
    ('d * d > 0', [1, 3, 4, 6]),
    ('i < d', [3, 4, 6]),
    ('g = d', [5]),
    ('g > d', [1, 6]),
    ('i = 7.0', [1]),
    ('g = 9007199254740992', []),
    ('d = 9007199254740993', []),
    ("s = 'abc'", [1]),
    ("s < 'b'", [1, 4, 5, 6]),
    ("s >= ''", [1, 3, 4, 5, 6]),
    ('f = TRUE', [1, 4]),
    ('f < TRUE', [3, 5]),
    ('f AND i > 0', [1]),
    ('f OR i > 0', [1, 3, 4, 6]),
    ('NOT f', [3, 5]),
    ('f AND NULL', []),
    ('NULL OR f', [1, 4]),
    ('NOT (i > 0)', [4, 5]),
    ('f IS NULL', [2, 6]),
    ('s IS NOT NULL', [1, 3, 4, 5, 6]),
    ('i + 1 IS NULL', OVERFLOW),
    ("i > 0 AND s = 'a'", []),
    ('i > 0 OR g / 0 = 1', DIVISION_BY_ZERO),
    ('f AND i / 0 = 1', DIVISION_BY_ZERO),
    ('i IN (0, 7, NULL)', [1, 5]),
    ('i NOT IN (1, 2)', [1, 3, 4, 5, 6]),
    ('i IN (7, 1 / 0)', DIVISION_BY_ZERO),
    ('i IN (1 / 0, 7)', DIVISION_BY_ZERO),
    ("s IN ('a', 'abc')", [1, 5]),
    ('d IN (2.5, 0)', [1, 5]),
    ('i % 10 = 3 AND d > 0', [6]),
    ('1 / 0 = 1', DIVISION_BY_ZERO),
    ('1 = 1', [1, 2, 3, 4, 5, 6]),
    ('NULL = 1', []),
    ('i + NULL > 0', []),
    ('i = NULL', []),
    ('(i > 0) = (g > 0)', [1, 3, 4, 5, 6]),
    ('i BETWEEN 10 AND 0', []),
    ('i BETWEEN 0 AND 1 / 0', DIVISION_BY_ZERO),
    ('abs(i) > 5', [1, 3, 4, 6]),
    ('i + abs(-3) > 5', OVERFLOW),
    ('CAST(s AS INTEGER) > 0', 'error[QUIVEL-E004]: cannot cast Text to INTEGER: invalid integer text'),
    ("i > CAST('5' AS INTEGER)", [1, 3, 6]),
    ('i << 2 > 0', OVERFLOW),
    ('i | 1 = 7', [1]),
    ("s || 'x' = 'ax'", [5]),
    ("s LIKE 'a%'", [1, 5, 6]),
    ("d > CAST('1e308' AS DOUBLE) * 10", []),
    ('i / (i - 7) > 0 OR g + 1 > 0', DIVISION_BY_ZERO),
    ('g * 2 > 0 OR i / (5 - id) > 0', OVERFLOW),
    ('g + 1 > 0 AND i / 0 = 1', DIVISION_BY_ZERO),
    ('i IN (g, 13)', [5, 6]),
    ('g IN (i, 9007199254740993)', [5, 6]),
    ('d IN (g, 0)', [5]),
]

# (expression, its values over the rows in id order or the first error)
VALUES = [
    ('i + 1', OVERFLOW),
    ('i - 1', OVERFLOW),
    ('i * 2', OVERFLOW),
    ('i / 2', [3, None, 1073741823, -1073741824, 0, 6]),
    ('i % 3', [1, None, 1, -2, 0, 1]),
    ('-i', OVERFLOW),
    ('i + g', OVERFLOW),
    ('g + 1', OVERFLOW),
    ('g * 2', OVERFLOW),
    ('d + 1', [3.5, None, 1e+308, -0.5, 1.0, 9007199254740992.0]),
    ('d * i', [17.5, None, INF, 3221225472.0, 0.0, 1.170935903116329e+17]),
    ('d / 2', [1.25, None, 5e+307, -0.75, 0.0, 4503599627370496.0]),
    ('i / 0', DIVISION_BY_ZERO),
    ('d / 0', DIVISION_BY_ZERO),
    ('i + 1.5', [8.5, None, 2147483648.5, -2147483646.5, 1.5, 14.5]),
    ('i < d', [False, None, True, True, False, True]),
    ('i % 10 = 3', [False, None, False, False, False, True]),
    ('f AND i > 0', [True, None, False, False, False, None]),
    ('NOT f', [False, None, True, False, True, None]),
    ('i IN (7, 13)', [True, None, False, False, False, True]),
    ("s = 'ab'", [False, None, False, False, False, True]),
    ('i BETWEEN 0 AND 10', [True, None, False, False, True, False]),
    ('i IS NULL', [False, True, False, False, False, False]),
    ('g - d', [2.5, None, -1e+308, -9.223372036854776e+18, 0.0, 0.0]),
    ('i * g', OVERFLOW),
]


@pytest.fixture
def w():
    db = Database.new()
    db.execute_sql(CREATE)
    db.execute_sql(ROWS)
    yield db
    db.close()


def outcome(db, sql):
    try:
        return db.execute_sql(sql)
    except _quivel.QuivelError as err:
        return str(err)


def ids(db, sql):
    return [next(iter(row.values())) for row in db.execute_sql(sql)]


@pytest.mark.parametrize("condition, want", FILTERS, ids=[c for c, _ in FILTERS])
def test_select_keeps_the_rows_or_raises_the_first_error(w, condition, want):
    got = outcome(w, f"SELECT id FROM w WHERE {condition} ORDER BY id")
    assert (got if isinstance(got, str) else [next(iter(row.values())) for row in got]) == want


@pytest.mark.parametrize("condition, want", FILTERS, ids=[c for c, _ in FILTERS])
def test_update_marks_the_same_rows_or_fails_alike(w, condition, want):
    got = outcome(w, f"UPDATE w SET m = m + 1 WHERE {condition}")
    marked = ids(w, "SELECT id FROM w WHERE m = 1 ORDER BY id")
    if isinstance(want, str):
        assert (got, marked) == (want, [])
    else:
        assert marked == want


@pytest.mark.parametrize("condition, want", FILTERS, ids=[c for c, _ in FILTERS])
def test_delete_leaves_the_other_rows_or_fails_alike(w, condition, want):
    got = outcome(w, f"DELETE FROM w WHERE {condition}")
    left = ids(w, "SELECT id FROM w ORDER BY id")
    if isinstance(want, str):
        assert (got, left) == (want, IDS)
    else:
        assert left == [i for i in IDS if i not in want]


@pytest.mark.parametrize("expr, want", VALUES, ids=[e for e, _ in VALUES])
def test_projected_values(w, expr, want):
    got = outcome(w, f"SELECT {expr} FROM w ORDER BY id")
    assert (got if isinstance(got, str) else [next(iter(row.values())) for row in got]) == want
