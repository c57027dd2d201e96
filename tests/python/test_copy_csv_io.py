"""Database.copy_to_csv and copy_from_csv: CSV bytes between a table and Python binary writers and readers,
each copy in a transaction of its own, with the table's indexes filled by a load."""

import io
import threading

import pytest

import _quivel
from conftest import assert_coded

QuivelError = _quivel.QuivelError
TxnMode = _quivel.types.TxnMode


class Recorder:
    """A writer that keeps every call it receives."""

    def __init__(self, answer=len):
        self.calls = []
        self.answer = answer

    def write(self, chunk):
        self.calls.append(chunk)
        return self.answer(chunk)

    def flush(self):
        self.calls.append("flush")


class Chunks:
    """A reader that hands out the given pieces, one per call, then b""; it records the sizes asked for."""

    def __init__(self, *pieces):
        self.pieces = list(pieces)
        self.asked = []

    def read(self, n):
        self.asked.append(n)
        return self.pieces.pop(0) if self.pieces else b""


def rows(db, sql):
    return [tuple(r.values()) for r in db.execute_sql(sql)]


def sql_failure(excinfo, code, text):
    """A SQL error raised as QuivelError: its code, and its display with the code in front."""
    assert_coded(excinfo, QuivelError, code, f"error[{code}]: {text}")


def bulk_error(excinfo, text):
    sql_failure(excinfo, "QUIVEL-E999", "bulk load error: " + text)


# ---- copy_to_csv ----


@pytest.mark.parametrize(
    "header, inserts, calls, count",
    [
        (False, "", ["flush"], 0),
        (True, "", [b"id,note", b"\n", "flush"], 0),
        (False, "INSERT INTO t VALUES (NULL, NULL)", [b",", b"\n", "flush"], 1),
        (False, "INSERT INTO t VALUES (2, 'b'), (1, 'a')", [b"2,b", b"\n", b"1,a", b"\n", "flush"], 2),
    ],
)
def test_export_lines_reach_the_writer_as_text_then_line_feed(db, header, inserts, calls, count):
    db.execute_sql("CREATE TABLE t (id INTEGER, note TEXT)")
    if inserts:
        db.execute_sql(inserts)
    out = Recorder()
    assert db.copy_to_csv("t", out, header) == count
    assert out.calls == calls


def test_a_row_of_one_null_is_a_single_line_feed(db):
    db.execute_sql("CREATE TABLE one (v TEXT); INSERT INTO one VALUES (NULL)")
    out = Recorder()
    assert db.copy_to_csv("one", out) == 1
    assert out.calls == [b"\n", "flush"]


def test_names_and_texts_are_quoted_only_when_they_must_be(db):
    db.execute_sql('CREATE TABLE q ("a,b" TEXT, "say ""hi""" TEXT, plain TEXT)')
    db.execute_sql("INSERT INTO q VALUES ('x,y', 'he said \"no\"', 'line\nbreak'), ('bare', 'cr\rhere', 'ok')")
    out = io.BytesIO()
    assert db.copy_to_csv("q", out, header=True) == 2
    assert out.getvalue() == (
        b'"a,b","say ""hi""",plain\n' b'"x,y","he said ""no""","line\nbreak"\n' b'bare,"cr\rhere",ok\n'
    )


class NoneWriter:
    def write(self, chunk):
        return None

    def flush(self):
        pass


class ShortWriter(NoneWriter):
    def write(self, chunk):
        return len(chunk) - 1


class RaisingWriter(NoneWriter):
    def write(self, chunk):
        raise OSError("disk full")


class NoFlush:
    def write(self, chunk):
        return len(chunk)


@pytest.mark.parametrize(
    "writer, text",
    [
        (NoneWriter(), "TypeError: 'NoneType' object cannot be interpreted as an integer"),
        (ShortWriter(), "binary writer accepted only part of a CSV chunk"),
        (RaisingWriter(), "OSError: disk full"),
        (NoFlush(), "AttributeError: 'NoFlush' object has no attribute 'flush'"),
    ],
)
def test_a_misbehaving_writer_fails_the_export(db, writer, text):
    db.execute_sql("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1)")
    with pytest.raises(QuivelError) as excinfo:
        db.copy_to_csv("t", writer)
    bulk_error(excinfo, text)


def test_an_export_of_a_missing_table_writes_nothing(db):
    out = Recorder()
    with pytest.raises(QuivelError) as excinfo:
        db.copy_to_csv("absent", out, header=True)
    sql_failure(excinfo, "QUIVEL-C001", "table 'absent' not found")
    assert out.calls == []


def test_an_export_into_a_real_file(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two')")
    path = tmp_path / "out.csv"
    with open(path, "wb") as f:
        assert db.copy_to_csv("t", f, header=True) == 2
    assert path.read_bytes() == b"id,s\n1,one\n2,two\n"


def test_a_columnar_table_is_exported(db):
    db.execute_sql("CREATE TABLE c (id INTEGER, s TEXT) WITH (storage = 'columnar')")
    assert db.copy_from_csv("c", io.BytesIO(b"1,a\n2,\n3,c\n")) == 3
    out = io.BytesIO()
    assert db.copy_to_csv("c", out) == 3
    assert out.getvalue() == b"1,a\n2,\n3,c\n"


def test_a_commit_during_the_export_does_not_fail_it(db):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    db.execute_sql("INSERT INTO t VALUES " + ", ".join("(%d)" % i for i in range(100)))

    class Concurrent(Recorder):
        def write(self, chunk):
            if len(self.calls) == 2:
                # Another thread commits a row while the export is half done.
                worker = threading.Thread(target=db.execute_sql, args=("INSERT INTO t VALUES (1000)",))
                worker.start()
                worker.join()
            return super().write(chunk)

    out = Concurrent()
    assert db.copy_to_csv("t", out) == 100
    assert rows(db, "SELECT count(*) FROM t") == [(101,)]


def test_ddl_from_inside_write_is_served(db):
    db.execute_sql("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2)")

    class Creating(Recorder):
        def write(self, chunk):
            if not self.calls:
                db.execute_sql("CREATE TABLE made_while_writing (x INTEGER)")
            return super().write(chunk)

    assert db.copy_to_csv("t", Creating()) == 2
    assert db.execute_sql("SELECT * FROM made_while_writing") == []


# ---- copy_from_csv ----


def test_short_reads_are_asked_again_until_empty(db):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    source = Chunks(b"1,o", b"ne\n2", b",two\n", bytearray(b"3,three\n"), [52, 44, 102, 10])
    assert db.copy_from_csv("t", source) == 4
    assert source.asked == [8192] * 6
    assert rows(db, "SELECT id, s FROM t ORDER BY id") == [(1, "one"), (2, "two"), (3, "three"), (4, "f")]


@pytest.mark.parametrize("header", [False, True])
def test_an_empty_source_loads_nothing(db, header):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    assert db.copy_from_csv("t", io.BytesIO(b""), header=header) == 0
    assert db.execute_sql("SELECT * FROM t") == []


def test_the_header_is_only_checked_against_the_column_names(db):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    assert db.copy_from_csv("t", io.BytesIO(b"id,s\n1,a\n2,b\n"), header=True) == 2
    assert rows(db, "SELECT id, s FROM t ORDER BY id") == [(1, "a"), (2, "b")]


class TextSource:
    def read(self, n):
        return "1,a\n"


class Greedy:
    def read(self, n):
        return b"1" * (n + 1)


class Failing:
    def read(self, n):
        raise ValueError("broken pipe")


@pytest.mark.parametrize(
    "make, header, message",
    [
        (lambda: io.BytesIO(b"id,wrong\n1,a\n"), True,
         "schema mismatch: expected 2 columns, got 2 - column name mismatch at position 1: expected 's', got 'wrong'"),
        (lambda: TextSource(), False, "bulk load error: TypeError: 'str' object cannot be read as bytes"),
        (lambda: Greedy(), False, "bulk load error: binary reader returned more bytes than requested"),
        (lambda: Failing(), False, "bulk load error: ValueError: broken pipe"),
    ],
)
def test_a_failing_load_stores_nothing(db, make, header, message):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT); INSERT INTO t VALUES (7, 'kept')")
    with pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("t", make(), header=header)
    sql_failure(excinfo, "QUIVEL-E999", message)
    assert rows(db, "SELECT id, s FROM t") == [(7, "kept")]


def test_a_cr_lf_split_between_two_reads_is_one_line_end(db):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    assert db.copy_from_csv("t", Chunks(b"1,a\r", b"\n2,b\r", b"\n\r\n3,c\r")) == 3
    assert rows(db, "SELECT id, s FROM t ORDER BY id") == [(1, "a"), (2, "b"), (3, "c")]
    # Line 3 is empty: each split CR LF counts once.
    with pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("t", Chunks(b"4,d\r", b"\n5,e\r", b"\n\r", b"\n6,\"f\r", b"\ng"))
    bulk_error(excinfo, "CSV input ended inside a quoted record starting at line 4")
    assert rows(db, "SELECT count(*) FROM t") == [(3,)]


def test_a_text_mode_file_is_refused(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    path = tmp_path / "in.csv"
    path.write_bytes(b"1\n")
    with open(path, "r") as f, pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("t", f)
    assert excinfo.value.code == "QUIVEL-E999"
    assert str(excinfo.value).startswith("error[QUIVEL-E999]: bulk load error: TypeError: ")


def test_a_load_from_a_real_file(db, tmp_path):
    db.execute_sql("CREATE TABLE t (id INTEGER, s TEXT)")
    path = tmp_path / "in.csv"
    path.write_bytes(b"id,s\n" + b"".join(b"%d,r%d\n" % (i, i) for i in range(20000)))
    with open(path, "rb") as f:
        assert db.copy_from_csv("t", f, header=True) == 20000
    assert rows(db, "SELECT count(*), sum(id) FROM t") == [(20000, sum(range(20000)))]


def test_a_table_of_an_uncommitted_transaction_is_not_found(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("CREATE TABLE pending (id INTEGER)")
    with pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("pending", io.BytesIO(b"1\n"))
    sql_failure(excinfo, "QUIVEL-C001", "table 'pending' not found")
    txn.rollback()


def test_a_unique_violation_leaves_the_table_as_it_was(db):
    db.execute_sql("CREATE TABLE u (id INTEGER, k TEXT UNIQUE); INSERT INTO u VALUES (1, 'a')")
    with pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("u", io.BytesIO(b"2,b\n3,b\n"))
    assert "UNIQUE" in str(excinfo.value)
    assert rows(db, "SELECT id, k FROM u") == [(1, "a")]
    assert db.copy_from_csv("u", io.BytesIO(b"2,b\n")) == 1


def test_a_missing_table_is_reported_before_the_source_is_read(db):
    source = Chunks(b"1\n")
    with pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("absent", source)
    sql_failure(excinfo, "QUIVEL-C001", "table 'absent' not found")
    assert source.asked == []


def test_ddl_from_inside_read_is_refused_at_once(db):
    db.execute_sql("CREATE TABLE t (id INTEGER)")
    seen = []

    class Reentrant(Chunks):
        def read(self, n):
            try:
                db.execute_sql("CREATE TABLE other (x INTEGER)")
            except QuivelError as e:
                seen.append((e.code, str(e)))
                raise
            return super().read(n)

    with pytest.raises(QuivelError) as excinfo:
        db.copy_from_csv("t", Reentrant(b"1\n"))
    assert seen == [("QUIVEL-PY999", "database is busy with a CSV copy on this thread")]
    assert excinfo.value.code == "QUIVEL-E999"
    assert "database is busy with a CSV copy on this thread" in str(excinfo.value)
    # The database serves calls again once the copy is over.
    db.execute_sql("CREATE TABLE other (x INTEGER)")


def test_another_thread_may_use_the_database_during_a_load(db):
    db.execute_sql("CREATE TABLE t (id INTEGER); CREATE TABLE side (id INTEGER)")
    got = []

    class Reading(Chunks):
        def read(self, n):
            if not self.asked:
                worker = threading.Thread(target=lambda: got.append(db.execute_sql("SELECT count(*) AS n FROM side")))
                worker.start()
                worker.join()
            return super().read(n)

    assert db.copy_from_csv("t", Reading(b"1\n2\n")) == 2
    assert got == [[{"n": 0}]]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.copy_to_csv(1, io.BytesIO()), "table"),
        (lambda db: db.copy_from_csv("t", io.BytesIO(), header=1), "header"),
        (lambda db: db.copy_to_csv("t", io.BytesIO(), "yes"), "header"),
    ],
)
def test_argument_types(db, call, message):
    with pytest.raises(TypeError, match=message):
        call(db)


def test_a_closed_database_refuses_both(tmp_path):
    db = _quivel.database.Database.new()
    db.close()
    for call in (lambda: db.copy_to_csv("t", io.BytesIO()), lambda: db.copy_from_csv("t", io.BytesIO())):
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert excinfo.value.code == "QUIVEL-PY999"
        assert str(excinfo.value) == "database is closed"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("copy_to_csv", "($self, table, destination, header=False)",
         "Stream table rows as CSV bytes into a Python binary writer."),
        ("copy_from_csv", "($self, table, source, header=False)",
         "Stream CSV bytes from a Python binary reader into a table."),
    ],
)
def test_signature_and_docstring(name, signature, doc):
    method = getattr(_quivel.database.Database, name)
    assert (method.__text_signature__, method.__doc__) == (signature, doc)


def test_a_round_trip_gives_the_same_rows(db):
    db.execute_sql("CREATE TABLE a (i INTEGER, b BIGINT, d DOUBLE, s TEXT)")
    db.execute_sql(
        "INSERT INTO a VALUES (1, 9000000000, 0.5, 'plain'), (-2, -1, 123456.789, 'with, comma'),"
        " (3, 0, -2.25, 'quote \"q\"'), (4, 5, 3.0, 'two\nlines')"
    )
    db.execute_sql("CREATE TABLE b (i INTEGER, b BIGINT, d DOUBLE, s TEXT)")
    buffer = io.BytesIO()
    assert db.copy_to_csv("a", buffer, header=True) == 4
    buffer.seek(0)
    assert db.copy_from_csv("b", buffer, header=True) == 4
    order = "SELECT i, b, d, s FROM %s ORDER BY i"
    assert rows(db, order % "b") == rows(db, order % "a")


# ---- index population ----


@pytest.fixture
def searchable(db):
    db.execute_sql(
        "CREATE TABLE docs (id INTEGER, body TEXT, e VECTOR(3, L2));"
        "CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = 'english');"
        "CREATE INDEX docs_vec ON docs (e) USING hnsw"
    )
    return db


NEAREST = "SELECT id FROM docs ORDER BY vector_distance(e, [%s], 'l2') LIMIT 1"
SEARCH = "SELECT row_id FROM FTS_SEARCH('docs', 'body', '%s', 'english')"


def test_copied_rows_are_found_by_text_and_by_nearness(searchable):
    source = io.BytesIO(b'1,the cat sat,"[1,0,0]"\n2,a dog barks,"[0,1,0]"\n3,,"[0,0,1]"\n')
    assert searchable.copy_from_csv("docs", source) == 3
    assert rows(searchable, SEARCH % "cat") == [(1,)]
    assert rows(searchable, SEARCH % "dog") == [(2,)]
    assert rows(searchable, NEAREST % "0, 0.1, 0.9") == [(3,)]
    assert rows(searchable, NEAREST % "0.9, 0.1, 0") == [(1,)]


def test_a_repeated_word_gives_one_entry_and_null_none(searchable):
    assert searchable.copy_from_csv("docs", io.BytesIO(b'1,cat cat cat,"[1,0,0]"\n2,,"[0,1,0]"\n')) == 2
    assert rows(searchable, SEARCH % "cat") == [(1,)]
    found = searchable.execute_sql("SELECT row_id, rank FROM FTS_SEARCH('docs', 'body', 'cat', 'english')")
    assert len(found) == 1


def test_a_null_vector_fails_the_load_before_any_is_stored(searchable):
    with pytest.raises(QuivelError) as excinfo:
        searchable.copy_from_csv("docs", io.BytesIO(b'1,cat,"[1,0,0]"\n2,dog,NULL\n'))
    assert "NULL" in str(excinfo.value)
    assert searchable.execute_sql("SELECT * FROM docs") == []
    assert rows(searchable, SEARCH % "cat") == []
    assert searchable.execute_sql(NEAREST % "1, 0, 0") == []


def test_zero_rows_into_a_table_with_a_vector_index(searchable):
    assert searchable.copy_from_csv("docs", io.BytesIO(b"")) == 0
    assert searchable.copy_from_csv("docs", io.BytesIO(b'5,fish,"[0,0,1]"\n')) == 1
    assert rows(searchable, NEAREST % "0, 0, 1") == [(5,)]


def test_two_vector_indexes_are_both_filled(db):
    db.execute_sql(
        "CREATE TABLE two (id INTEGER, a VECTOR(2, L2), b VECTOR(2, L2));"
        "CREATE INDEX two_a ON two (a) USING hnsw; CREATE INDEX two_b ON two (b) USING hnsw"
    )
    assert db.copy_from_csv("two", io.BytesIO(b'1,"[1,0]","[0,1]"\n2,"[0,1]","[1,0]"\n')) == 2
    assert rows(db, "SELECT id FROM two ORDER BY vector_distance(a, [1, 0], 'l2') LIMIT 1") == [(1,)]
    assert rows(db, "SELECT id FROM two ORDER BY vector_distance(b, [1, 0], 'l2') LIMIT 1") == [(2,)]


def test_a_columnar_load_is_read_back(db):
    db.execute_sql("CREATE TABLE c (id INTEGER, v DOUBLE, s TEXT) WITH (storage = 'columnar', row_group_size = 1000)")
    data = b"".join(b"%d,%d.5,s%d\n" % (i, i, i) for i in range(2500))
    assert db.copy_from_csv("c", io.BytesIO(data)) == 2500
    assert rows(db, "SELECT count(*), sum(id), max(s) FROM c") == [(2500, sum(range(2500)), "s999")]


@pytest.mark.parametrize("end", ["rollback", "commit"])
def test_sql_copy_in_a_transaction_is_searchable_until_it_ends(searchable, tmp_path, end):
    path = tmp_path / "docs.csv"
    path.write_bytes(b'1,the cat sat,"[1,0,0]"\n2,a dog,"[0,0,1]"\n')
    txn = searchable.begin(TxnMode.READ_WRITE)
    assert txn.execute_sql(f"COPY docs FROM '{path}'") == 2
    assert [r["row_id"] for r in txn.execute_sql(SEARCH % "cat")] == [1]
    assert [r["id"] for r in txn.execute_sql(NEAREST % "0, 0, 1")] == [2]
    getattr(txn, end)()
    expected = ([(1,)], [(2,)]) if end == "commit" else ([], [])
    assert (rows(searchable, SEARCH % "cat"), rows(searchable, NEAREST % "0, 0, 1")) == expected
