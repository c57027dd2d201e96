"""HNSW indexes of quivel, through the named-index API and through SQL, beside hnswlib, faiss
(IndexHNSWFlat) and usearch on the same vectors, one thread each (OMP_NUM_THREADS=1, faiss's
omp_set_num_threads(1), hnswlib's and usearch's threads=1; quivel builds and searches on the
calling thread).

Data sets, generated with a fixed seed each: 100,000 vectors of dimension 128 and 20,000 of
dimension 768, each with 1,000 held-out queries, float32, drawn around 100 uniform centres with a
normal spread of 0.05 (`--uniform` adds 100,000 x 128 drawn uniform). Every graph has m
(connectivity) 16 and ef_construction (expansion_add) 200 and uses the squared L2 distance; k 10.

Roads, each one query a call:
  quivel search_hnsw  create_hnsw_index, one upsert_to_hnsw_batch in one READ_WRITE transaction,
                      commit; Database.search_hnsw(name, query, 10, ef)
  quivel SQL          CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(dim, L2)), the rows loaded
                      by multi-row INSERTs in one transaction, then CREATE INDEX vi ON v (e) USING
                      hnsw WITH (m = 16, ef_construction = 200, ef_search = ef); a prepared
                      SELECT id FROM v ORDER BY vector_distance(e, ?, 'l2') LIMIT 10, the query
                      bound as its NumPy row
  hnswlib             Index("l2"), add_items(num_threads=1), set_ef, knn_query(num_threads=1)
  faiss               IndexHNSWFlat, hnsw.efConstruction, add, hnsw.efSearch, search
  usearch             Index(metric "l2sq", dtype "f32"), add(threads=1), expansion_search,
                      search(threads=1)
SQL sets a search's ef only by the index's ef_search option (there is no session setting, no
function argument and no ALTER INDEX), so before each ef the bench drops vi and creates it again;
only the queries are timed. The named index's keys are the row ids the table gives its rows in
insertion order (row i gets i + 1, 8 bytes big-endian, as SQL keys its graph): a node's level is
drawn from its key, so both builds make the same graph, and the SQL road must return the same ids
as search_hnsw at the same ef for every query (as sets: SQL orders its rows by distances it
computes again, which may swap near-ties). The bench checks that on every query at every ef and
exits with status 1 after printing everything if they differ. Peers are compared by recall only.

Search: ef 10, 16, 24, 32, 48, 64, 96, 128, 192, 256 and 400; for each ef every road first answers
20 queries untimed (the SQL road's first query after CREATE INDEX loads the graph), then 3 rounds
each run every road over all queries, the order rotating by one each round; printed are recall@10
against the exact NumPy answer and the median QPS of the rounds. At recall@10 0.95 and 0.99 each
road's QPS is read at equal recall: interpolated linearly in recall between the two sweep points
around the target (the QPS of ef 10 where that already reaches it; "not reached" where ef 400 does
not), and the ratios are printed: search_hnsw / each peer, the SQL road / search_hnsw and the SQL
road / each peer (above 1: the first is faster).

Build and memory: each engine's index is built in a fresh child process of its own (this file run
with --child), 3 rounds with the engines' order rotating; a child makes the data (and, for the SQL
road, loads the table) first, gives the heap it freed back (malloc_trim), then resets its peak RSS
(bench_child.reset_peak) and times the build: search_hnsw's is create_hnsw_index +
upsert_to_hnsw_batch + commit, the SQL road's is CREATE INDEX over the stored rows. Printed are
the median seconds, CPU seconds over wall seconds (1.00: one thread), then after one query (CREATE
INDEX saves its graph to the store and lets go of it; the SQL road's first query loads it) the
median growth of the peak RSS (VmHWM) over the RSS before the build (the index memory the goal
reads) and the growth of the RSS still held once the heap freed meanwhile is given back, the build ratio (peer seconds / quivel seconds, above 1: quivel
builds faster) and index memory quivel / hnswlib. The search process builds every index once
more, untimed, and prints the median of its CREATE INDEX runs before each ef beside them.

One-row INSERT (the first data set only): beside v, indexed and holding the data set's rows, a
table w with the same rows and no index; 200 single-row INSERT INTO ... VALUES (?, ?)
statements into each, each its own auto-committed prepared statement (bind and execute timed),
alternating between the tables; printed are the median per statement and indexed / unindexed.

Goals, printed last, each figure with met or not met: search_hnsw at least hnswlib's QPS at recall
0.95 and 0.99 on both sets; the SQL road at least 0.8 of search_hnsw's QPS there; both quivel
builds at least 0.8 of hnswlib's build speed; the indexed one-row INSERT within 2x the unindexed
one; index memory at most 1.5x hnswlib's.

--quick shrinks the sets to 10,000 x 128 and 4,000 x 768 with one round; --rounds sets the rounds.
"""

import argparse
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from collections import namedtuple
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_child import HUNG_SECONDS, reset_peak  # noqa: E402

import _quivel  # noqa: E402

try:
    import faiss
    import hnswlib
    import usearch.index
except ImportError as missing:  # bench-only dependencies, see requirements-dev.txt
    sys.exit(f"hnsw_peer_bench needs hnswlib, faiss-cpu and usearch: {missing}")

K = 10
M = 16
EF_CONSTRUCTION = 200
EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 400)
TARGETS = (0.95, 0.99)
ROUNDS = 3
WARM_QUERIES = 20
INSERTS = 200
# A statement's text is at most 1 MiB: rows a loading INSERT takes, by the width of a row's text.
STATEMENT_BYTES = 600_000

DataSet = namedtuple("DataSet", "label kind n dim queries seed")
FULL_SETS = [
    DataSet("clustered 128", "clustered", 100_000, 128, 1_000, 42),
    DataSet("clustered 768", "clustered", 20_000, 768, 1_000, 43),
]
QUICK_SETS = [
    DataSet("clustered 128", "clustered", 10_000, 128, 1_000, 42),
    DataSet("clustered 768", "clustered", 4_000, 768, 500, 43),
]

Database = _quivel.database.Database
HnswConfig = _quivel.types.HnswConfig
Metric = _quivel.types.Metric
READ_WRITE = _quivel.types.TxnMode.READ_WRITE

KNN = "SELECT id FROM v ORDER BY vector_distance(e, ?, 'l2') LIMIT 10"


def uniform(rng, count, dim):
    return rng.random((count, dim), dtype=np.float32)


def clustered(rng, count, dim):
    centres = rng.random((100, dim), dtype=np.float32)
    labels = rng.integers(0, len(centres), count)
    return (centres[labels] + rng.normal(0, 0.05, (count, dim))).astype(np.float32)


def vectors_of(data_set):
    """The data set's indexed vectors and its held-out queries, the same in every process."""
    make = clustered if data_set.kind == "clustered" else uniform
    vectors = make(np.random.default_rng(data_set.seed), data_set.n + data_set.queries, data_set.dim)
    return vectors[:data_set.n], vectors[data_set.n:]


def exact_neighbours(data, queries):
    """The ids of the K nearest by L2, computed in blocks of queries."""
    norms = (data * data).sum(axis=1)
    out = np.empty((len(queries), K), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100]
        dist = norms[None, :] - 2 * q @ data.T
        nearest = np.argpartition(dist, K, axis=1)[:, :K]
        order = np.take_along_axis(dist, nearest, axis=1).argsort(axis=1)
        out[start:start + 100] = np.take_along_axis(nearest, order, axis=1)
    return out


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)])


def row_key(i):
    """The graph key of vector i: the row id SQL gives the table's row i, 8 bytes big-endian."""
    return (i + 1).to_bytes(8, "big")


def load_table(db, table, data):
    """CREATE TABLE and the rows (id i, vector i) by multi-row INSERTs in one transaction; row i
    gets row id i + 1."""
    db.execute_sql(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, e VECTOR({data.shape[1]}, L2))")
    per_statement = max(1, STATEMENT_BYTES // (data.shape[1] * 24))
    txn = db.begin(READ_WRITE)
    for start in range(0, len(data), per_statement):
        rows = data[start:start + per_statement]
        params = []
        for i, vector in enumerate(rows, start):
            params += (i, vector)
        txn.execute_sql(f"INSERT INTO {table} VALUES " + ", ".join(["(?, ?)"] * len(rows)), params)
    txn.commit()


class QuivelNamed:
    key = "named"
    name = "quivel search_hnsw"

    def load(self, data):
        self.db = Database.new()
        self.keys = [row_key(i) for i in range(len(data))]

    def build(self, data):
        self.db.create_hnsw_index("bench", HnswConfig(data.shape[1], m=M, ef_construction=EF_CONSTRUCTION,
                                                      metric=Metric.L2))
        txn = self.db.begin(READ_WRITE)
        txn.upsert_to_hnsw_batch("bench", self.keys, data)
        txn.commit()

    def set_ef(self, ef):
        self.ef = ef

    def search(self, queries):
        search, ef = self.db.search_hnsw, self.ef
        return [[int.from_bytes(h.key, "big") - 1 for h in search("bench", q, K, ef)[0]] for q in queries]


class QuivelSql:
    key = "sql"
    name = "quivel SQL"

    def __init__(self):
        self.ef = None
        self.rebuilds = []

    def load(self, data):
        self.db = Database.new()
        load_table(self.db, "v", data)

    def create_index(self, ef):
        self.db.execute_sql(f"CREATE INDEX vi ON v (e) USING hnsw WITH (m = {M}, "
                            f"ef_construction = {EF_CONSTRUCTION}, ef_search = {ef})")
        self.ef = ef

    def build(self, data):
        self.create_index(EFS[0])

    def set_ef(self, ef):
        if ef != self.ef:
            if self.ef is not None:
                self.db.execute_sql("DROP INDEX vi")
            start = time.perf_counter()
            self.create_index(ef)
            self.rebuilds.append(time.perf_counter() - start)
        self.statement = self.db.prepare(KNN)

    def search(self, queries):
        bind, execute = self.statement.bind, self.statement.execute
        found = []
        for q in queries:
            bind(1, q)
            found.append([row["id"] for row in execute()])
        return found


class Hnswlib:
    key = name = "hnswlib"

    def load(self, data):
        pass

    def build(self, data):
        self.index = hnswlib.Index(space="l2", dim=data.shape[1])
        self.index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION)
        self.index.set_num_threads(1)
        self.index.add_items(data, np.arange(len(data)), num_threads=1)

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def search(self, queries):
        query = self.index.knn_query
        return [query(q, k=K, num_threads=1)[0][0].tolist() for q in queries]


class Faiss:
    key = name = "faiss"

    def load(self, data):
        faiss.omp_set_num_threads(1)

    def build(self, data):
        self.index = faiss.IndexHNSWFlat(data.shape[1], M)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(data)

    def set_ef(self, ef):
        self.index.hnsw.efSearch = ef

    def search(self, queries):
        search = self.index.search
        return [search(q[None, :], K)[1][0].tolist() for q in queries]


class Usearch:
    key = name = "usearch"

    def load(self, data):
        self.ids = np.arange(len(data), dtype=np.uint64)

    def build(self, data):
        self.index = usearch.index.Index(ndim=data.shape[1], metric="l2sq", connectivity=M,
                                         expansion_add=EF_CONSTRUCTION, expansion_search=EFS[0], dtype="f32")
        self.index.add(self.ids, data, threads=1)

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def search(self, queries):
        search = self.index.search
        return [search(q, K, threads=1).keys.tolist() for q in queries]


ENGINES = {engine.key: engine for engine in (QuivelNamed, QuivelSql, Hnswlib, Faiss, Usearch)}


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def child(job):
    """One build in this fresh process: the data made (and loaded) first, then the build timed
    with its peak RSS growth; the figures as a JSON line."""
    data_set = DataSet(**job["data_set"])
    data, queries = vectors_of(data_set)
    engine = ENGINES[job["engine"]]()
    engine.load(data)
    gc.collect()
    # The heap that making and loading the data freed goes back first, so that the build cannot
    # grow into it unseen.
    ctypes.CDLL(None).malloc_trim(0)
    before = status_kib("VmRSS:")
    peak_reset = reset_peak()
    wall, cpu = time.perf_counter(), time.process_time()
    engine.build(data)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    # One query: the SQL road loads the graph CREATE INDEX saved only then.
    engine.set_ef(EFS[0])
    engine.search(queries[:1])
    peak = status_kib("VmHWM:")
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)  # what the build freed is not the index's
    held = status_kib("VmRSS:")
    print(json.dumps({"seconds": wall, "cpu": cpu, "peak": (peak - before) * 1024 if peak_reset else None,
                      "held": (held - before) * 1024}))


def child_build(data_set, engine):
    job = json.dumps({"data_set": data_set._asdict(), "engine": engine})
    try:
        done = subprocess.run([sys.executable, __file__, "--child", job], capture_output=True, text=True,
                              timeout=HUNG_SECONDS)
    except subprocess.TimeoutExpired:
        print(f"  the {engine} build child gave no answer in {HUNG_SECONDS} s")
        return None
    if done.returncode != 0:
        tail = (done.stderr.strip().splitlines() or ["no error output"])[-1][-500:]
        print(f"  the {engine} build child ended with status {done.returncode}: {tail}")
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def builds(data_set, rounds):
    """Per engine: median seconds, CPU / wall, median peak and held RSS growth, over `rounds`
    fresh processes, the engines' order rotating each round."""
    keys = list(ENGINES)
    runs = {key: [] for key in keys}
    for r in range(rounds):
        for key in keys[r % len(keys):] + keys[:r % len(keys)]:
            figures = child_build(data_set, key)
            if figures is not None:
                runs[key].append(figures)
    out = {}
    for key, figures in runs.items():
        if not figures:
            out[key] = None
            continue
        out[key] = {
            "seconds": statistics.median(f["seconds"] for f in figures),
            "cpu": statistics.median(f["cpu"] / f["seconds"] for f in figures),
            "peak": median_or_none([f["peak"] for f in figures]),
            "held": statistics.median(f["held"] for f in figures),
        }
    return out


def qps_at(curve, target):
    """QPS at recall `target`, linear in recall between the sweep points around it: curve is
    [(ef, recall, qps)] in ef order; None where no ef reaches it."""
    for i, (_, r, qps) in enumerate(curve):
        if r >= target:
            if i == 0:
                return qps
            _, r0, qps0 = curve[i - 1]
            if r0 >= r:
                return qps
            return qps0 + (qps - qps0) * (target - r0) / (r - r0)
    return None


def mib(n):
    return "       n/a" if n is None else f"{n / 2**20:10.1f}"


def ratio_text(value):
    return "n/a" if value is None else f"{value:.2f}"


def divide(a, b):
    return None if a is None or b is None else a / b


def sweep(engines, queries, truth, rounds):
    """Per engine [(ef, recall, median qps)], and the queries where the SQL road and search_hnsw
    found different ids (and those in another order only) per ef."""
    curves = {engine.key: [] for engine in engines}
    differ, reordered = {}, {}
    for ef in EFS:
        for engine in engines:
            engine.set_ef(ef)
            engine.search(queries[:WARM_QUERIES])
        rates = {engine.key: [] for engine in engines}
        answers = {}
        for r in range(rounds):
            for engine in engines[r % len(engines):] + engines[:r % len(engines)]:
                start = time.perf_counter()
                found = engine.search(queries)
                rates[engine.key].append(len(queries) / (time.perf_counter() - start))
                answers.setdefault(engine.key, found)
        for engine in engines:
            curves[engine.key].append((ef, recall(answers[engine.key], truth), statistics.median(rates[engine.key])))
        pairs = list(zip(answers["sql"], answers["named"]))
        differ[ef] = sum(set(a) != set(b) for a, b in pairs)
        reordered[ef] = sum(a != b and set(a) == set(b) for a, b in pairs)
    return curves, differ, reordered


def one_row_inserts(sql_engine, data, extra):
    """Median seconds of a one-row auto-committed INSERT into v (indexed) and into w (the same
    rows, no index), alternating."""
    db = sql_engine.db
    load_table(db, "w", data)
    statements = {table: db.prepare(f"INSERT INTO {table} VALUES (?, ?)") for table in ("v", "w")}
    times = {"v": [], "w": []}
    n = len(data)
    for j in range(INSERTS + 3):
        vector = extra[j % len(extra)]
        for table in (("v", "w") if j % 2 == 0 else ("w", "v")):
            statement = statements[table]
            start = time.perf_counter()
            statement.bind(1, n + j)
            statement.bind(2, vector)
            statement.execute()
            if j >= 3:  # the first few warm the statements
                times[table].append(time.perf_counter() - start)
    for table in ("v", "w"):
        count = db.execute_sql(f"SELECT count(*) AS n FROM {table}")[0]["n"]
        if count != n + INSERTS + 3:
            sys.exit(f"table {table} holds {count} rows, not {n + INSERTS + 3}")
    return statistics.median(times["v"]), statistics.median(times["w"])


def run(data_set, rounds, with_inserts):
    """Prints the data set's figures; returns those the goals read."""
    data, queries = vectors_of(data_set)
    truth = exact_neighbours(data, queries)
    print(f"== {data_set.label}: {data_set.n:,} x {data_set.dim}, {len(queries):,} queries, k {K}, m {M}, "
          f"ef_construction {EF_CONSTRUCTION}, {rounds} round{'s' if rounds > 1 else ''}", flush=True)

    built = builds(data_set, rounds)
    print(f"  build, each in a fresh process (median of {rounds})  seconds  cpu/wall  peak RSS +MiB  held RSS +MiB"
          "  (RSS after one query)")
    for key, engine in ENGINES.items():
        b = built[key]
        if b is None:
            print(f"  {engine.name:44s}  failed")
            continue
        what = {"named": " (upsert_to_hnsw_batch)", "sql": " (CREATE INDEX over stored rows)"}.get(key, "")
        print(f"  {engine.name + what:44s} {b['seconds']:8.2f}  {b['cpu']:8.2f}    {mib(b['peak'])}"
              f"     {mib(b['held'])}")
    seconds = {key: (b["seconds"] if b else None) for key, b in built.items()}
    peaks = {key: (b["peak"] if b else None) for key, b in built.items()}
    print("  build ratio, peer seconds / quivel seconds (above 1: quivel builds faster):")
    for peer in ("hnswlib", "faiss", "usearch"):
        print(f"    {peer:8s} search_hnsw build {ratio_text(divide(seconds[peer], seconds['named']))}"
              f"   CREATE INDEX {ratio_text(divide(seconds[peer], seconds['sql']))}")
    print(f"  index memory, quivel / hnswlib peak RSS growth: search_hnsw build "
          f"{ratio_text(divide(peaks['named'], peaks['hnswlib']))}   CREATE INDEX "
          f"{ratio_text(divide(peaks['sql'], peaks['hnswlib']))}   (goal: at most 1.5)")
    held = {key: (b["held"] if b else None) for key, b in built.items()}
    print(f"  held RSS growth, quivel / hnswlib:               search_hnsw build "
          f"{ratio_text(divide(held['named'], held['hnswlib']))}   CREATE INDEX "
          f"{ratio_text(divide(held['sql'], held['hnswlib']))}", flush=True)

    engines = [engine() for engine in ENGINES.values()]
    for engine in engines:
        engine.load(data)
        engine.build(data)
    curves, differ, reordered = sweep(engines, queries, truth, rounds)
    sql_engine = next(engine for engine in engines if engine.key == "sql")
    print(f"  search: recall@10 and median QPS of {rounds} round{'s' if rounds > 1 else ''}, one query a call")
    print("   ef " + "".join(f"  {engine.name:>20s}" for engine in engines))
    for i, ef in enumerate(EFS):
        cells = "".join(f"  {curves[e.key][i][1]:6.3f} {curves[e.key][i][2]:13,.0f}" for e in engines)
        print(f"  {ef:3d} {cells}")
    mismatched = sum(differ.values())
    if mismatched:
        print("  MISMATCH: the SQL road and search_hnsw found different ids: "
              + ", ".join(f"ef {ef}: {n} queries" for ef, n in differ.items() if n))
    else:
        print(f"  the SQL road found search_hnsw's ids for every query at every ef "
              f"({sum(reordered.values())} answers of {len(EFS) * len(queries):,} in another order)")
    print(f"  CREATE INDEX again before each ef in this process: median {statistics.median(sql_engine.rebuilds):.2f} s"
          f" over {len(sql_engine.rebuilds)}")

    at = {}
    print("  at equal recall (QPS interpolated linearly in recall between the sweep points around it):")
    for target in TARGETS:
        qps = {e.key: qps_at(curves[e.key], target) for e in engines}
        at[target] = qps
        print(f"    recall {target}: " + ", ".join(
            f"{e.name} {'not reached' if qps[e.key] is None else f'{qps[e.key]:,.0f}'}" for e in engines))
        print("      search_hnsw / " + ", ".join(
            f"{peer} {ratio_text(divide(qps['named'], qps[peer]))}" for peer in ("hnswlib", "faiss", "usearch"))
              + f";  SQL / search_hnsw {ratio_text(divide(qps['sql'], qps['named']))}"
              + ";  SQL / " + ", ".join(
                  f"{peer} {ratio_text(divide(qps['sql'], qps[peer]))}" for peer in ("hnswlib", "faiss", "usearch")))

    inserts = None
    if with_inserts:
        indexed, plain = one_row_inserts(sql_engine, data, queries)
        inserts = (indexed, plain)
        print(f"  one-row INSERT into {data_set.n:,} rows, median of {INSERTS} auto-committed statements each: "
              f"indexed {indexed * 1e6:,.1f} us, unindexed {plain * 1e6:,.1f} us, indexed / unindexed "
              f"{indexed / plain:.2f} (goal: at most 2)")
    print(flush=True)
    for engine in engines:
        if hasattr(engine, "db"):
            engine.db.close()
    del engines, sql_engine
    gc.collect()
    return {"label": data_set.label, "at": at, "seconds": seconds, "peaks": peaks, "inserts": inserts,
            "mismatched": mismatched}


def goal_line(text, figure, met):
    shown = figure if isinstance(figure, str) else ratio_text(figure)
    print(f"  {text:58s} {shown:>22s}  {'met' if met else 'not met'}")


def goals(results):
    print("== goals")
    print(" 1. search_hnsw QPS / hnswlib QPS at equal recall, at least 1")
    for result in results:
        for target in TARGETS:
            ours, peer = result["at"][target]["named"], result["at"][target]["hnswlib"]
            if ours is None:
                goal_line(f"{result['label']}, recall {target}", "quivel not reached", False)
            elif peer is None:
                goal_line(f"{result['label']}, recall {target}", "hnswlib not reached", True)
            else:
                goal_line(f"{result['label']}, recall {target}", ours / peer, ours >= peer)
    print(" 2. SQL road QPS / search_hnsw QPS at equal recall, at least 0.8")
    for result in results:
        for target in TARGETS:
            sql, named = result["at"][target]["sql"], result["at"][target]["named"]
            figure = divide(sql, named)
            goal_line(f"{result['label']}, recall {target}", figure if figure is not None else "not reached",
                      figure is not None and figure >= 0.8)
    print(" 3. hnswlib build seconds / quivel build seconds, at least 0.8")
    for result in results:
        for key, what in (("named", "search_hnsw build"), ("sql", "CREATE INDEX")):
            figure = divide(result["seconds"]["hnswlib"], result["seconds"][key])
            goal_line(f"{result['label']}, {what}", figure, figure is not None and figure >= 0.8)
    print(" 4. one-row INSERT, indexed / unindexed table, at most 2")
    for result in results:
        if result["inserts"] is not None:
            indexed, plain = result["inserts"]
            goal_line(f"{result['label']}, median per statement", indexed / plain, indexed / plain <= 2)
    print(" 5. index memory, quivel / hnswlib peak RSS growth (build and one query), at most 1.5")
    for result in results:
        for key, what in (("named", "search_hnsw build"), ("sql", "CREATE INDEX")):
            figure = divide(result["peaks"][key], result["peaks"]["hnswlib"])
            goal_line(f"{result['label']}, {what}", figure, figure is not None and figure <= 1.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="10,000 x 128 and 4,000 x 768, one round")
    parser.add_argument("--rounds", type=int, help=f"rounds of builds and searches (default {ROUNDS}, --quick 1)")
    parser.add_argument("--uniform", action="store_true", help="also a set drawn uniform, as large as the 128 one")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    sets = list(QUICK_SETS if args.quick else FULL_SETS)
    if args.uniform:
        sets.append(sets[0]._replace(label="uniform 128", kind="uniform", seed=41))
    rounds = args.rounds or (1 if args.quick else ROUNDS)
    results = [run(data_set, rounds, with_inserts=(i == 0)) for i, data_set in enumerate(sets)]
    goals(results)
    if any(result["mismatched"] for result in results):
        sys.exit("the SQL road and search_hnsw found different ids")


if __name__ == "__main__":
    main()
