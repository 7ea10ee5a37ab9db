"""Drift monitoring: count a day of records at a time, then TRACK them.

A seed file defines the schema (a daily `time` dimension, a `service`
dimension, a continuous `latency_ms` and a categorical `status`); every
later day arrives as Python dicts through ingest_records. From day 20 on,
the checkout service gets slower and the TRACK statement flags the step.
"""

import csv
import datetime as dt
import os
import random
import sys
import tempfile

import murv_engine

SERVICES = ["auth", "checkout", "search", "profile", "billing", "catalog"]


def day_records(day, rng):
    records = []
    for _ in range(3000):
        service = rng.choice(SERVICES)
        slow = service == "checkout" and day >= dt.date(2024, 1, 20)
        latency = rng.lognormvariate(4.0 + (0.8 if slow else 0.0), 0.3)
        records.append({
            "time": day,  # a date; counted under its text 2024-01-05
            "service": service,
            "latency_ms": min(latency, 999.0),
            "status": "error" if rng.random() < (0.08 if slow else 0.02) else "ok",
        })
    return records


def main(days=30):
    rng = random.Random(11)
    work = tempfile.mkdtemp(prefix="murv_drift_")
    seed = os.path.join(work, "seed.csv")
    with open(seed, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["time", "service", "latency_ms", "status"])
        # Extreme latencies fix the histogram range. The seed rows sit under
        # services of their own (six names, more than max_categories, so
        # `service` becomes a dimension) and stay out of the tracked slices.
        for i in range(12):
            w.writerow(["2023-12-31", f"seed-{i % 6}", 0.0 if i == 0 else 999.0, "ok" if i % 2 else "error"])
    with murv_engine.MurvDB.create(os.path.join(work, "db")) as db:
        db.ingest(seed, max_categories=5, date_granularity="daily")
        start = dt.date(2024, 1, 1)
        for d in range(days):
            db.ingest_records(day_records(start + dt.timedelta(days=d), rng))
        print(db.query("TRACK latency_ms FROM service:checkout"))
        print(db.query("TRACK latency_ms FROM service:search"))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
