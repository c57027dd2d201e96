"""Import of _quivel: what the module registers, in which order, and what it leaves alone."""

import importlib.util
import os
import subprocess
import sys

import pytest

import _quivel

EXPECTED_CODES = (
    [f"QUIVEL-PY{n:03}" for n in range(1, 20)]
    + [
        "thread_mode_violation",
        "unsupported_streaming_sql",
        "unsupported_streaming_scan",
        "stream_closed",
        "stream_cancelled",
        "stream_timeout",
        "stream_resource_limit",
        "stream_failure",
        "stream_active",
        "stream_abort_required",
        "stream_busy",
    ]
    + [f"QUIVEL-PY{n}" for n in (101, 102, 103, 104, 201, 202, 203, 204, 205)]
    + [
        "INVALID_CONFIG",
        "INVALID_REQUEST",
        "UNAUTHORIZED",
        "NOT_FOUND",
        "CONFLICT",
        "PAYLOAD_TOO_LARGE",
        "QUERY_TIMEOUT",
        "SESSION_EXPIRED",
        "FUTURE_DISTRIBUTED_EXECUTION_REQUIRED",
        "CAPABILITY_UNAVAILABLE",
        "NOT_IMPLEMENTED",
        "RESTORE_INTEGRITY_MISMATCH",
        "INTERNAL",
        "SERVER_BACKPRESSURE",
        "QUIVEL-PY999",
    ]
)


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_import_loads_nothing_else_and_registers_no_submodule():
    script = (
        "import sys\n"
        "before = set(sys.modules)\n"
        "import _quivel\n"
        "print(sorted(set(sys.modules) - before))\n"
        "print(sorted(n for n in ('numpy', 'polars', 'datetime', 'decimal', 'json') if n in sys.modules))\n"
        "print(any(sys.modules.get(n) is getattr(_quivel, n) for n in ('database', 'transaction', 'types', 'catalog')))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], env=dict(os.environ), capture_output=True, text=True, check=True
    ).stdout.splitlines()
    assert out == ["['_quivel']", "[]", "False"]


def test_module_attributes_in_registration_order():
    assert public_names(_quivel) == [
        "QuivelError",
        "QUIVEL_ERROR_CODES",
        "Catalog",
        "CatalogInfo",
        "NamespaceInfo",
        "TableInfo",
        "ColumnInfo",
        "_bind_sql_params",
        "database",
        "_NativeAsyncPayload",
        "_NativeAsyncSqlResultStream",
        "transaction",
        "types",
        "catalog",
    ]
    assert public_names(_quivel.database) == [
        "ThreadMode",
        "Database",
        "PreparedStatement",
        "SqlResultStream",
        "LocalScan",
    ]
    assert public_names(_quivel.transaction) == ["Transaction"]
    assert public_names(_quivel.types) == [
        "TxnMode",
        "Metric",
        "StorageMode",
        "HnswConfig",
        "EmbeddedConfig",
        "DatabaseOptions",
        "DataFrame",
        "Series",
        "Expr",
        "LazyFrame",
        "DataFrameStream",
        "StringNamespace",
        "DatetimeNamespace",
        "ListNamespace",
        "SearchResult",
        "HnswStats",
        "SearchStats",
        "MemoryStats",
        "SharedExecutionStep",
        "CommitMetadata",
        "ExecutionStepError",
        "SharedExecutionStepResult",
        "SharedExecutionReport",
        "CatalogInfo",
        "NamespaceInfo",
        "TableInfo",
        "ColumnInfo",
        "col",
        "lit",
        "concat",
        "concat_str",
    ]
    assert public_names(_quivel.catalog) == [
        "Catalog",
        "CatalogInfo",
        "NamespaceInfo",
        "TableInfo",
        "ColumnInfo",
        "_resolve_credentials",
    ]
    for name in public_names(_quivel.catalog)[:5]:
        assert getattr(_quivel.catalog, name) is getattr(_quivel, name)


def test_module_docstring_is_empty_not_absent():
    assert _quivel.__doc__ == ""


def test_exception_class():
    cls = _quivel.QuivelError
    assert cls.__name__ == "PyQuivelError"
    assert cls.__module__ == "crate::error"
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ is None


def test_error_codes_in_order():
    codes = _quivel.QUIVEL_ERROR_CODES
    assert type(codes) is list
    assert codes == EXPECTED_CODES
    assert len(codes) == 54
    assert (codes[0], codes[19], codes[-1]) == ("QUIVEL-PY001", "thread_mode_violation", "QUIVEL-PY999")
    assert "stream_pending" not in codes


def test_a_second_execution_reuses_classes_and_builds_a_new_code_list():
    spec = _quivel.__spec__
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _quivel
    assert again.QuivelError is _quivel.QuivelError
    assert again.types.Metric is _quivel.types.Metric
    assert again.database.ThreadMode is _quivel.database.ThreadMode
    assert again.QUIVEL_ERROR_CODES == _quivel.QUIVEL_ERROR_CODES
    assert again.QUIVEL_ERROR_CODES is not _quivel.QUIVEL_ERROR_CODES
    assert again.database is not _quivel.database


@pytest.mark.parametrize("name", ["database", "transaction", "types"])
def test_submodules_are_attributes_only(name):
    submodule = getattr(_quivel, name)
    assert type(submodule) is type(sys)
    assert submodule.__name__ == name
    assert sys.modules.get(name) is not submodule
    assert f"_quivel.{name}" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(f"_quivel.{name}")


def test_submodule_members_are_reachable_as_attributes():
    assert _quivel.types.Metric.L2 == _quivel.types.Metric.L2
    assert _quivel.database.ThreadMode.MULTI == _quivel.database.ThreadMode.MULTI
    with pytest.raises(ModuleNotFoundError):
        exec("import _quivel.types", {})


@pytest.mark.parametrize(
    "cls, module, qualname",
    [
        (_quivel.database.ThreadMode, "database", "ThreadMode"),
        (_quivel.types.Metric, "types", "Metric"),
        (_quivel.types.HnswConfig, "types", "HnswConfig"),
        (_quivel.types.SearchStats, "types", "SearchStats"),
    ],
)
def test_classes_are_named_by_their_submodule(cls, module, qualname):
    assert (cls.__module__, cls.__qualname__) == (module, qualname)


def test_bind_function_belongs_to_the_module():
    fn = _quivel._bind_sql_params
    assert fn.__self__ is _quivel
    assert fn.__module__ == "_quivel"
