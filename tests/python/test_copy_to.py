"""COPY table TO and COPY (query) TO: CSV and Parquet files and standard output, end to end through execute_sql."""

import os
import socket
import stat
import subprocess
import sys

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest

import _quivel
from conftest import assert_coded
from conftest import sql_error as copy_error

TxnMode = _quivel.types.TxnMode


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if ".quivel-copy-" in name)


def test_a_query_with_a_header_gives_exactly_its_lines(db, tmp_path):
    out = tmp_path / "f.csv"
    assert db.execute_sql(f"COPY (SELECT 1 AS a, 'x,y' AS b) TO '{out}' (HEADER true)") == 1
    assert out.read_bytes() == b'a,b\n1,"x,y"\n'


def test_a_table_exports_every_row_in_row_id_order(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER, name TEXT, score DOUBLE, ok BOOLEAN)")
    db.execute_sql("INSERT INTO t VALUES (3, 'c', 1.0, true), (1, 'a \"q\"', 0.1, false), (2, NULL, -0.0, NULL)")
    db.execute_sql("DELETE FROM t WHERE id = 1")
    db.execute_sql("INSERT INTO t VALUES (4, 'line\nbreak', CAST('1e20' AS DOUBLE), true)")
    out = tmp_path / "t.csv"
    assert db.execute_sql(f"COPY t TO '{out}' (HEADER true)") == 3
    assert out.read_bytes() == b'id,name,score,ok\n3,c,1,true\n2,,-0,\n4,"line\nbreak",100000000000000000000,true\n'
    assert leftovers(tmp_path) == []


def test_every_value_kind_renders_as_its_csv_field(db, tmp_path):
    db.execute_sql(
        "CREATE TABLE v (d DATE, ts TIMESTAMP, m DECIMAL(6, 2), j JSON, e VECTOR(2), a ARRAY<INTEGER>, x BLOB, r REAL)"
    )
    db.execute_sql(
        "INSERT INTO v VALUES (CAST('2022-01-08' AS DATE), 1700000000000000, 12.5, CAST('{\"b\": 1, \"a\": [1, 2]}' AS JSON),"
        " CAST([1.0, 2.5] AS VECTOR(2)), ARRAY[1, 2], CAST('ab' AS BLOB), 1.5)"
    )
    out = tmp_path / "v.csv"
    assert db.execute_sql(f"COPY v TO '{out}'") == 1
    assert out.read_text() == (
        'Date(19000),Timestamp(1700000000000000),12.50,"{""a"":[1,2],""b"":1}","Vector([1.0, 2.5])","[1,2]",ab,1.5\n'
    )


def test_an_empty_table_gives_the_header_or_nothing(db, tmp_path):
    db.execute_sql("CREATE TABLE e (id INTEGER, \"odd,name\" TEXT)")
    with_header, bare = tmp_path / "h.csv", tmp_path / "b.csv"
    assert db.execute_sql(f"COPY e TO '{with_header}' WITH (HEADER true)") == 0
    assert db.execute_sql(f"COPY e TO '{bare}'") == 0
    assert with_header.read_bytes() == b'id,"odd,name"\n'
    assert bare.read_bytes() == b""
    assert db.execute_sql(f"COPY (SELECT id FROM e) TO '{bare}' (HEADER TRUE)") == 0
    assert bare.read_bytes() == b"id\n"


def test_parquet_files_carry_the_schema_and_values(db, tmp_path):
    db.execute_sql("CREATE TABLE p (id INTEGER NOT NULL, name TEXT, big BIGINT, f REAL, d DOUBLE, b BLOB, ok BOOLEAN)")
    db.execute_sql("INSERT INTO p VALUES (1, 'a', 5000000000, 0.5, 0.25, CAST('xy' AS BLOB), true)")
    db.execute_sql("INSERT INTO p VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL)")
    out = tmp_path / "p.parquet"
    assert db.execute_sql(f"COPY p TO '{out}'") == 2
    table = pq.read_table(out)
    assert table.schema == pa.schema(
        [
            pa.field("id", pa.int32()),
            pa.field("name", pa.string()),
            pa.field("big", pa.int64()),
            pa.field("f", pa.float32()),
            pa.field("d", pa.float64()),
            pa.field("b", pa.binary()),
            pa.field("ok", pa.bool_()),
        ]
    )
    assert all(field.nullable for field in table.schema)
    assert table.to_pylist() == [
        {"id": 1, "name": "a", "big": 5000000000, "f": 0.5, "d": 0.25, "b": b"xy", "ok": True},
        {"id": 2, "name": None, "big": None, "f": None, "d": None, "b": None, "ok": None},
    ]
    assert b"ARROW:schema" in pq.read_metadata(out).metadata
    # The format option wins over the name, and a query's columns type the schema.
    named_csv = tmp_path / "q.csv"
    assert db.execute_sql(f"COPY (SELECT id, name FROM p WHERE id = 1) TO '{named_csv}' (FORMAT parquet)") == 1
    assert pq.read_table(named_csv).to_pylist() == [{"id": 1, "name": "a"}]
    empty = tmp_path / "empty.parquet"
    assert db.execute_sql(f"COPY (SELECT id FROM p WHERE id > 9) TO '{empty}'") == 0
    assert pq.read_table(empty).num_rows == 0 and pq.read_schema(empty).names == ["id"]


def test_failures_leave_the_destination_as_it_was(db, tmp_path):
    db.execute_sql("CREATE TABLE d (id INTEGER, day DATE)")
    db.execute_sql("INSERT INTO d VALUES (1, NULL)")
    out = tmp_path / "out.parquet"
    out.write_bytes(b"previous export")
    err = copy_error(db, f"COPY d TO '{out}'")
    assert err.code == "QUIVEL-E999"
    assert "unsupported format: COPY TO Parquet does not support day columns" in str(err)
    err = copy_error(db, f"COPY (SELECT day FROM d) TO '{out}' (FORMAT parquet)")
    assert "does not support day columns" in str(err)
    assert out.read_bytes() == b"previous export"
    assert leftovers(tmp_path) == []
    # A rename onto a directory fails after the whole file was written.
    (tmp_path / "dir.csv").mkdir()
    err = copy_error(db, f"COPY d TO '{tmp_path / 'dir.csv'}'")
    assert "bulk load error: " in str(err)
    assert leftovers(tmp_path) == []


def test_destination_refusals(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    for destination in ["/", ".", ".."]:
        err = copy_error(db, f"COPY t TO '{destination}'")
        assert f"path validation failed for '{destination}': output path must contain a file name" in str(err)
    missing = tmp_path / "nowhere" / "out.csv"
    err = copy_error(db, f"COPY t TO '{missing}'")
    assert f"path validation failed for '{missing}': No such file or directory" in str(err)
    target = tmp_path / "target.csv"
    target.write_text("kept")
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    err = copy_error(db, f"COPY t TO '{link}'")
    assert "symbolic links not allowed" in str(err)
    assert target.read_text() == "kept"
    err = copy_error(db, "COPY missing_table TO 'x.csv'")
    assert err.code == "QUIVEL-C001"
    err = copy_error(db, f"COPY t TO '{tmp_path / 'a.csv'}' (FORMAT json)")
    assert "supported formats are CSV and PARQUET" in str(err)
    db.execute_sql("CREATE VIEW w AS SELECT id FROM t")
    err = copy_error(db, f"COPY w TO '{tmp_path / 'w.csv'}'")
    assert "cannot copy from view 'w'" in str(err)


def make_special(path, kind):
    """Makes a node of `kind` at `path` and returns the stat test of its kind."""
    if kind == "fifo":
        os.mkfifo(path)
        return stat.S_ISFIFO
    if kind == "device":
        # A node of the test's own, with the numbers of the null device.
        try:
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs the right to mknod")
        return stat.S_ISCHR
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(str(path))
    return stat.S_ISSOCK


@pytest.mark.parametrize("kind", ["fifo", "device", "socket"])
@pytest.mark.parametrize(
    "export",
    [
        "COPY t TO '{}'",
        "COPY t TO '{}' (FORMAT parquet)",
        "COPY (SELECT id FROM t) TO '{}' (HEADER true)",
        "COPY (SELECT id FROM t) TO '{}' (FORMAT parquet)",
    ],
)
def test_a_destination_that_is_not_a_regular_file_is_refused_untouched(db, tmp_path, kind, export):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    db.execute_sql("INSERT INTO t VALUES (1)")
    out = tmp_path / "out"
    out.mkdir()
    # A socket's path must stay short.
    node = out / "n"
    is_kind = make_special(node, kind)
    before = os.lstat(node)
    with pytest.raises(_quivel.QuivelError) as excinfo:
        db.execute_sql(export.format(node))
    assert_coded(
        excinfo,
        _quivel.QuivelError,
        "QUIVEL-E999",
        f"error[QUIVEL-E999]: path validation failed for '{node}': {node}: not a regular file",
    )
    after = os.lstat(node)
    assert is_kind(after.st_mode)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    assert os.listdir(out) == ["n"]


def test_an_export_keeps_the_permission_bits_of_the_file_it_replaces(db, tmp_path):
    db.execute_sql("CREATE TABLE t (secret TEXT)")
    db.execute_sql("INSERT INTO t VALUES ('s3cr3t')")
    for name in ["private.csv", "private.parquet"]:
        out = tmp_path / name
        out.write_text("old")
        out.chmod(0o600)
        assert db.execute_sql(f"COPY t TO '{out}'") == 1
        assert stat.S_IMODE(out.stat().st_mode) == 0o600


def test_a_leftover_of_a_crashed_export_is_removed(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    for name in [".out.csv.quivel-copy-99-3.tmp", ".out.csv.quivel-copy-99-16.tmp", ".out.csv.quivel-copy-x-1.tmp"]:
        (tmp_path / name).write_text("junk")
    assert db.execute_sql(f"COPY t TO '{tmp_path / 'out.csv'}'") == 0
    assert leftovers(tmp_path) == [".out.csv.quivel-copy-99-16.tmp", ".out.csv.quivel-copy-x-1.tmp"]


def test_an_export_sees_its_transactions_own_rows(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    db.execute_sql("INSERT INTO t VALUES (1)")
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (2)")
    out, query_out = tmp_path / "t.csv", tmp_path / "q.csv"
    assert txn.execute_sql(f"COPY t TO '{out}'") == 2
    assert txn.execute_sql(f"COPY (SELECT id * 10 AS x FROM t) TO '{query_out}' (HEADER true)") == 2
    txn.rollback()
    assert out.read_text() == "1\n2\n"
    assert query_out.read_text() == "x\n10\n20\n"
    # A script's own statements come before its export.
    script_out = tmp_path / "s.csv"
    assert db.execute_sql(f"INSERT INTO t VALUES (3); COPY t TO '{script_out}'") == 2
    assert script_out.read_text() == "1\n3\n"


def test_a_columnar_table_exports_every_row(db, tmp_path):
    db.execute_sql("CREATE TABLE c (id INTEGER, name TEXT) WITH (storage = 'columnar')")
    source = tmp_path / "src.csv"
    source.write_text("1,a\n2,b\n3,\"c,d\"\n")
    assert db.execute_sql(f"COPY c FROM '{source}'") == 3
    source.write_text("4,e\n")
    assert db.execute_sql(f"COPY c FROM '{source}'") == 1
    csv_out, parquet_out = tmp_path / "c.csv", tmp_path / "c.parquet"
    assert db.execute_sql(f"COPY c TO '{csv_out}' (HEADER true)") == 4
    assert csv_out.read_bytes() == b'id,name\n1,a\n2,b\n3,"c,d"\n4,e\n'
    assert db.execute_sql(f"COPY c TO '{parquet_out}'") == 4
    assert pq.read_table(parquet_out).to_pylist() == [
        {"id": 1, "name": "a"},
        {"id": 2, "name": "b"},
        {"id": 3, "name": "c,d"},
        {"id": 4, "name": "e"},
    ]


def test_parquet_to_stdout_is_refused(db):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    for sql in ["COPY t TO STDOUT (FORMAT parquet)", "COPY (SELECT 1 AS a) TO STDOUT (FORMAT parquet)"]:
        err = copy_error(db, sql)
        assert "unsupported format: COPY TO STDOUT currently supports CSV only" in str(err)


STDOUT_SCRIPT = """
import os
import signal
import sys
import _quivel
# As a C program has it: a write to a pipe without a reader raises SIGPIPE,
# which would end the process unless the export keeps it off.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
db = _quivel.database.Database.new()
db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
db.execute_sql("INSERT INTO t VALUES (2, 'two'), (1, 'o,ne')")
if sys.argv[2] == "closed":
    os.close(1)
try:
    count = db.execute_sql(sys.argv[1])
    sys.stderr.write(f"count {count}\\n")
except _quivel.QuivelError as err:
    sys.stderr.write(f"error {err}\\n")
sys.stderr.write("still running\\n")
"""


def run_export(sql, stdout_state="open", stdout=subprocess.PIPE):
    return subprocess.run(
        [sys.executable, "-c", STDOUT_SCRIPT, sql, stdout_state],
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=dict(os.environ),
        timeout=60,
    )


def test_copy_to_stdout_writes_the_exact_bytes():
    done = run_export("COPY t TO STDOUT (HEADER true)")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b'id,s\n2,two\n1,"o,ne"\n'
    assert done.stderr.decode().splitlines() == ["count 2", "still running"]
    done = run_export("COPY (SELECT s, id FROM t ORDER BY id) TO '-'")
    assert done.returncode == 0, done.stderr
    assert done.stdout == b'"o,ne",1\ntwo,2\n'


@pytest.mark.parametrize("sql", ["COPY t TO STDOUT", "COPY (SELECT id FROM t) TO STDOUT"])
def test_a_closed_standard_output_ends_the_export_not_the_process(sql):
    done = run_export(sql, "closed")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.decode().splitlines()
    assert lines[0].startswith("error ") and "bulk load error: Bad file descriptor" in lines[0], lines
    assert lines[-1] == "still running"


@pytest.mark.parametrize("sql", ["COPY t TO STDOUT", "COPY (SELECT id FROM t) TO STDOUT"])
def test_a_broken_pipe_ends_the_export_not_the_process(sql):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = run_export(sql, stdout=write_end)
    finally:
        os.close(write_end)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.decode().splitlines()
    assert lines[0].startswith("error ") and lines[0].endswith("bulk load error: Broken pipe"), lines
    assert lines[-1] == "still running"


FILE_SIZE_SCRIPT = """
import resource
import signal
import sys
import _quivel
# A write past the limit fails with EFBIG, as on a full disk, rather than ending the process.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
source, out, storage, fmt = sys.argv[1:]
db = _quivel.database.Database.new()
kind = " WITH (storage = 'columnar', row_group_size = 4096)" if storage == "columnar" else ""
db.execute_sql(f"CREATE TABLE t (id BIGINT, s TEXT){kind}")
db.execute_sql(f"COPY t FROM '{source}'")
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
try:
    db.execute_sql(f"COPY t TO '{out}' (FORMAT {fmt})")
except Exception as err:
    print(err)
else:
    print("exported")
"""


EXPORT_PAST_THE_LIMIT = {"csv": "error[QUIVEL-E999]: bulk load error: File too large\n",
                         "parquet": "error[QUIVEL-E999]: bulk load error: Error writing bytes to file\n"}


@pytest.mark.parametrize("storage", ["row", "columnar"])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_an_export_that_outgrows_the_disk_leaves_the_old_file(tmp_path, storage, fmt):
    # Written a row group or a block at a time, the export passes the limit
    # well into the table: the old file stays, and no temporary file.
    source = tmp_path / "src.parquet"
    n = 200_000
    pq.write_table(pa.table({"id": pa.array(range(n), pa.int64()),
                             "s": pa.array([f"text {i * 7919 % 100_003}" for i in range(n)])}), source)
    out = tmp_path / f"t.{fmt}"
    out.write_bytes(b"before")
    done = subprocess.run([sys.executable, "-c", FILE_SIZE_SCRIPT, str(source), str(out), storage, fmt],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == EXPORT_PAST_THE_LIMIT[fmt], done.stdout
    assert out.read_bytes() == b"before"
    assert leftovers(tmp_path) == []


def _many_rows(n):
    # Every kind a table holds here, NULLs among them, and texts that CSV
    # must quote: a comma, a double quote, a line feed.
    texts = [None if i % 11 == 0 else (f'say "{i}", then\nmore' if i % 97 == 0 else f"t{i * 7919 % 100_003}")
             for i in range(n)]
    return pa.table({"id": pa.array(range(n), pa.int64()),
                     "q": pa.array([None if i % 13 == 0 else i % 1000 for i in range(n)], pa.int32()),
                     "s": pa.array(texts, pa.string()),
                     "x": pa.array([None if i % 17 == 0 else i * 0.37 for i in range(n)], pa.float64()),
                     "b": pa.array([None if i % 19 == 0 else i % 3 == 0 for i in range(n)], pa.bool_())})


@pytest.mark.parametrize("storage", ["row", "columnar"])
def test_exports_of_many_chunks_hold_every_row_in_order(tmp_path, storage):
    # Rows enough for several windows of the workers' chunks: both formats
    # read back through pyarrow as the source, a query's too.
    source = tmp_path / "src.parquet"
    rows = _many_rows(150_000)
    pq.write_table(rows, source)
    db = _quivel.database.Database.new()
    with_storage = " WITH (storage = 'columnar')" if storage == "columnar" else ""
    db.execute_sql(f"CREATE TABLE t (id BIGINT, q INTEGER, s TEXT, x DOUBLE, b BOOLEAN){with_storage}")
    assert db.execute_sql(f"COPY t FROM '{source}'") == rows.num_rows
    parquet_out, csv_out, query_out = tmp_path / "t.parquet", tmp_path / "t.csv", tmp_path / "q.parquet"
    assert db.execute_sql(f"COPY t TO '{parquet_out}'") == rows.num_rows
    assert pq.read_table(parquet_out).equals(rows)
    assert db.execute_sql(f"COPY (SELECT * FROM t) TO '{query_out}'") == rows.num_rows
    assert pq.read_table(query_out).equals(rows)
    assert db.execute_sql(f"COPY t TO '{csv_out}' (HEADER true)") == rows.num_rows
    read = pa_csv.read_csv(csv_out, convert_options=pa_csv.ConvertOptions(column_types=rows.schema,
                                                                          strings_can_be_null=True))
    # CSV writes NULL and the empty text alike; the source has no empty text.
    assert read.equals(rows)
