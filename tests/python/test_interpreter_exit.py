"""The interpreter exits cleanly while daemon threads are inside the engine: a thread that comes back
from a call once the interpreter has begun to exit is parked, not unwound, so the process ends with
status 0 every time, on every road that releases the interpreter lock."""

import subprocess
import sys

import pytest

RUNS = 20

# Daemon threads call into the engine without pause; the main thread returns at once, so that the
# interpreter finalizes while the calls come back.
CHILD = r"""
import sys, threading, time
import _quivel

store, road, path = sys.argv[1:4]
Database = _quivel.database.Database
db = Database.new() if store == "memory" else Database.open(path)
db.execute_sql("CREATE TABLE t (id INT)")
db.execute_sql("INSERT INTO t SELECT x FROM generate_series(1, 100000) AS q(x)")
QUERY = "SELECT count(*) AS n FROM t"


def query():
    while True:
        db.execute_sql(QUERY)


def in_transaction():
    txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
    while True:
        txn.execute_sql(QUERY)


def prepared():
    statement = db.prepare(QUERY)
    while True:
        statement.execute()


def writes(i):
    while True:
        db.execute_sql(f"INSERT INTO t VALUES ({i})")


roads = {
    "query": lambda i: query(),
    "transaction": lambda i: in_transaction(),
    "prepared": lambda i: prepared(),
    "writes": writes,
}
running = threading.Barrier(5)


def work(i):
    running.wait()
    roads[road](i)


for i in range(4):
    threading.Thread(target=work, args=(i,), daemon=True).start()
running.wait()
time.sleep(0.05)
"""


@pytest.mark.parametrize("road", ["query", "transaction", "prepared", "writes"])
@pytest.mark.parametrize("store", ["memory", "disk"])
def test_the_process_exits_cleanly_with_threads_inside_the_engine(store, road, tmp_path):
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, store, road, str(tmp_path / f"db{i}")],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in range(RUNS)
    ]
    outcomes = []
    for child in children:
        _, err = child.communicate(timeout=120)
        outcomes.append((child.returncode, err[-500:]))
    assert outcomes == [(0, "")] * RUNS
