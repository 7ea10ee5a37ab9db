"""Ten lines from an empty database to a comparison."""
import csv, os, random, tempfile
import murv_engine

work = tempfile.mkdtemp()
with open(os.path.join(work, "orders.csv"), "w", newline="") as f:
    csv.writer(f).writerows([["region", "amount"]] + [[r, round(random.gauss(50 if r == "EU" else 40, 10), 2)] for _ in range(5000) for r in ("EU", "US")])
with murv_engine.MurvDB.create(os.path.join(work, "db")) as db:
    db.ingest(os.path.join(work, "orders.csv"), dimensions=["region"])  # region slices; amount is counted
    print(db.query("COMPARE amount BETWEEN region:EU AND region:US"))
