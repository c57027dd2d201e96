"""Expressions of the submodule types: Expr, col, lit and concat_str."""

import inspect

import pytest

import _quivel
from conftest import assert_coded

t = _quivel.types
col, lit, concat_str = t.col, t.lit, t.concat_str

LIT_TYPE_ERROR = "lit accepts None, bool, int, float, or str"
TOO_FEW = "invalid operation: concat_str requires at least two Expr inputs"


def unimplemented(option):
    return f"Quivel does not yet implement Polars option {option}"


def test_class_has_no_constructor_operators_or_repr():
    assert t.Expr.__doc__ == "Python expression wrapper used only to construct Phase 3 lazy plans."
    with pytest.raises(TypeError):
        t.Expr()
    a, b = col("a"), col("a")
    assert (a == b) is False
    assert (a == a) is True
    assert t.Expr.__eq__ is object.__eq__
    assert t.Expr.__repr__ is object.__repr__
    with pytest.raises(TypeError):
        a + b
    with pytest.raises(TypeError):
        a + 1
    with pytest.raises(TypeError):
        a > b
    with pytest.raises(TypeError):
        ~a


def test_function_and_method_signatures():
    assert str(inspect.signature(col)) == "(name)"
    assert str(inspect.signature(lit)) == "(value, dtype=None, *, allow_object=False)"
    assert str(inspect.signature(concat_str)) == "(exprs, *more_exprs, separator='', ignore_nulls=False)"
    assert col.__doc__ == "Construct a column-reference expression for lazy DataFrame plans."
    assert lit.__doc__ == "Construct a supported scalar literal expression for lazy DataFrame plans."
    assert concat_str.__doc__ == "Construct a Phase 3 row-wise string concatenation expression."
    for name in ("add", "sub", "mul", "div", "eq", "neq", "gt", "lt", "ge", "le"):
        assert str(inspect.signature(getattr(t.Expr, name))) == "(self, /, other)"
    assert str(inspect.signature(t.Expr.alias)) == "(self, /, name)"
    assert str(inspect.signature(t.Expr.and_)) == "(self, /, *others)"
    assert str(inspect.signature(t.Expr.or_)) == "(self, /, *others)"
    assert str(inspect.signature(t.Expr.not_)) == "(self, /)"


def test_every_builder_returns_a_new_expression():
    a = col("a")
    results = [
        a.alias("x"), a.add(1), a.sub(1), a.mul(1), a.div(1), a.eq(1), a.neq(1), a.gt(1), a.lt(1),
        a.ge(1), a.le(1), a.and_(), a.or_(), a.not_(), a.eq(other=2), col(""), lit(1),
        concat_str("a", "b"),
    ]
    assert all(type(r) is t.Expr for r in results)
    assert all(r is not a for r in results)


@pytest.mark.parametrize("value", [10**400, -(10**400), b"x", [1], (1,), {}, object(), 1j])
def test_unconvertible_literals_are_refused(value):
    with pytest.raises(TypeError) as excinfo:
        lit(value)
    assert excinfo.value.args == (LIT_TYPE_ERROR,)
    assert not hasattr(excinfo.value, "code")
    with pytest.raises(TypeError, match=LIT_TYPE_ERROR):
        col("a").eq(value)


@pytest.mark.parametrize(
    "kwargs, option",
    [
        ({"dtype": "Int64"}, "lit dtype"),
        ({"dtype": int, "allow_object": True}, "lit dtype"),
        ({"allow_object": True}, "allow_object=True"),
    ],
)
def test_lit_options_are_refused_by_name(kwargs, option):
    with pytest.raises(NotImplementedError) as excinfo:
        lit(1, **kwargs)
    assert excinfo.value.args == (unimplemented(option),)
    assert not hasattr(excinfo.value, "code")


def test_argument_types_are_checked():
    lit(1, dtype=None, allow_object=False)
    for call in (
        lambda: col(1),
        lambda: col(),
        lambda: lit(),
        lambda: lit(1, allow_object=1),
        lambda: col("a").alias(1),
        lambda: concat_str("a", "b", separator=1),
        lambda: concat_str("a", "b", ignore_nulls=1),
        lambda: concat_str(),
        lambda: concat_str("a", "b", sep="-"),
        lambda: col("a").and_(other=1),
        lambda: col("a").add(),
    ):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "args",
    [("a",), ([],), ((),), ([["a"]],), (col("a"),), ([], []), ([[], ()],)],
)
def test_concat_str_needs_two_inputs(args):
    with pytest.raises(_quivel.QuivelError) as excinfo:
        concat_str(*args)
    assert_coded(excinfo, _quivel.QuivelError, "QUIVEL-PY999", TOO_FEW)


def test_flattening_nests_past_python_recursion_safely():
    deep = ["a", "b"]
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        concat_str(deep)


# What plans built from expressions return; an unaliased expression's
# output column is named by its tree.

FRAME = {"a": ["x", "y", None], "b": ["p", "q", "r"], "n": [1, 2, 3]}


def collected(*exprs, **named):
    return t.DataFrame(FRAME).lazy().select(*exprs, **named).collect()


def selected(*exprs, **named):
    return collected(*exprs, **named).to_dict(as_series=False)


def names(*exprs, **named):
    # Series are not converted, so columns of any type are named.
    return list(collected(*exprs, **named).to_dict())


@pytest.mark.parametrize(
    "value, name, cell",
    [
        (True, "Literal(Boolean(true))", True),
        (1, "Literal(Int64(1))", 1),
        (2**63, "Literal(Float64(9.223372036854776e18))", None),
        (-1.0, "Literal(Float64(-1.0))", None),
        (None, "Literal(Null)", None),
        ("a", 'Literal(Utf8("a"))', "a"),
    ],
)
def test_literal_kinds(value, name, cell):
    assert names(col("n"), lit(value)) == ["n", name]
    if cell is not None:
        assert selected(col("n"), lit(value))[name][0] == cell


def test_big_int_literal_is_a_float():
    assert "Float64(9.223372036854776e18)" in names(col("n"), lit(2**63))[1]
    assert names(lit(-(2**63)), lit(2**63 - 1)) == [
        "Literal(Int64(-9223372036854775808))",
        "Literal(Int64(9223372036854775807))",
    ]


def test_eq_takes_a_str_as_a_literal_and_concat_str_as_a_column():
    assert list(selected(col("a").eq("x"))) == ['BinaryOp { left: Column("a"), op: Eq, right: Literal(Utf8("x")) }']
    assert selected(col("a").eq("x").alias("m"))["m"] == [True, False, None]
    assert selected(concat_str(["a", "b"], separator="-").alias("s"))["s"] == ["x-p", "y-q", None]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (([["a"], ("b",)],), {}, ["xp", "yq", None]),
        (([], "a", "b"), {}, ["xp", "yq", None]),
        (("a", "b"), {"ignore_nulls": True}, ["xp", "yq", "r"]),
        (([col("b"), lit("7")],), {"separator": ":"}, ["p:7", "q:7", "r:7"]),
        ((), {"exprs": ["b", "b"]}, ["pp", "qq", "rr"]),
    ],
)
def test_concat_str_inputs(args, kwargs, expected):
    assert selected(concat_str(*args, **kwargs).alias("s"))["s"] == expected


def test_concat_str_tree_names_its_inputs_and_behaviour():
    (name,) = selected(concat_str("a", lit("b"), separator="/"))
    assert name.startswith('ConcatStr { inputs: [Column("a"), Literal(Utf8("b"))], separator: "/"')
    assert "Propagate" in name
    assert "Ignore" in list(selected(concat_str("a", "b", ignore_nulls=True)))[0]
    # An int literal may be mixed in; its type is the plan's concern when it runs.
    mixed = concat_str([col("b"), 7], separator="-")
    with pytest.raises(_quivel.QuivelError) as excinfo:
        collected(mixed)
    assert_coded(excinfo, _quivel.QuivelError, "QUIVEL-PY999", "type mismatch: expected Utf8, got Int64")


@pytest.mark.parametrize(
    "build, name",
    [
        (lambda a: a.add(1), 'BinaryOp { left: Column("n"), op: Add, right: Literal(Int64(1)) }'),
        (lambda a: a.sub(-1), 'BinaryOp { left: Column("n"), op: Sub, right: Literal(Int64(-1)) }'),
        (lambda a: a.mul(a), 'BinaryOp { left: Column("n"), op: Mul, right: Column("n") }'),
        (lambda a: a.div(2), 'BinaryOp { left: Column("n"), op: Div, right: Literal(Int64(2)) }'),
        (lambda a: a.neq(2), 'BinaryOp { left: Column("n"), op: Neq, right: Literal(Int64(2)) }'),
        (lambda a: a.gt(2), 'BinaryOp { left: Column("n"), op: Gt, right: Literal(Int64(2)) }'),
        (lambda a: a.lt(2), 'BinaryOp { left: Column("n"), op: Lt, right: Literal(Int64(2)) }'),
        (lambda a: a.ge(2), 'BinaryOp { left: Column("n"), op: Ge, right: Literal(Int64(2)) }'),
        (lambda a: a.le(2), 'BinaryOp { left: Column("n"), op: Le, right: Literal(Int64(2)) }'),
        (lambda a: a.gt(1).not_(), 'UnaryOp { op: Not, expr: BinaryOp { left: Column("n"), op: Gt, right: Literal(Int64(1)) } }'),
    ],
)
def test_operator_trees(build, name):
    assert list(selected(build(col("n")))) == [name]


def test_boolean_folds_are_left_deep():
    p, q = col("n").gt(1), col("n").lt(3)
    assert selected(p.and_(q, True).alias("r"))["r"] == [False, True, False]
    (name,) = selected(p.or_(q, False))
    assert name == (
        'BinaryOp { left: BinaryOp { left: BinaryOp { left: Column("n"), op: Gt, right: Literal(Int64(1)) }, '
        'op: Or, right: BinaryOp { left: Column("n"), op: Lt, right: Literal(Int64(3)) } }, '
        "op: Or, right: Literal(Boolean(false)) }"
    )
    assert list(selected(p.and_())) == list(selected(p)) == list(selected(p.or_()))


def test_alias_twice_nests():
    (name,) = selected(col("n").alias("x").alias("y").add(0))
    assert name.startswith('BinaryOp { left: Alias { expr: Alias { expr: Column("n"), name: "x" }, name: "y" }')
    assert list(selected(col("n").alias("x").alias("y"))) == ["y"]


def test_keyword_expressions_come_after_positional_ones():
    result = selected(col("n"), y=col("a"), x="b")
    assert list(result) == ["n", "y", "x"]
    assert result["x"] == FRAME["b"]
    assert list(selected(["a", ("b",)], "n")) == ["a", "b", "n"]


def test_operands_are_copied():
    base = col("n")
    built = base.add(1).alias("m")
    assert selected(built, base.mul(10).alias("k")) == {"m": [2, 3, 4], "k": [10, 20, 30]}
