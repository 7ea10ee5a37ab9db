#!/usr/bin/env python3
"""Counting from a pyarrow Table against counting the same rows from CSV.

Generates ROWS rows x 10 columns (a date, four text columns with 4 to 50
values, four numeric columns and a boolean), writes them once as an Arrow IPC
file and once as CSV, then in a fresh Python process each:

    arrow: table = pyarrow.ipc.open_file(f).read_all(); db.ingest(table, ...)
    csv:   db.ingest("rows.csv", ...)

both with date_granularity="daily" (365 keys, 9 variables) into a new
database with the raw record log. It prints rows/s of the ingest call and
the CPU seconds the call used (all threads; a steadier figure than wall
time on a busy machine) and the process's peak resident memory (VmHWM; for
arrow it includes the table, which the caller holds anyway). The
distributions of both runs are compared, so the figures are for the same
work.

    make build && PYTHONPATH=build/python python3 bench/arrow_ingest.py [--rows N] [--keep DIR]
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
import pyarrow as pa
import pyarrow.csv as pacsv

SEED = 20240601
CHUNK = 1_000_000

REGIONS = ["north", "south", "east", "west", "central"]
STORES = [f"store_{i:02d}" for i in range(1, 21)]
PRODUCTS = [f"product_{i:02d}" for i in range(1, 51)]
CHANNELS = ["web", "store", "phone", "partner"]


def texts(rng, values, n):
    index = pa.array(rng.integers(0, len(values), size=n).astype(np.int32))
    return pa.DictionaryArray.from_arrays(index, pa.array(values)).cast(pa.string())


def generate_batch(rng, n):
    start = np.datetime64("2021-01-01")
    return pa.record_batch({
        "day": pa.array(start + rng.integers(0, 365, size=n), pa.date32()),
        "region": texts(rng, REGIONS, n),
        "store": texts(rng, STORES, n),
        "product": texts(rng, PRODUCTS, n),
        "channel": texts(rng, CHANNELS, n),
        "price": np.round(rng.lognormal(3.0, 0.6, size=n), 2),
        "quantity": rng.poisson(3.0, size=n).astype(np.int64) + 1,
        "discount": np.round(rng.beta(1.5, 8.0, size=n), 3),
        "latency_ms": np.round(rng.gamma(2.0, 60.0, size=n), 1),
        "paid": pa.array(rng.random(size=n) < 0.8),
    })


def write_files(work, rows):
    rng = np.random.default_rng(SEED)
    arrow_path, csv_path = os.path.join(work, "rows.arrow"), os.path.join(work, "rows.csv")
    first = generate_batch(rng, min(CHUNK, rows))
    with pa.OSFile(arrow_path, "wb") as af, pa.ipc.new_file(af, first.schema) as aw, \
            pacsv.CSVWriter(csv_path, first.schema) as cw:
        done, batch = 0, first
        while True:
            aw.write_batch(batch)
            cw.write_batch(batch)
            done += batch.num_rows
            if done >= rows:
                break
            batch = generate_batch(rng, min(CHUNK, rows - done))
    return arrow_path, csv_path


CHILD = r"""
import json, resource, sys, time
import murv_engine
kind, path, db_path = sys.argv[1:]
if kind == "arrow":
    import pyarrow as pa
    # Read into memory (batches of 1,000,000 rows), so that the run
    # measures counting, not paging in.
    with pa.OSFile(path) as f:
        source = pa.ipc.open_file(f).read_all()
else:
    source = path
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
db = murv_engine.MurvDB.create(db_path)
c, t = cpu(), time.perf_counter()
r = db.ingest(source, date_granularity="daily")
seconds, cpu_seconds = time.perf_counter() - t, cpu() - c
dump = {}
for v in db.schema()["variables"]:
    rows = db.query("SHOW %s AT day:2021-06-01" % v["name"]).rows
    dump[v["name"]] = [row for row in rows if row[0] != "Version"]  # Version counts batches
s = db.stats()
db.close()
# The peak of this process's own memory since it started (wait4's figure
# would also count the parent's size at fork).
hwm_kb = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({"hwm_kb": hwm_kb, "seconds": seconds, "cpu_seconds": cpu_seconds, "rows": r.processed_rows,
                  "distributions": s.distributions, "samples": s.total_samples, "dump": dump}))
"""


def run_one(kind, path, db_path):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, kind, path, db_path], stdout=subprocess.PIPE)
    out = proc.stdout.read()
    proc.stdout.close()
    if proc.wait() != 0:
        sys.exit(f"{kind} run failed")
    result = json.loads(out)
    result["peak_rss_kb"] = result["hwm_kb"]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows (default 10,000,000)")
    parser.add_argument("--keep", metavar="DIR", help="write files and databases to DIR and keep them")
    args = parser.parse_args()
    if args.rows < 1:
        parser.error("--rows must be at least 1")
    if importlib.util.find_spec("murv_engine") is None:
        sys.exit("murv_engine not importable; run: PYTHONPATH=build/python python3 bench/arrow_ingest.py")
    work = args.keep or tempfile.mkdtemp(prefix="murv_arrow_bench_")
    os.makedirs(work, exist_ok=True)
    try:
        t = time.perf_counter()
        arrow_path, csv_path = write_files(work, args.rows)
        print(f"generated {args.rows:,} rows x 10 columns in {time.perf_counter() - t:.1f} s "
              f"(CSV {os.path.getsize(csv_path) / 1e6:.0f} MB, Arrow {os.path.getsize(arrow_path) / 1e6:.0f} MB)")
        print(f"python {sys.version.split()[0]}, pyarrow {pa.__version__}, {os.cpu_count()} logical CPUs")
        print()
        header = f"{'source':<15}{'ingest s':>10}{'rows/s':>14}{'CPU s':>8}{'peak RSS MB':>13}{'dists':>8}"
        print(header)
        print("-" * len(header))
        results = {}
        for kind, path in (("arrow", arrow_path), ("csv", csv_path)):
            db_path = os.path.join(work, f"db_{kind}")
            shutil.rmtree(db_path, ignore_errors=True)
            r = results[kind] = run_one(kind, path, db_path)
            label = "pyarrow Table" if kind == "arrow" else "CSV file"
            print(f"{label:<15}{r['seconds']:>10.2f}{r['rows'] / r['seconds']:>14,.0f}{r['cpu_seconds']:>8.2f}"
                  f"{r['peak_rss_kb'] / 1024:>13.1f}{r['distributions']:>8,}")
            if not args.keep:
                shutil.rmtree(db_path, ignore_errors=True)
        same = all(results["arrow"][k] == results["csv"][k] for k in ("rows", "distributions", "samples", "dump"))
        print()
        print(f"speed-up {results['csv']['seconds'] / results['arrow']['seconds']:.2f}x wall, "
              f"{results['csv']['cpu_seconds'] / results['arrow']['cpu_seconds']:.2f}x CPU; "
              f"same distributions: {'yes' if same else 'NO'}")
        if not same:
            sys.exit(1)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
