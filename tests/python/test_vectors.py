"""Vector methods of Transaction: float32 vectors stored with a metric and metadata under byte keys,
read back as NumPy arrays (zero-copy or copied) and ranked by an exact similarity scan."""

import gc
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode
Metric = _quivel.types.Metric
QuivelError = _quivel.QuivelError

NUMPY_MISSING = "NumPy が見つかりません。`pip install numpy` を実行してください"


def f32(*values):
    return np.array(values, dtype=np.float32)


@pytest.fixture
def txn(db):
    t = db.begin(TxnMode.READ_WRITE)
    yield t
    if t.status["state"] == "active":
        t.rollback()


def test_upsert_then_get_in_both_return_forms(txn):
    txn.upsert_vector(b"a", b"meta", f32(1, 2, 3), Metric.L2)
    zero = txn.get_vector(b"a", Metric.L2)
    copied = txn.get_vector(key=b"a", metric=Metric.L2, zero_copy_return=False)
    for array in (zero, copied):
        assert array.dtype == np.float32 and array.ndim == 1 and array.flags.writeable
        assert array.tolist() == [1, 2, 3]
    assert zero.base is not None and not isinstance(zero.base, np.ndarray)
    assert copied.base is None
    zero[0] = 9  # the caller's own memory: the store is unchanged
    assert txn.get_vector(b"a", Metric.L2).tolist() == [1, 2, 3]


def test_get_vector_of_another_metric_names_the_requested_one(txn):
    txn.upsert_vector(b"a", None, f32(1, 0), Metric.L2)
    with pytest.raises(QuivelError) as excinfo:
        txn.get_vector(b"a", Metric.COSINE)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "unsupported metric: cosine")


@pytest.mark.parametrize("key, text", [(b"", "Vector not found for key (len=0): 0x"),
                                       (b"ab", "Vector not found for key (len=2): 0x6162"),
                                       (b"\xff\x0a", "Vector not found for key (len=2): 0xff0a")])
def test_get_vector_of_an_absent_key_raises_key_error_in_lower_case_hex(txn, key, text):
    with pytest.raises(KeyError) as excinfo:
        txn.get_vector(key, Metric.L2)
    assert excinfo.value.args == (text,)
    assert not hasattr(excinfo.value, "code")


def test_key_and_keys_argument_forms(txn):
    txn.upsert_vector(b"a", None, f32(1, 0), Metric.L2)
    with pytest.raises(TypeError, match="keys"):
        txn.get_vectors(b"a", Metric.L2)
    with pytest.raises(TypeError, match="key"):
        txn.get_vector(bytearray(b"a"), Metric.L2)
    with pytest.raises(TypeError):
        txn.get_vector("a", Metric.L2)
    with pytest.raises(TypeError):
        txn.get_vectors(["a"], Metric.L2)
    with pytest.raises(TypeError):
        txn.get_vectors("a", Metric.L2)
    with pytest.raises(OverflowError):
        txn.get_vectors([[256]], Metric.L2)
    with pytest.raises(TypeError, match="metric"):
        txn.get_vector(b"a", "l2")
    found = txn.get_vectors([bytearray(b"a"), [97], (97,)], Metric.L2)
    assert [v.tolist() for v in found] == [[1, 0]] * 3


def test_get_vectors_keeps_key_order_and_repeats(txn):
    assert txn.get_vectors([], Metric.L2) == []
    txn.upsert_vector(b"a", None, f32(1, 2), Metric.L2)
    found = txn.get_vectors([b"a", b"zz", b"a"], Metric.L2, False)
    assert found[0].tolist() == [1, 2] and found[1] is None and found[2].tolist() == [1, 2]


@pytest.mark.parametrize("call", [
    lambda t: t.get_vector(b"a", Metric.L2, None),
    lambda t: t.get_vectors([b"a"], Metric.L2, zero_copy_return=None),
    lambda t: t.search_similar(f32(1, 0), Metric.L2, 1, return_vectors=None),
    lambda t: t.search_similar(f32(1, 0), Metric.L2, 1, zero_copy_return=None),
    lambda t: t.search_similar(f32(1, 0), Metric.L2, "1"),
    lambda t: t.search_similar(f32(1, 0), Metric.L2, 1, filter_keys="a"),
    lambda t: t.upsert_vector(b"a", None, f32(1, 0)),
    lambda t: t.get_vector(b"a", Metric.L2, nope=True),
])
def test_wrong_arguments_raise_type_error(txn, call):
    with pytest.raises(TypeError):
        call(txn)


@pytest.mark.parametrize("k", [-1, 2**64])
def test_k_outside_64_bits_overflows(txn, k):
    with pytest.raises(OverflowError):
        txn.search_similar(f32(1, 0), Metric.L2, k)


def test_search_ranks_best_first_with_metadata_and_vectors(txn):
    txn.upsert_vector(b"far", b"", f32(5, 0), Metric.L2)
    txn.upsert_vector(b"near", b"n", f32(1, 0.5), Metric.L2)
    txn.upsert_vector(b"mid", b"m", f32(2, 0), Metric.L2)
    hits = txn.search_similar(f32(1, 0), Metric.L2, 2)
    assert [h.key for h in hits] == [b"near", b"mid"]
    assert hits[0].score == pytest.approx(-0.5) and hits[0].metadata == b"n" and hits[0].vector is None
    full = txn.search_similar(query=f32(1, 0), metric=Metric.L2, k=5, filter_keys=None, return_vectors=True)
    assert [h.key for h in full] == [b"near", b"mid", b"far"]
    assert full[2].metadata is None
    assert [h.vector.tolist() for h in full] == [[1, 0.5], [2, 0], [5, 0]]
    copied = txn.search_similar(f32(1, 0), Metric.L2, 1, None, True, False)
    assert copied[0].vector.base is None and copied[0].vector.tolist() == [1, 0.5]


def test_search_edges_of_k_and_filters(txn):
    txn.upsert_vector(b"a", None, f32(1, 0), Metric.L2)
    assert txn.search_similar(f32(1, 0), Metric.L2, 0) == []
    assert txn.search_similar(f32(1, 0), Metric.L2, 5, filter_keys=[]) == []
    twice = txn.search_similar(f32(1, 0), Metric.L2, 5, filter_keys=[b"a", b"a", b"missing"])
    assert [(h.key, h.score) for h in twice] == [(b"a", 0.0), (b"a", 0.0)]


def test_query_conversion(txn):
    txn.upsert_vector(b"a", None, f32(1, 0), Metric.COSINE)
    assert [h.key for h in txn.search_similar(np.array([1.0, 0.0]), Metric.COSINE, 1)] == [b"a"]
    with pytest.raises(AttributeError):
        txn.search_similar([1.0, 0.0], Metric.COSINE, 1)
    with pytest.raises(TypeError):
        txn.search_similar(np.zeros((2, 2), dtype=np.float32), Metric.COSINE, 1)
    with pytest.raises(AttributeError):
        txn.upsert_vector(b"b", None, [1.0, 0.0], Metric.COSINE)


@pytest.mark.parametrize("make", [
    lambda base: base[::2],
    lambda base: base.astype(np.float64),
    lambda base: base.astype(">f4"),
    lambda base: np.frombuffer(b"\0" + base.tobytes(), dtype=np.float32, offset=1),
    lambda base: np.frombuffer(base.tobytes(), dtype=np.float32),  # read-only, read in place
    lambda base: base[::-1],
])
def test_other_layouts_store_what_their_contiguous_float32_copy_stores(txn, make):
    base = np.arange(1, 9, dtype=np.float32) / 3
    given = make(base)
    expected = np.ascontiguousarray(given, dtype=np.float32)
    txn.upsert_vector(b"v", None, given, Metric.L2)
    stored = txn.get_vector(b"v", Metric.L2)
    assert stored.tobytes() == expected.tobytes()
    assert txn.search_similar(given, Metric.L2, 1)[0].score == 0.0


def test_empty_vector_and_empty_metadata(txn):
    with pytest.raises(QuivelError) as excinfo:
        txn.upsert_vector(b"e", None, np.zeros(0, dtype=np.float32), Metric.L2)
    assert excinfo.value.code == "QUIVEL-PY999"
    assert "invalid format" in str(excinfo.value) and "vector cannot be empty" in str(excinfo.value)
    txn.upsert_vector(b"m", b"", f32(1), Metric.L2)
    txn.upsert_vector(b"n", bytearray(b"x"), f32(2), Metric.L2)
    with pytest.raises(TypeError):
        txn.upsert_vector(b"s", "text", f32(1), Metric.L2)
    hits = txn.search_similar(f32(1), Metric.L2, 2)
    assert [(h.key, h.metadata) for h in hits] == [(b"m", None), (b"n", b"x")]


def test_mixed_metrics_fail_unfiltered_searches(txn):
    txn.upsert_vector(b"l", None, f32(1, 0), Metric.L2)
    txn.upsert_vector(b"c", None, f32(1, 0), Metric.COSINE)
    for metric, name in ((Metric.L2, "l2"), (Metric.COSINE, "cosine")):
        with pytest.raises(QuivelError, match=f"unsupported metric: {name}"):
            txn.search_similar(f32(1, 0), metric, 5)
    assert [h.key for h in txn.search_similar(f32(1, 0), Metric.L2, 5, filter_keys=[b"l"])] == [b"l"]


def test_keys_overwritten_or_deleted_through_kv(txn):
    txn.upsert_vector(b"a", None, f32(1, 0), Metric.L2)
    txn.upsert_vector(b"b", None, f32(1, 0), Metric.L2)
    txn.delete(b"a")
    assert [h.key for h in txn.search_similar(f32(1, 0), Metric.L2, 5)] == [b"b"]
    txn.put(b"b", b"short")
    with pytest.raises(QuivelError) as excinfo:
        txn.search_similar(f32(1, 0), Metric.L2, 5)
    assert "invalid format" in str(excinfo.value) and "vector entry too short" in str(excinfo.value)


def test_dimension_mismatch_names_stored_count_then_query_length(txn):
    txn.upsert_vector(b"a", None, f32(1, 0), Metric.L2)
    txn.upsert_vector(b"b", None, f32(1, 0, 0), Metric.L2)
    with pytest.raises(QuivelError) as excinfo:
        txn.search_similar(f32(1, 0), Metric.L2, 5)
    assert str(excinfo.value) == "dimension mismatch: expected 3, got 2"


def test_upsert_in_a_read_only_transaction(db):
    read_only = db.begin()
    with pytest.raises(QuivelError) as excinfo:
        read_only.upsert_vector(b"a", None, f32(1), Metric.L2)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY103", "transaction is read-only")


def test_vectors_commit_and_roll_back_with_the_transaction(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.upsert_vector(b"kept", None, f32(1, 2), Metric.L2)
    txn.commit()
    txn = db.begin(TxnMode.READ_WRITE)
    txn.upsert_vector(b"dropped", None, f32(3, 4), Metric.L2)
    txn.rollback()
    reader = db.begin()
    assert reader.get_vector(b"kept", Metric.L2).tolist() == [1, 2]
    assert [h.key for h in reader.search_similar(f32(1, 2), Metric.L2, 5)] == [b"kept"]
    # The vector's key is a plain key of the store too.
    assert reader.get(b"kept") is not None


def test_zero_copy_arrays_outlive_commit_rollback_and_the_transaction(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.upsert_vector(b"a", b"m", f32(1, 2, 3), Metric.L2)
    one = txn.get_vector(b"a", Metric.L2)
    many = txn.get_vectors([b"a"], Metric.L2)[0]
    hit = txn.search_similar(f32(1, 2, 3), Metric.L2, 1, return_vectors=True)[0].vector
    txn.commit()
    del txn
    gc.collect()
    for array in (one, many, hit):
        assert array.tolist() == [1, 2, 3]
    other = db.begin(TxnMode.READ_WRITE)
    kept = other.get_vector(b"a", Metric.L2)
    other.rollback()
    del other
    gc.collect()
    assert kept.tolist() == [1, 2, 3]


def test_a_nan_vector_ranks_after_every_number(txn):
    txn.upsert_vector(b"a", None, f32(math.nan, 0), Metric.L2)
    txn.upsert_vector(b"b", None, f32(1, 0), Metric.L2)
    hits = txn.search_similar(f32(1, 0), Metric.L2, 2)
    assert [h.key for h in hits] == [b"b", b"a"]
    assert math.isnan(hits[1].score)
    assert math.isnan(txn.get_vector(b"a", Metric.L2)[0])


def test_ended_transactions_refuse_after_the_numpy_check(db):
    txn = db.begin(TxnMode.READ_WRITE)
    txn.rollback()
    for call in (lambda: txn.get_vector(b"a", Metric.L2), lambda: txn.get_vectors([b"a"], Metric.L2),
                 lambda: txn.upsert_vector(b"a", None, f32(1), Metric.L2),
                 lambda: txn.search_similar(f32(1), Metric.L2, 1)):
        with pytest.raises(QuivelError) as excinfo:
            call()
        assert_coded(excinfo, QuivelError, "QUIVEL-PY999", "transaction is closed")


def test_docstrings_and_signatures():
    Transaction = _quivel.transaction.Transaction
    assert Transaction.get_vector.__doc__ == (
        "ベクトルを取得する\n\n# Arguments\n* `key` - ベクトルのキー\n"
        "* `metric` - メトリック（保存時と一致する必要がある）\n"
        "* `zero_copy_return` - True の場合、所有権移譲によるゼロコピー返却\n\n"
        "# Returns\nNumPy ndarray (float32)\n\n# Raises\nKeyError: キーが存在しない場合")
    assert Transaction.search_similar.__text_signature__ == (
        "($self, query, metric, k, filter_keys=None, return_vectors=False, zero_copy_return=True)")
    assert Transaction.upsert_vector.__text_signature__ == "($self, key, metadata, vector, metric)"
    assert Transaction.get_vectors.__text_signature__ == "($self, keys, metric, zero_copy_return=True)"


def test_without_numpy_every_vector_method_raises_the_numpy_error_first():
    script = textwrap.dedent(f"""
        import sys
        sys.modules["numpy"] = None
        import _quivel
        Metric = _quivel.types.Metric
        db = _quivel.database.Database.new()
        txn = db.begin()
        txn.rollback()
        calls = [
            lambda: txn.get_vector(b"a", Metric.L2),
            lambda: txn.get_vectors([b"a"], Metric.L2),
            lambda: txn.upsert_vector(b"a", None, [1.0], Metric.L2),
            lambda: txn.search_similar([1.0], Metric.L2, 1),
        ]
        for call in calls:
            try:
                call()
            except _quivel.QuivelError as e:
                assert e.code == "QUIVEL-PY999" and e.args == ({NUMPY_MISSING!r},), e.args
            else:
                raise AssertionError("no error")
        db.close()
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"


def test_threads_share_one_transaction_and_all_finish(db):
    import threading

    txn = db.begin(TxnMode.READ_WRITE)
    rng = np.random.default_rng(7)
    for i in range(300):
        txn.upsert_vector(b"v%03d" % i, None, rng.random(16, dtype=np.float32), Metric.INNER_PRODUCT)
    query = rng.random(16, dtype=np.float32)
    expected = [h.key for h in txn.search_similar(query, Metric.INNER_PRODUCT, 5)]
    seen, failures = [], []

    def work():
        try:
            for _ in range(50):
                hits = txn.search_similar(query, Metric.INNER_PRODUCT, 5, return_vectors=True)
                seen.append([h.key for h in hits])
                txn.get_vectors([hits[0].key], Metric.INNER_PRODUCT)
        except BaseException as e:  # reported below, on the main thread
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert seen == [expected] * 200
    txn.rollback()
