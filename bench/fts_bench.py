"""Full-text indexes and FTS_SEARCH beside SQLite FTS5 (Python's sqlite3) on one generated corpus:
100,000 documents of 20 to 80 words drawn from a Zipf vocabulary of 50,000 words, fixed seed.
Both engines run in memory in this program.

Indexing, rows/s and quivel's ratio to FTS5 (above 1: quivel faster):
  CREATE INDEX           CREATE INDEX ... USING fts over the stored rows
  INSERT, indexed        INSERTs of 1,000 rows per statement into the indexed table, in one transaction
  FTS5 INSERT            FTS5's inserts of the same rows in one transaction
Queries, 1,000 of each class, queries/s and the ratio; FTS_SEARCH with its rank and headline beside
FTS5 MATCH with bm25() and highlight(), both reading every matching row:
  rare term              one word found in under 1% of the documents
  two-term AND           two words found in 1% to 10% of the documents each
  phrase                 two words that stand next to each other in some document
Goal: ahead of FTS5 at indexing and at the rare terms (selective queries); the other classes print
their ratio. An argument sets another document count.
"""

import itertools
import random
import sqlite3
import sys
import time

import _quivel

DOCS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
VOCABULARY = 50_000
WORDS_PER_DOC = (20, 80)
ROWS_PER_STATEMENT = 1_000
QUERIES = 1_000
SEED = 20240611
SEARCH = "SELECT row_id, rank, headline FROM FTS_SEARCH('docs', 'body', ?)"
MATCH = "SELECT rowid, bm25(f), highlight(f, 0, '<b>', '</b>') FROM f WHERE f MATCH ?"
TxnMode = _quivel.types.TxnMode


def vocabulary(rng):
    """Distinct lower-case ASCII words of 3 to 9 letters, so both tokenizers see them alike."""
    words = set()
    while len(words) < VOCABULARY:
        words.add("".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(3, 9))))
    return sorted(words)


def corpus(rng, words):
    weights = list(itertools.accumulate(1.0 / rank for rank in range(1, VOCABULARY + 1)))
    return [" ".join(rng.choices(words, cum_weights=weights, k=rng.randint(*WORDS_PER_DOC))) for _ in range(DOCS)]


def batches(docs):
    for start in range(0, len(docs), ROWS_PER_STATEMENT):
        yield docs[start : start + ROWS_PER_STATEMENT]


def insert_statement(batch):
    return "INSERT INTO docs (body) VALUES " + ", ".join(f"('{doc}')" for doc in batch)


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def quivel_load(db, docs):
    txn = db.begin(TxnMode.READ_WRITE)
    for batch in batches(docs):
        txn.execute_sql(insert_statement(batch))
    txn.commit()


def index_rates(docs):
    """quivel's CREATE INDEX and indexed INSERTs, then FTS5's inserts: rows/s each."""
    built = _quivel.database.Database.new()
    built.execute_sql("CREATE TABLE docs (body TEXT)")
    quivel_load(built, docs)
    create = len(docs) / timed(lambda: built.execute_sql("CREATE INDEX docs_fts ON docs (body) USING fts"))

    db = _quivel.database.Database.new()
    db.execute_sql("CREATE TABLE docs (body TEXT); CREATE INDEX docs_fts ON docs (body) USING fts")
    insert = len(docs) / timed(lambda: quivel_load(db, docs))
    built.close()

    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE VIRTUAL TABLE f USING fts5(body)")

    def fts5_load():
        with lite:
            lite.executemany("INSERT INTO f (body) VALUES (?)", ((doc,) for doc in docs))

    fts5 = len(docs) / timed(fts5_load)
    return db, lite, create, insert, fts5


def query_classes(rng, docs):
    """Query texts per class, in quivel's syntax and in FTS5's."""
    frequency = {}
    for doc in docs:
        for word in set(doc.split()):
            frequency[word] = frequency.get(word, 0) + 1
    rare = [w for w, n in frequency.items() if n < len(docs) / 100]
    common = [w for w, n in frequency.items() if len(docs) / 100 <= n <= len(docs) / 10]
    rare_terms = [rng.choice(rare) for _ in range(QUERIES)]
    pairs = [rng.sample(common, 2) for _ in range(QUERIES)]
    phrases = []
    while len(phrases) < QUERIES:
        words = rng.choice(docs).split()
        at = rng.randrange(len(words) - 1)
        phrases.append(words[at : at + 2])
    return [
        ("rare term", rare_terms, rare_terms),
        ("two-term AND", [f"{a} & {b}" for a, b in pairs], [f"{a} AND {b}" for a, b in pairs]),
        ("phrase", [f"{a} <-> {b}" for a, b in phrases], [f'"{a} {b}"' for a, b in phrases]),
    ]


def run_queries(run, texts):
    """Queries per second and the rows all queries found."""
    found = 0

    def every():
        nonlocal found
        for text in texts:
            found += len(run(text))

    return len(texts) / timed(every), found


def main():
    rng = random.Random(SEED)
    words = vocabulary(rng)
    docs = corpus(rng, words)
    print(f"{DOCS:,} documents of {WORDS_PER_DOC[0]} to {WORDS_PER_DOC[1]} words, Zipf vocabulary of {VOCABULARY:,}")

    db, lite, create, insert, fts5 = index_rates(docs)
    print(f"indexing      quivel CREATE INDEX {create:10,.0f} rows/s  {create / fts5:5.2f}x FTS5")
    print(f"              quivel INSERT, indexed {insert:7,.0f} rows/s  {insert / fts5:5.2f}x FTS5")
    print(f"              FTS5 INSERT {fts5:18,.0f} rows/s")

    for label, ours, theirs in query_classes(rng, docs):
        quivel, quivel_found = run_queries(lambda q: db.execute_sql(SEARCH, [q]), ours)
        peer, peer_found = run_queries(lambda q: lite.execute(MATCH, (q,)).fetchall(), theirs)
        if quivel_found != peer_found:
            sys.exit(f"{label}: quivel found {quivel_found} rows, FTS5 {peer_found}")
        print(
            f"{label:13s} quivel {quivel:10,.0f} queries/s  FTS5 {peer:10,.0f} queries/s  {quivel / peer:5.2f}x FTS5"
            f"  ({quivel_found / len(ours):,.1f} rows a query)"
        )
    db.close()
    lite.close()
    print("goal: ahead of FTS5 (ratio above 1) at indexing and at the rare terms")


if __name__ == "__main__":
    main()
