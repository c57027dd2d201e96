"""The engine's parallel work runs on one pool of worker threads: importing the module starts none, the first
statement that splits its work makes them, a forked child starts a pool of its own and still answers as its parent
does, and the process exits cleanly with statements running on the workers."""

import os
import subprocess
import sys

import pytest

WORKER = "quivel-worker"

# A GROUP BY over enough rows to be folded on several workers.
CHILD_PRELUDE = r"""
import os, sys
WORKER = "quivel-worker"


def workers():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names.count(WORKER)


before_import = workers()
import _quivel

after_import = workers()
db = _quivel.database.Database.new()
after_open = workers()
db.execute_sql("CREATE TABLE t (id INT, a INT)")
for base in (0, 100000):
    db.execute_sql(f"INSERT INTO t SELECT x + {base}, (x + {base}) % 101 FROM generate_series(1, 100000) AS q(x)")
QUERY = "SELECT a, count(*), sum(id) FROM t GROUP BY a ORDER BY a"
"""

pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one processor folds on the caller alone")


def run_child(body):
    done = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + body], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def test_no_worker_starts_before_a_statement_splits_its_work():
    code, out, err = run_child(r"""
db.execute_sql(QUERY)
print(before_import, after_import, after_open, workers() > 0)
""")
    assert (code, err) == (0, "")
    assert out.split() == ["0", "0", "0", "True"]


def test_a_forked_child_runs_its_statements_on_a_pool_of_its_own():
    code, out, err = run_child(r"""
expected = db.execute_sql(QUERY)
assert workers() > 0
pid = os.fork()
if pid == 0:
    inherited = workers()
    got = db.execute_sql(QUERY)
    os._exit(0 if inherited == 0 and got == expected and workers() > 0 else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), len(expected))
""")
    assert (code, err) == (0, "")
    assert out.split() == ["0", "101"]


# Daemon threads fold on the workers without pause while the main thread returns, so that the process exits with
# statements running on the pool, and others about to hand it parts.
EXIT_BODY = r"""
import threading
running = threading.Barrier(4)


def fold():
    running.wait()
    while True:
        db.execute_sql(QUERY)


for _ in range(3):
    threading.Thread(target=fold, daemon=True).start()
running.wait()
"""


@pytest.mark.parametrize("run", range(5))
def test_the_process_exits_cleanly_while_statements_run_on_the_workers(run):
    code, out, err = run_child(EXIT_BODY)
    assert (code, out, err) == (0, "", "")
