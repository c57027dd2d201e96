"""Explicit transactions from Python: begin, the lifecycle through commit, rollback, `with` and
destruction, SQL inside the transaction, the database's close, and threads meeting a running commit."""

import gc
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
Transaction = _quivel.transaction.Transaction
TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError

ACTIVE = {"state": "active", "stream_effect": "committable"}
COMMITTED = {"state": "committed", "stream_effect": "closed"}
ROLLED_BACK = {"state": "rolled_back", "stream_effect": "closed"}
CLOSED_DB = {"state": "active", "stream_effect": "closed"}


def assert_txn_closed(excinfo):
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "transaction is closed")


def stored(db, key=b"k"):
    return db.begin().get(key)


def writer(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(b"k", b"v")
    return txn


# ---- the lifecycle ----


def fresh(db):
    return writer(db), None


def committed(db):
    txn = writer(db)
    txn.commit()
    return txn, b"v"


def rolled_back(db):
    txn = writer(db)
    txn.rollback()
    return txn, None


def with_block_left_open(db):
    with writer(db) as txn:
        pass
    return txn, None


def with_block_committing(db):
    with writer(db) as txn:
        txn.commit()
    return txn, b"v"


class Boom(Exception):
    pass


def with_block_raising(db):
    with pytest.raises(Boom):
        with writer(db) as txn:
            raise Boom
    return txn, None


def failed_commit(db):
    first, second = writer(db), writer(db)
    first.commit()
    with pytest.raises(QuivelError) as excinfo:
        second.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")
    return second, b"v"


@pytest.mark.parametrize(
    "scenario, status, visible",
    [
        (fresh, ACTIVE, None),
        (committed, COMMITTED, b"v"),
        (rolled_back, ROLLED_BACK, None),
        (with_block_left_open, ROLLED_BACK, None),
        (with_block_committing, COMMITTED, b"v"),
        (with_block_raising, ROLLED_BACK, None),
        (failed_commit, ROLLED_BACK, b"v"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_lifecycle(db, scenario, status, visible):
    txn, expected = scenario(db)
    assert txn.status == status
    assert list(txn.status) == ["state", "stream_effect"]
    assert txn.status is not txn.status
    assert stored(db) == expected == visible


def test_after_database_close(tmp_path):
    path = str(tmp_path / "db")
    db = Database.open(path)
    txn = writer(db)
    txn.execute_sql("CREATE TABLE t (id INT)")
    db.close()
    # The transaction kept neither the engine database nor the store's lock.
    reopened = Database.open(path)
    try:
        assert txn.status == CLOSED_DB
        for gated in (lambda: txn.execute_sql("SELECT 1"), lambda: txn.get(b"k"), txn.__enter__):
            with pytest.raises(QuivelError) as excinfo:
                gated()
            assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")
        for ungated in (txn.commit, txn.rollback, lambda: txn.__exit__(None, None, None)):
            with pytest.raises(QuivelError) as excinfo:
                ungated()
            assert_txn_closed(excinfo)
        assert txn.status == CLOSED_DB
        del txn, gated, ungated, excinfo
        gc.collect()
        assert stored(reopened) is None
        assert reopened.execute_sql("SELECT table_name FROM information_schema.tables WHERE table_name = 't'") == []
    finally:
        reopened.close()


@pytest.mark.parametrize("first", ["commit", "rollback"])
@pytest.mark.parametrize("second", ["commit", "rollback"])
def test_an_ended_transaction_refuses_to_end_again(db, first, second):
    txn = writer(db)
    getattr(txn, first)()
    with pytest.raises(QuivelError) as excinfo:
        getattr(txn, second)()
    assert_txn_closed(excinfo)


def test_exit_is_called_with_the_exception_and_returns_false(db):
    txn = writer(db)
    assert txn.__enter__() is txn
    assert txn.__exit__(Boom, Boom(), None) is False
    assert txn.status == ROLLED_BACK
    assert txn.__exit__() is False
    assert txn.status == ROLLED_BACK


def test_dropping_a_transaction_rolls_it_back(db):
    txn = writer(db)
    txn.execute_sql("CREATE TABLE dropped (id INT)")
    del txn
    gc.collect()
    assert stored(db) is None
    # Nothing of it is left to conflict with: the same key commits.
    again = writer(db)
    again.execute_sql("CREATE TABLE dropped (id INT)")
    again.commit()
    assert stored(db) == b"v"


# ---- begin ----


@pytest.mark.parametrize("begin", [lambda db: db.begin(), lambda db: db.begin(None), lambda db: db.begin(mode=None)])
def test_without_a_mode_a_transaction_is_read_only(db, begin):
    txn = begin(db)
    assert type(txn) is Transaction
    with pytest.raises(QuivelError) as excinfo:
        txn.put(b"k", b"v")
    assert_coded(excinfo, QuivelError, "QUIVEL-PY103", "transaction is read-only")
    txn.commit()


def test_read_write_mode_allows_writes(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(b"k", b"v")
    txn.commit()
    assert stored(db) == b"v"


@pytest.mark.parametrize("mode", ["read_write", 1, TxnMode])
def test_begin_refuses_a_mode_that_is_no_txn_mode(db, mode):
    with pytest.raises(TypeError, match=r"^argument 'mode'"):
        db.begin(mode)


def test_begin_on_a_closed_database():
    db = Database.new()
    db.close()
    with pytest.raises(QuivelError) as excinfo:
        db.begin(TxnMode.READ_WRITE)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "database is closed")


def test_transaction_class():
    with pytest.raises(TypeError, match=r"^cannot create 'transaction.Transaction' instances$"):
        Transaction()
    assert (Transaction.__module__, Transaction.__qualname__) == ("transaction", "Transaction")
    assert Transaction.__doc__ is None
    assert Database.begin.__text_signature__ == "($self, mode=None)"
    signatures = {
        "execute_sql": "($self, sql, params=None)",
        "commit": "($self)",
        "rollback": "($self)",
        "__enter__": "($self)",
        "__exit__": "($self, _exc_type=None, _exc=None, _traceback=None)",
    }
    for name, signature in signatures.items():
        assert getattr(Transaction, name).__text_signature__ == signature
    assert Transaction.status.__doc__ == (
        "Return the transaction's current public lifecycle state.\n\n"
        "`stream_effect` is derived from the owned session state, so callers can distinguish an\n"
        "active lease from a committable or abort-required transaction."
    )
    assert Transaction.execute_sql.__doc__.startswith("SQL をこのトランザクション内で実行する（コミットは行わない）。")
    db = Database.new()
    with pytest.raises(AttributeError):
        db.begin().status = ACTIVE
    db.close()


# ---- SQL inside the transaction ----


def test_sql_runs_inside_and_commits_with_the_transaction(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    txn = db.begin(TxnMode.READ_WRITE)
    assert txn.execute_sql("INSERT INTO t VALUES (?, ?)", [1, "a"]) == 1
    assert txn.execute_sql(sql="INSERT INTO t VALUES (?, ?)", params=(2, "b")) == 1
    assert txn.execute_sql("SELECT name FROM t ORDER BY id") == [{"name": "a"}, {"name": "b"}]
    assert db.execute_sql("SELECT * FROM t") == []
    assert txn.execute_sql("CREATE TABLE u (id INT)") is None
    txn.commit()
    assert db.execute_sql("SELECT id FROM t ORDER BY id") == [{"id": 1}, {"id": 2}]
    assert db.execute_sql("SELECT * FROM u") == []


def test_a_failing_statement_raises_its_code_and_rollback_ends_the_transaction(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY)")
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t VALUES (1)")
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql("SELECT * FROM missing")
    assert excinfo.value.code == "QUIVEL-C001"
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql("INSERT INTO t VALUES (1)")
    assert excinfo.value.code.startswith("QUIVEL-") and not excinfo.value.code.startswith("QUIVEL-PY")
    assert txn.status == {"state": "active", "stream_effect": "must_abort"}
    txn.rollback()
    assert txn.status == ROLLED_BACK
    assert db.execute_sql("SELECT * FROM t") == []


def test_a_transaction_with_a_failed_statement_cannot_commit(db):
    txn = writer(db)
    with pytest.raises(QuivelError):
        txn.execute_sql("SELECT * FROM missing")
    with pytest.raises(QuivelError) as excinfo:
        txn.commit()
    assert excinfo.value.code == "QUIVEL-PY999"
    assert txn.status == ROLLED_BACK
    assert stored(db) is None


def test_parameters_are_bound_before_the_transaction_is_checked(db):
    txn = writer(db)
    txn.commit()
    with pytest.raises(TypeError):
        txn.execute_sql("SELECT ?", [object()])
    with pytest.raises(TypeError, match=r"sql"):
        txn.execute_sql(b"SELECT 1")
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql("SELECT ?", [1])
    assert_txn_closed(excinfo)


def test_a_write_write_conflict_through_sql(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'a')")
    first, second = db.begin(TxnMode.READ_WRITE), db.begin(TxnMode.READ_WRITE)
    first.execute_sql("UPDATE t SET name = 'first' WHERE id = 1")
    second.execute_sql("UPDATE t SET name = 'second' WHERE id = 1")
    first.commit()
    with pytest.raises(QuivelError) as excinfo:
        second.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")
    assert second.status == ROLLED_BACK
    assert db.execute_sql("SELECT name FROM t") == [{"name": "first"}]


@pytest.mark.parametrize(
    "other, conflicts",
    [
        ("UPDATE t SET name = 'other' WHERE id = 7", True),  # a row the filter skipped, read all the same
        ("UPDATE t SET name = 'other' WHERE id = 1997", True),  # far past the first rows read
        ("UPDATE t SET name = 'other' WHERE id = 1999", True),  # the last row read
        ("INSERT INTO t VALUES (5000, 'new')", False),  # a row no scan read
    ],
)
def test_a_long_scan_conflicts_with_a_change_of_any_row_it_read(db, other, conflicts):
    """A statement that reads the whole table and writes some of it conflicts with a commit
    meanwhile under any row it read; a row inserted past the table was read by nobody."""
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    db.execute_sql("INSERT INTO t SELECT i, 'r' FROM generate_series(0, 1999) AS g(i)")
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("UPDATE t SET name = 'mine' WHERE id % 10 = 3")
    db.execute_sql(other)
    if not conflicts:
        txn.commit()
        assert db.execute_sql("SELECT count(*) AS n FROM t WHERE name = 'mine'") == [{"n": 200}]
        return
    with pytest.raises(QuivelError) as excinfo:
        txn.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")
    assert db.execute_sql("SELECT count(*) AS n FROM t WHERE name = 'mine'") == [{"n": 0}]


# ---- a text run again ----


def outcome(txn, sql, params=None):
    """What one call gives: its result, or the exception's type, code and arguments."""
    try:
        return txn.execute_sql(sql, params)
    except Exception as e:  # noqa: BLE001 - every failure is compared
        return type(e), getattr(e, "code", None), e.args


def test_a_repeated_text_gives_what_its_spliced_text_gives(db):
    """One transaction runs one INSERT text with each row's parameters, another the texts
    spliced by hand: every call, error and stored row is the same."""
    import datetime
    import decimal

    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, score DOUBLE)")
    insert = "INSERT INTO t\nVALUES (?, ?,\n        ?) RETURNING id, score"
    rows = [
        (1, "a", 0.25),
        (2, "it's", -0.0),
        (3, "line\nfeed", 1e300),
        (4, "\u00e9\U0001f600", 5e-324),
        (5, None, None),
        (-(2**63), "min", 1.0),
        (2**63 - 1, "", -1.5),
        (6, "x", True),
        (7, 5, 1.0),
        ("8", "line\nbefore", "not a number"),
        (9, "d", decimal.Decimal("1.50")),
        (10, datetime.datetime(2024, 1, 2, 3, 4, 5), 2),
        (1, "duplicate", 0.0),
        (11, "?", 1e20),
    ]
    templated, spliced = db.begin(TxnMode.READ_WRITE), db.begin(TxnMode.READ_WRITE)
    for row in rows:
        by_hand = _quivel._bind_sql_params(insert, row)
        assert outcome(templated, insert, row) == outcome(spliced, by_hand), row
    select = "SELECT * FROM t ORDER BY id"
    assert outcome(templated, select) == outcome(spliced, select)
    # A failed INSERT leaves none of its writes: the rows are those of the calls that succeeded.
    stored = [row["id"] for row in templated.execute_sql(select)]
    assert stored == [-(2**63), 1, 2, 3, 4, 5, 10, 11, 2**63 - 1]


def test_a_repeated_text_meets_the_catalog_as_it_is_then(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    txn = db.begin(TxnMode.READ_WRITE)
    insert, select = "INSERT INTO t VALUES (?, ?)", "SELECT * FROM t ORDER BY id"
    assert txn.execute_sql(insert, [1, "a"]) == 1
    assert txn.execute_sql(select) == [{"id": 1, "name": "a"}]

    txn.execute_sql("ALTER TABLE t ADD COLUMN score DOUBLE")
    assert txn.execute_sql(select) == [{"id": 1, "name": "a", "score": None}]
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql(insert, [2, "b"])
    assert excinfo.value.code == "QUIVEL-T006"

    txn.execute_sql("DROP TABLE t")
    for sql, params in ((insert, [3, "c"]), (select, None)):
        with pytest.raises(QuivelError) as excinfo:
            txn.execute_sql(sql, params)
        assert excinfo.value.code == "QUIVEL-C001"

    txn.execute_sql("CREATE TABLE t (id TEXT, flag BOOLEAN)")
    with pytest.raises(QuivelError) as excinfo:
        txn.execute_sql(insert, [3, True])
    assert excinfo.value.code == "QUIVEL-T001"
    assert txn.execute_sql(insert, ["x", True]) == 1
    assert txn.execute_sql(select) == [{"id": "x", "flag": True}]
    txn.rollback()

    # Another transaction meets the table as it was committed.
    again = db.begin(TxnMode.READ_WRITE)
    assert again.execute_sql(insert, [2, "b"]) == 1
    assert again.execute_sql(select) == [{"id": 2, "name": "b"}]
    again.commit()
    assert db.execute_sql(select) == [{"id": 2, "name": "b"}]


def test_parameter_checks_stay_ahead_of_a_repeated_text(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY)")
    txn = db.begin(TxnMode.READ_WRITE)
    insert = "INSERT INTO t VALUES (?)"
    assert txn.execute_sql(insert, [1]) == 1
    for params in ([2, 3], None, []):
        with pytest.raises(ValueError) as excinfo:
            txn.execute_sql(insert, params)
        assert excinfo.value.code == "QUIVEL-PY015"
    with pytest.raises(TypeError):
        txn.execute_sql(insert, [object()])
    with pytest.raises(ValueError):
        txn.execute_sql(insert, [2**64])
    # None of them ran: the transaction still commits.
    txn.commit()
    assert db.execute_sql("SELECT id FROM t") == [{"id": 1}]


PLAIN_ROWS = [
    (1, 5, 0.5, "a", True),
    (2, 2**31, 1e20, "it's", False),
    (3, 2**63 - 1, 5e-324, "", None),
    (4, -7, -0.0, "line\nfeed", True),
    (5, -(2**63), -2.5, "caf\u00e9 \U0001f600", None),
    (6, None, None, None, None),
    (7, 0, 1e-7, "-- not a comment", False),
    (8, -(2**31), 123456.789, "?", True),
    (9, 12, 2.0, "x" * 40, False),
]


def test_a_repeated_insert_stores_what_its_spliced_text_stores(db):
    """Rows bound again and again into a kept INSERT read back as the same rows
    written as literals, whichever kinds follow which, across DDL of the
    transaction's own."""
    columns = "(id BIGINT PRIMARY KEY, n BIGINT, d DOUBLE, s TEXT, b BOOLEAN)"
    db.execute_sql(f"CREATE TABLE bound {columns}")
    db.execute_sql(f"CREATE TABLE spliced {columns}")
    insert = "INSERT INTO bound VALUES (?, ?, ?, ?, ?)"
    txn = db.begin(TxnMode.READ_WRITE)
    for round_number in range(3):
        for row in PLAIN_ROWS:
            key = row[0] + 10 * round_number
            params = (key,) + row[1:]
            assert txn.execute_sql(insert, params if round_number % 2 else list(params)) == 1
            assert txn.execute_sql(_quivel._bind_sql_params("INSERT INTO spliced VALUES (?, ?, ?, ?, ?)", params)) == 1
        # A table of the transaction's own: its catalog changes under the kept plan.
        txn.execute_sql(f"CREATE TABLE own{round_number} (id BIGINT)")
    txn.rollback()
    txn = db.begin(TxnMode.READ_WRITE)
    for round_number in range(2):
        for row in PLAIN_ROWS:
            params = (row[0] + 10 * round_number,) + row[1:]
            txn.execute_sql(insert, params)
            txn.execute_sql(_quivel._bind_sql_params("INSERT INTO spliced VALUES (?, ?, ?, ?, ?)", params))
    txn.commit()
    select = "SELECT id, n, d, s, b FROM {} ORDER BY id"
    rows = db.execute_sql(select.format("bound"))
    assert len(rows) == 2 * len(PLAIN_ROWS)
    assert rows == db.execute_sql(select.format("spliced"))
    assert [repr(row["d"]) for row in rows] == [repr(row["d"]) for row in db.execute_sql(select.format("spliced"))]


def test_numbers_of_either_sign_bound_into_a_kept_insert_store_what_their_texts_store(db):
    """The first row is of each column's own literal type, so its plan is kept;
    the rows after it change sign at random and reach the least INTEGER and
    BIGINT, whose digits are literals of a wider type."""
    columns = "(id INTEGER PRIMARY KEY, a INTEGER, b DOUBLE, c BIGINT)"
    db.execute_sql(f"CREATE TABLE bound {columns}")
    db.execute_sql(f"CREATE TABLE spliced {columns}")
    rng = random.Random(11)
    rows = [(0, 1, 0.5, 2**40)]
    for key in range(1, 400):
        sign = rng.choice((-1, 1))
        rows.append((key * sign, sign * rng.randrange(2**31), sign * rng.random(), -sign * rng.randrange(2**31, 2**63)))
    rows += [(400, -(2**31), -0.0, -(2**63)), (401, 2**31 - 1, 0.0, 2**63 - 1), (402, -(2**31) + 1, -1e300, -(2**31))]
    txn = db.begin(TxnMode.READ_WRITE)
    for row in rows:
        assert txn.execute_sql("INSERT INTO bound VALUES (?, ?, ?, ?)", row) == 1
        assert txn.execute_sql(_quivel._bind_sql_params("INSERT INTO spliced VALUES (?, ?, ?, ?)", row)) == 1
    txn.commit()
    select = "SELECT id, a, b, c FROM {} ORDER BY id"
    stored = db.execute_sql(select.format("bound"))
    assert len(stored) == len(rows)
    assert stored == db.execute_sql(select.format("spliced"))
    assert [repr(row["b"]) for row in stored] == [repr(row["b"]) for row in db.execute_sql(select.format("spliced"))]
    # A value too wide for its column, and a taken key, fail as their texts do.
    insert = "INSERT INTO bound VALUES (?, ?, ?, ?)"
    for failing, code in [((403, -(2**31) - 1, 1.0, 1), "QUIVEL-T001"), ((0, -1, -1.0, -1), "QUIVEL-E999")]:
        errors = []
        for run in (
            lambda t: t.execute_sql(insert, failing),
            lambda t: t.execute_sql(_quivel._bind_sql_params(insert, failing)),
        ):
            txn = db.begin(TxnMode.READ_WRITE)
            txn.execute_sql(insert, (405, 1, 0.5, 2**40))
            with pytest.raises(QuivelError) as raised:
                run(txn)
            txn.rollback()
            errors.append((raised.value.code, str(raised.value)))
        assert errors[0] == errors[1]
        assert errors[0][0] == code


def test_a_failing_bound_insert_fails_as_its_text_does(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, s TEXT)")
    txn = db.begin(TxnMode.READ_WRITE)
    insert = "INSERT INTO t VALUES (?, ?)"
    for i in range(3):
        txn.execute_sql(insert, (i, "v"))
    with pytest.raises(QuivelError) as bound:
        txn.execute_sql(insert, (1, "again"))
    txn.rollback()
    txn = db.begin(TxnMode.READ_WRITE)
    for i in range(3):
        txn.execute_sql(_quivel._bind_sql_params(insert, (i, "v")))
    with pytest.raises(QuivelError) as spliced:
        txn.execute_sql(_quivel._bind_sql_params(insert, (1, "again")))
    txn.rollback()
    assert (bound.value.code, str(bound.value)) == (spliced.value.code, str(spliced.value))


# ---- threads ----


def test_single_mode_gates_other_threads_but_lets_them_end_the_transaction():
    db = Database.new(thread_mode="single")
    txn = writer(db)
    seen = {}

    def other():
        for name, call in (("status", lambda: txn.status), ("get", lambda: txn.get(b"k"))):
            try:
                call()
            except QuivelError as err:
                seen[name] = err.code
        txn.commit()

    worker = threading.Thread(target=other)
    worker.start()
    worker.join()
    assert seen == {"status": "thread_mode_violation", "get": "thread_mode_violation"}
    assert txn.status == COMMITTED
    db.close()


def test_enter_needs_the_transaction_to_itself(db):
    txn = db.begin(TxnMode.READ_WRITE)
    seen = set()
    results = []

    def run():
        # Refused only while an __enter__ from the main thread holds the object.
        while True:
            try:
                results.append(
                    txn.execute_sql(
                        "SELECT count(*) AS n FROM generate_series(1, 100000) AS a(a), generate_series(1, 20) AS b(b)"
                    )
                )
                return
            except RuntimeError as err:
                results.append(err.args)

    worker = threading.Thread(target=run)
    worker.start()
    while worker.is_alive() and not seen:
        try:
            txn.__enter__()
        except RuntimeError as err:
            seen.add(err.args[0])
    worker.join()
    assert seen == {"Already borrowed"}
    assert results[-1] == [{"n": 2_000_000}]
    assert set(map(tuple, results[:-1])) <= {("Already mutably borrowed",)}
    assert txn.__enter__() is txn


def test_a_transaction_left_open_at_exit_ends_with_the_interpreter(tmp_path):
    script = textwrap.dedent(
        f"""
        import _quivel
        db = _quivel.database.Database.open({str(tmp_path / "db")!r})
        txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
        txn.put(b"k", b"v")
        kept = [db.begin(), db.begin(_quivel.types.TxnMode.READ_WRITE)]
        """
    )
    subprocess.run([sys.executable, "-c", script], env=dict(os.environ), check=True, timeout=120)
    db = Database.open(str(tmp_path / "db"))
    assert stored(db) is None
    db.close()


# The mended deadlock: a commit that runs for a while on one thread, another thread reaching for
# the same transaction meanwhile. Run in a child process so that a hang fails the test instead of
# the whole run.
MEETS_A_COMMIT = textwrap.dedent(
    """
    import sys, threading
    import _quivel
    db = _quivel.database.Database.new()
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, score DOUBLE)")
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO t SELECT g, 'row', 1.5 FROM generate_series(1, 100000) AS g(g)")
    reads = [0]
    errors = []

    def touch():
        kind = sys.argv[1]
        while True:
            if kind == "status":
                if txn.status["state"] != "active":
                    return
            else:
                try:
                    txn.get(b"k")
                except _quivel.QuivelError as err:
                    errors.append(err.args[0])
                    return
            reads[0] += 1

    reader = threading.Thread(target=touch)
    reader.start()
    txn.commit()
    reader.join()
    assert txn.status["state"] == "committed"
    assert errors in ([], ["transaction is closed"])
    print(db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"])
    """
)


@pytest.mark.parametrize("reader", ["status", "get"])
def test_a_long_commit_and_another_thread_on_the_same_transaction_both_finish(reader):
    run = subprocess.run(
        [sys.executable, "-c", MEETS_A_COMMIT, reader],
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["100000"]


def test_close_rolls_back_while_a_transaction_is_used_from_another_thread(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY)")
    txn = db.begin(TxnMode.READ_WRITE)
    stop = threading.Event()
    outcomes = set()

    def spin():
        while not stop.is_set():
            try:
                txn.execute_sql("SELECT count(*) AS n FROM t")
                outcomes.add("ran")
            except QuivelError as err:
                outcomes.add(err.args[0])
                return

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        db.close()
    finally:
        stop.set()
        worker.join(timeout=60)
    assert not worker.is_alive()
    assert outcomes <= {"ran", "database is closing", "database is closed", "transaction is closed"}
    assert txn.status == CLOSED_DB


# ---- the tracking list ----


def test_the_tracking_list_keeps_only_what_a_close_needs():
    db = Database.new()
    live = [db.begin(TxnMode.READ_WRITE) for _ in range(50)]
    for i in range(10_000):
        txn = db.begin(TxnMode.READ_WRITE)
        if i % 2:
            txn.put(b"k", b"v")
        del txn
    entries, alive = db._tracked_transactions()
    assert alive == len(live)
    # Dropped entries are pruned whenever the list has doubled since its last pruning.
    assert entries < 2 * (len(live) + 1)
    for txn in live:
        txn.put(b"live", b"x")
    db.close()
    assert db._tracked_transactions() == (0, 0)
    assert {txn.status["stream_effect"] for txn in live} == {"closed"}


def test_a_failed_close_keeps_the_rollbacks_it_made(tmp_path):
    from conftest import block_sstables

    db = Database.open(str(tmp_path / "db"))
    db.execute_sql("CREATE TABLE t (id INT)")
    txn = writer(db)
    unblock = block_sstables(tmp_path / "db")
    with pytest.raises(QuivelError):
        db.close()
    assert txn.status == CLOSED_DB
    assert db._tracked_transactions() == (0, 0)
    assert stored(db) is None
    unblock()
    db.close()
