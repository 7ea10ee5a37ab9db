"""The driver side shared by the Spark and Dask front ends.

The driver owns the database: it settles the schema before any worker
counts (taken from the database, or inferred from a sample of the rows with
the rules of MurvDB.ingest), hands the schema to the workers, adds the
partial counts they send back and flushes once. Workers never open the
database; they only count rows against the schema (murv_engine.count).
"""
import json
import math
import os
import tempfile

from . import _core


def count_keywords(ingest_keywords):
    """The keywords of ingest that count() also takes."""
    return {k: v for k, v in ingest_keywords.items()
            if k in ("max_categories", "date_columns", "date_granularity")}


def open_or_create(path):
    path = os.fspath(path)
    if os.path.exists(os.path.join(path, "meta.edb")):
        return _core.MurvDB.open(path)
    return _core.MurvDB.create(path)


def _json_safe(value):
    # Non-finite numbers are nulls to the counter; JSON has no text for them.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _write_sample(records, path):
    with open(path, "w", encoding="utf-8") as out:
        for record in records:
            safe = {k: _json_safe(v) for k, v in record.items()}
            # Values JSON lacks (dates, decimals) are written as str() gives
            # them, which is also how counting reads them.
            out.write(json.dumps(safe, default=str, allow_nan=False))
            out.write("\n")


def settle_schema(db, sample_records, *, dimensions=None, variables=None, joints=None, sample_rows=1000,
                  **ingest_keywords):
    """Gives `db` the schema the workers will count against.

    A database that already has variables keeps its schema, unless explicit
    dimensions/variables are given. Otherwise `sample_records(n)` (at most
    `n` rows as record dicts) is ingested into a scratch database in a
    temporary directory, so inference follows exactly the rules of ingest,
    and only its schema is merged into `db`: the sample rows are counted
    once, by the workers, like every other row.
    """
    explicit = {k: v for k, v in (("dimensions", dimensions), ("variables", variables)) if v is not None}
    if not db.schema()["variables"] or explicit:
        records = sample_records(sample_rows)
        with tempfile.TemporaryDirectory(prefix="murv_sample_") as tmp:
            sample_path = os.path.join(tmp, "sample.jsonl")
            _write_sample(records, sample_path)
            scratch_path = os.path.join(tmp, "scratch")
            with _core.MurvDB.create(scratch_path) as scratch:
                if records:
                    scratch.ingest(sample_path, **explicit, **ingest_keywords)
            db.merge(scratch_path, schema_only=True)
    declared = {tuple(sorted(pair)) for pair in db.schema()["joints"]}
    for a, b in joints or ():
        if tuple(sorted((a, b))) not in declared:
            db.define_joint(a, b)
            declared.add(tuple(sorted((a, b))))
    return db.schema()


class PartialApplier:
    """Adds partials as they arrive and flushes once at the end."""

    def __init__(self, db):
        self.db = db
        self.report = {"partials": 0, "distributions_created": 0, "distributions_updated": 0,
                       "joints_created": 0, "joints_updated": 0}

    def add(self, partial):
        r = self.db.apply(bytes(partial), flush=False)
        self.report["partials"] += 1
        for k, v in r.items():
            self.report[k] += v

    def finish(self):
        self.db.flush()
        return self.report


def ingest(path, sample_records, count_partials, *, dimensions=None, variables=None, joints=None,
           sample_rows=1000, **ingest_keywords):
    """The whole driver of spark.ingest and dask.ingest.

    Settles the schema of the database at `path` (created when missing)
    with `sample_records(n)` (see settle_schema; `dimensions` and
    `variables` as for MurvDB.ingest, `joints` pairs declared before any row
    is counted, `sample_rows` rows inferred from), then adds every partial of
    `count_partials(schema, count_keywords)` (an iterable of bytes, counted
    by the workers with the keywords of ingest that count() takes) and
    flushes once. Returns a dict: partials applied and distributions/joints
    created and updated."""
    keywords = count_keywords(ingest_keywords)

    def body(db):
        schema = settle_schema(db, sample_records, dimensions=dimensions, variables=variables, joints=joints,
                               sample_rows=sample_rows, **ingest_keywords)
        applier = PartialApplier(db)
        for partial in count_partials(schema, keywords):
            applier.add(partial)
        return applier.finish()

    # On failure the handle is dropped without a flush: no partial's counts
    # reach the files (a schema inferred for the call may).
    return run(path, body)


def documented_ingest(rows):
    """Gives a front end's ingest() its docstring; `rows` names its input."""
    def document(function):
        function.__doc__ = _INGEST_DOC.format(rows=rows)
        return function
    return document


_INGEST_DOC = """Counts every row of {rows} into the database at `path`
    (created when missing), on the workers, and flushes once.

    Keywords: dimensions and variables (as for MurvDB.ingest), joints
    (pairs declared before any row is counted), sample_rows (default 1000)
    and MurvDB.ingest's inference keywords. A database that has variables
    keeps its schema unless dimensions or variables are given; otherwise
    the schema comes from ingesting the first `sample_rows` rows into a
    scratch database (they are counted once, by the workers). Returns a dict: partials applied and distributions/joints
    created and updated."""


def run(path, body):
    """Runs body(db) on the database at `path` and closes it on success.
    On failure the handle is released without a flush, so no counts added
    during the call are written."""
    db = open_or_create(path)
    try:
        result = body(db)
    except BaseException:
        db = None
        raise
    db.close()
    return result
