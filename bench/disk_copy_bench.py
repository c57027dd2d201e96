"""COPY of a CSV file of about 1 GB into a disk database beside the same COPY in memory, from Python. Run by hand:
at its full size it writes gigabytes and takes minutes; run it under a memory cap, e.g.
prlimit --as=$((12*1024*1024*1024)) python bench/disk_copy_bench.py.

The file, written once into a temporary directory: N rows (--rows, default 2*10^7; --quick 10^6) of ten columns
(i INTEGER, b BIGINT, d DOUBLE, s TEXT, ok BOOLEAN, day DATE, i2 INTEGER, b2 BIGINT, d2 DOUBLE, s2 TEXT), about
56 bytes a row (1.1 GB at 2*10^7 rows). For each table kind (a row table, a columnar table: WITH (storage =
'columnar')), each mode (an auto-commit COPY, a COPY inside BEGIN ... COMMIT) and each store (memory, disk) a
child process of its own opens a new database, creates the table and runs the COPY. Printed: its seconds (the COPY
and its commit), rows/s and the COPY's peak RSS (the child's VmHWM, the interpreter included: in memory at the
commit; on disk after the close that follows it, which writes out what the COPY left in memory, with the peak at
the commit beside it). The disk child then opens the database again; each child counts the rows (SELECT
count(*)), and the peak with the count is printed last. A step that fails (the COPY, the commit, a MemoryError at
the cap, a child that dies) prints its error, and the run goes on.

Then, per table kind and mode, the goal: the COPY commits on disk, the count right after the reopen is N, and the
disk COPY's peak RSS is at most the memory COPY's (printed as disk peak / memory peak): "met" or "not met".
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

COLUMNS = ("(i INTEGER, b BIGINT, d DOUBLE, s TEXT, ok BOOLEAN, day DATE, i2 INTEGER, b2 BIGINT, d2 DOUBLE, "
           "s2 TEXT)")
KINDS = {"row table": "", "columnar table": " WITH (storage = 'columnar')"}
MODES = ("auto-commit", "transaction")
STORES = ("memory", "disk")
CHUNK = 1_000_000
DAY_2000 = 10_957  # 2000-01-01 in days since 1970-01-01


def chunk(start, end):
    # Imported here, so that the children, which only load, hold none of them in their peak.
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    def prefixed(prefix, numbers):
        return pc.binary_join_element_wise(pa.scalar(prefix), pc.cast(pa.array(numbers), pa.string()), "")

    x = np.arange(start, end, dtype=np.int64)
    return pa.table({
        "i": pa.array(x.astype(np.int32)),
        "b": pa.array(x * 7_919 % 1_000_000),
        "d": pa.array(x % 4_000 * 0.25),
        "s": prefixed("s", x % 1_000),
        "ok": pa.array(x % 3 == 0),
        "day": pa.array((x % 10_000 + DAY_2000).astype(np.int32)).cast(pa.date32()),
        "i2": pa.array((x % 100).astype(np.int32)),
        "b2": pa.array(x * 31 % 10_000),
        "d2": pa.array(x % 8 * 0.5),
        "s2": prefixed("t", x % 97),
    })


def write_csv(path, rows):
    import pyarrow.csv as pacsv

    first = chunk(0, min(rows, CHUNK))
    options = pacsv.WriteOptions(include_header=False, quoting_style="none")
    with pacsv.CSVWriter(path, first.schema, write_options=options) as out:
        out.write_table(first)
        for start in range(CHUNK, rows, CHUNK):
            out.write_table(chunk(start, min(rows, start + CHUNK)))


def peak_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


FIELDS = ("loaded", "seconds", "commit_peak_kb", "copy_peak_kb", "close_seconds", "reopen_seconds", "count",
          "peak_kb")


def described(err):
    return str(err) if err.__class__.__name__ != "MemoryError" else f"MemoryError {err}".strip()


def child(kind, mode, store, csv_path, data_dir):
    """One COPY in this process; prints its figures so far as a JSON line after each step, so that a child that
    dies (at the memory cap, say) still leaves what it measured."""
    import _quivel

    Database = _quivel.database.Database
    # A statement past the memory cap raises MemoryError rather than the engine's error.
    FAILURES = (_quivel.QuivelError, MemoryError)
    result = dict.fromkeys(FIELDS)
    result["errors"] = []

    def report(step):
        result["step"] = step
        print(json.dumps(result), flush=True)

    db = Database.new() if store == "memory" else Database.open(data_dir)
    db.execute_sql(f"CREATE TABLE t {COLUMNS}{KINDS[kind]}")
    copy = f"COPY t FROM '{csv_path}'"
    step = "COPY"
    txn = None
    report(step)
    start = time.perf_counter()
    try:
        if mode == "auto-commit":
            result["loaded"] = db.execute_sql(copy)
        else:
            txn = db.begin(_quivel.types.TxnMode.READ_WRITE)
            result["loaded"] = txn.execute_sql(copy)
            step = "commit"
            txn.commit()
    except FAILURES as err:
        result["errors"].append(f"{step}: {described(err)}")
        if txn is not None and step == "COPY":
            txn.rollback()
    result["seconds"] = time.perf_counter() - start
    result["commit_peak_kb"] = result["copy_peak_kb"] = peak_kb()
    try:
        if store == "disk":
            report(step := "close")
            start = time.perf_counter()
            db.close()
            result["close_seconds"] = time.perf_counter() - start
            result["copy_peak_kb"] = peak_kb()  # the close writes out what the COPY left in memory
            report(step := "reopen")
            start = time.perf_counter()
            db = Database.open(data_dir)
            result["reopen_seconds"] = time.perf_counter() - start
        report(step := "count")
        result["count"] = db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"]
        db.close()
    except FAILURES as err:
        result["errors"].append(f"{step}: {described(err)}")
    result["peak_kb"] = peak_kb()
    report("done")


def run_child(kind, mode, store, csv_path, data_dir):
    """The child's figures; a child that died is a failure of the step it was in, with its exit status and the
    end of its error output."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, mode, store, csv_path, data_dir],
                         capture_output=True, text=True)
    lines = out.stdout.strip().splitlines()
    r = json.loads(lines[-1]) if lines else {**dict.fromkeys(FIELDS), "errors": [], "step": "start"}
    if out.returncode != 0:
        tail = (out.stderr.strip().splitlines() or ["no error output"])[-1][-500:]
        r["errors"].append(f"{r['step']}: the child ended with status {out.returncode}: {tail}")
    return r


def shown(value, form, scale=None):
    if value is None:
        return "-"
    return format(value if scale is None else value / scale, form)


def figure_line(kind, mode, store, rows, r):
    mib = 1024
    rate = None if r["seconds"] is None else rows / r["seconds"]
    line = (f"{kind:<15} {mode:<12} {store:<7} {shown(r['seconds'], '8.2f')} s {shown(rate, '12,.0f')} rows/s  "
            f"peak RSS {shown(r['copy_peak_kb'], '7,.0f', mib)} MiB")
    if store == "disk":
        line += (f" (at commit {shown(r['commit_peak_kb'], ',.0f', mib)})  close {shown(r['close_seconds'], '.2f')} s"
                 f", reopen {shown(r['reopen_seconds'], '.2f')} s, count after reopen {shown(r['count'], ',')}")
    else:
        line += f"  count {shown(r['count'], ',')}"
    line += f"  (with the count {shown(r['peak_kb'], ',.0f', mib)} MiB)"
    for err in r["errors"]:
        line += f"\n{'':37} failure: {err}"
    return line


def goal_line(kind, mode, rows, memory, disk):
    committed = disk["seconds"] is not None and not any(
        err.startswith(("COPY:", "commit:")) for err in disk["errors"])
    counted = disk["count"] == rows
    ratio = None
    if disk["copy_peak_kb"] is not None and memory["copy_peak_kb"] is not None:
        ratio = disk["copy_peak_kb"] / memory["copy_peak_kb"]
    met = committed and counted and ratio is not None and ratio <= 1
    return (f"{kind:<15} {mode:<12} disk peak RSS / memory peak RSS {shown(ratio, '5.2f'):>5}  "
            f"commits {'yes' if committed else 'no'}  count right after reopen {'yes' if counted else 'no'}  "
            f"{'met' if met else 'not met'}")


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=lambda text: int(float(text)), default=20_000_000)
    parser.add_argument("--quick", action="store_true", help="1,000,000 rows, for trying it out")
    args = parser.parse_args()
    rows = 1_000_000 if args.quick else args.rows
    root = tempfile.mkdtemp(prefix="quivel-disk-copy-bench-")
    try:
        csv_path = os.path.join(root, "rows.csv")
        start = time.perf_counter()
        write_csv(csv_path, rows)
        size = os.path.getsize(csv_path)
        print(f"{rows:,} rows {COLUMNS}: {size / 1e9:.2f} GB of CSV ({size / rows:.1f} bytes a row), "
              f"written in {time.perf_counter() - start:.1f} s")
        results = {}
        for kind in KINDS:
            for mode in MODES:
                for store in STORES:
                    data_dir = os.path.join(root, "db")
                    r = run_child(kind, mode, store, csv_path, data_dir)
                    shutil.rmtree(data_dir, ignore_errors=True)
                    results[kind, mode, store] = r
                    print(figure_line(kind, mode, store, rows, r))
                    sys.stdout.flush()
        print("goal: on disk the COPY commits, its rows count right after a reopen, peak RSS no higher than in memory")
        for kind in KINDS:
            for mode in MODES:
                print(goal_line(kind, mode, rows, results[kind, mode, "memory"], results[kind, mode, "disk"]))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
