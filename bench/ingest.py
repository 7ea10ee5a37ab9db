#!/usr/bin/env python3
"""End-to-end ingestion benchmark through the Python module.

Generates a sales-like data set (a `time` date column over three years,
three text dimension columns with 5, 20 and 50 values, four numeric columns
and three categorical columns with 4 to 8 values) as CSV and as JSON lines,
then ingests each file into a new database in a fresh Python process:

    MurvDB.create(db)  # raw log on
    db.ingest(file, max_categories=10, date_granularity="monthly")

and prints rows/s, MB/s (file bytes) and the process's peak resident memory,
also as a multiple of the file size. With max_categories=10 the 5-value text
column is inferred as a categorical variable, so distributions are keyed by
month x store x product (about 36,000 keys, 8 variables). Each run has a
process of its own, so its peak RSS (its VmHWM) covers that run only.

The module is found through PYTHONPATH:

    make build && PYTHONPATH=build/python python3 bench/ingest.py [--rows N] [--keep DIR]

or `make bench-ingest` (extra options: INGEST_ARGS="--rows 100000").
"""

import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

SEED = 20240601
CHUNK = 250_000  # rows generated and written at a time

COLUMNS = ["time", "region", "store", "product", "price", "quantity", "discount",
           "latency_ms", "channel", "payment", "status"]
TEXT_COLUMNS = {"time", "region", "store", "product", "channel", "payment", "status"}

REGIONS = ["north", "south", "east", "west", "central"]
STORES = [f"store_{i:02d}" for i in range(1, 21)]
PRODUCTS = [f"product_{i:02d}" for i in range(1, 51)]
CHANNELS = ["web", "store", "phone", "partner"]
PAYMENTS = ["card", "cash", "transfer", "voucher", "wallet", "credit"]
STATUSES = ["new", "paid", "packed", "shipped", "delivered", "returned", "cancelled", "refunded"]


def zipf_weights(n, s=1.1):
    w = 1.0 / np.arange(1, n + 1) ** s
    return w / w.sum()


def pick(rng, values, n, weights=None):
    return np.asarray(values)[rng.choice(len(values), size=n, p=weights)]


def generate_chunk(rng, n):
    """One chunk of columns, each a list of texts ready to be written."""
    start = np.datetime64("2021-01-01")
    days = rng.integers(0, 3 * 365, size=n)
    region = rng.choice(len(REGIONS), size=n, p=[0.3, 0.25, 0.2, 0.15, 0.1])
    # Prices depend on region and product, so slices differ from each other.
    product = rng.choice(len(PRODUCTS), size=n, p=zipf_weights(len(PRODUCTS)))
    price = rng.lognormal(mean=3.0 + 0.02 * product + 0.1 * region, sigma=0.6)
    cols = {
        "time": np.datetime_as_string(start + days, unit="D"),
        "region": np.asarray(REGIONS)[region],
        "store": pick(rng, STORES, n, zipf_weights(len(STORES), 0.8)),
        "product": np.asarray(PRODUCTS)[product],
        "price": np.round(price, 2),
        "quantity": rng.poisson(3.0, size=n) + 1,
        "discount": np.round(rng.beta(1.5, 8.0, size=n), 3),
        "latency_ms": np.round(rng.gamma(2.0, 60.0, size=n), 1),
        "channel": pick(rng, CHANNELS, n, [0.5, 0.3, 0.15, 0.05]),
        "payment": pick(rng, PAYMENTS, n, [0.45, 0.15, 0.1, 0.05, 0.2, 0.05]),
        "status": pick(rng, STATUSES, n, [0.05, 0.1, 0.1, 0.2, 0.4, 0.07, 0.05, 0.03]),
    }
    return [cols[c].astype(str).tolist() for c in COLUMNS]


def write_files(directory, rows):
    """Writes data.csv and data.jsonl with the same rows; returns their paths."""
    rng = np.random.default_rng(SEED)
    csv_path = os.path.join(directory, "data.csv")
    jsonl_path = os.path.join(directory, "data.jsonl")
    json_line = "{{" + ",".join(
        f'"{c}":"{{}}"' if c in TEXT_COLUMNS else f'"{c}":{{}}' for c in COLUMNS) + "}}\n"
    with open(csv_path, "w", encoding="utf-8", newline="") as csv_file, \
            open(jsonl_path, "w", encoding="utf-8", newline="") as jsonl_file:
        csv_file.write(",".join(COLUMNS) + "\n")
        done = 0
        while done < rows:
            n = min(CHUNK, rows - done)
            records = list(zip(*generate_chunk(rng, n)))
            csv_file.write("".join(",".join(r) + "\n" for r in records))
            jsonl_file.write("".join(json_line.format(*r) for r in records))
            done += n
    return csv_path, jsonl_path


# Runs in a fresh interpreter: argv = [file, database directory].
CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
import murv_engine
def hwm_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
import_hwm = hwm_kb()
path, db_path = sys.argv[1], sys.argv[2]
t1 = time.perf_counter()
db = murv_engine.MurvDB.create(db_path)
t2 = time.perf_counter()
r = db.ingest(path, max_categories=10, date_granularity="monthly")
t3 = time.perf_counter()
s = db.stats()
db.close()
t4 = time.perf_counter()
print(json.dumps({
    "import_hwm_kb": import_hwm, "create_s": t2 - t1, "ingest_s": t3 - t2, "close_s": t4 - t3,
    "total_rows": r.total_rows, "processed": r.processed_rows, "skipped": r.skipped_rows,
    "elapsed_ms": r.elapsed_ms, "distributions": s.distributions,
    "variables": s.variables, "dimensions": s.dimensions, "hwm_kb": hwm_kb(),
}))
"""


def run_one(path, db_path):
    """Ingests `path` in a child process; returns its report and peak RSS (kB)."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD, path, db_path], stdout=subprocess.PIPE)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, _ = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"ingestion of {path} failed (exit code {proc.returncode})")
    result = json.loads(out)
    # VmHWM of the child's own address space: ru_maxrss from wait4 would
    # start from the parent's peak, which a child inherits at fork.
    result["peak_rss_kb"] = result["hwm_kb"]
    return result


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per file (default 1,000,000)")
    parser.add_argument("--keep", metavar="DIR", help="write files and databases to DIR and keep them")
    args = parser.parse_args()
    if args.rows < 1:
        parser.error("--rows must be at least 1")
    if importlib.util.find_spec("murv_engine") is None:
        sys.exit("murv_engine not importable; run: make build && PYTHONPATH=build/python python3 bench/ingest.py")

    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        work = args.keep
    else:
        work = tempfile.mkdtemp(prefix="murv_ingest_py_bench_")
    try:
        t = time.perf_counter()
        csv_path, jsonl_path = write_files(work, args.rows)
        print(f"generated {args.rows:,} rows in {time.perf_counter() - t:.1f} s in {work}")
        print(f"python {sys.version.split()[0]}, numpy {np.__version__}, {os.cpu_count()} logical CPUs")
        print()
        header = (f"{'format':<7}{'file MB':>9}{'ingest s':>10}{'rows/s':>12}{'MB/s':>8}"
                  f"{'peak RSS MB':>13}{'RSS/file':>10}{'count+flush s':>15}{'dists':>10}{'db MB':>8}")
        print(header)
        print("-" * len(header))
        for name, path in (("csv", csv_path), ("jsonl", jsonl_path)):
            db_path = os.path.join(work, f"db_{name}")
            shutil.rmtree(db_path, ignore_errors=True)
            r = run_one(path, db_path)
            size = os.path.getsize(path)
            rss = r["peak_rss_kb"] * 1024
            print(f"{name:<7}{size / 1e6:>9.1f}{r['ingest_s']:>10.2f}{r['total_rows'] / r['ingest_s']:>12,.0f}"
                  f"{size / 1e6 / r['ingest_s']:>8.1f}{rss / 1e6:>13.1f}{rss / size:>10.2f}"
                  f"{r['elapsed_ms'] / 1000:>15.2f}{r['distributions']:>10,}{dir_bytes(db_path) / 1e6:>8.1f}")
            if r["processed"] != args.rows:
                print(f"  warning: {r['processed']:,} of {args.rows:,} rows counted ({r['skipped']:,} skipped)")
            if not args.keep:
                shutil.rmtree(db_path, ignore_errors=True)
        print()
        print(f"schema: {r['variables']} variables, {r['dimensions']} dimensions; "
              f"interpreter + module baseline RSS {r['import_hwm_kb'] / 1024:.1f} MB")
        print("ingest s: MurvDB.ingest wall time (read, infer, map, count, flush); "
              "count+flush s: the report's elapsed_ms; db MB includes the raw log")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
