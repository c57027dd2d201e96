"""The string, date-time and list namespaces of DataFrame."""

import inspect

import pytest

import _quivel
from conftest import assert_coded

t = _quivel.types
DataFrame = t.DataFrame

HOUR = 3_600_000_000


def values(frame):
    return frame.to_dict(as_series=False)


def test_classes_have_no_doc_and_no_constructor():
    for cls in (t.StringNamespace, t.DatetimeNamespace, t.ListNamespace):
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()
    assert str(inspect.signature(t.StringNamespace.extract)) == "(self, /, pattern, capture_group=1, output=None)"
    assert str(inspect.signature(t.ListNamespace.join)) == "(self, /, separator, null_value=None, output=None)"


def test_result_replaces_the_column_in_place_or_is_appended_last():
    frame = DataFrame({"s": ["ab", "c"], "k": [1, 2], "m": ["x", "y"]})
    assert values(frame.str("s").len_chars()) == {"s": [2, 1], "k": [1, 2], "m": ["x", "y"]}
    appended = frame.str("s").len_chars(output="n")
    assert list(values(appended)) == ["s", "k", "m", "n"]
    assert values(appended)["n"] == [2, 1]
    assert values(appended)["s"] == ["ab", "c"]
    replaced = frame.str("s").to_uppercase("m")
    assert values(replaced) == {"s": ["ab", "c"], "k": [1, 2], "m": ["AB", "C"]}
    assert list(values(frame.str("s").to_lowercase(output=""))) == ["s", "k", "m", ""]
    # The source frame and the namespace are unchanged by a call.
    namespace = frame.str("s")
    namespace.to_uppercase()
    assert values(namespace.len_chars(output="n"))["s"] == ["ab", "c"]
    assert values(frame)["s"] == ["ab", "c"]


@pytest.mark.parametrize(
    "method, args, kwargs, column, expected",
    [
        ("to_lowercase", (), {}, ["ÀB", None], ["àb", None]),
        ("to_uppercase", (), {}, ["straße"], ["STRASSE"]),
        ("contains", ("b+",), {}, ["abc", "xyz", None], [True, False, None]),
        ("replace", (r"(\d)", "<$1>"), {}, ["a1b2"], ["a<1>b<2>"]),
        ("strip_chars", (), {}, ["  x \t"], ["x"]),
        ("strip_chars", ("xy",), {}, ["xyaxy"], ["a"]),
        ("strip_chars", (None,), {}, [" a "], ["a"]),
        ("split", (",",), {}, ["a,,b", ""], [["a", "", "b"], [""]]),
        ("split", ("",), {}, ["ab"], [["", "a", "b", ""]]),
        ("len_chars", (), {}, ["日本", ""], [2, 0]),
        ("extract", (r"(\w)(\d)",), {}, ["xa1", "no"], ["a", None]),
        ("extract", (r"(\w)(\d)", 0), {}, ["xa1"], ["a1"]),
        ("extract", (r"(\w)(\d)",), {"capture_group": 5}, ["xa1", "b2"], [None, None]),
    ],
)
def test_string_functions(method, args, kwargs, column, expected):
    frame = DataFrame({"s": column})
    assert values(getattr(frame.str("s"), method)(*args, **kwargs)) == {"s": expected}


@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("year", (), [1970, 2000]),
        ("month", (), [1, 3]),
        ("day", (), [1, 1]),
        ("weekday", (), [4, 3]),
        ("to_string", (), ["1970-01-01T00:00:00Z", "2000-03-01T00:00:00Z"]),
        ("convert_time_zone", ("Z", "+09:00"), [9 * HOUR, 951868800000000 + 9 * HOUR]),
        ("convert_time_zone", ("+00:00", "-00:00"), [0, 951868800000000]),
        ("convert_time_zone", ("+05:30", "Z"), [-(5 * HOUR + 30 * 60_000_000), 951868800000000 - (5 * HOUR + 1_800_000_000)]),
    ],
)
def test_datetime_functions(method, args, expected):
    # The epoch (a Thursday) and 2000-03-01 (a Wednesday).
    frame = DataFrame({"t": [0, 951868800000000]}, {"t": "datetime"})
    assert values(getattr(frame.dt("t"), method)(*args)) == {"t": expected}


def test_convert_time_zone_adds_nine_hours():
    frame = DataFrame({"t": [0, None]}, {"t": "datetime"})
    assert values(frame.dt("t").convert_time_zone("Z", "+09:00"))["t"] == [32_400_000_000, None]


def test_to_string_of_fractional_seconds():
    frame = DataFrame({"t": [0, 500_000, 1_000_001]}, {"t": "datetime"})
    assert values(frame.dt("t").to_string()) == {
        "t": ["1970-01-01T00:00:00Z", "1970-01-01T00:00:00.5Z", "1970-01-01T00:00:01.000001Z"]
    }


@pytest.mark.parametrize(
    "to_offset, reason",
    [
        ("+24:00", "offset is out of range"),
        ("+05:60", "offset is out of range"),
        ("05:00", "offset must be Z, +HH:MM, or -HH:MM"),
        ("+5:00", "offset must be Z, +HH:MM, or -HH:MM"),
    ],
)
def test_bad_offsets_are_refused_with_their_reason(to_offset, reason):
    frame = DataFrame({"t": [0]}, {"t": "datetime"})
    with pytest.raises(_quivel.QuivelError) as excinfo:
        frame.dt("t").convert_time_zone("Z", to_offset)
    assert_coded(
        excinfo,
        _quivel.QuivelError,
        "QUIVEL-PY999",
        f"invalid operation: invalid parameter dt.convert_time_zone: {reason}",
    )


@pytest.mark.parametrize(
    "method, args, kwargs, expected",
    [
        ("join", ("-",), {}, ["a-b", None, "", None]),
        ("join", ("-",), {"null_value": "?"}, ["a-b", "a-?", "", None]),
        ("join", ("-", None), {}, ["a-b", None, "", None]),
        ("len", (), {}, [2, 2, 0, None]),
        ("contains", ("a",), {}, [True, True, False, None]),
        ("contains", ("b",), {}, [True, False, False, None]),
    ],
)
def test_list_functions(method, args, kwargs, expected):
    frame = DataFrame({"l": [["a", "b"], ["a", None], [], None]})
    assert values(getattr(frame.list("l"), method)(*args, **kwargs)) == {"l": expected}


@pytest.mark.parametrize(
    "call",
    [
        lambda ns: ns.str("s").contains(1),
        lambda ns: ns.str("s").replace("a"),
        lambda ns: ns.str("s").strip_chars(1),
        lambda ns: ns.str("s").extract("a", None),
        lambda ns: ns.str("s").extract("a", "1"),
        lambda ns: ns.str("s").len_chars(output=1),
        lambda ns: ns.str("s").to_lowercase(unknown=1),
        lambda ns: ns.list("s").join(None),
        lambda ns: ns.list("s").join("-", null_value=1),
        lambda ns: ns.dt("s").convert_time_zone("Z", 9),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError) as excinfo:
        call(DataFrame({"s": ["a"]}))
    assert not hasattr(excinfo.value, "code")


def test_negative_capture_group_is_an_integer_conversion_error():
    with pytest.raises(OverflowError):
        DataFrame({"s": ["a"]}).str("s").extract("a", -1)


def test_arguments_are_converted_before_patterns_are_checked():
    frame = DataFrame({"s": ["a"]})
    with pytest.raises(TypeError):
        frame.str("s").contains("(", output=1)
    with pytest.raises(_quivel.QuivelError) as excinfo:
        frame.str("s").contains("(")
    assert excinfo.value.code == "QUIVEL-PY999"
    assert str(excinfo.value).startswith("invalid operation: invalid parameter str.contains: ")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.str("n").to_lowercase(), "type mismatch: expected Utf8, got Int64"),
        (lambda f: f.dt("n").year(), "type mismatch: expected Timestamp(Microsecond, _), got Int64"),
        (lambda f: f.list("n").len(), "type mismatch: expected List<Utf8>, got Int64"),
        (lambda f: f.str("zz").len_chars(), "column not found: zz"),
        (lambda f: f.list("zz").join("-"), "column not found: zz"),
    ],
)
def test_engine_errors(call, message):
    frame = DataFrame({"n": [1]})
    with pytest.raises(_quivel.QuivelError) as excinfo:
        call(frame)
    assert_coded(excinfo, _quivel.QuivelError, "QUIVEL-PY999", message)
