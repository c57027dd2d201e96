"""Auto-commit writes from many threads: a script whose commit loses to a concurrent one runs again, so
writers of distinct keys all commit; explicit transactions still report their conflict."""

import threading

import pytest

import _quivel
from conftest import assert_coded

TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError

THREADS = 8
EACH = 2_000
ROWS = THREADS * EACH


def in_threads(work):
    """Runs work(thread, i) for every i of EACH on THREADS threads at once; returns what each call raised."""
    errors = []
    start = threading.Barrier(THREADS)

    def run(thread):
        start.wait()
        for i in range(EACH):
            try:
                work(thread, i)
            except Exception as e:  # noqa: BLE001 - handed back to the test
                errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def key(thread, i):
    return thread * EACH + i


@pytest.mark.parametrize(
    "ddl",
    [
        "CREATE TABLE t (k BIGINT)",
        "CREATE TABLE t (k BIGINT PRIMARY KEY)",
        "CREATE TABLE t (k BIGINT, s TEXT); CREATE INDEX ts ON t (s)",
    ],
)
def test_distinct_key_inserts_all_commit(db, ddl):
    db.execute_sql(ddl)
    errors = in_threads(lambda thread, i: db.execute_sql("INSERT INTO t (k) VALUES (?)", [key(thread, i)]))
    assert errors == []
    assert db.execute_sql("SELECT count(*) AS n, count(DISTINCT k) AS d FROM t") == [{"n": ROWS, "d": ROWS}]


def test_identity_values_of_retried_inserts_are_drawn_again(db):
    db.execute_sql("CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY, k BIGINT)")
    errors = in_threads(lambda thread, i: db.execute_sql("INSERT INTO t (k) VALUES (?)", [key(thread, i)]))
    assert errors == []
    # What a lost attempt drew is drawn again by the next one: no value is
    # skipped and none is taken twice.
    assert sorted(r["id"] for r in db.execute_sql("SELECT id FROM t")) == list(range(1, ROWS + 1))
    assert db.execute_sql("SELECT count(DISTINCT k) AS d FROM t") == [{"d": ROWS}]


def test_nextval_calls_all_commit_with_every_value_once(db):
    db.execute_sql("CREATE SEQUENCE s")
    drawn = []

    def draw(thread, i):
        (row,) = db.execute_sql("SELECT nextval('s') AS v")
        drawn.append(row["v"])

    assert in_threads(draw) == []
    assert sorted(drawn) == list(range(1, ROWS + 1))
    assert db.execute_sql("SELECT currval('s') AS v") == [{"v": ROWS}]


def test_prepared_inserts_all_commit(db):
    db.execute_sql("CREATE TABLE t (k BIGINT PRIMARY KEY)")
    statements = {}

    def insert(thread, i):
        ps = statements.get(thread)
        if ps is None:
            ps = statements[thread] = db.prepare("INSERT INTO t VALUES (?)")
        ps.bind(1, key(thread, i))
        assert ps.execute() == 1

    assert in_threads(insert) == []
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": ROWS}]


def other_transaction(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("UPDATE t SET name = 'other' WHERE id = 1")
    txn.commit()


def other_script(db):
    db.execute_sql("UPDATE t SET name = 'other' WHERE id = 1")


@pytest.mark.parametrize("commit_other", [other_transaction, other_script])
def test_an_explicit_transaction_is_not_run_again(db, commit_other):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'a')")
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("UPDATE t SET name = 'mine' WHERE id = 1")
    commit_other(db)
    with pytest.raises(QuivelError) as excinfo:
        txn.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")
    assert db.execute_sql("SELECT name FROM t") == [{"name": "other"}]


def test_conflicting_explicit_transactions_from_threads_report_each_conflict(db):
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT)")
    db.execute_sql("INSERT INTO t VALUES (1, 0)")
    committed = []

    def bump(thread, i):
        txn = db.begin(TxnMode.READ_WRITE)
        txn.execute_sql("UPDATE t SET n = n + 1 WHERE id = 1")
        txn.commit()
        committed.append(1)

    errors = in_threads(bump)
    assert all(type(e) is QuivelError and e.code == "QUIVEL-PY104" for e in errors)
    assert all(e.args == ("transaction conflict",) for e in errors)
    # Each commit that was reported done counted once, and none other did.
    assert len(committed) + len(errors) == ROWS
    assert db.execute_sql("SELECT n FROM t") == [{"n": len(committed)}]
