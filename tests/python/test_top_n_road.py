"""ORDER BY ... LIMIT through the bounded top-N against the whole sort: every query here answers exactly as the
same ORDER BY without its LIMIT, cut in Python, answers it (ties in input order, NULLs, DESC, several keys, text
and every number kind, expressions as keys, pages past the end), in memory and on disk, on a small table and on
a bigger one."""

import os
import random

import pytest

from conftest import sql_error

COLUMNS = "id INTEGER PRIMARY KEY, i INTEGER, bi BIGINT, r REAL, d DOUBLE, s TEXT, m DECIMAL(10, 2), pad TEXT"

ORDERS = [
    "d", "d DESC", "d NULLS FIRST", "d DESC NULLS FIRST", "i", "i DESC", "i NULLS FIRST", "bi", "r DESC", "m",
    "m DESC NULLS FIRST", "s", "s DESC", "s NULLS FIRST", "i, d", "i DESC, s, d DESC", "s, i DESC NULLS FIRST",
    "i, id DESC", "id DESC", "i + d", "s || 'x' DESC", "CASE WHEN i % 2 = 0 THEN i ELSE d END",
    "CASE WHEN i % 3 = 0 THEN bi ELSE r END DESC", "m, bi",
]

PAGES = [(0, 0), (1, 0), (7, 0), (100, 0), (10, 5), (3, 40), (50, None), (10**6, 0), (10, 10**6)]


def literal_row(rng, key):
    """One row as SQL literals: few distinct values, so that ties abound, and NULLs now and then."""

    def maybe(text):
        return "NULL" if rng.random() < 0.1 else text

    word = "".join(rng.choice("ab\u00e9") for _ in range(rng.randint(0, 2)))
    return ", ".join([
        str(key),
        maybe(str(rng.randrange(-5, 5))),
        maybe(str(rng.randrange(-3, 3) * 10**12)),
        maybe(f"CAST({rng.randrange(-4, 4) / 2} AS REAL)"),
        maybe(rng.choice(["0.5", "-0.5", "0.25", "0.0", "-0.0", "123456789.5", "-0.000001", f"{rng.random():.12f}"])),
        maybe(f"'{word}'"),
        maybe(f"{rng.randrange(-300, 300) / 100:.2f}"),
        f"'{'p' * rng.randint(0, 12)}'",
    ])


def fill(db, rows, seed=5):
    rng = random.Random(seed)
    db.execute_sql(f"CREATE TABLE t ({COLUMNS})")
    # Keys out of order, so that input order is not key order.
    keys = rng.sample(range(1, 3 * rows), rows)
    for start in range(0, rows, 500):
        values = ", ".join(f"({literal_row(rng, k)})" for k in keys[start:start + 500])
        db.execute_sql(f"INSERT INTO t VALUES {values}")


def answer(db, sql):
    return [repr(list(row.values())) for row in db.execute_sql(sql)]


def page_clause(limit, offset):
    return f"LIMIT {limit}" + ("" if offset is None else f" OFFSET {offset}")


def check(db, select, order, limit, offset):
    whole = answer(db, f"{select} ORDER BY {order}")
    start = offset or 0
    top = answer(db, f"{select} ORDER BY {order} {page_clause(limit, offset)}")
    assert top == whole[start:start + limit], (order, limit, offset)


@pytest.mark.parametrize("order", ORDERS)
def test_every_page_agrees_with_the_whole_sort(db, order):
    fill(db, 600)
    for limit, offset in PAGES:
        check(db, "SELECT id, i, s, d FROM t", order, limit, offset)


def test_an_empty_table_and_a_filtered_input(db):
    fill(db, 300)
    db.execute_sql("CREATE TABLE e (id INTEGER PRIMARY KEY, d DOUBLE)")
    assert answer(db, "SELECT id FROM e ORDER BY d LIMIT 5") == []
    check(db, "SELECT id, d FROM t WHERE i > 0", "d DESC", 9, 2)
    check(db, "SELECT * FROM t", "s, d", 25, 3)
    check(db, "SELECT id FROM (SELECT id, d FROM t WHERE s IS NOT NULL) AS q", "d", 12, None)


# Many rows per distinct key: a tie with the last row held is refused again and again, and the rows kept must
# still be the first ones in input order.
def test_a_bigger_table_agrees(db):
    fill(db, 30_000, seed=9)
    for order in ["d", "i DESC, d", "s, i", "i", "bi DESC NULLS FIRST", "i + d", "m, s DESC"]:
        for limit, offset in [(100, 0), (1, 0), (20, 25_000), (0, 0), (10, 29_995)]:
            check(db, "SELECT id, i, d, s FROM t", order, limit, offset)


def test_a_failing_key_fails_the_same(db):
    db.execute_sql("CREATE TABLE f (id INTEGER PRIMARY KEY, n INTEGER)")
    db.execute_sql("INSERT INTO f VALUES " + ", ".join(f"({k}, {k % 50})" for k in range(1, 2001)))
    for sql in ["SELECT id FROM f ORDER BY 10 / (n - 49) LIMIT 3", "SELECT id FROM f ORDER BY n, 1 / n LIMIT 0"]:
        whole = sql_error(db, sql.rsplit(" LIMIT", 1)[0])
        assert str(sql_error(db, sql)) == str(whole)


# Bare column keys over a table of many blocks are read on this thread and decoded on workers, each keeping a
# heap of its own: the rows the merge keeps must be the ones the single heap keeps, ties across blocks first in
# input order, whichever worker held them. Few distinct keys make nearly every row a tie with the last one held.
SPLIT_ORDERS = ["d", "i DESC NULLS FIRST", "s DESC, d NULLS FIRST", "bi, r DESC, i", "m DESC", "id DESC"]


def test_a_table_of_many_blocks_agrees(db):
    fill(db, 70_000, seed=13)
    for order in SPLIT_ORDERS:
        whole = answer(db, f"SELECT id, i, s, d, m FROM t ORDER BY {order}")
        for limit, offset in [(100, 0), (1, 0), (5, 40_000), (30, 69_990), (0, 0), (10**6, 0)]:
            top = answer(db, f"SELECT id, i, s, d, m FROM t ORDER BY {order} {page_clause(limit, offset)}")
            assert top == whole[offset:offset + limit], (order, limit, offset)


def test_a_split_top_n_sees_the_transactions_own_rows(db, quivel):
    fill(db, 40_000, seed=17)
    txn = db.begin(quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql("DELETE FROM t WHERE id % 3 = 0")
    txn.execute_sql("INSERT INTO t (id, i, d) VALUES (-1, -100, -1.0), (-2, -100, -1.0)")
    txn.execute_sql("UPDATE t SET d = -2.0 WHERE id % 7 = 1")
    for order in ["d", "i, d DESC", "i DESC"]:
        check(txn, "SELECT id, i, d FROM t", order, 50, 0)
        check(txn, "SELECT id, i, d FROM t", order, 7, 3)
    txn.rollback()
    check(db, "SELECT id, i, d FROM t", "d", 50, 0)


# The rows a split top-N reads at a time: a table of one block is decoded on the calling thread, and the
# last block of a longer one may hold a single row or none at all.
BLOCK_ROWS = 16_384


@pytest.mark.parametrize("rows", [BLOCK_ROWS - 1, BLOCK_ROWS, BLOCK_ROWS + 1, 2 * BLOCK_ROWS])
def test_tables_at_the_edge_of_a_block_agree(db, rows):
    fill(db, rows, seed=rows)
    for order in ["d", "s DESC NULLS FIRST, i", "id DESC"]:
        whole = answer(db, f"SELECT id, i, s, d FROM t ORDER BY {order}")
        for limit, offset in [(100, 0), (1, rows - 1), (5, rows - 3), (10, rows), (rows, 0), (1, BLOCK_ROWS)]:
            top = answer(db, f"SELECT id, i, s, d FROM t ORDER BY {order} {page_clause(limit, offset)}")
            assert top == whole[offset:offset + limit], (order, limit, offset)


# The split road takes as many workers as the processors this thread may run on allow, and every count cuts
# the input among heaps of its own differently; one processor leaves it to the scan-fed heap. Whichever runs,
# the rows are the ones the whole sort gives.
def on_processors(counts):
    """Each count of `counts` the machine has, with this thread held to that many processors meanwhile."""
    usable = sorted(os.sched_getaffinity(0))
    try:
        for k in sorted({k for k in counts if k <= len(usable)}):
            os.sched_setaffinity(0, usable[:k])
            yield k
    finally:
        os.sched_setaffinity(0, usable)


def check_on_processors(db, select, orders, pages, counts):
    wholes = {order: answer(db, f"{select} ORDER BY {order}") for order in orders}
    for k in on_processors(counts):
        for order in orders:
            for limit, offset in pages:
                top = answer(db, f"{select} ORDER BY {order} {page_clause(limit, offset)}")
                assert top == wholes[order][offset:offset + limit], (k, order, limit, offset)


def test_every_processor_count_agrees(db):
    fill(db, 50_000, seed=23)
    orders = ["d", "i DESC, s NULLS FIRST", "bi, r DESC, id", "s DESC"]
    pages = [(100, 0), (1, 0), (7, 33_000), (20, 49_990), (0, 0)]
    check_on_processors(db, "SELECT id, i, s, d, bi FROM t", orders, pages,
                        (1, 2, 3, 5, len(os.sched_getaffinity(0))))


# The transaction's own writes at both ends of the table and among its rows (rows that tie with the best
# ones, a deleted best row, new rows past the last committed key) count while it is open; once it rolls back
# every page answers as it did before it began.
def test_a_split_top_n_over_own_writes_and_after_rollback(db, quivel):
    fill(db, 45_000, seed=29)
    select = "SELECT id, i, s, d FROM t"
    orders = ["d", "d DESC NULLS FIRST", "s, id DESC", "i, d"]
    pages = [(50, 0), (1, 0), (30, 20_000), (9, 44_990), (3, 10**6)]

    def tops(reader):
        return [answer(reader, f"{select} ORDER BY {order} {page_clause(limit, offset)}")
                for order in orders for limit, offset in pages]

    before = tops(db)
    [best] = [list(row.values())[0] for row in db.execute_sql("SELECT id FROM t ORDER BY d LIMIT 1")]
    txn = db.begin(quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql(f"DELETE FROM t WHERE id = {best}")
    txn.execute_sql("INSERT INTO t (id, i, s, d) VALUES (0, -9, '', -0.5), (1000000, -9, '', -0.5), "
                    "(1000001, NULL, NULL, NULL), (1000002, 9, 'zz', 9.0)")
    txn.execute_sql("UPDATE t SET d = -0.5, s = '' WHERE id % 11 = 4")
    txn.execute_sql("DELETE FROM t WHERE id % 50 = 2")
    for order in orders:
        for limit, offset in pages:
            check(txn, select, order, limit, offset)
    txn.rollback()
    assert tops(db) == before


# In memory, a transaction that has written nothing lets every worker read stretches of the row ids itself, a
# row's id standing for its place in the scan. Row ids with gaps wider than a stretch leave some stretches
# without a row; few distinct keys tie rows across every stretch; the first rows deleted move the first id.
def big_gapped_table(db, rows):
    db.execute_sql("CREATE TABLE g (id INTEGER PRIMARY KEY, k INTEGER, d DOUBLE, s TEXT)")
    for start in range(0, rows, 100_000):
        db.execute_sql(
            "INSERT INTO g SELECT i, CASE WHEN i % 13 = 0 THEN NULL ELSE ((i % 41) * 19) % 41 END, "
            "CASE WHEN i % 17 = 0 THEN NULL ELSE ((i % 9973) * 101 % 1000) / 8.0 END, "
            "CASE WHEN i % 19 = 0 THEN NULL ELSE 'w' || CAST((i * 31) % 7 AS TEXT) END "
            f"FROM generate_series({start}, {min(rows, start + 100_000) - 1}) AS q(i)")
    db.execute_sql(f"DELETE FROM g WHERE id < 7 OR id % 4 <> 0 OR (id >= {rows // 5} AND id < {rows // 2})")


GAPPED_ORDERS = ["k", "d DESC NULLS FIRST", "s, k DESC, d"]


def check_pages(reader, rows, wholes):
    for order, whole in wholes.items():
        for limit, offset in [(100, 0), (1, 0), (3000, 0), (40, len(whole) // 2), (25, len(whole) - 10),
                              (5, len(whole)), (rows, 0)]:
            top = answer(reader, f"SELECT id, k, s FROM g ORDER BY {order} {page_clause(limit, offset)}")
            assert top == whole[offset:offset + limit], (order, limit, offset)


def test_stretches_with_gaps_agree_in_every_kind_of_transaction(db, quivel):
    rows = 300_000
    big_gapped_table(db, rows)
    wholes = {order: answer(db, f"SELECT id, k, s FROM g ORDER BY {order}") for order in GAPPED_ORDERS}
    assert len(wholes["k"]) == (rows - (rows // 2 - rows // 5)) // 4 - 2  # ids 0 and 4 are gone too
    check_pages(db, rows, wholes)
    read_only = db.begin(quivel.types.TxnMode.READ_ONLY)
    check_pages(read_only, rows, wholes)
    read_only.rollback()
    # Read before it writes, then after: the second read must see its own rows.
    txn = db.begin(quivel.types.TxnMode.READ_WRITE)
    check_pages(txn, rows, wholes)
    txn.execute_sql("INSERT INTO g VALUES (-1, -1, -1.0, ''), (10000000, -1, -1.0, '')")
    txn.execute_sql("DELETE FROM g WHERE id = 200000")
    own = answer(txn, "SELECT id, k, s FROM g ORDER BY k LIMIT 3")
    assert own == answer(txn, "SELECT id, k, s FROM g ORDER BY k")[:3]
    assert own[:2] == ["[-1, -1, '']", "[10000000, -1, '']"]
    assert answer(txn, "SELECT id FROM g ORDER BY k DESC LIMIT 100") == \
        answer(txn, "SELECT id FROM g ORDER BY k DESC")[:100]
    txn.commit()
    assert answer(db, "SELECT id FROM g ORDER BY k, d DESC LIMIT 2") == \
        answer(db, "SELECT id FROM g ORDER BY k, d DESC")[:2]


# The fewest rows whose ids span a block go to the stretches; fewer ids are a single block for the calling
# thread. Rows deleted at the front, in the middle and at the end move the first and last ids about that edge.
@pytest.mark.parametrize("inserted, deleted", [
    (BLOCK_ROWS + 5, "id < 5"), (BLOCK_ROWS + 5, "id < 6"), (BLOCK_ROWS + 1, f"id = {BLOCK_ROWS // 2}"),
    (BLOCK_ROWS + 2, f"id = {BLOCK_ROWS + 1} OR id = 0"), (BLOCK_ROWS + 3, f"id = {BLOCK_ROWS + 1} OR id = 0"),
])
def test_row_ids_about_one_block_agree(db, inserted, deleted):
    db.execute_sql("CREATE TABLE g (id INTEGER PRIMARY KEY, k INTEGER, d DOUBLE, s TEXT)")
    db.execute_sql(f"INSERT INTO g SELECT i, i % 3, NULL, 'x' FROM generate_series(0, {inserted - 1}) AS q(i)")
    db.execute_sql(f"DELETE FROM g WHERE {deleted}")
    whole = answer(db, "SELECT id, k, s FROM g ORDER BY k DESC")
    for limit, offset in [(100, 0), (1, len(whole) - 1), (10, len(whole) // 3), (len(whole), 0)]:
        top = answer(db, f"SELECT id, k, s FROM g ORDER BY k DESC {page_clause(limit, offset)}")
        assert top == whole[offset:offset + limit], (limit, offset)


# The rows held are cut back to the rows kept whenever they grow to twice as many, and never where the top-N
# keeps half its input or more, which the whole sort then orders. Pages whose kept rows (limit and offset)
# stand about half and all of the input, and about half of what one of four workers reads, on every
# processor and on one (the scan-fed road); few distinct keys make ties of nearly every row.
def test_pages_about_the_cut_agree(db):
    rows = 40_000
    fill(db, rows, seed=31)
    orders = ["i", "d DESC NULLS FIRST", "s, i DESC", "i + d"]
    kept = sorted({k + e for k in (rows // 8, rows // 2, rows) for e in (-1, 0, 1)})
    pages = [(limit, k - limit) for k in kept for limit in (1, 50)] + [(rows // 2, 0), (rows // 2 + 1, 0)]
    check_on_processors(db, "SELECT id, i, s, d FROM t", orders, pages, (1, len(os.sched_getaffinity(0))))
