"""Storage credentials: the environment by scheme, explicit dicts, extra options, and secrets kept out of sight."""

import pytest

import _quivel

resolve = _quivel.catalog._resolve_credentials
QuivelError = _quivel.QuivelError

VARIABLES = [
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_REGION",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "AZURE_STORAGE_ACCOUNT",
    "AZURE_STORAGE_KEY",
]


@pytest.fixture
def env(monkeypatch):
    """A controlled environment: every credential variable set to a value named after it."""
    for name in VARIABLES:
        monkeypatch.setenv(name, f"v_{name}")
    return monkeypatch


AWS = {"aws_access_key_id": "v_AWS_ACCESS_KEY_ID", "aws_secret_access_key": "v_AWS_SECRET_ACCESS_KEY",
       "aws_region": "v_AWS_REGION"}
AZURE = {"account_name": "v_AZURE_STORAGE_ACCOUNT", "account_key": "v_AZURE_STORAGE_KEY"}


@pytest.mark.parametrize(
    "location, expected",
    [
        ("s3://bucket/path", AWS),
        ("S3://Bucket/x", AWS),
        ("  s3://bucket/x", AWS),
        ("\u3000s3://bucket/x\n", AWS),
        ("gs://bucket/t", {"service_account_path": "v_GOOGLE_APPLICATION_CREDENTIALS"}),
        ("az://container/p", AZURE),
        ("abfs://container/path", AZURE),
        ("abfss://container/path", {}),
        ("s3://", AWS),
        ("s3:/", {}),
        ("file:///data/t.parquet", {}),
        ("/data/t.parquet", {}),
        ("", {}),
    ],
)
def test_auto_resolution_by_scheme(env, location, expected):
    assert resolve(location) == expected
    assert resolve(location, "auto") == expected
    assert resolve(location, None) == expected


def test_aws_pair_without_the_secret(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIA")
    monkeypatch.setenv("AWS_REGION", "eu-west-1")
    assert resolve("s3://bucket/path", credential_provider="auto") == {
        "aws_access_key_id": "AKIA",
        "aws_region": "eu-west-1",
    }


def test_an_empty_variable_is_kept(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_REGION", "")
    assert resolve("s3://b/x") == {"aws_region": ""}


def test_the_environment_is_read_at_each_call(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    assert resolve("gs://b") == {}
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", "/k.json")
    assert resolve("gs://b") == {"service_account_path": "/k.json"}


def test_explicit_dict_and_extra_options(env):
    assert resolve("s3://b/x", {}, {"endpoint": "http://h"}) == {"endpoint": "http://h"}
    assert resolve("s3://b/x", {"a": "1"}, {"a": "2", "b": "3"}) == {"a": "2", "b": "3"}
    assert resolve("s3://b/x", "auto", {"aws_region": "other"})["aws_region"] == "other"

    class Sub(dict):
        pass

    assert resolve("/local", Sub(k="v")) == {"k": "v"}
    got = resolve(storage_location="s3://b", credential_provider=None, storage_options=None)
    assert got == AWS


@pytest.mark.parametrize("provider", ["AUTO", " auto", "auto ", "env"])
def test_other_strings_are_refused(provider):
    with pytest.raises(QuivelError) as excinfo:
        resolve("s3://b", provider)
    assert excinfo.value.code == "QUIVEL-PY999"
    assert excinfo.value.args == (f"Unsupported credential_provider: {provider}",)


@pytest.mark.parametrize("provider", [42, ["auto"], b"auto", 1.5])
def test_other_types_are_refused(provider):
    with pytest.raises(QuivelError) as excinfo:
        resolve("s3://b", provider)
    assert excinfo.value.code == "QUIVEL-PY999"
    assert excinfo.value.args == ('credential_provider must be "auto" or dict[str, str]',)


def test_dict_entries_that_are_not_str_name_no_value():
    with pytest.raises(TypeError) as excinfo:
        resolve("s3://b", {"k": 1})
    assert not hasattr(excinfo.value, "code")
    assert "'k'" in str(excinfo.value) and "int" in str(excinfo.value)
    with pytest.raises(TypeError) as excinfo:
        resolve("s3://b", {7: "hunter2-secret"})
    assert "hunter2-secret" not in str(excinfo.value)
    with pytest.raises(TypeError) as excinfo:
        resolve("s3://b", None, {"k": 99887766})
    assert "99887766" not in str(excinfo.value)


def test_wrong_argument_types_name_the_argument():
    with pytest.raises(TypeError, match="storage_location"):
        resolve(1)
    with pytest.raises(TypeError, match="storage_options"):
        resolve("s3://b", None, [("k", "v")])
    with pytest.raises(TypeError):
        resolve()
    assert resolve.__doc__.splitlines()[0] == "Resolve credentials for Python callers."


def test_a_secret_shows_nowhere(monkeypatch):
    secret = "s3cr3t-Value-That-Must-Not-Leak"
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", secret)
    monkeypatch.setenv("AZURE_STORAGE_KEY", secret)
    texts = []
    for call in (
        lambda: resolve("s3://b", "nope"),
        lambda: resolve("s3://b", 42),
        lambda: resolve("s3://b", {"aws_secret_access_key": secret, "x": 1}),
        lambda: resolve("s3://b", None, {"aws_secret_access_key": secret, "y": 2}),
        lambda: resolve(3, {"k": secret}),
        lambda: _quivel.Catalog.create_table("no_such_catalog", "n", "t", [], "s3://b/x"),
        lambda: _quivel.Catalog.create_table("c", "n", "t", [], "ftp://b/x"),
    ):
        with pytest.raises(Exception) as excinfo:
            call()
        texts.append(str(excinfo.value))
        texts.append(repr(excinfo.value))
        texts.extend(getattr(excinfo.value, "__notes__", []))
    resolved = resolve("s3://b")
    assert resolved["aws_secret_access_key"] == secret
    texts.append(repr(_quivel.Catalog.list_catalogs()))
    texts.append(repr(_quivel.catalog))
    assert all(secret not in t for t in texts)
