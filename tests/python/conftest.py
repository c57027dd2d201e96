import os
import shutil
import uuid

import pytest

import _quivel

# The sanitizer build's module loads only into an interpreter with the
# AddressSanitizer runtime preloaded (make test ASAN=1 does that).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def assert_coded(excinfo, cls, code, message):
    """The raised exception is exactly `cls`, carries the str `code` and the message."""
    err = excinfo.value
    assert type(err) is cls
    assert isinstance(err.code, str)
    assert err.code == code
    assert err.args == (message,)


def sql_error(db, sql):
    """The QuivelError that running `sql` raises."""
    with pytest.raises(_quivel.QuivelError) as excinfo:
        db.execute_sql(sql)
    return excinfo.value


@pytest.fixture(params=["memory", "disk"])
def db(request, tmp_path):
    """A database from Database.new() and one on disk, each closed at the end."""
    Database = _quivel.database.Database
    database = Database.new() if request.param == "memory" else Database.open(str(tmp_path / "db"))
    yield database
    database.close()


@pytest.fixture
def quivel():
    return _quivel


def block_sstables(data_dir):
    """Puts a file where the store writes its SSTables, so that the next converge fails."""
    sst = data_dir / "sst"
    shutil.rmtree(sst)
    sst.write_bytes(b"")

    def unblock():
        sst.unlink()
        sst.mkdir()

    return unblock


@pytest.fixture
def ns():
    """A fresh catalog holding the namespace "n", deleted at the end (the catalog store lives per process)."""
    name = "t_" + uuid.uuid4().hex[:12]
    _quivel.Catalog.create_catalog(name)
    _quivel.Catalog.create_namespace(name, "n")
    yield name
    _quivel.Catalog.delete_catalog(name)
