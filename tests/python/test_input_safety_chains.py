"""Long statements never end the process.

A generator writes each shape of long statement at ten times the size that once overflowed the stack (or, for
the shapes that never did, as large as the front end takes them), every text under the 1 MiB limit, and at and
just past the bounds the planner sets. A child process runs it on one store, on its main thread or on a thread
with a 512 KiB stack, directly, through EXPLAIN, through a view over it, as a prepared statement and inside a
transaction, and reports each outcome as a line of JSON: its rows, or the code and message of the QuivelError
it raised. The child must exit normally, whatever the statement does.
"""

import json
import subprocess
import sys

import pytest

# ---- the generator ----


def joined(n, separator, item):
    return separator.join(item(i) for i in range(n))


def set_chain(n, op):
    return joined(n, f" {op} ", lambda i: f"SELECT {i % 7}")


def except_chain(n):
    return "SELECT 0" + "".join(f" EXCEPT SELECT {i + 1}" for i in range(n - 1))


def alternating_chain(n):
    return "SELECT 1" + "".join(" UNION SELECT 1" if i % 2 else " UNION ALL SELECT 1" for i in range(n - 1))


def join_chain(n, join="JOIN", condition=" ON true"):
    return "SELECT t0.id FROM t t0" + "".join(f" {join} t t{i + 1}{condition}" for i in range(n - 1))


def comma_chain(n):
    return "SELECT t0.id FROM t t0" + "".join(f", t t{i + 1}" for i in range(n - 1))


def cte_chain(n):
    ctes = "".join(f", c{i + 1} AS (SELECT x FROM c{i})" for i in range(n - 1))
    return f"WITH c0 AS (SELECT 1 AS x){ctes} SELECT x FROM c{n - 1}"


def derived_nest(n):
    return "SELECT x FROM " + "(SELECT x FROM " * (n - 1) + "(SELECT 1 AS x) AS d" + ") AS d" * (n - 1)


def derived_nest_around_sum(n, terms):
    """The innermost block computes a long sum."""
    inner = "(SELECT " + " + ".join(["1"] * terms) + " AS x) AS d"
    return "SELECT x FROM " + "(SELECT x FROM " * (n - 1) + inner + ") AS d" * (n - 1)


def subquery_nest(n):
    return "SELECT " + "(SELECT " * n + "1" + ")" * n


def operator_chain(n, op, operand):
    return "SELECT " + f" {op} ".join([operand] * n)


def or_chain(n):
    return "SELECT id FROM t WHERE " + joined(n, " OR ", lambda i: f"id = {i + 1}")


def case_chain(n):
    return "SELECT CASE" + "".join(f" WHEN id = {i + 1} THEN {i}" for i in range(n)) + " END FROM t"


def coalesce_chain(n):
    return "SELECT COALESCE(" + "NULL, " * (n - 1) + "1)"


def in_list(n):
    return "SELECT id FROM t WHERE id IN (" + joined(n, ", ", lambda i: str(n - i)) + ")"


def union_in_derived(n):
    return f"SELECT count(*) FROM ({set_chain(n, 'UNION ALL')}) AS d"


def union_in_subquery(n):
    return f"SELECT id FROM t WHERE id IN ({set_chain(n, 'UNION ALL')})"


# Rows every road but EXPLAIN returns; or the code every road that runs the statement raises, with words of its
# message; or either of them, as deep as the stack allows. The planner's plan depth bound is 256: an EXCEPT
# chain of n operands nests n plan nodes, a chain of n common table expressions 2n - 1.
ROWS, CODE, EITHER = "rows", "code", "either"
PLAN_DEPTH = ("QUIVEL-T007", "query plan is nested more than 256 deep")
DOCUMENT_DEPTH = ("QUIVEL-P001", "MessagePack nesting exceeds 3072 levels")
PARENTHESES = ("QUIVEL-P001", "maximum SQL syntactic nesting depth of 128 exceeded")
SHAPES = {
    "union_all": (lambda: set_chain(42_000, "UNION ALL"), ROWS, 42_000),
    "union": (lambda: set_chain(42_000, "UNION"), ROWS, 7),
    "intersect": (lambda: joined(42_000, " INTERSECT ", lambda i: "SELECT 1"), ROWS, 1),
    "union_in_derived": (lambda: union_in_derived(42_000), ROWS, 1),
    "union_in_subquery": (lambda: union_in_subquery(42_000), ROWS, 1),
    "except": (lambda: except_chain(42_000), CODE, PLAN_DEPTH),
    "except_at_the_bound": (lambda: except_chain(256), ROWS, 1),
    "except_past_the_bound": (lambda: except_chain(257), CODE, PLAN_DEPTH),
    "union_and_union_all": (lambda: alternating_chain(42_000), CODE, PLAN_DEPTH),
    "joins": (lambda: join_chain(20_000), CODE, DOCUMENT_DEPTH),
    "left_joins": (lambda: join_chain(20_000, "LEFT JOIN"), CODE, DOCUMENT_DEPTH),
    "cross_joins": (lambda: join_chain(20_000, "CROSS JOIN", ""), CODE, DOCUMENT_DEPTH),
    "joins_the_front_end_takes": (lambda: join_chain(2_000), EITHER, None),
    "from_items": (lambda: comma_chain(20_000), CODE, DOCUMENT_DEPTH),
    "from_items_the_front_end_takes": (lambda: comma_chain(2_000), EITHER, None),
    "chained_ctes": (lambda: cte_chain(20_000), CODE, PLAN_DEPTH),
    "chained_ctes_at_the_bound": (lambda: cte_chain(128), ROWS, 1),
    "chained_ctes_past_the_bound": (lambda: cte_chain(129), CODE, PLAN_DEPTH),
    "derived_tables": (lambda: derived_nest(128), EITHER, None),
    "few_derived_tables": (lambda: derived_nest(10), ROWS, 1),
    "derived_tables_past_nesting": (lambda: derived_nest(129), CODE, PARENTHESES),
    "scalar_subqueries": (lambda: subquery_nest(128), EITHER, None),
    "derived_tables_around_a_sum": (lambda: derived_nest_around_sum(20, 1_000), EITHER, None),
    "derived_tables_around_a_short_sum": (lambda: derived_nest_around_sum(5, 20), ROWS, 1),
    "plus": (lambda: operator_chain(100_000, "+", "1"), CODE, DOCUMENT_DEPTH),
    "plus_the_front_end_takes": (lambda: operator_chain(1_000, "+", "1"), EITHER, None),
    "concat": (lambda: operator_chain(1_000, "||", "'a'"), EITHER, None),
    "and": (lambda: operator_chain(1_000, "AND", "true"), EITHER, None),
    "or": (lambda: or_chain(1_000), EITHER, None),
    "or_past_the_front_end": (lambda: or_chain(20_000), CODE, DOCUMENT_DEPTH),
    "case_branches": (lambda: case_chain(20_000), ROWS, 1),
    "coalesce_arguments": (lambda: coalesce_chain(100_000), ROWS, 1),
    "in_values": (lambda: in_list(50_000), ROWS, 1),
}

# ---- the child ----

CHILD = r"""
import importlib.util, json, sys, threading
import _quivel

path, store, data, shape, stack = sys.argv[1:6]
spec = importlib.util.spec_from_file_location("chains", path)
chains = importlib.util.module_from_spec(spec)
spec.loader.exec_module(chains)
sql = chains.SHAPES[shape][0]()
assert len(sql.encode()) <= 1 << 20, len(sql)

Database = _quivel.database.Database
db = Database.new() if store == "memory" else Database.open(data)
db.execute_sql("CREATE TABLE t (id INT)")
db.execute_sql("INSERT INTO t VALUES (1)")


def view():
    db.execute_sql("CREATE VIEW v AS " + sql)
    try:
        return db.execute_sql("SELECT * FROM v")
    finally:
        db.execute_sql("DROP VIEW v")


def transaction():
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    try:
        return txn.execute_sql(sql)
    finally:
        txn.rollback()


roads = {
    "direct": lambda: db.execute_sql(sql),
    "explain": lambda: db.execute_sql("EXPLAIN " + sql),
    "view": view,
    "prepared": lambda: db.prepare(sql).execute(),
    "transaction": transaction,
}


def run_roads():
    for road, run in roads.items():
        try:
            rows = run()
            outcome = {"road": road, "rows": len(rows)}
        except _quivel.QuivelError as e:
            outcome = {"road": road, "code": e.code, "message": str(e)}
        print(json.dumps(outcome), flush=True)


if stack == "main":
    run_roads()
else:
    threading.stack_size(int(stack))
    thread = threading.Thread(target=run_roads)
    thread.start()
    thread.join()
db.close()
"""


def run_child(store, stack, tmp_path, shape):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, __file__, store, str(tmp_path / "db"), shape, stack],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


SMALL_STACK = str(512 * 1024)
# Shapes whose depth the planner recurses through: on the small stack they may be refused for it.
NESTED = {"few_derived_tables", "derived_tables_around_a_short_sum"}


@pytest.mark.parametrize(("store", "stack"), [("memory", "main"), ("disk", "main"), ("memory", SMALL_STACK)])
@pytest.mark.parametrize("shape", SHAPES)
def test_a_long_statement_ends_with_a_result_or_a_coded_error(store, stack, tmp_path, shape):
    _, expect, value = SHAPES[shape]
    if stack != "main" and shape in NESTED:
        expect = EITHER
    outcomes = run_child(store, stack, tmp_path, shape)
    assert [o["road"] for o in outcomes] == ["direct", "explain", "view", "prepared", "transaction"]
    for o in outcomes:
        if "code" in o:
            assert o["code"].startswith("QUIVEL-") and o["message"].startswith(f"error[{o['code']}]: "), o
    by_road = {o["road"]: o for o in outcomes}
    if expect == ROWS:
        # Every road plans and runs it, EXPLAIN shows one plan.
        assert by_road["explain"].get("rows") == 1, by_road["explain"]
        for road in ("direct", "view", "prepared", "transaction"):
            assert by_road[road].get("rows") == value, by_road[road]
    elif expect == CODE:
        code, words = value
        for road in ("direct", "prepared", "transaction"):
            assert by_road[road].get("code") == code and words in by_road[road]["message"], by_road[road]
