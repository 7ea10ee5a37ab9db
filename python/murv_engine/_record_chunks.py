"""Columnar sources read as chunks of record dicts, for count().

An Arrow stream (anything exporting ``__arrow_c_stream__``: pyarrow Table and
RecordBatchReader, polars DataFrame, ...), a pyarrow RecordBatch, a pandas
DataFrame, or an iterable of any of these becomes an iterator of lists of dicts, one Arrow batch at a time,
so memory holds one batch of Python objects at most.
"""

_CHUNK_ROWS = 65536


def _pyarrow():
    try:
        import pyarrow
    except ImportError as e:  # pragma: no cover - exercised without pyarrow only
        raise ImportError(
            "counting a DataFrame or an Arrow stream needs pyarrow: pip install pyarrow"
        ) from e
    return pyarrow


def _is_pandas(source):
    return type(source).__module__.split(".")[0] == "pandas" and hasattr(source, "columns")


def _batches(source):
    pa = _pyarrow()
    if isinstance(source, pa.RecordBatch):
        return [source]
    if isinstance(source, pa.Table):
        return source.to_batches(max_chunksize=_CHUNK_ROWS)
    if isinstance(source, pa.RecordBatchReader):
        return source
    if _is_pandas(source):
        return pa.Table.from_pandas(source, preserve_index=False).to_batches(max_chunksize=_CHUNK_ROWS)
    if hasattr(source, "__arrow_c_stream__"):
        return pa.RecordBatchReader.from_stream(source)
    if hasattr(source, "__iter__") and not isinstance(source, (str, bytes, dict)):
        return _flatten(source)
    raise TypeError(
        "count() argument 'source' must be a path, a list of dicts, an Arrow stream "
        f"or a DataFrame, not {type(source).__name__}"
    )


def _flatten(parts):
    # An iterable of batches, tables or DataFrames (the partition iterator
    # a Spark worker hands over): read one after the other.
    for part in parts:
        yield from _batches(part)


def record_chunks(source):
    """Yields one list of record dicts per Arrow batch of `source`."""
    for batch in _batches(source):
        # Batches can be large; slices keep the Python objects of one chunk.
        for start in range(0, batch.num_rows, _CHUNK_ROWS):
            yield batch.slice(start, _CHUNK_ROWS).to_pylist()
