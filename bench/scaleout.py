#!/usr/bin/env python3
"""Scale-out benchmark: counting one Parquet data set on Spark local[2], on
Dask (local process pool, 2 workers) and in one process, and merging many
partial counts.

Data: N rows (default 10,000,000) with two text dimensions (region, 8
values; channel, 6 values), a float `amount` (5% nulls), an integer `qty`
and a categorical `status`, written once as Parquet in row groups of
250,000. Each mode runs in a Python process of its own, so its peak RSS
(from wait4) is that driver's alone; Spark's JVM and Dask's worker
processes are not in it (they hold one partition's batch at a time).

  one process  MurvDB.apply(murv_engine.count(row groups of the file))
  spark        murv_engine.spark.ingest(spark.read.parquet(file), ...)
  dask         murv_engine.dask.ingest(dd.read_parquet(file), ...)

Then the time to add 100 partials of 10,000 distributions each (one
continuous variable, 10,000 values of one dimension) with
MurvDB.apply(..., flush=False) and one flush.

    PYTHONPATH=build/python python3 bench/scaleout.py [--rows N] [--modes single,spark,dask]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHUNK = 250_000
SEED = 7

CHILD = r"""
import json, os, resource, sys, time
mode, data, db_path, tmp = sys.argv[1:5]
import murv_engine
from murv_engine import MurvDB
t0 = time.perf_counter()
if mode == "single":
    import pyarrow.parquet as pq
    from murv_engine import _scaleout
    f = pq.ParquetFile(data)
    db = MurvDB.create(db_path)
    first = next(f.iter_batches(batch_size=1000))
    _scaleout.settle_schema(db, lambda n: first.slice(0, n).to_pylist(), max_categories=4)
    db.apply(murv_engine.count(f.iter_batches(batch_size=65536), db.schema()))
    db.close()
elif mode == "spark":
    os.environ["PYSPARK_PYTHON"] = sys.executable
    from pyspark.sql import SparkSession
    from murv_engine import spark as murv_spark
    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.local.dir", tmp).config("spark.driver.extraJavaOptions", "-Djava.io.tmpdir=" + tmp)
             .config("spark.executorEnv.PYTHONPATH", os.environ.get("PYTHONPATH", "")).getOrCreate())
    t0 = time.perf_counter()  # session start-up is not counting
    murv_spark.ingest(spark.read.parquet(data), db_path, max_categories=4)
    elapsed = time.perf_counter() - t0
    spark.stop()
elif mode == "dask":
    import dask
    import dask.dataframe as dd
    from murv_engine import dask as murv_dask
    with dask.config.set(scheduler="processes", num_workers=2):
        murv_dask.ingest(dd.read_parquet(data, split_row_groups=True), db_path, max_categories=4)
if mode != "spark":
    elapsed = time.perf_counter() - t0
with MurvDB.open(db_path, "read_only") as db:
    samples = db.stats().total_samples
print(json.dumps({"seconds": elapsed, "samples": samples}))
"""


def write_parquet(path, rows):
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(SEED)
    regions = np.array([f"r{i}" for i in range(8)])
    channels = np.array([f"ch{i}" for i in range(6)])
    statuses = np.array(["ok", "late", "lost", "returned"])
    writer = None
    for start in range(0, rows, CHUNK):
        n = min(CHUNK, rows - start)
        amount = rng.gamma(2.0, 30.0, n)
        table = pa.table({
            "region": regions[rng.integers(0, 8, n)],
            "channel": channels[rng.integers(0, 6, n)],
            "amount": pa.array(amount, mask=rng.random(n) < 0.05),
            "qty": rng.integers(0, 20, n),
            "status": statuses[rng.integers(0, 4, n)],
        })
        if writer is None:
            writer = pq.ParquetWriter(path, table.schema)
        writer.write_table(table, row_group_size=CHUNK)
    writer.close()


def run_mode_with_rss(mode, data, tmp):
    # wait4 gives the child's own peak RSS.
    db_path = os.path.join(tmp, f"db_{mode}")
    work = os.path.join(tmp, f"work_{mode}")
    os.makedirs(work, exist_ok=True)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, mode, data, db_path, work],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{mode} failed with status {proc.returncode}")
    result = json.loads(out.decode().strip().splitlines()[-1])
    result["driver_peak_rss_mb"] = usage.ru_maxrss / 1024
    return result


def merge_bench(tmp, partials=100, keys=10_000):
    import murv_engine
    from murv_engine import MurvDB

    path = os.path.join(tmp, "merge_db")
    db = MurvDB.create(path)
    seed_rows = [{"key": f"k{i:05d}", "x": (i % 97) / 97} for i in range(keys)]
    sample = os.path.join(tmp, "sample.jsonl")
    with open(sample, "w") as f:
        for r in seed_rows:
            f.write(json.dumps(r) + "\n")
    with MurvDB.create(os.path.join(tmp, "merge_schema")) as scratch:
        scratch.ingest(sample, max_categories=4)
    db.merge(os.path.join(tmp, "merge_schema"), schema_only=True)
    schema = db.schema()
    made = []
    for p in range(partials):
        rows = [{"key": r["key"], "x": ((i * (p + 3)) % 101) / 101} for i, r in enumerate(seed_rows)]
        made.append(murv_engine.count(rows, schema))
    t0 = time.perf_counter()
    for partial in made:
        db.apply(partial, flush=False)
    applied = time.perf_counter() - t0
    db.flush()
    total = time.perf_counter() - t0
    distributions = db.stats().distributions
    db.close()
    return {"partials": partials, "distributions": distributions, "partial_bytes": sum(map(len, made)) // partials,
            "apply_seconds": applied, "apply_and_flush_seconds": total}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--modes", default="single,spark,dask")
    parser.add_argument("--no-merge", action="store_true")
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="murv_scaleout_")
    try:
        data = os.path.join(tmp, "rows.parquet")
        t0 = time.perf_counter()
        write_parquet(data, args.rows)
        print(f"data: {args.rows:,} rows, {os.path.getsize(data) / 1e6:.0f} MB Parquet "
              f"({time.perf_counter() - t0:.0f} s to write)")
        samples = set()
        for mode in [m for m in args.modes.split(",") if m]:
            r = run_mode_with_rss(mode, data, tmp)
            samples.add(r["samples"])
            print(f"{mode:>6}: {r['seconds']:7.1f} s  {args.rows / r['seconds']:>10,.0f} rows/s  "
                  f"driver peak RSS {r['driver_peak_rss_mb']:6.0f} MB  samples {r['samples']:,}")
        if len(samples) > 1:
            print("WARNING: the modes counted different sample totals")
        if not args.no_merge:
            m = merge_bench(tmp)
            print(f" merge: {m['partials']} partials x {m['distributions']:,} distributions "
                  f"({m['partial_bytes'] / 1e3:.0f} kB each): {m['apply_seconds']:.2f} s to apply, "
                  f"{m['apply_and_flush_seconds']:.2f} s with the flush")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
