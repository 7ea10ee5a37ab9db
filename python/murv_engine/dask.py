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

__all__ = ["ingest"]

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


def _partials(ddf, schema, count_keywords):
    import pandas as pd

    return ddf.map_partitions(_count_partition, schema, count_keywords,
                              meta=pd.Series([], dtype=object)).compute()


@_scaleout.documented_ingest("the Dask DataFrame `ddf`")
def ingest(ddf, path, **keywords):
    _require_dask()
    return _scaleout.ingest(path, lambda n: _sample_records(ddf, n),
                            lambda schema, count_keywords: _partials(ddf, schema, count_keywords), **keywords)
