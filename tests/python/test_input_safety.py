"""What a caller passes in never changes what a statement does, and never ends the process: bound
values stay operands, long statements end with a result or a coded error, paths given to open are
refused or followed as they should be, a failing statement leaves nothing of its own inside a
transaction, concurrent auto-commit writers all commit, and exhausted memory is an ordinary error."""

import json
import math
import os
import stat
import subprocess
import sys
import textwrap
import threading
from dataclasses import dataclass

import numpy as np
import pytest

import _quivel
from conftest import SANITIZED, assert_coded

Database = _quivel.database.Database
QuivelError = _quivel.QuivelError
TxnMode = _quivel.types.TxnMode


# ==== Binding ====
#
# Binding parameters never changes what a statement does: a bound value stays one operand wherever it
# stands, a placeholder glued to its neighbours is refused before anything runs, the smallest integers bind
# exactly, and no value silently becomes a value of another kind. Every case runs through
# Database.execute_sql, Transaction.execute_sql and a PreparedStatement, on both stores, and the table is
# read back afterwards: nothing deleted, nothing half-written.

READ_WRITE = TxnMode.READ_WRITE
TYPES = "None / bool / int / float / str / naive datetime / 数値シーケンス（ベクトル）"


def via_database(db, sql, params):
    return db.execute_sql(sql, params)


def via_transaction(db, sql, params):
    txn = db.begin(READ_WRITE)
    try:
        result = txn.execute_sql(sql, params)
    except BaseException:
        txn.rollback()
        raise
    txn.commit()
    return result


def via_prepared(db, sql, params):
    statement = db.prepare(sql)
    for index, value in enumerate(params, start=1):
        statement.bind(index, value)
    return statement.execute()


BINDING_ROADS = [via_database, via_transaction, via_prepared]

ACCOUNT_ROWS = [(1, 100, "ann"), (2, 200, "bob")]


@pytest.fixture
def accounts(db):
    db.execute_sql("CREATE TABLE accounts (id INT PRIMARY KEY, balance INT, owner TEXT)")
    db.execute_sql("INSERT INTO accounts VALUES (1, 100, 'ann'), (2, 200, 'bob')")
    return db


def account_rows(db):
    return [tuple(row.values()) for row in db.execute_sql("SELECT id, balance, owner FROM accounts ORDER BY id")]


# ---- a negative number stays one operand ----

# sql, params, result, the table after
OPERAND_CASES = [
    # 0-? with -1000 read as 0--1000, a comment to the end of the line: every row was deleted.
    ("DELETE FROM accounts WHERE balance > 0-? AND owner = ?", [-1000, "nobody"], 0, ACCOUNT_ROWS),
    ("DELETE FROM accounts WHERE balance > 0-? AND owner = ?", [-1000.0, "nobody"], 0, ACCOUNT_ROWS),
    ("DELETE FROM accounts WHERE balance > 0-? AND owner = ?", [np.int64(-1000), "nobody"], 0, ACCOUNT_ROWS),
    ("DELETE FROM accounts WHERE balance > 0-? AND owner = ?", [np.float32(-1000), "nobody"], 0, ACCOUNT_ROWS),
    ("DELETE FROM accounts WHERE balance > 0-?\nAND owner = ?", [-(2**63) + 1, "nobody"], 0, ACCOUNT_ROWS),
    # b-? with -50 read as b--50: the WHERE was lost.
    ("UPDATE accounts SET balance = balance-? WHERE id = ?", [-50, 1], 1, [(1, 150, "ann"), ACCOUNT_ROWS[1]]),
    ("UPDATE accounts SET balance = balance+?*? WHERE id = ?", [-2, -3, 2], 1, [ACCOUNT_ROWS[0], (2, 206, "bob")]),
    ("UPDATE accounts SET balance = ?*balance WHERE id = ?", [-1, 1], 1, [(1, -100, "ann"), ACCOUNT_ROWS[1]]),
    ("UPDATE accounts SET balance = balance/? WHERE id = ?", [-(2**31), 2], 1, [ACCOUNT_ROWS[0], (2, 0, "bob")]),
    # ?-? with 5 and -3 read as 5--3, which is 5.
    ("SELECT ?-? AS d", [5, -3], [{"d": 8}], ACCOUNT_ROWS),
    ("SELECT ?-? AS d", [1.5, -0.25], [{"d": 1.75}], ACCOUNT_ROWS),
    ("SELECT ?-? AS d", [np.int32(5), np.int16(-3)], [{"d": 8}], ACCOUNT_ROWS),
    ("SELECT 1-? AS d", [np.float64(-0.5)], [{"d": 1.5}], ACCOUNT_ROWS),
    ("SELECT ?*? AS p, ?/? AS q", [-4, -5, -9.0, -3.0], [{"p": 20, "q": 3.0}], ACCOUNT_ROWS),
    ("SELECT 2*? AS p", [-(2**62)], [{"p": -(2**63)}], ACCOUNT_ROWS),
    ("SELECT -? AS n", [-7], [{"n": 7}], ACCOUNT_ROWS),
    # What cannot join a neighbour keeps working.
    ("SELECT (?) AS a, -? AS b, CAST(? AS BIGINT) AS c, ?+? AS d", [1, 2, 3, 4, 5],
     [{"a": 1, "b": -2, "c": 3, "d": 9}], ACCOUNT_ROWS),
    ("SELECT id FROM accounts WHERE owner=?", ["ann"], [{"id": 1}], ACCOUNT_ROWS),
]


@pytest.mark.parametrize("road", BINDING_ROADS)
@pytest.mark.parametrize("sql, params, result, after", OPERAND_CASES)
def test_a_negative_number_stays_one_operand(accounts, road, sql, params, result, after):
    assert road(accounts, sql, params) == result
    assert account_rows(accounts) == after


@pytest.mark.parametrize("road", [via_database, via_transaction])
def test_placeholders_in_a_vector_literal_keep_working(accounts, road):
    # Only the text roads: prepare parses its text, and a vector literal takes numbers only.
    assert road(accounts, "SELECT [?,?] AS v", [1, 2.5]) == [{"v": [1.0, 2.5]}]
    # A vector literal's items and a sequence's options take a signed number only: a negative value
    # stays a signed number there, not an expression.
    assert road(accounts, "SELECT [?, ?, ?] AS v", [-1, -2.5, np.float32(-0.5)]) == [{"v": [-1.0, -2.5, -0.5]}]
    road(accounts, "CREATE SEQUENCE down START WITH ? INCREMENT BY ? MINVALUE ?", [-1, -2, -1000])
    assert [accounts.execute_sql("SELECT nextval('down') AS n")[0]["n"] for _ in range(2)] == [-1, -3]


@pytest.mark.parametrize("road", BINDING_ROADS)
def test_negative_zero_keeps_its_sign(accounts, road):
    [row] = road(accounts, "SELECT 1.0*? AS z", [-0.0])
    assert row["z"] == 0.0 and math.copysign(1.0, row["z"]) == -1.0


# ---- the smallest integers ----


@pytest.mark.parametrize("road", BINDING_ROADS)
def test_the_smallest_integers_store_exactly_as_their_own_types(db, road):
    db.execute_sql("CREATE TABLE m (id INT, i INTEGER, b BIGINT)")
    # -2**31 once read as BIGINT (2147483648 negated), refused by the INTEGER column; -2**63 once had
    # digits out of range.
    assert road(db, "INSERT INTO m VALUES (1, ?, ?)", [-(2**31), -(2**63)]) == 1
    assert road(db, "INSERT INTO m VALUES (2, ?, ?)", [np.int32(-(2**31)), np.int64(-(2**63))]) == 1
    assert road(db, "INSERT INTO m VALUES (3, ?, ?)", [-(2**31) + 1, -(2**31) - 1]) == 1
    assert db.execute_sql("SELECT id, i, b FROM m ORDER BY id") == [
        {"id": 1, "i": -(2**31), "b": -(2**63)},
        {"id": 2, "i": -(2**31), "b": -(2**63)},
        {"id": 3, "i": -(2**31) + 1, "b": -(2**31) - 1},
    ]
    # The literals themselves have the type their value fits.
    typed = road(db, "SELECT typeof(?) AS i, typeof(?) AS b, typeof(?) AS c, ? AS v",
                 [-(2**31), -(2**63), -(2**31) - 1, -(2**63)])
    assert typed == [{"i": "integer", "b": "bigint", "c": "bigint", "v": -(2**63)}]


# ---- values keep their kind ----


@pytest.mark.parametrize("road", BINDING_ROADS)
def test_numpy_booleans_bind_as_booleans_and_one_dimensional_arrays_as_vectors(db, road):
    db.execute_sql("CREATE TABLE f (id INT, flag BOOLEAN)")
    assert road(db, "INSERT INTO f VALUES (1, ?), (2, ?)", [np.True_, np.bool_(False)]) == 2
    assert db.execute_sql("SELECT id, flag FROM f ORDER BY id") == [{"id": 1, "flag": True}, {"id": 2, "flag": False}]
    assert road(db, "SELECT ? AS v", [np.array([1.5, -2.0], dtype=np.float32)]) == [{"v": [1.5, -2.0]}]


class OwnIteration(np.ndarray):
    """An array whose iteration is its own: it binds as what it iterates to."""

    def __iter__(self):
        return iter([7.0] * len(self))


def read_only(array):
    array.flags.writeable = False
    return array


ARRAY_FORMS = [
    np.array([1.5, -2.0, 0.1], dtype=np.float32),
    np.array([0.1, -0.0, 1e300, 5e-324, -1.7976931348623157e308], dtype=np.float64),
    np.arange(12, dtype=np.float32)[::3],
    np.arange(8, dtype=np.float64)[::-2],
    np.asfortranarray(np.arange(6, dtype=np.float32)),
    read_only(np.array([0.25, 3.0], dtype=np.float32)),
    np.array([1.0, 2.5], dtype=">f4"),
    np.array([1.5, 2.5], dtype=np.float16),
    np.array([1, -2], dtype=np.int32),
    np.array([1.0, 2.0], dtype=np.float32).view(OwnIteration),
    np.array([], dtype=np.float32),
    np.array([1.0, np.nan, np.inf], dtype=np.float32),
    np.array([2.0, -np.inf], dtype=np.float64),
]


@pytest.mark.parametrize("road", BINDING_ROADS)
@pytest.mark.parametrize("array", ARRAY_FORMS, ids=lambda a: f"{type(a).__name__}-{a.dtype.str}-{a.size}")
def test_an_array_binds_as_the_items_it_iterates_to(db, road, array):
    # A plain float array is read through its buffer; every other is iterated: the values, and the
    # refusals with their texts, are those of the list of its items.
    def outcome(value):
        try:
            return ("rows", road(db, "SELECT ? AS v", [value]))
        except (QuivelError, ValueError, TypeError) as e:
            return ("error", type(e).__name__, getattr(e, "code", None), e.args[0])

    assert outcome(array) == outcome([float(x) for x in array])


# A prepared statement keeps a bound vector's values and only the size of its text: the positions after
# it in a message, the rows, and the statements that are spliced after all (a vector where the kept tree
# takes none) are those of the text written out, on every road.
VECTOR_POSITION_CASES = [
    ("SELECT id FROM v ORDER BY vector_distance(e, ?, 'l3') LIMIT 2", [np.array([0.1, -2.5, 3.25], np.float32)],
     "error[QUIVEL-T005]: invalid metric 'l3' (valid: cosine, l2, inner) at line 1, column 81"),
    ("SELECT id FROM v\nWHERE id > ? ORDER BY vector_distance(e, ?, 'l2') + nosuch LIMIT 2",
     [0, np.array([1e-7, 2.0, -0.0], np.float64)],
     "error[QUIVEL-C003]: column 'nosuch' not found in table 'v' at line 2, column 74"),
    ("SELECT id FROM v ORDER BY vector_distance(e, ?, 'l2') LIMIT 2", [np.array([0.1, 0.2, 0.3], np.float32)],
     [{"id": 2}, {"id": 1}]),
    ("SELECT id FROM v ORDER BY vector_distance(e, ?, 'l2') LIMIT 2", [[0.0, 0.0, 0.0, 0.0]],
     "error[QUIVEL-T004]: vector dimension mismatch: expected 3, found 4 at line 1, column 46"),
    ("SELECT ? AS v, nosuch FROM v", [np.array([0.1, -2.5, 3.25], np.float32)],
     "error[QUIVEL-C003]: column 'nosuch' not found in table 'v' at line 1, column 48"),
    ("SELECT ? AS v", [[0.5, 1024.0, -3.0]], [{"v": [0.5, 1024.0, -3.0]}]),
]


@pytest.mark.parametrize("road", BINDING_ROADS)
@pytest.mark.parametrize("sql, params, expected", VECTOR_POSITION_CASES)
def test_positions_after_a_bound_vector_are_those_of_its_text(db, road, sql, params, expected):
    db.execute_sql("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(3, L2))")
    db.execute_sql("INSERT INTO v VALUES (1, [1, 2, 3]), (2, [0.1, 0.2, 0.3])")
    if isinstance(expected, str):
        with pytest.raises(QuivelError) as excinfo:
            road(db, sql, params)
        assert str(excinfo.value) == expected
    else:
        assert road(db, sql, params) == expected


def test_a_slot_bound_again_forgets_the_vector_it_held(db):
    db.execute_sql("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(3, L2))")
    db.execute_sql("INSERT INTO v VALUES (1, [1, 2, 3]), (2, [0.1, 0.2, 0.3])")
    for sql in ("SELECT ? AS v", "SELECT id FROM v WHERE id = ?"):
        statement = db.prepare(sql)
        statement.bind(1, np.array([2.0, 0.5, -1.0], np.float32))
        statement.bind(1, 2)
        assert statement.execute() == ([{"v": 2}] if "AS v" in sql else [{"id": 2}])
        statement.bind(1, "x")
        statement.bind(1, [1.0, 1.0])
        statement.reset()
        statement.bind(1, 1)
        assert statement.execute() == ([{"v": 1}] if "AS v" in sql else [{"id": 1}])


def unsupported_message(index, name):
    return f"SQL パラメータの型が未対応です: params[{index}] は未対応の型です（実際: {name}）。対応型: {TYPES}"


def joined_message(number, text):
    return f"SQL 文が不正です: {number} 番目のプレースホルダ ? が隣の文字とつながっています（{text}）。空白か括弧で区切ってください"


OUT_OF_RANGE = "SQL パラメータの値が不正です: params[1] の整数が 64bit 符号付き整数の範囲外です"
MEMORYVIEW = ("SQL パラメータは未実装の機能です: params[1]: BLOB リテラルは SQL パーサー未対応のため memoryview "
              "パラメータを展開できません")

INSERT_TWO_ACCOUNTS = "INSERT INTO accounts VALUES (3, 1, 'c'), (4, ?, ?)"

# sql, params, class, code, message; the table is left as it was
BINDING_REFUSALS = [
    # Glued placeholders: ?1 with 1 read as 11, x? as the name x5, 'a'? with 'b' as the one text a'b.
    ("DELETE FROM accounts WHERE id = ?1", [1], ValueError, "QUIVEL-PY019", joined_message(1, "?1")),
    ("DELETE FROM accounts WHERE id = ? OR balance = x?", [1, 5], ValueError, "QUIVEL-PY019", joined_message(2, "x?")),
    ("DELETE FROM accounts WHERE id = ??", [1, 2], ValueError, "QUIVEL-PY019", joined_message(1, "??")),
    ("UPDATE accounts SET owner = 'a'? WHERE id = ?", ["b", 1], ValueError, "QUIVEL-PY019", joined_message(1, "'?")),
    ("UPDATE accounts SET owner = ? WHERE id = ?'1'", ["b", 1], ValueError, "QUIVEL-PY019", joined_message(2, "?'")),
    ("UPDATE accounts SET balance = 1.? WHERE id = ?", [5, 1], ValueError, "QUIVEL-PY019", joined_message(1, ".?")),
    ("DELETE FROM accounts WHERE id = ?_x", [1], ValueError, "QUIVEL-PY019", joined_message(1, "?_")),
    # Values that would change kind.
    (INSERT_TWO_ACCOUNTS, ["d", np.uint64(2**63)], ValueError, "QUIVEL-PY017", OUT_OF_RANGE),
    (INSERT_TWO_ACCOUNTS, ["d", 2**63], ValueError, "QUIVEL-PY017", OUT_OF_RANGE),
    (INSERT_TWO_ACCOUNTS, ["d", memoryview(b"ab")], NotImplementedError, "QUIVEL-PY018", MEMORYVIEW),
    (INSERT_TWO_ACCOUNTS, ["d", {1.0, 2.0}], TypeError, "QUIVEL-PY016", unsupported_message(1, "set")),
    (INSERT_TWO_ACCOUNTS, ["d", frozenset([1.0])], TypeError, "QUIVEL-PY016", unsupported_message(1, "frozenset")),
    (INSERT_TWO_ACCOUNTS, ["d", np.array([[1.0, 2.0], [3.0, 4.0]])], TypeError, "QUIVEL-PY016", unsupported_message(1, "ndarray")),
    (INSERT_TWO_ACCOUNTS, ["d", np.array(5.0)], TypeError, "QUIVEL-PY016", unsupported_message(1, "ndarray")),
]


@pytest.mark.parametrize("road", BINDING_ROADS)
@pytest.mark.parametrize("sql, params, cls, code, message", BINDING_REFUSALS)
def test_refused_before_anything_runs(accounts, road, sql, params, cls, code, message):
    with pytest.raises(cls) as excinfo:
        road(accounts, sql, params)
    assert_coded(excinfo, cls, code, message)
    assert account_rows(accounts) == ACCOUNT_ROWS


def test_a_glued_placeholder_is_refused_after_the_values_and_before_the_count(db):
    bind = _quivel._bind_sql_params
    with pytest.raises(NotImplementedError) as excinfo:
        bind("SELECT ?1", [memoryview(b"x")])
    assert excinfo.value.code == "QUIVEL-PY018"
    for params in ([], [1, 2]):
        with pytest.raises(ValueError) as excinfo:
            bind("SELECT ?1", params)
        assert_coded(excinfo, ValueError, "QUIVEL-PY019", joined_message(1, "?1"))
    # A prepared statement refuses it at prepare, before the text is parsed.
    with pytest.raises(ValueError) as excinfo:
        db.prepare("SELECT ?x")
    assert_coded(excinfo, ValueError, "QUIVEL-PY019", joined_message(1, "?x"))
    # Inside quotes and comments a ? is text, glued or not.
    assert bind("SELECT '?1', \"x?\" -- ??\n, ? /* 1.? */", [1]) == "SELECT '?1', \"x?\" -- ??\n, 1 /* 1.? */"


# ==== Long statements ====
#
# Long statements never end the process.
#
# A generator writes each shape of long statement at ten times the size that once overflowed the stack (or, for
# the shapes that never did, as large as the front end takes them), every text under the 1 MiB limit, and at and
# just past the bounds the planner sets. A child process runs it on one store, on its main thread or on a thread
# with a 512 KiB stack, directly, through EXPLAIN, through a view over it, as a prepared statement and inside a
# transaction, and reports each outcome as a line of JSON: its rows, or the code and message of the QuivelError
# it raised. The child must exit normally, whatever the statement does.

def joined(n, separator, item):
    return separator.join(item(i) for i in range(n))


def set_chain(n, op):
    return joined(n, f" {op} ", lambda i: f"SELECT {i % 7}")


def except_chain(n):
    return "SELECT 0" + "".join(f" EXCEPT SELECT {i + 1}" for i in range(n - 1))


def alternating_chain(n):
    return "SELECT 1" + "".join(" UNION SELECT 1" if i % 2 else " UNION ALL SELECT 1" for i in range(n - 1))


def join_chain(n, join="JOIN", condition=" ON true"):
    return "SELECT t0.id FROM t t0" + "".join(f" {join} t t{i + 1}{condition}" for i in range(n - 1))


def comma_chain(n):
    return "SELECT t0.id FROM t t0" + "".join(f", t t{i + 1}" for i in range(n - 1))


def cte_chain(n):
    ctes = "".join(f", c{i + 1} AS (SELECT x FROM c{i})" for i in range(n - 1))
    return f"WITH c0 AS (SELECT 1 AS x){ctes} SELECT x FROM c{n - 1}"


def derived_nest(n):
    return "SELECT x FROM " + "(SELECT x FROM " * (n - 1) + "(SELECT 1 AS x) AS d" + ") AS d" * (n - 1)


def derived_nest_around_sum(n, terms):
    """The innermost block computes a long sum."""
    inner = "(SELECT " + " + ".join(["1"] * terms) + " AS x) AS d"
    return "SELECT x FROM " + "(SELECT x FROM " * (n - 1) + inner + ") AS d" * (n - 1)


def subquery_nest(n):
    return "SELECT " + "(SELECT " * n + "1" + ")" * n


def operator_chain(n, op, operand):
    return "SELECT " + f" {op} ".join([operand] * n)


def or_chain(n):
    return "SELECT id FROM t WHERE " + joined(n, " OR ", lambda i: f"id = {i + 1}")


def case_chain(n):
    return "SELECT CASE" + "".join(f" WHEN id = {i + 1} THEN {i}" for i in range(n)) + " END FROM t"


def coalesce_chain(n):
    return "SELECT COALESCE(" + "NULL, " * (n - 1) + "1)"


def in_list(n):
    return "SELECT id FROM t WHERE id IN (" + joined(n, ", ", lambda i: str(n - i)) + ")"


def union_in_derived(n):
    return f"SELECT count(*) FROM ({set_chain(n, 'UNION ALL')}) AS d"


def union_in_subquery(n):
    return f"SELECT id FROM t WHERE id IN ({set_chain(n, 'UNION ALL')})"


# Rows every road but EXPLAIN returns; or the code every road that runs the statement raises, with words of its
# message; or either of them, as deep as the stack allows. The planner's plan depth bound is 256: an EXCEPT
# chain of n operands nests n plan nodes, a chain of n common table expressions 2n - 1.
ROWS, CODE, EITHER = "rows", "code", "either"
PLAN_DEPTH = ("QUIVEL-T007", "query plan is nested more than 256 deep")
DOCUMENT_DEPTH = ("QUIVEL-P001", "MessagePack nesting exceeds 3072 levels")
PARENTHESES = ("QUIVEL-P001", "maximum SQL syntactic nesting depth of 128 exceeded")
SHAPES = {
    "union_all": (lambda: set_chain(42_000, "UNION ALL"), ROWS, 42_000),
    "union": (lambda: set_chain(42_000, "UNION"), ROWS, 7),
    "intersect": (lambda: joined(42_000, " INTERSECT ", lambda i: "SELECT 1"), ROWS, 1),
    "union_in_derived": (lambda: union_in_derived(42_000), ROWS, 1),
    "union_in_subquery": (lambda: union_in_subquery(42_000), ROWS, 1),
    "except": (lambda: except_chain(42_000), CODE, PLAN_DEPTH),
    "except_at_the_bound": (lambda: except_chain(256), ROWS, 1),
    "except_past_the_bound": (lambda: except_chain(257), CODE, PLAN_DEPTH),
    "union_and_union_all": (lambda: alternating_chain(42_000), CODE, PLAN_DEPTH),
    "joins": (lambda: join_chain(20_000), CODE, DOCUMENT_DEPTH),
    "left_joins": (lambda: join_chain(20_000, "LEFT JOIN"), CODE, DOCUMENT_DEPTH),
    "cross_joins": (lambda: join_chain(20_000, "CROSS JOIN", ""), CODE, DOCUMENT_DEPTH),
    "joins_the_front_end_takes": (lambda: join_chain(2_000), EITHER, None),
    "from_items": (lambda: comma_chain(20_000), CODE, DOCUMENT_DEPTH),
    "from_items_the_front_end_takes": (lambda: comma_chain(2_000), EITHER, None),
    "chained_ctes": (lambda: cte_chain(20_000), CODE, PLAN_DEPTH),
    "chained_ctes_at_the_bound": (lambda: cte_chain(128), ROWS, 1),
    "chained_ctes_past_the_bound": (lambda: cte_chain(129), CODE, PLAN_DEPTH),
    "derived_tables": (lambda: derived_nest(128), EITHER, None),
    "few_derived_tables": (lambda: derived_nest(10), ROWS, 1),
    "derived_tables_past_nesting": (lambda: derived_nest(129), CODE, PARENTHESES),
    "scalar_subqueries": (lambda: subquery_nest(128), EITHER, None),
    "derived_tables_around_a_sum": (lambda: derived_nest_around_sum(20, 1_000), EITHER, None),
    "derived_tables_around_a_short_sum": (lambda: derived_nest_around_sum(5, 20), ROWS, 1),
    "plus": (lambda: operator_chain(100_000, "+", "1"), CODE, DOCUMENT_DEPTH),
    "plus_the_front_end_takes": (lambda: operator_chain(1_000, "+", "1"), EITHER, None),
    "concat": (lambda: operator_chain(1_000, "||", "'a'"), EITHER, None),
    "and": (lambda: operator_chain(1_000, "AND", "true"), EITHER, None),
    "or": (lambda: or_chain(1_000), EITHER, None),
    "or_past_the_front_end": (lambda: or_chain(20_000), CODE, DOCUMENT_DEPTH),
    "case_branches": (lambda: case_chain(20_000), ROWS, 1),
    "coalesce_arguments": (lambda: coalesce_chain(100_000), ROWS, 1),
    "in_values": (lambda: in_list(50_000), ROWS, 1),
}

# ---- the child ----

CHILD = r"""
import json, os, runpy, sys, threading
import _quivel

path, store, data, shape, stack = sys.argv[1:6]
sys.path.insert(0, os.path.dirname(path))  # for the test module's own imports
shapes = runpy.run_path(path, run_name="input_safety")["SHAPES"]
sql = shapes[shape][0]()
assert len(sql.encode()) <= 1 << 20, len(sql)

Database = _quivel.database.Database
db = Database.new() if store == "memory" else Database.open(data)
db.execute_sql("CREATE TABLE t (id INT)")
db.execute_sql("INSERT INTO t VALUES (1)")


def view():
    db.execute_sql("CREATE VIEW v AS " + sql)
    try:
        return db.execute_sql("SELECT * FROM v")
    finally:
        db.execute_sql("DROP VIEW v")


def transaction():
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    try:
        return txn.execute_sql(sql)
    finally:
        txn.rollback()


roads = {
    "direct": lambda: db.execute_sql(sql),
    "explain": lambda: db.execute_sql("EXPLAIN " + sql),
    "view": view,
    "prepared": lambda: db.prepare(sql).execute(),
    "transaction": transaction,
}


def run_roads():
    for road, run in roads.items():
        try:
            rows = run()
            outcome = {"road": road, "rows": len(rows)}
        except _quivel.QuivelError as e:
            outcome = {"road": road, "code": e.code, "message": str(e)}
        print(json.dumps(outcome), flush=True)


if stack == "main":
    run_roads()
else:
    threading.stack_size(int(stack))
    thread = threading.Thread(target=run_roads)
    thread.start()
    thread.join()
db.close()
"""


def run_chain_child(store, stack, tmp_path, shape):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, __file__, store, str(tmp_path / "db"), shape, stack],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


# Under AddressSanitizer every frame carries guard zones around its locals,
# several times the plain build's stack use (the planner's stack check
# reserves more for the same reason), so the small stack grows with it.
SMALL_STACK = str((2048 if SANITIZED else 512) * 1024)
# Shapes whose depth the planner recurses through: on the small stack they may be refused for it.
NESTED = {"few_derived_tables", "derived_tables_around_a_short_sum"}


@pytest.mark.parametrize(("store", "stack"), [("memory", "main"), ("disk", "main"), ("memory", SMALL_STACK)])
@pytest.mark.parametrize("shape", SHAPES)
def test_a_long_statement_ends_with_a_result_or_a_coded_error(store, stack, tmp_path, shape):
    _, expect, value = SHAPES[shape]
    if stack != "main" and shape in NESTED:
        expect = EITHER
    outcomes = run_chain_child(store, stack, tmp_path, shape)
    assert [o["road"] for o in outcomes] == ["direct", "explain", "view", "prepared", "transaction"]
    for o in outcomes:
        if "code" in o:
            assert o["code"].startswith("QUIVEL-") and o["message"].startswith(f"error[{o['code']}]: "), o
    by_road = {o["road"]: o for o in outcomes}
    assert expect in (ROWS, CODE, EITHER), expect
    if expect == ROWS:
        # Every road plans and runs it, EXPLAIN shows one plan.
        assert by_road["explain"].get("rows") == 1, by_road["explain"]
        for road in ("direct", "view", "prepared", "transaction"):
            assert by_road[road].get("rows") == value, by_road[road]
    elif expect == CODE:
        code, words = value
        for road in ("direct", "prepared", "transaction"):
            assert by_road[road].get("code") == code and words in by_road[road]["message"], by_road[road]


# ==== Paths ====
#
# What a path given to Database.open may be: empty and NUL refused before anything is created, a failed open
# leaving nothing behind and no lock held, its error naming the path, and symbolic links followed.

def tree(root):
    """Every entry under `root`, links not followed, as sorted relative paths."""
    out = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(out)


def shown(path):
    """The path as engine messages show it: a NUL byte written as \\0."""
    return str(path).replace("\0", "\\0")


def write_a_row(path, value=1):
    database = Database.open(str(path))
    database.execute_sql(f"CREATE TABLE IF NOT EXISTS t (id INT); INSERT INTO t VALUES ({value})")
    database.close()


def ids(path):
    database = Database.open(str(path))
    try:
        return [row["id"] for row in database.execute_sql("SELECT id FROM t ORDER BY id")]
    finally:
        database.close()


# ---- refused paths ----


def _regular_file(tmp_path):
    (tmp_path / "f").write_text("the user's file")


def _directory_named_x_quivel(tmp_path):
    (tmp_path / "x.quivel").mkdir()
    (tmp_path / "x.quivel" / "mine").write_text("the user's file")


def _replace_file_by_directory(tmp_path):
    (tmp_path / "f").unlink()
    (tmp_path / "f").mkdir()


# name, the path under tmp_path (None for the empty path), what is there before, the message's start, and the
# repair after which the path named by `reopen` opens.
REFUSED = [
    ("empty", None, None, "invalid parameter path: must not be empty", None, None),
    ("nul", "x\0y", None, "invalid parameter path: {shown} holds a NUL byte", None, "x"),
    ("nul in a .quivel path", "x\0y.quivel", None, "invalid parameter path: {shown} holds a NUL byte", None, "x.quivel"),
    ("nul in a directory", "d\0/x.quivel", None, "invalid parameter path: {shown} holds a NUL byte", None, "d"),
    (
        "directory named x.quivel",
        "x.quivel",
        _directory_named_x_quivel,
        "io error: {shown}: Is a directory",
        lambda tmp_path: (tmp_path / "x.quivel" / "mine").unlink() or (tmp_path / "x.quivel").rmdir(),
        "x.quivel",
    ),
    (
        "under a regular file",
        "f/db",
        _regular_file,
        "io error: {shown}/.quivel.lock: Not a directory",
        _replace_file_by_directory,
        "f/db",
    ),
    (
        "a .quivel path under a regular file",
        "f/x.quivel",
        _regular_file,
        "io error: {shown}.lock: Not a directory",
        _replace_file_by_directory,
        "f/x.quivel",
    ),
]


@pytest.mark.parametrize(
    "relative, prepare, message, repair, reopen",
    [case[1:] for case in REFUSED],
    ids=[case[0] for case in REFUSED],
)
def test_a_refused_path_creates_nothing_and_holds_no_lock(tmp_path, monkeypatch, relative, prepare, message, repair,
                                                          reopen):
    monkeypatch.chdir(tmp_path)  # where an empty path would put the store
    if prepare:
        prepare(tmp_path)
    path = "" if relative is None else str(tmp_path / relative)
    before = tree(tmp_path)
    with pytest.raises(QuivelError) as excinfo:
        Database.open(path)
    err = excinfo.value
    assert type(err) is QuivelError
    assert err.code == "QUIVEL-PY999"
    assert err.args == (message.format(shown=shown(path)),)
    assert tree(tmp_path) == before
    if reopen is not None:
        if repair:
            repair(tmp_path)
        write_a_row(tmp_path / reopen)
        assert ids(tmp_path / reopen) == [1]


def test_a_path_in_an_unwritable_directory_names_it(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("permissions do not bind the superuser")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(stat.S_IRUSR | stat.S_IXUSR)
    try:
        for name in ("db", "x.quivel"):
            path = locked / name
            with pytest.raises(QuivelError) as excinfo:
                Database.open(str(path))
            assert type(excinfo.value) is QuivelError
            assert excinfo.value.code == "QUIVEL-PY999"
            assert excinfo.value.args[0].startswith(f"io error: {path}")
            assert excinfo.value.args[0].endswith(": Permission denied")
            assert os.listdir(locked) == []
    finally:
        locked.chmod(stat.S_IRWXU)
    write_a_row(locked / "x.quivel")
    assert ids(locked / "x.quivel") == [1]


# ---- symbolic links ----


@pytest.mark.parametrize(
    "target, file_name",
    [("real/t.quivel", "t.quivel"), ("real/data.bin", "data.bin"), ("hop", "t.quivel")],
    ids=["relative", "target not named .quivel", "chain of links"],
)
def test_a_linked_quivel_path_writes_to_the_target_and_stays_a_link(tmp_path, target, file_name):
    (tmp_path / "real").mkdir()
    if target == "hop":
        os.symlink("real/t.quivel", tmp_path / "hop")
    link = tmp_path / "x.quivel"
    os.symlink(target, link)
    write_a_row(link, 1)
    assert link.is_symlink()
    real = tmp_path / "real" / file_name
    assert real.is_file() and not real.is_symlink()
    # The working directory and the lock lie beside the target, named after it; nothing beside the link.
    expected = ["real", f"real/{file_name}", f"real/{file_name}.lock", "x.quivel"]
    if target == "hop":
        expected.append("hop")
    assert tree(tmp_path) == sorted(expected)

    write_a_row(link, 2)
    assert link.is_symlink()
    assert ids(link) == [1, 2]
    if file_name.endswith(".quivel"):
        assert ids(real) == [1, 2]
        write_a_row(real, 3)
        assert ids(link) == [1, 2, 3]
    assert link.is_symlink()


def test_a_link_and_its_target_share_one_lock(tmp_path):
    target = tmp_path / "t.quivel"
    link = tmp_path / "x.quivel"
    os.symlink(target, link)
    database = Database.open(str(link))
    try:
        with pytest.raises(QuivelError) as excinfo:
            Database.open(str(target))
        assert excinfo.value.code == "QUIVEL-PY999"
        assert excinfo.value.args[0].startswith(f"data directory {target}.d is already open by another process")
    finally:
        database.close()
    # Closed through the link, the lock is free for the target.
    write_a_row(target)
    assert ids(link) == [1]


@pytest.mark.parametrize("name", ["db", "x.quivel.d"], ids=["data directory", "container's working directory"])
def test_a_linked_data_directory_stays_a_link(tmp_path, name):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink("elsewhere", tmp_path / name)
    opened = tmp_path / ("x.quivel" if name.endswith(".d") else name)
    write_a_row(opened, 1)
    write_a_row(opened, 2)
    assert (tmp_path / name).is_symlink()
    assert ids(opened) == [1, 2]
    assert (tmp_path / name).is_symlink()
    if name.endswith(".d"):
        # Emptied at close, the link and the directory kept for the next unpacking.
        assert os.listdir(elsewhere) == []


# ==== A failing statement inside a transaction ====
#
# A statement that fails inside a Transaction leaves none of its own writes behind: the
# transaction's reads, index lookups included, show exactly the rows from before it, `status`
# reports at once that the transaction must be rolled back, `commit()` refuses and the database
# keeps only what was committed before.

MUST_ABORT = {"state": "active", "stream_effect": "must_abort"}
COMMITTABLE = {"state": "active", "stream_effect": "committable"}
ROLLED_BACK = {"state": "rolled_back", "stream_effect": "closed"}


@dataclass
class Case:
    name: str
    schema: list  # run and committed before the transaction
    before: list  # succeed inside the transaction, before the failing statement
    failing: str
    # Each query with the rows the transaction sees once the failing statement is undone.
    reads: dict
    # The rows in the database once the transaction is over; None: those of `reads`, which
    # then are all rows committed before the transaction.
    committed: dict = None


S_TABLE = ["CREATE TABLE s (i INT PRIMARY KEY, t TEXT)", "CREATE INDEX s_t ON s (t)", "INSERT INTO s VALUES (20, 'x')"]
# A statement over these rows writes its first batches before it reaches the row 4000.
G_TABLE = ["CREATE TABLE g (id INT PRIMARY KEY)", "INSERT INTO g SELECT generate_series FROM generate_series(1, 5000)"]
W_TABLE = G_TABLE + [
    "CREATE TABLE w (id INT PRIMARY KEY, b INT)",
    "CREATE INDEX w_b ON w (b)",
    "INSERT INTO w SELECT id, CASE WHEN id = 4000 THEN 0 ELSE 1 END FROM g",
]
W_READS = {
    "SELECT count(*) AS n, sum(b) AS total FROM w": [{"n": 5000, "total": 4999}],
    "SELECT count(*) AS n FROM w WHERE b = 1": [{"n": 4999}],
    "SELECT count(*) AS n FROM w WHERE b = 10": [{"n": 0}],
    "SELECT b FROM w WHERE id = 1": [{"b": 1}],
}
V_TABLE = [
    "CREATE TABLE v (id INT PRIMARY KEY, e VECTOR(3))",
    "CREATE INDEX v_e ON v (e) USING HNSW",
    "INSERT INTO v VALUES (1, [1, 0, 0])",
]
NEAREST_Y = "SELECT id FROM v ORDER BY vector_distance(e, [0, 1, 0], 'cosine') LIMIT 1"

CASES = [
    Case(
        "primary key midway",
        S_TABLE,
        ["INSERT INTO s VALUES (1, 'b')"],
        "INSERT INTO s VALUES (21, 'a'), (20, 'dup')",
        {
            "SELECT i, t FROM s ORDER BY i": [{"i": 1, "t": "b"}, {"i": 20, "t": "x"}],
            "SELECT t FROM s WHERE i = 21": [],
            "SELECT count(*) AS n FROM s WHERE i = 20": [{"n": 1}],
            "SELECT i FROM s WHERE t = 'a'": [],
            "SELECT i FROM s WHERE t = 'dup'": [],
        },
        {"SELECT i, t FROM s ORDER BY i": [{"i": 20, "t": "x"}]},
    ),
    Case(
        "primary key in a later batch",
        G_TABLE + ["CREATE TABLE k (id INT PRIMARY KEY, a INT)", "CREATE INDEX k_a ON k (a)", "INSERT INTO k VALUES (4000, 7)"],
        [],
        "INSERT INTO k SELECT id, 1 FROM g",
        {
            "SELECT id, a FROM k": [{"id": 4000, "a": 7}],
            "SELECT count(*) AS n FROM k WHERE a = 1": [{"n": 0}],
            "SELECT a FROM k WHERE id = 1": [],
        },
    ),
    Case(
        "unique index midway",
        ["CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE)", "INSERT INTO u VALUES (1, 10)"],
        [],
        "INSERT INTO u VALUES (4, 40), (5, 10)",
        {
            "SELECT id, a FROM u ORDER BY id": [{"id": 1, "a": 10}],
            "SELECT id FROM u WHERE a = 40": [],
            "SELECT id FROM u WHERE a = 10": [{"id": 1}],
        },
    ),
    Case(
        "unique index in a later batch",
        G_TABLE + ["CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE)", "INSERT INTO u VALUES (1, 1)"],
        [],
        "INSERT INTO u SELECT id + 5000, CASE WHEN id = 4000 THEN 1 ELSE id + 5000 END FROM g",
        {
            "SELECT id, a FROM u": [{"id": 1, "a": 1}],
            "SELECT id FROM u WHERE a = 5001": [],
            "SELECT a FROM u WHERE id = 5001": [],
        },
    ),
    Case(
        "not null in a later batch",
        G_TABLE + ["CREATE TABLE n (id INT PRIMARY KEY, b INT NOT NULL)"],
        ["INSERT INTO n VALUES (0, 0)"],
        "INSERT INTO n SELECT id, CASE WHEN id = 4000 THEN NULL ELSE 1 END FROM g",
        {"SELECT id, b FROM n": [{"id": 0, "b": 0}], "SELECT b FROM n WHERE id = 1": []},
        {"SELECT id, b FROM n": []},
    ),
    Case(
        "check midway",
        ["CREATE TABLE c (id INT PRIMARY KEY, a INT CHECK (a > 0))", "INSERT INTO c VALUES (1, 1)"],
        [],
        "INSERT INTO c VALUES (2, 5), (3, 6), (4, 0)",
        {"SELECT id, a FROM c ORDER BY id": [{"id": 1, "a": 1}], "SELECT a FROM c WHERE id = 2": []},
    ),
    Case(
        "foreign key midway",
        [
            "CREATE TABLE p (id INT PRIMARY KEY)",
            "INSERT INTO p VALUES (1)",
            "CREATE TABLE f (id INT PRIMARY KEY, p INT REFERENCES p(id))",
        ],
        [],
        "INSERT INTO f VALUES (1, 1), (2, 1), (3, 99)",
        {"SELECT * FROM f": [], "SELECT p FROM f WHERE id = 1": []},
    ),
    Case("update dividing by zero in a later batch", W_TABLE, [], "UPDATE w SET b = 10 / b", W_READS),
    Case(
        "update violating a unique index in a later batch",
        G_TABLE + ["CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE)", "INSERT INTO u SELECT id, id FROM g"],
        [],
        "UPDATE u SET a = CASE WHEN id = 4000 THEN 100001 ELSE a + 100000 END",
        {
            "SELECT count(*) AS n, sum(a) AS total FROM u": [{"n": 5000, "total": 12502500}],
            "SELECT count(*) AS n FROM u WHERE a > 100000": [{"n": 0}],
            "SELECT id FROM u WHERE a = 100001": [],
            "SELECT id FROM u WHERE a = 1": [{"id": 1}],
        },
    ),
    Case("delete dividing by zero in a later batch", W_TABLE, [], "DELETE FROM w WHERE 10 / b > 0", W_READS),
    Case(
        "second statement of a text",
        S_TABLE,
        [],
        "INSERT INTO s VALUES (30, 'kept'); INSERT INTO s VALUES (31, 'a'), (20, 'dup')",
        {
            "SELECT i, t FROM s ORDER BY i": [{"i": 20, "t": "x"}, {"i": 30, "t": "kept"}],
            "SELECT i FROM s WHERE t = 'a'": [],
            "SELECT i FROM s WHERE t = 'kept'": [{"i": 30}],
        },
        {"SELECT i, t FROM s ORDER BY i": [{"i": 20, "t": "x"}]},
    ),
    Case(
        "insert after a table created in the same text",
        [],
        [],
        "CREATE TABLE x (a INT PRIMARY KEY); INSERT INTO x VALUES (1), (2), (1)",
        {"SELECT a FROM x": []},
        {"SELECT count(*) AS n FROM x": None},  # no table: it never reached the database
    ),
    Case(
        "vector table with an HNSW index",
        V_TABLE,
        [],
        "INSERT INTO v VALUES (2, [0, 1, 0]), (1, [0, 0, 1])",
        {"SELECT id FROM v ORDER BY id": [{"id": 1}], NEAREST_Y: [{"id": 1}], "SELECT id FROM v WHERE id = 2": []},
    ),
]


def check_reads(run, reads):
    for query, rows in reads.items():
        if rows is None:
            with pytest.raises(QuivelError, match="not found"):
                run(query)
        else:
            assert run(query) == rows, query


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_a_failing_statement_leaves_none_of_its_writes(db, case, end):
    for sql in case.schema:
        db.execute_sql(sql)
    txn = db.begin(TxnMode.READ_WRITE)
    for sql in case.before:
        txn.execute_sql(sql)
    assert txn.status == COMMITTABLE
    with pytest.raises(QuivelError) as failed:
        txn.execute_sql(case.failing)
    assert not failed.value.code.startswith("QUIVEL-PY")
    check_reads(txn.execute_sql, case.reads)
    assert txn.status == MUST_ABORT
    if end == "commit":
        with pytest.raises(QuivelError) as refused:
            txn.commit()
        assert refused.value.code == "QUIVEL-PY999"
        assert refused.value.args == ("transaction is failed and must be rolled back",)
    else:
        txn.rollback()
    assert txn.status == ROLLED_BACK
    check_reads(db.execute_sql, case.reads if case.committed is None else case.committed)


def test_the_keys_of_an_undone_statement_are_free_again(db):
    for sql in S_TABLE:
        db.execute_sql(sql)
    txn = db.begin(TxnMode.READ_WRITE)
    with pytest.raises(QuivelError):
        txn.execute_sql("INSERT INTO s VALUES (21, 'a'), (20, 'dup')")
    # The row 21 is gone, so it can be written again; the row 20 exists once.
    assert txn.execute_sql("INSERT INTO s VALUES (21, 'again')") == 1
    assert txn.execute_sql("UPDATE s SET t = 'y' WHERE i = 20") == 1
    assert txn.execute_sql("SELECT i, t FROM s ORDER BY i") == [{"i": 20, "t": "y"}, {"i": 21, "t": "again"}]
    assert txn.execute_sql("SELECT i FROM s WHERE t = 'a'") == []
    # Later statements succeeding do not make the transaction committable again.
    assert txn.status == MUST_ABORT
    with pytest.raises(QuivelError):
        txn.commit()
    assert db.execute_sql("SELECT i, t FROM s ORDER BY i") == [{"i": 20, "t": "x"}]


def test_a_text_that_does_not_parse_fails_the_transaction_without_touching_it(db):
    for sql in S_TABLE:
        db.execute_sql(sql)
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO s VALUES (1, 'b')")
    with pytest.raises(QuivelError) as failed:
        txn.execute_sql("INSERT INTO s VALUES (2, 'c'")
    assert failed.value.code == "QUIVEL-P001"
    assert txn.status == MUST_ABORT
    assert txn.execute_sql("SELECT i FROM s ORDER BY i") == [{"i": 1}, {"i": 20}]
    with pytest.raises(QuivelError):
        txn.commit()
    assert db.execute_sql("SELECT i FROM s ORDER BY i") == [{"i": 20}]


# ==== Auto-commit conflicts ====
#
# Auto-commit writes from many threads: a script whose commit loses to a concurrent one runs again, so
# writers of distinct keys all commit; explicit transactions still report their conflict.

THREADS = 8
EACH = 2_000
CALLS = THREADS * EACH  # every call in_threads makes, all threads together


def in_threads(work):
    """Runs work(thread, i) for every i of EACH on THREADS threads at once; returns what each call raised."""
    errors = []
    start = threading.Barrier(THREADS)

    def run(thread):
        start.wait()
        for i in range(EACH):
            try:
                work(thread, i)
            except Exception as e:  # noqa: BLE001 - handed back to the test
                errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def key(thread, i):
    return thread * EACH + i


@pytest.mark.parametrize(
    "ddl",
    [
        "CREATE TABLE t (k BIGINT)",
        "CREATE TABLE t (k BIGINT PRIMARY KEY)",
        "CREATE TABLE t (k BIGINT, s TEXT); CREATE INDEX ts ON t (s)",
    ],
)
def test_distinct_key_inserts_all_commit(db, ddl):
    db.execute_sql(ddl)
    errors = in_threads(lambda thread, i: db.execute_sql("INSERT INTO t (k) VALUES (?)", [key(thread, i)]))
    assert errors == []
    assert db.execute_sql("SELECT count(*) AS n, count(DISTINCT k) AS d FROM t") == [{"n": CALLS, "d": CALLS}]


def test_identity_values_of_retried_inserts_are_drawn_again(db):
    db.execute_sql("CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY, k BIGINT)")
    errors = in_threads(lambda thread, i: db.execute_sql("INSERT INTO t (k) VALUES (?)", [key(thread, i)]))
    assert errors == []
    # What a lost attempt drew is drawn again by the next one: no value is
    # skipped and none is taken twice.
    assert sorted(r["id"] for r in db.execute_sql("SELECT id FROM t")) == list(range(1, CALLS + 1))
    assert db.execute_sql("SELECT count(DISTINCT k) AS d FROM t") == [{"d": CALLS}]


def test_nextval_calls_all_commit_with_every_value_once(db):
    db.execute_sql("CREATE SEQUENCE s")
    drawn = []

    def draw(thread, i):
        (row,) = db.execute_sql("SELECT nextval('s') AS v")
        drawn.append(row["v"])

    assert in_threads(draw) == []
    assert sorted(drawn) == list(range(1, CALLS + 1))
    assert db.execute_sql("SELECT currval('s') AS v") == [{"v": CALLS}]


def test_prepared_inserts_all_commit(db):
    db.execute_sql("CREATE TABLE t (k BIGINT PRIMARY KEY)")
    statements = {}

    def insert(thread, i):
        ps = statements.get(thread)
        if ps is None:
            ps = statements[thread] = db.prepare("INSERT INTO t VALUES (?)")
        ps.bind(1, key(thread, i))
        assert ps.execute() == 1

    assert in_threads(insert) == []
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": CALLS}]


def other_transaction(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("UPDATE t SET name = 'other' WHERE id = 1")
    txn.commit()


def other_script(db):
    db.execute_sql("UPDATE t SET name = 'other' WHERE id = 1")


@pytest.mark.parametrize("commit_other", [other_transaction, other_script])
def test_an_explicit_transaction_is_not_run_again(db, commit_other):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'a')")
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("UPDATE t SET name = 'mine' WHERE id = 1")
    commit_other(db)
    with pytest.raises(QuivelError) as excinfo:
        txn.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")
    assert db.execute_sql("SELECT name FROM t") == [{"name": "other"}]


def test_conflicting_explicit_transactions_from_threads_report_each_conflict(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT)")
    db.execute_sql("INSERT INTO t VALUES (1, 0)")
    committed = []

    def bump(thread, i):
        txn = db.begin(TxnMode.READ_WRITE)
        txn.execute_sql("UPDATE t SET n = n + 1 WHERE id = 1")
        txn.commit()
        committed.append(1)

    errors = in_threads(bump)
    assert all(type(e) is QuivelError and e.code == "QUIVEL-PY104" for e in errors)
    assert all(e.args == ("transaction conflict",) for e in errors)
    # Each commit that was reported done counted once, and none other did.
    assert len(committed) + len(errors) == CALLS
    assert db.execute_sql("SELECT n FROM t") == [{"n": len(committed)}]


# ==== Exhausted memory ====
#
# Exhausted memory is an ordinary error: a statement that runs out of memory raises MemoryError,
# which `except Exception` catches, its transaction is rolled back, its memory is given back and the
# database goes on working, on both stores. Each case runs in a child process whose address space is
# limited to what it uses after opening the database plus a margin, so that the limit never touches
# the test runner.

# What every child does first: open the store, fill t (3,000 rows) and big (100,000 rows), read the
# address space in use and limit it to that plus MARGIN. The child prints one JSON report last.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, os, resource, sys
    import _quivel

    Database = _quivel.database.Database
    TxnMode = _quivel.types.TxnMode
    MARGIN = 256 << 20

    kind, path = sys.argv[1], sys.argv[2]

    def open_db():
        return Database.new() if kind == "memory" else Database.open(path)

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(field)

    class MallocInfo(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallocInfo

    def allocated():
        # Bytes the C library has handed out and not had back; what it keeps for later is not counted.
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    def digest(db, table="t"):
        return db.execute_sql(f"SELECT count(*) AS n, sum(id) AS ids, sum(length(s)) AS bytes FROM {table}")

    db = open_db()
    db.execute_sql("CREATE TABLE t (id INT, s TEXT)")
    db.execute_sql("INSERT INTO t SELECT x, repeat('x', 100) || CAST(x AS TEXT) FROM generate_series(1, 3000) AS q(x)")
    db.execute_sql("CREATE TABLE big (id INT, g INT, s TEXT)")
    db.execute_sql("INSERT INTO big SELECT x, x % 100, repeat('b', 100) FROM generate_series(1, 100000) AS q(x)")
    # Made before the limit: the parameter itself fits, what the binding makes of it does not.
    huge_text = "p" * (MARGIN + (64 << 20))
    before = digest(db)
    base = status("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (base + MARGIN, resource.RLIM_INFINITY))

    def attempt(call):
        try:
            call()
        except Exception as e:
            return type(e).__name__
        except BaseException as e:
            return "not an Exception: " + type(e).__name__
        return "no error"
    """
)

# Statements too large for the margin, each reaching exhausted memory through other code.
TOO_LARGE = {
    # The nested-loop join holds the product.
    "cross join": ("SELECT a.s || b.s AS v FROM t a, t b", None),
    "order by": ("SELECT a.id, b.s FROM t a, t b ORDER BY b.s DESC, a.id", None),
    "string_agg": ("SELECT length(string_agg(a.s, ',')) AS n FROM t a, t b", None),
    # 100,000 rows take the parallel partial aggregation when two processors are usable: the
    # workers' groups, made while memory lasts, grow until it runs out.
    "group by": ("SELECT g, length(string_agg(repeat(s, 50), ',')) AS n FROM big GROUP BY g", None),
    # The write set exhausts memory.
    "insert select": ("INSERT INTO t SELECT id, repeat(s, 100) FROM big", None),
    # Rendering the parameter into the text.
    "parameter": ("SELECT length(?) AS n", "huge"),
    # The rows fit; their Python objects do not.
    "result": ("SELECT x, y FROM generate_series(1, 1000) AS a(x), generate_series(1, 1000) AS b(y)", None),
}

STATEMENTS = PRELUDE + textwrap.dedent(
    """
    too_large = json.loads(sys.argv[3])
    report = {"outcomes": {}, "unchanged": {}}
    allocated_before = allocated()
    for name, (sql, params) in too_large.items():
        args = [huge_text] if params == "huge" else None
        report["outcomes"][name] = attempt(lambda: db.execute_sql(sql, args))
        report["unchanged"][name] = digest(db) == before

    # Given back: the failures left nothing allocated, and a query that needs much memory, but not
    # too much, runs. The C library's heap stays as large as the failures made it, free but mapped,
    # and the limit counts address space: how far it grew depends on where the heap's blocks fell, so
    # the query is given the margin again from where the address space now stands.
    report["kept"] = allocated() - allocated_before
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + MARGIN, resource.RLIM_INFINITY))
    report["feasible"] = len(db.execute_sql("SELECT id, s FROM big ORDER BY s, id DESC"))

    db.execute_sql("INSERT INTO t VALUES (0, 'after')")
    report["after"] = digest(db)
    db.close()
    report["reopened"] = digest(open_db()) if kind == "disk" else report["after"]
    report["before"] = before
    print(json.dumps(report))
    """
)

# A failing statement inside an explicit transaction, once for exhausted memory and once for an
# ordinary error, each followed by a commit: the two must end alike.
IN_TRANSACTION = PRELUDE + textwrap.dedent(
    """
    def run(failing_sql):
        txn = db.begin(TxnMode.READ_WRITE)
        txn.execute_sql("INSERT INTO t VALUES (-1, 'in the transaction')")
        raised = attempt(lambda: txn.execute_sql(failing_sql))
        state = txn.status
        commit = attempt(txn.commit)
        return {"raised": raised, "status": state, "commit": commit, "after": digest(db)}

    report = {
        "memory": run("INSERT INTO t SELECT id, repeat(s, 100) FROM big"),
        "ordinary": run("INSERT INTO t SELECT id, CAST(1 / (id - id) AS TEXT) FROM big"),
    }
    report["select"] = digest(db)
    db.close()
    print(json.dumps(report))
    """
)


# Memory that runs out at one chosen call: the child takes every block the C library can still hand
# out, largest first, so that every allocation of the engine fails until the blocks go back. The
# interpreter's own small objects come from pools of its own and are reused meanwhile.
EXHAUSTING = PRELUDE + textwrap.dedent(
    """
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    held = (ctypes.c_void_p * 4_000_000)()

    def exhausted(call):
        taken = 0
        size = 1 << 32
        while size and taken < len(held):
            block = libc.malloc(size)
            if block:
                held[taken] = block
                taken += 1
            else:
                size >>= 1
        try:
            return attempt(call)
        finally:
            for i in range(taken):
                libc.free(held[i])
    """
)

# A commit that runs out of memory ends its transaction as a commit that fails does: rolled back and
# discarded, with nothing of it in the store.
FAILING_COMMIT = EXHAUSTING + textwrap.dedent(
    """
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (-1, 'in the transaction')")
    report = {"commit": exhausted(txn.commit)}
    report["status"] = txn.status
    report["again"] = attempt(txn.commit)
    report["after"] = digest(db) == before
    # An explicit transaction still runs and commits.
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (0, 'after')")
    txn.commit()
    report["count"] = digest(db)[0]["n"]
    # A live Transaction object keeps the closed store's files locked.
    del txn
    db.close()
    report["reopened"] = digest(open_db())[0]["n"] if kind == "disk" else report["count"]
    report["before"] = before[0]["n"]
    print(json.dumps(report))
    """
)

# A close that runs out of memory while the disk store converges leaves the database open, and the
# next close closes it.
FAILING_CLOSE = EXHAUSTING + textwrap.dedent(
    """
    db.execute_sql("INSERT INTO t VALUES (0, 'unconverged')")
    report = {"close": exhausted(db.close)}
    report["select"] = digest(db)[0]["n"]
    report["second close"] = attempt(db.close)
    report["reopened"] = digest(open_db())[0]["n"]
    report["before"] = before[0]["n"]
    print(json.dumps(report))
    """
)


# The children limit the address space and read the C library's allocator.
# Under AddressSanitizer neither holds: its runtime maps memory of its own
# as it goes, which the limit refuses ("failed to allocate ... of
# InternalMmapVector"), and allocations bypass the C library's allocator.
# The engine's answer to a failed allocation is checked under the
# sanitizers by the C++ allocation-failure suites instead.
plain_allocator = pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold AddressSanitizer's runtime")


def run_memory_child(script, kind, tmp_path, *args):
    # The limit counts address space, of which the C library reserves 64 MiB for each thread's
    # allocation arena and keeps it after the thread ends: with one arena, the workers of a parallel
    # aggregation leave the margin to the statements that follow.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    proc = subprocess.run(
        [sys.executable, "-c", script, kind, str(tmp_path / "db"), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@plain_allocator
@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_a_statement_out_of_memory_raises_memory_error_and_changes_nothing(kind, tmp_path):
    report = run_memory_child(STATEMENTS, kind, tmp_path, json.dumps(TOO_LARGE))
    for name in TOO_LARGE:
        assert report["outcomes"][name] == "MemoryError", name
        assert report["unchanged"][name], name
    assert report["kept"] < 16 << 20
    assert report["feasible"] == 100_000
    [before] = report["before"]
    [after] = report["after"]
    assert after == {"n": before["n"] + 1, "ids": before["ids"], "bytes": before["bytes"] + len("after")}
    assert report["reopened"] == report["after"]


@plain_allocator
@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_inside_a_transaction_exhausted_memory_fails_the_statement_like_any_error(kind, tmp_path):
    report = run_memory_child(IN_TRANSACTION, kind, tmp_path)
    memory, ordinary = report["memory"], report["ordinary"]
    assert memory["raised"] == "MemoryError"
    assert ordinary["raised"] == _quivel.QuivelError.__name__
    assert memory["status"] == ordinary["status"]
    assert memory["commit"] == ordinary["commit"]
    assert memory["after"] == ordinary["after"]


@plain_allocator
@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_a_commit_out_of_memory_ends_the_transaction_rolled_back(kind, tmp_path):
    report = run_memory_child(FAILING_COMMIT, kind, tmp_path)
    assert report["commit"] == "MemoryError"
    assert report["status"] == {"state": "rolled_back", "stream_effect": "closed"}
    assert report["again"] == _quivel.QuivelError.__name__
    assert report["after"]
    assert report["count"] == report["before"] + 1
    assert report["reopened"] == report["count"]


@plain_allocator
def test_a_close_out_of_memory_leaves_the_database_open_to_close_again(tmp_path):
    report = run_memory_child(FAILING_CLOSE, "disk", tmp_path)
    assert report["close"] == "MemoryError"
    assert report["select"] == report["before"] + 1
    assert report["second close"] == "no error"
    assert report["reopened"] == report["before"] + 1


def test_a_table_holds_at_most_the_columns_a_stored_row_counts():
    # A row counts its columns in two bytes; a wider table is refused when it
    # is made or widened, where it once failed inside the engine at its first row.
    db = Database.new()
    columns = lambda n: ", ".join(f"c{i} INT" for i in range(n))
    with pytest.raises(_quivel.QuivelError) as refused:
        db.execute_sql(f"CREATE TABLE wider ({columns(65_536)})")
    assert_coded(refused, _quivel.QuivelError, "QUIVEL-T007", "error[QUIVEL-T007]: tables can have at most 65535 columns")
    db.execute_sql(f"CREATE TABLE widest ({columns(65_535)})")
    assert db.execute_sql("INSERT INTO widest (c0, c65534) VALUES (1, 2)") == 1
    assert db.execute_sql("SELECT c0, c65533, c65534 FROM widest") == [{"c0": 1, "c65533": None, "c65534": 2}]
    with pytest.raises(_quivel.QuivelError) as widened:
        db.execute_sql("ALTER TABLE widest ADD COLUMN one_more INT")
    assert_coded(widened, _quivel.QuivelError, "QUIVEL-E999",
                 "error[QUIVEL-E999]: invalid operation: ALTER TABLE ADD COLUMN - tables can have at most 65535 columns")
    assert db.execute_sql("SELECT count(*) AS n FROM widest") == [{"n": 1}]
    db.close()
