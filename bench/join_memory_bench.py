"""Peak memory of the key join at sizes where the memory, not the time, is the question.

Each run is a child process of its own: it loads tables t and u of sql_peer_bench's shape (id INTEGER PRIMARY
KEY, a INTEGER uniform in [0, 1000), b DOUBLE, s TEXT of 10 to 30 characters) into an in-memory database,
generating the CSV as the loader reads it so that Python holds no copy of the rows, notes its resident memory,
resets the peak and runs one join, then reports the peak resident memory of the query (the tables included)
and its time. Joins: the bench's `t.a = u.id` (every t row meets one u row) and `t.id = u.id`.

Usage: join_memory_bench.py [ROWS ...]   (default 1000000 3000000; a size may be written as 1e7)
"""

import ctypes
import os
import random
import string
import subprocess
import sys
import time

import _quivel

from sql_peer_bench import CREATE, JOIN, SPREAD, status_kb

JOINS = {
    "t.a = u.id": JOIN,
    "t.id = u.id": "SELECT count(*), sum(u.a) FROM t JOIN u ON t.id = u.id",
}
BATCH = 10_000


class GeneratedCsv:
    """The CSV of `rows` generated rows, produced as it is read."""

    def __init__(self, rows, seed):
        self.rng = random.Random(seed)
        self.rows = rows
        self.next = 0
        self.buffer = b""

    def read(self, n=-1):
        while (n < 0 or len(self.buffer) < n) and self.next < self.rows:
            rng, letters = self.rng, string.ascii_letters
            end = min(self.rows, self.next + BATCH)
            lines = [f"{i},{rng.randrange(SPREAD)},{rng.random()!r},"
                     f"{''.join(rng.choices(letters, k=rng.randint(10, 30)))}\n" for i in range(self.next, end)]
            self.next = end
            self.buffer += "".join(lines).encode()
        taken = self.buffer if n < 0 else self.buffer[:n]
        self.buffer = self.buffer[len(taken):]
        return taken


def child(rows, name):
    db = _quivel.database.Database.new()
    for table, seed in (("t", 1), ("u", 2)):
        db.execute_sql(CREATE.format(table))
        db.copy_from_csv(table, GeneratedCsv(rows, seed), header=False)
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # what the load freed leaves the count of the tables
    loaded = status_kb("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current resident size
    start = time.perf_counter()
    answer = [tuple(r.values()) for r in db.execute_sql(JOINS[name])]
    seconds = time.perf_counter() - start
    print(f"{loaded} {status_kb('VmHWM')} {seconds:.3f} {answer[0][0]}")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), sys.argv[3])
        return
    sizes = [int(float(a)) for a in sys.argv[1:]] or [1_000_000, 3_000_000]
    print(f"{'join':<12} {'rows':>12} {'tables MiB':>11} {'query peak MiB':>15} {'seconds':>9} {'joined rows':>12}")
    for rows in sizes:
        for name in JOINS:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(rows), name],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{name:<12} {rows:>12,} failed ({out.returncode}): {out.stderr.strip()[-300:]}")
                continue
            loaded, peak, seconds, count = out.stdout.split()
            print(f"{name:<12} {rows:>12,} {int(loaded) / 1024:>11,.0f} {int(peak) / 1024:>15,.0f} "
                  f"{float(seconds):>9.2f} {int(count):>12,}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
