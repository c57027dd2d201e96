"""The process-wide catalog from Python: catalogs, namespaces and table metadata through `Catalog`."""

import inspect
import threading

import pytest

import _quivel
from conftest import assert_coded

Catalog = _quivel.Catalog
ColumnInfo = _quivel.ColumnInfo
QuivelError = _quivel.QuivelError


@pytest.fixture
def clean():
    """Names a test creates are removed again, whatever the test's outcome (the store lives per process)."""
    made = []

    def catalog(name):
        if name in [c.name for c in Catalog.list_catalogs()]:
            Catalog.delete_catalog(name)
        Catalog.create_catalog(name)
        made.append(name)
        return name

    yield catalog
    existing = {c.name for c in Catalog.list_catalogs()}
    for name in made:
        if name in existing:
            Catalog.delete_catalog(name)


def listed(names):
    return [c.name for c in Catalog.list_catalogs() if c.name in names]


def test_a_fresh_process_has_no_catalogs():
    import subprocess
    import sys

    out = subprocess.run(
        [sys.executable, "-c", "import _quivel; print(_quivel.Catalog.list_catalogs())"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert out.strip() == "[]"


def test_catalog_has_no_constructor_and_static_methods_with_signatures():
    with pytest.raises(TypeError) as excinfo:
        Catalog()
    assert str(excinfo.value) == f"cannot create '{Catalog.__module__}.{Catalog.__name__}' instances"
    assert str(inspect.signature(Catalog.create_namespace)) == "(catalog_name, namespace)"
    assert str(inspect.signature(Catalog.list_catalogs)) == "()"
    assert str(inspect.signature(Catalog.create_table)) == (
        "(catalog_name, namespace, table_name, columns, storage_location, data_source_format='PARQUET')"
    )
    summaries = {
        "list_catalogs": "List catalogs in the metadata store.",
        "create_catalog": "Create a new catalog.",
        "delete_catalog": "Delete an existing catalog.",
        "list_namespaces": "List namespaces within a catalog.",
        "create_namespace": "Create a namespace within a catalog.",
        "delete_namespace": "Delete a namespace from a catalog.",
        "create_table": "Create a table in a catalog namespace.",
        "delete_table": "Delete a table from a catalog namespace.",
        "list_tables": "List tables in a catalog namespace.",
        "get_table_info": "Fetch detailed metadata for a table.",
    }
    for name, summary in summaries.items():
        assert getattr(Catalog, name).__doc__.splitlines()[0] == summary, name
    assert "from quivel import Catalog" in Catalog.__doc__


def test_create_list_and_delete_catalogs_in_byte_order(clean):
    for name in ["b", "a", "_x", "B", "Main", "main"]:
        clean(name)
    assert listed({"b", "a", "_x", "B", "Main", "main"}) == ["B", "Main", "_x", "a", "b", "main"]
    info = next(c for c in Catalog.list_catalogs() if c.name == "main")
    assert type(info) is _quivel.CatalogInfo
    assert (info.comment, info.storage_root) == (None, None)
    assert Catalog.delete_catalog("Main") is None
    assert listed({"Main", "main"}) == ["main"]


def test_duplicates_and_missing_resources_raise_coded_errors(clean):
    clean("main")
    Catalog.create_namespace("main", "default")
    Catalog.create_table("main", "default", "users", [], "/data/users")
    cases = [
        (lambda: Catalog.create_catalog("main"), RuntimeError, "QUIVEL-PY005", "カタログが既に存在します: main"),
        (lambda: Catalog.delete_catalog("nope"), ValueError, "QUIVEL-PY001", "カタログが見つかりません: nope"),
        (lambda: Catalog.list_namespaces("nope"), ValueError, "QUIVEL-PY001", "カタログが見つかりません: nope"),
        (lambda: Catalog.delete_namespace("nope", "x"), ValueError, "QUIVEL-PY001", "カタログが見つかりません: nope"),
        (lambda: Catalog.create_namespace("nope", "x"), ValueError, "QUIVEL-PY004", "親リソースが見つかりません: nope"),
        (
            lambda: Catalog.create_namespace("main", "default"),
            RuntimeError,
            "QUIVEL-PY006",
            "ネームスペースが既に存在します: main.default",
        ),
        (
            lambda: Catalog.delete_namespace("main", "sales"),
            ValueError,
            "QUIVEL-PY002",
            "ネームスペースが見つかりません: main.sales",
        ),
        (
            lambda: Catalog.create_table("main", "sales", "t", [], "/d"),
            ValueError,
            "QUIVEL-PY004",
            "親リソースが見つかりません: main.sales",
        ),
        (
            lambda: Catalog.create_table("nope", "sales", "t", [], "/d"),
            ValueError,
            "QUIVEL-PY004",
            "親リソースが見つかりません: nope",
        ),
        (
            lambda: Catalog.get_table_info("main", "sales", "t"),
            ValueError,
            "QUIVEL-PY002",
            "ネームスペースが見つかりません: main.sales",
        ),
        (
            lambda: Catalog.list_tables("nope", "sales"),
            ValueError,
            "QUIVEL-PY001",
            "カタログが見つかりません: nope",
        ),
        (
            lambda: Catalog.create_table("main", "default", "users", [], "/other"),
            QuivelError,
            "QUIVEL-PY007",
            "テーブルが既に存在します: main.default.users",
        ),
        (
            lambda: Catalog.get_table_info("main", "default", "ghost"),
            ValueError,
            "QUIVEL-PY003",
            "テーブルが見つかりません: main.default.ghost",
        ),
        (
            lambda: Catalog.delete_table("main", "default", "ghost"),
            ValueError,
            "QUIVEL-PY003",
            "テーブルが見つかりません: main.default.ghost",
        ),
        (
            lambda: Catalog.create_table("main", "default", "t", [], "/d", "csv"),
            QuivelError,
            "QUIVEL-PY011",
            "サポートされていないフォーマット: CSV（v0.4.0 では PARQUET のみサポート）",
        ),
    ]
    for call, cls, code, message in cases:
        with pytest.raises(cls) as excinfo:
            call()
        assert_coded(excinfo, cls, code, message)
        assert excinfo.value.args[0].encode() == message.encode()
    # The refused duplicate left the first table as it was.
    assert Catalog.get_table_info("main", "default", "users").storage_location == "/data/users"


@pytest.mark.parametrize("name", ["", "1abc", "a-b", "a.b", "a b", "é", "naïve", "a\n"])
def test_invalid_identifiers_are_refused_without_code(name):
    expected = "identifier must not be empty" if name == "" else (
        f"invalid identifier: {name} (allowed: [A-Za-z_][A-Za-z0-9_]*)"
    )
    for call in (
        lambda: Catalog.create_catalog(name),
        lambda: Catalog.list_namespaces(name),
        lambda: Catalog.create_namespace("main", name),
        lambda: Catalog.get_table_info("main", "default", name),
    ):
        with pytest.raises(ValueError) as excinfo:
            call()
        assert str(excinfo.value) == expected
        assert not hasattr(excinfo.value, "code")


@pytest.mark.parametrize("name", ["_", "_tmp1", "A", "abc_DEF_123"])
def test_valid_identifiers_are_accepted(clean, name):
    clean(name)
    assert name in listed({name})


def test_arguments_are_all_taken_before_any_is_checked():
    with pytest.raises(TypeError) as excinfo:
        Catalog.create_namespace("bad-name", 42)
    assert "while processing 'namespace'" in excinfo.value.__notes__
    assert not hasattr(excinfo.value, "code")
    with pytest.raises(TypeError):
        Catalog.create_catalog()
    with pytest.raises(TypeError):
        Catalog.create_catalog("a", "b")
    with pytest.raises(TypeError):
        Catalog.list_catalogs(1)
    assert Catalog.create_catalog.__name__ == "create_catalog"


def test_names_are_checked_in_parameter_order():
    with pytest.raises(ValueError, match="invalid identifier: 1c "):
        Catalog.delete_namespace("1c", "2n")
    with pytest.raises(ValueError, match="invalid identifier: 2n "):
        Catalog.delete_namespace("c", "2n")


def test_deleting_a_catalog_takes_its_namespaces_and_tables(clean):
    clean("gone")
    Catalog.create_namespace("gone", "default")
    Catalog.create_table("gone", "default", "t", [], "/d")
    Catalog.delete_catalog("gone")
    with pytest.raises(ValueError):
        Catalog.list_namespaces("gone")
    Catalog.create_catalog("gone")
    assert Catalog.list_namespaces("gone") == []
    Catalog.create_namespace("gone", "default")
    Catalog.delete_namespace("gone", "default")
    assert Catalog.list_namespaces("gone") == []


def test_namespaces_list_in_byte_order_as_models(clean):
    clean("ns_cat")
    for name in ["b", "a", "C"]:
        Catalog.create_namespace("ns_cat", name)
    namespaces = Catalog.list_namespaces("ns_cat")
    assert [n.name for n in namespaces] == ["C", "a", "b"]
    assert all(type(n) is _quivel.NamespaceInfo for n in namespaces)
    assert {(n.catalog_name, n.comment, n.storage_root) for n in namespaces} == {("ns_cat", None, None)}


def test_create_table_checks_names_then_location_then_format():
    cases = [
        (("1c", "n", "t", [], "   ", "csv"), "invalid identifier: 1c (allowed: [A-Za-z_][A-Za-z0-9_]*)"),
        (("c", "n", "t-", [], "   ", "csv"), "invalid identifier: t- (allowed: [A-Za-z_][A-Za-z0-9_]*)"),
        (("c", "n", "t", [], "   ", "csv"), "storage_location must not be empty"),
        (
            ("c", "n", "t", [], "ftp://x", "csv"),
            "unsupported storage_location scheme: ftp (allowed: file://, s3://, gs://, az://, abfs://, or local paths)",
        ),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as excinfo:
            Catalog.create_table(*args)
        assert str(excinfo.value) == message
    # The format is refused before the missing catalog is looked up.
    with pytest.raises(QuivelError) as excinfo:
        Catalog.create_table("no_such_catalog", "n", "t", [], "/d", " json ")
    assert excinfo.value.code == "QUIVEL-PY011"
    with pytest.raises(TypeError):
        Catalog.create_table("c", "n", "t", "id", "/d")
    with pytest.raises(TypeError):
        Catalog.create_table("c", "n", "t", [], None)


def test_tables_keep_their_columns_and_formats(clean, tmp_path):
    clean("tcat")
    Catalog.create_namespace("tcat", "default")
    data = tmp_path / "t.parquet"
    data.write_bytes(b"not really parquet")
    columns = [ColumnInfo("id", "BIGINT", 5, False, "key"), ColumnInfo("id", "TEXT")]
    for name, fmt in [("b", " parquet "), ("a", "Parquet"), ("C", "PARQUET")]:
        Catalog.create_table("tcat", "default", name, columns, str(data), fmt)
    tables = Catalog.list_tables("tcat", "default")
    assert [t.name for t in tables] == ["C", "a", "b"]
    info = Catalog.get_table_info(catalog_name="tcat", namespace="default", table_name="a")
    assert type(info) is _quivel.TableInfo
    assert (info.name, info.catalog_name, info.namespace_name) == ("a", "tcat", "default")
    assert (info.table_type, info.data_source_format, info.primary_key, info.comment) == (
        "MANAGED",
        "PARQUET",
        None,
        None,
    )
    assert info.storage_location == str(data)
    assert [(c.name, c.type_name, c.position, c.nullable, c.comment) for c in info.columns] == [
        ("id", "BIGINT", 5, False, "key"),
        ("id", "TEXT", 0, True, None),
    ]
    Catalog.delete_table("tcat", "default", "a")
    assert data.read_bytes() == b"not really parquet"
    Catalog.create_table("tcat", "default", "a", [], str(data))
    assert data.read_bytes() == b"not really parquet"
    assert Catalog.list_tables("tcat", "default")[1].columns == []


def test_empty_namespace_lists_no_tables(clean):
    clean("empty_cat")
    Catalog.create_namespace("empty_cat", "ns")
    assert Catalog.list_tables("empty_cat", "ns") == []


def test_methods_run_beside_other_threads(clean):
    clean("threads")
    Catalog.create_namespace("threads", "ns")
    errors = []

    def work(i):
        try:
            for j in range(50):
                Catalog.create_table("threads", "ns", f"t{i}_{j}", [ColumnInfo("c", "INT")], "/d")
                Catalog.get_table_info("threads", "ns", f"t{i}_{j}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(Catalog.list_tables("threads", "ns")) == 200
