"""Binding parameters never changes what a statement does: a bound value stays one operand wherever it
stands, a placeholder glued to its neighbours is refused before anything runs, the smallest integers bind
exactly, and no value silently becomes a value of another kind. Every case runs through
Database.execute_sql, Transaction.execute_sql and a PreparedStatement, on both stores, and the table is
read back afterwards: nothing deleted, nothing half-written."""

import math

import pytest

import _quivel
from conftest import assert_coded

np = pytest.importorskip("numpy")

READ_WRITE = _quivel.types.TxnMode.READ_WRITE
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
