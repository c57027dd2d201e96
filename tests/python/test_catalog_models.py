"""The catalog's model classes and argument checks: defaults, types, read-only fresh attributes."""

import inspect

import pytest

import _quivel

CatalogInfo = _quivel.CatalogInfo
NamespaceInfo = _quivel.NamespaceInfo
TableInfo = _quivel.TableInfo
ColumnInfo = _quivel.ColumnInfo
Catalog = _quivel.Catalog


def test_constructors_defaults_and_signatures():
    c = CatalogInfo("main")
    assert (c.name, c.comment, c.storage_root) == ("main", None, None)
    n = NamespaceInfo(name="sales", catalog_name="main", comment="x", storage_root="/r")
    assert (n.name, n.catalog_name, n.comment, n.storage_root) == ("sales", "main", "x", "/r")
    t = TableInfo("t", "main", "sales")
    assert (t.table_type, t.columns, t.storage_location, t.data_source_format, t.primary_key, t.comment) == (
        "MANAGED",
        [],
        None,
        None,
        None,
        None,
    )
    col = ColumnInfo("id", "BIGINT")
    assert (col.position, col.nullable, col.comment) == (0, True, None)
    assert ColumnInfo("id", "BIGINT", 2**64 - 1).position == 2**64 - 1
    assert str(inspect.signature(ColumnInfo)) == "(name, type_name, position=0, nullable=True, comment=None)"
    summaries = {
        CatalogInfo: "Catalog metadata returned by Catalog APIs.",
        NamespaceInfo: "Namespace metadata returned by Catalog APIs.",
        TableInfo: "Table metadata returned by Catalog APIs.",
        ColumnInfo: "Column metadata used in table definitions.",
    }
    for cls, summary in summaries.items():
        assert inspect.getdoc(cls).splitlines()[0] == summary
    assert TableInfo.__text_signature__ == (
        "(name, catalog_name, namespace_name, table_type=..., storage_location=None, "
        "data_source_format=None, columns=..., primary_key=None, comment=None)"
    )
    attributes = [line.split(":")[0].strip() for line in TableInfo.__doc__.split("Attributes:\n")[1].splitlines()]
    assert attributes == [
        "name",
        "catalog_name",
        "namespace_name",
        "table_type",
        "storage_location",
        "data_source_format",
        "columns",
        "primary_key",
        "comment",
    ]


@pytest.mark.parametrize(
    "build, exc, parameter",
    [
        (lambda: ColumnInfo("id", "INT", position=-1), OverflowError, "position"),
        (lambda: ColumnInfo("id", "INT", position=2**64), OverflowError, "position"),
        (lambda: ColumnInfo("id", "INT", position="1"), TypeError, "position"),
        (lambda: ColumnInfo("id", "INT", nullable=1), TypeError, "nullable"),
        (lambda: ColumnInfo(1, "INT"), TypeError, "name"),
        (lambda: TableInfo("t", "c", "n", table_type=None), TypeError, "table_type"),
        (lambda: TableInfo("t", "c", "n", columns=None), TypeError, "columns"),
        (lambda: TableInfo("t", "c", "n", columns="ab"), TypeError, "columns"),
        (lambda: TableInfo("t", "c", "n", columns=[1]), TypeError, "columns"),
        (lambda: TableInfo("t", "c", "n", primary_key="id"), TypeError, "primary_key"),
        (lambda: TableInfo("t", "c", "n", primary_key=[1]), TypeError, "primary_key"),
        (lambda: CatalogInfo("main", comment=3), TypeError, "comment"),
        (lambda: NamespaceInfo("n", None), TypeError, "catalog_name"),
    ],
)
def test_wrong_arguments_fail_with_the_parameter_note(build, exc, parameter):
    with pytest.raises(exc) as excinfo:
        build()
    assert type(excinfo.value) is exc
    assert f"while processing '{parameter}'" in excinfo.value.__notes__


def test_attributes_are_read_only_and_fresh():
    t = TableInfo("t", "c", "n", columns=[ColumnInfo("a", "INT")], primary_key=["a"])
    cols = t.columns
    cols.append(ColumnInfo("b", "INT"))
    cols[0] = None
    assert [c.name for c in t.columns] == ["a"]
    assert t.columns is not t.columns
    assert t.columns[0] is not t.columns[0]
    keys = t.primary_key
    keys.append("b")
    assert t.primary_key == ["a"]
    for obj, name in [(t, "name"), (t, "columns"), (ColumnInfo("a", "INT"), "position"), (CatalogInfo("m"), "name")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, "x")


def test_columns_given_are_copied():
    col = ColumnInfo("a", "INT")
    given = [col]
    t = TableInfo("t", "c", "n", columns=given)
    given.clear()
    assert [c.name for c in t.columns] == ["a"]


def test_models_have_no_equality_or_custom_repr():
    assert ColumnInfo("a", "INT") != ColumnInfo("a", "INT")
    assert repr(CatalogInfo("m")).startswith("<")


def test_same_class_objects_everywhere():
    for name in ["Catalog", "CatalogInfo", "NamespaceInfo", "TableInfo", "ColumnInfo"]:
        assert getattr(_quivel, name) is getattr(_quivel.catalog, name)
    for name in ["CatalogInfo", "NamespaceInfo", "TableInfo", "ColumnInfo"]:
        assert getattr(_quivel.types, name) is getattr(_quivel, name)
    import quivel

    assert quivel.Catalog is _quivel.Catalog
    assert quivel.ColumnInfo is _quivel.ColumnInfo


@pytest.mark.parametrize(
    "location",
    ["S3://Bucket/x", "ABFS://c/p", "relative/path", "/abs/path", "file:///tmp/x", "gs://b", "az://c", "x:/y"],
)
def test_storage_locations_accepted(location):
    # A missing catalog is reported only after the location passed its check.
    with pytest.raises(ValueError) as excinfo:
        Catalog.create_table("no_such_catalog", "n", "t", [], location)
    assert excinfo.value.code == "QUIVEL-PY004"


@pytest.mark.parametrize(
    "location, message",
    [
        ("ftp://host/x", "unsupported storage_location scheme: ftp"),
        ("abfss://c/p", "unsupported storage_location scheme: abfss"),
        ("://x", "unsupported storage_location scheme: "),
        (" s3://b/x", "unsupported storage_location scheme:  s3"),
        ("", "storage_location must not be empty"),
        ("   ", "storage_location must not be empty"),
    ],
)
def test_storage_locations_refused(location, message):
    with pytest.raises(ValueError) as excinfo:
        Catalog.create_table("c", "n", "t", [], location)
    text = str(excinfo.value)
    if "scheme" in message:
        assert text == message + " (allowed: file://, s3://, gs://, az://, abfs://, or local paths)"
    else:
        assert text == message
    assert not hasattr(excinfo.value, "code")
