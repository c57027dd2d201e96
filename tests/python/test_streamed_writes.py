"""Large INSERT ... SELECT, UPDATE and DELETE statements: results, errors and what a failure leaves behind.

A plain INSERT takes its rows in batches; into a table whose foreign key references the table itself the
same statement's rows go in one batch. Each case runs on both twins (the twin's reference column is always
NULL, so its key never fails), with the same names, and the answers must agree: the count or RETURNING
rows, the error's code and message, and the table afterwards (a failed statement leaves nothing). The rows
run to several thousand, so that a violation at the first, a middle or the last row falls in different
batches, and two violations in one statement must yield the one the statement meets first.
"""

import pytest

import _quivel

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode

ROWS = 9_000
MIDDLE = 4_500
SCHEMA = [
    "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, u INTEGER UNIQUE, v INTEGER UNIQUE, "
    "p_id INTEGER REFERENCES p (id), s TEXT, up INTEGER{}, CHECK (a >= 0))",
    "INSERT INTO p SELECT i, 'p' || CAST(i AS TEXT) FROM generate_series(0, 99) AS g(i)",
    "INSERT INTO t VALUES (-1, 1, -1, -1, 0, 'seed', NULL)",
]
SELF_REFERENCE = " REFERENCES t (id)"
CONTENTS = "SELECT count(*), sum(id), sum(a), sum(u), sum(v), sum(p_id), min(s), max(s) FROM t"


def insert(a="i % 50", u="i", v="i", p_id="i % 100", extra="", first=0):
    """INSERT ... SELECT of ROWS generated rows, each column an expression of the row number i."""
    return (f"INSERT INTO t SELECT i, {a}, {u}, {v}, {p_id}, 'row ' || CAST(i AS TEXT), NULL "
            f"FROM generate_series({first}, {first + ROWS - 1}) AS g(i){extra}")


def at(row, value, otherwise):
    """A column expression that is `value` at row `row` and `otherwise` elsewhere."""
    return f"CASE WHEN i = {row} THEN {value} ELSE {otherwise} END"


def overflow_at(row):
    """An INTEGER expression of i, below 7, that overflows at row `row` alone."""
    return f"(2147483647 + (1 - (i - {row}) * (i - {row}))) % 7"


def arithmetic_insert(u, v):
    """INSERT ... SELECT of ROWS rows whose every column is plain arithmetic or a cut of a literal."""
    return (f"INSERT INTO t SELECT i, i % 50, {u}, {v}, i % 100, substr('abcdefghij', 1 + i % 10, 3), NULL "
            f"FROM generate_series(0, {ROWS - 1}) AS g(i)")


CASES = {
    "plain load": insert(),
    "RETURNING": insert(extra=" RETURNING id, a + u, s"),
    "NULL into NOT NULL, first row": insert(a=at(0, "NULL", "i % 50")),
    "CHECK, middle row": insert(a=at(MIDDLE, "-5", "i % 50")),
    "CHECK, last row": insert(a=at(ROWS - 1, "-5", "i % 50")),
    "FOREIGN KEY, first row": insert(p_id=at(0, "1000", "i % 100")),
    "FOREIGN KEY, middle row": insert(p_id=at(MIDDLE, "1000", "i % 100")),
    "FOREIGN KEY, last row": insert(p_id=at(ROWS - 1, "1000", "i % 100")),
    "primary key against a stored row, first row": insert().replace("SELECT i,", f"SELECT {at(0, -1, 'i')},"),
    "primary key within the statement, last row": insert().replace(
        "SELECT i,", f"SELECT {at(ROWS - 1, 0, 'i')},"),
    "UNIQUE, middle row": insert(u=at(MIDDLE, "-1", "i")),
    "UNIQUE, last row": insert(u=at(ROWS - 1, "0", "i")),
    # The first unique index fails only at the last row, the second one early: the first index is
    # written for every row before the second, so its failure is the statement's.
    "two unique indexes": insert(u=at(ROWS - 1, "0", "i"), v=at(10, "-1", "i")),
    # Every row is checked before any is written: the late CHECK wins over the early duplicate.
    "early duplicate, late CHECK": insert(u=at(3, "-1", "i"), a=at(ROWS - 1, "-5", "i % 50")),
    "early duplicate, late FOREIGN KEY": insert(u=at(3, "-1", "i"), p_id=at(ROWS - 1, "1000", "i % 100")),
    "late duplicate, early NOT NULL": insert(u=at(ROWS - 1, "0", "i"), a=at(1, "NULL", "i % 50")),
}


def rows_of(result):
    return [tuple(row.values()) for row in result] if isinstance(result, list) else result


def outcome(db, sql):
    """What `sql` answers, or its error's code and message."""
    try:
        return ("ok", rows_of(db.execute_sql(sql)))
    except _quivel.QuivelError as error:
        return ("error", error.code, str(error))


def fresh(path, whole):
    db = Database.new() if path is None else Database.open(str(path))
    for statement in SCHEMA:
        db.execute_sql(statement.format(SELF_REFERENCE if whole else ""))
    return db


@pytest.fixture(params=["memory", "disk"])
def twins(request, tmp_path):
    """The schema twice: batched, and whole in one batch (with the reference to itself)."""
    where = request.param == "disk"
    pair = [fresh(tmp_path / "batched" if where else None, False), fresh(tmp_path / "whole" if where else None, True)]
    yield pair
    for db in pair:
        db.close()


def answers_alike(twins, sql):
    """`sql` on both twins: the same answer, which it gives, and the same table afterwards."""
    batched, whole = twins
    expected = outcome(whole, sql)
    assert outcome(batched, sql) == expected
    assert rows_of(batched.execute_sql(CONTENTS)) == rows_of(whole.execute_sql(CONTENTS))
    return expected


@pytest.mark.parametrize("case", list(CASES))
def test_insert_select_answers_as_one_batch_does(twins, case):
    batched, _ = twins
    expected = answers_alike(twins, CASES[case])
    if expected[0] == "error":
        assert rows_of(batched.execute_sql("SELECT count(*) FROM t")) == [(1,)]


def test_violations_fail_as_expected(twins):
    """The cases fail where they should, not merely alike."""
    batched, _ = twins
    assert outcome(batched, CASES["plain load"]) == ("ok", ROWS)
    batched.execute_sql("DELETE FROM t WHERE id >= 0")
    expected = {
        "CHECK, last row": "CHECK",
        "FOREIGN KEY, middle row": "FOREIGN KEY",
        "UNIQUE, last row": "UNIQUE",
        "early duplicate, late CHECK": "CHECK",
        "late duplicate, early NOT NULL": "NOT NULL",
    }
    for case, word in expected.items():
        answer = outcome(batched, CASES[case])
        assert answer[0] == "error" and word in answer[2], (case, answer)
    assert rows_of(batched.execute_sql("SELECT count(*) FROM t")) == [(1,)]


def test_returning_gives_every_row_in_order(twins):
    batched, _ = twins
    answer = rows_of(batched.execute_sql(CASES["RETURNING"]))
    assert answer == [(i, i % 50 + i, f"row {i}") for i in range(ROWS)]


def test_self_reference_across_batches(twins):
    """A row may reference a row the same statement wrote thousands of rows before it, not one after it."""
    answers = []
    for db in twins:
        db.execute_sql("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id))")
        back = outcome(db, "INSERT INTO tree SELECT i, CASE WHEN i < 3000 THEN NULL ELSE i - 3000 END "
                           f"FROM generate_series(0, {ROWS - 1}) AS g(i)")
        forward = outcome(db, f"INSERT INTO tree SELECT i, CASE WHEN i = {ROWS} THEN {ROWS + 4000} ELSE NULL END "
                              f"FROM generate_series({ROWS}, {ROWS + 4000}) AS g(i)")
        answers.append((back, forward, rows_of(db.execute_sql("SELECT count(*), sum(parent) FROM tree"))))
    assert answers[0] == answers[1]
    back, forward, contents = answers[0]
    assert back == ("ok", ROWS)
    assert forward[0] == "error" and "FOREIGN KEY" in forward[2]
    assert contents == [(ROWS, sum(range(ROWS - 3000)))]


UPDATES = [
    "UPDATE t SET a = a + 1 WHERE id % 10 = 3",
    "UPDATE t SET a = a - 1 WHERE id % 10 = 3 RETURNING id, a",
    f"UPDATE t SET id = id + {ROWS * 2} WHERE id % 7 = 0",
    "UPDATE t SET a = -1 WHERE id = 8999",
    "UPDATE t SET u = 0 WHERE id = 8998",
    "UPDATE t SET p_id = 1000 WHERE id = 4500",
    "DELETE FROM t WHERE id % 10 = 7",
    "DELETE FROM t WHERE a > (SELECT avg(a) FROM t) RETURNING id",
    "DELETE FROM p WHERE id = 3",
]


def answer_alike_after_load(twins, statements):
    """Loads both twins, then runs the statements in turn: each answers and leaves the table alike on both."""
    for db in twins:
        db.execute_sql(CASES["plain load"])
    for sql in statements:
        answers = [outcome(db, sql) for db in twins]
        assert answers[0] == answers[1], sql
        assert rows_of(twins[0].execute_sql(CONTENTS)) == rows_of(twins[1].execute_sql(CONTENTS)), sql


def test_updates_and_deletes_answer_as_one_batch_does(twins):
    answer_alike_after_load(twins, UPDATES)


def test_failed_statement_fails_its_transaction_and_rollback_restores_all(twins):
    for db in twins:
        db.execute_sql(CASES["plain load"])
    before = rows_of(twins[0].execute_sql(CONTENTS))
    # Fresh ids but one, a stored id in the middle of the statement.
    failing = insert(first=20000).replace("SELECT i,", f"SELECT {at(20000 + MIDDLE, 5, 'i')},")
    answers = []
    for db in twins:
        txn = db.begin(TxnMode.READ_WRITE)
        txn.execute_sql("UPDATE t SET a = a + 2 WHERE id < 100")
        txn.execute_sql(insert(first=30000))
        with pytest.raises(_quivel.QuivelError) as failed:
            txn.execute_sql(failing)
        with pytest.raises(_quivel.QuivelError) as refused:
            txn.commit()
        # The refused commit ends the transaction, its writes rolled back.
        answers.append((str(failed.value), str(refused.value)))
    assert answers[0] == answers[1] and "PRIMARY KEY" in answers[0][0]
    for db in twins:
        assert rows_of(db.execute_sql(CONTENTS)) == before


def test_disk_reopen_after_large_statements(tmp_path):
    db = fresh(tmp_path / "db", False)
    reference = fresh(None, False)
    statements = [CASES["plain load"], CASES["CHECK, last row"], UPDATES[0], UPDATES[2], UPDATES[6]]
    for sql in statements:
        assert outcome(db, sql) == outcome(reference, sql)
    expected = rows_of(reference.execute_sql(CONTENTS))
    db.close()
    reopened = Database.open(str(tmp_path / "db"))
    assert rows_of(reopened.execute_sql(CONTENTS)) == expected
    # The counter of row ids came back with the rows: a new row takes a fresh id.
    reopened.execute_sql("INSERT INTO t VALUES (100000, 3, 100000, 100000, 2, 'after', NULL)")
    assert rows_of(reopened.execute_sql("SELECT count(*) FROM t WHERE id = 100000")) == [(1,)]
    reopened.close()
    reference.close()


# The query side of INSERT ... SELECT fails before any row is checked: its failures (a WHERE that fails
# while the rows are read, then one while the SELECT list is evaluated), then a row's conversion to its
# column's type, each at its earliest row, win over any violation, however early. A batched twin reads
# its query as it writes, the other has the whole result in hand first.
QUERY_CASES = {
    "SELECT list fails at the last row": insert(u=at(ROWS - 1, "1 / 0", "i")),
    "SELECT list fails at the middle row after an early CHECK": insert(
        a=at(2, "-5", "i % 50"), u=at(MIDDLE, "1 / 0", "i")),
    "WHERE fails at the last row after an early SELECT list failure": insert(
        u=at(1, "1 / 0", "i"), extra=" WHERE " + at(ROWS - 1, "CAST('w' AS INTEGER)", "1") + " > 0"),
    "no rows": insert(extra=" WHERE i < 0"),
    "no rows, RETURNING": insert(extra=" WHERE i < 0 RETURNING id"),
    "LIMIT across batches": insert(extra=f" LIMIT {MIDDLE + 3}"),
    # The SELECT list over a cross join of two series, its text cut from a literal.
    "cross join of series": "INSERT INTO t SELECT h * 100 + l, (h * 100 + l) % 50, h * 100 + l, NULL, l, "
    "substr('abcdefghijklmnopqrstuvwxyz', 1 + l % 26, 1 + h % 7), NULL "
    f"FROM generate_series(0, {ROWS // 100 - 1}) AS a(h), generate_series(0, 99) AS b(l) WHERE h * 100 + l < {ROWS - 7}",
    "cross join of series, SELECT list fails at the middle row": "INSERT INTO t SELECT h * 100 + l, 1, "
    f"{at(MIDDLE, '1 / 0', 'h * 100 + l').replace('i', 'h * 100 + l')}, NULL, 0, 'x', NULL "
    f"FROM generate_series(0, {ROWS // 100 - 1}) AS a(h), generate_series(0, 99) AS b(l)",
    "cross join of series, SELECT list fails early, WHERE at the last row": "INSERT INTO t SELECT h * 100 + l, 1, "
    f"{at(5, '1 / 0', 'h * 100 + l').replace('i', 'h * 100 + l')}, NULL, 0, 'x', NULL "
    f"FROM generate_series(0, {ROWS // 100 - 1}) AS a(h), generate_series(0, 99) AS b(l) "
    "WHERE " + at(ROWS - 1, "CAST('w' AS INTEGER)", "1").replace("i", "h * 100 + l") + " > 0",
    # A SELECT list of plain arithmetic is projected by several threads over a long query; the row
    # that fails first decides, though a later row fails another way.
    "arithmetic SELECT list overflows early, divides by zero late": arithmetic_insert("1000 / (i - 7000)",
                                                                                     overflow_at(1000)),
    "arithmetic SELECT list divides by zero early, overflows late": arithmetic_insert("1000 / (i - 1000)",
                                                                                     overflow_at(7000)),
    # Over groups the SELECT list reads what the grouping gives.
    "GROUP BY, SELECT list fails at the last group": "INSERT INTO t SELECT i, count(*), "
    f"{at(ROWS - 1, '1 / 0', 'i')}, NULL, 0, 'g', NULL FROM generate_series(0, {ROWS - 1}) AS g(i) GROUP BY i",
    "GROUP BY, SELECT list fails at an early group, WHERE late": "INSERT INTO t SELECT i, count(*), "
    f"{at(3, '1 / 0', 'i')}, NULL, 0, 'g', NULL FROM generate_series(0, {ROWS - 1}) AS g(i) "
    "WHERE " + at(ROWS - 1, "CAST('w' AS INTEGER)", "1") + " > 0 GROUP BY i",
}


@pytest.mark.parametrize("case", list(QUERY_CASES))
def test_insert_select_query_failures_answer_as_one_batch_does(twins, case):
    answers_alike(twins, QUERY_CASES[case])


# Rows over many batches of a SELECT list projected on threads, which projects each batch while the
# one before it is written; every column is plain arithmetic or a cut of a literal, and integer
# division picks out single rows.
BIG = 100_000


def big_insert(a="i % 50", u="i", extra=""):
    return (f"INSERT INTO t SELECT i, {a}, {u}, i, i % 100, substr('abcdefghij', 1 + i % 10, 3), NULL "
            f"FROM generate_series(0, {BIG - 1}) AS g(i){extra}")


LAST_DIVIDES_BY_ZERO = f"1000 / (i - {BIG - 1})"
BIG_CASES = {
    "every row": big_insert(),
    "every row, RETURNING": big_insert(extra=" RETURNING id, u, s"),
    "divides by zero at the last row": big_insert(u=LAST_DIVIDES_BY_ZERO),
    "CHECK at the first row, divides by zero at the last": big_insert(a="i % 50 - 100 / (i + 100)",
                                                                      u=LAST_DIVIDES_BY_ZERO),
    "duplicate at the first row, CHECK at the last": big_insert(
        u="i - (i + 1) * (100 / (i + 100))", a=f"i % 50 - 100 * (100 / ({BIG + 99} - i))"),
}


BIG_FAILURES = {
    "divides by zero at the last row": "division by zero",
    "CHECK at the first row, divides by zero at the last": "division by zero",
    "duplicate at the first row, CHECK at the last": "check",
}


@pytest.mark.parametrize("case", list(BIG_CASES))
def test_many_projected_batches_answer_as_one_batch_does(twins, case):
    expected = answers_alike(twins, BIG_CASES[case])
    if case in BIG_FAILURES:
        assert expected[0] == "error" and BIG_FAILURES[case] in expected[2].lower(), expected
    else:
        assert expected[0] == "ok", expected


# A derived table in the query is projected a batch at a time too, each level over the rows of the one
# below: its failures still rank as with each level run whole, the innermost first, then the outer
# SELECT list, then a row's conversion, then the checks.
def derived(outer="CAST(k AS INTEGER), CAST(m AS INTEGER), k, k, k % 100, CAST(w AS TEXT), NULL",
            inner="i AS k, i % 50 AS m, 'row ' || CAST(i AS TEXT) AS w", rows=ROWS, extra=""):
    return (f"INSERT INTO t SELECT {outer} FROM (SELECT {inner} "
            f"FROM generate_series(0, {rows - 1}) AS g(i){extra}) AS d")


def k_at(row, value, otherwise):
    return at(row, value, otherwise).replace("i =", "k =")


def two_levels(middle, inner, rows=ROWS):
    """A derived table over a derived table, `middle` and `inner` the expressions of column m in each."""
    return (f"INSERT INTO t SELECT k, m, k, k, 0, w, NULL FROM (SELECT k, {middle} AS m, w FROM "
            f"(SELECT i AS k, {inner} AS m, CAST(i AS TEXT) AS w FROM generate_series(0, {rows - 1}) AS g(i)) AS e) AS d")


CAST_AT_MIDDLE = "CAST(" + k_at(MIDDLE, "'x'", "CAST(m AS TEXT)") + " AS INTEGER)"
DERIVED_CASES = {
    "every row": (derived(), "ok"),
    "RETURNING": (derived(extra=" WHERE i % 3 = 0") + " RETURNING id, a, s", "ok"),
    "LIMIT in the derived table": (derived(extra=f" LIMIT {MIDDLE + 3}"), "ok"),
    "two levels": (two_levels("m", "i % 50"), "ok"),
    "inner fails at the last row, outer at the first": (derived(
        outer=f"k, {k_at(0, 'CAST(w AS INTEGER)', 'm')}, k, k, 0, w, NULL",
        inner=f"i AS k, {at(ROWS - 1, '1 / 0', 'i % 50')} AS m, 'row' AS w"), "division by zero"),
    "outer CAST fails at the middle row, CHECK at the first": (derived(
        outer=f"k, {k_at(0, '-5', CAST_AT_MIDDLE)}, k, k, 0, w, NULL"), "cast"),
    "CHECK at the middle row, duplicate at the first": (derived(
        outer=f"k, {k_at(MIDDLE, '-5', 'm')}, {k_at(0, '-1', 'k')}, k, 0, w, NULL"), "check"),
    "two levels, innermost fails late, middle early": (
        two_levels(k_at(1, "1 % 0", "m"), "CAST(" + at(BIG - 2, "'q'", "CAST(i % 50 AS TEXT)") + " AS INTEGER)",
                   BIG), "cast"),
    "many batches, inner divides by zero at the last row, outer overflows early": (derived(
        outer=f"k, {overflow_at(1000).replace('i', 'k')}, k, k, k % 100, w, NULL",
        inner=f"i AS k, 1000 / (i - {BIG - 1}) AS m, 'row' AS w", rows=BIG), "division by zero"),
    "many batches, CASTs": (derived(rows=BIG), "ok"),
}


@pytest.mark.parametrize("case", list(DERIVED_CASES))
def test_derived_table_sources_answer_as_one_batch_does(twins, case):
    sql, expected = DERIVED_CASES[case]
    answer = answers_alike(twins, sql)
    if expected == "ok":
        assert answer[0] == "ok" and answer[1], answer
    else:
        assert answer[0] == "error" and expected in answer[2].lower(), answer


def test_query_failures_fail_as_expected(twins):
    batched, _ = twins
    words = {
        "SELECT list fails at the last row": "division by zero",
        "SELECT list fails at the middle row after an early CHECK": "division by zero",
    }
    for case, word in words.items():
        answer = outcome(batched, QUERY_CASES[case])
        assert answer[0] == "error" and word in answer[2].lower(), (case, answer)
        assert "UNIQUE" not in answer[2] and "CHECK" not in answer[2], (case, answer)
    for case, word in {"arithmetic SELECT list overflows early, divides by zero late": "overflow",
                       "arithmetic SELECT list divides by zero early, overflows late": "division by zero"}.items():
        answer = outcome(batched, QUERY_CASES[case])
        assert answer[0] == "error" and word in answer[2].lower(), (case, answer)
    answer = outcome(batched, QUERY_CASES["WHERE fails at the last row after an early SELECT list failure"])
    assert answer[0] == "error" and "division" not in answer[2], answer
    answer = outcome(batched, QUERY_CASES["cross join of series, SELECT list fails early, WHERE at the last row"])
    assert answer[0] == "error" and "division" not in answer[2], answer
    answer = outcome(batched, QUERY_CASES["cross join of series, SELECT list fails at the middle row"])
    assert answer[0] == "error" and "division by zero" in answer[2].lower(), answer
    assert outcome(batched, QUERY_CASES["cross join of series"]) == ("ok", ROWS - 7)
    letters = "abcdefghijklmnopqrstuvwxyz"
    cut = [letters[i % 100 % 26:i % 100 % 26 + 1 + i // 100 % 7] for i in range(ROWS - 7)]
    assert rows_of(batched.execute_sql("SELECT count(*), min(s), max(s), sum(length(s)) FROM t WHERE id >= 0")) == [
        (ROWS - 7, min(cut), max(cut), sum(map(len, cut)))]
    batched.execute_sql("DELETE FROM t WHERE id >= 0")
    assert outcome(batched, QUERY_CASES["LIMIT across batches"]) == ("ok", MIDDLE + 3)
    assert rows_of(batched.execute_sql("SELECT count(*) FROM t")) == [(MIDDLE + 4,)]


# A value that does not fit its column fails as its row is built: after the query's failures, before
# any row's check.
CONVERSIONS = {
    "at the first row, SELECT list at the last": (at(0, "100.5", "1.5"), at(ROWS - 1, "1 / 0", "i")),
    "at the last row, duplicate key at the first": (at(ROWS - 1, "100.5", "1.5"), at(0, "-1", "i")),
    "at the middle row, alone": (at(MIDDLE, "100.5", "1.5"), "i"),
}


@pytest.mark.parametrize("case", list(CONVERSIONS))
def test_conversion_failures_answer_as_one_batch_does(twins, case):
    value, key = CONVERSIONS[case]
    sql = f"INSERT INTO n SELECT {key}, {value}, NULL FROM generate_series(0, {ROWS - 1}) AS g(i)"
    answers = []
    for db, whole in zip(twins, (False, True)):
        db.execute_sql("CREATE TABLE n (id INTEGER PRIMARY KEY, d NUMERIC(4, 2), up INTEGER{})".format(
            " REFERENCES n (id)" if whole else ""))
        db.execute_sql("INSERT INTO n VALUES (-1, 0, NULL)")
        answers.append((outcome(db, sql), rows_of(db.execute_sql("SELECT count(*), sum(id) FROM n"))))
    assert answers[0] == answers[1]
    (answer, contents) = answers[0]
    assert answer[0] == "error" and contents == [(1, -1)]
    query_fails = case == "at the first row, SELECT list at the last"
    assert ("division by zero" if query_fails else "precision overflow") in answer[2], answer


# Statements whose query reads the table they write see it as it was before the statement.
SELF_READS = [
    "INSERT INTO t SELECT id + 100000, a, u + 100000, v + 100000, p_id, 'copy', up FROM t",
    "INSERT INTO t SELECT id + 200000, a, NULL, NULL, p_id, 'third', up FROM t WHERE id % 3 = 0 RETURNING id",
    # Through a subquery: every new row sees the count of rows before the statement.
    "INSERT INTO t SELECT i + 500000, CAST((SELECT count(*) FROM t) % 50 AS INTEGER), NULL, NULL, 0, 'count', NULL "
    f"FROM generate_series(0, {ROWS - 1}) AS g(i)",
    "INSERT INTO t SELECT g.i + 700000, 1, NULL, NULL, 0, 'join', NULL "
    f"FROM generate_series(0, {ROWS + 999}) AS g(i) JOIN t ON t.id = g.i",
    # A copy of every row under the next key meets the stored rows: the statement fails whole.
    "INSERT INTO t SELECT id + 1, a, NULL, NULL, p_id, s, up FROM t",
]


def test_insert_select_reading_its_own_table_sees_it_as_before(twins):
    answer_alike_after_load(twins, SELF_READS)
    loaded = [-1] + list(range(ROWS))
    copied = loaded + [i + 100000 for i in loaded]
    thirds = [i for i in copied if i % 3 == 0]
    before_count = len(copied) + len(thirds)
    counts = rows_of(twins[0].execute_sql(
        "SELECT count(*) FILTER (WHERE s = 'copy'), count(*) FILTER (WHERE s = 'third'), "
        "min(a) FILTER (WHERE s = 'count'), max(a) FILTER (WHERE s = 'count'), "
        "count(*) FILTER (WHERE s = 'join') FROM t"))
    assert counts == [(len(loaded), len(thirds), before_count % 50, before_count % 50, ROWS)]
    assert outcome(twins[0], SELF_READS[-1])[0] == "error"


def test_insert_select_from_another_table_inside_a_transaction(twins):
    """The query reads a table the same transaction wrote, while the insert writes another; rollback undoes it."""
    answers = []
    for db in twins:
        db.execute_sql("CREATE TABLE src (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
        db.execute_sql("INSERT INTO src SELECT i, i % 7, 'src ' || CAST(i AS TEXT) "
                       f"FROM generate_series(0, {ROWS - 1}) AS g(i)")
        txn = db.begin(TxnMode.READ_WRITE)
        txn.execute_sql("UPDATE src SET a = a + 100 WHERE id % 5 = 0")
        txn.execute_sql("DELETE FROM src WHERE id % 11 = 0")
        txn.execute_sql(f"INSERT INTO src SELECT i, 1, 'late' FROM generate_series({ROWS}, {ROWS + 2999}) AS g(i)")
        loaded = rows_of(txn.execute_sql("INSERT INTO t SELECT id, a, id, id, id % 100, s, NULL FROM src "
                                         "WHERE a >= 0 RETURNING id, a, s"))
        inside = rows_of(txn.execute_sql(CONTENTS))
        txn.rollback()
        after_rollback = rows_of(db.execute_sql(CONTENTS))
        committed = outcome(db, "INSERT INTO t SELECT id, a, id, id, id % 100, s, NULL FROM src")
        answers.append((loaded, inside, after_rollback, committed, rows_of(db.execute_sql(CONTENTS))))
    assert answers[0] == answers[1]
    loaded, _, after_rollback, committed, _ = answers[0]
    kept = [i for i in range(ROWS) if i % 11 != 0]
    assert loaded == [(i, i % 7 + (100 if i % 5 == 0 else 0), f"src {i}") for i in kept] + [
        (i, 1, "late") for i in range(ROWS, ROWS + 3000)]
    assert after_rollback == [(1, -1, 1, -1, -1, 0, "seed", "seed")]
    assert committed == ("ok", ROWS)
