"""Full-text indexes from Python: CREATE INDEX ... USING fts, rows kept in the index by INSERT, UPDATE and DELETE,
and FTS_SEARCH with its rank and headline, in auto-commit and inside a transaction."""

import pytest

import _quivel

QuivelError = _quivel.QuivelError
TxnMode = _quivel.types.TxnMode

SEARCH = "SELECT row_id, rank, headline FROM FTS_SEARCH('docs', 'body', ?, 'english')"


@pytest.fixture
def docs(db):
    db.execute_sql(
        "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
        "INSERT INTO docs VALUES (1, 'The cat chased the dog'), (2, 'A dog sleeps'), (3, 'Cats and dogs'), (4, NULL);"
        "CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = 'english')"
    )
    return db


def test_search_gives_row_ids_ranks_and_headlines(docs):
    assert docs.execute_sql(SEARCH, ["cat & dog"]) == [
        {"row_id": 1, "rank": 0.4, "headline": "The <b>cat</b> chased the <b>dog</b>"},
        {"row_id": 3, "rank": 2 / 3, "headline": "<b>Cats</b> and <b>dogs</b>"},
    ]
    assert docs.execute_sql("SELECT document FROM FTS_SEARCH('docs', 'body', 'sleeping', 'english')") == [
        {"document": "A dog sleeps"}
    ]


def test_changed_rows_are_searched_as_they_now_read(docs):
    docs.execute_sql("UPDATE docs SET body = 'a quiet mouse' WHERE id = 1")
    docs.execute_sql("DELETE FROM docs WHERE id = 3")
    docs.execute_sql("INSERT INTO docs VALUES (5, 'the dog found the cat')")
    assert [r["row_id"] for r in docs.execute_sql(SEARCH, ["cat & dog"])] == [5]
    assert [r["row_id"] for r in docs.execute_sql(SEARCH, ["mouse"])] == [1]


def test_a_row_inserted_in_a_transaction_is_found_there_and_gone_after_rollback(docs):
    txn = docs.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO docs VALUES (9, 'zebra crossing')")
    assert txn.execute_sql(SEARCH, ["zebra"]) == [
        {"row_id": 5, "rank": 0.5, "headline": "<b>zebra</b> crossing"}
    ]
    assert docs.execute_sql(SEARCH, ["zebra"]) == []
    txn.rollback()
    assert docs.execute_sql(SEARCH, ["zebra"]) == []
    txn = docs.begin(TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO docs VALUES (9, 'zebra')")
    txn.commit()
    assert [r["row_id"] for r in docs.execute_sql(SEARCH, ["zebra"])] == [5]


@pytest.mark.parametrize(
    "sql, message",
    [
        (
            "CREATE INDEX bad ON docs (id) USING fts",
            "invalid operation: CREATE INDEX USING FTS - FTS indexes require one non-unique TEXT column",
        ),
        (
            "CREATE INDEX bad ON docs (body) USING fts WITH (fts_format_version = '2')",
            "invalid operation: CREATE INDEX USING FTS - unsupported FTS index format version '2'",
        ),
        (
            "CREATE INDEX bad ON docs (body) USING fts WITH (config = 'german')",
            "invalid operation: FTS index maintenance - unsupported text search configuration 'german'",
        ),
        (
            "SELECT * FROM FTS_SEARCH(NULL, 'body', 'cat')",
            "invalid operation: FTS_SEARCH - expected TEXT, found Null",
        ),
        (
            "SELECT * FROM FTS_SEARCH('docs', 'id', 'cat')",
            "invalid operation: FTS_SEARCH - the searched column must be TEXT",
        ),
        ("SELECT * FROM FTS_SEARCH('docs', 'body', 'cat &')", "invalid operation: FTS_SEARCH - TSQUERY expects a term"),
    ],
)
def test_refusals_are_coded_execution_errors(docs, sql, message):
    with pytest.raises(QuivelError) as excinfo:
        docs.execute_sql(sql)
    assert excinfo.value.code == "QUIVEL-E999"
    assert message in str(excinfo.value)
    # Nothing of a refused index stays.
    assert docs.execute_sql("SELECT index_name FROM information_schema.indexes WHERE index_name = 'bad'") == []


def test_the_index_survives_a_reopen(tmp_path):
    Database = _quivel.database.Database
    path = str(tmp_path / "db")
    db = Database.open(path)
    db.execute_sql(
        "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
        "CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = 'english');"
        "INSERT INTO docs VALUES (1, 'dogs and cats')"
    )
    db.close()
    db = Database.open(path)
    try:
        db.execute_sql("INSERT INTO docs VALUES (2, 'a cat')")
        assert [r["row_id"] for r in db.execute_sql(SEARCH, ["cat"])] == [1, 2]
    finally:
        db.close()
