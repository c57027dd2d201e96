"""Catalog.write_table appends beside the same loop written directly against Polars.

200 appends of 1,000 rows into one growing local Parquet table: through Catalog.write_table
(mode "append"), and as scan_parquet / collect / concat / write_parquet in this program. Prints
milliseconds per append for each and the ratio (catalog over direct; 1.0 is the same cost).
"""

import tempfile
import time
import uuid
from pathlib import Path

import polars as pl

import _quivel

APPENDS = 200
ROWS = 1_000

Catalog = _quivel.Catalog


def batch(i):
    base = i * ROWS
    return pl.DataFrame({"id": range(base, base + ROWS), "name": [f"n{j}" for j in range(base, base + ROWS)]})


def through_catalog(path):
    catalog = "bench_" + uuid.uuid4().hex[:8]
    Catalog.create_catalog(catalog)
    Catalog.create_namespace(catalog, "n")
    Catalog.write_table(batch(0), catalog, "n", "t", "overwrite", str(path))
    start = time.perf_counter()
    for i in range(1, APPENDS + 1):
        Catalog.write_table(batch(i), catalog, "n", "t", "append")
    elapsed = time.perf_counter() - start
    Catalog.delete_catalog(catalog)
    return elapsed


def direct(path):
    batch(0).write_parquet(path)
    start = time.perf_counter()
    for i in range(1, APPENDS + 1):
        existing = pl.scan_parquet(path).collect()
        pl.concat([existing, batch(i)]).write_parquet(path)
    return time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as tmp:
        catalog_s = through_catalog(Path(tmp) / "catalog.parquet")
        direct_s = direct(Path(tmp) / "direct.parquet")
    print(f"catalog write_table append: {catalog_s / APPENDS * 1000:.2f} ms per append")
    print(f"direct Polars loop:         {direct_s / APPENDS * 1000:.2f} ms per append")
    print(f"ratio (catalog / direct): {catalog_s / direct_s:.2f}")


if __name__ == "__main__":
    main()
