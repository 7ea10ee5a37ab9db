"""What a small call costs in a large database: ingest_records of 100 rows
(existing slices) into a database of about 300,000 distributions, which
counts and flushes, then the same call again with the handle warm.

Build the database first with bench/peers.py --keep DIR (daily scenario),
then:

    PYTHONPATH=build/python python3 bench/flush_after_records.py DIR

Works on a copy; prints the open, each call's wall and CPU time, and the
bytes of the distributions file the flush wrote beside its size.
"""
import csv
import os
import shutil
import sys
import tempfile
import time

import murv_engine


def rows(path, n):
    out = []
    with open(path) as f:
        for i, row in enumerate(csv.DictReader(f)):
            if i >= n:
                break
            for k in ("amount", "quantity", "discount", "latency_ms"):
                row[k] = float(row[k])
            out.append(row)
    return out


def main():
    keep = sys.argv[1]
    src = os.path.join(keep, "db_daily")
    csv_path = next(os.path.join(keep, n) for n in os.listdir(keep) if n.endswith(".csv"))
    records = rows(csv_path, 100)
    work = tempfile.mkdtemp(prefix="murv_flush_bench_")
    db_path = os.path.join(work, "db")
    shutil.copytree(src, db_path)
    try:
        t = time.perf_counter()
        db = murv_engine.MurvDB.open(db_path, "rw")
        print(f"open read-write: {(time.perf_counter() - t) * 1000:.1f} ms")
        for attempt in ("first call", "second call"):
            t, c = time.perf_counter(), time.process_time()
            db.ingest_records(records)
            wall, cpu = time.perf_counter() - t, time.process_time() - c
            files = {n.split("-")[0]: os.path.getsize(os.path.join(db_path, n))
                     for n in os.listdir(db_path) if n.endswith(".edb") and "-" in n}
            print(f"{attempt}: ingest_records(100 rows) + flush {wall * 1000:.1f} ms wall, {cpu * 1000:.1f} ms CPU; "
                  f"files {files}")
        print(f"{db.stats().distributions} distributions")
        db.close()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
