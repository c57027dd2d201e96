"""Python parameters rendered as SQL literals and spliced into `?` placeholders."""

import collections
import datetime
import decimal

import pytest

import _quivel
from conftest import assert_coded

bind = _quivel._bind_sql_params
QuivelError = _quivel.QuivelError

TYPES = "None / bool / int / float / str / naive datetime / 数値シーケンス（ベクトル）"


class Index:
    def __index__(self):
        return 42


class Floaty:
    def __float__(self):
        return 0.25


class ListSubclass(list):
    pass


class Mapping:
    def keys(self):
        return []

    def __iter__(self):
        return iter([1.0])


class BrokenKeys:
    def __getattr__(self, name):
        raise KeyError(name)


class BrokenIter:
    def __iter__(self):
        raise RuntimeError("iteration refused")


def gen():
    yield 1
    yield 2.5


BOUND = [
    # sql, params, bound text
    ("SELECT ?, ?", [1, "it's"], "SELECT 1, 'it''s'"),
    ("VALUES (?, ?)", (True, None), "VALUES (TRUE, NULL)"),
    ("SELECT ?", [False], "SELECT FALSE"),
    ("SELECT 1", None, "SELECT 1"),
    ("SELECT 1", [], "SELECT 1"),
    ("SELECT 1", (), "SELECT 1"),
    ("SELECT ?", ["?"], "SELECT '?'"),
    ("SELECT ?", [""], "SELECT ''"),
    ("SELECT 1 + ?", [7], "SELECT 1 + 7"),
    ("SELECT '?', \"?\", ? -- ?\n, /* ? */ ?", [1, 2], "SELECT '?', \"?\", 1 -- ?\n, /* ? */ 2"),
    ("SELECT 'it''s ?', ?", [1], "SELECT 'it''s ?', 1"),
    ('SELECT "a""?", ?', [1], 'SELECT "a""?", 1'),
    ("SELECT /* a /* b */ ?", [1], "SELECT /* a /* b */ 1"),
    ("SELECT 'a\\', ?", [1], "SELECT 'a\\', 1"),
    ("SELECT ?", [-(2**63)], "SELECT (-9223372036854775807-1)"),
    ("SELECT ?", [2**63 - 1], "SELECT 9223372036854775807"),
    ("SELECT ?", [1.0], "SELECT 1.0"),
    ("SELECT ?", [2.5], "SELECT 2.5"),
    ("SELECT ?", [0.1], "SELECT 0.1"),
    ("SELECT ?", [-0.0], "SELECT  -0.0"),
    ("SELECT ?", [1.5e-7], "SELECT 0.00000015"),
    ("SELECT ?", [1e16], "SELECT 10000000000000000.0"),
    ("SELECT ?", [1e20], "SELECT 100000000000000000000.0"),
    ("SELECT ?", [datetime.datetime(2024, 1, 2, 3, 4, 5)], "SELECT '2024-01-02 03:04:05'"),
    ("SELECT ?", [datetime.datetime(2024, 1, 2, 3, 4, 5, 6)], "SELECT '2024-01-02 03:04:05.000006'"),
    ("SELECT ?", [decimal.Decimal("-0.50")], "SELECT DECIMAL '-0.50'"),
    ("SELECT ?", [decimal.Decimal("1.50")], "SELECT DECIMAL '1.50'"),
    ("SELECT ?", [decimal.Decimal("1E+3")], "SELECT DECIMAL '1000'"),
    ("SELECT ?", [decimal.Decimal("NaN")], "SELECT DECIMAL 'NaN'"),
    ("SELECT ?", [[1, 2]], "SELECT [1.0, 2.0]"),
    ("SELECT ?", [(0.5, True, -3)], "SELECT [0.5, 1.0, -3.0]"),
    ("SELECT ?", [range(3)], "SELECT [0.0, 1.0, 2.0]"),
    ("SELECT ?", [gen()], "SELECT [1.0, 2.5]"),
    ("SELECT ?", [[Floaty()]], "SELECT [0.25]"),
    ("SELECT ?", [Index()], "SELECT 42"),
    ("SELECT ?", [Floaty()], "SELECT 0.25"),
    ("SELECT ?", ListSubclass([3]), "SELECT 3"),
    ("SELECT ?", ["'); DROP TABLE t; --"], "SELECT '''); DROP TABLE t; --'"),
    ("SELECT ?", ["back\\slash \"q\"\nline"], "SELECT 'back\\slash \"q\"\nline'"),
    ("SELECT ?", ["caf\u00e9 \U0001f600"], "SELECT 'caf\u00e9 \U0001f600'"),
    ("?", [1], "1"),
]


@pytest.mark.parametrize("sql, params, bound", BOUND)
def test_bound_text(sql, params, bound):
    assert bind(sql, params) == bound


def test_arguments_by_keyword_and_defaults():
    assert bind(sql="SELECT ?", params=[1]) == "SELECT 1"
    assert bind("SELECT 1") == "SELECT 1"
    assert bind("SELECT 1", params=None) == "SELECT 1"
    assert type(bind("SELECT 1")) is str


ARGUMENT_ERRORS = [
    # positional arguments, keyword arguments, message
    ((1,), {}, "argument 'sql': 'int' object is not a str"),
    ((b"SELECT 1", [1]), {}, "argument 'sql': 'bytes' object is not a str"),
    (("SELECT 1", [1], 3), {}, "_bind_sql_params() takes at most 2 arguments (3 given)"),
    ((), {}, "_bind_sql_params() missing required argument 'sql' (pos 1)"),
    (("SELECT 1",), {"nope": 1}, "'nope' is an invalid keyword argument for _bind_sql_params()"),
    (("SELECT ?",), {"sql": "SELECT 1"}, "argument for _bind_sql_params() given by name ('sql') and position (1)"),
]


@pytest.mark.parametrize("args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        bind(*args, **kwargs)
    assert str(raised.value) == message


def params_msg(index, value):
    return f"params[{index}]: 有限でない浮動小数点値（{value}）は使用できません"


def unsupported(index, name):
    return f"SQL パラメータの型が未対応です: params[{index}] は未対応の型です（実際: {name}）。対応型: {TYPES}"


def invalid(text):
    return f"SQL パラメータの値が不正です: {text}"


REFUSED = [
    # sql, params, class, code, message
    ("SELECT ?", None, ValueError, "QUIVEL-PY015",
     "SQL パラメータ数が一致しません: プレースホルダ 1 個に対しパラメータ 0 個"),
    ("SELECT ?", [], ValueError, "QUIVEL-PY015",
     "SQL パラメータ数が一致しません: プレースホルダ 1 個に対しパラメータ 0 個"),
    ("SELECT 'open ?", [1], ValueError, "QUIVEL-PY015",
     "SQL パラメータ数が一致しません: プレースホルダ 0 個に対しパラメータ 1 個"),
    ("SELECT ? -- ?\r ?", [1, 2], ValueError, "QUIVEL-PY015",
     "SQL パラメータ数が一致しません: プレースホルダ 1 個に対しパラメータ 2 個"),
    ("SELECT ?", {"a": 1}, TypeError, "QUIVEL-PY016",
     "SQL パラメータの型が未対応です: params には list または tuple を指定してください（実際: dict）"),
    ("SELECT ?", "x", TypeError, "QUIVEL-PY016",
     "SQL パラメータの型が未対応です: params には list または tuple を指定してください（実際: str）"),
    ("SELECT ?", 1, TypeError, "QUIVEL-PY016",
     "SQL パラメータの型が未対応です: params には list または tuple を指定してください（実際: int）"),
    ("SELECT ?", [2**63], ValueError, "QUIVEL-PY017",
     invalid("params[0] の整数が 64bit 符号付き整数の範囲外です")),
    ("SELECT ?, ?", [1, -(2**63) - 1], ValueError, "QUIVEL-PY017",
     invalid("params[1] の整数が 64bit 符号付き整数の範囲外です")),
    ("SELECT ?", [float("nan")], ValueError, "QUIVEL-PY017", invalid(params_msg(0, "NaN"))),
    ("SELECT ?", [float("inf")], ValueError, "QUIVEL-PY017", invalid(params_msg(0, "inf"))),
    ("SELECT ?", [float("-inf")], ValueError, "QUIVEL-PY017", invalid(params_msg(0, "-inf"))),
    ("SELECT ?", [datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)], ValueError, "QUIVEL-PY017",
     invalid("timezone-aware datetime は TIMESTAMP パラメータに使用できません")),
    ("SELECT ?", ["a\0b"], ValueError, "QUIVEL-PY017", invalid("params[0]: NUL 文字を含む文字列は使用できません")),
    ("SELECT ?", [[]], ValueError, "QUIVEL-PY017", invalid("params[0]: 空のベクトルリテラルは使用できません")),
    ("SELECT ?", [[1.0, float("nan")]], ValueError, "QUIVEL-PY017", invalid(params_msg(0, "NaN"))),
    ("SELECT ?", [datetime.date(2024, 1, 2)], TypeError, "QUIVEL-PY016", unsupported(0, "date")),
    ("SELECT ?", [datetime.time(1, 2)], TypeError, "QUIVEL-PY016", unsupported(0, "time")),
    ("SELECT ?", [{"a": 1}], TypeError, "QUIVEL-PY016", unsupported(0, "dict")),
    ("SELECT ?", [collections.OrderedDict()], TypeError, "QUIVEL-PY016", unsupported(0, "OrderedDict")),
    ("SELECT ?", [Mapping()], TypeError, "QUIVEL-PY016", unsupported(0, "Mapping")),
    ("SELECT ?", [object()], TypeError, "QUIVEL-PY016", unsupported(0, "object")),
    ("SELECT ?", [1j], TypeError, "QUIVEL-PY016", unsupported(0, "complex")),
    ("SELECT ?", [[1, "a"]], TypeError, "QUIVEL-PY016",
     "SQL パラメータの型が未対応です: params[0][1] を数値へ変換できません（実際: str）"),
    ("SELECT ?, ?", [1, [[1]]], TypeError, "QUIVEL-PY016",
     "SQL パラメータの型が未対応です: params[1][0] を数値へ変換できません（実際: list）"),
    ("SELECT ?", [b"x"], NotImplementedError, "QUIVEL-PY018",
     "SQL パラメータは未実装の機能です: params[0]: BLOB リテラルは SQL パーサー未対応のため bytes / bytearray パラメータを展開できません"),
    ("SELECT ?", [bytearray(b"x")], NotImplementedError, "QUIVEL-PY018",
     "SQL パラメータは未実装の機能です: params[0]: BLOB リテラルは SQL パーサー未対応のため bytes / bytearray パラメータを展開できません"),
    ("SELECT 1\0", None, ValueError, "QUIVEL-PY019", "SQL 文が不正です: NUL 文字を含む SQL は実行できません"),
    ("SELECT ?1", [5], ValueError, "QUIVEL-PY019",
     "SQL 文が不正です: 1 番目のプレースホルダ ? が隣の文字とつながっています（?1）。空白か括弧で区切ってください"),
    # The precedence: the text's NUL first, then the type of params, then
    # each parameter in order, then the count.
    ("SELECT ?\0", {"a": 1}, ValueError, "QUIVEL-PY019", "SQL 文が不正です: NUL 文字を含む SQL は実行できません"),
    ("SELECT 1", [b"x", {"a": 1}], NotImplementedError, "QUIVEL-PY018",
     "SQL パラメータは未実装の機能です: params[0]: BLOB リテラルは SQL パーサー未対応のため bytes / bytearray パラメータを展開できません"),
    ("SELECT 1", [1, {"a": 1}, b"x"], TypeError, "QUIVEL-PY016", unsupported(1, "dict")),
]


@pytest.mark.parametrize("sql, params, cls, code, message", REFUSED)
def test_refusals(sql, params, cls, code, message):
    with pytest.raises(cls) as excinfo:
        bind(sql, params)
    assert_coded(excinfo, cls, code, message)


def test_errors_of_the_parameter_objects_pass_unchanged():
    with pytest.raises(KeyError) as excinfo:
        bind("SELECT ?", [BrokenKeys()])
    assert not hasattr(excinfo.value, "code")
    with pytest.raises(RuntimeError, match="iteration refused") as excinfo:
        bind("SELECT ?", [BrokenIter()])
    assert not hasattr(excinfo.value, "code")
    with pytest.raises(UnicodeEncodeError):
        bind("SELECT ?", ["\ud800"])


def test_params_a_rendering_changes_render_as_they_were_given():
    params = []

    class Clearing:
        def __index__(self):
            params.clear()
            return 7

    params.extend([2, Clearing(), "x", 1.5])
    assert bind("SELECT ?, ?, ?, ?", params) == "SELECT 2, 7, 'x', 1.5"
    assert params == []


def test_a_failing_item_stops_the_iteration():
    seen = []

    def items():
        for item in (1, "x", 2):
            seen.append(item)
            yield item

    with pytest.raises(TypeError):
        bind("SELECT ?", [items()])
    assert seen == [1, "x"]


def test_argument_errors_carry_no_code():
    with pytest.raises(TypeError) as excinfo:
        bind(1)
    assert not hasattr(excinfo.value, "code")
    with pytest.raises(TypeError):
        bind()


def test_hostile_text_stays_one_literal():
    bound = bind("INSERT INTO t VALUES (?, ?)", ["'); DROP TABLE t; -- ?", "x"])
    assert bound == "INSERT INTO t VALUES ('''); DROP TABLE t; -- ?', 'x')"
    # The bound text has no placeholder left outside its literals.
    assert bind(bound, None) == bound


def test_numpy_scalars_and_arrays():
    np = pytest.importorskip("numpy")
    assert bind("SELECT ?", [np.int64(-7)]) == "SELECT  -7"
    assert bind("SELECT ?", [np.float32(0.1)]) == "SELECT 0.10000000149011612"
    assert bind("SELECT ?", [np.float64(0.1)]) == "SELECT 0.1"
    assert bind("SELECT ?", [np.array([1, 2.5], dtype=np.float32)]) == "SELECT [1.0, 2.5]"
    with pytest.raises(ValueError) as excinfo:
        bind("SELECT ?", [np.float32("nan")])
    assert excinfo.value.code == "QUIVEL-PY017"


class Text(str):
    pass


def test_a_str_subclass_renders_as_its_text():
    assert bind("SELECT ?, ?", [Text("it's"), "it's"]) == "SELECT 'it''s', 'it''s'"


def test_plain_values_import_no_standard_module():
    import os
    import subprocess
    import sys

    script = (
        "import sys\n"
        "import _quivel\n"
        "_quivel._bind_sql_params('SELECT ?, ?, ?, ?, ?', ['text', 1, 2.5, None, True])\n"
        "print([m for m in ('datetime', 'decimal') if m in sys.modules])\n"
    )
    out = subprocess.run([sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["[]"]
