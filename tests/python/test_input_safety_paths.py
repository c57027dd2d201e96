"""What a path given to Database.open may be: empty and NUL refused before anything is created, a failed open
leaving nothing behind and no lock held, its error naming the path, and symbolic links followed."""

import os
import stat

import pytest

import _quivel

Database = _quivel.database.Database
QuivelError = _quivel.QuivelError


def tree(root):
    """Every entry under `root`, links not followed, as sorted relative paths."""
    out = []
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(out)


def shown(path):
    """The path as engine messages show it: a NUL byte written as \\0."""
    return str(path).replace("\0", "\\0")


def write_a_row(path, value=1):
    database = Database.open(str(path))
    database.execute_sql(f"CREATE TABLE IF NOT EXISTS t (id INT); INSERT INTO t VALUES ({value})")
    database.close()


def ids(path):
    database = Database.open(str(path))
    try:
        return [row["id"] for row in database.execute_sql("SELECT id FROM t ORDER BY id")]
    finally:
        database.close()


# ---- refused paths ----


def _regular_file(tmp_path):
    (tmp_path / "f").write_text("the user's file")


def _directory_named_x_quivel(tmp_path):
    (tmp_path / "x.quivel").mkdir()
    (tmp_path / "x.quivel" / "mine").write_text("the user's file")


def _replace_file_by_directory(tmp_path):
    (tmp_path / "f").unlink()
    (tmp_path / "f").mkdir()


# name, the path under tmp_path (None for the empty path), what is there before, the message's start, and the
# repair after which the path named by `reopen` opens.
REFUSED = [
    ("empty", None, None, "invalid parameter path: must not be empty", None, None),
    ("nul", "x\0y", None, "invalid parameter path: {shown} holds a NUL byte", None, "x"),
    ("nul in a .quivel path", "x\0y.quivel", None, "invalid parameter path: {shown} holds a NUL byte", None, "x.quivel"),
    ("nul in a directory", "d\0/x.quivel", None, "invalid parameter path: {shown} holds a NUL byte", None, "d"),
    (
        "directory named x.quivel",
        "x.quivel",
        _directory_named_x_quivel,
        "io error: {shown}: Is a directory",
        lambda tmp_path: (tmp_path / "x.quivel" / "mine").unlink() or (tmp_path / "x.quivel").rmdir(),
        "x.quivel",
    ),
    (
        "under a regular file",
        "f/db",
        _regular_file,
        "io error: {shown}/.quivel.lock: Not a directory",
        _replace_file_by_directory,
        "f/db",
    ),
    (
        "a .quivel path under a regular file",
        "f/x.quivel",
        _regular_file,
        "io error: {shown}.lock: Not a directory",
        _replace_file_by_directory,
        "f/x.quivel",
    ),
]


@pytest.mark.parametrize(
    "relative, prepare, message, repair, reopen",
    [case[1:] for case in REFUSED],
    ids=[case[0] for case in REFUSED],
)
def test_a_refused_path_creates_nothing_and_holds_no_lock(tmp_path, monkeypatch, relative, prepare, message, repair,
                                                          reopen):
    monkeypatch.chdir(tmp_path)  # where an empty path would put the store
    if prepare:
        prepare(tmp_path)
    path = "" if relative is None else str(tmp_path / relative)
    before = tree(tmp_path)
    with pytest.raises(QuivelError) as excinfo:
        Database.open(path)
    err = excinfo.value
    assert type(err) is QuivelError
    assert err.code == "QUIVEL-PY999"
    assert err.args == (message.format(shown=shown(path)),)
    assert tree(tmp_path) == before
    if reopen is not None:
        if repair:
            repair(tmp_path)
        write_a_row(tmp_path / reopen)
        assert ids(tmp_path / reopen) == [1]


def test_a_path_in_an_unwritable_directory_names_it(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("permissions do not bind the superuser")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(stat.S_IRUSR | stat.S_IXUSR)
    try:
        for name in ("db", "x.quivel"):
            path = locked / name
            with pytest.raises(QuivelError) as excinfo:
                Database.open(str(path))
            assert type(excinfo.value) is QuivelError
            assert excinfo.value.code == "QUIVEL-PY999"
            assert excinfo.value.args[0].startswith(f"io error: {path}")
            assert excinfo.value.args[0].endswith(": Permission denied")
            assert os.listdir(locked) == []
    finally:
        locked.chmod(stat.S_IRWXU)
    write_a_row(locked / "x.quivel")
    assert ids(locked / "x.quivel") == [1]


# ---- symbolic links ----


@pytest.mark.parametrize(
    "target, file_name",
    [("real/t.quivel", "t.quivel"), ("real/data.bin", "data.bin"), ("hop", "t.quivel")],
    ids=["relative", "target not named .quivel", "chain of links"],
)
def test_a_linked_quivel_path_writes_to_the_target_and_stays_a_link(tmp_path, target, file_name):
    (tmp_path / "real").mkdir()
    if target == "hop":
        os.symlink("real/t.quivel", tmp_path / "hop")
    link = tmp_path / "x.quivel"
    os.symlink(target, link)
    write_a_row(link, 1)
    assert link.is_symlink()
    real = tmp_path / "real" / file_name
    assert real.is_file() and not real.is_symlink()
    # The working directory and the lock lie beside the target, named after it; nothing beside the link.
    expected = ["real", f"real/{file_name}", f"real/{file_name}.lock", "x.quivel"]
    if target == "hop":
        expected.append("hop")
    assert tree(tmp_path) == sorted(expected)

    write_a_row(link, 2)
    assert link.is_symlink()
    assert ids(link) == [1, 2]
    if file_name.endswith(".quivel"):
        assert ids(real) == [1, 2]
        write_a_row(real, 3)
        assert ids(link) == [1, 2, 3]
    assert link.is_symlink()


def test_a_link_and_its_target_share_one_lock(tmp_path):
    target = tmp_path / "t.quivel"
    link = tmp_path / "x.quivel"
    os.symlink(target, link)
    database = Database.open(str(link))
    try:
        with pytest.raises(QuivelError) as excinfo:
            Database.open(str(target))
        assert excinfo.value.code == "QUIVEL-PY999"
        assert excinfo.value.args[0].startswith(f"data directory {target}.d is already open by another process")
    finally:
        database.close()
    # Closed through the link, the lock is free for the target.
    write_a_row(target)
    assert ids(link) == [1]


@pytest.mark.parametrize("name", ["db", "x.quivel.d"], ids=["data directory", "container's working directory"])
def test_a_linked_data_directory_stays_a_link(tmp_path, name):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.symlink("elsewhere", tmp_path / name)
    opened = tmp_path / ("x.quivel" if name.endswith(".d") else name)
    write_a_row(opened, 1)
    write_a_row(opened, 2)
    assert (tmp_path / name).is_symlink()
    assert ids(opened) == [1, 2]
    assert (tmp_path / name).is_symlink()
    if name.endswith(".d"):
        # Emptied at close, the link and the directory kept for the next unpacking.
        assert os.listdir(elsewhere) == []
