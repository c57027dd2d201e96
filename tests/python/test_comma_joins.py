"""WHERE clauses over FROM lists of several tables answer as sqlite3 answers them, rows in the product's order: conjuncts
of every shape on one table (IN lists, LIKE, calls, CASE, subqueries), and chains of equalities written out of
their order, long enough that the product of the tables could never be formed; a conjunct that fails on a row
fails the statement only where the product reaches that row."""

import random
import sqlite3

import pytest

import _quivel
from conftest import sql_error

Database = _quivel.database.Database


@pytest.fixture(scope="module")
def engines():
    db = Database.new()
    con = sqlite3.connect(":memory:")
    rng = random.Random(11)
    tables = {name: [(i, rng.randrange(40), "s" + str(rng.randrange(40))) for i in range(60)] for name in "wxyz"}
    tables["e"] = []
    for name, data in tables.items():
        create = f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"
        db.execute_sql(create)
        con.execute(create)
        if data:
            db.execute_sql(f"INSERT INTO {name} VALUES " + ", ".join(f"({i}, {a}, '{s}')" for i, a, s in data))
            con.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", data)
    for k in range(1, 17):
        data = [(i % 4, (i * 3 + k) % 4) for i in range(6)]
        db.execute_sql(f"CREATE TABLE t{k} (a INTEGER, b INTEGER)")
        con.execute(f"CREATE TABLE t{k} (a INTEGER, b INTEGER)")
        db.execute_sql(f"INSERT INTO t{k} VALUES " + ", ".join(f"({a}, {b})" for a, b in data))
        con.executemany(f"INSERT INTO t{k} VALUES (?, ?)", data)
    yield db, con
    db.close()
    con.close()


def both(engines, sql):
    db, con = engines
    return [tuple(row.values()) for row in db.execute_sql(sql)], con.execute(sql).fetchall()


@pytest.mark.parametrize("conjunct", [
    "z.a IN (5, 6, 7)", "z.s LIKE 's1%'", "abs(z.a - 20) < 3", "CASE WHEN z.a > 20 THEN z.a ELSE -z.a END = -5",
    "z.a IN (SELECT a FROM w WHERE id < 5)", "z.a > (SELECT max(a) - 5 FROM w)", "length(z.s) = 2",
])
def test_one_table_conjuncts(engines, conjunct):
    sql = f"SELECT x.id AS xi, y.id AS yi, z.id AS zi, z.s FROM x, y, z WHERE x.a = 3 AND y.a < 3 AND {conjunct} AND y.id > x.id"
    mine, theirs = both(engines, sql)
    # The product's order: by x's rows, then y's, then z's, which are read in
    # id order; sqlite3 keeps no order without ORDER BY.
    assert mine == sorted(theirs) and mine
    four = f"SELECT count(*) FROM w, x, y, z WHERE w.a = 1 AND x.a = 2 AND y.a = 3 AND {conjunct}"
    assert both(engines, four)[0] == both(engines, four)[1]


@pytest.mark.parametrize("tables", [8, 16])
def test_chain_out_of_order(engines, tables):
    order = list(range(1, tables + 1))
    random.Random(tables).shuffle(order)
    chain = " AND ".join(f"t{k}.b = t{k + 1}.a" for k in range(1, tables))
    listed = ", ".join(f"t{k}" for k in order)
    count = f"SELECT count(*) FROM {listed} WHERE {chain} AND t1.a = 3"
    mine, theirs = both(engines, count)
    assert mine == theirs and mine[0][0] > 0
    columns = ", ".join(f"t{k}.a AS a{k}" for k in order)
    mine, theirs = both(engines, f"SELECT {columns} FROM {listed} WHERE {chain} AND t1.a = 3 AND t{tables}.b < 2")
    assert sorted(mine) == sorted(theirs)


def test_failures_only_where_the_product_reaches(engines):
    db, _ = engines
    db.execute_sql("CREATE TABLE zero (a INTEGER)")
    db.execute_sql("INSERT INTO zero VALUES (0), (2)")
    err = sql_error(db, "SELECT * FROM x, zero WHERE x.a = 3 AND 10 / zero.a > 1")
    assert (err.code, err.args) == ("QUIVEL-E999", ("error[QUIVEL-E999]: evaluation error: division by zero",))
    # An empty table empties the product: nothing is evaluated.
    assert db.execute_sql("SELECT * FROM x, zero, e WHERE 10 / zero.a > 1") == []
    # CASE keeps the failing row away.
    rows = db.execute_sql("SELECT count(*) FROM x, zero WHERE x.a = 3 AND CASE WHEN zero.a = 0 THEN false "
                          "ELSE 10 / zero.a > 1 END")
    assert [tuple(r.values()) for r in rows] == [(both(engines, "SELECT count(*) FROM x WHERE a = 3")[1][0][0],)]
