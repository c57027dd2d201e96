"""LazyFrame plans, their collection and the eager module function concat."""

import inspect

import pytest

import _quivel
from conftest import assert_coded

t = _quivel.types
DataFrame, LazyFrame = t.DataFrame, t.LazyFrame
col, lit = t.col, t.lit


def unimplemented(option):
    return f"Quivel does not yet implement Polars option {option}"


def values(frame):
    return frame.to_dict(as_series=False)


def small():
    return DataFrame({"a": [1, 1, 2, 1], "b": ["x", "y", "x", None]})


def refused(excinfo, option):
    assert type(excinfo.value) is NotImplementedError
    assert excinfo.value.args == (unimplemented(option),)
    assert not hasattr(excinfo.value, "code")


def test_class_signatures_and_docs():
    assert LazyFrame.__doc__ == "Python lazy DataFrame facade over Phase 3's compiler and batch sources."
    with pytest.raises(TypeError):
        LazyFrame()
    assert LazyFrame.__repr__ is object.__repr__
    assert LazyFrame.__eq__ is object.__eq__
    signatures = {
        "scan_csv": "(path)",
        "scan_parquet": "(path)",
        "from_dataframe": "(dataframe)",
        "concat": "(inputs)",
        "select": "(self, /, *exprs, **named_exprs)",
        "filter": "(self, /, *predicates, **constraints)",
        "with_columns": "(self, /, *exprs, **named_exprs)",
        "collect": (
            "(self, /, *, type_coercion=True, predicate_pushdown=True, projection_pushdown=True, "
            "simplify_expression=True, slice_pushdown=True, comm_subplan_elim=True, comm_subexpr_elim=True, "
            "cluster_with_columns=True, collapse_joins=True, no_optimization=False, engine='auto', "
            "background=False, optimizations=None, **_kwargs)"
        ),
    }
    for name, signature in signatures.items():
        assert str(inspect.signature(getattr(LazyFrame, name))) == signature
    assert LazyFrame.concat.__doc__ == "Construct strict vertical lazy concatenation with Phase 3's schema and row-order rules."
    assert str(inspect.signature(t.concat)) == "(items, *, how='vertical', rechunk=False, parallel=True, strict=None)"
    assert t.concat.__doc__ == "Strict vertical eager concatenation using Phase 3's schema/null/row-order semantics."
    assert str(inspect.signature(DataFrame.lazy)) == "(self, /)"
    assert DataFrame.lazy.__doc__ == "Create a lazy plan while retaining this DataFrame's thread/close policy."


def test_registration_order():
    names = list(vars(t))
    assert names.index("Series") < names.index("Expr") < names.index("LazyFrame")
    functions = [n for n in names if n in ("col", "lit", "concat", "concat_str")]
    assert functions == ["col", "lit", "concat", "concat_str"]
    assert names[-4:] == functions


def test_lazy_and_from_dataframe_collect_the_frame():
    frame = small()
    for lazy in (frame.lazy(), LazyFrame.from_dataframe(frame)):
        assert type(lazy) is LazyFrame
        assert values(lazy.collect()) == values(frame)
    with pytest.raises(TypeError):
        LazyFrame.from_dataframe(frame.lazy())


def test_select_and_with_columns():
    lazy = small().lazy()
    assert values(lazy.select("b", doubled=col("a").mul(2)).collect()) == {"b": ["x", "y", "x", None], "doubled": [2, 2, 4, 2]}
    extended = lazy.with_columns(col("a").add(10).alias("a"), c=lit("k"))
    assert values(extended.collect()) == {"a": [11, 11, 12, 11], "b": ["x", "y", "x", None], "c": ["k"] * 4}
    # Builders leave their receiver as it was.
    assert values(lazy.collect()) == values(small())


def test_filter_keyword_constraints_keep_matching_rows():
    lazy = small().lazy()
    assert values(lazy.filter(a=1, b="x").collect()) == {"a": [1], "b": ["x"]}
    assert values(lazy.filter(col("a").eq(1), b="y").collect()) == {"a": [1], "b": ["y"]}
    assert values(lazy.filter(col("a").eq(1), col("b").neq("x")).collect()) == {"a": [1], "b": ["y"]}
    assert values(lazy.filter([col("a").gt(1)]).collect()) == {"a": [2], "b": ["x"]}


def test_filter_refusals():
    lazy = small().lazy()
    for call in (lambda: lazy.filter(), lambda: lazy.filter([]), lambda: lazy.filter(())):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert excinfo.value.args == ("filter requires at least one predicate",)
    with pytest.raises(TypeError) as excinfo:
        lazy.filter(a=b"x")
    assert excinfo.value.args == ("lit accepts None, bool, int, float, or str",)


COLLECT_REFUSALS = [
    ({"type_coercion": False}, "type_coercion=False"),
    ({"predicate_pushdown": False}, "predicate_pushdown=False"),
    ({"projection_pushdown": False}, "projection_pushdown=False"),
    ({"simplify_expression": False}, "simplify_expression=False"),
    ({"slice_pushdown": False}, "slice_pushdown=False"),
    ({"comm_subplan_elim": False}, "comm_subplan_elim=False"),
    ({"comm_subexpr_elim": False}, "comm_subexpr_elim=False"),
    ({"cluster_with_columns": False}, "cluster_with_columns=False"),
    ({"collapse_joins": False}, "collapse_joins=False"),
    ({"no_optimization": True}, "no_optimization=True"),
    ({"engine": "streaming"}, "non-default collect engine"),
    ({"background": True}, "background=True"),
    ({"optimizations": object()}, "optimizations"),
    ({"unknown": 1}, "collect keyword"),
]


@pytest.mark.parametrize("kwargs, option", COLLECT_REFUSALS)
def test_collect_refuses_each_option(kwargs, option):
    with pytest.raises(NotImplementedError) as excinfo:
        small().lazy().collect(**kwargs)
    refused(excinfo, option)


def test_collect_reports_the_first_refusal_in_order():
    for i, (_, option) in enumerate(COLLECT_REFUSALS):
        kwargs = {}
        for later, _ in reversed(COLLECT_REFUSALS[i:]):
            kwargs.update(later)
        with pytest.raises(NotImplementedError) as excinfo:
            small().lazy().collect(**kwargs)
        refused(excinfo, option)


def test_collect_defaults_and_argument_types():
    lazy = small().lazy()
    defaults = dict(
        type_coercion=True, predicate_pushdown=True, projection_pushdown=True, simplify_expression=True,
        slice_pushdown=True, comm_subplan_elim=True, comm_subexpr_elim=True, cluster_with_columns=True,
        collapse_joins=True, no_optimization=False, engine="auto", background=False, optimizations=None,
    )
    assert values(lazy.collect(**defaults)) == values(small())
    # A wrong type is an argument error, before any refusal.
    for kwargs in ({"type_coercion": 0}, {"engine": 1}, {"background": None, "type_coercion": False}):
        with pytest.raises(TypeError):
            lazy.collect(**kwargs)
    with pytest.raises(TypeError):
        lazy.collect(True)


def test_collect_engine_errors_are_coded():
    with pytest.raises(_quivel.QuivelError) as excinfo:
        small().lazy().select("missing").collect()
    assert_coded(excinfo, _quivel.QuivelError, "QUIVEL-PY999", "column not found: missing")


def test_lazy_concat():
    first, second = small().lazy(), DataFrame({"a": [9], "b": ["z"]}).lazy()
    joined = LazyFrame.concat([first, second, first])
    assert values(joined.collect())["a"] == [1, 1, 2, 1, 9, 1, 1, 2, 1]
    assert values(LazyFrame.concat((first, second)).collect())["b"][-1] == "z"
    for inputs in ([], [first]):
        with pytest.raises(_quivel.QuivelError) as excinfo:
            LazyFrame.concat(inputs)
        assert_coded(
            excinfo, _quivel.QuivelError, "QUIVEL-PY999",
            "invalid operation: concat requires at least two LazyFrame inputs",
        )
    with pytest.raises(_quivel.QuivelError) as excinfo:
        LazyFrame.concat([first, DataFrame({"a": [1]}).lazy()])
    assert excinfo.value.code == "QUIVEL-PY999"
    assert "concat_schema_mismatch" in excinfo.value.args[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda: LazyFrame.concat("ab"),
        lambda: LazyFrame.concat(1),
        lambda: LazyFrame.concat([small().lazy(), small()]),
        lambda: t.concat("ab"),
        lambda: t.concat([small(), small().lazy()]),
        lambda: t.concat([small()], how=1),
        lambda: t.concat([small()], strict="yes"),
    ],
)
def test_sequence_arguments_are_typed(call):
    with pytest.raises(TypeError):
        call()


def test_str_is_no_sequence_of_frames():
    with pytest.raises(TypeError) as excinfo:
        t.concat("ab")
    assert excinfo.value.args == ("argument 'items': Can't extract `str` to `Vec`",)


@pytest.mark.parametrize(
    "kwargs, option",
    [
        ({"how": "diagonal"}, "non-vertical concat"),
        ({"rechunk": True}, "rechunk=True"),
        ({"parallel": False}, "parallel=False"),
        ({"strict": True}, "strict"),
        ({"strict": False}, "strict"),
        ({"strict": True, "how": "horizontal"}, "non-vertical concat"),
    ],
)
def test_module_concat_refusals(kwargs, option):
    with pytest.raises(NotImplementedError) as excinfo:
        t.concat([small(), small()], **kwargs)
    refused(excinfo, option)


def test_module_concat():
    frame = small()
    assert values(t.concat([frame, frame], strict=None))["a"] == [1, 1, 2, 1] * 2
    with pytest.raises(_quivel.QuivelError) as excinfo:
        t.concat([])
    assert_coded(
        excinfo, _quivel.QuivelError, "QUIVEL-PY999", "invalid operation: concat requires at least one DataFrame input"
    )
    single = t.concat([frame])
    assert single is not frame and values(single) == values(frame)
    with pytest.raises(_quivel.QuivelError) as excinfo:
        t.concat([frame, DataFrame({"b": ["x"]})])
    assert excinfo.value.code == "QUIVEL-PY999"
    assert "concat_schema_mismatch" in excinfo.value.args[0]


def test_scan_csv(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("id,name\n1,ann\n2,bob\n3,cy\n")
    missing = LazyFrame.scan_csv(str(tmp_path / "missing.csv"))  # no file is opened here
    lazy = LazyFrame.scan_csv(str(path))
    result = lazy.filter(col("id").ge(2)).select("name").collect()
    assert values(result) == {"name": ["bob", "cy"]}
    with pytest.raises(_quivel.QuivelError) as excinfo:
        missing.collect()
    assert excinfo.value.code == "QUIVEL-PY999"
    database = _quivel.database.Database.new()
    database.close()
    assert values(lazy.collect())["id"] == [1, 2, 3]


def test_scan_parquet(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow

    path = tmp_path / "rows.parquet"
    pq.write_table(pyarrow.table({"id": [1, 2, 3], "name": ["ann", "bob", None]}), str(path))
    lazy = LazyFrame.scan_parquet(str(path))
    assert values(lazy.filter(col("id").neq(2)).collect()) == {"id": [1, 3], "name": ["ann", None]}
    both = LazyFrame.concat([lazy, lazy.filter(id=2)])
    assert values(both.collect())["id"] == [1, 2, 3, 2]


def test_parquet_columns_read_back_by_type(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow

    path = tmp_path / "types.parquet"
    table = pyarrow.table(
        {
            "flag": pyarrow.array([True, False, None], pyarrow.bool_()),
            "small": pyarrow.array([-(2**31), 7, None], pyarrow.int32()),
            "big": pyarrow.array([2**64 - 1, 0, None], pyarrow.uint64()),
            "at": pyarrow.array([0, 1_700_000_000_000_000, None], pyarrow.timestamp("us", tz="UTC")),
            "text": pyarrow.array(["ä", "", None], pyarrow.large_string()),
            "tags": pyarrow.array([["a", None], [], None], pyarrow.list_(pyarrow.string())),
        }
    )
    pq.write_table(table, str(path))
    assert values(LazyFrame.scan_parquet(str(path)).collect()) == {
        "flag": [True, False, None],
        "small": [-(2**31), 7, None],
        "big": [18446744073709551615, 0, None],
        "at": [0, 1_700_000_000_000_000, None],
        "text": ["ä", "", None],
        "tags": [["a", None], [], None],
    }
    float_path = tmp_path / "float.parquet"
    pq.write_table(pyarrow.table({"x": pyarrow.array([1.5], pyarrow.float64())}), str(float_path))
    frame = LazyFrame.scan_parquet(str(float_path)).collect()
    with pytest.raises(_quivel.QuivelError) as excinfo:
        frame.to_dict(as_series=False)
    assert_coded(
        excinfo, _quivel.QuivelError, "QUIVEL-PY999", "unsupported DataFrame column type for Python conversion: Float64"
    )
