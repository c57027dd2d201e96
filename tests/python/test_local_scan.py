"""Local scans: the LocalScan descriptors and their checks, table scans streamed through
`Database.query_stream` and `Transaction.query_stream`, and the refusals of scans and options."""

import math

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
LocalScan = _quivel.database.LocalScan
SqlResultStream = _quivel.database.SqlResultStream
TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError

UNSUPPORTED = "unsupported_streaming_scan"
BAD_NAME = "LocalScan accepts only unquoted ASCII table and column identifiers"
EMPTY_NAME = "local table and column identifiers must not be empty"
PREDICATE = (
    "LocalScan.table predicate must use the future typed RowPredicate surface; Python callbacks and SQL "
    "fragments are not accepted"
)
BAD_TIMEOUT = "timeout must be a finite non-negative number of seconds"


def fill(db):
    db.execute_sql("CREATE TABLE t (id INT, name TEXT, extra DOUBLE)")
    db.execute_sql("INSERT INTO t VALUES (1, 'a', 1.5), (2, 'b', NULL), (3, 'c', 2.5)")


def refused(call, message, code=UNSUPPORTED):
    with pytest.raises(QuivelError) as excinfo:
        call()
    assert_coded(excinfo, QuivelError, code, message)


# ---- descriptors ----


@pytest.mark.parametrize("name", ["Orders_2", "_x", "t", "A1_b2"])
def test_plain_identifiers_are_accepted(name):
    assert type(LocalScan.table(name, [name])) is LocalScan


@pytest.mark.parametrize(
    "name, message",
    [
        ("", EMPTY_NAME),
        ("2orders", BAD_NAME),
        ("order-s", BAD_NAME),
        ("main.orders", BAD_NAME),
        ('"orders"', BAD_NAME),
        ("ordérs", BAD_NAME),
        ("or ders", BAD_NAME),
        ("orders;", BAD_NAME),
    ],
)
def test_names_breaking_the_identifier_rule_are_refused(name, message):
    refused(lambda: LocalScan.table(name), message)
    refused(lambda: LocalScan.table("t", ["id", name]), message)


def test_checks_run_name_then_projection_then_predicate():
    refused(lambda: LocalScan.table("", ["1bad"], predicate="id > 1"), EMPTY_NAME)
    refused(lambda: LocalScan.table("t", ["1bad"], predicate="id > 1"), BAD_NAME)
    refused(lambda: LocalScan.table("t", ["id"], predicate="id > 1"), PREDICATE)
    refused(lambda: LocalScan.table("t", predicate=lambda row: True), PREDICATE)
    assert type(LocalScan.table("t", predicate=None)) is LocalScan


def test_argument_types_are_checked_first():
    for call in (
        lambda: LocalScan.table(1),
        lambda: LocalScan.table("t", "id"),
        lambda: LocalScan.table("t", ["id", 2]),
        lambda: LocalScan.table("t", 5),
        lambda: LocalScan.csv(b"x.csv"),
        lambda: LocalScan.columnar_segment(None),
    ):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert not hasattr(excinfo.value, "code")
    assert type(LocalScan.table("t", ("id", "name"))) is LocalScan


@pytest.mark.parametrize("method, name", [(LocalScan.csv, "CSV"), (LocalScan.parquet, "Parquet")])
def test_file_scans_refuse_every_option(method, name):
    assert type(method("missing.file")) is LocalScan
    assert type(method("missing.file", options=None)) is LocalScan
    for options in ({}, {"delimiter": ";"}, "x"):
        refused(
            lambda: method("missing.file", options), f"{name} LocalScan options are not part of the v0.8 local scan contract"
        )


def test_columnar_segment_ids_must_not_be_empty():
    refused(lambda: LocalScan.columnar_segment(""), "columnar segment id must not be empty")
    assert type(LocalScan.columnar_segment("any form")) is LocalScan


def test_the_class_is_built_only_by_its_static_methods():
    with pytest.raises(TypeError, match=r"^cannot create 'database.LocalScan' instances$"):
        LocalScan()
    assert LocalScan.__doc__ == "The complete local-only scan input algebra accepted by `Database.query_stream`."
    signatures = {
        "table": ("(name, projection=None, predicate=None)",
                  "Construct a table scan with an optional finite list of plain column identifiers."),
        "csv": ("(path, options=None)", "Construct a Phase 3 CSV batch source scan."),
        "parquet": ("(path, options=None)", "Construct a Phase 3 Parquet batch source scan."),
        "columnar_segment": ("(segment_id)", "Construct a V08 columnar segment scan descriptor."),
    }
    for name, (signature, doc) in signatures.items():
        method = getattr(LocalScan, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc
    assert Database.query_stream.__text_signature__ == "($self, scan, *, resource_limit_bytes=None, timeout=None)"
    assert Database.query_stream.__doc__ == "Open one preflight-validated embedded-local scan stream."
    assert not hasattr(LocalScan.table("t"), "__dict__")


# ---- table scans ----


@pytest.mark.parametrize(
    "projection, sql",
    [
        (["id", "name"], "SELECT id, name FROM t"),
        (None, "SELECT * FROM t"),
        (["extra", "id"], "SELECT extra, id FROM t"),
        (["id", "id"], "SELECT id, id FROM t"),
    ],
)
def test_a_table_scan_yields_what_its_select_yields(db, projection, sql):
    fill(db)
    stream = db.query_stream(LocalScan.table("t", projection))
    assert type(stream) is SqlResultStream
    assert list(stream) == list(db.execute_sql_stream(sql))
    assert stream.status["terminal"] == "exhausted"


def test_one_descriptor_opens_any_number_of_streams_on_any_database():
    scan = LocalScan.table("t", ["id"])
    first, second = Database.new(), Database.new()
    for db in (first, second):
        fill(db)
        assert [row["id"] for row in db.query_stream(scan)] == [1, 2, 3]
        assert [row["id"] for row in db.query_stream(scan)] == [1, 2, 3]
        db.close()


def test_an_empty_projection_is_refused_when_opened(db):
    fill(db)
    scan = LocalScan.table("t", [])
    refused(lambda: db.query_stream(scan), "LocalScan.table projection must not be empty")
    assert db._tracked_streams() == (0, 0)


def test_a_closed_database_is_reported_before_the_scan_is_translated(db):
    scan = LocalScan.table("t", [])
    db.close()
    refused(lambda: db.query_stream(scan), "database is closed", "QUIVEL-PY999")


def test_table_scan_options_are_checked_after_the_text_is_admitted(db):
    fill(db)
    refused(lambda: db.query_stream(LocalScan.table("t"), resource_limit_bytes=0),
            "resource_limit_bytes must be positive", "stream_resource_limit")
    # A missing table is reported by the preflight, before the bad option.
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(LocalScan.table("missing"), resource_limit_bytes=0)
    assert excinfo.value.code != "stream_resource_limit"
    stream = db.query_stream(LocalScan.table("t", ["id"]), resource_limit_bytes=7)
    with pytest.raises(QuivelError) as excinfo:
        next(stream)
    assert excinfo.value.code == "stream_resource_limit"
    stream = db.query_stream(LocalScan.table("t"), timeout=0)
    with pytest.raises(QuivelError) as excinfo:
        next(stream)
    assert excinfo.value.code == "stream_timeout"


def test_a_closed_database_closes_its_table_scans(db):
    fill(db)
    stream = db.query_stream(LocalScan.table("t"))
    next(stream)
    db.close()
    refused(lambda: next(stream), "stream is closed", "stream_closed")


# ---- other scans ----


@pytest.mark.parametrize(
    "scan",
    [LocalScan.csv("missing.csv"), LocalScan.parquet("missing.parquet"), LocalScan.columnar_segment("seg")],
    ids=["csv", "parquet", "columnar_segment"],
)
def test_batch_scans_check_their_options_first(db, scan):
    refused(lambda: db.query_stream(scan, resource_limit_bytes=0), "resource_limit_bytes must be positive",
            "stream_resource_limit")
    for timeout in (math.nan, math.inf, -1):
        refused(lambda: db.query_stream(scan, timeout=timeout), BAD_TIMEOUT, "stream_timeout")
    refused(lambda: db.query_stream(scan, timeout=1e300), "timeout is too large", "stream_timeout")
    # Minus zero passes as zero: what fails then is opening the missing input.
    with pytest.raises(QuivelError) as excinfo:
        db.query_stream(scan, timeout=-0.0)
    assert excinfo.value.code not in ("stream_timeout", "stream_resource_limit")
    assert db._tracked_dataframe_streams() == (0, 0)


def test_query_stream_takes_only_a_local_scan(db):
    with pytest.raises(TypeError):
        db.query_stream("SELECT 1")
    with pytest.raises(TypeError):
        db.query_stream(LocalScan.table("t"), 10)


# ---- inside a transaction ----


def test_a_transaction_scan_reads_inside_the_transaction():
    db = Database.new()
    fill(db)
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (4, 'd', NULL)")
    stream = txn.query_stream(LocalScan.table("t", ["id"]))
    assert stream.status["transaction_effect"] == "active"
    assert [row["id"] for row in stream] == [1, 2, 3, 4]
    assert stream.status["transaction_effect"] == "committable"
    txn.commit()


@pytest.mark.parametrize(
    "scan",
    [LocalScan.csv("x.csv"), LocalScan.parquet("x.parquet"), LocalScan.columnar_segment("seg")],
    ids=["csv", "parquet", "columnar_segment"],
)
def test_a_transaction_refuses_every_scan_but_a_table(scan):
    db = Database.new()
    txn = db.begin()
    refused(
        lambda: txn.query_stream(scan),
        "Transaction.query_stream supports only LocalScan.table because external DataFrame sources are not "
        "transaction-isolated",
    )
    assert txn.status == {"state": "active", "stream_effect": "committable"}
    txn.rollback()
    # The gate runs before the variant test.
    refused(lambda: txn.query_stream(scan), "transaction is closed", "QUIVEL-PY999")


def test_a_transaction_scan_translates_like_the_database(db):
    fill(db)
    txn = db.begin()
    refused(lambda: txn.query_stream(LocalScan.table("t", [])), "LocalScan.table projection must not be empty")
    stream = txn.query_stream(LocalScan.table("t", ["name"]))
    refused(lambda: txn.query_stream(LocalScan.table("t")), "transaction is closed", "QUIVEL-PY102")
    assert [row["name"] for row in stream] == ["a", "b", "c"]
    txn.commit()
    assert _quivel.transaction.Transaction.query_stream.__doc__ == (
        "Open a transaction-isolated table scan.  Unsupported `LocalScan` variants are rejected\n"
        "before a transaction cursor lease opens rather than being detached from the transaction."
    )
