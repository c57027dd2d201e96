"""HNSW indexes of SQL tables from Python: kept by INSERT, UPDATE, DELETE, TRUNCATE and DROP inside
the statement's transaction, and searched by nearest-neighbour queries once the table is large
enough, with EXPLAIN naming the road taken."""

import numpy as np
import pytest

import _quivel

TxnMode = _quivel.types.TxnMode
HnswConfig = _quivel.types.HnswConfig
QuivelError = _quivel.QuivelError

DIM = 1024
NULL_TEXT = "テーブル v の HNSW インデックス対象カラム e に NULL が含まれています (RowID={})"


def literal(vector):
    return "[" + ", ".join("%.4f" % x for x in vector) + "]"


def row_key(row_id):
    return row_id.to_bytes(8, "big")


def explain(db, sql):
    rows = db.execute_sql("EXPLAIN " + sql)
    return "\n".join(str(value) for row in rows for value in row.values())


def knn(column_query, where=""):
    return "SELECT id FROM v %s ORDER BY vector_distance(e, %s, 'l2') LIMIT 10" % (where, column_query)


def insert(db, vectors, first_id):
    for start in range(0, len(vectors), 64):
        values = ", ".join(
            "(%d, %s)" % (first_id + start + i, literal(v)) for i, v in enumerate(vectors[start:start + 64]))
        db.execute_sql("INSERT INTO v VALUES " + values)


def exact_ids(vectors, query, ids, k=10):
    distances = np.linalg.norm(vectors - query, axis=1)
    order = np.argsort(distances, kind="stable")[:k]
    return [ids[i] for i in order]


def unit_vectors(rng, count):
    """Random vectors of length 1, rounded as their SQL text gives them: the cosine order of the
    index and the query's L2 order agree on them."""
    v = rng.standard_normal((count, DIM)).astype(np.float32)
    return np.round(v / np.linalg.norm(v, axis=1, keepdims=True), 4).astype(np.float32)


@pytest.fixture
def large(db):
    """v(id INT, e VECTOR(1024)) with an HNSW index and 1,024 rows, the most the exact scan answers
    for k <= 10."""
    vectors = unit_vectors(np.random.default_rng(7), DIM + 1)
    db.execute_sql("CREATE TABLE v (id INT, e VECTOR(%d))" % DIM)
    db.execute_sql("CREATE INDEX vidx ON v (e) USING hnsw WITH (m = 16, ef_search = 200)")
    insert(db, vectors[:DIM], 1)
    return db, vectors


def test_the_index_answers_above_the_threshold(large):
    db, vectors = large
    query = literal(vectors[99])
    assert "ExactKnnScan" in explain(db, knn(query))
    insert(db, vectors[DIM:], DIM + 1)
    assert "HnswSearch index=vidx k=10" in explain(db, knn(query))
    assert "HnswSearchPostFilter index=vidx k=10 fallback=ExactKnnScan" in explain(db, knn(query, "WHERE id < 4"))
    # A stored vector as query finds its own row first.
    assert db.execute_sql(knn(query))[0] == {"id": 100}

    ids = list(range(1, DIM + 2))
    rng = np.random.default_rng(11)
    found = 0
    for _ in range(20):
        q = unit_vectors(rng, 1)[0]
        through_index = [row["id"] for row in db.execute_sql(knn(literal(q)))]
        found += len(set(through_index) & set(exact_ids(vectors, q, ids)))
    assert found / 200 >= 0.9

    # Three rows pass the filter: the graph cannot give ten, the exact scan answers.
    q = unit_vectors(rng, 1)[0]
    rows = [row["id"] for row in db.execute_sql(knn(literal(q), "WHERE id < 4"))]
    assert rows == exact_ids(vectors[:3], q, [1, 2, 3], k=3)


def test_a_prepared_search_answers_as_its_text_on_both_roads(large):
    # The bound vector goes into the kept statement without being parsed;
    # the text of its exact values is parsed whole.
    db, vectors = large
    ps = db.prepare(knn("?"))
    queries = list(unit_vectors(np.random.default_rng(5), 3)) + [vectors[99]]

    def text(vector):
        return "[" + ", ".join(np.format_float_positional(float(x), trim="0") for x in vector) + "]"

    def agree():
        for q in queries:
            ps.bind(1, q)
            assert ps.execute() == db.execute_sql(knn(text(q)))

    agree()
    insert(db, vectors[DIM:], DIM + 1)
    assert "HnswSearch index=vidx k=10" in explain(db, knn(text(queries[0])))
    agree()
    ps.bind(1, vectors[99])
    assert ps.execute()[0] == {"id": 100}


def test_a_key_that_is_no_row_id_fails_the_query(large):
    db, vectors = large
    insert(db, vectors[DIM:], DIM + 1)
    txn = db.begin(TxnMode.READ_WRITE)
    txn.upsert_to_hnsw("vidx", bytes([1, 2, 3, 4, 5, 6, 7]), vectors[5])
    txn.commit()
    with pytest.raises(QuivelError, match=r"RowID フォーマットが不正です: \[1, 2, 3, 4, 5, 6, 7\]"):
        db.execute_sql(knn(literal(vectors[5])))


@pytest.fixture
def small(db):
    db.execute_sql("CREATE TABLE v (id INT, e VECTOR(4, L2))")
    db.execute_sql("CREATE INDEX vidx ON v (e) USING hnsw")
    db.execute_sql("INSERT INTO v VALUES (1, [1, 0, 0, 0]), (2, [0, 1, 0, 0]), (3, [0, 0, 1, 0])")
    return db


def nodes(db):
    return db.get_hnsw_stats("vidx").node_count


def nearest_key(db, vector):
    hits, _ = db.search_hnsw("vidx", np.array(vector, dtype=np.float32), 1)
    return hits[0].key


NEAREST_Z = "SELECT id FROM v ORDER BY vector_distance(e, [0, 0, 0, 1], 'l2') LIMIT 1"


def test_a_row_of_a_transaction_is_found_inside_it_and_gone_after_rollback(small):
    txn = small.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO v VALUES (4, [0, 0, 0, 1])")
    assert txn.execute_sql(NEAREST_Z) == [{"id": 4}]
    txn.rollback()
    assert small.execute_sql(NEAREST_Z) != [{"id": 4}]
    assert nodes(small) == 3


def test_a_failing_script_leaves_the_graph_as_before(small):
    with pytest.raises(QuivelError, match=r"\(RowID=5\)"):
        small.execute_sql("INSERT INTO v VALUES (4, [0, 0, 0, 1]); INSERT INTO v VALUES (5, NULL)")
    assert nodes(small) == 3
    assert nearest_key(small, [0, 0, 0, 1]) != row_key(4)


def test_update_moves_the_row_and_null_is_refused(small):
    small.execute_sql("UPDATE v SET e = [0, 0, 0, 7] WHERE id = 2")
    assert nearest_key(small, [0, 0, 0, 6]) == row_key(2)
    with pytest.raises(QuivelError, match=NULL_TEXT.format(1).replace("(", r"\(").replace(")", r"\)")):
        small.execute_sql("UPDATE v SET e = NULL WHERE id = 1")
    assert nearest_key(small, [1, 0, 0, 0]) == row_key(1)


def test_delete_removes_the_node(small):
    small.execute_sql("DELETE FROM v WHERE id = 3")
    assert nodes(small) == 2
    assert nearest_key(small, [0, 0, 1, 0]) != row_key(3)


def test_truncate_empties_the_index_and_new_rows_join_it(small):
    small.execute_sql("TRUNCATE v")
    assert nodes(small) == 0
    small.execute_sql("INSERT INTO v VALUES (9, [0, 0, 0, 1])")
    assert nodes(small) == 1
    assert nearest_key(small, [0, 0, 0, 1]) == row_key(1)


def test_drop_table_leaves_no_graph_records(small):
    small.execute_sql("DROP TABLE v")
    with pytest.raises(QuivelError, match="index not found: vidx"):
        small.get_hnsw_stats("vidx")
    txn = small.begin()
    try:
        assert txn.get(b"hnsw:meta:vidx") is None
        assert txn.get(b"hnsw:key:vidx:" + row_key(1)) is None
    finally:
        txn.rollback()


def test_named_changes_and_sql_in_one_transaction_both_commit(small):
    txn = small.begin(TxnMode.READ_WRITE)
    txn.upsert_to_hnsw("vidx", row_key(50), np.array([5, 5, 5, 5], dtype=np.float32))
    txn.execute_sql("INSERT INTO v VALUES (4, [0, 0, 0, 1])")
    txn.commit()
    assert nodes(small) == 5


def test_create_index_over_a_named_index_is_refused(small):
    small.create_hnsw_index("named", HnswConfig(4))
    with pytest.raises(QuivelError, match="already exists"):
        small.execute_sql("CREATE INDEX named ON v (e) USING hnsw")
    small.execute_sql("CREATE INDEX IF NOT EXISTS named ON v (e) USING hnsw")
    assert small.get_hnsw_stats("named").node_count == 0
    assert small.execute_sql("SELECT count(*) AS n FROM v") == [{"n": 3}]
