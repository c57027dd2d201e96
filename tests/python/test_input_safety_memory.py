"""Exhausted memory is an ordinary error: a statement that runs out of memory raises MemoryError,
which `except Exception` catches, its transaction is rolled back, its memory is given back and the
database goes on working, on both stores. Each case runs in a child process whose address space is
limited to what it uses after opening the database plus a margin, so that the limit never touches
the test runner."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _quivel

# What every child does first: open the store, fill t (3,000 rows) and big (100,000 rows), read the
# address space in use and limit it to that plus MARGIN. The child prints one JSON report last.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, os, resource, sys
    import _quivel

    Database = _quivel.database.Database
    TxnMode = _quivel.types.TxnMode
    MARGIN = 256 << 20

    kind, path = sys.argv[1], sys.argv[2]

    def open_db():
        return Database.new() if kind == "memory" else Database.open(path)

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(field)

    class MallocInfo(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallocInfo

    def allocated():
        # Bytes the C library has handed out and not had back; what it keeps for later is not counted.
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    def digest(db, table="t"):
        return db.execute_sql(f"SELECT count(*) AS n, sum(id) AS ids, sum(length(s)) AS bytes FROM {table}")

    db = open_db()
    db.execute_sql("CREATE TABLE t (id INT, s TEXT)")
    db.execute_sql("INSERT INTO t SELECT x, repeat('x', 100) || CAST(x AS TEXT) FROM generate_series(1, 3000) AS q(x)")
    db.execute_sql("CREATE TABLE big (id INT, g INT, s TEXT)")
    db.execute_sql("INSERT INTO big SELECT x, x % 100, repeat('b', 100) FROM generate_series(1, 100000) AS q(x)")
    # Made before the limit: the parameter itself fits, what the binding makes of it does not.
    huge_text = "p" * (MARGIN + (64 << 20))
    before = digest(db)
    base = status("VmSize")
    resource.setrlimit(resource.RLIMIT_AS, (base + MARGIN, resource.RLIM_INFINITY))

    def attempt(call):
        try:
            call()
        except Exception as e:
            return type(e).__name__
        except BaseException as e:
            return "not an Exception: " + type(e).__name__
        return "no error"
    """
)

# Statements too large for the margin, each reaching exhausted memory through other code.
TOO_LARGE = {
    # The nested-loop join holds the product.
    "cross join": ("SELECT a.s || b.s AS v FROM t a, t b", None),
    "order by": ("SELECT a.id, b.s FROM t a, t b ORDER BY b.s DESC, a.id", None),
    "string_agg": ("SELECT length(string_agg(a.s, ',')) AS n FROM t a, t b", None),
    # 100,000 rows take the parallel partial aggregation when two processors are usable: the
    # workers' groups, made while memory lasts, grow until it runs out.
    "group by": ("SELECT g, length(string_agg(repeat(s, 50), ',')) AS n FROM big GROUP BY g", None),
    # The write set exhausts memory.
    "insert select": ("INSERT INTO t SELECT id, repeat(s, 100) FROM big", None),
    # Rendering the parameter into the text.
    "parameter": ("SELECT length(?) AS n", "huge"),
    # The rows fit; their Python objects do not.
    "result": ("SELECT x, y FROM generate_series(1, 1000) AS a(x), generate_series(1, 1000) AS b(y)", None),
}

STATEMENTS = PRELUDE + textwrap.dedent(
    """
    too_large = json.loads(sys.argv[3])
    report = {"outcomes": {}, "unchanged": {}}
    allocated_before = allocated()
    for name, (sql, params) in too_large.items():
        args = [huge_text] if params == "huge" else None
        report["outcomes"][name] = attempt(lambda: db.execute_sql(sql, args))
        report["unchanged"][name] = digest(db) == before

    # Given back: the failures left nothing allocated, and a query that needs much memory, but not
    # too much, runs.
    report["kept"] = allocated() - allocated_before
    report["feasible"] = len(db.execute_sql("SELECT id, s FROM big ORDER BY s, id DESC"))

    db.execute_sql("INSERT INTO t VALUES (0, 'after')")
    report["after"] = digest(db)
    db.close()
    report["reopened"] = digest(open_db()) if kind == "disk" else report["after"]
    report["before"] = before
    print(json.dumps(report))
    """
)

# A failing statement inside an explicit transaction, once for exhausted memory and once for an
# ordinary error, each followed by a commit: the two must end alike.
IN_TRANSACTION = PRELUDE + textwrap.dedent(
    """
    def run(failing_sql):
        txn = db.begin(TxnMode.READ_WRITE)
        txn.execute_sql("INSERT INTO t VALUES (-1, 'in the transaction')")
        raised = attempt(lambda: txn.execute_sql(failing_sql))
        state = txn.status
        commit = attempt(txn.commit)
        return {"raised": raised, "status": state, "commit": commit, "after": digest(db)}

    report = {
        "memory": run("INSERT INTO t SELECT id, repeat(s, 100) FROM big"),
        "ordinary": run("INSERT INTO t SELECT id, CAST(1 / (id - id) AS TEXT) FROM big"),
    }
    report["select"] = digest(db)
    db.close()
    print(json.dumps(report))
    """
)


def run_child(script, kind, tmp_path, *args):
    # The limit counts address space, of which the C library reserves 64 MiB for each thread's
    # allocation arena and keeps it after the thread ends: with one arena, the workers of a parallel
    # aggregation leave the margin to the statements that follow.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    proc = subprocess.run(
        [sys.executable, "-c", script, kind, str(tmp_path / "db"), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_a_statement_out_of_memory_raises_memory_error_and_changes_nothing(kind, tmp_path):
    report = run_child(STATEMENTS, kind, tmp_path, json.dumps(TOO_LARGE))
    for name in TOO_LARGE:
        assert report["outcomes"][name] == "MemoryError", name
        assert report["unchanged"][name], name
    assert report["kept"] < 16 << 20
    assert report["feasible"] == 100_000
    [before] = report["before"]
    [after] = report["after"]
    assert after == {"n": before["n"] + 1, "ids": before["ids"], "bytes": before["bytes"] + len("after")}
    assert report["reopened"] == report["after"]


@pytest.mark.xfail(strict=True, reason="a statement that throws does not yet fail its explicit transaction")
@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_inside_a_transaction_exhausted_memory_fails_the_statement_like_any_error(kind, tmp_path):
    report = run_child(IN_TRANSACTION, kind, tmp_path)
    memory, ordinary = report["memory"], report["ordinary"]
    assert memory["raised"] == "MemoryError"
    assert ordinary["raised"] == _quivel.QuivelError.__name__
    assert memory["status"] == ordinary["status"]
    assert memory["commit"] == ordinary["commit"]
    assert memory["after"] == ordinary["after"]
