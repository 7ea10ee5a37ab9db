"""Drift monitoring: count a day of records at a time, then TRACK them.

The schema is declared up front (a daily `time` dimension, a `service`
dimension, a continuous `latency_ms` over [0, 1000) ms and a categorical
`status`); every day arrives as Python dicts through ingest_records. From
day 20 on, the checkout service gets slower and the TRACK statement flags
the step.
"""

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
            "time": day,  # a datetime.date; bucketed to its day, 2024-01-05
            "service": service,
            "latency_ms": min(latency, 999.0),
            "status": "error" if rng.random() < (0.08 if slow else 0.02) else "ok",
        })
    return records


def main(days=30):
    rng = random.Random(11)
    work = tempfile.mkdtemp(prefix="murv_drift_")
    # No raw record log: only the counts are kept.
    with murv_engine.MurvDB.create(os.path.join(work, "db"), raw_log=False) as db:
        db.declare(
            dimensions={"time": {"granularity": "daily"}, "service": None},
            variables={"latency_ms": {"bins": 50, "range": [0, 1000]},
                       "status": {"categories": ["ok", "error"], "allow_unknown": True}},
        )
        start = dt.date(2024, 1, 1)
        for d in range(days):
            report = db.ingest_records(day_records(start + dt.timedelta(days=d), rng))
            if report.clipped:
                print(f"day {d}: values outside the latency range: {report.clipped}")
        print(db.query("TRACK latency_ms FROM service:checkout"))
        print(db.query("TRACK latency_ms FROM service:search"))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
