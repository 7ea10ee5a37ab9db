#!/usr/bin/env python3
"""murv ingestion side by side with DuckDB, polars and pandas.

Generates a deterministic order data set (a daily `day` date over three
years, a 30-value `site` column, four numeric and five categorical columns)
as one CSV file, then times, each in a fresh process of its own:

  murv     MurvDB.create(db); db.ingest(csv, <scenario keywords>)
  duckdb   the same per-slice counts with GROUP BY, from the CSV
  polars   the same with group_by, from the CSV
  pandas   the same with groupby, from the CSV

The peers get murv's stored schema (dimensions, bins and ranges, category
lists), so all four compute exactly the same table of counts: per slice key
and variable, one count per bin (equal-width over [min, max], values below
min in the first bin, at or above max in the last) or per category.

Two scenarios, as in the project's performance notes:

  monthly   ingest(csv, date_granularity="monthly"): the month is the only
            dimension, every other column a variable (a few hundred
            distributions)
  daily     ingest(csv, max_categories=10, date_granularity="daily"): the
            30-value column becomes a dimension beside the day (a quarter of
            a million distributions)

After the murv run, a second fresh process opens the database read-only and
times the open and one COMPARE (the first query after open).

    PYTHONPATH=build/python python3 bench/peers.py [--rows 1000000] [--scenario daily] [--repeat 3]

Peers are optional: a missing one is reported and skipped (install them for
benchmarks only: pip install duckdb polars pandas).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SEED = 20261213
SITES = [f"site_{i:02d}" for i in range(30)]
CATS = {
    "channel": ["web", "store", "phone", "partner"],
    "payment": ["card", "cash", "transfer", "voucher", "wallet", "credit"],
    "status": ["new", "paid", "packed", "shipped", "delivered", "returned", "cancelled", "refunded"],
    "tier": ["bronze", "silver", "gold"],
    "device": ["ios", "android", "desktop", "tablet", "tv"],
}
SCENARIOS = {
    "monthly": {"date_granularity": "monthly"},
    "daily": {"max_categories": 10, "date_granularity": "daily"},
}


def generate(path, rows):
    # Imported where used: each engine's process loads only what it runs,
    # so its peak memory is its own.
    import numpy as np

    rng = np.random.default_rng(SEED)
    chunk = 250_000
    with open(path, "w") as f:
        f.write("day,site,amount,quantity,discount,latency_ms," + ",".join(CATS) + "\n")
        done = 0
        while done < rows:
            n = min(chunk, rows - done)
            days = np.datetime_as_string(np.datetime64("2022-01-01") + rng.integers(0, 3 * 365, n), unit="D")
            site = rng.integers(0, len(SITES), n)
            cols = [
                days,
                np.asarray(SITES)[site],
                np.char.mod("%.2f", rng.lognormal(3.0 + 0.01 * site, 0.6)),
                (rng.poisson(3.0, n) + 1).astype(str),
                np.char.mod("%.3f", rng.beta(1.5, 8.0, n)),
                np.char.mod("%.1f", rng.gamma(2.0, 60.0, n)),
            ]
            for values in CATS.values():
                cols.append(np.asarray(values)[rng.integers(0, len(values), n)])
            lines = [",".join(r) for r in zip(*cols)]
            f.write("\n".join(lines))
            f.write("\n")
            done += n


# --- the runs, each executed in a child process (python3 peers.py --run ENGINE ...) ---

def run_murv(csv, db, scenario):
    import murv_engine
    t = time.perf_counter()
    with murv_engine.MurvDB.create(db) as h:
        h.ingest(csv, **SCENARIOS[scenario])
        stats = h.stats()
    return time.perf_counter() - t, {"distributions": stats.distributions}


def run_open_query(csv, db, scenario):
    import murv_engine
    t = time.perf_counter()
    h = murv_engine.MurvDB.open(db, "ro")
    opened = time.perf_counter() - t
    if scenario == "daily":
        stmt = "COMPARE amount BETWEEN day:2022-03-01/site:site_01 AND day:2023-03-01/site:site_01"
    else:
        stmt = "COMPARE amount BETWEEN day:2022-03 AND day:2023-03"
    t = time.perf_counter()
    h.query(stmt)
    query = time.perf_counter() - t
    h.close()
    return opened + query, {"open_s": round(opened, 4), "first_compare_s": round(query, 4)}


def bucket_expr_sql(column, granularity):
    if granularity == "monthly":
        return f"strftime(CAST({column} AS DATE), '%Y-%m')"
    if granularity == "yearly":
        return f"strftime(CAST({column} AS DATE), '%Y')"
    return f"CAST({column} AS VARCHAR)"


# Characters of an ISO date text that name its bucket (None: the whole text).
PREFIX = {"monthly": 7, "yearly": 4}


def binning(vt):
    """(bins, min, width) of a continuous variable type, or None."""
    if "Continuous" not in vt:
        return None
    bins = vt["Continuous"]["bins"]
    lo, hi = vt["Continuous"]["range"]
    return bins, lo, (hi - lo) / bins


def run_duckdb(csv, schema):
    import duckdb
    t = time.perf_counter()
    con = duckdb.connect()
    con.execute(f"CREATE TEMP TABLE t AS SELECT * FROM read_csv('{csv}', all_varchar=true)")
    keys = [bucket_expr_sql(d["source_column"], d["granularity"]) + f" AS k_{d['name']}" for d in schema["dimensions"]]
    groups = [f"k_{d['name']}" for d in schema["dimensions"]]
    cells = 0
    for v in schema["variables"]:
        name, b = v["name"], binning(v["var_type"])
        if b:
            bins, lo, width = b
            value = (f"greatest(0, least({bins - 1}, CAST(floor((CAST({name} AS DOUBLE) - {lo}) / {width}) AS BIGINT)))")
        else:
            value = name
        sel = ", ".join(keys + [f"{value} AS cell"])
        q = f"SELECT {', '.join(groups)}, cell, count(*) FROM (SELECT {sel} FROM t) GROUP BY ALL"
        cells += len(con.execute(q).fetchall())
    return time.perf_counter() - t, {"cells": cells}


def run_polars(csv, schema):
    import polars as pl
    t = time.perf_counter()
    df = pl.read_csv(csv, infer_schema_length=0)
    keys = []
    for d in schema["dimensions"]:
        col = pl.col(d["source_column"])
        if d["granularity"] in PREFIX:
            col = col.str.slice(0, PREFIX[d["granularity"]])
        keys.append(col.alias("k_" + d["name"]))
    cells = 0
    for v in schema["variables"]:
        name, b = v["name"], binning(v["var_type"])
        if b:
            bins, lo, width = b
            cell = ((pl.col(name).cast(pl.Float64) - lo) / width).floor().clip(0, bins - 1).cast(pl.Int64)
        else:
            cell = pl.col(name)
        out = df.select(keys + [cell.alias("cell")]).group_by(pl.all()).len()
        cells += out.height
    return time.perf_counter() - t, {"cells": cells}


def run_pandas(csv, schema):
    import numpy as np
    import pandas as pd
    t = time.perf_counter()
    df = pd.read_csv(csv, dtype=str)
    keys = []
    for d in schema["dimensions"]:
        col = df[d["source_column"]]
        if d["granularity"] in PREFIX:
            col = col.str.slice(0, PREFIX[d["granularity"]])
        keys.append(col.rename("k_" + d["name"]))
    cells = 0
    for v in schema["variables"]:
        name, b = v["name"], binning(v["var_type"])
        if b:
            bins, lo, width = b
            cell = np.clip(np.floor((df[name].astype(float) - lo) / width), 0, bins - 1).astype(np.int64)
            cell = pd.Series(cell, name="cell")
        else:
            cell = df[name].rename("cell")
        frame = pd.concat(keys + [cell], axis=1)
        cells += len(frame.groupby([k.name for k in keys] + ["cell"]).size())
    return time.perf_counter() - t, {"cells": cells}


def child(args):
    # CPU seconds of every thread of this process over the run, beside the
    # wall time: on a shared machine the wall time also measures the others.
    cpu = time.process_time()
    if args.run == "murv":
        secs, extra = run_murv(args.csv, args.db, args.scenario)
    elif args.run == "open":
        secs, extra = run_open_query(args.csv, args.db, args.scenario)
    else:
        with open(args.schema) as f:
            schema = json.load(f)
        secs, extra = {"duckdb": run_duckdb, "polars": run_polars, "pandas": run_pandas}[args.run](args.csv, schema)
    extra["cpu_seconds"] = time.process_time() - cpu
    # VmHWM belongs to this process's own address space (exec starts a new
    # one), unlike ru_maxrss, which a child inherits from its parent at fork.
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    print(json.dumps({"seconds": secs, "peak_mb": hwm / 1024.0, **extra}))


def spawn_best(argv, repeat, fresh=None):
    """spawn() `repeat` times, removing the directory `fresh` before each; the run with the least wall time."""
    best = None
    for _ in range(max(repeat, 1)):
        if fresh:
            shutil.rmtree(fresh, ignore_errors=True)
        res, rss = spawn(argv)
        if res is None:
            return res, rss
        if best is None or res["seconds"] < best[0]["seconds"]:
            best = (res, rss)
    return best


def spawn(argv):
    """Runs one child; returns (its JSON line, its peak RSS in MB) or (None, the error)."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    out, err = proc.communicate()
    if proc.returncode != 0:
        return None, err.strip().splitlines()[-1] if err.strip() else f"exit status {proc.returncode}"
    res = json.loads(out.strip().splitlines()[-1])
    return res, res["peak_mb"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS) + ["both"], default="both")
    ap.add_argument("--keep", help="directory to keep the CSV and databases in")
    ap.add_argument("--repeat", type=int, default=1, help="runs per engine; the fastest is shown")
    ap.add_argument("--run", help=argparse.SUPPRESS)
    ap.add_argument("--csv", help=argparse.SUPPRESS)
    ap.add_argument("--db", help=argparse.SUPPRESS)
    ap.add_argument("--schema", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.run:
        return child(args)

    work = args.keep or tempfile.mkdtemp(prefix="murv-peers-")
    os.makedirs(work, exist_ok=True)
    csv = os.path.join(work, f"orders_{args.rows}.csv")
    if not os.path.exists(csv):
        generate(csv, args.rows)
    size_mb = os.path.getsize(csv) / 1e6
    print(f"{args.rows:,} rows, CSV {size_mb:.1f} MB ({csv})")
    scenarios = sorted(SCENARIOS) if args.scenario == "both" else [args.scenario]
    try:
        for scenario in scenarios:
            db = os.path.join(work, f"db_{scenario}")
            murv, rss = spawn_best(["--run", "murv", "--csv", csv, "--db", db, "--scenario", scenario], args.repeat,
                                   fresh=db)
            if murv is None:
                print(f"{scenario}: murv failed: {rss}")
                continue
            print(f"\n{scenario}: {murv['distributions']:,} distributions")
            print(f"  {'engine':8} {'seconds':>8} {'ratio':>7} {'cpu s':>7} {'peak MB':>8} {'x file':>7}")
            print(f"  {'murv':8} {murv['seconds']:8.2f} {1.0:7.2f} {murv['cpu_seconds']:7.2f} {rss:8.0f} "
                  f"{rss / size_mb:7.1f}")
            schema_path = os.path.join(work, f"schema_{scenario}.json")
            import murv_engine
            with murv_engine.MurvDB.open(db, "ro") as h:
                with open(schema_path, "w") as f:
                    json.dump(h.schema(), f)
            for peer in ("duckdb", "polars", "pandas"):
                res, prss = spawn_best(["--run", peer, "--csv", csv, "--schema", schema_path], args.repeat)
                if res is None:
                    print(f"  {peer:8} skipped: {prss}")
                    continue
                print(f"  {peer:8} {res['seconds']:8.2f} {murv['seconds'] / res['seconds']:7.2f} "
                      f"{res['cpu_seconds']:7.2f} {prss:8.0f} {prss / size_mb:7.1f}")
            oq, orss = spawn(["--run", "open", "--csv", csv, "--db", db, "--scenario", scenario])
            if oq is not None:
                print(f"  read-only open {oq['open_s'] * 1000:.1f} ms, first COMPARE {oq['first_compare_s'] * 1000:.1f} ms")
            else:
                print(f"  open/compare failed: {orss}")
        print("\nratio = murv seconds / peer seconds (<= 1.0: murv at least as fast); "
              "cpu s = CPU seconds of all the run's threads")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
