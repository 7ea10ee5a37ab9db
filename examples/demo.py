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


def show(db, statement):
    print(f"\n>>> {statement}")
    print(db.query(statement))


def main(db_dir="demo_db"):
    work = tempfile.mkdtemp(prefix="murv_demo_")
    seed_csv = os.path.join(work, "orders_seed.csv")
    main_csv = os.path.join(work, "orders.csv")
    t0 = time.time()
    demo_data.write_csv(seed_csv, SEED_ROWS)
    demo_data.write_csv(main_csv, ROWS, skip=SEED_ROWS)
    print(f"generated {ROWS:,} orders in {time.time() - t0:.1f} s")

    shutil.rmtree(db_dir, ignore_errors=True)
    with murv_engine.MurvDB.create(db_dir) as db:
        # The first rows define the schema (region, channel and device have
        # five values each and become dimensions with max_categories=4)...
        db.ingest(seed_csv, max_categories=4, date_granularity="monthly")
        # ...so that joints can be declared before the bulk of the data.
        db.define_joint("payment_method", "status")
        db.define_joint("amount", "category")
        t0 = time.time()
        report = db.ingest(main_csv, max_categories=4, date_granularity="monthly")
        seconds = time.time() - t0
        print(report)
        print(f"ingested {report.total_rows:,} rows in {seconds:.2f} s "
              f"({report.total_rows / max(seconds, 1e-9):,.0f} rows/s)")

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
            "MI payment_method, status AT region:EU",
            "CMI payment_method, status GIVEN region",
            "CORRELATIONS LIMIT 5",
            "CORRELATIONS OVER region LIMIT 5",
            "PAIRWISE region ON amount USING wasserstein",
            "EXPORT COMPARE amount BETWEEN region:EU AND region:NA AS CSV",
        ]:
            show(db, statement)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
