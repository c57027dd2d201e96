"""FTS_SEARCH through a full-text index against the same search reading every row: the same rows, ranks
and headlines for every query of a generated corpus (words sharing stems, prefixes of every length, terms
at a row's start and end, NULL and empty texts), while rows are updated and deleted, after a rollback and
after a reopen."""

import random

import pytest

import _quivel

Database = _quivel.database.Database
TxnMode = _quivel.types.TxnMode

# Words that share their first letters, and their English stems, so that a prefix meets many terms.
STEMS = ["run", "rune", "runner", "ran", "read", "ready", "cat", "catalog", "category", "dog", "do", "done", "a",
         "ab", "abc", "zed", "Über", "über", "naïve", "x_y", "42", "4"]
SUFFIXES = ["", "s", "es", "ed", "ing", "ning", "ER"]


def word(rng):
    return rng.choice(STEMS) + rng.choice(SUFFIXES)


def text(rng):
    roll = rng.random()
    if roll < 0.05:
        return None
    if roll < 0.1:
        return rng.choice(["", "  ", "!?", "..."])
    words = [word(rng) for _ in range(rng.randint(1, 12))]
    return rng.choice([" ", ", ", " - "]).join(words) + rng.choice(["", ".", " !"])


def queries(rng, count):
    out = []
    for _ in range(count):
        shape = rng.randrange(7)
        w, v = word(rng), word(rng)
        prefix = w[: rng.randint(1, max(1, len(w)))] + ":*"
        out.append([
            w,
            prefix,
            f"{w} & {prefix}",
            f"{prefix} | {v}",
            f"{w} <-> {v}:*",
            f"({prefix} | {v}) & !{w}",
            f"{w[:1]}:* & {v[:2]}:*",
        ][shape])
    return out


def search(db, table, query, config):
    return db.execute_sql(f"SELECT row_id, document, rank, headline FROM FTS_SEARCH('{table}', 'body', ?, ?)",
                          [query, config])


def expect_same_answers(db, rng, config, count=60):
    # The prepared statement binds the query into its kept tree; the database road splices it.
    prepared = db.prepare("SELECT row_id, document, rank, headline FROM FTS_SEARCH('docs', 'body', ?, ?)")
    for query in queries(rng, count) + ["a:*", "x:*", "4:*", "ü:*", "zzz:*", "run:* & !run"]:
        indexed, scanned = search(db, "docs", query, config), search(db, "plain", query, config)
        assert indexed == scanned, query
        prepared.bind(1, query)
        prepared.bind(2, config)
        assert prepared.execute() == indexed, query


def fill(db, rng, rows):
    first = db.execute_sql("SELECT coalesce(max(id), 0) AS n FROM docs")[0]["n"] + 1
    for id_ in range(first, first + rows):
        body = text(rng)
        for table in ("docs", "plain"):
            db.execute_sql(f"INSERT INTO {table} VALUES (?, ?)", [id_, body])


def change(db, rng):
    ids = [r["id"] for r in db.execute_sql("SELECT id FROM docs ORDER BY id")]
    for id_ in rng.sample(ids, len(ids) // 5):
        if rng.random() < 0.5:
            sql, params = "UPDATE {} SET body = ? WHERE id = ?", [text(rng), id_]
        else:
            sql, params = "DELETE FROM {} WHERE id = ?", [id_]
        for table in ("docs", "plain"):
            db.execute_sql(sql.format(table), params)


def make_tables(db, config):
    db.execute_sql(
        "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE TABLE plain (id INTEGER PRIMARY KEY, body TEXT);"
        f"CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = '{config}')"
    )


@pytest.mark.parametrize("config", ["simple", "english"])
def test_the_index_finds_what_reading_every_row_finds(db, config):
    rng = random.Random(f"fts-roads-{config}")
    make_tables(db, config)
    fill(db, rng, 300)
    expect_same_answers(db, rng, config)
    change(db, rng)
    fill(db, rng, 50)
    expect_same_answers(db, rng, config)

    txn = db.begin(TxnMode.READ_WRITE)
    for id_ in range(10_000, 10_040):
        body = text(rng)
        for table in ("docs", "plain"):
            txn.execute_sql(f"INSERT INTO {table} VALUES (?, ?)", [id_, body])
    for query in queries(rng, 20):
        assert txn.execute_sql(
            "SELECT row_id, rank, headline FROM FTS_SEARCH('docs', 'body', ?, ?)", [query, config]
        ) == txn.execute_sql("SELECT row_id, rank, headline FROM FTS_SEARCH('plain', 'body', ?, ?)", [query, config])
    txn.rollback()
    expect_same_answers(db, rng, config)


def test_prefixes_through_the_index_survive_a_reopen(tmp_path):
    rng = random.Random("fts-roads-reopen")
    path = str(tmp_path / "db")
    db = Database.open(path)
    make_tables(db, "english")
    fill(db, rng, 200)
    db.close()
    db = Database.open(path)
    try:
        change(db, rng)
        expect_same_answers(db, rng, "english")
        # An index made over rows that exist already answers as the one kept row by row.
        db.execute_sql("DROP INDEX docs_fts; CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = 'english')")
        expect_same_answers(db, rng, "english")
    finally:
        db.close()


def test_a_few_rows_beside_a_term_of_many_rows(db):
    # A conjunction of a side with few rows and a term with many looks each of the few up among the
    # term's entries instead of reading them all: the rows found are those of reading every row.
    make_tables(db, "simple")
    rng = random.Random("fts-roads-few")
    for id_ in range(1, 401):
        words = ["common"] * rng.randint(1, 2) + rng.sample(["alpha", "beta", "gamma", "delta"], 2)
        if id_ % 2 == 0:
            words.append("medium")
        if id_ % 37 == 0:
            words.append("rare")
        if id_ % 41 == 0:
            words += ["rare", "common"]
        rng.shuffle(words)
        body = " ".join(words)
        for table in ("docs", "plain"):
            db.execute_sql(f"INSERT INTO {table} VALUES (?, ?)", [id_, body])
    for query in ["common & rare", "rare & common", "common <-> rare", "rare <-> common", "medium & common",
                  "common & medium & rare", "(rare | alpha) & common", "rare:* & common", "common & zzz",
                  "zzz & common", "rare & medium", "medium <-> rare", "common & (rare & medium)",
                  "(common & rare) <-> common", "common & common", "rare"]:
        indexed, scanned = search(db, "docs", query, "simple"), search(db, "plain", query, "simple")
        assert indexed == scanned, query
    assert len(search(db, "docs", "common & rare", "simple")) == 19  # 10 multiples of 37, 9 of 41
