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

__all__ = ["ingest"]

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


def _partials(df, schema, count_keywords):
    # One row per partition, brought to the driver one at a time.
    counted = df.mapInArrow(_partition_counter(schema, count_keywords), "partial binary")
    return (row["partial"] for row in counted.toLocalIterator())


@_scaleout.documented_ingest("the Spark DataFrame `df`")
def ingest(df, path, **keywords):
    _require_pyspark()
    return _scaleout.ingest(path, lambda n: _sample_records(df, n),
                            lambda schema, count_keywords: _partials(df, schema, count_keywords), **keywords)
