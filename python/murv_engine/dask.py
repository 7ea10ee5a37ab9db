"""Counting a Dask DataFrame into a murv database.

    >>> from murv_engine import dask as murv_dask
    >>> murv_dask.ingest(ddf, "orders.murv", joints=[("amount", "status")])

The client settles the schema (from the database, or inferred from
``ddf.head(sample_rows)``), every partition is counted into one partial
(bytes) with ``ddf.map_partitions`` on whatever scheduler is active, and the
client adds the partials and flushes once. Workers need murv_engine
installed; they never open the database.
"""
import warnings

from . import _scaleout

_INSTALL = "murv_engine.dask needs dask[dataframe]: pip install 'dask[dataframe]' pyarrow"


def _require_dask():
    try:
        import dask.dataframe  # noqa: F401
        import pyarrow  # noqa: F401
    except ImportError as e:
        raise ImportError(_INSTALL) from e


def _sample_records(ddf, n):
    import pyarrow as pa

    # The first partition usually holds the sample; all of them are read
    # only when it is shorter.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        head = ddf.head(n, npartitions=1, compute=True)
    if len(head) < n and ddf.npartitions > 1:
        head = ddf.head(n, npartitions=-1, compute=True)
    return pa.Table.from_pandas(head, preserve_index=False).to_pylist()


def _count_partition(frame, schema, count_keywords):
    import pandas as pd
    import murv_engine

    return pd.Series([murv_engine.count(frame, schema, **count_keywords)], dtype=object)


def ingest(ddf, path, *, dimensions=None, variables=None, joints=None, sample_rows=1000, **ingest_keywords):
    """Counts every row of the Dask DataFrame `ddf` into the database at
    `path` (created when missing). Keywords as for MurvDB.ingest; `joints`
    pairs are declared before any row is counted. Returns a dict: partials
    applied and distributions/joints created and updated."""
    _require_dask()
    count_keywords = _scaleout.count_keywords(ingest_keywords)
    # On failure the handle is dropped without a flush: no partial's counts
    # reach the files (a schema inferred for the call may).
    return _scaleout.run(path, lambda db: _run(db, ddf, dimensions, variables, joints, sample_rows,
                                            ingest_keywords, count_keywords))


def _run(db, ddf, dimensions, variables, joints, sample_rows, ingest_keywords, count_keywords):
    import pandas as pd

    schema = _scaleout.settle_schema(
        db, lambda n: _sample_records(ddf, n), dimensions=dimensions, variables=variables, joints=joints,
        sample_rows=sample_rows, **ingest_keywords)
    partials = ddf.map_partitions(_count_partition, schema, count_keywords,
                                  meta=pd.Series([], dtype=object)).compute()
    applier = _scaleout.PartialApplier(db)
    for partial in partials:
        applier.add(partial)
    return applier.finish()


__all__ = ["ingest"]
