"""Named HNSW indexes beside hnswlib and faiss (IndexHNSWFlat) on the same vectors, one thread each.

100,000 float32 vectors of dimension 128, drawn uniform and clustered, indexed with m 16 and
ef_construction 200: quivel by create_hnsw_index, one upsert_to_hnsw_batch and a commit. 1,000
held-out queries with k 10 at ef 16 to 256, one call per query, give recall@10 against the exact
NumPy answer and queries per second. Printed per data set: build seconds and the build-time ratio
to each peer (above 1: quivel builds faster), then per ef the recall and QPS of each, and at the
smallest ef where each reaches recall@10 of 0.95 the QPS ratio to each peer (above 1: quivel is
faster).
"""

import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

import _quivel

try:
    import faiss
    import hnswlib
except ImportError as missing:  # bench-only dependencies, see requirements-dev.txt
    sys.exit(f"hnsw_peer_bench needs hnswlib and faiss-cpu: {missing}")

N = 100_000
DIM = 128
QUERIES = 1_000
K = 10
M = 16
EF_CONSTRUCTION = 200
EFS = (16, 32, 64, 128, 256)
TARGET_RECALL = 0.95

Database = _quivel.database.Database
HnswConfig = _quivel.types.HnswConfig
Metric = _quivel.types.Metric
READ_WRITE = _quivel.types.TxnMode.READ_WRITE


def uniform(rng):
    return rng.random((N + QUERIES, DIM), dtype=np.float32)


def clustered(rng):
    centres = rng.random((100, DIM), dtype=np.float32)
    labels = rng.integers(0, len(centres), N + QUERIES)
    return (centres[labels] + rng.normal(0, 0.05, (N + QUERIES, DIM))).astype(np.float32)


def exact_neighbours(data, queries):
    """The ids of the K nearest by L2, computed in blocks of queries."""
    norms = (data * data).sum(axis=1)
    out = np.empty((len(queries), K), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100]
        dist = norms[None, :] - 2 * q @ data.T
        part = np.argpartition(dist, K, axis=1)[:, :K]
        order = np.take_along_axis(dist, part, axis=1).argsort(axis=1)
        out[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)])


class Quivel:
    name = "quivel"

    def build(self, data):
        self.db = Database.new()
        self.db.create_hnsw_index("bench", HnswConfig(DIM, m=M, ef_construction=EF_CONSTRUCTION, metric=Metric.L2))
        keys = [i.to_bytes(4, "big") for i in range(len(data))]
        txn = self.db.begin(READ_WRITE)
        txn.upsert_to_hnsw_batch("bench", keys, data)
        txn.commit()

    def search(self, queries, ef):
        search = self.db.search_hnsw
        return [[int.from_bytes(h.key, "big") for h in search("bench", q, K, ef)[0]] for q in queries]


class Hnswlib:
    name = "hnswlib"

    def build(self, data):
        self.index = hnswlib.Index(space="l2", dim=DIM)
        self.index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.set_num_threads(1)
        self.index.add_items(data, np.arange(len(data)), num_threads=1)

    def search(self, queries, ef):
        self.index.set_ef(ef)
        return [self.index.knn_query(q, k=K, num_threads=1)[0][0].tolist() for q in queries]


class Faiss:
    name = "faiss"

    def build(self, data):
        faiss.omp_set_num_threads(1)
        self.index = faiss.IndexHNSWFlat(DIM, M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(data)

    def search(self, queries, ef):
        self.index.hnsw.efSearch = ef
        return [self.index.search(q[None, :], K)[1][0].tolist() for q in queries]


def run(label, vectors):
    data, queries = vectors[:N], vectors[N:]
    truth = exact_neighbours(data, queries)
    engines = [Quivel(), Hnswlib(), Faiss()]
    build = {}
    for engine in engines:
        start = time.perf_counter()
        engine.build(data)
        build[engine.name] = time.perf_counter() - start
    print(f"== {label}: {N} x {DIM}, m {M}, ef_construction {EF_CONSTRUCTION}")
    for engine in engines:
        ratio = "" if engine.name == "quivel" else f"  (quivel build ratio {build[engine.name] / build['quivel']:.2f})"
        print(f"  build {engine.name:8s} {build[engine.name]:8.2f} s{ratio}")
    first = {}
    for ef in EFS:
        line = [f"  ef {ef:3d}"]
        for engine in engines:
            start = time.perf_counter()
            found = engine.search(queries, ef)
            qps = len(queries) / (time.perf_counter() - start)
            r = recall(found, truth)
            line.append(f"{engine.name} recall {r:.3f} qps {qps:9.0f}")
            if r >= TARGET_RECALL and engine.name not in first:
                first[engine.name] = (ef, qps)
        print("  |  ".join(line))
    if "quivel" not in first:
        print(f"  quivel never reaches recall@10 {TARGET_RECALL}")
        return
    ef, qps = first["quivel"]
    for peer in ("hnswlib", "faiss"):
        if peer in first:
            print(f"  at recall@10 >= {TARGET_RECALL}: quivel ef {ef} vs {peer} ef {first[peer][0]}: "
                  f"QPS ratio {qps / first[peer][1]:.2f}")
        else:
            print(f"  {peer} never reaches recall@10 {TARGET_RECALL}")


def main():
    rng = np.random.default_rng(42)
    run("uniform", uniform(rng))
    run("clustered", clustered(rng))


if __name__ == "__main__":
    main()
