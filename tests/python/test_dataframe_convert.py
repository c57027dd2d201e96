"""Python values into DataFrame columns and Arrow columns back out."""

import pytest

import _quivel
from conftest import assert_coded

DataFrame = _quivel.types.DataFrame


def values_of(frame):
    return frame.to_dict(as_series=False)


@pytest.mark.parametrize(
    "column, expected",
    [
        ([1, None, 3], [1, None, 3]),
        ([True, False], [1, 0]),
        (["x", None], ["x", None]),
        ([["a", None], [], None], [["a", None], [], None]),
        ([("a", "b")], [["a", "b"]]),
        ([None, None], [None, None]),
        ([], []),
        ([-(2**63), 2**63 - 1], [-(2**63), 2**63 - 1]),
    ],
)
def test_inferred_columns_read_back(column, expected):
    assert values_of(DataFrame({"a": column})) == {"a": expected}


@pytest.mark.parametrize(
    "column, schema_type, expected",
    [
        ([1, None], "int", [1, None]),
        ([1], "int64", [1]),
        (["1"], "str", ["1"]),
        (["1"], "utf8", ["1"]),
        (["1"], "string", ["1"]),
        ([0, 10**6], "datetime", [0, 10**6]),
        ([0, None], "timestamp_micros", [0, None]),
        ([["a"], "ab", None, []], "list", [["a"], ["a", "b"], None, []]),
        ([["a"]], "list_utf8", [["a"]]),
        ([["a"]], "list[str]", [["a"]]),
        # The schema decides over the values.
        ([None, "1"], "str", [None, "1"]),
    ],
)
def test_schema_types(column, schema_type, expected):
    frame = DataFrame({"a": column}, {"a": schema_type, "not_a_column": "nonsense"})
    assert values_of(frame) == {"a": expected}


@pytest.mark.parametrize(
    "data, schema",
    [
        ({"a": [1.5, 2.5]}, None),
        ({"a": [1.5, 2.5]}, {"a": "int"}),
        ({"a": [1, "x"]}, None),
        ({"a": ["x", 1]}, None),
        ({"a": [["x", 1]]}, None),
        ({"a": [1]}, {"a": "list"}),
        ({"a": [1]}, {"a": "str"}),
        ({"a": 1}, None),
        ({"a": 1}, {"a": "int"}),
        ({1: [1]}, None),
        ({"a": [1]}, {"a": None}),
        ({"a": ["2026-01-01"]}, {"a": "datetime"}),
    ],
)
def test_values_of_the_wrong_type_are_type_errors(data, schema):
    with pytest.raises(TypeError) as excinfo:
        DataFrame(data, schema)
    assert not hasattr(excinfo.value, "code")


def test_integers_outside_64_bits_overflow_under_an_int_schema():
    with pytest.raises(OverflowError):
        DataFrame({"a": [2**63]}, {"a": "int"})


def test_python_datetime_is_refused():
    import datetime

    with pytest.raises(TypeError):
        DataFrame({"a": [datetime.datetime(2026, 1, 1)]}, {"a": "datetime"})


def test_unknown_schema_type_is_a_value_error():
    with pytest.raises(ValueError) as excinfo:
        DataFrame({"a": [1]}, {"a": "Int64"})
    assert excinfo.value.args == ("unsupported DataFrame schema for column 'a': Int64",)
    assert not hasattr(excinfo.value, "code")


def test_column_length_mismatch_names_the_first_differing_column():
    with pytest.raises(_quivel.QuivelError) as excinfo:
        DataFrame({"a": [1, 2, 3], "b": [1, 2], "c": [1]})
    assert_coded(
        excinfo,
        _quivel.QuivelError,
        "QUIVEL-PY999",
        "schema mismatch: column length mismatch: 'b' has length 2, expected 3",
    )


def test_a_generator_column_is_read_once_for_both_passes():
    frame = DataFrame({"a": (x for x in [1, 2, 3])})
    assert values_of(frame) == {"a": [1, 2, 3]}
    frame = DataFrame({"a": (v for v in [None, ["p"], "qr"])})
    assert values_of(frame) == {"a": [None, ["p"], ["q", "r"]]}
    frame = DataFrame({"a": iter([None, "x"])}, {"a": "str"})
    assert values_of(frame) == {"a": [None, "x"]}


def test_an_error_raised_by_the_values_is_raised_as_it_is():
    def failing():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError):
        DataFrame({"a": failing()})


@pytest.mark.parametrize(
    "column, schema",
    [
        # bytes of a text column
        (["abc", "def"], None),
        (["abc", None, "def"], {"big": "str"}),
        # bytes of the items of a list column
        ([["abc"], ["def"]], None),
        # elements of a list column
        ([[""] * 4, ["", ""]], None),
        (["abcdef"], {"big": "list"}),
    ],
)
def test_columns_beyond_32_bit_offsets_are_refused(monkeypatch, column, schema):
    # The limit of 2**31 - 1 bytes or elements, lowered to 5 for the test.
    monkeypatch.setenv("QUIVEL_TEST_ARROW_OFFSET_LIMIT", "5")
    with pytest.raises(_quivel.QuivelError) as excinfo:
        DataFrame({"big": column}, schema)
    assert_coded(
        excinfo, _quivel.QuivelError, "QUIVEL-PY999", "column 'big' exceeds the 32-bit offsets of its Arrow type"
    )
    # At the limit itself the column is built.
    monkeypatch.setenv("QUIVEL_TEST_ARROW_OFFSET_LIMIT", "6")
    assert DataFrame({"big": column}, schema).height == len(column)


def test_the_columns_are_one_batch_in_the_dicts_order():
    frame = DataFrame({"b": [1], "a": ["x"], "c": [["y"]]})
    assert list(values_of(frame)) == ["b", "a", "c"]
    assert (frame.width, frame.height) == (3, 1)


def test_a_dict_changed_while_it_is_read_is_an_internal_fault():
    data = {"a": None, "b": [1]}

    def grow():
        data["c"] = [1]
        yield 1

    data["a"] = grow()
    with pytest.raises(BaseException) as excinfo:
        DataFrame(data)
    assert not isinstance(excinfo.value, Exception)
    assert str(excinfo.value) == "dictionary changed size during iteration"


def test_uint64_reads_back_unsigned():
    # len_chars gives a UInt64 column.
    frame = DataFrame({"s": ["ab", None, "\u00e9\u00e9\u00e9"]}).str("s").len_chars()
    assert values_of(frame) == {"s": [2, None, 3]}


def test_a_null_list_element_reads_back_as_none():
    frame = DataFrame({"a": [["x", None, "y"]]})
    assert frame.to_dict(as_series=True)["a"].to_list() == [["x", None, "y"]]


def test_booleans_read_back_as_bools():
    frame = DataFrame({"s": ["ab", None, "b"]}).str("s").contains("a")
    assert values_of(frame) == {"s": [True, None, False]}
    assert type(values_of(frame)["s"][0]) is bool


def test_non_ascii_text_round_trips():
    column = ["\u65e5\u672c\u8a9e", "", "\U0001f600"]
    assert values_of(DataFrame({"a": column})) == {"a": column}
    assert values_of(DataFrame({"a": [column]})) == {"a": [column]}


def test_exploded_list_reads_back():
    frame = DataFrame({"k": [1, 2, 3], "v": [["a", "b"], None, ["c"]]})
    assert values_of(frame.explode("v")) == {"k": [1, 1, 2, 3], "v": ["a", "b", None, "c"]}
