"""Foreign keys and unique keys across concurrent transactions.

Each check reads its own snapshot, which cannot hold what a concurrent
transaction writes: two transactions that each pass their checks must not
both commit a state neither check would have allowed. Whichever commits
second fails with a conflict, and the tables hold no violation afterwards.
"""

import random
import threading
import time

import pytest

import _quivel
from conftest import assert_coded

QuivelError = _quivel.QuivelError
TxnMode = _quivel.types.TxnMode


def assert_conflict(txn):
    with pytest.raises(QuivelError) as excinfo:
        txn.commit()
    assert_coded(excinfo, QuivelError, "QUIVEL-PY104", "transaction conflict")


def run_pair(db, first, second, first_commits=True, conflicts=True):
    """Runs the statements of two transactions, each before either commits; the second commit conflicts."""
    a = db.begin(TxnMode.READ_WRITE)
    b = db.begin(TxnMode.READ_WRITE)
    for sql in first:
        a.execute_sql(sql)
    for sql in second:
        b.execute_sql(sql)
    earlier, later = (a, b) if first_commits else (b, a)
    earlier.commit()
    if conflicts:
        assert_conflict(later)
    else:
        later.commit()


# ==== Foreign keys ====

PARENT = "CREATE TABLE parent (id BIGINT PRIMARY KEY, code TEXT UNIQUE)"


def child_table(actions="", column="pid BIGINT REFERENCES parent(id)"):
    return f"CREATE TABLE child (id BIGINT PRIMARY KEY, {column} {actions})"


def dangling(db, column="pid", referenced="id"):
    """Child rows whose reference names no parent row."""
    parents = {r[referenced] for r in db.execute_sql(f"SELECT {referenced} FROM parent")}
    children = db.execute_sql(f"SELECT id, {column} AS ref FROM child")
    return [c for c in children if c["ref"] is not None and c["ref"] not in parents]


# (name, child table, child transaction, parent transaction)
FK_CASES = [
    ("insert vs delete", child_table(), ["INSERT INTO child VALUES (1, 1)"], ["DELETE FROM parent WHERE id = 1"]),
    (
        "reference update vs delete",
        child_table(),
        ["UPDATE child SET pid = 1 WHERE id = 100"],
        ["DELETE FROM parent WHERE id = 1"],
    ),
    (
        "insert vs key update",
        child_table(),
        ["INSERT INTO child VALUES (1, 1)"],
        ["UPDATE parent SET id = 5 WHERE id = 1"],
    ),
    (
        "reference update vs key update",
        child_table(),
        ["UPDATE child SET pid = 1 WHERE id = 100"],
        ["UPDATE parent SET id = 5 WHERE id = 1"],
    ),
    (
        "insert vs delete cascade",
        child_table("ON DELETE CASCADE"),
        ["INSERT INTO child VALUES (1, 1)"],
        ["DELETE FROM parent WHERE id = 1"],
    ),
    (
        "insert vs delete set null",
        child_table("ON DELETE SET NULL"),
        ["INSERT INTO child VALUES (1, 1)"],
        ["DELETE FROM parent WHERE id = 1"],
    ),
    (
        "insert vs key update cascade",
        child_table("ON UPDATE CASCADE"),
        ["INSERT INTO child VALUES (1, 1)"],
        ["UPDATE parent SET id = 5 WHERE id = 1"],
    ),
    (
        "reference update vs delete of a referenced child's parent",
        child_table("ON DELETE CASCADE"),
        ["UPDATE child SET pid = 1 WHERE id = 100", "INSERT INTO child VALUES (2, 1)"],
        ["DELETE FROM parent WHERE id = 1"],
    ),
]


@pytest.mark.parametrize("child_first", [True, False], ids=["child commits first", "parent commits first"])
@pytest.mark.parametrize("name,table,child_txn,parent_txn", FK_CASES, ids=[c[0] for c in FK_CASES])
def test_foreign_key_race_conflicts(db, name, table, child_txn, parent_txn, child_first):
    db.execute_sql(PARENT)
    db.execute_sql(table)
    db.execute_sql("INSERT INTO parent VALUES (1, 'one'), (2, 'two')")
    db.execute_sql("INSERT INTO child VALUES (100, 2)")
    run_pair(db, child_txn, parent_txn, child_first)
    assert dangling(db) == []


@pytest.mark.parametrize("child_first", [True, False], ids=["child commits first", "parent commits first"])
@pytest.mark.parametrize(
    "parent_txn",
    ["DELETE FROM parent WHERE code = 'one'", "UPDATE parent SET code = 'uno' WHERE id = 1"],
    ids=["delete", "key update"],
)
def test_foreign_key_race_on_a_unique_column_conflicts(db, parent_txn, child_first):
    db.execute_sql(PARENT)
    db.execute_sql(child_table(column="pcode TEXT REFERENCES parent(code)"))
    db.execute_sql("INSERT INTO parent VALUES (1, 'one'), (2, 'two')")
    run_pair(db, ["INSERT INTO child VALUES (1, 'one')"], [parent_txn], child_first)
    assert dangling(db, column="pcode", referenced="code") == []


def test_references_to_one_parent_from_two_transactions_both_commit(db):
    # Two tables, since two transactions that insert into one table conflict on it anyway.
    db.execute_sql(PARENT)
    db.execute_sql(child_table())
    db.execute_sql("CREATE TABLE other_child (id BIGINT PRIMARY KEY, pid BIGINT REFERENCES parent(id))")
    db.execute_sql("INSERT INTO parent VALUES (1, 'one')")
    run_pair(db, ["INSERT INTO child VALUES (1, 1)"], ["INSERT INTO other_child VALUES (2, 1)"], conflicts=False)
    assert db.execute_sql("SELECT id, pid FROM child") == [{"id": 1, "pid": 1}]
    assert db.execute_sql("SELECT id, pid FROM other_child") == [{"id": 2, "pid": 1}]
    assert db.execute_sql("SELECT id, code FROM parent") == [{"id": 1, "code": "one"}]


# ==== Unique keys ====

UNIQUE_TABLE = "CREATE TABLE t (id BIGINT PRIMARY KEY, k TEXT UNIQUE, n TEXT)"

# (name, first transaction, second transaction); both write k = 'x'
UNIQUE_CASES = [
    ("insert vs update", ["INSERT INTO t VALUES (10, 'x', NULL)"], ["UPDATE t SET k = 'x' WHERE id = 2"]),
    ("update vs update", ["UPDATE t SET k = 'x' WHERE id = 1"], ["UPDATE t SET k = 'x' WHERE id = 2"]),
    ("insert vs insert", ["INSERT INTO t VALUES (10, 'x', NULL)"], ["INSERT INTO t VALUES (11, 'x', NULL)"]),
    (
        "insert vs on conflict",
        ["INSERT INTO t VALUES (10, 'x', NULL)"],
        ["INSERT INTO t VALUES (11, 'x', NULL) ON CONFLICT (k) DO NOTHING"],
    ),
    (
        "on conflict update vs update",
        ["INSERT INTO t VALUES (1, 'x', NULL) ON CONFLICT (id) DO UPDATE SET k = excluded.k"],
        ["UPDATE t SET k = 'x' WHERE id = 2"],
    ),
    (
        "merge vs insert",
        ["MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET k = s.k"],
        ["INSERT INTO t VALUES (10, 'x', NULL)"],
    ),
    # Rows of ascending values are checked as one stretch: each value still guards itself.
    (
        "rows in one statement vs update",
        ["INSERT INTO t SELECT 10 + i, 'v' || CAST(100 + i AS TEXT), NULL FROM generate_series(0, 9) AS g(i)"],
        ["UPDATE t SET k = 'v105' WHERE id = 2"],
    ),
]


@pytest.mark.parametrize("first_commits", [True, False], ids=["first commits first", "second commits first"])
@pytest.mark.parametrize("name,first,second", UNIQUE_CASES, ids=[c[0] for c in UNIQUE_CASES])
def test_unique_race_conflicts(db, name, first, second, first_commits):
    db.execute_sql(UNIQUE_TABLE)
    db.execute_sql("INSERT INTO t VALUES (1, 'a', 'p'), (2, 'b', 'q')")
    db.execute_sql("CREATE TABLE s (id BIGINT PRIMARY KEY, k TEXT)")
    db.execute_sql("INSERT INTO s VALUES (2, 'x')")
    run_pair(db, first, second, first_commits)
    keys = [r["k"] for r in db.execute_sql("SELECT k FROM t")]
    assert len(keys) == len(set(keys))


def test_a_value_between_the_rows_of_a_statement_commits_beside_it(db):
    # The update's value lies inside the stretch the inserted values span, and is none of them.
    db.execute_sql(UNIQUE_TABLE)
    db.execute_sql("INSERT INTO t VALUES (100, 'a', NULL), (101, 'b', NULL)")
    run_pair(
        db,
        ["INSERT INTO t SELECT i, 'k' || CAST(100 + 2 * i AS TEXT), NULL FROM generate_series(0, 9) AS g(i)"],
        ["UPDATE t SET k = 'k105' WHERE id = 100"],
        conflicts=False,
    )
    assert db.execute_sql("SELECT count(*) AS n, count(DISTINCT k) AS d FROM t") == [{"n": 12, "d": 12}]


def test_distinct_unique_values_from_two_transactions_both_commit(db):
    db.execute_sql(UNIQUE_TABLE)
    db.execute_sql("INSERT INTO t VALUES (1, 'a', NULL), (2, 'b', NULL)")
    run_pair(db, ["INSERT INTO t VALUES (10, 'x', NULL)"], ["UPDATE t SET k = 'y' WHERE id = 2"], conflicts=False)
    assert db.execute_sql("SELECT id, k FROM t ORDER BY id") == [
        {"id": 1, "k": "a"},
        {"id": 2, "k": "y"},
        {"id": 10, "k": "x"},
    ]


# ==== Many writers ====

WRITERS = 8
SECONDS = 20
PARENTS = 6
IDS = 40
VALUES = 12


def random_step(rng):
    """One random statement on the parent/child pair or the unique column."""
    kind = rng.randrange(8)
    p = rng.randrange(PARENTS)
    c = rng.randrange(IDS)
    v = f"v{rng.randrange(VALUES)}"
    return [
        f"INSERT INTO parent VALUES ({p}, NULL)",
        f"DELETE FROM parent WHERE id = {p}",
        f"UPDATE parent SET id = {rng.randrange(PARENTS)} WHERE id = {p}",
        f"INSERT INTO child VALUES ({c}, {p})",
        f"UPDATE child SET pid = {p} WHERE id = {c}",
        f"DELETE FROM child WHERE id = {c}",
        f"INSERT INTO t VALUES ({c}, '{v}', NULL)",
        f"UPDATE t SET k = '{v}' WHERE id = {c}",
    ][kind]


def test_many_writers_never_commit_a_violation(db):
    db.execute_sql("CREATE TABLE parent (id BIGINT PRIMARY KEY, code TEXT)")
    db.execute_sql("CREATE TABLE child (id BIGINT PRIMARY KEY, pid BIGINT REFERENCES parent(id))")
    db.execute_sql(UNIQUE_TABLE)
    stop = threading.Event()
    failures = []
    committed = [0]
    snapshots = [0]

    def writer(seed):
        rng = random.Random(seed)
        while not stop.is_set():
            steps = [random_step(rng) for _ in range(rng.randrange(1, 4))]
            while not stop.is_set():
                txn = db.begin(TxnMode.READ_WRITE)
                try:
                    for sql in steps:
                        txn.execute_sql(sql)
                    txn.commit()
                    committed[0] += 1
                    break
                except QuivelError as e:
                    if e.args == ("transaction conflict",):
                        continue  # run the same statements again on a newer snapshot
                    # A refused statement (a constraint, a duplicate key) ends the transaction.
                    try:
                        txn.rollback()
                    except QuivelError:
                        pass
                    break
                except Exception as e:  # noqa: BLE001 - handed to the test
                    failures.append(e)
                    return

    def reader():
        while not stop.is_set():
            txn = db.begin(TxnMode.READ_ONLY)
            try:
                parents = {r["id"] for r in txn.execute_sql("SELECT id FROM parent")}
                children = txn.execute_sql("SELECT id, pid FROM child")
                keys = [r["k"] for r in txn.execute_sql("SELECT k FROM t")]
            finally:
                txn.commit()
            bad = [c for c in children if c["pid"] is not None and c["pid"] not in parents]
            if bad:
                failures.append(AssertionError(f"dangling references {bad}"))
            if len(keys) != len(set(keys)):
                failures.append(AssertionError(f"duplicate unique values {sorted(keys)}"))
            snapshots[0] += 1

    threads = [threading.Thread(target=writer, args=(seed,)) for seed in range(WRITERS)]
    threads.append(threading.Thread(target=reader))
    for thread in threads:
        thread.start()
    time.sleep(SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []
    assert committed[0] > 0 and snapshots[0] > 0


# ==== Keys of a parameterised INSERT that a transaction repeats ====

ROW_TABLE = "CREATE TABLE r (id INTEGER PRIMARY KEY, k TEXT UNIQUE)"
INSERT_ROW = "INSERT INTO r VALUES (?, ?)"


def error_of(run):
    with pytest.raises(QuivelError) as excinfo:
        run()
    return str(excinfo.value)


def literal_insert(row):
    return f"INSERT INTO r VALUES ({row[0]}, '{row[1]}')"


TAKEN_KEYS = [
    ("primary key taken in the transaction", (3, "new")),
    ("primary key taken by a committed row", (1, "new")),
    ("unique key taken in the transaction", (9, "k4")),
    ("unique key taken by a committed row", (9, "committed")),
]


@pytest.mark.parametrize("name,row", TAKEN_KEYS, ids=[c[0] for c in TAKEN_KEYS])
def test_a_repeated_insert_refuses_a_taken_key_as_its_literal_text_does(db, name, row):
    db.execute_sql(ROW_TABLE)
    db.execute_sql("INSERT INTO r VALUES (1, 'committed')")
    errors = []
    for run in (lambda txn: txn.execute_sql(INSERT_ROW, list(row)), lambda txn: txn.execute_sql(literal_insert(row))):
        txn = db.begin(TxnMode.READ_WRITE)
        for i in range(2, 8):
            txn.execute_sql(INSERT_ROW, [i, f"k{i}"])
        errors.append(error_of(lambda: run(txn)))
        txn.rollback()
    assert errors[0] == errors[1]
    assert db.execute_sql("SELECT id, k FROM r") == [{"id": 1, "k": "committed"}]


@pytest.mark.parametrize("first_commits", [True, False], ids=["first commits first", "second commits first"])
@pytest.mark.parametrize("key", ["id", "k"])
def test_repeated_inserts_of_one_key_from_two_transactions_conflict(db, key, first_commits):
    db.execute_sql(ROW_TABLE)
    a = db.begin(TxnMode.READ_WRITE)
    b = db.begin(TxnMode.READ_WRITE)
    for i in range(10):
        a.execute_sql(INSERT_ROW, [i, f"a{i}"])
        b.execute_sql(INSERT_ROW, [100 + i, f"b{i}"])
    # The same key from both, each through its kept plan.
    a.execute_sql(INSERT_ROW, [50, "same"] if key == "k" else [50, "a"])
    b.execute_sql(INSERT_ROW, [51, "same"] if key == "k" else [50, "b"])
    earlier, later = (a, b) if first_commits else (b, a)
    earlier.commit()
    assert_conflict(later)
    assert db.execute_sql("SELECT count(*) AS n FROM r") == [{"n": 11}]
