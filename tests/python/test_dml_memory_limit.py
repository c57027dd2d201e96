"""UPDATE and DELETE under a memory limit: the store's exact growth decides, to the byte."""

import pytest

import _quivel

Database = _quivel.database.Database
EmbeddedConfig = _quivel.types.EmbeddedConfig
QuivelError = _quivel.QuivelError

ROWS = 2000


def load(database, text_length):
    database.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    database.execute_sql(
        f"INSERT INTO t SELECT i, i % 7, repeat('x', {text_length}) FROM generate_series(1, {ROWS}) AS g(i)"
    )


def used_bytes_around(text_length, statement):
    """The used bytes after the load and after the statement, on a store without a limit."""
    database = Database.new()
    load(database, text_length)
    before = database.memory_usage().used_bytes
    database.execute_sql(statement)
    after = database.memory_usage().used_bytes
    database.close()
    return before, after


def limited(limit, text_length):
    database = Database.open_with_config(EmbeddedConfig(memory_limit_bytes=limit))
    load(database, text_length)
    return database


GROWING = "UPDATE t SET s = s || 'yyyyyyyyyy' WHERE id % 10 = 3"
SHRINKING = "UPDATE t SET s = 'z' WHERE id % 10 = 3"
DELETING = "DELETE FROM t WHERE id % 10 = 7"


def test_an_update_growing_one_byte_past_the_limit_is_refused_whole():
    before, after = used_bytes_around(20, GROWING)
    assert after > before
    database = limited(after - 1, 20)
    with pytest.raises(QuivelError) as excinfo:
        database.execute_sql(GROWING)
    assert excinfo.value.args[0] == f"memory limit exceeded: limit={after - 1}, requested={after}"
    assert database.memory_usage().used_bytes == before
    assert database.execute_sql("SELECT count(*) AS n, sum(length(s)) AS l FROM t") == [{"n": ROWS, "l": 20 * ROWS}]
    database.close()


@pytest.mark.parametrize(
    "text_length, statement",
    [(20, GROWING), (200, SHRINKING), (20, DELETING)],
    ids=["growing to exactly the limit", "shrinking at a full store", "deleting at a full store"],
)
def test_statements_within_the_limit_commit_and_count_their_exact_change(text_length, statement):
    before, after = used_bytes_around(text_length, statement)
    database = limited(max(before, after), text_length)
    assert database.memory_usage().used_bytes == before
    database.execute_sql(statement)
    assert database.memory_usage().used_bytes == after
    database.close()
