"""The enumerations (ThreadMode and the three of `types`) and the value records of `types`."""

import inspect
import struct

import pytest

import _quivel

t = _quivel.types
ThreadMode = _quivel.database.ThreadMode

ENUMS = [
    # class, qualified name, variants in number order
    (ThreadMode, "database.ThreadMode", ["MULTI", "SINGLE"]),
    (t.StorageMode, "types.StorageMode", ["DISK", "IN_MEMORY"]),
    (t.Metric, "types.Metric", ["COSINE", "L2", "INNER_PRODUCT"]),
    (t.TxnMode, "types.TxnMode", ["READ_ONLY", "READ_WRITE"]),
]
VARIANTS = [(cls, name, number) for cls, _, names in ENUMS for number, name in enumerate(names)]


@pytest.mark.parametrize("cls, name, number", VARIANTS)
def test_enum_variant_repr_hash_and_fresh_instances(cls, name, number):
    a, b = getattr(cls, name), getattr(cls, name)
    assert repr(a) == f"{cls.__qualname__}.{name}"
    assert hash(a) == number + 1
    assert type(a) is cls
    assert a is not b
    assert a == b and not (a != b)
    for op in ("<", "<=", ">", ">="):
        assert eval(f"a {op} b") is False
    assert a != number and not (a == number)
    with pytest.raises(TypeError):
        a < number  # noqa: B015


@pytest.mark.parametrize("cls, qualified, names", ENUMS)
def test_enum_class_has_no_constructor_and_nothing_beyond_variants(cls, qualified, names):
    with pytest.raises(TypeError, match=rf"^cannot create '{qualified}' instances$"):
        cls()
    with pytest.raises(TypeError):
        cls(0)
    members = [n for n in vars(cls) if not n.startswith("__")]
    assert members == names
    first = getattr(cls, names[0])
    for attribute in ("name", "value"):
        assert not hasattr(first, attribute)
    with pytest.raises(TypeError):
        int(first)


@pytest.mark.parametrize("cls, qualified, names", ENUMS)
def test_distinct_variants_differ_and_never_order(cls, qualified, names):
    a, b = getattr(cls, names[0]), getattr(cls, names[1])
    assert a != b and not (a == b)
    for x, y in ((a, b), (b, a)):
        assert not (x < y) and not (x <= y) and not (x > y) and not (x >= y)


def test_enum_classes_do_not_compare_across_each_other():
    assert t.Metric.L2 != t.TxnMode.READ_WRITE
    assert not (t.Metric.L2 == t.TxnMode.READ_WRITE)
    with pytest.raises(TypeError):
        t.Metric.L2 < t.TxnMode.READ_WRITE  # noqa: B015
    assert {t.Metric.L2, t.Metric.L2} == {t.Metric.L2}


def test_thread_mode_docstring():
    assert ThreadMode.__doc__ == "Python-selectable access mode for an embedded-local database."
    assert ThreadMode.MULTI == ThreadMode.MULTI
    assert (hash(ThreadMode.MULTI), hash(ThreadMode.SINGLE)) == (1, 2)
    assert repr(ThreadMode.SINGLE) == "ThreadMode.SINGLE"
    assert (ThreadMode.MULTI < ThreadMode.SINGLE) is False


SIGNATURES = [
    (t.HnswConfig, "(dim, m=16, ef_construction=200, metric=None)"),
    (t.EmbeddedConfig, "(memory_limit_bytes=None)"),
    (t.DatabaseOptions, "(path=None, storage_mode=None, memory_limit_bytes=None, enable_metrics=False)"),
    (t.SearchResult, "(key, score, metadata=None, vector=None)"),
    (t.MemoryStats, "(total_bytes, used_bytes)"),
    (t.HnswStats, "(node_count=0, deleted_count=0, level_distribution=..., memory_bytes=0, avg_edges_per_node=0.0)"),
]


@pytest.mark.parametrize("cls, signature", SIGNATURES)
def test_record_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature
    names = [part.split("=")[0] for part in signature[1:-1].split(", ")]
    assert list(inspect.signature(cls).parameters) == names


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


DEFAULTS = [
    # construction, attribute, value read back
    (lambda: t.HnswConfig(128), "dim", 128),
    (lambda: t.HnswConfig(128), "m", 16),
    (lambda: t.HnswConfig(128), "ef_construction", 200),
    (lambda: t.HnswConfig(128), "metric", t.Metric.COSINE),
    (lambda: t.HnswConfig(128, metric=None), "metric", t.Metric.COSINE),
    (lambda: t.HnswConfig(4, 8, 32, t.Metric.L2), "metric", t.Metric.L2),
    (lambda: t.HnswConfig(0, 1), "m", 1),
    (lambda: t.HnswConfig(dim=3, ef_construction=7), "ef_construction", 7),
    (lambda: t.EmbeddedConfig(), "memory_limit_bytes", None),
    (lambda: t.EmbeddedConfig(1024), "memory_limit_bytes", 1024),
    (lambda: t.EmbeddedConfig(memory_limit_bytes=None), "memory_limit_bytes", None),
    (lambda: t.DatabaseOptions(), "path", None),
    (lambda: t.DatabaseOptions(), "storage_mode", t.StorageMode.IN_MEMORY),
    (lambda: t.DatabaseOptions(storage_mode=None), "storage_mode", t.StorageMode.IN_MEMORY),
    (lambda: t.DatabaseOptions(storage_mode=t.StorageMode.DISK), "storage_mode", t.StorageMode.DISK),
    (lambda: t.DatabaseOptions(), "memory_limit_bytes", None),
    (lambda: t.DatabaseOptions(), "enable_metrics", False),
    (lambda: t.DatabaseOptions("db", enable_metrics=True), "path", "db"),
    (lambda: t.SearchResult(b"k", 0.1), "score", f32(0.1)),
    (lambda: t.SearchResult(b"k", 1), "score", 1.0),
    (lambda: t.SearchResult([1, 2], 0.5), "key", b"\x01\x02"),
    (lambda: t.SearchResult(bytearray(b"ab"), 0.5), "key", b"ab"),
    (lambda: t.SearchResult(b"k", 0.5), "metadata", None),
    (lambda: t.SearchResult(b"k", 0.5, [3]), "metadata", b"\x03"),
    (lambda: t.SearchResult(b"k", 0.5), "vector", None),
    (lambda: t.MemoryStats(100, 30), "free_bytes", 70),
    (lambda: t.MemoryStats(10, 30), "free_bytes", 0),
    (lambda: t.MemoryStats(2**64 - 1, 0), "total_bytes", 2**64 - 1),
    (lambda: t.HnswStats(), "node_count", 0),
    (lambda: t.HnswStats(), "level_distribution", []),
    (lambda: t.HnswStats(), "avg_edges_per_node", 0.0),
    (lambda: t.HnswStats(level_distribution=(1, 2)), "level_distribution", [1, 2]),
    (lambda: t.HnswStats(avg_edges_per_node=3), "avg_edges_per_node", 3.0),
]


@pytest.mark.parametrize("make, attribute, value", DEFAULTS)
def test_record_values(make, attribute, value):
    got = getattr(make(), attribute)
    assert got == value
    assert type(got) is type(value)


CONSTRUCTOR_REFUSALS = [
    (lambda: t.HnswConfig(), TypeError),
    (lambda: t.HnswConfig(None), TypeError),
    (lambda: t.HnswConfig(-1), OverflowError),
    (lambda: t.HnswConfig(1.5), TypeError),
    (lambda: t.HnswConfig(1, None), TypeError),
    (lambda: t.HnswConfig(1, ef_construction=None), TypeError),
    (lambda: t.HnswConfig(1, metric=0), TypeError),
    (lambda: t.HnswConfig(1, metric=t.StorageMode.DISK), TypeError),
    (lambda: t.HnswConfig("a", -1), TypeError),  # the first argument fails first
    (lambda: t.HnswConfig(1, 2, 3, None, 5), TypeError),
    (lambda: t.EmbeddedConfig(-1), OverflowError),
    (lambda: t.DatabaseOptions(enable_metrics=1), TypeError),
    (lambda: t.DatabaseOptions(enable_metrics=None), TypeError),
    (lambda: t.DatabaseOptions(path=b"x"), TypeError),
    (lambda: t.SearchResult("k", 0.5), TypeError),
    (lambda: t.SearchResult([256], 0.5), OverflowError),
    (lambda: t.SearchResult(b"k", "x"), TypeError),
    (lambda: t.SearchResult(b"k"), TypeError),
    (lambda: t.MemoryStats(1), TypeError),
    (lambda: t.MemoryStats(-1, 0), OverflowError),
    (lambda: t.HnswStats(node_count=-1), OverflowError),
    (lambda: t.HnswStats(node_count=None), TypeError),
    (lambda: t.HnswStats(level_distribution=None), TypeError),
    (lambda: t.HnswStats(level_distribution="12"), TypeError),
    (lambda: t.HnswStats(level_distribution=[1, -1]), OverflowError),
    (lambda: t.HnswStats(avg_edges_per_node=None), TypeError),
    (lambda: t.SearchStats(), TypeError),
]


@pytest.mark.parametrize("make, cls", CONSTRUCTOR_REFUSALS)
def test_constructor_refusals_are_plain_argument_errors(make, cls):
    with pytest.raises(cls) as excinfo:
        make()
    assert type(excinfo.value) is cls
    assert not hasattr(excinfo.value, "code")


def test_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="ef_construction"):
        t.HnswConfig(1, ef_construction="x")
    with pytest.raises(TypeError, match="enable_metrics"):
        t.DatabaseOptions(enable_metrics=1)


def test_search_stats_has_no_constructor():
    with pytest.raises(TypeError, match=r"^cannot create 'types.SearchStats' instances$"):
        t.SearchStats()


ASSIGNMENTS = [
    # construction, attribute, accepted value, value read back
    (lambda: t.HnswConfig(1), "dim", 7, 7),
    (lambda: t.HnswConfig(1), "metric", t.Metric.INNER_PRODUCT, t.Metric.INNER_PRODUCT),
    (lambda: t.EmbeddedConfig(5), "memory_limit_bytes", None, None),
    (lambda: t.DatabaseOptions(), "path", "x.quivel", "x.quivel"),
    (lambda: t.DatabaseOptions(), "storage_mode", t.StorageMode.DISK, t.StorageMode.DISK),
    (lambda: t.DatabaseOptions(), "enable_metrics", True, True),
    (lambda: t.SearchResult(b"k", 0.5), "key", [7], b"\x07"),
    (lambda: t.SearchResult(b"k", 0.5), "score", 0.1, f32(0.1)),
    (lambda: t.SearchResult(b"k", 0.5, b"m"), "metadata", None, None),
    (lambda: t.MemoryStats(1, 1), "free_bytes", 99, 99),
    (lambda: t.HnswStats(), "level_distribution", [4, 5], [4, 5]),
    (lambda: t.HnswStats(), "avg_edges_per_node", 2, 2.0),
]


@pytest.mark.parametrize("make, attribute, value, read", ASSIGNMENTS)
def test_assignments(make, attribute, value, read):
    record = make()
    setattr(record, attribute, value)
    assert getattr(record, attribute) == read


ASSIGNMENT_REFUSALS = [
    # construction, attribute, refused value, error
    (lambda: t.HnswConfig(1), "metric", None, TypeError),
    (lambda: t.HnswConfig(1), "m", None, TypeError),
    (lambda: t.HnswConfig(1), "dim", -1, OverflowError),
    (lambda: t.DatabaseOptions(), "storage_mode", None, TypeError),
    (lambda: t.DatabaseOptions(), "enable_metrics", 1, TypeError),
    (lambda: t.DatabaseOptions(), "path", 1, TypeError),
    (lambda: t.EmbeddedConfig(), "memory_limit_bytes", -1, OverflowError),
    (lambda: t.SearchResult(b"k", 0.5), "key", "x", TypeError),
    (lambda: t.SearchResult(b"k", 0.5), "key", [256], OverflowError),
    (lambda: t.SearchResult(b"k", 0.5), "score", None, TypeError),
    (lambda: t.SearchResult(b"k", 0.5), "vector", [1.0], AttributeError),
    (lambda: t.HnswStats(), "level_distribution", "12", TypeError),
    (lambda: t.MemoryStats(1, 0), "used_bytes", -5, OverflowError),
]


@pytest.mark.parametrize("make, attribute, value, cls", ASSIGNMENT_REFUSALS)
def test_failed_assignment_changes_nothing(make, attribute, value, cls):
    record = make()
    before = getattr(record, attribute)
    with pytest.raises(cls) as excinfo:
        setattr(record, attribute, value)
    assert not hasattr(excinfo.value, "code")
    assert getattr(record, attribute) == before


SETTABLE = [
    (t.HnswConfig(1), ["dim", "m", "ef_construction", "metric"]),
    (t.EmbeddedConfig(), ["memory_limit_bytes"]),
    (t.DatabaseOptions(), ["path", "storage_mode", "memory_limit_bytes", "enable_metrics"]),
    (t.SearchResult(b"k", 0.5), ["key", "score", "metadata"]),
    (t.MemoryStats(1, 0), ["total_bytes", "used_bytes", "free_bytes"]),
    (t.HnswStats(), ["node_count", "deleted_count", "level_distribution", "memory_bytes", "avg_edges_per_node"]),
]


@pytest.mark.parametrize("record, attributes", SETTABLE)
def test_deleting_a_property_is_refused(record, attributes):
    for attribute in attributes:
        with pytest.raises(AttributeError, match=r"^property has no deleter$"):
            delattr(record, attribute)


def test_free_bytes_is_stored_not_derived():
    stats = t.MemoryStats(100, 30)
    stats.used_bytes = 90
    stats.total_bytes = 1
    assert stats.free_bytes == 70
    stats.free_bytes = 5
    assert (stats.total_bytes, stats.used_bytes, stats.free_bytes) == (1, 90, 5)


def test_reads_are_copies():
    stats = t.HnswStats(level_distribution=[1])
    stats.level_distribution.append(2)
    assert stats.level_distribution == [1]
    config = t.HnswConfig(1, metric=t.Metric.L2)
    assert config.metric is not config.metric
    assert config.metric == t.Metric.L2
    assert config.metric is not t.Metric.L2
    options = t.DatabaseOptions()
    assert options.storage_mode is not options.storage_mode


def test_search_result_keeps_the_vector_object():
    vector = [0.5, 1.5]
    result = t.SearchResult(b"k", 0.5, None, vector)
    assert result.vector is vector
    assert t.SearchResult.vector.__doc__ == (
        "ベクトルデータ（`return_vectors=True` の場合のみ設定）\nNumPy ndarray[float32] または None"
    )


def test_records_keep_python_default_equality_and_repr():
    a, b = t.HnswConfig(1), t.HnswConfig(1)
    assert a != b
    assert a == a
    assert repr(a).startswith("<types.HnswConfig object at ")
    hash(a)


def test_search_result_in_a_cycle_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    result = t.SearchResult(b"k", 0.5, None, holder)
    holder.result = result
    ref = weakref.ref(holder)
    del holder, result
    gc.collect()
    assert ref() is None
