"""A statement that fails inside a Transaction leaves none of its own writes behind: the
transaction's reads, index lookups included, show exactly the rows from before it, `status`
reports at once that the transaction must be rolled back, `commit()` refuses and the database
keeps only what was committed before."""

from dataclasses import dataclass

import pytest

import _quivel

TxnMode = _quivel.types.TxnMode
QuivelError = _quivel.QuivelError

MUST_ABORT = {"state": "active", "stream_effect": "must_abort"}
COMMITTABLE = {"state": "active", "stream_effect": "committable"}
ROLLED_BACK = {"state": "rolled_back", "stream_effect": "closed"}


@dataclass
class Case:
    name: str
    schema: list  # run and committed before the transaction
    before: list  # succeed inside the transaction, before the failing statement
    failing: str
    # Each query with the rows the transaction sees once the failing statement is undone.
    reads: dict
    # The rows in the database once the transaction is over; None: those of `reads`, which
    # then are all rows committed before the transaction.
    committed: dict = None


S_TABLE = ["CREATE TABLE s (i INT PRIMARY KEY, t TEXT)", "CREATE INDEX s_t ON s (t)", "INSERT INTO s VALUES (20, 'x')"]
# A statement over these rows writes its first batches before it reaches the row 4000.
G_TABLE = ["CREATE TABLE g (id INT PRIMARY KEY)", "INSERT INTO g SELECT generate_series FROM generate_series(1, 5000)"]
W_TABLE = G_TABLE + [
    "CREATE TABLE w (id INT PRIMARY KEY, b INT)",
    "CREATE INDEX w_b ON w (b)",
    "INSERT INTO w SELECT id, CASE WHEN id = 4000 THEN 0 ELSE 1 END FROM g",
]
W_READS = {
    "SELECT count(*) AS n, sum(b) AS total FROM w": [{"n": 5000, "total": 4999}],
    "SELECT count(*) AS n FROM w WHERE b = 1": [{"n": 4999}],
    "SELECT count(*) AS n FROM w WHERE b = 10": [{"n": 0}],
    "SELECT b FROM w WHERE id = 1": [{"b": 1}],
}
V_TABLE = [
    "CREATE TABLE v (id INT PRIMARY KEY, e VECTOR(3))",
    "CREATE INDEX v_e ON v (e) USING HNSW",
    "INSERT INTO v VALUES (1, [1, 0, 0])",
]
NEAREST_Y = "SELECT id FROM v ORDER BY vector_distance(e, [0, 1, 0], 'cosine') LIMIT 1"

CASES = [
    Case(
        "primary key midway",
        S_TABLE,
        ["INSERT INTO s VALUES (1, 'b')"],
        "INSERT INTO s VALUES (21, 'a'), (20, 'dup')",
        {
            "SELECT i, t FROM s ORDER BY i": [{"i": 1, "t": "b"}, {"i": 20, "t": "x"}],
            "SELECT t FROM s WHERE i = 21": [],
            "SELECT count(*) AS n FROM s WHERE i = 20": [{"n": 1}],
            "SELECT i FROM s WHERE t = 'a'": [],
            "SELECT i FROM s WHERE t = 'dup'": [],
        },
        {"SELECT i, t FROM s ORDER BY i": [{"i": 20, "t": "x"}]},
    ),
    Case(
        "primary key in a later batch",
        G_TABLE + ["CREATE TABLE k (id INT PRIMARY KEY, a INT)", "CREATE INDEX k_a ON k (a)", "INSERT INTO k VALUES (4000, 7)"],
        [],
        "INSERT INTO k SELECT id, 1 FROM g",
        {
            "SELECT id, a FROM k": [{"id": 4000, "a": 7}],
            "SELECT count(*) AS n FROM k WHERE a = 1": [{"n": 0}],
            "SELECT a FROM k WHERE id = 1": [],
        },
    ),
    Case(
        "unique index midway",
        ["CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE)", "INSERT INTO u VALUES (1, 10)"],
        [],
        "INSERT INTO u VALUES (4, 40), (5, 10)",
        {
            "SELECT id, a FROM u ORDER BY id": [{"id": 1, "a": 10}],
            "SELECT id FROM u WHERE a = 40": [],
            "SELECT id FROM u WHERE a = 10": [{"id": 1}],
        },
    ),
    Case(
        "unique index in a later batch",
        G_TABLE + ["CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE)", "INSERT INTO u VALUES (1, 1)"],
        [],
        "INSERT INTO u SELECT id + 5000, CASE WHEN id = 4000 THEN 1 ELSE id + 5000 END FROM g",
        {
            "SELECT id, a FROM u": [{"id": 1, "a": 1}],
            "SELECT id FROM u WHERE a = 5001": [],
            "SELECT a FROM u WHERE id = 5001": [],
        },
    ),
    Case(
        "not null in a later batch",
        G_TABLE + ["CREATE TABLE n (id INT PRIMARY KEY, b INT NOT NULL)"],
        ["INSERT INTO n VALUES (0, 0)"],
        "INSERT INTO n SELECT id, CASE WHEN id = 4000 THEN NULL ELSE 1 END FROM g",
        {"SELECT id, b FROM n": [{"id": 0, "b": 0}], "SELECT b FROM n WHERE id = 1": []},
        {"SELECT id, b FROM n": []},
    ),
    Case(
        "check midway",
        ["CREATE TABLE c (id INT PRIMARY KEY, a INT CHECK (a > 0))", "INSERT INTO c VALUES (1, 1)"],
        [],
        "INSERT INTO c VALUES (2, 5), (3, 6), (4, 0)",
        {"SELECT id, a FROM c ORDER BY id": [{"id": 1, "a": 1}], "SELECT a FROM c WHERE id = 2": []},
    ),
    Case(
        "foreign key midway",
        [
            "CREATE TABLE p (id INT PRIMARY KEY)",
            "INSERT INTO p VALUES (1)",
            "CREATE TABLE f (id INT PRIMARY KEY, p INT REFERENCES p(id))",
        ],
        [],
        "INSERT INTO f VALUES (1, 1), (2, 1), (3, 99)",
        {"SELECT * FROM f": [], "SELECT p FROM f WHERE id = 1": []},
    ),
    Case("update dividing by zero in a later batch", W_TABLE, [], "UPDATE w SET b = 10 / b", W_READS),
    Case(
        "update violating a unique index in a later batch",
        G_TABLE + ["CREATE TABLE u (id INT PRIMARY KEY, a INT UNIQUE)", "INSERT INTO u SELECT id, id FROM g"],
        [],
        "UPDATE u SET a = CASE WHEN id = 4000 THEN 100001 ELSE a + 100000 END",
        {
            "SELECT count(*) AS n, sum(a) AS total FROM u": [{"n": 5000, "total": 12502500}],
            "SELECT count(*) AS n FROM u WHERE a > 100000": [{"n": 0}],
            "SELECT id FROM u WHERE a = 100001": [],
            "SELECT id FROM u WHERE a = 1": [{"id": 1}],
        },
    ),
    Case("delete dividing by zero in a later batch", W_TABLE, [], "DELETE FROM w WHERE 10 / b > 0", W_READS),
    Case(
        "second statement of a text",
        S_TABLE,
        [],
        "INSERT INTO s VALUES (30, 'kept'); INSERT INTO s VALUES (31, 'a'), (20, 'dup')",
        {
            "SELECT i, t FROM s ORDER BY i": [{"i": 20, "t": "x"}, {"i": 30, "t": "kept"}],
            "SELECT i FROM s WHERE t = 'a'": [],
            "SELECT i FROM s WHERE t = 'kept'": [{"i": 30}],
        },
        {"SELECT i, t FROM s ORDER BY i": [{"i": 20, "t": "x"}]},
    ),
    Case(
        "insert after a table created in the same text",
        [],
        [],
        "CREATE TABLE x (a INT PRIMARY KEY); INSERT INTO x VALUES (1), (2), (1)",
        {"SELECT a FROM x": []},
        {"SELECT count(*) AS n FROM x": None},  # no table: it never reached the database
    ),
    Case(
        "vector table with an HNSW index",
        V_TABLE,
        [],
        "INSERT INTO v VALUES (2, [0, 1, 0]), (1, [0, 0, 1])",
        {"SELECT id FROM v ORDER BY id": [{"id": 1}], NEAREST_Y: [{"id": 1}], "SELECT id FROM v WHERE id = 2": []},
    ),
]


def check_reads(run, reads):
    for query, rows in reads.items():
        if rows is None:
            with pytest.raises(QuivelError, match="not found"):
                run(query)
        else:
            assert run(query) == rows, query


@pytest.mark.parametrize("end", ["commit", "rollback"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_a_failing_statement_leaves_none_of_its_writes(db, case, end):
    for sql in case.schema:
        db.execute_sql(sql)
    txn = db.begin(TxnMode.READ_WRITE)
    for sql in case.before:
        txn.execute_sql(sql)
    assert txn.status == COMMITTABLE
    with pytest.raises(QuivelError) as failed:
        txn.execute_sql(case.failing)
    assert not failed.value.code.startswith("QUIVEL-PY")
    check_reads(txn.execute_sql, case.reads)
    assert txn.status == MUST_ABORT
    if end == "commit":
        with pytest.raises(QuivelError) as refused:
            txn.commit()
        assert refused.value.code == "QUIVEL-PY999"
        assert refused.value.args == ("transaction is failed and must be rolled back",)
    else:
        txn.rollback()
    assert txn.status == ROLLED_BACK
    check_reads(db.execute_sql, case.reads if case.committed is None else case.committed)


def test_the_keys_of_an_undone_statement_are_free_again(db):
    for sql in S_TABLE:
        db.execute_sql(sql)
    txn = db.begin(TxnMode.READ_WRITE)
    with pytest.raises(QuivelError):
        txn.execute_sql("INSERT INTO s VALUES (21, 'a'), (20, 'dup')")
    # The row 21 is gone, so it can be written again; the row 20 exists once.
    assert txn.execute_sql("INSERT INTO s VALUES (21, 'again')") == 1
    assert txn.execute_sql("UPDATE s SET t = 'y' WHERE i = 20") == 1
    assert txn.execute_sql("SELECT i, t FROM s ORDER BY i") == [{"i": 20, "t": "y"}, {"i": 21, "t": "again"}]
    assert txn.execute_sql("SELECT i FROM s WHERE t = 'a'") == []
    # Later statements succeeding do not make the transaction committable again.
    assert txn.status == MUST_ABORT
    with pytest.raises(QuivelError):
        txn.commit()
    assert db.execute_sql("SELECT i, t FROM s ORDER BY i") == [{"i": 20, "t": "x"}]


def test_a_text_that_does_not_parse_fails_the_transaction_without_touching_it(db):
    for sql in S_TABLE:
        db.execute_sql(sql)
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO s VALUES (1, 'b')")
    with pytest.raises(QuivelError) as failed:
        txn.execute_sql("INSERT INTO s VALUES (2, 'c'")
    assert failed.value.code == "QUIVEL-P001"
    assert txn.status == MUST_ABORT
    assert txn.execute_sql("SELECT i FROM s ORDER BY i") == [{"i": 1}, {"i": 20}]
    with pytest.raises(QuivelError):
        txn.commit()
    assert db.execute_sql("SELECT i FROM s ORDER BY i") == [{"i": 20}]

