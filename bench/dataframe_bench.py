"""The DataFrame engine's eager sort, inner join and lazy scans beside Polars on the same files.

Four cases, each read from files that this program writes with pyarrow:
- sort of SORT_ROWS rows (k Int64 with about ten rows per value, s a 13-byte Utf8 text, v Float64)
  by k, then s;
- inner join of JOIN_ROWS x JOIN_ROWS rows on k Int64 (left k uniform over JOIN_ROWS values, right
  k a permutation, so about JOIN_ROWS output rows; one Int64 payload column each side);
- a lazy scan of SCAN_ROWS rows (key Int64 over 1,000 groups, x Float64 uniform in [0, 1)) from one
  Parquet file, filter(x > 0.5), then Sum, Mean and Count of x by key, collected;
- the same from the same rows as a CSV file.

No Python entry reaches the engine's eager operators, so the engine's side runs in the C++ program
quivel_dataframe_bench, which reads the same files with Arrow's Parquet reader (sort and join) or
through its own lazy scans. For the sort and the join Polars reads each file into a frame first and
neither side's reading is timed; for the scans reading is part of every run on both sides
(`scan_parquet` and `scan_csv` in Polars). Polars runs with default options, once with
POLARS_MAX_THREADS=1 and once with all cores, each in a process of its own (the setting is read
when Polars loads). Prints input rows per second (for the join, left and right rows together) and
the ratios (engine over Polars; above 1 the engine is faster).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPEATS = 3
SORT_ROWS = 10_000_000
JOIN_ROWS = 1_000_000
SCAN_ROWS = 10_000_000
SCAN_GROUPS = 1_000
SCAN_THRESHOLD = 0.5
ROOT = Path(__file__).resolve().parent.parent


def write_inputs(directory, sort_rows, join_rows, scan_rows):
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    rng = np.random.default_rng(20240601)
    digits = pc.utf8_lpad(pc.cast(pa.array(rng.integers(0, 100_000_000, sort_rows)), pa.string()), 8, "0")
    sort_table = pa.table(
        {
            "k": pa.array(rng.integers(0, max(sort_rows // 10, 1), sort_rows), pa.int64()),
            "s": pc.binary_join_element_wise("name_", digits, ""),
            "v": pa.array(rng.random(sort_rows), pa.float64()),
        }
    )
    left = pa.table(
        {"k": pa.array(rng.integers(0, join_rows, join_rows), pa.int64()), "lv": pa.array(np.arange(join_rows))}
    )
    right = pa.table({"k": pa.array(rng.permutation(join_rows), pa.int64()), "rv": pa.array(np.arange(join_rows))})
    paths = {name: directory / f"{name}.parquet" for name in ("sort", "join_left", "join_right")}
    pq.write_table(sort_table, paths["sort"])
    pq.write_table(left, paths["join_left"])
    pq.write_table(right, paths["join_right"])
    scan = pa.table(
        {
            "key": pa.array(rng.integers(0, SCAN_GROUPS, scan_rows), pa.int64()),
            "x": pa.array(rng.random(scan_rows), pa.float64()),
        }
    )
    paths["scan_parquet"] = directory / "scan.parquet"
    paths["scan_csv"] = directory / "scan.csv"
    pq.write_table(scan, paths["scan_parquet"])
    pcsv.write_csv(scan, paths["scan_csv"])
    return paths


def polars_worker(directory, repeats):
    """Times Polars in this process, under the POLARS_MAX_THREADS it was started with."""
    import polars as pl

    sort_frame = pl.read_parquet(directory / "sort.parquet")
    left = pl.read_parquet(directory / "join_left.parquet")
    right = pl.read_parquet(directory / "join_right.parquet")

    def median_seconds(run):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def scan_group_by(scan):
        x = pl.col("x")
        return (
            scan.filter(x > SCAN_THRESHOLD)
            .group_by("key")
            .agg(x.sum().alias("sum"), x.mean().alias("mean"), x.count().alias("count"))
            .collect()
        )

    result = {
        "threads": pl.thread_pool_size(),
        "scan_parquet_s": median_seconds(lambda: scan_group_by(pl.scan_parquet(directory / "scan.parquet"))),
        "scan_csv_s": median_seconds(lambda: scan_group_by(pl.scan_csv(directory / "scan.csv"))),
        "sort_s": median_seconds(lambda: sort_frame.lazy().sort(["k", "s"]).collect()),
        "join_s": median_seconds(lambda: left.lazy().join(right.lazy(), on="k", how="inner").collect()),
    }
    print(json.dumps(result))


def run_polars(directory, repeats, threads):
    env = dict(os.environ)
    env.pop("POLARS_MAX_THREADS", None)
    if threads is not None:
        env["POLARS_MAX_THREADS"] = str(threads)
    out = subprocess.run(
        [sys.executable, __file__, "--polars-worker", str(directory), "--repeats", str(repeats)],
        env=env, check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_engine(binary, paths, repeats):
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        run = subprocess.run(
            [
                str(binary),
                f"--sort-file={paths['sort']}",
                f"--join-left-file={paths['join_left']}",
                f"--join-right-file={paths['join_right']}",
                f"--scan-parquet-file={paths['scan_parquet']}",
                f"--scan-csv-file={paths['scan_csv']}",
                f"--benchmark_repetitions={repeats}",
                f"--benchmark_out={report.name}",
                "--benchmark_out_format=json",
            ],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )
        if run.returncode != 0:
            sys.exit(f"{binary} failed:\n{run.stderr}")
        with open(report.name) as f:
            runs = json.load(f)["benchmarks"]
    rates = {}
    for run in runs:
        name = run["run_name"].split("/")[0]
        if run.get("aggregate_name") == "median" or (name not in rates and run.get("run_type") == "iteration"):
            rates[name] = run["items_per_second"]
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "bench" / "quivel_dataframe_bench"))
    parser.add_argument("--sort-rows", type=int, default=SORT_ROWS)
    parser.add_argument("--join-rows", type=int, default=JOIN_ROWS)
    parser.add_argument("--scan-rows", type=int, default=SCAN_ROWS)
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--polars-worker", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.polars_worker:
        polars_worker(args.polars_worker, args.repeats)
        return

    with tempfile.TemporaryDirectory() as tmp:
        paths = write_inputs(Path(tmp), args.sort_rows, args.join_rows, args.scan_rows)
        single = run_polars(Path(tmp), args.repeats, threads=1)
        multi = run_polars(Path(tmp), args.repeats, threads=None)
        engine = run_engine(args.binary, paths, args.repeats)

    join_inputs = 2 * args.join_rows
    rows = [
        (f"sort of {args.sort_rows:,} rows by (k Int64, s Utf8)", engine["BM_dataframe_sort"], args.sort_rows,
         "sort_s"),
        (f"inner join of {args.join_rows:,} x {args.join_rows:,} rows on k Int64", engine["BM_dataframe_inner_join"],
         join_inputs, "join_s"),
        (f"lazy Parquet scan, filter, group-by of {args.scan_rows:,} rows",
         engine["BM_dataframe_lazy_parquet_group_by"], args.scan_rows, "scan_parquet_s"),
        (f"lazy CSV scan, filter, group-by of {args.scan_rows:,} rows", engine["BM_dataframe_lazy_csv_group_by"],
         args.scan_rows, "scan_csv_s"),
    ]
    print(f"DataFrame operations beside Polars on the same files (reading timed for the scans only), median of "
          f"{args.repeats}")
    print("(input rows per second; ratio = quivel over Polars, above 1: quivel is faster)")
    print(f"{'':52} {'quivel':>14} {'polars 1 thr':>14} {'ratio':>7} {'polars ' + str(multi['threads']) + ' thr':>14} "
          f"{'ratio':>7}")
    met_single = met_multi = True
    for label, ours, inputs, key in rows:
        one = inputs / single[key]
        many = inputs / multi[key]
        met_single &= ours > one
        met_multi &= ours * 1.5 >= many
        print(f"{label:52} {ours:14.0f} {one:14.0f} {ours / one:7.2f} {many:14.0f} {ours / many:7.2f}")
    print(f"goal: ahead of single-threaded Polars: {'met' if met_single else 'missed'}")
    print(f"goal: within 1.5x of multi-threaded Polars: {'met' if met_multi else 'missed'}")


if __name__ == "__main__":
    main()
