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
