"""A small orders database with a planted drift, shared by the tests of the
pictures, the report, the command line and the typed results.

Rows: nine monthly buckets (2024-01 .. 2024-09) x six regions. `amount`
shifts up from 2024-06 on (one large step, 05 -> 06, that TRACK flags);
`pay` moves from cash to card from 2024-06 on; `status` never moves. With
max_categories=4 the six-valued region column is a dimension and the
three-valued pay and status columns are categorical variables.
"""

import csv
import os
import random
import tempfile

import murv_engine

REGIONS = ["APAC", "EU", "LATAM", "MEA", "NAM", "US"]
MONTHS = [f"2024-{m:02d}" for m in range(1, 10)]
HEADER = ["time", "region", "amount", "pay", "status"]
ROWS_PER_CELL = 40
INGEST_OPTIONS = dict(max_categories=4, date_columns=["time"], date_granularity="monthly")


def rows(seed=7):
    rng = random.Random(seed)
    out = []
    for month in MONTHS:
        shifted = month >= "2024-06"
        for region in REGIONS:
            for _ in range(ROWS_PER_CELL):
                amount = rng.gauss(160.0 if shifted else 100.0, 15.0)
                pay = rng.choices(["card", "cash", "wallet"], [6, 1, 3] if shifted else [3, 4, 3])[0]
                status = rng.choice(["ok", "late", "lost"])
                out.append([month, region, f"{amount:.2f}", pay, status])
    # Shuffled, so that the rows that inference examines span every month.
    rng.shuffle(out)
    return out


def write_csv(path, data=None):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(HEADER)
        writer.writerows(rows() if data is None else data)
    return path


def build(directory):
    """Creates the database under `directory` (its CSV beside it); returns
    (database path, csv path)."""
    csv_path = write_csv(os.path.join(directory, "orders.csv"))
    db_path = os.path.join(directory, "orders_db")
    with murv_engine.MurvDB.create(db_path) as db:
        db.ingest(csv_path, **INGEST_OPTIONS)
    return db_path, csv_path


def _probe_test_statement():
    """Whether this build answers TEST statements (they arrive separately)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = write_csv(os.path.join(tmp, "p.csv"), rows()[:2 * len(REGIONS) * ROWS_PER_CELL])
        with murv_engine.MurvDB.create(os.path.join(tmp, "db")) as db:
            db.ingest(path, **INGEST_OPTIONS)
            try:
                db.query("TEST amount BETWEEN region:EU AND region:US")
            except murv_engine.MurvError as error:
                return "parse error" not in str(error)
    return True


HAS_TEST_STATEMENT = _probe_test_statement()
