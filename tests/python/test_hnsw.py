"""Named HNSW indexes from Python: created, searched, measured and dropped on a Database, and
changed inside a Transaction, where commit makes the changes durable and rollback drops them."""

import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode
Metric = _quivel.types.Metric
HnswConfig = _quivel.types.HnswConfig
QuivelError = _quivel.QuivelError

NUMPY_MISSING = "NumPy が見つかりません。`pip install numpy` を実行してください"


def f32(*values):
    return np.array(values, dtype=np.float32)


@pytest.fixture
def idb(db):
    """A database holding the empty L2 index "i" of dimension 4."""
    db.create_hnsw_index("i", HnswConfig(4, metric=Metric.L2))
    return db


def committed(db, work):
    txn = db.begin(TxnMode.READ_WRITE)
    result = work(txn)
    txn.commit()
    return result


def raw_get(db, key):
    txn = db.begin()
    try:
        return txn.get(key)
    finally:
        txn.rollback()


def found_keys(db, name="i", k=10):
    hits, _ = db.search_hnsw(name, f32(0, 1, 0, 0), k)
    return sorted(hit.key for hit in hits)


def expect_error(call, code, message, cls=QuivelError):
    with pytest.raises(cls) as excinfo:
        call()
    assert_coded(excinfo, cls, code, message)


def test_stored_records_byte_by_byte(idb):
    meta = raw_get(idb, b"hnsw:meta:i")
    assert len(meta) == 65
    assert meta[:16] == bytes.fromhex("01000000 04000000 00000000 01000000")
    committed(idb, lambda t: t.upsert_to_hnsw("i", b"k", f32(1, 2, 3, 4)))
    assert len(raw_get(idb, b"hnsw:meta:i")) == 69
    assert raw_get(idb, b"hnsw:key:i:k") == bytes(4)


def test_commit_then_search_finds_the_key_from_the_cache(idb, monkeypatch, capfd):
    committed(idb, lambda t: t.upsert_to_hnsw("i", b"k", f32(0, 1, 0, 0), b"meta"))
    monkeypatch.setenv("QUIVEL_PROFILE_HNSW", "")
    hits, stats = idb.search_hnsw("i", f32(0, 1, 0, 0), 10, ef_search=64)
    assert [(h.key, h.score, h.metadata, h.vector) for h in hits] == [(b"k", 0.0, b"meta", None)]
    assert stats.distance_computations >= 1
    err = capfd.readouterr().err
    assert err.startswith("quivel.hnsw_search cache=hit name=i k=10 ef_search=Some(64) search_ms="), err
    assert err.count("\n") == 1


def test_profile_lines_miss_then_hit_and_none_on_failure(idb, monkeypatch, capfd):
    committed(idb, lambda t: t.upsert_to_hnsw("i", b"k", f32(0, 1, 0, 0)))
    idb.execute_sql("CREATE TABLE t (a INT PRIMARY KEY); INSERT INTO t VALUES (1)")  # empties the cache
    capfd.readouterr()
    monkeypatch.setenv("QUIVEL_PROFILE_HNSW", "")
    idb.search_hnsw("i", f32(0, 1, 0, 0), 10)
    idb.search_hnsw("i", f32(0, 1, 0, 0), 10, None)
    with pytest.raises(QuivelError):
        idb.search_hnsw("i", f32(0, 1, 0), 10)
    with pytest.raises(QuivelError):
        idb.search_hnsw("nope", f32(0, 1, 0, 0), 10)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("quivel.hnsw_search cache=miss name=i k=10 ef_search=None load_ms=")
    assert " search_ms=" in lines[0] and " total_ms=" in lines[0]
    assert lines[1].startswith("quivel.hnsw_search cache=hit name=i k=10 ef_search=None search_ms=")
    assert "load_ms" not in lines[1]
    monkeypatch.delenv("QUIVEL_PROFILE_HNSW")
    idb.search_hnsw("i", f32(0, 1, 0, 0), 10)
    assert capfd.readouterr().err == ""


def test_rollback_leaves_the_index_as_it_was(idb):
    txn = idb.begin(TxnMode.READ_WRITE)
    txn.upsert_to_hnsw("i", b"gone", f32(1, 1, 1, 1))
    txn.rollback()
    assert found_keys(idb) == []
    assert idb.get_hnsw_stats("i").node_count == 0


@pytest.mark.parametrize("vectors, metadata, message", [
    (np.zeros((0, 4), np.float32), None, "invalid parameter keys: batch cannot be empty"),
    (np.zeros((2, 4), np.float32), None,
     "invalid parameter batch: keys, vectors, and metadata must have the same length"),
    (np.ones((3, 4), np.float32), [b"a", None],
     "invalid parameter batch: keys, vectors, and metadata must have the same length"),
    (np.ones((3, 3), np.float32), None, "dimension mismatch: expected 4, got 3"),
])
def test_batch_refusals(idb, vectors, metadata, message):
    keys = [] if len(vectors) == 0 else [b"a", b"b", b"c"]
    txn = idb.begin(TxnMode.READ_WRITE)
    expect_error(lambda: txn.upsert_to_hnsw_batch("i", keys, vectors, metadata), "QUIVEL-PY999", message)
    txn.rollback()


def test_batch_checks_come_before_the_index_is_looked_up(idb):
    txn = idb.begin(TxnMode.READ_WRITE)
    expect_error(lambda: txn.upsert_to_hnsw_batch("nope", [], np.zeros((0, 4), np.float32)), "QUIVEL-PY999",
                 "invalid parameter keys: batch cannot be empty")
    expect_error(lambda: txn.upsert_to_hnsw_batch("nope", [b"a"], np.ones((1, 4), np.float32)), "QUIVEL-PY999",
                 "index not found: nope")
    expect_error(lambda: txn.upsert_to_hnsw_batch("i", [b"a", b"b", b"a"], np.ones((3, 4), np.float32)),
                 "QUIVEL-PY999", "invalid parameter key: duplicate key in batch")
    txn.rollback()


def test_batch_stages_rows_and_metadata(idb):
    vectors = np.arange(12, dtype=np.float32).reshape(3, 4)
    n = committed(idb, lambda t: t.upsert_to_hnsw_batch("i", [b"a", b"b", b"c"], vectors, [b"ma", None, b""]))
    assert n == 3
    hits, _ = idb.search_hnsw("i", vectors[1], 3)
    assert hits[0].key == b"b" and hits[0].score == 0.0 and hits[0].metadata is None
    assert {h.key: h.metadata for h in hits} == {b"a": b"ma", b"b": None, b"c": None}


@pytest.mark.parametrize("make", [
    lambda base: np.ascontiguousarray(base.T).T,  # a transposed (Fortran-ordered) view
    lambda base: np.repeat(base, 2, axis=0)[::2],  # a strided slice
    lambda base: base.astype(np.float64),  # converted through astype
])
def test_any_layout_gives_the_content_of_its_c_ordered_copy(tmp_path, make):
    rng = np.random.default_rng(1)
    base = rng.random((20, 4), dtype=np.float32)
    array = make(base)
    assert np.array_equal(np.ascontiguousarray(array, dtype=np.float32), base)
    results = []
    for vectors in (array, base):
        db = Database.new()
        db.create_hnsw_index("i", HnswConfig(4, metric=Metric.L2))
        committed(db, lambda t: t.upsert_to_hnsw_batch("i", [b"k%d" % i for i in range(20)], vectors))
        hits, _ = db.search_hnsw("i", base[7], 5)
        results.append([(h.key, h.score) for h in hits])
        db.close()
    assert results[0] == results[1]
    assert results[0][0] == (b"k7", 0.0)


def test_single_upsert_checks(idb):
    cosine = "c"
    idb.create_hnsw_index(cosine, HnswConfig(4, metric=Metric.COSINE))
    txn = idb.begin(TxnMode.READ_WRITE)
    expect_error(lambda: txn.upsert_to_hnsw("i", b"k", f32(1, 2, 3)), "QUIVEL-PY999",
                 "dimension mismatch: expected 4, got 3")
    expect_error(lambda: txn.upsert_to_hnsw("i", b"k", f32(1, np.nan, 0, 0)), "QUIVEL-PY999",
                 "invalid parameter vector: HNSW vectors must contain only finite values")
    expect_error(lambda: txn.upsert_to_hnsw(cosine, b"k", f32(0, 0, 0, 0)), "QUIVEL-PY999",
                 "invalid parameter vector: cosine HNSW vectors must have a non-zero norm")
    txn.upsert_to_hnsw("i", b"zero", f32(0, 0, 0, 0))  # fine under l2
    txn.upsert_to_hnsw("i", b"none", f32(0, 1, 0, 0), None)
    txn.upsert_to_hnsw("i", b"empty", f32(0, 1, 0, 0), b"")
    expect_error(lambda: txn.upsert_to_hnsw("nope", b"k", f32(1, 2, 3, 4)), "QUIVEL-PY999", "index not found: nope")
    with pytest.raises(AttributeError):
        txn.upsert_to_hnsw("i", b"k", [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(TypeError):
        txn.upsert_to_hnsw("i", "k", f32(1, 2, 3, 4))
    txn.commit()
    hits, _ = idb.search_hnsw("i", f32(0, 1, 0, 0), 2)
    assert sorted(h.key for h in hits) == [b"empty", b"none"] and all(h.metadata is None for h in hits)


def test_delete_from_hnsw(idb):
    committed(idb, lambda t: t.upsert_to_hnsw_batch("i", [b"a", b"b"], np.eye(2, 4, dtype=np.float32)))
    txn = idb.begin(TxnMode.READ_WRITE)
    assert txn.delete_from_hnsw("i", b"zzz") is None
    assert txn.delete_from_hnsw(name="i", key=b"a") is None
    txn.commit()
    assert found_keys(idb) == [b"b"]
    stats = idb.get_hnsw_stats("i")
    assert (stats.node_count, stats.deleted_count) == (1, 1)


def test_read_only_transactions_refuse_all_three(idb):
    txn = idb.begin()
    for call in (lambda: txn.upsert_to_hnsw("i", b"k", f32(1, 2, 3, 4)),
                 lambda: txn.upsert_to_hnsw_batch("i", [b"k"], np.ones((1, 4), np.float32)),
                 lambda: txn.delete_from_hnsw("i", b"k")):
        expect_error(call, "QUIVEL-PY103", "transaction is read-only")
    txn.rollback()


def test_two_transactions_changing_one_index_conflict(idb):
    first = idb.begin(TxnMode.READ_WRITE)
    second = idb.begin(TxnMode.READ_WRITE)
    first.upsert_to_hnsw("i", b"p", f32(1, 0, 0, 0))
    second.upsert_to_hnsw("i", b"q", f32(0, 1, 0, 0))
    first.commit()
    expect_error(second.commit, "QUIVEL-PY104", "transaction conflict")
    assert found_keys(idb) == [b"p"]


def test_create_replaces_an_existing_index_and_refuses_bad_settings(idb):
    committed(idb, lambda t: t.upsert_to_hnsw("i", b"k", f32(1, 2, 3, 4)))
    idb.create_hnsw_index("i", HnswConfig(4, metric=Metric.L2))
    assert found_keys(idb) == []
    assert raw_get(idb, b"hnsw:key:i:k") is None
    expect_error(lambda: idb.create_hnsw_index("j", HnswConfig(4, m=1)), "QUIVEL-PY999",
                 "invalid parameter m: must be between 2 and 100 (got 1)")
    expect_error(lambda: idb.create_hnsw_index("a:b", HnswConfig(4)), "QUIVEL-PY999",
                 "invalid parameter name: must not contain ':'")
    assert raw_get(idb, b"hnsw:meta:a:b") is None
    with pytest.raises(TypeError):
        idb.create_hnsw_index("j", {"dim": 4})


def test_names_of_sql_indexes_are_refused(idb):
    idb.execute_sql("CREATE TABLE w (id INT PRIMARY KEY, b INT); CREATE INDEX w_b ON w (b)")
    for call in (lambda: idb.create_hnsw_index("w_b", HnswConfig(4)), lambda: idb.drop_hnsw_index("w_b")):
        expect_error(call, "QUIVEL-PY999", "invalid parameter name: belongs to an SQL index")
    assert raw_get(idb, b"hnsw:meta:w_b") is None
    idb.execute_sql("INSERT INTO w VALUES (1, 2)")
    assert idb.execute_sql("SELECT id FROM w WHERE b = 2") == [{"id": 1}]


def test_search_query_conversion(idb):
    committed(idb, lambda t: t.upsert_to_hnsw_batch("i", [b"a", b"b"], np.eye(2, 4, dtype=np.float32)))
    with pytest.raises(AttributeError):
        idb.search_hnsw("i", [1.0, 0.0, 0.0, 0.0], 1)
    with pytest.raises(TypeError):
        idb.search_hnsw("i", np.ones((2, 4), np.float32), 1)
    hits, _ = idb.search_hnsw("i", np.array([1, 0, 0, 0], np.float64), 1)
    assert hits[0].key == b"a"
    strided = np.array([0, 9, 1, 9, 0, 9, 0, 9], np.float32)[::2]
    hits, _ = idb.search_hnsw("i", strided, 1)
    assert hits[0].key == b"b"


def test_stats_and_drop(idb):
    committed(idb, lambda t: t.upsert_to_hnsw_batch("i", [b"a", b"b", b"c"], np.eye(3, 4, dtype=np.float32)))
    stats = idb.get_hnsw_stats("i")
    assert stats.node_count == 3 and stats.deleted_count == 0
    assert sum(stats.level_distribution) == 3 and stats.memory_bytes > 0
    for call in (lambda: idb.get_hnsw_stats("nope"), lambda: idb.drop_hnsw_index("nope")):
        expect_error(call, "QUIVEL-PY999", "index not found: nope")
    assert idb.drop_hnsw_index("i") is None
    for call in (lambda: idb.get_hnsw_stats("i"), lambda: idb.search_hnsw("i", f32(0, 1, 0, 0), 1)):
        expect_error(call, "QUIVEL-PY999", "index not found: i")
    assert raw_get(idb, b"hnsw:meta:i") is None


def test_a_damaged_stored_index_fails_the_next_load(tmp_path):
    db = Database.open(str(tmp_path / "db"))
    db.create_hnsw_index("i", HnswConfig(4, metric=Metric.L2))
    committed(db, lambda t: t.upsert_to_hnsw_batch("i", [b"a", b"b"], np.eye(2, 4, dtype=np.float32)))

    def damage(t):
        record = bytearray(t.get(b"hnsw:node:i:1"))
        record[8 + 1 + 8] ^= 1  # a byte of the first vector component
        t.put(b"hnsw:node:i:1", bytes(record))
    committed(db, damage)
    db.close()
    db = Database.open(str(tmp_path / "db"))
    with pytest.raises(QuivelError) as excinfo:
        db.search_hnsw("i", f32(1, 0, 0, 0), 1)
    assert excinfo.value.code == "QUIVEL-PY999"
    assert excinfo.value.args[0].startswith("corrupted index i: checksum mismatch: expected ")
    db.close()


@pytest.mark.parametrize("offset, width", [(61, 4), (45, 8)], ids=["node_slots", "node_count"])
def test_a_damaged_count_in_the_metadata_record_reports_a_corrupted_index(tmp_path, offset, width):
    db = Database.open(str(tmp_path / "db"))
    db.create_hnsw_index("i", HnswConfig(4, metric=Metric.L2))
    committed(db, lambda t: t.upsert_to_hnsw_batch("i", [b"a", b"b"], np.eye(2, 4, dtype=np.float32)))
    original = committed(db, lambda t: t.get(b"hnsw:meta:i"))
    assert len(original) == 69
    record = bytearray(original)
    record[offset + width - 1] ^= 0xFF  # the field's top byte: billions of slots for node_slots

    def unsummed(meta):
        return zlib.crc32(bytes(meta[:65]) + bytes(4))
    stored = int.from_bytes(original[65:69], "little")
    computed = (unsummed(record) + stored - unsummed(original)) % 2**32
    committed(db, lambda t: t.put(b"hnsw:meta:i", bytes(record)))
    db.close()
    db = Database.open(str(tmp_path / "db"))
    message = "corrupted index i: checksum mismatch: expected %d, found %d" % (computed, stored)
    for call in (lambda: db.get_hnsw_stats("i"), lambda: db.search_hnsw("i", f32(1, 0, 0, 0), 1)):
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert excinfo.value.code == "QUIVEL-PY999"
        assert excinfo.value.args[0] == message
    db.close()


def test_signatures():
    Transaction = _quivel.transaction.Transaction
    assert Transaction.upsert_to_hnsw.__text_signature__ == "($self, name, key, vector, metadata=None)"
    assert Transaction.upsert_to_hnsw_batch.__text_signature__ == "($self, name, keys, vectors, metadata=None)"
    assert Transaction.delete_from_hnsw.__text_signature__ == "($self, name, key)"
    assert Database.create_hnsw_index.__text_signature__ == "($self, name, config)"
    assert Database.search_hnsw.__text_signature__ == "($self, name, query, k, ef_search=None)"
    assert Database.get_hnsw_stats.__text_signature__ == "($self, name)"
    assert Database.drop_hnsw_index.__text_signature__ == "($self, name)"


def test_closed_database_refuses_before_the_store(tmp_path):
    db = Database.new()
    db.close()
    for call in (lambda: db.create_hnsw_index("i", HnswConfig(4)), lambda: db.get_hnsw_stats("i"),
                 lambda: db.drop_hnsw_index("i"), lambda: db.search_hnsw("i", f32(1), 1)):
        with pytest.raises(QuivelError):
            call()


def test_without_numpy_only_delete_works():
    script = textwrap.dedent(f"""
        import sys
        sys.modules["numpy"] = None
        import _quivel
        db = _quivel.database.Database.new()
        db.create_hnsw_index("i", _quivel.types.HnswConfig(4))
        txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
        txn.delete_from_hnsw("i", b"k")
        for call in (lambda: txn.upsert_to_hnsw("i", b"k", [1.0]),
                     lambda: txn.upsert_to_hnsw_batch("i", [b"k"], [[1.0]]),
                     lambda: db.search_hnsw("i", [1.0], 1)):
            try:
                call()
            except _quivel.QuivelError as e:
                assert e.code == "QUIVEL-PY999" and e.args == ({NUMPY_MISSING!r},), e.args
            else:
                raise AssertionError("no error")
        txn.rollback()
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert out.stdout.strip() == "ok", out.stderr
