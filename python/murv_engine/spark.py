"""Counting a Spark DataFrame into a murv database.

    >>> from murv_engine import spark
    >>> spark.ingest(df, "orders.murv", joints=[("amount", "status")])

The driver settles the schema (from the database, or inferred from
``df.limit(sample_rows)``), each executor counts its partitions with
``df.mapInArrow`` into one partial count per partition (bytes), and the
driver adds the partials as ``toLocalIterator`` brings them, so it holds one
partial at a time, then flushes once. The executors need murv_engine
installed (the same version as the driver); they never open the database.
"""

from . import _scaleout

_INSTALL = "murv_engine.spark needs pyspark (and Java 17): pip install pyspark"


def _require_pyspark():
    try:
        import pyspark  # noqa: F401
        import pyarrow  # noqa: F401
    except ImportError as e:
        raise ImportError(_INSTALL + " pyarrow") from e


def _sample_records(df, n):
    import pyarrow as pa

    limited = df.limit(n)
    if hasattr(limited, "toArrow"):
        table = limited.toArrow()
    else:  # pyspark before 4.0
        table = pa.Table.from_pandas(limited.toPandas(), preserve_index=False)
    return table.to_pylist()


def _partition_counter(schema, ingest_keywords):
    def count_partition(batches):
        import pyarrow as pa
        import murv_engine

        partial = murv_engine.count(batches, schema, **ingest_keywords)
        yield pa.RecordBatch.from_arrays([pa.array([partial], type=pa.binary())], names=["partial"])

    return count_partition


def ingest(df, path, *, dimensions=None, variables=None, joints=None, sample_rows=1000, **ingest_keywords):
    """Counts every row of the Spark DataFrame `df` into the database at
    `path` (created when missing). Keywords as for MurvDB.ingest; `joints`
    pairs are declared before any row is counted. Returns a dict: partials
    applied and distributions/joints created and updated."""
    _require_pyspark()
    count_keywords = _scaleout.count_keywords(ingest_keywords)
    # On failure the handle is dropped without a flush: no partial's counts
    # reach the files (a schema inferred for the call may).
    return _scaleout.run(path, lambda db: _run(db, df, dimensions, variables, joints, sample_rows,
                                            ingest_keywords, count_keywords))


def _run(db, df, dimensions, variables, joints, sample_rows, ingest_keywords, count_keywords):
    schema = _scaleout.settle_schema(
        db, lambda n: _sample_records(df, n), dimensions=dimensions, variables=variables, joints=joints,
        sample_rows=sample_rows, **ingest_keywords)
    partials = df.mapInArrow(_partition_counter(schema, count_keywords), "partial binary")
    applier = _scaleout.PartialApplier(db)
    for row in partials.toLocalIterator():
        applier.add(row["partial"])
    return applier.finish()


__all__ = ["ingest"]

