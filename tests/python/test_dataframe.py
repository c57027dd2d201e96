"""The DataFrame and Series classes of the submodule types."""

import inspect
import threading

import pytest

import _quivel
from conftest import assert_coded

t = _quivel.types
DataFrame = t.DataFrame

SIGNATURE = (
    "(data=None, schema=None, *, schema_overrides=None, strict=True, orient=None, "
    "infer_schema_length=100, nan_to_null=False, height=None)"
)


def test_class_docs_and_signatures():
    assert str(inspect.signature(DataFrame)) == SIGNATURE
    assert DataFrame.__doc__.strip()
    assert str(inspect.signature(DataFrame.from_columns)) == "(columns, schema=None)"
    assert str(inspect.signature(DataFrame.to_dict)) == "(self, /, *, as_series=True)"
    assert str(inspect.signature(DataFrame.explode)) == (
        "(self, /, columns, *more_columns, empty_as_null=None, keep_nulls=True)"
    )
    assert t.Series.__doc__.strip()


def test_no_members_beyond_the_listed_ones():
    frame = DataFrame({"a": [1]})
    for name in ("__len__", "__iter__", "__getitem__"):
        assert not hasattr(frame, name)
    assert DataFrame.__eq__ is object.__eq__
    assert DataFrame.__repr__ is object.__repr__
    with pytest.raises(TypeError):
        t.Series()


@pytest.mark.parametrize("args", [(), (None,), (None, {"a": "int"})])
def test_empty_frame(args):
    frame = DataFrame(*args)
    assert (frame.width, frame.height) == (0, 0)
    assert frame.to_dict() == {}


def test_defaults_given_explicitly_are_accepted():
    frame = DataFrame({"a": [1]}, strict=True, infer_schema_length=100, nan_to_null=False, schema_overrides=None,
                      orient=None, height=None)
    assert frame.to_dict(as_series=False) == {"a": [1]}


@pytest.mark.parametrize(
    "options, named",
    [
        ({"schema_overrides": {}, "height": 1}, "schema_overrides"),
        ({"strict": False, "orient": "row"}, "strict=False"),
        ({"orient": "col"}, "orient"),
        ({"infer_schema_length": None}, "infer_schema_length"),
        ({"infer_schema_length": 99}, "infer_schema_length"),
        ({"nan_to_null": True, "height": 1}, "nan_to_null=True"),
        ({"height": 0}, "height"),
    ],
)
def test_unimplemented_options_are_refused_in_order(options, named):
    with pytest.raises(NotImplementedError) as excinfo:
        DataFrame({"a": [1]}, **options)
    assert excinfo.value.args == (f"Quivel does not yet implement Polars option {named}",)
    assert not hasattr(excinfo.value, "code")


@pytest.mark.parametrize(
    "options, error",
    [
        ({"schema": []}, TypeError),
        ({"strict": 1}, TypeError),
        ({"nan_to_null": None}, TypeError),
        ({"infer_schema_length": "100"}, TypeError),
        ({"infer_schema_length": -1}, OverflowError),
        ({"height": 2**64}, OverflowError),
    ],
)
def test_arguments_are_converted_before_the_refusals(options, error):
    with pytest.raises(error):
        DataFrame({"a": [1]}, schema_overrides={}, **options)


def test_data_that_is_not_a_dict():
    with pytest.raises(NotImplementedError) as excinfo:
        DataFrame([[1, 2]])
    assert excinfo.value.args == ("DataFrame data currently supports mappings of column names to values",)
    with pytest.raises(TypeError):
        DataFrame.from_columns([[1, 2]])
    with pytest.raises(TypeError):
        DataFrame.from_columns({"a": [1]}, schema=[])


def test_from_columns_builds_as_the_constructor():
    frame = DataFrame.from_columns({"a": [0]}, {"a": "datetime"})
    assert frame.to_dict(as_series=False) == {"a": [0]}
    assert type(frame) is DataFrame


def test_round_trip_in_key_order_as_lists_and_series():
    frame = DataFrame({"a": [1, None, 3], "b": ["x", None, "y"]})
    assert frame.to_dict(as_series=False) == {"a": [1, None, 3], "b": ["x", None, "y"]}
    assert list(frame.to_dict(as_series=False)) == ["a", "b"]
    series = frame.to_dict()
    assert list(series) == ["a", "b"]
    assert all(type(s) is t.Series for s in series.values())
    assert [s.name for s in series.values()] == ["a", "b"]
    assert series["a"].to_list() == [1, None, 3]
    assert series["b"].to_list() == ["x", None, "y"]
    with pytest.raises(TypeError):
        frame.to_dict(as_series=1)
    with pytest.raises(TypeError):
        frame.to_dict(False)


def test_explode_and_implode():
    frame = DataFrame({"k": ["p", "q"], "v": [["a", "b"], ["c"]]})
    exploded = frame.explode("v")
    assert exploded.to_dict(as_series=False) == {"k": ["p", "p", "q"], "v": ["a", "b", "c"]}
    assert frame.to_dict(as_series=False) == {"k": ["p", "q"], "v": [["a", "b"], ["c"]]}
    assert frame.explode(columns="v").height == 3
    imploded = DataFrame({"v": ["a", "b"]}).implode()
    assert imploded.to_dict(as_series=False) == {"v": [["a", "b"]]}


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("v", "k"), {}, "Quivel does not yet implement Polars option multiple explode columns"),
        (("v", "k"), {"keep_nulls": False}, "Quivel does not yet implement Polars option multiple explode columns"),
        (("v",), {"empty_as_null": False}, "Quivel does not yet implement Polars option empty_as_null"),
        (("v",), {"empty_as_null": True, "keep_nulls": False},
         "Quivel does not yet implement Polars option empty_as_null"),
        (("v",), {"keep_nulls": False}, "Quivel does not yet implement Polars option keep_nulls=False"),
        ((["v"],), {}, "explode currently supports one column name"),
        ((("v",),), {}, "explode currently supports one column name"),
    ],
)
def test_explode_refusals_in_order(args, kwargs, message):
    frame = DataFrame({"v": [["a"]], "k": [1]})
    with pytest.raises(NotImplementedError) as excinfo:
        frame.explode(*args, **kwargs)
    assert excinfo.value.args == (message,)
    assert not hasattr(excinfo.value, "code")


@pytest.mark.parametrize("kwargs", [{"empty_as_null": 1}, {"keep_nulls": None}])
def test_explode_argument_types(kwargs):
    with pytest.raises(TypeError):
        DataFrame({"v": [["a"]]}).explode(["v"], **kwargs)


def test_engine_errors_are_quivel_errors():
    frame = DataFrame({"n": [1]})
    with pytest.raises(_quivel.QuivelError) as excinfo:
        frame.explode("n")
    assert excinfo.value.code == "QUIVEL-PY999"
    assert "type mismatch" in str(excinfo.value)
    with pytest.raises(_quivel.QuivelError) as excinfo:
        frame.explode("missing")
    assert_coded(excinfo, _quivel.QuivelError, "QUIVEL-PY999", "column not found: missing")


def test_namespace_column_must_be_a_str():
    frame = DataFrame({"a": ["x"]})
    for method in (frame.str, frame.dt, frame.list):
        with pytest.raises(TypeError):
            method(1)
    assert type(frame.str("missing")) is t.StringNamespace
    assert type(frame.dt("a")) is t.DatetimeNamespace
    assert type(frame.list("a")) is t.ListNamespace


def test_constructed_frames_outlive_every_database():
    frame = DataFrame({"a": ["x", "y"], "v": [["p"], ["q", "r"]]})
    series = frame.to_dict()["a"]
    namespace = frame.str("a")
    database = _quivel.database.Database.new()
    database.close()
    assert (frame.width, frame.height) == (2, 2)
    assert series.to_list() == ["x", "y"]
    assert namespace.to_uppercase().to_dict(as_series=False)["a"] == ["X", "Y"]
    assert frame.explode("v").implode().width == 2


def test_frames_are_shared_between_threads():
    frame = DataFrame({"a": list(range(1000))})
    results = []

    def read():
        results.append(frame.to_dict(as_series=False)["a"][-1])

    threads = [threading.Thread(target=read) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [999] * 4
