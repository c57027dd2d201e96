"""Joins whose right side is a table function of constant arguments, against the same join run per left row.

Such a right side gives the same rows for every left row, and is run once with the joined rows made as they
are pulled. Each case is written twice: as it stands, and with the right side's arguments reading the left
row (`+ 0 * h`), which runs the right side again for every left row. Both must answer alike: the rows in
order, or the error's code and message.
"""

import pytest

import _quivel

Database = _quivel.database.Database


def outcome(db, sql):
    try:
        return ("ok", [tuple(row.values()) for row in db.execute_sql(sql)])
    except _quivel.QuivelError as error:
        return ("error", error.code, str(error))


# Each right side's `{r}` stands for "" in the constant form and for " + 0 * h" in the per-row one.
CASES = {
    "cross join in order": "SELECT h, l FROM generate_series(0, 4) AS a(h), generate_series(10, 12{r}) AS b(l)",
    "CROSS JOIN": "SELECT h, l FROM generate_series(0, 3) AS a(h) CROSS JOIN generate_series(1, 2{r}) AS b(l)",
    "unnest of a constant array": "SELECT h, l FROM generate_series(0, 2) AS a(h), unnest(ARRAY[7, 8, 9{r}]) AS b(l)",
    "empty right side": "SELECT h, l FROM generate_series(0, 2) AS a(h), generate_series(1, 0{r}) AS b(l)",
    "right side fails": "SELECT h, l FROM generate_series(0, 2) AS a(h), generate_series(0, 1 / (0{r})) AS b(l)",
    "right side would fail over no left rows":
        "SELECT h, l FROM generate_series(1, 0) AS a(h), generate_series(0, 1 / (0{r})) AS b(l)",
    "three series": "SELECT h, l, m FROM generate_series(0, 2) AS a(h), generate_series(0, 1{r}) AS b(l), "
                    "generate_series(5, 6) AS c(m)",
    "WHERE fails part-way": "SELECT h, l FROM generate_series(0, 99) AS a(h), generate_series(0, 99{r}) AS b(l) "
                            "WHERE CASE WHEN h = 70 AND l = 3 THEN 1 / 0 ELSE 1 END > 0",
    "LIMIT stops early": "SELECT h, l FROM generate_series(0, 999) AS a(h), generate_series(0, 99{r}) AS b(l) LIMIT 5",
    "aggregate over a large product": "SELECT count(*), sum(h * 1000 + l), min(l), max(h) FROM "
                                      "generate_series(0, 299) AS a(h), generate_series(0, 999{r}) AS b(l) "
                                      "WHERE (h + l) % 7 <> 0",
    "ORDER BY the right side first": "SELECT h, l FROM generate_series(0, 3) AS a(h), generate_series(0, 2{r}) AS b(l) "
                                     "ORDER BY l, h DESC",
    "inside a correlated subquery": "SELECT x, (SELECT count(*) FROM generate_series(0, x) AS a(h), "
                                    "generate_series(0, 2{r}) AS b(l)) FROM generate_series(0, 3) AS g(x)",
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_constant_right_side_answers_as_one_run_per_left_row_does(case):
    db = Database.new()
    sql = CASES[case]
    per_row = sql.format(r=" + 0 * h").replace(", generate_series(", ", LATERAL generate_series(").replace(
        ", unnest(", ", LATERAL unnest(").replace("CROSS JOIN generate_series(", "CROSS JOIN LATERAL generate_series(")
    assert outcome(db, sql.format(r="")) == outcome(db, per_row)


def test_answers_are_the_expected_ones():
    db = Database.new()
    assert outcome(db, CASES["cross join in order"].format(r="")) == (
        "ok", [(h, l) for h in range(5) for l in range(10, 13)])
    assert outcome(db, CASES["right side would fail over no left rows"].format(r="")) == ("ok", [])
    assert "division by zero" in outcome(db, CASES["right side fails"].format(r=""))[2].lower()
    assert "division by zero" in outcome(db, CASES["WHERE fails part-way"].format(r=""))[2].lower()
    assert outcome(db, CASES["inside a correlated subquery"].format(r="")) == (
        "ok", [(x, 3 * (x + 1)) for x in range(4)])
    kept = [(h, l) for h in range(300) for l in range(1000) if (h + l) % 7 != 0]
    assert outcome(db, CASES["aggregate over a large product"].format(r="")) == (
        "ok", [(len(kept), sum(h * 1000 + l for h, l in kept), 0, 299)])


def test_insert_from_a_product_of_series_loads_every_row():
    """The load a benchmark runs: a SELECT list over a filtered product of two series, into a keyed table."""
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    rows = 123_457
    assert db.execute_sql(
        "INSERT INTO t SELECT hi * 1000 + lo, (hi * 1000 + lo) % 997, substr('abcdefghij', 1 + lo % 10, 3) "
        f"FROM generate_series(0, 123) AS h(hi), generate_series(0, 999) AS l(lo) WHERE hi * 1000 + lo < {rows}"
    ) == rows
    ids = range(rows)
    cut = ["abcdefghij"[i % 1000 % 10:i % 1000 % 10 + 3] for i in ids]
    assert outcome(db, "SELECT count(*), sum(id), sum(a), min(s), max(s), sum(length(s)) FROM t") == (
        "ok", [(rows, sum(ids), sum(i % 997 for i in ids), min(cut), max(cut), sum(map(len, cut)))])
