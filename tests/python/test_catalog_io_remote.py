"""Catalog table input and output through a recording fake `polars`.

Object-store locations cannot be reached where the tests run, so a fake module in
`sys.modules` records every Polars call the catalog makes, with its arguments. Each
test runs in a fresh thread: the catalog keeps its Polars lookups per thread.
"""

import importlib.abc
import sys
import threading
import types

import pytest

import _quivel
from conftest import assert_coded

Catalog = _quivel.Catalog
ColumnInfo = _quivel.ColumnInfo
QuivelError = _quivel.QuivelError


def in_fresh_thread(body):
    """Runs `body` in a new thread; returns its result or raises what it raised."""
    outcome = {}

    def run():
        try:
            outcome["value"] = body()
        except BaseException as e:  # noqa: BLE001 - re-raised on the caller's thread
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


class Frame:
    def __init__(self, name, calls):
        self.name = name
        self.calls = calls
        self.schema = {"id": "Int64", "name": "String"}

    def __repr__(self):
        return self.name

    def join(self, other, **kwargs):
        self.calls.append(("join", self.name, other.name, kwargs))
        return Frame(f"kept({self.name})", self.calls)

    def write_parquet(self, location, **kwargs):
        self.calls.append(("write_parquet", self.name, location, kwargs))


class Lazy:
    def __init__(self, location, calls):
        self.location = location
        self.calls = calls

    def collect(self):
        self.calls.append(("collect", self.location))
        return Frame("existing", self.calls)


@pytest.fixture
def fake_polars(monkeypatch):
    calls = []
    module = types.ModuleType("polars")

    def scan_parquet(location, **kwargs):
        calls.append(("scan_parquet", location, kwargs))
        return Lazy(location, calls)

    def concat(frames):
        calls.append(("concat", [f.name for f in frames]))
        return Frame("+".join(f.name for f in frames), calls)

    module.scan_parquet = scan_parquet
    module.concat = concat
    monkeypatch.setitem(sys.modules, "polars", module)
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIA-test")
    monkeypatch.setenv("AWS_REGION", "eu-west-1")
    return calls


ENV = {"aws_access_key_id": "AKIA-test", "aws_region": "eu-west-1"}
OPTIONS = {"storage_options": {**ENV, "endpoint": "http://minio"}}
EXTRA = {"endpoint": "http://minio"}


@pytest.mark.parametrize("scheme", ["s3", "S3"])
def test_each_mode_calls_polars_with_one_options_dict(fake_polars, ns, scheme):
    location = f"{scheme}://bucket/t.parquet"
    new = Frame("new", fake_polars)

    def run():
        Catalog.write_table(new, ns, "n", "t", "overwrite", location, storage_options=EXTRA)
        Catalog.write_table(new, ns, "n", "t", "append", storage_options=EXTRA)
        Catalog.write_table(new, ns, "n", "t", "merge", storage_options=EXTRA, primary_key=["id"])
        return Catalog.scan_table(ns, "n", "t", storage_options=EXTRA)

    lazy = in_fresh_thread(run)
    assert lazy.location == location
    assert fake_polars == [
        ("write_parquet", "new", location, OPTIONS),
        ("scan_parquet", location, OPTIONS),
        ("collect", location),
        ("concat", ["existing", "new"]),
        ("write_parquet", "existing+new", location, OPTIONS),
        ("scan_parquet", location, OPTIONS),
        ("collect", location),
        ("join", "existing", "new", {"on": ["id"], "how": "anti"}),
        ("concat", ["kept(existing)", "new"]),
        ("write_parquet", "kept(existing)+new", location, OPTIONS),
        ("scan_parquet", location, OPTIONS),
    ]


@pytest.mark.parametrize(
    "location, env_options",
    [
        ("gs://b/t.parquet", {}),
        ("az://c/t.parquet", {}),
        ("abfs://c/t.parquet", {}),
    ],
)
def test_other_object_stores_are_written_directly(fake_polars, ns, monkeypatch, location, env_options):
    for name in ("GOOGLE_APPLICATION_CREDENTIALS", "AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_KEY"):
        monkeypatch.delenv(name, raising=False)
    new = Frame("new", fake_polars)
    in_fresh_thread(lambda: Catalog.write_table(new, ns, "n", "t", "overwrite", location))
    # No options at all: the location alone, no temporary sibling.
    assert fake_polars == [("write_parquet", "new", location, {})]


def test_explicit_provider_replaces_the_environment(fake_polars, ns):
    new = Frame("new", fake_polars)
    in_fresh_thread(
        lambda: Catalog.write_table(new, ns, "n", "t", "overwrite", "s3://b/t", credential_provider={"token": "x"})
    )
    assert fake_polars == [("write_parquet", "new", "s3://b/t", {"storage_options": {"token": "x"}})]


def test_scan_of_a_local_table_passes_the_location_alone(fake_polars, ns, tmp_path):
    location = str(tmp_path / "local.parquet")
    Catalog.create_table(ns, "n", "l", [ColumnInfo("id", "BIGINT")], location)
    in_fresh_thread(lambda: Catalog.scan_table(ns, "n", "l"))
    in_fresh_thread(lambda: Catalog.scan_table(ns, "n", "l", storage_options={"a": "b"}))
    assert fake_polars == [("scan_parquet", location, {}), ("scan_parquet", location, {"storage_options": {"a": "b"}})]


def test_a_bad_provider_fails_after_the_table_is_registered(fake_polars, ns):
    new = Frame("new", fake_polars)
    with pytest.raises(QuivelError) as excinfo:
        in_fresh_thread(lambda: Catalog.write_table(new, ns, "n", "p", "append", "s3://b/p", credential_provider=42))
    assert excinfo.value.code == "QUIVEL-PY999"
    assert [t.name for t in Catalog.list_tables(ns, "n")] == ["p"]
    assert fake_polars == []


def test_credentials_never_reach_an_error_text(fake_polars, ns, monkeypatch):
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "very-secret")
    module = sys.modules["polars"]

    def failing_scan(location, **kwargs):
        raise OSError("unreachable")

    module.scan_parquet = failing_scan
    Catalog.create_table(ns, "n", "s", [ColumnInfo("id", "BIGINT")], "s3://b/s")
    with pytest.raises(OSError) as excinfo:
        in_fresh_thread(lambda: Catalog.write_table(Frame("new", fake_polars), ns, "n", "s", "append"))
    assert "very-secret" not in str(excinfo.value)


class RefusingFinder(importlib.abc.MetaPathFinder):
    """Makes `import polars` fail, counting the attempts."""

    def __init__(self):
        self.attempts = 0

    def find_spec(self, name, path=None, target=None):
        if name == "polars":
            self.attempts += 1
            raise ImportError("no polars here")
        return None


def test_polars_missing_is_final_per_thread_for_writes(monkeypatch, ns):
    finder = RefusingFinder()
    monkeypatch.delitem(sys.modules, "polars", raising=False)
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    Catalog.create_table(ns, "n", "t", [ColumnInfo("id", "BIGINT")], "/nowhere/t.parquet")

    def writes_then_scans():
        codes = []
        for _ in range(3):
            with pytest.raises(QuivelError) as excinfo:
                Catalog.write_table(object(), ns, "n", "t", "append")
            assert_coded(
                excinfo, QuivelError, "QUIVEL-PY012", "polars が見つかりません。`pip install quivel[polars]` を実行してください"
            )
        codes.append(finder.attempts)
        for _ in range(2):
            with pytest.raises(QuivelError) as excinfo:
                Catalog.scan_table(ns, "n", "t")
            assert excinfo.value.code == "QUIVEL-PY012"
        codes.append(finder.attempts)
        return codes

    # The write checks once in this thread; every scan tries again.
    assert in_fresh_thread(writes_then_scans) == [1, 3]
    # Another thread decides for itself.
    in_fresh_thread(lambda: pytest.raises(QuivelError, Catalog.write_table, object(), ns, "n", "t", "append"))
    assert finder.attempts == 4
