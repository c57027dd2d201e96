"""The disk store's upkeep of its SSTables, seen from Python: point reads after many small commits, the data
directory after whole-table UPDATEs, and a load after a table that was loaded and dropped.

Each goal prints its figures and then "met" or "not met"; a statement that fails prints a failure line with the
error text, and its goal is not met, and the bench goes on with the next goal.

1. Point reads after 200 open/close cycles. Table t (id BIGINT PRIMARY KEY, v BIGINT, s TEXT); each cycle opens
   the data directory, commits an INSERT of 100 new rows, another one, and an UPDATE of 100 earlier rows, and
   closes it. The fresh store holds the same final rows (COPY t TO a file, then one COPY FROM it into a new data
   directory), closed and reopened. On each, 20,000 executions of a prepared SELECT v, s FROM t WHERE id = ? over
   the same random keys; the stores take turns over 5 rounds, after a warm-up, and must give the same answers.
   Printed: the median cost of a read on each, the SSTable files each holds and the SSTable bytes it read since
   it was opened (io_stats()). Goal: a read after the cycles at most 1.5 times the fresh store's.
2. The data directory after 20 whole-table UPDATEs. Table u (id BIGINT PRIMARY KEY, v BIGINT, d DOUBLE, s TEXT)
   loaded with 10^6 rows by COPY, closed, measured; then UPDATE u SET v = v + 1 twenty times, closing and
   reopening every 5, closed, measured again. A size is the sum of the file sizes below the directory (st_size),
   printed also for sst/ and the write-ahead log alone, each beside the bytes the file system holds for it
   (st_blocks): the log is a ring whose file has its full size from the start and fills in as it is written.
   Goal: the bytes on disk after the updates at most 2 times those after the load.
3. A load after a loaded-and-dropped table. Store A: table x loaded with the same 10^6 rows, closed, reopened,
   DROP TABLE x, closed; store B: new. On each, the timed load of table y (the same rows again): open, CREATE
   TABLE, COPY y FROM the file, close (which writes the rows out). 5 rounds, new directories each round, the
   stores taking turns. Goal: the median load on A within 1.1 times the median on B.
Last, the peak RSS of the bench. --quick runs every size 10 times smaller (the 200 cycles and 20 updates stay).
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import sys
import tempfile
import time

import _quivel

Database = _quivel.database.Database
# A statement past a memory cap raises MemoryError rather than the engine's error.
FAILURES = (_quivel.QuivelError, MemoryError)

CYCLES = 200
UPDATES = 20
REOPEN_EVERY = 5
ROUNDS = 5
CYCLE_TABLE = "CREATE TABLE t (id BIGINT PRIMARY KEY, v BIGINT, s TEXT)"
POINT = "SELECT v, s FROM t WHERE id = ?"
LOAD_COLUMNS = "(id BIGINT PRIMARY KEY, v BIGINT, d DOUBLE, s TEXT)"


def verdict(met):
    return "met" if met else "not met"


def failure(stage, err):
    print(f"  failure: {stage}: {err}")
    sys.stdout.flush()


def io_stats(db):
    """The store's counters since it was opened (None in memory)."""
    text = db.execute_sql("SELECT io_stats()")[0]["io_stats"]
    return None if text is None else json.loads(text)


def sst_files(path):
    folder = os.path.join(path, "sst")
    return len(os.listdir(folder)) if os.path.isdir(folder) else 0


def sizes(path):
    """(st_size, allocated bytes) of all, sst/ and the log: the log's ring has a fixed st_size and fills in."""
    parts = {"all": [0, 0], "sst": [0, 0], "log": [0, 0]}
    for folder, _, files in os.walk(path):
        for name in files:
            full = os.path.join(folder, name)
            st = os.stat(full)
            figures = (st.st_size, st.st_blocks * 512)
            kinds = ["all"]
            if os.path.relpath(full, path).startswith("sst" + os.sep):
                kinds.append("sst")
            elif name.endswith(".wal"):
                kinds.append("log")
            for kind in kinds:
                parts[kind][0] += figures[0]
                parts[kind][1] += figures[1]
    return parts


def size_line(title, parts):
    mib = 2**20
    return (f"  {title:<22} all {parts['all'][0] / mib:9.1f} MiB ({parts['all'][1] / mib:9.1f} on disk)  "
            f"sst/ {parts['sst'][0] / mib:9.1f} MiB ({parts['sst'][1] / mib:9.1f})  "
            f"log {parts['log'][0] / mib:7.1f} MiB ({parts['log'][1] / mib:7.1f})")


def write_rows(path, rows, seed):
    """The CSV of `rows` rows of LOAD_COLUMNS, v = id * 3."""
    rng = random.Random(seed)
    with open(path, "w") as f:
        for start in range(0, rows, 100_000):
            f.write("".join(f"{i},{i * 3},{rng.random()!r},name-{rng.randrange(10**6)}\n"
                            for i in range(start, min(rows, start + 100_000))))


def cycle(path, number, commit_rows, rng):
    """One open, two INSERTs and an UPDATE, each its own commit, close."""
    db = Database.open(path)
    try:
        if number == 0:
            db.execute_sql(CYCLE_TABLE)
        values = ", ".join(["(?, ?, ?)"] * commit_rows)
        for half in range(2):
            first = (2 * number + half) * commit_rows
            params = []
            for i in range(first, first + commit_rows):
                params += [i, i, f"row-{i}"]
            db.execute_sql(f"INSERT INTO t VALUES {values}", params)
        low = rng.randrange(2 * (number + 1) * commit_rows - commit_rows + 1)
        db.execute_sql("UPDATE t SET v = v + 1, s = ? WHERE id >= ? AND id < ?",
                       [f"cycle-{number}", low, low + commit_rows])
    finally:
        db.close()


def timed_reads(db, keys):
    """Seconds a read and the answers."""
    statement = db.prepare(POINT)
    answers = []
    start = time.perf_counter()
    for key in keys:
        statement.bind(1, key)
        answers.append(statement.execute())
    seconds = time.perf_counter() - start
    statement.finalize()
    return seconds / len(keys), answers


def reads_after_cycles(root, commit_rows, points):
    print(f"1. point reads after {CYCLES} open/close cycles of small commits ({commit_rows}-row INSERTs and UPDATE)")
    cycled = os.path.join(root, "cycled")
    fresh = os.path.join(root, "fresh")
    start = time.perf_counter()
    try:
        rng = random.Random(1)
        for number in range(CYCLES):
            cycle(cycled, number, commit_rows, rng)
    except FAILURES as err:
        failure(f"cycle {number}", err)
        return False
    print(f"  {CYCLES} cycles took {time.perf_counter() - start:.2f} s")
    dump = os.path.join(root, "cycled.csv")
    try:
        db = Database.open(cycled)
        rows = db.execute_sql(f"COPY t TO '{dump}'")
        db.close()
        db = Database.open(fresh)
        db.execute_sql(CYCLE_TABLE)
        db.execute_sql(f"COPY t FROM '{dump}'")
        db.close()
    except FAILURES as err:
        failure("loading the fresh store", err)
        return False
    os.remove(dump)
    keys = random.Random(2).choices(range(2 * CYCLES * commit_rows), k=points)
    stores = {}
    costs = {"after cycles": [], "fresh": []}
    fetched = {}
    same = True
    try:
        for name, path in (("after cycles", cycled), ("fresh", fresh)):
            stores[name] = Database.open(path)
        for db in stores.values():
            timed_reads(db, keys[: points // 10])  # the first reads fill the buffer pool
        for round_number in range(ROUNDS):
            order = list(stores) if round_number % 2 == 0 else list(reversed(stores))
            answers = {}
            for name in order:
                cost, answers[name] = timed_reads(stores[name], keys)
                costs[name].append(cost)
            same &= answers["after cycles"] == answers["fresh"]
        fetched = {name: io_stats(db)["sstable_read_bytes"] for name, db in stores.items()}
    except FAILURES as err:
        failure("point reads", err)
        return False
    finally:
        for db in stores.values():
            db.close()
    print(f"  {rows:,} rows, {points:,} reads of the same keys, median of {ROUNDS} rounds")
    for name, path in (("after cycles", cycled), ("fresh", fresh)):
        print(f"  {name:<13} {statistics.median(costs[name]) * 1e6:8.2f} us a read  "
              f"{fetched[name]:12,} SSTable bytes read since the open  "
              f"{sst_files(path):4} SSTable files")
    ratio = statistics.median(costs["after cycles"]) / statistics.median(costs["fresh"])
    print(f"  same answers: {'yes' if same else 'no'}")
    met = same and ratio <= 1.5
    print(f"  goal: a read after the cycles at most 1.5x the fresh store's: {ratio:.2f}x, {verdict(met)}")
    return met


def size_after_updates(root, source, rows):
    print(f"2. data directory after {UPDATES} whole-table UPDATEs of {rows:,} rows")
    path = os.path.join(root, "updated")
    try:
        db = Database.open(path)
        db.execute_sql(f"CREATE TABLE u {LOAD_COLUMNS}")
        start = time.perf_counter()
        db.execute_sql(f"COPY u FROM '{source}'")
        db.close()
        print(f"  load and close: {time.perf_counter() - start:.2f} s")
    except FAILURES as err:
        failure("load", err)
        return False
    loaded = sizes(path)
    print(size_line("after the load", loaded))
    done = 0
    seconds = []
    stats = None
    check = None
    db = None
    try:
        db = Database.open(path)
        for number in range(UPDATES):
            if number and number % REOPEN_EVERY == 0:
                db.close()
                db = Database.open(path)
            start = time.perf_counter()
            db.execute_sql("UPDATE u SET v = v + 1")
            seconds.append(time.perf_counter() - start)
            done += 1
        stats = io_stats(db)
        db.close()
        db = Database.open(path)
        check = db.execute_sql("SELECT count(*) AS n, sum(v - 3 * id) AS extra FROM u")[0]
    except FAILURES as err:
        failure(f"update {done + 1}" if done < UPDATES else "reopen", err)
    finally:
        if db is not None:
            db.close()
    if seconds:
        print(f"  {done} updates, median {statistics.median(seconds):.2f} s each")
    if stats is not None:
        print(f"  since the last reopen: compaction_bytes_written {stats['compaction_bytes_written']:,}")
    right = check is not None and check["n"] == rows and check["extra"] == UPDATES * rows
    if check is not None:
        print(f"  rows after reopen {check['n']:,}, every v raised by {UPDATES}: {'yes' if right else 'no'}")
    updated = sizes(path)
    print(size_line(f"after {done} updates", updated))
    # Judged by the bytes the file system holds: the log's file has its full size from the start.
    ratio = updated["all"][1] / loaded["all"][1]
    print(f"  sst/ alone: {updated['sst'][0] / loaded['sst'][0]:.2f}x; file sizes: "
          f"{updated['all'][0] / loaded['all'][0]:.2f}x")
    met = right and ratio <= 2
    print(f"  goal: the data directory at most 2x its size after the load: {ratio:.2f}x, {verdict(met)}")
    shutil.rmtree(path)
    return met


def load(path, table, source):
    """Seconds of CREATE TABLE, COPY and close, and of the COPY alone."""
    start = time.perf_counter()
    db = Database.open(path)
    try:
        db.execute_sql(f"CREATE TABLE {table} {LOAD_COLUMNS}")
        copy_start = time.perf_counter()
        db.execute_sql(f"COPY {table} FROM '{source}'")
        copy_seconds = time.perf_counter() - copy_start
    finally:
        db.close()
    return time.perf_counter() - start, copy_seconds


def count(path, table):
    db = Database.open(path)
    try:
        return db.execute_sql(f"SELECT count(*) AS n FROM {table}")[0]["n"]
    finally:
        db.close()


def load_after_drop(root, source, rows):
    print(f"3. a load of {rows:,} rows after a loaded-and-dropped table, beside a load into a new store")
    times = {"after drop": [], "new store": []}
    copies = {"after drop": [], "new store": []}
    counted = True
    for round_number in range(ROUNDS):
        dropped = os.path.join(root, f"dropped-{round_number}")
        new = os.path.join(root, f"new-{round_number}")
        try:
            load(dropped, "x", source)
            db = Database.open(dropped)
            db.execute_sql("DROP TABLE x")
            db.close()
            order = [("after drop", dropped), ("new store", new)]
            for name, path in order if round_number % 2 == 0 else reversed(order):
                whole, copy_seconds = load(path, "y", source)
                times[name].append(whole)
                copies[name].append(copy_seconds)
                counted &= count(path, "y") == rows
            if round_number == ROUNDS - 1:
                print(size_line("store after drop", sizes(dropped)))
                print(size_line("new store", sizes(new)))
        except FAILURES as err:
            failure(f"round {round_number + 1}", err)
            return False
        finally:
            shutil.rmtree(dropped, ignore_errors=True)
            shutil.rmtree(new, ignore_errors=True)
    for name in times:
        print(f"  {name:<11} load {statistics.median(times[name]):7.2f} s "
              f"(COPY {statistics.median(copies[name]):.2f} s), median of {ROUNDS}")
    print(f"  y counts {rows:,} rows after reopen in every round: {'yes' if counted else 'no'}")
    ratio = statistics.median(times["after drop"]) / statistics.median(times["new store"])
    copy_ratio = statistics.median(copies["after drop"]) / statistics.median(copies["new store"])
    print(f"  the COPY alone after a drop: {copy_ratio:.2f}x the COPY into a new store (the rest is the close, "
          f"which merges the new table with what the dropped one left)")
    met = counted and ratio <= 1.1
    print(f"  goal: the load after a drop within 1.1x a load into a new store: {ratio:.2f}x, {verdict(met)}")
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="every size 10 times smaller")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    commit_rows = 100 // scale
    points = 20_000 // scale
    load_rows = 1_000_000 // scale
    root = tempfile.mkdtemp(prefix="quivel-disk-store-bench-")
    try:
        source = os.path.join(root, "rows.csv")
        write_rows(source, load_rows, 3)
        results = [reads_after_cycles(root, commit_rows, points)]
        sys.stdout.flush()
        results.append(size_after_updates(root, source, load_rows))
        sys.stdout.flush()
        results.append(load_after_drop(root, source, load_rows))
    finally:
        shutil.rmtree(root)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak RSS {peak_mib:,.0f} MiB; goals met: {sum(results)} of {len(results)}")


if __name__ == "__main__":
    main()
