"""Prepared statements: one checked statement, values bound to its `?` slots, run any number of times."""

import gc
import threading

import pytest

import _quivel
from conftest import assert_coded

Database = _quivel.database.Database
PreparedStatement = _quivel.database.PreparedStatement
QuivelError = _quivel.QuivelError


@pytest.fixture
def db():
    database = Database.new()
    database.execute_sql("CREATE TABLE t (id INT, s TEXT, f DOUBLE)")
    yield database
    database.close()


def raises_py999(message, call, *args):
    with pytest.raises(QuivelError) as excinfo:
        call(*args)
    assert_coded(excinfo, QuivelError, "QUIVEL-PY999", message)


ONE_STATEMENT = "prepared statement requires exactly one SQL statement"
FINALIZED = "prepared statement is finalized"


@pytest.mark.parametrize(
    "sql, count",
    [
        ("SELECT 1", 0),
        ("SELECT ?", 1),
        ("INSERT INTO t VALUES (?, ?, ?)", 3),
        ("SELECT ?, '?', \"?\" FROM t", 1),
        ("SELECT ? -- ?\n, ?", 2),
        ("SELECT ? /* ? ? */", 1),
        ("SELECT 'it''s ?', ?", 1),
        ("SELECT ?;", 1),
    ],
)
def test_parameter_count_counts_bare_placeholders(db, sql, count):
    assert db.prepare(sql).parameter_count() == count


@pytest.mark.parametrize("sql", ["SELECT 1; SELECT 2", "", "  ", "-- nothing\n", ";"])
def test_prepare_needs_exactly_one_statement(db, sql):
    raises_py999(ONE_STATEMENT, db.prepare, sql)


def test_prepare_keeps_the_parse_error_code(db):
    with pytest.raises(QuivelError) as excinfo:
        db.prepare("SELEC 1")
    assert excinfo.value.code == "QUIVEL-P001"
    assert excinfo.value.args[0].startswith("error[QUIVEL-P001]")


def test_prepare_argument_and_class():
    database = Database.new()
    with pytest.raises(TypeError):
        database.prepare(b"SELECT 1")
    with pytest.raises(TypeError):
        database.prepare()
    assert database.prepare(sql="SELECT 1 AS one").execute() == [{"one": 1}]
    with pytest.raises(TypeError, match=r"^cannot create 'database.PreparedStatement' instances$"):
        PreparedStatement()


def test_no_placeholder_executes_without_bind(db):
    ps = db.prepare("SELECT 1 AS one")
    assert ps.execute() == [{"one": 1}]
    raises_py999("parameter index 1 is outside 1..=0", ps.bind, 1, 5)


@pytest.mark.parametrize(
    "index, value, message",
    [
        (0, 1, "parameter index 0 is outside 1..=3"),
        (4, 1, "parameter index 4 is outside 1..=3"),
    ],
)
def test_bind_index_outside_the_slots(db, index, value, message):
    raises_py999(message, db.prepare("INSERT INTO t VALUES (?, ?, ?)").bind, index, value)


@pytest.mark.parametrize("index", ["1", 1.0, None])
def test_bind_index_of_another_type_names_the_argument(db, index):
    with pytest.raises(TypeError, match="^argument 'index': "):
        db.prepare("SELECT ?").bind(index, 1)


def test_bind_negative_index_fails_in_conversion(db):
    ps = db.prepare("SELECT ?")
    with pytest.raises(OverflowError) as excinfo:
        ps.bind(-1, 1)
    assert not hasattr(excinfo.value, "code")


def test_a_refused_value_keeps_the_old_slot(db):
    ps = db.prepare("INSERT INTO t VALUES (?, ?, ?)")
    ps.bind(1, 1)
    ps.bind(2, "kept")
    ps.bind(3, 0.5)
    with pytest.raises(ValueError) as excinfo:
        ps.bind(2, float("nan"))
    assert excinfo.value.code == "QUIVEL-PY017"
    assert "params[1]" in excinfo.value.args[0]
    with pytest.raises(TypeError) as excinfo:
        ps.bind(1, {})
    assert excinfo.value.code == "QUIVEL-PY016"
    assert "params[0]" in excinfo.value.args[0]
    assert ps.execute() == 1
    assert db.execute_sql("SELECT * FROM t") == [{"id": 1, "s": "kept", "f": 0.5}]


def test_unbound_slots(db):
    ps = db.prepare("INSERT INTO t VALUES (?, ?, ?)")
    ps.bind(1, 1)
    ps.bind(3, 1.5)
    raises_py999("parameter ?2 is unbound", ps.execute)
    ps.bind(2, "x")
    ps.reset()
    assert ps.parameter_count() == 3
    raises_py999("parameter ?1 is unbound", ps.execute)
    assert db.execute_sql("SELECT * FROM t") == []


def test_execute_twice_and_rebind_one_slot(db):
    ps = db.prepare("INSERT INTO t (id, s, f) VALUES (?, ?, ?)")
    ps.bind(1, 1)
    ps.bind(2, "'); DROP TABLE t; --")
    ps.bind(index=3, value=2.5)
    assert ps.execute() == 1
    assert ps.execute() == 1
    ps.bind(1, 2)
    assert ps.execute() == 1
    assert db.execute_sql("SELECT id, s, f FROM t ORDER BY id") == [
        {"id": 1, "s": "'); DROP TABLE t; --", "f": 2.5},
        {"id": 1, "s": "'); DROP TABLE t; --", "f": 2.5},
        {"id": 2, "s": "'); DROP TABLE t; --", "f": 2.5},
    ]
    query = db.prepare("SELECT count(*) AS n FROM t WHERE id = ?")
    query.bind(1, 1)
    assert query.execute() == [{"n": 2}]


def test_a_failed_execute_keeps_the_slots_bound(db):
    db.execute_sql("CREATE TABLE k (id INT PRIMARY KEY)")
    ps = db.prepare("INSERT INTO k VALUES (?)")
    ps.bind(1, 1)
    assert ps.execute() == 1
    with pytest.raises(QuivelError) as excinfo:
        ps.execute()
    assert excinfo.value.args[0].startswith(f"error[{excinfo.value.code}]")
    ps.bind(1, 2)
    assert ps.execute() == 1
    assert db.execute_sql("SELECT id FROM k ORDER BY id") == [{"id": 1}, {"id": 2}]


def test_finalize(db):
    ps = db.prepare("SELECT ?, ?")
    ps.bind(1, 1)
    assert ps.finalize() is None
    assert ps.parameter_count() == 0
    raises_py999(FINALIZED, ps.bind, 1, 1)
    raises_py999(FINALIZED, ps.bind, 9, {})
    raises_py999(FINALIZED, ps.reset)
    raises_py999(FINALIZED, ps.execute)
    raises_py999(FINALIZED, ps.finalize)


def test_prepare_is_gated_but_execute_is_not():
    database = Database.new(thread_mode="single")
    database.execute_sql("CREATE TABLE t (id INT)")
    ps = database.prepare("INSERT INTO t VALUES (?)")
    ps.bind(1, 1)
    outcome = []
    # No thread check on execute: another thread may run it.
    thread = threading.Thread(target=lambda: outcome.append(ps.execute()))
    thread.start()
    thread.join()
    assert outcome == [1]
    assert database.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 1}]
    database.close()


def test_a_close_ends_the_statements_prepared_on_the_database():
    database = Database.new()
    database.execute_sql("CREATE TABLE t (id INT)")
    ps = database.prepare("INSERT INTO t VALUES (?)")
    ps.bind(1, 1)
    finalized = database.prepare("SELECT 1")
    finalized.finalize()
    database.close()
    raises_py999("database is closed", database.prepare, "SELECT 1")
    for statement in (ps, finalized):
        for call, args in ((statement.execute, ()), (statement.bind, (1, 2)), (statement.reset, ()),
                           (statement.finalize, ()), (statement.parameter_count, ())):
            raises_py999("database is closed", call, *args)
    del ps, finalized
    gc.collect()


def test_prepare_from_another_thread_of_a_single_mode_database():
    database = Database.new(thread_mode="single")
    errors = []

    def body():
        try:
            database.prepare("SELECT 1")
        except QuivelError as e:
            errors.append(e)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    assert [e.code for e in errors] == ["thread_mode_violation"]
    database.close()


def test_signatures():
    assert Database.prepare.__text_signature__ == "($self, sql)"
    assert PreparedStatement.bind.__text_signature__ == "($self, index, value)"
    for name in ("reset", "finalize", "execute", "parameter_count"):
        assert getattr(PreparedStatement, name).__text_signature__ == "($self)"


def outcome(call, *args):
    """A call's result, or its error's code and message."""
    try:
        return ("rows", call(*args))
    except QuivelError as e:
        return ("error", e.code, e.args[0])


def executed(ps, values):
    for index, value in enumerate(values, 1):
        ps.bind(index, value)
    return outcome(ps.execute)


SELECTS = [
    ("SELECT id, s, f FROM k WHERE id = ?", [[1], [2], [-3], [None], [4.0], ["2"], [9223372036854775807]]),
    (
        "SELECT id, s FROM k WHERE f BETWEEN ? AND ? AND s <> ? ORDER BY id",
        [[0.5, 2.5, "b"], [-1, 1e300, ""], [None, 3, "a"], [2, 1, "x"], ["a", 2, "b"]],
    ),
    ("select count(*) AS n from k where ? < id or not (f >= ?) and s in (?, 'c', ?)", [[1, 2.0, "a", "b"], [-5, -0.0, None, "c"]]),
    ("SELECT id FROM k WHERE\n  id=?\n  AND s = ? -- ?\nORDER BY id", [[1, "a"], [3, "c"], [1, "it's"]]),
    ("SELECT id, ? AS v FROM k WHERE id > ? + 1 ORDER BY id", [[1, 0], ["x", -2], [None, 5]]),
    ("SELECT id FROM k WHERE id = ? ORDER BY id LIMIT ?", [[1, 1], [2, 0], [3, -1]]),
]


@pytest.mark.parametrize("sql, bindings", SELECTS)
def test_a_prepared_select_gives_what_its_rendered_text_gives(db, sql, bindings):
    db.execute_sql("CREATE TABLE k (id INT PRIMARY KEY, s TEXT, f DOUBLE)")
    db.execute_sql("INSERT INTO k VALUES (1, 'a', 0.5), (2, 'b', 1.5), (3, 'c', 2.5), (-3, NULL, NULL)")
    ps = db.prepare(sql)
    for values in bindings:
        assert executed(ps, values) == outcome(db.execute_sql, sql, values), values


def test_a_prepared_select_follows_the_catalog(db):
    sql = "SELECT * FROM k WHERE id = ?"
    db.execute_sql("CREATE TABLE k (id INT PRIMARY KEY, s TEXT)")
    db.execute_sql("INSERT INTO k VALUES (1, 'a')")
    ps = db.prepare(sql)
    assert executed(ps, [1]) == ("rows", [{"id": 1, "s": "a"}])
    db.execute_sql("ALTER TABLE k ADD COLUMN f DOUBLE")
    assert executed(ps, [1]) == outcome(db.execute_sql, sql, [1]) == ("rows", [{"id": 1, "s": "a", "f": None}])
    db.execute_sql("DROP TABLE k")
    missing = executed(ps, [1])
    assert missing == outcome(db.execute_sql, sql, [1])
    assert missing[0] == "error"
    db.execute_sql("CREATE TABLE k (id TEXT, n INT)")
    db.execute_sql("INSERT INTO k VALUES ('1', 7)")
    assert executed(ps, ["1"]) == outcome(db.execute_sql, sql, ["1"]) == ("rows", [{"id": "1", "n": 7}])
    assert executed(ps, [1]) == outcome(db.execute_sql, sql, [1])


def test_a_prepared_select_names_its_columns_as_the_catalog_does(db):
    # Each change keeps the number of columns or adds one: the names are
    # the catalog's of the moment, never those of an earlier result.
    sql = "SELECT * FROM k WHERE 1 = ?"
    db.execute_sql("CREATE TABLE k (id INT PRIMARY KEY, s TEXT, f DOUBLE)")
    db.execute_sql("INSERT INTO k VALUES (1, 'a', 0.5)")
    ps = db.prepare(sql)
    steps = [
        (None, ["id", "s", "f"]),
        ("ALTER TABLE k RENAME COLUMN s TO t", ["id", "t", "f"]),
        ("ALTER TABLE k RENAME COLUMN id TO s", ["s", "t", "f"]),
        ("ALTER TABLE k ADD COLUMN id INT", ["s", "t", "f", "id"]),
    ]
    for change, names in steps:
        if change:
            db.execute_sql(change)
        for _ in range(2):
            rows = executed(ps, [1])
            assert rows == outcome(db.execute_sql, sql, [1]), change
            assert [list(row) for row in rows[1]] == [names], change
            assert [list(row.values())[:3] for row in rows[1]] == [[1, "a", 0.5]], change


def test_a_select_repeated_in_a_transaction_gives_what_its_rendered_text_gives(db):
    db.execute_sql("CREATE TABLE k (id INT PRIMARY KEY, s TEXT, f DOUBLE)")
    db.execute_sql("INSERT INTO k VALUES (1, 'a', 0.5), (2, 'b', 1.5)")
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    for sql, bindings in SELECTS[:4]:
        for values in bindings:
            assert outcome(txn.execute_sql, sql, values) == outcome(db.execute_sql, sql, values), (sql, values)
    txn.execute_sql("INSERT INTO k VALUES (?, ?, ?)", [5, "e", 4.5])
    assert txn.execute_sql("SELECT s FROM k WHERE id = ?", [5]) == [{"s": "e"}]
    txn.rollback()
    assert db.execute_sql("SELECT s FROM k WHERE id = ?", [5]) == []


def test_a_prepared_point_select_sees_each_commit_and_no_open_transaction(db):
    db.execute_sql("CREATE TABLE k (id INT PRIMARY KEY, s TEXT)")
    db.execute_sql("INSERT INTO k VALUES (1, 'a')")
    ps = db.prepare("SELECT s FROM k WHERE id = ?")

    def point(key):
        ps.bind(1, key)
        return [row["s"] for row in ps.execute()]

    assert point(1) == ["a"]
    assert point(2) == []
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    txn.execute_sql("INSERT INTO k VALUES (2, 'b')")
    txn.execute_sql("UPDATE k SET s = 'z' WHERE id = 1")
    # The transaction's own point reads see its writes; the statement does not.
    assert txn.execute_sql("SELECT s FROM k WHERE id = ?", [2]) == [{"s": "b"}]
    assert point(2) == [] and point(1) == ["a"]
    txn.commit()
    assert point(2) == ["b"] and point(1) == ["z"]
    db.execute_sql("DELETE FROM k WHERE id = 1")
    assert point(1) == []
    # A key of another type, or NULL, finds what its spliced text finds.
    for key in ["2", 2.0, 2.5, None, True]:
        assert executed(ps, [key]) == outcome(db.execute_sql, "SELECT s FROM k WHERE id = ?", [key]), key
