"""Full-text search functions from Python: documents to tsvector texts, queries in three syntaxes, rank, headline."""

import pytest

import _quivel

QuivelError = _quivel.QuivelError


def value(db, expr, *params):
    rows = db.execute_sql(f"SELECT {expr} AS v", *params)
    assert len(rows) == 1
    return rows[0]["v"]


@pytest.mark.parametrize(
    "expr, expected",
    [
        ("to_tsvector('The cat saw the Cats')", "'cat':2 'cats':5 'saw':3 'the':1,4"),
        ("to_tsvector('english', 'The cat saw the Cats')", "'cat':2,5 'saw':3 'the':1,4"),
        ("to_tsvector('')", ""),
        ("to_tsvector(NULL)", None),
        ("to_tsvector('english', NULL)", None),
        ("to_tsvector(NULL, 'x')", None),
        ("to_tsquery('Fat & Rats')", "fat & rats"),
        ("to_tsquery('english', 'Fat & Rats:*')", "fat & rat:*"),
        ("plainto_tsquery('english', 'The Fat Rats')", "the & fat & rat"),
        ("websearch_to_tsquery('fat or rat -cat')", "fat | rat & !cat"),
        ("websearch_to_tsquery('cat -\"big dog\"')", "cat & !(big <-> dog)"),
        ("ts_rank(to_tsvector('the quick brown fox'), 'quick & fox')", 0.5),
        ("ts_rank(to_tsvector('the quick brown fox'), 'cat')", 0.0),
        ("ts_rank('', 'a')", 0.0),
        ("ts_headline('the quick brown fox', 'quick')", "the <b>quick</b> brown fox"),
        ("ts_headline('english', 'Running dogs', 'run:*')", "<b>Running</b> dogs"),
        ("ts_headline('german', NULL, 'a')", None),
        # Parsing a query text again normalises it again: class becomes clas.
        ("ts_headline('english', 'classes', to_tsquery('english', 'classes'))", "classes"),
        ("ts_headline('simple', 'classes', to_tsquery('simple', 'classes'))", "<b>classes</b>"),
        # ts_rank reads its query under "simple", whatever made the vector.
        ("ts_rank(to_tsvector('english', 'cats'), 'cats')", 0.0),
        ("ts_rank(to_tsvector('english', 'cats'), 'cat')", 1.0),
        # Non-ASCII words: lower-cased, never stemmed; an ideograph run is one word.
        (
            "to_tsvector('english', 'Cafés \u039f\u0394\u039f\u03a3 東京タワー')",
            "'cafés':1 '\u03bf\u03b4\u03bf\u03c2':2 '東京タワー':3",
        ),
    ],
)
def test_functions(db, expr, expected):
    got = value(db, expr)
    assert got == expected
    assert type(got) is type(expected)


@pytest.mark.parametrize(
    "expr, message",
    [
        ("to_tsquery('')", "invalid argument for TO_TSQUERY: TSQUERY is empty"),
        (
            "to_tsvector('german', 'x')",
            "invalid argument for TO_TSVECTOR: unsupported text search configuration 'german'",
        ),
        ("ts_rank('cat:1', 'a')", "invalid argument for TS_RANK: invalid TSVECTOR term"),
        (
            "websearch_to_tsquery('quick or or fox')",
            "invalid argument for WEBSEARCH_TO_TSQUERY: TSQUERY has an empty OR branch",
        ),
        (
            "ts_headline('german', 'x', 'a')",
            "invalid argument for TS_HEADLINE: unsupported text search configuration 'german'",
        ),
    ],
)
def test_failures_are_coded_execution_errors(db, expr, message):
    with pytest.raises(QuivelError) as excinfo:
        value(db, expr)
    assert excinfo.value.code == "QUIVEL-E999"
    assert message in str(excinfo.value)


def test_non_text_arguments_are_refused_when_planned(db):
    with pytest.raises(QuivelError) as excinfo:
        value(db, "to_tsvector(1)")
    assert excinfo.value.code.startswith("QUIVEL-T")


def test_parameters_are_documents_and_queries(db):
    # Parameters arrive as SQL literals, so markup and quotes pass through unchanged.
    assert value(db, "ts_headline(?, ?)", ["It's <quick>, isn't it?", "quick | it"]) == (
        "<b>It</b>'s <<b>quick</b>>, isn't <b>it</b>?"
    )
    assert value(db, "to_tsvector(?)", [None]) is None


def test_search_over_table_rows(db):
    db.execute_sql(
        "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
        "INSERT INTO docs VALUES (1, 'The quick brown fox'), (2, 'Lazy dogs sleeping'), (3, NULL)"
    )
    rows = db.execute_sql(
        "SELECT id, ts_rank(to_tsvector('english', body), to_tsquery('english', 'dogs | fox')) AS r,"
        " ts_headline('english', body, 'dog | fox') AS h FROM docs ORDER BY id"
    )
    assert rows == [
        {"id": 1, "r": 0.25, "h": "The quick brown <b>fox</b>"},
        {"id": 2, "r": 1 / 3, "h": "Lazy <b>dogs</b> sleeping"},
        {"id": 3, "r": None, "h": None},
    ]
