"""COPY table FROM CSV files, Parquet files and standard input, end to end through execute_sql on both stores."""

import datetime
import decimal
import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quivel
from conftest import sql_error as copy_error

QuivelError = _quivel.QuivelError
TxnMode = _quivel.types.TxnMode


def test_csv_fields_become_values_of_the_column_types(db, tmp_path):
    db.execute_sql(
        "CREATE TABLE t (i INTEGER, b BIGINT, d DOUBLE, s TEXT, ok BOOLEAN, day DATE, ts TIMESTAMP,"
        " m DECIMAL(6, 2), j JSON, e VECTOR(3), a ARRAY<INTEGER>)"
    )
    csv = tmp_path / "t.csv"
    csv.write_text(
        "i,b,d,s,ok,day,ts,m,j,e,a\n"
        ' 42 ,-9000000000,1e3,"  padded , quoted ",1,2024-02-29,1700000000000000,12.5,"{""k"": [1, 2]}","[0.5,1.5,2.5]","[1, null]"\n'
        "+7,0,-inf,,false,1969-12-31,-1,-0.01,null,\"[1,2,3]\",[]\r\n"
        "\n"
        "NULL,null, Null ,NULL,null,NULL,NULL,NULL,NULL,NULL,NULL\n"
    )
    assert db.execute_sql(f"COPY t FROM '{csv}' WITH (HEADER true)") == 3
    rows = db.execute_sql("SELECT * FROM t")
    assert rows[0] == {
        "i": 42,
        "b": -9000000000,
        "d": 1000.0,
        "s": "padded , quoted",
        "ok": True,
        "day": datetime.date(2024, 2, 29),
        "ts": 1700000000000000,
        "m": decimal.Decimal("12.50"),
        "j": {"k": [1, 2]},
        "e": [0.5, 1.5, 2.5],
        "a": [1, None],
    }
    assert rows[1]["i"] == 7 and rows[1]["d"] == float("-inf") and rows[1]["s"] == "" and rows[1]["ok"] is False
    assert rows[1]["e"] == [1.0, 2.0, 3.0] and rows[1]["a"] == [] and rows[1]["j"] is None
    assert rows[2] == {key: None for key in rows[0]}


PARQUET_COLUMNS = [
    # Arrow array, SQL column type, value read back
    (pa.array([True]), "BOOLEAN", True),
    (pa.array([-5], pa.int32()), "INTEGER", -5),
    (pa.array([-5], pa.int32()), "BIGINT", -5),
    (pa.array([3], pa.int32()), "DOUBLE", 3.0),
    (pa.array([2**40], pa.int64()), "BIGINT", 2**40),
    (pa.array([2**40], pa.int64()), "DOUBLE", float(2**40)),
    (pa.array([0.5], pa.float32()), "REAL", 0.5),
    (pa.array([0.1], pa.float32()), "DOUBLE", 0.10000000149011612),
    (pa.array([0.1], pa.float64()), "DOUBLE", 0.1),
    (pa.array([1700000000123456], pa.timestamp("us", tz="+02:00")), "TIMESTAMP", 1700000000123456),
    (pa.array([datetime.date(2020, 2, 29)], pa.date32()), "DATE", datetime.date(2020, 2, 29)),
    (pa.array([datetime.time(1, 2, 3, 4)], pa.time64("us")), "TIME", datetime.time(1, 2, 3, 4)),
    (pa.array([b"\x00\xff"], pa.binary()), "BLOB", b"\x00\xff"),
    (pa.array([b"xy"], pa.large_binary()), "BLOB", b"xy"),
    (pa.array(["h\u00e9"], pa.string()), "TEXT", "h\u00e9"),
    (pa.array(['{"b": 1, "a": 2}'], pa.string()), "JSON", {"a": 2, "b": 1}),
    (pa.array([decimal.Decimal("123.45")], pa.decimal128(5, 2)), "DECIMAL(10, 4)", decimal.Decimal("123.4500")),
]


@pytest.mark.parametrize("array, sql_type, expected", PARQUET_COLUMNS, ids=[f"{c[0].type}-{c[1]}" for c in PARQUET_COLUMNS])
def test_parquet_columns_load_into_their_sql_types(db, tmp_path, array, sql_type, expected):
    db.execute_sql(f"CREATE TABLE t (v {sql_type})")
    path = tmp_path / "v.parquet"
    pq.write_table(pa.table({"v": pa.concat_arrays([array, pa.nulls(1, array.type)])}), path)
    assert db.execute_sql(f"COPY t FROM '{path}'") == 2
    values = [row["v"] for row in db.execute_sql("SELECT v FROM t")]
    assert values == [expected, None]


def test_parquet_files_of_many_batches(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    n = 5000
    path = tmp_path / "many.parquet"
    pq.write_table(pa.table({"id": pa.array(range(n), pa.int64()), "name": [str(i) for i in range(n)]}), path, row_group_size=700)
    assert db.execute_sql(f"COPY t FROM '{path}'") == n
    assert db.execute_sql("SELECT count(*) AS n, sum(id) AS s FROM t") == [{"n": n, "s": n * (n - 1) // 2}]
    assert db.execute_sql("SELECT name FROM t WHERE id = 4321") == [{"name": "4321"}]


@pytest.mark.parametrize("on_disk", [False, True], ids=["memory", "disk"])
def test_loads_with_and_without_indexes_store_the_same_rows(tmp_path, on_disk):
    # Past one window of rows encoded on the workers, in Parquet row groups
    # the windows cut across; the indexed table takes its rows batch by
    # batch.
    n = 300_000
    names = [None if i % 7 == 3 else f"n{i}" * (i % 5) for i in range(n)]
    xs = [None if i % 11 == 0 else i / 3 for i in range(n)]
    source = pa.table({"id": pa.array(range(n), pa.int64()), "name": pa.array(names), "x": pa.array(xs, pa.float64())})
    pq.write_table(source, tmp_path / "rows.parquet", row_group_size=70_000)
    csv_lines = (f'{i},{"NULL" if s is None else chr(34) + s + chr(34)},{"NULL" if x is None else repr(x)}\n' for i, s, x in zip(range(n), names, xs))
    (tmp_path / "rows.csv").write_text("".join(csv_lines))
    db = _quivel.database.Database.open(str(tmp_path / "db")) if on_disk else _quivel.database.Database.new()
    for kind in ("parquet", "csv"):
        db.execute_sql(f"CREATE TABLE plain_{kind} (id BIGINT, name TEXT, x DOUBLE NOT NULL)")
        db.execute_sql(f"CREATE TABLE indexed_{kind} (id BIGINT, name TEXT, x DOUBLE)")
        db.execute_sql(f"CREATE INDEX indexed_{kind}_x ON indexed_{kind} (x)")
        # A NULL in a NOT NULL column fails the load and leaves nothing.
        err = copy_error(db, f"COPY plain_{kind} FROM '{tmp_path / 'rows'}.{kind}'")
        assert "NOT NULL constraint violated on column: x" in str(err)
        assert db.execute_sql(f"SELECT count(*) AS n FROM plain_{kind}") == [{"n": 0}]
        db.execute_sql(f"DROP TABLE plain_{kind}; CREATE TABLE plain_{kind} (id BIGINT, name TEXT, x DOUBLE)")
        for table in (f"plain_{kind}", f"indexed_{kind}"):
            assert db.execute_sql(f"COPY {table} FROM '{tmp_path / 'rows'}.{kind}'") == n
            db.execute_sql(f"COPY {table} TO '{tmp_path / table}.parquet'")
        assert pq.read_table(tmp_path / f"plain_{kind}.parquet").equals(source)
        assert (tmp_path / f"plain_{kind}.parquet").read_bytes() == (tmp_path / f"indexed_{kind}.parquet").read_bytes()
    assert db.execute_sql("SELECT name, x FROM plain_csv WHERE id = 299999") == [{"name": "n299999" * 4, "x": 99999.66666666667}]
    db.close()


@pytest.mark.parametrize(
    "sql_type, table, message",
    [
        ("INTEGER", pa.table({"v": pa.array([1], pa.int8())}), "unsupported parquet/arrow type: Int8"),
        ("TEXT", pa.table({"v": pa.array(["x"], pa.large_string())}), "unsupported parquet/arrow type: LargeUtf8"),
        (
            "TIMESTAMP",
            pa.table({"v": pa.array([1], pa.timestamp("ms"))}),
            "unsupported parquet/arrow type: Timestamp(Millisecond, None)",
        ),
        ("INTEGER", pa.table({"v": pa.array([1]), "w": pa.array([2])}), "column count mismatch"),
        ("INTEGER", pa.table({"V": pa.array([1], pa.int32())}), "column name mismatch at position 0: expected 'v', got 'V'"),
        ("INTEGER", pa.table({"v": pa.array([1], pa.int64())}), "type mismatch for column 'v': expected Integer, got BigInt"),
        ("INTEGER", pa.table({"v": pa.array(["x"])}), "type mismatch for column 'v': expected Integer, got Text"),
        # Castable types the loader has no conversion for.
        ("TIMESTAMP", pa.table({"v": pa.array([1], pa.int32())}), "parquet field type Int32 does not match expected Timestamp"),
        ("DATE", pa.table({"v": pa.array(["2020-01-01"])}), "parquet field type Utf8 does not match expected Date"),
        ("JSON", pa.table({"v": pa.array(["{oops"])}), "invalid JSON: "),
        (
            "DECIMAL(4, 2)",
            pa.table({"v": pa.array([decimal.Decimal("123.45")], pa.decimal128(5, 2))}),
            "decimal precision overflow",
        ),
    ],
)
def test_parquet_refusals(db, tmp_path, sql_type, table, message):
    db.execute_sql(f"CREATE TABLE t (v {sql_type})")
    path = tmp_path / "bad.parquet"
    pq.write_table(table, path)
    err = copy_error(db, f"COPY t FROM '{path}'")
    assert err.code == "QUIVEL-E999"
    assert message in str(err)
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 0}]


def test_csv_and_parquet_loads_that_fail_leave_the_table_unchanged(db, tmp_path):
    db.execute_sql("CREATE TABLE p (id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1)")
    db.execute_sql(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER NOT NULL, p_id INTEGER REFERENCES p (id),"
        " CHECK (n >= 0))"
    )
    db.execute_sql("INSERT INTO t VALUES (100, 'kept', 0, 1)")
    good = "1,a,1,1\n"
    truncated = tmp_path / "cut.parquet"
    pq.write_table(pa.table({"id": pa.array([1], pa.int32())}), truncated)
    truncated.write_bytes(truncated.read_bytes()[:-9])
    cases = [
        ("malformed.csv", good + '2,"b\xff,2,1\n', "CSV parse error"),
        ("count.csv", good + "2,b,2\n", "column count mismatch in row: expected 4, got 3"),
        ("type.csv", good + "2,b,2,1\n3,c,3,x\n", "failed to parse value 'x' as Integer: invalid digit found in string"),
        ("pk.csv", good + "1,b,2,1\n", "PRIMARY KEY constraint violated on columns"),
        ("unique.csv", good + "2,a,2,1\n", "UNIQUE constraint violated on index"),
        ("null.csv", good + "2,b,null,1\n", "NOT NULL constraint violated on column: n"),
        ("check.csv", good + "2,b,-1,1\n", "CHECK constraint violated"),
        ("fk.csv", good + "2,b,1,9\n", "FOREIGN KEY constraint violated: t(p_id)"),
    ]
    for name, text, message in cases:
        path = tmp_path / name
        path.write_bytes(text.encode("latin-1"))
        for sql in (f"COPY t FROM '{path}'", f"INSERT INTO t VALUES (200, 'gone', 0, 1); COPY t FROM '{path}'"):
            err = copy_error(db, sql)
            assert message in str(err), (name, str(err))
            assert db.execute_sql("SELECT id FROM t") == [{"id": 100}], name
    err = copy_error(db, f"COPY p FROM '{truncated}'")
    assert "failed to read parquet metadata: " in str(err)
    assert db.execute_sql("SELECT id FROM p") == [{"id": 1}]
    # Inside an explicit transaction the failure ends the transaction's work.
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (300, 'in txn', 0, 1)")
    with pytest.raises(QuivelError):
        txn.execute_sql(f"COPY t FROM '{tmp_path / 'pk.csv'}'")
    txn.rollback()
    assert db.execute_sql("SELECT id FROM t") == [{"id": 100}]


def test_copy_inside_an_explicit_transaction_commits_with_it(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    path = tmp_path / "a.csv"
    path.write_text("1,a\n2,b\n")
    txn = db.begin(TxnMode.READ_WRITE)
    assert txn.execute_sql(f"COPY t FROM '{path}'") == 2
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 0}]
    txn.commit()
    assert db.execute_sql("SELECT id, s FROM t") == [{"id": 1, "s": "a"}, {"id": 2, "s": "b"}]
    read_only = db.begin(TxnMode.READ_ONLY)
    err = None
    with pytest.raises(QuivelError) as excinfo:
        read_only.execute_sql(f"COPY t FROM '{path}'")
    err = excinfo.value
    assert err.code == "QUIVEL-E002"
    assert "read-only transaction: cannot execute COPY" in str(err)


def test_a_table_created_in_the_same_script_takes_rows(db, tmp_path):
    path = tmp_path / "a.csv"
    path.write_text("1\n2\n")
    assert db.execute_sql(f"CREATE TABLE n (id INTEGER UNIQUE); COPY n FROM '{path}'; SELECT sum(id) AS s FROM n") == [
        {"s": 3}
    ]


@pytest.mark.parametrize(
    "options, loaded",
    [("", 2), ("WITH (HEADER true)", 1), ("WITH (HEADER 'TRUE')", 1), ("WITH (HEADER yes, DELIMITER ';')", 2)],
)
def test_header_option(db, tmp_path, options, loaded):
    db.execute_sql("CREATE TABLE t (s TEXT)")
    path = tmp_path / "a.csv"
    path.write_text("s\nx\n")
    assert db.execute_sql(f"COPY t FROM '{path}' {options}") == loaded


def test_format_option_and_file_names(db, tmp_path):
    db.execute_sql("CREATE TABLE t (v INTEGER)")
    pq.write_table(pa.table({"v": pa.array([5], pa.int32())}), tmp_path / "data.PARQUET")
    (tmp_path / "x.parq").write_text("6\n")
    (tmp_path / "csv.parquet").write_text("7\n")
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'data.PARQUET'}'") == 1
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'x.parq'}'") == 1
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'csv.parquet'}' (FORMAT csv)") == 1
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'data.PARQUET'}' (FORMAT Parquet)") == 1
    err = copy_error(db, f"COPY t FROM '{tmp_path / 'x.parq'}' WITH (FORMAT json)")
    assert err.code == "QUIVEL-E999"
    assert "unsupported format: COPY FORMAT JSON; supported formats are CSV and PARQUET" in str(err)
    assert [r["v"] for r in db.execute_sql("SELECT v FROM t")] == [5, 6, 7, 5]


def test_source_paths_are_checked(db, tmp_path):
    db.execute_sql("CREATE TABLE t (v INTEGER)")
    real = tmp_path / "real.csv"
    real.write_text("1\n")
    (tmp_path / "link.csv").symlink_to(real)
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "in.csv").write_text("2\n")
    (tmp_path / "linked_dir").symlink_to(tmp_path / "dir")
    write_only = tmp_path / "w.csv"
    write_only.write_text("3\n")
    write_only.chmod(0o200)
    refused = [
        (tmp_path / "link.csv", "symbolic links not allowed"),
        (tmp_path / "dir", "path is not a regular file"),
        (write_only, "file is not readable"),
    ]
    for path, reason in refused:
        err = copy_error(db, f"COPY t FROM '{path}'")
        assert err.code == "QUIVEL-E999"
        assert f"path validation failed for '{path}': {reason}" in str(err)
    err = copy_error(db, f"COPY t FROM '{tmp_path / 'missing.csv'}'")
    assert f"file not found: {tmp_path / 'missing.csv'}" in str(err)
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'linked_dir' / 'in.csv'}'") == 1
    err = copy_error(db, f"COPY nosuch FROM '{real}'")
    assert err.code == "QUIVEL-C001"


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_csv_records_end_at_lf_crlf_or_a_lone_cr(db, tmp_path, end):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    path = tmp_path / "ends.csv"
    # Inside quotes every line end is text; the file's last line end is optional.
    path.write_bytes(f'id,s{end}1,a{end}2,"b\rc"{end}{end}3,"d\r\ne"'.encode())
    assert db.execute_sql(f"COPY t FROM '{path}' WITH (HEADER true)") == 3
    assert [(r["id"], r["s"]) for r in db.execute_sql("SELECT id, s FROM t ORDER BY id")] == [
        (1, "a"),
        (2, "b\rc"),
        (3, "d\r\ne"),
    ]


@pytest.mark.parametrize(
    "text, header, line",
    [
        ('1,a\r2,"b\r\n3,c', "", 2),
        # The header, quoted line ends (CR LF as one) and empty lines count as lines.
        ('id,s\r\n1,"x\r\ny"\r\n\r\n2,"open\rend', "WITH (HEADER true)", 5),
        ('"id,s\n1,a\n', "WITH (HEADER true)", 1),
    ],
    ids=["cr-ends", "after-quoted-lines", "in-the-header"],
)
def test_an_unclosed_quote_fails_naming_the_line_of_its_record(db, tmp_path, text, header, line):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    path = tmp_path / "open.csv"
    path.write_bytes(text.encode())
    err = copy_error(db, f"COPY t FROM '{path}' {header}")
    assert err.code == "QUIVEL-E999"
    assert err.args == (
        f"error[QUIVEL-E999]: bulk load error: CSV input ended inside a quoted record starting at line {line}",
    )
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 0}]


def test_an_empty_file_loads_nothing(db, tmp_path):
    db.execute_sql("CREATE TABLE t (v INTEGER)")
    (tmp_path / "e.csv").write_text("")
    assert db.execute_sql(f"COPY t FROM '{tmp_path / 'e.csv'}'") == 0


def test_disk_database_keeps_loaded_rows(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text("".join(f"{i},{i * i}\n" for i in range(3000)))
    db = _quivel.database.Database.open(str(tmp_path / "db"))
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, sq BIGINT)")
    assert db.execute_sql(f"COPY t FROM '{path}'") == 3000
    db.close()
    db = _quivel.database.Database.open(str(tmp_path / "db"))
    assert db.execute_sql("SELECT sq FROM t WHERE id = 2999") == [{"sq": 2999 * 2999}]
    db.close()


STDIN_SCRIPT = """
import sys
import _quivel
db = _quivel.database.Database.new()
db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
print(db.execute_sql(sys.argv[1]))
print(db.execute_sql("SELECT id, s FROM t"))
"""


def run_with_stdin(sql, data):
    return subprocess.run(
        [sys.executable, "-c", STDIN_SCRIPT, sql], input=data, env=dict(os.environ), capture_output=True, timeout=60
    )


def test_copy_from_stdin_reads_the_process_standard_input():
    done = run_with_stdin("COPY t FROM STDIN WITH (HEADER true)", b"id,s\n1,one\n2,\"t,wo\"\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().splitlines() == ["2", "[{'id': 1, 's': 'one'}, {'id': 2, 's': 't,wo'}]"]


def test_copy_from_stdin_is_csv_only(db):
    db.execute_sql("CREATE TABLE t (v INTEGER)")
    err = copy_error(db, "COPY t FROM STDIN (FORMAT parquet)")
    assert "COPY FROM STDIN currently supports CSV only" in str(err)


def test_a_file_read_ahead_loads_as_a_stream_of_its_bytes(tmp_path):
    # A file is read ahead in blocks of a MiB on the workers; the same bytes
    # through a Python reader take the one reader. Several MiB of rows whose
    # notes hold quoted line breaks put blocks beside and inside them; a
    # record that fails late names the same record and line on both roads.
    rows = "".join(
        f'{i},"note {i}\n""{i % 13}"",{"x" * (i % 40)}",{i * 0.25}\r\n' if i % 3 == 0 else f"{i},plain {i},{i / 7}\n"
        for i in range(120_000)
    )
    cases = {"clean": rows, "bad late": rows + '120000,"bad \xff",1\n120001,after,2\n', "short last": rows + "5,x"}
    for name, text in cases.items():
        path = tmp_path / f"{name}.csv"
        # ASCII but for the one byte that is not UTF-8.
        path.write_bytes(text.encode("latin-1"))
        outcomes = []
        for road in ("file", "reader"):
            db = _quivel.database.Database.new()
            db.execute_sql("CREATE TABLE t (id INTEGER, note TEXT, x DOUBLE)")
            try:
                if road == "file":
                    loaded = db.execute_sql(f"COPY t FROM '{path}'")
                else:
                    with open(path, "rb") as f:
                        loaded = db.copy_from_csv("t", f)
                table = db.execute_sql("SELECT count(*) AS n, sum(id) AS s, sum(x) AS x, max(note) AS m FROM t")
                outcomes.append((loaded, table))
            except QuivelError as err:
                outcomes.append(str(err))
                assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 0}]
        assert outcomes[0] == outcomes[1], name
        if name == "bad late":
            assert "CSV parse error: record 120000 (line 160001," in outcomes[0]
