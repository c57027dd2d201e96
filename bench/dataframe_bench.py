"""The DataFrame engine's eager sort, inner join, lazy scans and bounded streams beside Polars on the same files.

Eleven cases, each read from files that this program writes with pyarrow:
- sort of SORT_ROWS rows (k Int64 with about ten rows per value, s a 13-byte Utf8 text, v Float64)
  by k, then s;
- over the same rows, unique by k and by (k, s) (the first row of each key, in input order), and
  group-by k and group-by s (Sum, Mean and Count of v, groups in the order their keys first appear),
  and filter(v > 0.5) then k, s and v * 2 as w;
- inner join of JOIN_ROWS x JOIN_ROWS rows on k Int64 (left k uniform over JOIN_ROWS values, right
  k a permutation, so about JOIN_ROWS output rows; one Int64 payload column each side);
- a lazy scan of SCAN_ROWS rows (key Int64 over 1,000 groups, x Float64 uniform in [0, 1)) from one
  Parquet file, filter(x > 0.5), then Sum, Mean and Count of x by key, collected;
- the same from the same rows as a CSV file;
- a bounded stream over a CSV file of STREAM_MB megabytes (id Int64, x Float64 uniform in [0, 1),
  name a 13-byte Utf8 text, k Int64 over 1,000 values): filter(x > 0.5), then select id and name,
  opened by `collect_streaming` under a 64 MiB budget and drained batch by batch;
- the same over the same rows in Parquet, in row groups of about 8 MiB of decoded data.

No Python entry reaches the engine's eager operators, so the engine's side runs in the C++ program
quivel_dataframe_bench, which reads the same files with Arrow's Parquet reader (sort and join) or
through its own lazy scans. For the sort and the join Polars reads each file into a frame first and
neither side's reading is timed; for the scans reading is part of every run on both sides
(`scan_parquet` and `scan_csv` in Polars). Each side runs twice, each time in a process of its own
held to the first processor this program may use, then to the first four (the engine's worker pool
takes as many threads as its process may use; Polars runs with default options and
POLARS_MAX_THREADS set to the same count, read when Polars loads). Prints input rows per second
(for the join, left and right rows together) and the ratios (engine over Polars; above 1 the
engine is faster), and checks that both sides' unique, group-by and filter keep as many rows.

The streams are timed beside Polars' `scan_csv`/`scan_parquet(...).filter(...).select(...)
.collect(engine="streaming")` on the same files, as input megabytes per second, on one processor
and on four as above. The engine runs each stream in a process of its own, so the peaks printed beside the budget are that stream's: the
Arrow pool's peak and the growth of the peak resident memory (VmHWM; it counts the pages of the
memory-mapped input the stream holds: the CSV source lets go of those it has passed, a Parquet row
group's go with it; the anonymous resident memory's growth, sampled every 64 batches, is printed
beside it). --streaming-only runs just the streams.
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
# The processors each side is held to: one, then four (fewer where this program may use fewer).
PROCESSOR_COUNTS = (1, 4)
SORT_ROWS = 10_000_000
JOIN_ROWS = 1_000_000
SCAN_ROWS = 10_000_000
SCAN_GROUPS = 1_000
SCAN_THRESHOLD = 0.5
STREAM_MB = 1_000
STREAM_BUDGET = 64 << 20
STREAM_ROW_GROUP_BYTES = 8 << 20
# The CSV source's frame: the budget over 32, at most 64 KiB.
STREAM_CSV_FRAME = min(STREAM_BUDGET // 32, 65_536)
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


def write_stream_inputs(directory, megabytes):
    """The stream's rows as a CSV file of about `megabytes` MB and as a Parquet file, written in pieces."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pcsv
    import pyarrow.parquet as pq

    rng = np.random.default_rng(20240602)

    def piece(start, rows):
        digits = pc.utf8_lpad(pc.cast(pa.array(rng.integers(0, 100_000_000, rows)), pa.string()), 8, "0")
        return pa.table(
            {
                "id": pa.array(np.arange(start, start + rows), pa.int64()),
                "x": pa.array(rng.random(rows), pa.float64()),
                "name": pc.binary_join_element_wise("name_", digits, ""),
                "k": pa.array(rng.integers(0, 1_000, rows), pa.int64()),
            }
        )

    sample = piece(0, 10_000)
    group_rows = max(STREAM_ROW_GROUP_BYTES * sample.num_rows // sample.nbytes, 1)
    paths = {"csv": directory / "stream.csv", "parquet": directory / "stream.parquet"}
    target = megabytes * 1_000_000
    rows = 0
    with pcsv.CSVWriter(paths["csv"], sample.schema) as csv_out, \
            pq.ParquetWriter(paths["parquet"], sample.schema) as parquet_out:
        while paths["csv"].stat().st_size < target:
            table = piece(rows, group_rows)
            csv_out.write_table(table)
            parquet_out.write_table(table, row_group_size=group_rows)
            rows += group_rows
    return paths, rows


def polars_worker(directory, repeats, streaming_only):
    """Times Polars in this process, under the POLARS_MAX_THREADS it was started with."""
    import polars as pl

    def median_seconds(run):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    def stream_filter_select(scan):
        return scan.filter(pl.col("x") > SCAN_THRESHOLD).select("id", "name").collect(engine="streaming")

    result = {
        "threads": pl.thread_pool_size(),
        "stream_csv_s": median_seconds(lambda: stream_filter_select(pl.scan_csv(directory / "stream.csv"))),
        "stream_parquet_s": median_seconds(
            lambda: stream_filter_select(pl.scan_parquet(directory / "stream.parquet"))),
    }
    if streaming_only:
        print(json.dumps(result))
        return

    sort_frame = pl.read_parquet(directory / "sort.parquet")
    left = pl.read_parquet(directory / "join_left.parquet")
    right = pl.read_parquet(directory / "join_right.parquet")

    def scan_group_by(scan):
        x = pl.col("x")
        return (
            scan.filter(x > SCAN_THRESHOLD)
            .group_by("key")
            .agg(x.sum().alias("sum"), x.mean().alias("mean"), x.count().alias("count"))
            .collect()
        )

    def filter_project(frame):
        v = pl.col("v")
        return frame.lazy().filter(v > SCAN_THRESHOLD).select("k", "s", (v * 2.0).alias("w")).collect()

    def unique(subset):
        return sort_frame.unique(subset=subset, keep="first", maintain_order=True)

    def group_by_v(frame, key):
        v = pl.col("v")
        return frame.group_by(key, maintain_order=True).agg(v.sum().alias("sum"), v.mean().alias("mean"),
                                                            v.count().alias("count"))

    result |= {
        "scan_parquet_s": median_seconds(lambda: scan_group_by(pl.scan_parquet(directory / "scan.parquet"))),
        "scan_csv_s": median_seconds(lambda: scan_group_by(pl.scan_csv(directory / "scan.csv"))),
        "sort_s": median_seconds(lambda: sort_frame.lazy().sort(["k", "s"]).collect()),
        # The first row of each key in input order, as the engine keeps it.
        "unique_k_s": median_seconds(lambda: unique(["k"])),
        "unique_k_s_s": median_seconds(lambda: unique(["k", "s"])),
        # Groups in the order their keys first appear, as the engine makes them.
        "group_by_k_s": median_seconds(lambda: group_by_v(sort_frame, "k")),
        "group_by_s_s": median_seconds(lambda: group_by_v(sort_frame, "s")),
        # What they came to, for the check beside the engine's.
        "unique_k_rows": unique(["k"]).height,
        "unique_k_s_rows": unique(["k", "s"]).height,
        "group_by_k_rows": group_by_v(sort_frame, "k").height,
        "group_by_s_rows": group_by_v(sort_frame, "s").height,
        "join_s": median_seconds(lambda: left.lazy().join(right.lazy(), on="k", how="inner").collect()),
        "filter_project_s": median_seconds(lambda: filter_project(sort_frame)),
        "filter_project_rows": filter_project(sort_frame).height,
    }
    print(json.dumps(result))


def processors(count):
    """The first `count` processors this program may use."""
    return set(sorted(os.sched_getaffinity(0))[:count])


def run_polars(directory, repeats, cpus, streaming_only):
    env = dict(os.environ)
    env["POLARS_MAX_THREADS"] = str(len(cpus))
    extra = ["--streaming-only"] if streaming_only else []
    out = subprocess.run(
        [sys.executable, __file__, "--polars-worker", str(directory), "--repeats", str(repeats)] + extra,
        env=env, check=True, capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus),
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def engine_runs(binary, files, repeats, cpus):
    """The runs of the engine's program over the given files (its --...-file arguments), held to `cpus`, as its JSON
    report holds them."""
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        run = subprocess.run(
            [str(binary)] + [f"--{flag}={path}" for flag, path in files.items()] + [
                f"--benchmark_repetitions={repeats}",
                f"--benchmark_out={report.name}",
                "--benchmark_out_format=json",
            ],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus),
        )
        if run.returncode != 0:
            sys.exit(f"{binary} failed:\n{run.stderr}")
        with open(report.name) as f:
            return json.load(f)["benchmarks"]


def median_runs(runs):
    """Each benchmark's median run, or its first where repetitions made no median."""
    chosen = {}
    for run in runs:
        name = run["run_name"].split("/")[0]
        if run.get("aggregate_name") == "median" or (name not in chosen and run.get("run_type") == "iteration"):
            chosen[name] = run
    return chosen


def run_engine(binary, paths, repeats, cpus):
    files = {
        "sort-file": paths["sort"],
        "join-left-file": paths["join_left"],
        "join-right-file": paths["join_right"],
        "scan-parquet-file": paths["scan_parquet"],
        "scan-csv-file": paths["scan_csv"],
    }
    return median_runs(engine_runs(binary, files, repeats, cpus))


def run_engine_stream(binary, flag, path, repeats, cpus):
    """One stream's median run, in a process of its own, and its peaks (the largest over the repetitions)."""
    runs = [run for run in engine_runs(binary, {flag: path}, repeats, cpus) if "error_occurred" not in run or
            not run["error_occurred"]]
    if not runs:
        sys.exit(f"{binary} {flag}: no run finished")
    median = next(iter(median_runs(runs).values()))
    iterations = [run for run in runs if run.get("run_type") == "iteration"]
    return {
        "bytes_per_second": median["bytes_per_second"],
        "rows_out": iterations[0]["rows_out"],
        "pool_peak": max(run["pool_peak_bytes"] for run in iterations),
        "resident_growth": max(run["resident_growth_bytes"] for run in iterations),
        "anonymous_growth": max(run["anonymous_growth_bytes"] for run in iterations),
    }


def report_streams(binary, paths, rows, repeats, polars, counts):
    """The streams on each processor count beside Polars on as many threads; `polars` maps a count to its report."""
    mb = {kind: path.stat().st_size / 1e6 for kind, path in paths.items()}
    engine = {
        count: {
            "csv": run_engine_stream(binary, "stream-csv-file", paths["csv"], repeats, processors(count)),
            "parquet": run_engine_stream(binary, "stream-parquet-file", paths["parquet"], repeats, processors(count)),
        }
        for count in counts
    }
    print(f"Bounded streams, filter(x > {SCAN_THRESHOLD}).select(id, name) of {rows:,} rows beside Polars' "
          f"streaming engine, median of {repeats}")
    print("(input MB per second on n processors, Polars on n threads; ratio = quivel over Polars, above 1: quivel "
          "is faster)")
    print(f"{'':34} {'MB':>8}" + "".join(f" {'quivel ' + str(n):>10} {'polars ' + str(n):>10} {'ratio':>7}"
                                        for n in counts))
    ratios = {n: [] for n in counts}
    for kind, label in (("csv", "CSV stream"), ("parquet", "Parquet stream (8 MiB row groups)")):
        line = f"{label:34} {mb[kind]:8.1f}"
        for n in counts:
            ours = engine[n][kind]["bytes_per_second"] / 1e6
            theirs = mb[kind] / polars[n][f"stream_{kind}_s"]
            ratios[n].append(ours / theirs)
            line += f" {ours:10.1f} {theirs:10.1f} {ours / theirs:7.2f}"
        print(line)
    print(f"peak memory beside the {STREAM_BUDGET / 2**20:.0f} MiB budget (MiB; one frame: "
          f"{STREAM_CSV_FRAME / 2**10:.0f} KiB of CSV, one {STREAM_ROW_GROUP_BYTES / 2**20:.0f} MiB row group)")
    print(f"{'':34} {'processors':>10} {'rows out':>12} {'Arrow pool':>11} {'VmHWM growth':>13} {'anonymous':>10} "
          f"{'allowed':>9}")
    met_memory = True
    for kind, label, frame in (("csv", "CSV stream", STREAM_CSV_FRAME),
                               ("parquet", "Parquet stream", STREAM_ROW_GROUP_BYTES)):
        for n in counts:
            run = engine[n][kind]
            allowed = STREAM_BUDGET + frame
            met_memory &= run["pool_peak"] <= allowed and run["resident_growth"] <= allowed
            print(f"{label:34} {n:10} {run['rows_out']:12,.0f} {run['pool_peak'] / 2**20:11.1f} "
                  f"{run['resident_growth'] / 2**20:13.1f} {run['anonymous_growth'] / 2**20:10.1f} "
                  f"{allowed / 2**20:9.1f}")
    report_goals(ratios, counts, "streams")
    print(f"goal: streams' peak within the budget plus one frame: {'met' if met_memory else 'missed'}")


def report_goals(ratios, counts, what):
    """The speed goals: on one processor at least Polars' speed on one thread; on more, at least 2/3 of Polars' on as
    many."""
    for n in counts:
        need = 1.0 if n == 1 else 2 / 3
        worst = min(ratios[n])
        print(f"goal: {what} on {n} processor{'s' if n > 1 else ''} at least {need:.2f} of Polars on {n} "
              f"thread{'s' if n > 1 else ''}: {'met' if worst >= need else 'missed'} (lowest ratio {worst:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "bench" / "quivel_dataframe_bench"))
    parser.add_argument("--sort-rows", type=int, default=SORT_ROWS)
    parser.add_argument("--join-rows", type=int, default=JOIN_ROWS)
    parser.add_argument("--scan-rows", type=int, default=SCAN_ROWS)
    parser.add_argument("--stream-mb", type=int, default=STREAM_MB, help="size of the streamed CSV file in MB")
    parser.add_argument("--streaming-only", action="store_true", help="run the bounded streams alone")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--polars-worker", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.polars_worker:
        polars_worker(args.polars_worker, args.repeats, args.streaming_only)
        return

    counts = sorted({min(n, len(os.sched_getaffinity(0))) for n in PROCESSOR_COUNTS})
    with tempfile.TemporaryDirectory() as tmp:
        stream_paths, stream_rows = write_stream_inputs(Path(tmp), args.stream_mb)
        if not args.streaming_only:
            paths = write_inputs(Path(tmp), args.sort_rows, args.join_rows, args.scan_rows)
        polars = {n: run_polars(Path(tmp), args.repeats, processors(n), args.streaming_only) for n in counts}
        report_streams(args.binary, stream_paths, stream_rows, args.repeats, polars, counts)
        if args.streaming_only:
            return
        engine = {n: run_engine(args.binary, paths, args.repeats, processors(n)) for n in counts}

    # The engine's unique, group-by and filter keep as many rows as Polars'.
    counted = [(name, key) for name, key in (
        ("BM_dataframe_unique_k", "unique_k_rows"), ("BM_dataframe_unique_k_s", "unique_k_s_rows"),
        ("BM_dataframe_group_by_k", "group_by_k_rows"), ("BM_dataframe_group_by_s", "group_by_s_rows"),
        ("BM_dataframe_filter_project", "filter_project_rows"))]
    answers_agree = all(int(engine[n][name]["output_rows"]) == polars[n][key] for n in counts for name, key in counted)
    join_inputs = 2 * args.join_rows
    rows = [
        (f"sort of {args.sort_rows:,} rows by (k Int64, s Utf8)", "BM_dataframe_sort", args.sort_rows, "sort_s"),
        (f"unique of {args.sort_rows:,} rows by k", "BM_dataframe_unique_k", args.sort_rows, "unique_k_s"),
        (f"unique of {args.sort_rows:,} rows by (k, s)", "BM_dataframe_unique_k_s", args.sort_rows, "unique_k_s_s"),
        (f"group-by k of {args.sort_rows:,} rows: sum, mean, count of v", "BM_dataframe_group_by_k", args.sort_rows,
         "group_by_k_s"),
        (f"group-by s of {args.sort_rows:,} rows: sum, mean, count of v", "BM_dataframe_group_by_s", args.sort_rows,
         "group_by_s_s"),
        (f"filter(v > {SCAN_THRESHOLD}), k, s, v * 2 of {args.sort_rows:,} rows", "BM_dataframe_filter_project",
         args.sort_rows, "filter_project_s"),
        (f"inner join of {args.join_rows:,} x {args.join_rows:,} rows on k Int64", "BM_dataframe_inner_join",
         join_inputs, "join_s"),
        (f"lazy Parquet scan, filter, group-by of {args.scan_rows:,} rows", "BM_dataframe_lazy_parquet_group_by",
         args.scan_rows, "scan_parquet_s"),
        (f"lazy CSV scan, filter, group-by of {args.scan_rows:,} rows", "BM_dataframe_lazy_csv_group_by",
         args.scan_rows, "scan_csv_s"),
    ]
    print(f"DataFrame operations beside Polars on the same files (reading timed for the scans only), median of "
          f"{args.repeats}")
    print("(input rows per second on n processors, Polars on n threads; ratio = quivel over Polars, above 1: quivel "
          "is faster)")
    print(f"{'':56}" + "".join(f" {'quivel ' + str(n):>12} {'polars ' + str(n):>12} {'ratio':>6}" for n in counts))
    ratios = {n: [] for n in counts}
    for label, name, inputs, key in rows:
        line = f"{label:56}"
        for n in counts:
            ours = engine[n][name]["items_per_second"]
            theirs = inputs / polars[n][key]
            ratios[n].append(ours / theirs)
            line += f" {ours:12.0f} {theirs:12.0f} {ours / theirs:6.2f}"
        print(line)
    for name, key in counted:
        print(f"{name}: " + ", ".join(f"{int(engine[n][name]['output_rows']):,} rows on {n} (polars {polars[n][key]:,})"
                                      for n in counts))
    print(f"answers: unique, group-by and filter keep the same numbers of rows as Polars: "
          f"{'yes' if answers_agree else 'NO'}")
    report_goals(ratios, counts, "operations")


if __name__ == "__main__":
    main()
