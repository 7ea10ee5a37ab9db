"""A guided tour of murv_engine on generated orders.

Run with `make demo`. Creates a database in ./demo_db, ingests 500,000
generated orders with monthly time buckets and prints answers to the
questions an analyst watching for drift would ask. Dependence questions
(MI, CMI, CORRELATIONS OVER) are asked of a second database,
./demo_db_by_region, that counts the same orders sliced by region alone.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import murv_engine  # noqa: E402
import demo_data  # noqa: E402

SEED_ROWS = 5000
DEPENDENCE_COLUMNS = ["region", "amount", "category", "payment_method", "status"]

TOUR = [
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
]

DEPENDENCE_TOUR = [
    "MI payment_method, status AT region:EU",
    "MI amount, category AT region:NA",
    "CMI payment_method, status GIVEN region",
    "CORRELATIONS OVER region LIMIT 5",
]


JOINTS = [("payment_method", "status"), ("amount", "category")]
# The default null texts without "NA", which is a region (North America) here.
NULL_VALUES = ["N/A", "NaN", "nan", "null", "NULL", "None", "-"]


def ingest_with_joints(db, seed_csv, main_csvs, dimensions, progress=False):
    """Returns (rows, seconds) of the main files' ingestion."""
    # The first file defines the schema: the named columns are dimensions,
    # the others are inferred, and the joints count from its first row on.
    db.ingest(seed_csv, dimensions=dimensions, joints=JOINTS, date_granularity="monthly", null_values=NULL_VALUES)
    rows, seconds = 0, 0.0
    for path in main_csvs:
        t0 = time.time()
        report = db.ingest(path, date_granularity="monthly", null_values=NULL_VALUES)
        seconds += time.time() - t0
        rows += report.total_rows
        if progress:
            print(f"  ingested {rows:,} rows  {report}")
    return rows, seconds


def build(db_dir, rows, progress=False):
    """Creates db_dir and db_dir + "_by_region" from `rows` generated orders;
    returns the two paths."""
    work = tempfile.mkdtemp(prefix="murv_demo_")
    try:
        seed_csv = os.path.join(work, "orders_seed.csv")
        dep_seed_csv = os.path.join(work, "dep_seed.csv")
        dep_csv = os.path.join(work, "dep.csv")
        t0 = time.time()
        # The bulk arrives in five files, so that progress can be shown.
        bounds = [SEED_ROWS + (rows - SEED_ROWS) * k // 5 for k in range(6)]
        main_csvs = [os.path.join(work, f"orders_{k + 1}.csv") for k in range(5)]
        outputs = [(seed_csv, 0, SEED_ROWS, None), (dep_seed_csv, 0, SEED_ROWS, DEPENDENCE_COLUMNS),
                   (dep_csv, SEED_ROWS, rows, DEPENDENCE_COLUMNS)]
        outputs += [(main_csvs[k], bounds[k], bounds[k + 1], None) for k in range(5)]
        demo_data.write_csvs(rows, outputs)
        if progress:
            print(f"generated {rows:,} orders in {time.time() - t0:.1f} s")

        dep_dir = db_dir.rstrip("/") + "_by_region"
        for d in (db_dir, dep_dir):
            shutil.rmtree(d, ignore_errors=True)
        with murv_engine.MurvDB.create(db_dir) as db:
            n, seconds = ingest_with_joints(db, seed_csv, main_csvs, ["region", "channel", "device"], progress)
            if progress:
                print(f"ingested {n:,} rows in {seconds:.2f} s ({n / max(seconds, 1e-9):,.0f} rows/s)")
        with murv_engine.MurvDB.create(dep_dir) as db:
            ingest_with_joints(db, dep_seed_csv, [dep_csv], ["region"])
        return db_dir, dep_dir
    finally:
        shutil.rmtree(work, ignore_errors=True)


def show(db, statement):
    print(f"\n>>> {statement}")
    print(db.query(statement))


def main(db_dir="demo_db"):
    rows = int(os.environ.get("MURV_DEMO_ROWS", "500000"))
    main_dir, dep_dir = build(db_dir, rows, progress=True)
    with murv_engine.MurvDB.open(main_dir, "ro") as db:
        for statement in TOUR:
            show(db, statement)
    # Joint tables are kept per slice (every combination of dimension
    # values); the second database is sliced by region alone.
    print("\n--- dependence, in a database sliced by region only ---")
    with murv_engine.MurvDB.open(dep_dir, "ro") as db:
        for statement in DEPENDENCE_TOUR:
            show(db, statement)
    path = write_report(main_dir)
    print(f"\n--- drift review ---\nwrote {path}: the planted shift in EU, May against June 2024.")
    print(f"Open it in a browser: file://{os.path.abspath(path)}")


# The month of the planted shift against the month before, in its region.
REPORT_SLICES = ("region:EU/time:2024-05", "region:EU/time:2024-06")


def write_report(db_dir, path="demo_report.html"):
    """Writes the HTML drift review of REPORT_SLICES; returns its path."""
    with murv_engine.MurvDB.open(db_dir, "ro") as db:
        return db.report(*REPORT_SLICES, path)


if __name__ == "__main__":
    main(*sys.argv[1:])
