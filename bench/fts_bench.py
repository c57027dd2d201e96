"""Full-text search beside SQLite's FTS5 (Python's sqlite3, bm25) on real English documentation text: the
docstrings of the standard library and the installed Python packages, split into paragraphs (ASCII ones of
8 to 80 words, underscores read as spaces so that both tokenizers see the same words), shuffled with a fixed
seed; 50,000 of them unless an argument sets another count.

Build, each engine in a fresh process, engines alternated, median of 3 rounds:
  quivel     INSERT of the rows (500 a statement, one transaction), then CREATE INDEX ... USING fts
  quivel     the same with the index created first, then the INSERTs (printed beside, no goal)
  FTS5       executemany INSERT into an fts5(body) table in one transaction
and the peak RSS growth of each process over its corpus, through the build and one pass of every query.

Queries, 200 of them with a fixed seed, 40 of each class, both engines in this process, alternated, median
of 3 rounds; each asks for the ten best by rank, quivel through a prepared statement (sqlite3 keeps its
statements prepared):
  word       a word of a random paragraph        quivel 'w'          FTS5 '"w"'
  AND        two words of one paragraph           'a & b'             '"a" AND "b"'
  phrase     two neighbouring words                'a <-> b'           '"a b"'
  prefix     the first 3 to 5 letters of a word    'run:*'             '"run"*'
  selective  a word in under 1 % of the paragraphs 'w'                 '"w"'
quivel:  SELECT row_id, rank FROM FTS_SEARCH('docs', 'body', ?) ORDER BY rank DESC, row_id LIMIT 10
FTS5:    SELECT rowid, bm25(f) FROM f WHERE f MATCH ? ORDER BY bm25(f) LIMIT 10
Every query's matches through the index must equal those of the same search over an unindexed copy of
the table (which reads and tokenizes every row); the ten best of the two engines are compared only for
the record (their rank functions differ by design).

Goals, printed last, each with met or not met: the build at least FTS5's speed; each query class at least
FTS5's speed; peak memory at most twice FTS5's.
"""

import argparse
import ast
import json
import os
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_child import HUNG_SECONDS, reset_peak  # noqa: E402

import _quivel  # noqa: E402

DOCS = 50_000
SEED = 20270103
ROUNDS = 3
PER_CLASS = 40
ROWS_PER_STATEMENT = 500
CLASSES = ["word", "AND", "phrase", "prefix", "selective"]
TOP = "SELECT row_id, rank FROM FTS_SEARCH('{table}', 'body', ?) ORDER BY rank DESC, row_id LIMIT 10"
ALL = "SELECT row_id FROM FTS_SEARCH('{table}', 'body', ?)"
MATCH_TOP = "SELECT rowid, bm25(f) FROM f WHERE f MATCH ? ORDER BY bm25(f) LIMIT 10"
MATCH_ALL = "SELECT rowid FROM f WHERE f MATCH ? ORDER BY rowid"
TxnMode = _quivel.types.TxnMode
WORD = re.compile(r"[A-Za-z0-9]+")


def paragraphs():
    """Every distinct documentation paragraph, in the sorted order of the files that hold them."""
    paths = sysconfig.get_paths()
    files = []
    for root in dict.fromkeys([paths["stdlib"], paths["purelib"], paths["platlib"]]):
        files += sorted(str(p) for p in Path(root).rglob("*.py"))
    seen, out = set(), []
    for name in files:
        try:
            tree = ast.parse(Path(name).read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            text = ast.get_docstring(node)
            for paragraph in re.split(r"\n\s*\n", text or ""):
                paragraph = " ".join(paragraph.replace("_", " ").split())
                words = paragraph.split()
                if not paragraph.isascii() or not 8 <= len(words) <= 80 or paragraph in seen:
                    continue
                if sum(w.isalpha() for w in words) < 0.7 * len(words):
                    continue
                seen.add(paragraph)
                out.append(paragraph)
    return out


def corpus(count):
    docs = paragraphs()
    random.Random(SEED).shuffle(docs)
    if len(docs) < count:
        sys.exit(f"only {len(docs):,} paragraphs of documentation found, {count:,} asked for")
    return docs[:count]


def words_of(doc):
    return [w.lower() for w in WORD.findall(doc)]


def query_texts(docs):
    """Per class, (quivel's query, FTS5's query) pairs."""
    rng = random.Random(SEED)
    frequency = {}
    for doc in docs:
        for w in set(words_of(doc)):
            frequency[w] = frequency.get(w, 0) + 1
    lettered = lambda w: w.isalpha() and len(w) >= 3  # noqa: E731
    out = {name: [] for name in CLASSES}
    while len(out["word"]) < PER_CLASS:
        w = rng.choice(words_of(rng.choice(docs)))
        if lettered(w):
            out["word"].append((w, f'"{w}"'))
    while len(out["AND"]) < PER_CLASS:
        ws = [w for w in set(words_of(rng.choice(docs))) if lettered(w)]
        if len(ws) >= 2:
            a, b = rng.sample(sorted(ws), 2)
            out["AND"].append((f"{a} & {b}", f'"{a}" AND "{b}"'))
    while len(out["phrase"]) < PER_CLASS:
        ws = words_of(rng.choice(docs))
        at = rng.randrange(len(ws) - 1)
        a, b = ws[at], ws[at + 1]
        if lettered(a) and lettered(b):
            out["phrase"].append((f"{a} <-> {b}", f'"{a} {b}"'))
    while len(out["prefix"]) < PER_CLASS:
        w = rng.choice(words_of(rng.choice(docs)))
        if lettered(w) and len(w) >= 4:
            p = w[: rng.randint(3, min(5, len(w)))]
            out["prefix"].append((f"{p}:*", f'"{p}"*'))
    rare = sorted(w for w, n in frequency.items() if n < len(docs) / 100 and lettered(w))
    out["selective"] = [(w, f'"{w}"') for w in rng.sample(rare, PER_CLASS)]
    return out


def insert_rows(db_or_txn, docs):
    for start in range(0, len(docs), ROWS_PER_STATEMENT):
        batch = docs[start : start + ROWS_PER_STATEMENT]
        db_or_txn.execute_sql("INSERT INTO docs (body) VALUES " + ", ".join(["(?)"] * len(batch)), batch)


def quivel_load(db, docs, table="docs"):
    db.execute_sql(f"CREATE TABLE {table} (body TEXT)")
    txn = db.begin(TxnMode.READ_WRITE)
    for start in range(0, len(docs), ROWS_PER_STATEMENT):
        batch = docs[start : start + ROWS_PER_STATEMENT]
        txn.execute_sql(f"INSERT INTO {table} (body) VALUES " + ", ".join(["(?)"] * len(batch)), batch)
    txn.commit()


def fts5_load(lite, docs):
    lite.execute("CREATE VIRTUAL TABLE f USING fts5(body)")
    with lite:
        lite.executemany("INSERT INTO f (rowid, body) VALUES (?, ?)", enumerate(docs, 1))  # quivel's row ids start at 1


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(job):
    """One build in this fresh process: seconds, and the peak RSS growth through the build and one pass of
    every query."""
    docs = Path(job["corpus"]).read_text().split("\n")
    queries = json.loads(Path(job["queries"]).read_text())
    engine = job["engine"]
    before = status_kib("VmRSS")
    peak_reset = reset_peak()
    start = time.perf_counter()
    if engine == "fts5":
        lite = sqlite3.connect(":memory:")
        fts5_load(lite, docs)
        seconds = time.perf_counter() - start
        for texts in queries.values():
            for _, theirs in texts:
                lite.execute(MATCH_TOP, (theirs,)).fetchall()
    else:
        db = _quivel.database.Database.new()
        if engine == "quivel":
            quivel_load(db, docs)
            db.execute_sql("CREATE INDEX docs_fts ON docs (body) USING fts")
        else:  # the index first
            db.execute_sql("CREATE TABLE docs (body TEXT); CREATE INDEX docs_fts ON docs (body) USING fts")
            txn = db.begin(TxnMode.READ_WRITE)
            insert_rows(txn, docs)
            txn.commit()
        seconds = time.perf_counter() - start
        top = TOP.format(table="docs")
        for texts in queries.values():
            for ours, _ in texts:
                db.execute_sql(top, [ours])
    peak = status_kib("VmHWM")
    print(json.dumps({"seconds": seconds, "peak": (peak - before) * 1024 if peak_reset else None}))


def child_build(job):
    try:
        done = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], capture_output=True,
                              text=True, timeout=HUNG_SECONDS)
    except subprocess.TimeoutExpired:
        sys.exit(f"the {job['engine']} build child gave no answer in {HUNG_SECONDS} s")
    if done.returncode != 0:
        tail = (done.stderr.strip().splitlines() or ["no error output"])[-1][-500:]
        sys.exit(f"the {job['engine']} build child ended with status {done.returncode}: {tail}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def builds(corpus_path, queries_path, rounds):
    engines = ["quivel", "quivel index first", "fts5"]
    runs = {e: [] for e in engines}
    for r in range(rounds):
        for engine in engines[r % len(engines):] + engines[: r % len(engines)]:
            runs[engine].append(child_build({"engine": engine, "corpus": corpus_path, "queries": queries_path}))
    out = {}
    for engine, figures in runs.items():
        peaks = [f["peak"] for f in figures if f["peak"] is not None]
        out[engine] = {"seconds": statistics.median(f["seconds"] for f in figures),
                       "peak": statistics.median(peaks) if peaks else None}
    return out


def check_matches(db, lite, queries):
    """Exits unless every query's matches through the index equal those of reading every row; returns, per
    class, how many queries FTS5 matched the same rows for, and how many ten-best lists share their rows."""
    same_rows, same_top = {}, {}
    for name, texts in queries.items():
        same_rows[name] = same_top[name] = 0
        for ours, theirs in texts:
            indexed = [r["row_id"] for r in db.execute_sql(ALL.format(table="docs"), [ours])]
            scanned = [r["row_id"] for r in db.execute_sql(ALL.format(table="plain"), [ours])]
            if indexed != scanned:
                sys.exit(f"{name} query {ours!r}: the index found {len(indexed)} rows, reading every row "
                         f"{len(scanned)}")
            peer = [row[0] for row in lite.execute(MATCH_ALL, (theirs,))]
            same_rows[name] += indexed == peer
            top = {r["row_id"] for r in db.execute_sql(TOP.format(table="docs"), [ours])}
            same_top[name] += top == {row[0] for row in lite.execute(MATCH_TOP, (theirs,))}
    return same_rows, same_top


def query_rates(db, lite, queries, rounds):
    """Per class and engine, the median over rounds of queries per second."""
    # Prepared, as sqlite3 keeps its statements prepared.
    statement = db.prepare(TOP.format(table="docs"))

    def quivel(texts):
        for ours, _ in texts:
            statement.bind(1, ours)
            statement.execute()

    engines = {
        "quivel": quivel,
        "fts5": lambda texts: [lite.execute(MATCH_TOP, (theirs,)).fetchall() for _, theirs in texts],
    }
    rates = {name: {e: [] for e in engines} for name in queries}
    for r in range(rounds):
        order = list(engines) if r % 2 == 0 else list(reversed(engines))
        for name, texts in queries.items():
            for engine in order:
                start = time.perf_counter()
                engines[engine](texts)
                rates[name][engine].append(len(texts) / (time.perf_counter() - start))
    return {name: {e: statistics.median(v) for e, v in by.items()} for name, by in rates.items()}


def goal_line(text, figure, met):
    shown = f"{figure:8.2f}" if isinstance(figure, float) else f"{figure:>8}"
    print(f"  {text:60s} {shown}  {'met' if met else 'not met'}")


def mib(n):
    return "n/a" if n is None else f"{n / 2**20:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("docs", nargs="?", type=int, default=DOCS, help=f"paragraphs (default {DOCS:,})")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return

    docs = corpus(args.docs)
    queries = query_texts(docs)
    words = sum(len(d.split()) for d in docs) / len(docs)
    print(f"{len(docs):,} paragraphs of documentation, {words:.1f} words each; {PER_CLASS} queries of each class "
          f"({', '.join(CLASSES)}); {args.rounds} rounds", flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        corpus_path, queries_path = os.path.join(scratch, "corpus.txt"), os.path.join(scratch, "queries.json")
        Path(corpus_path).write_text("\n".join(docs))
        Path(queries_path).write_text(json.dumps(queries))
        built = builds(corpus_path, queries_path, args.rounds)

    print("build, each in a fresh process, median:  seconds   docs/s   peak RSS growth MiB (build and the queries)")
    for engine, b in built.items():
        print(f"  {engine:38s} {b['seconds']:8.2f} {len(docs) / b['seconds']:9,.0f}   {mib(b['peak'])}")
    build_ratio = built["fts5"]["seconds"] / built["quivel"]["seconds"]
    first_ratio = built["fts5"]["seconds"] / built["quivel index first"]["seconds"]
    print(f"  ratio, FTS5 seconds / quivel seconds: {build_ratio:.2f} (index first: {first_ratio:.2f})", flush=True)

    db = _quivel.database.Database.new()
    quivel_load(db, docs)
    db.execute_sql("CREATE INDEX docs_fts ON docs (body) USING fts")
    quivel_load(db, docs, "plain")
    lite = sqlite3.connect(":memory:")
    fts5_load(lite, docs)
    same_rows, same_top = check_matches(db, lite, queries)
    print("every query's matches through the index equal those of reading every row")
    rates = query_rates(db, lite, queries, args.rounds)
    print("ten best, queries/s (median)     quivel        FTS5   ratio   same rows as FTS5   same ten best")
    for name in CLASSES:
        q, f = rates[name]["quivel"], rates[name]["fts5"]
        print(f"  {name:28s} {q:10,.0f}  {f:10,.0f}   {q / f:5.2f}   {same_rows[name]:3d} of {PER_CLASS}"
              f"          {same_top[name]:3d} of {PER_CLASS}")
    db.close()
    lite.close()

    print("== goals")
    goal_line("build, quivel speed / FTS5 speed, at least 1", build_ratio, build_ratio >= 1)
    for name in CLASSES:
        ratio = rates[name]["quivel"] / rates[name]["fts5"]
        goal_line(f"{name} queries, quivel speed / FTS5 speed, at least 1", ratio, ratio >= 1)
    ours, theirs = built["quivel"]["peak"], built["fts5"]["peak"]
    if ours is None or theirs is None:
        goal_line("peak memory, quivel / FTS5, at most 2", "n/a", False)
    else:
        goal_line("peak memory, quivel / FTS5, at most 2", ours / theirs, ours <= 2 * theirs)


if __name__ == "__main__":
    main()
