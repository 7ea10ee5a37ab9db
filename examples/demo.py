"""A guided tour of murv_engine on generated orders.

Run with `make demo`. Creates a database in ./demo_db, ingests 500,000
generated orders with monthly time buckets and prints answers to the
questions an analyst watching for drift would ask.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import murv_engine  # noqa: E402
import demo_data  # noqa: E402

ROWS = int(os.environ.get("MURV_DEMO_ROWS", "500000"))
SEED_ROWS = 5000
DEPENDENCE_COLUMNS = ["region", "amount", "category", "payment_method", "status"]


def show(db, statement):
    print(f"\n>>> {statement}")
    print(db.query(statement))


def ingest_with_joints(db, seed_csv, main_csvs, progress=False):
    """Returns (rows, seconds) of the main files' ingestion."""
    # The first rows define the schema (region, channel and device have five
    # values each and become dimensions with max_categories=4), so that the
    # joints can be declared before the bulk of the data is counted.
    db.ingest(seed_csv, max_categories=4, date_granularity="monthly")
    db.define_joint("payment_method", "status")
    db.define_joint("amount", "category")
    rows, seconds = 0, 0.0
    for path in main_csvs:
        t0 = time.time()
        report = db.ingest(path, max_categories=4, date_granularity="monthly")
        seconds += time.time() - t0
        rows += report.total_rows
        if progress:
            print(f"  ingested {rows:,} rows  {report}")
    return rows, seconds


def main(db_dir="demo_db"):
    work = tempfile.mkdtemp(prefix="murv_demo_")
    seed_csv = os.path.join(work, "orders_seed.csv")
    t0 = time.time()
    demo_data.write_csv(seed_csv, SEED_ROWS)
    # The bulk arrives in five files, so that progress can be shown.
    bounds = [SEED_ROWS + (ROWS - SEED_ROWS) * k // 5 for k in range(6)]
    main_csvs = []
    for k in range(5):
        path = os.path.join(work, f"orders_{k + 1}.csv")
        demo_data.write_csv(path, bounds[k + 1], skip=bounds[k])
        main_csvs.append(path)
    print(f"generated {ROWS:,} orders in {time.time() - t0:.1f} s")

    shutil.rmtree(db_dir, ignore_errors=True)
    with murv_engine.MurvDB.create(db_dir) as db:
        rows, seconds = ingest_with_joints(db, seed_csv, main_csvs, progress=True)
        print(f"ingested {rows:,} rows in {seconds:.2f} s ({rows / max(seconds, 1e-9):,.0f} rows/s)")

        for statement in [
            "STATS",
            "SCHEMA",
            "DIMENSIONS",
            "DIMENSIONS region",
            "SHOW payment_method AT region:EU WHERE time:2024-06 AND channel:web AND device:phone",
            "COMPARE amount BETWEEN time:2024-05 AND time:2024-06 WHERE region:EU",
            "COMPARE payment_method BETWEEN time:2024-05 AND time:2024-06 WHERE region:EU",
            "COMPARE amount ACROSS region WHERE time:2024-06",
            "EXPLAIN time:2024-05 VS time:2024-06",
            "TRACK amount FROM region:EU",
            "NEAREST region:EU ON region LIMIT 3",
            "RANK status BY ENTROPY OVER region WHERE time:2024-06 AND channel:web AND device:phone",
            "CORRELATIONS LIMIT 5",
            "PAIRWISE region ON amount USING wasserstein",
            "EXPORT COMPARE amount BETWEEN region:EU AND region:NA AS CSV",
        ]:
            show(db, statement)

    # Joint tables are kept per slice (every combination of dimension
    # values). For dependence questions per region, a second database
    # counts the same orders sliced by region alone.
    print("\n--- dependence, in a database sliced by region only ---")
    for name, n, skip in (("dep_seed.csv", SEED_ROWS, 0), ("dep.csv", ROWS, SEED_ROWS)):
        demo_data.write_csv(os.path.join(work, name), n, skip=skip, columns=DEPENDENCE_COLUMNS)
    # (the writes above regenerate the same deterministic orders)
    dep_dir = db_dir.rstrip("/") + "_by_region"
    shutil.rmtree(dep_dir, ignore_errors=True)
    with murv_engine.MurvDB.create(dep_dir) as db:
        ingest_with_joints(db, os.path.join(work, "dep_seed.csv"), [os.path.join(work, "dep.csv")])
        for statement in [
            "MI payment_method, status AT region:EU",
            "MI amount, category AT region:NA",
            "CMI payment_method, status GIVEN region",
            "CORRELATIONS OVER region LIMIT 5",
        ]:
            show(db, statement)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
