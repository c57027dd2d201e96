"""Catalog tables read and written through the real Polars, on files under tmp_path."""

import datetime
import os
import re
import subprocess
import sys
import threading

import polars as pl
import pytest

import _quivel
from conftest import assert_coded

Catalog = _quivel.Catalog
ColumnInfo = _quivel.ColumnInfo
QuivelError = _quivel.QuivelError


def frame(ids, tag):
    return pl.DataFrame({"id": ids, "name": [f"{tag}{i}" for i in ids]})


def rows(catalog, table):
    return Catalog.scan_table(catalog, "n", table).collect().rows()


def test_append_into_a_new_table_then_again(ns, tmp_path):
    location = str(tmp_path / "t.parquet")
    assert Catalog.write_table(frame([1, 2], "a"), ns, "n", "t", "append", location) is None
    assert rows(ns, "t") == [(1, "a1"), (2, "a2")]
    Catalog.write_table(frame([3], "b"), ns, "n", "t", "append")
    assert rows(ns, "t") == [(1, "a1"), (2, "a2"), (3, "b3")]
    info = Catalog.get_table_info(ns, "n", "t")
    assert info.storage_location == location
    assert info.data_source_format == "PARQUET"


def test_merge_keeps_old_rows_whose_key_is_not_new(ns, tmp_path):
    location = str(tmp_path / "m.parquet")
    Catalog.write_table(frame([1, 2], "old"), ns, "n", "m", "overwrite", location)
    Catalog.write_table(frame([2, 3], "new"), ns, "n", "m", "merge", primary_key=["id"])
    assert rows(ns, "m") == [(1, "old1"), (2, "new2"), (3, "new3")]


def test_merge_into_a_new_table_writes_the_frame(ns, tmp_path):
    location = str(tmp_path / "nm.parquet")
    Catalog.write_table(frame([5, 5], "x"), ns, "n", "nm", "merge", location, primary_key=["id"])
    assert rows(ns, "nm") == [(5, "x5"), (5, "x5")]


def test_ignore_and_error_on_an_existing_table(ns, tmp_path):
    location = tmp_path / "e.parquet"
    Catalog.write_table(frame([1], "a"), ns, "n", "e", "overwrite", str(location))
    before = location.read_bytes()
    assert Catalog.write_table(frame([9], "z"), ns, "n", "e", "ignore") is None
    assert location.read_bytes() == before
    with pytest.raises(QuivelError) as excinfo:
        Catalog.write_table(frame([9], "z"), ns, "n", "e", "error")
    assert_coded(excinfo, QuivelError, "QUIVEL-PY007", "テーブルが既に存在します: e")
    assert location.read_bytes() == before


@pytest.mark.parametrize("mode", ["error", "ignore"])
def test_error_and_ignore_need_an_existing_table(ns, tmp_path, mode):
    with pytest.raises(QuivelError) as excinfo:
        Catalog.write_table(frame([1], "a"), ns, "n", "missing", mode, str(tmp_path / "x.parquet"))
    assert_coded(excinfo, QuivelError, "QUIVEL-PY008", "書き込み先テーブルが見つかりません: missing")
    assert not (tmp_path / "x.parquet").exists()


def test_unknown_mode_is_refused_only_after_the_lookup(ns, tmp_path):
    location = str(tmp_path / "u.parquet")
    Catalog.write_table(frame([1], "a"), ns, "n", "u", "overwrite", location)
    for table in ("u", "absent"):
        with pytest.raises(QuivelError) as excinfo:
            Catalog.write_table(frame([1], "a"), ns, "n", table, "APPEND", location)
        assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "Unsupported delta_mode: APPEND")
    with pytest.raises(ValueError) as excinfo:
        Catalog.write_table(frame([1], "a"), "no_such_catalog", "n", "u", "APPEND", location)
    assert excinfo.value.code == "QUIVEL-PY001"


@pytest.mark.parametrize(
    "mode, kwargs, code, message",
    [
        ("append", {}, "QUIVEL-PY009", "storage_location が必要です"),
        ("overwrite", {}, "QUIVEL-PY009", "storage_location が必要です"),
        ("merge", {"primary_key": ["id"]}, "QUIVEL-PY009", "storage_location が必要です"),
        ("merge", {"storage_location": "/tmp/never"}, "QUIVEL-PY010", 'delta_mode="merge" には primary_key の指定が必要です'),
    ],
)
def test_a_new_table_needs_a_location_and_merge_a_key(ns, mode, kwargs, code, message):
    with pytest.raises(QuivelError) as excinfo:
        Catalog.write_table(frame([1], "a"), ns, "n", "fresh", mode, **kwargs)
    assert_coded(excinfo, QuivelError, code, message)
    assert Catalog.list_tables(ns, "n") == []


def test_merge_of_an_existing_table_needs_a_key(ns, tmp_path):
    Catalog.write_table(frame([1], "a"), ns, "n", "k", "overwrite", str(tmp_path / "k.parquet"))
    with pytest.raises(QuivelError) as excinfo:
        Catalog.write_table(frame([1], "a"), ns, "n", "k", "merge")
    assert excinfo.value.code == "QUIVEL-PY010"


@pytest.mark.parametrize("mode", ["append", "merge"])
def test_a_registered_table_without_a_file_fails_in_polars(ns, tmp_path, mode):
    Catalog.create_table(ns, "n", "nofile", [ColumnInfo("id", "BIGINT")], str(tmp_path / "nofile.parquet"))
    with pytest.raises(Exception) as excinfo:
        Catalog.write_table(frame([1], "a"), ns, "n", "nofile", mode, primary_key=["id"])
    assert not isinstance(excinfo.value, QuivelError)
    assert not hasattr(excinfo.value, "code")


def test_overwrite_creates_the_file_of_a_registered_table(ns, tmp_path):
    location = tmp_path / "later.parquet"
    Catalog.create_table(ns, "n", "later", [ColumnInfo("id", "BIGINT")], str(location))
    Catalog.write_table(frame([4], "a"), ns, "n", "later", "overwrite")
    assert rows(ns, "later") == [(4, "a4")]


def test_a_lazy_frame_is_collected_also_for_ignore(ns, tmp_path):
    Catalog.write_table(frame([1], "a"), ns, "n", "lz", "overwrite", str(tmp_path / "lz.parquet"))
    collected = []

    class LazyFrame:  # the type's name is what makes it collected
        def collect(self):
            collected.append(True)
            return frame([2], "b")

    Catalog.write_table(LazyFrame(), ns, "n", "lz", "ignore")
    assert collected == [True]
    Catalog.write_table(frame([3], "c").lazy(), ns, "n", "lz", "append")
    assert rows(ns, "lz") == [(1, "a1"), (3, "c3")]


def test_new_table_columns_come_from_the_schema(ns, tmp_path):
    df = pl.DataFrame(
        {
            "id": [1],
            "name": ["a"],
            "ts": [datetime.datetime(2024, 1, 1)],
            "u": pl.Series([1], dtype=pl.UInt32),
            "f": [1.5],
            "b": [True],
            "i": pl.Series([1], dtype=pl.Int32),
        }
    )
    Catalog.write_table(df, ns, "n", "typed", "overwrite", str(tmp_path / "typed.parquet"))
    columns = Catalog.get_table_info(ns, "n", "typed").columns
    assert [(c.name, c.type_name, c.position, c.nullable) for c in columns] == [
        ("id", "BIGINT", 0, True),
        ("name", "TEXT", 1, True),
        ("ts", "TIMESTAMP", 2, True),
        ("u", "UInt32", 3, True),
        ("f", "DOUBLE", 4, True),
        ("b", "BOOLEAN", 5, True),
        ("i", "INTEGER", 6, True),
    ]


def test_the_location_argument_is_ignored_for_an_existing_table(ns, tmp_path):
    recorded = tmp_path / "recorded.parquet"
    other = tmp_path / "other.parquet"
    Catalog.write_table(frame([1], "a"), ns, "n", "r", "overwrite", str(recorded))
    for mode in ("overwrite", "append"):
        Catalog.write_table(frame([2], "b"), ns, "n", "r", mode, str(other))
    assert not other.exists()
    assert rows(ns, "r") == [(2, "b2"), (2, "b2")]


def test_a_failed_write_leaves_the_old_file_and_no_temporary_file(ns, tmp_path):
    location = tmp_path / "safe.parquet"
    Catalog.write_table(frame([1, 2], "a"), ns, "n", "safe", "overwrite", str(location))
    before = location.read_bytes()

    class Broken:
        schema = {"id": pl.Int64}

        def write_parquet(self, path, **kwargs):
            with open(path, "wb") as f:
                f.write(before[: len(before) // 2])
            raise RuntimeError("disk full")

    with pytest.raises(RuntimeError, match="disk full"):
        Catalog.write_table(Broken(), ns, "n", "safe", "overwrite")
    assert location.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["safe.parquet"]
    assert rows(ns, "safe") == [(1, "a1"), (2, "a2")]


def test_concurrent_appends_lose_no_rows(ns, tmp_path):
    empty = pl.DataFrame({"id": [], "name": []}, schema={"id": pl.Int64, "name": pl.String})
    Catalog.write_table(empty, ns, "n", "c", "overwrite", str(tmp_path / "c.parquet"))
    errors = []

    def appender(t):
        try:
            for i in range(50):
                base = (t * 50 + i) * 10
                Catalog.write_table(frame(list(range(base, base + 10)), "r"), ns, "n", "c", "append")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=appender, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    ids = sorted(r[0] for r in rows(ns, "c"))
    assert ids == list(range(4000))
    assert sorted(os.listdir(tmp_path)) == ["c.parquet"]



TWO_COLUMNS = [ColumnInfo("id", "BIGINT"), ColumnInfo("name", "TEXT")]


def spelling_of(tmp_path, spelling):
    """Another way to write the location of tmp_path/d/c.parquet."""
    d = tmp_path / "d"
    target = d / "c.parquet"
    if spelling == "file scheme":
        return "file://" + str(target)
    if spelling == "dot inside":
        return f"{d}/./c.parquet"
    if spelling == "dot dot inside":
        return f"{d}/../d/c.parquet"
    if spelling == "relative":
        return os.path.relpath(target)
    if spelling == "symlink":
        os.symlink("d/c.parquet", tmp_path / "link.parquet")
        return str(tmp_path / "link.parquet")
    if spelling == "linked folder":
        os.symlink("d", tmp_path / "dl")
        return str(tmp_path / "dl" / "c.parquet")
    raise AssertionError(spelling)


@pytest.mark.parametrize(
    "spellings",
    [
        ["file scheme"],
        ["dot inside"],
        ["dot dot inside"],
        ["relative"],
        ["symlink"],
        ["linked folder"],
        ["file scheme", "dot inside", "symlink", "linked folder"],
    ],
)
def test_appends_through_other_spellings_of_one_file_take_turns(ns, tmp_path, spellings):
    target = tmp_path / "d" / "c.parquet"
    target.parent.mkdir()
    empty = pl.DataFrame({"id": [], "name": []}, schema={"id": pl.Int64, "name": pl.String})
    Catalog.write_table(empty, ns, "n", "t0", "overwrite", str(target))
    tables = ["t0"]
    for i, spelling in enumerate(spellings, start=1):
        Catalog.create_table(ns, "n", f"t{i}", TWO_COLUMNS, spelling_of(tmp_path, spelling))
        tables.append(f"t{i}")

    threads_per_table, appends, batch = 4, 6, 5
    count = len(tables) * threads_per_table
    start = threading.Barrier(count)
    errors = []

    def appender(t):
        table = tables[t % len(tables)]
        try:
            start.wait()
            for i in range(appends):
                base = (t * appends + i) * batch
                Catalog.write_table(frame(list(range(base, base + batch)), "r"), ns, "n", table, "append")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=appender, args=(t,)) for t in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(pl.read_parquet(target)["id"].to_list()) == list(range(count * appends * batch))
    assert os.listdir(target.parent) == ["c.parquet"]
    if "symlink" in spellings:
        assert os.readlink(tmp_path / "link.parquet") == "d/c.parquet"


@pytest.mark.parametrize(
    "link, mode, expected",
    [
        ("relative", "overwrite", [(3, "new3")]),
        ("relative", "append", [(1, "old1"), (2, "old2"), (3, "new3")]),
        ("relative", "merge", [(1, "old1"), (2, "new2"), (3, "new3")]),
        ("absolute", "append", [(1, "old1"), (2, "old2"), (3, "new3")]),
        ("chain", "append", [(1, "old1"), (2, "old2"), (3, "new3")]),
        ("dangling", "overwrite", [(3, "new3")]),
    ],
)
def test_a_symlinked_location_is_written_through(ns, tmp_path, link, mode, expected):
    data, links = tmp_path / "data", tmp_path / "links"
    data.mkdir()
    links.mkdir()
    target = data / "t.parquet"
    if link != "dangling":
        frame([1, 2], "old").write_parquet(target)
    named = {"relative": "../data/t.parquet", "absolute": str(target), "dangling": "../data/t.parquet"}
    if link == "chain":
        os.symlink("../data/t.parquet", links / "hop.parquet")
        named["chain"] = "hop.parquet"
    os.symlink(named[link], links / "t.parquet")
    Catalog.create_table(ns, "n", "l", TWO_COLUMNS, str(links / "t.parquet"))

    new = frame([3], "new") if mode != "merge" else frame([2, 3], "new")
    Catalog.write_table(new, ns, "n", "l", mode, primary_key=["id"])
    assert os.readlink(links / "t.parquet") == named[link]
    assert not target.is_symlink()
    assert pl.read_parquet(target).rows() == expected
    assert rows(ns, "l") == expected
    assert sorted(os.listdir(data)) == ["t.parquet"]
    assert sorted(os.listdir(links)) == (["hop.parquet", "t.parquet"] if link == "chain" else ["t.parquet"])


def test_a_location_whose_links_go_round_is_refused_and_left_alone(ns, tmp_path):
    location = tmp_path / "loop.parquet"
    os.symlink("loop.parquet", location)
    Catalog.create_table(ns, "n", "loop", TWO_COLUMNS, str(location))
    with pytest.raises(OSError) as excinfo:
        Catalog.write_table(frame([1], "a"), ns, "n", "loop", "overwrite")
    assert type(excinfo.value) is OSError
    assert excinfo.value.args == (f"{location}: Too many levels of symbolic links",)
    assert os.readlink(location) == "loop.parquet"
    assert os.listdir(tmp_path) == ["loop.parquet"]

def test_the_temporary_file_of_a_symlinked_location_lies_beside_its_target(ns, tmp_path):
    data, links = tmp_path / "data", tmp_path / "links"
    data.mkdir()
    links.mkdir()
    target = data / "t.parquet"
    frame([1], "old").write_parquet(target)
    before = target.read_bytes()
    os.symlink("../data/t.parquet", links / "t.parquet")
    Catalog.create_table(ns, "n", "b", TWO_COLUMNS, str(links / "t.parquet"))
    written = []

    class Broken:
        schema = {"id": pl.Int64}

        def write_parquet(self, path, **kwargs):
            written.append(path)
            with open(path, "wb") as f:
                f.write(b"PAR1")
            raise RuntimeError("disk full")

    with pytest.raises(RuntimeError, match="disk full"):
        Catalog.write_table(Broken(), ns, "n", "b", "overwrite")
    [path] = written
    assert os.path.samefile(os.path.dirname(path), data)
    assert re.fullmatch(r"\.t\.parquet\.\d+-\d+\.tmp", os.path.basename(path))
    assert target.read_bytes() == before
    assert os.readlink(links / "t.parquet") == "../data/t.parquet"
    assert sorted(os.listdir(data)) == ["t.parquet"]


TRACED_WRITE = """
import sys
import polars as pl
import _quivel

Catalog = _quivel.Catalog
Catalog.create_catalog("c")
Catalog.create_namespace("c", "n")
Catalog.write_table(pl.DataFrame({"id": [1, 2]}), "c", "n", "t", "overwrite", sys.argv[1])
Catalog.write_table(pl.DataFrame({"id": [3]}), "c", "n", "t", "append")
"""

SYNC_CALL = re.compile(r"^\d+ +(?:fsync|fdatasync)\(\d+<(?P<path>[^>]*)>\) += 0$")
RENAME_CALL = re.compile(r"^\d+ +rename(?:at2?)?\(.*\) += 0$")


def traced_steps(trace, folder):
    """The syncs of files in or of `folder` and the renames into it, in the order made."""
    steps = []
    for line in trace.splitlines():
        if m := SYNC_CALL.match(line):
            path = os.path.realpath(m["path"])
            if path == folder or os.path.dirname(path) == folder:
                steps.append(("sync", path))
        elif RENAME_CALL.match(line):
            source, destination = (os.path.realpath(p) for p in re.findall(r'"([^"]*)"', line))
            if os.path.dirname(destination) == folder:
                steps.append(("rename", source, destination))
    return steps


@pytest.mark.parametrize("through_link", [False, True])
def test_a_write_syncs_the_new_file_before_its_rename_and_the_folder_after(tmp_path, through_link):
    data = tmp_path / "data"
    data.mkdir()
    target = data / "t.parquet"
    location = target
    if through_link:
        location = tmp_path / "link.parquet"
        os.symlink("data/t.parquet", location)
    trace = tmp_path / "trace"
    # -y names each descriptor's file, -s keeps the paths whole.
    traced = ["-f", "-qq", "-y", "-s", "4096", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"]
    done = subprocess.run(
        ["strace", *traced, "-o", str(trace), sys.executable, "-c", TRACED_WRITE, str(location)],
        capture_output=True,
        env=dict(os.environ),
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    folder = os.path.realpath(data)
    steps = traced_steps(trace.read_text(), folder)
    assert len(steps) == 6, steps
    final = os.path.realpath(target)
    for write in (steps[:3], steps[3:]):
        (first, temporary), (second, source, destination), third = write
        assert (first, second, third) == ("sync", "rename", ("sync", folder))
        assert re.fullmatch(r"\.t\.parquet\.\d+-\d+\.tmp", os.path.basename(temporary))
        assert (source, destination) == (temporary, final)
    assert pl.read_parquet(target)["id"].to_list() == [1, 2, 3]
    assert os.path.islink(location) == through_link


def test_scan_table_checks(ns, tmp_path):
    with pytest.raises(ValueError) as excinfo:
        Catalog.scan_table(ns, "n", "absent")
    assert excinfo.value.code == "QUIVEL-PY003"
    with pytest.raises(ValueError):
        Catalog.scan_table(ns, "bad-name", "t")
    Catalog.write_table(frame([1], "a"), ns, "n", "s", "overwrite", str(tmp_path / "s.parquet"))
    scan = Catalog.scan_table(ns, "n", "s", "auto", None)
    assert isinstance(scan, pl.LazyFrame)
    assert scan.collect().rows() == [(1, "a1")]


def test_argument_types_are_checked(ns, tmp_path):
    df = frame([1], "a")
    with pytest.raises(TypeError, match="primary_key"):
        Catalog.write_table(df, ns, "n", "t", "merge", str(tmp_path / "p.parquet"), primary_key="id")
    with pytest.raises(TypeError, match="storage_options"):
        Catalog.write_table(df, ns, "n", "t", "append", str(tmp_path / "p.parquet"), storage_options=[1])
    with pytest.raises(TypeError, match="delta_mode"):
        Catalog.write_table(df, ns, "n", "t", 3)
    with pytest.raises(TypeError, match="table_name"):
        Catalog.scan_table(ns, "n", 3)


def test_signatures():
    import inspect

    assert str(inspect.signature(Catalog.scan_table)) == (
        "(catalog_name, namespace, table_name, credential_provider='auto', storage_options=None)"
    )
    assert str(inspect.signature(Catalog.write_table)) == (
        "(df, catalog_name, namespace, table_name, delta_mode='error', storage_location=None, "
        "credential_provider='auto', storage_options=None, primary_key=None)"
    )
    assert Catalog.scan_table.__doc__.splitlines()[0] == "Lazily scan a table as a Polars LazyFrame."
    assert Catalog.write_table.__doc__.splitlines()[0] == "Write a DataFrame into a catalog table."
