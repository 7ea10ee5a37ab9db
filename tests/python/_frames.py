"""The 200,000-row frame the Spark and Dask tests count, and the database
that plain ingestion of the same rows gives."""
import json

from murv_engine import MurvDB

REGIONS = [f"r{i}" for i in range(8)]
CHANNELS = [f"ch{i}" for i in range(6)]
JOINTS = [("amount", "status"), ("amount", "qty")]


def frame(n=200_000, seed=0):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    amount = rng.gamma(2.0, 30.0, n)
    amount[rng.random(n) < 0.05] = np.nan
    status = np.array(["ok", "late", "lost"])[rng.integers(0, 3, n)]
    # Rare values the inferred categories are likely to lack: counted as unknown.
    status = np.where(rng.random(n) < 0.002, "odd", status)
    return pd.DataFrame({
        "region": np.array(REGIONS)[rng.integers(0, len(REGIONS), n)],
        "channel": np.array(CHANNELS)[rng.integers(0, len(CHANNELS), n)],
        "amount": amount,
        "qty": rng.integers(0, 20, n),
        "status": status,
    })


def ingested(pdf, tmp_path):
    """The database MurvDB.ingest gives for the rows of `pdf` (as JSON
    lines), with JOINTS declared before the rows are counted."""
    import pyarrow as pa

    rows = pa.Table.from_pandas(pdf, preserve_index=False).to_pylist()
    path = tmp_path / "rows.jsonl"
    with open(path, "w") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    with MurvDB.create(str(tmp_path / "inferred")) as first:
        first.ingest(str(path), max_categories=4)
    db = MurvDB.create(str(tmp_path / "reference"))
    db.merge(str(tmp_path / "inferred"), schema_only=True)
    for a, b in JOINTS:
        db.define_joint(a, b)
    db.ingest(str(path), max_categories=4)
    return db
