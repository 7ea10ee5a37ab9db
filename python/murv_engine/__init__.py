"""murv_engine: an embedded, file-backed database of statistical distributions.

Rows are counted into per-slice histograms and category counts; questions
are asked in a small statement language and answered with tables.

    >>> import murv_engine
    >>> with murv_engine.MurvDB.create("orders.murv") as db:
    ...     db.ingest("orders.csv")
    ...     print(db.query("SHOW amount"))

help(murv_engine.MurvDB) documents every method. Failures raise MurvError
or the subclass of their kind: MurvIOError (also an OSError),
CorruptDatabaseError, SchemaError, QueryError, LockTimeout, ReadOnlyError,
NotFoundError, ThreadingError.
"""
from . import _core

# The native classes and exceptions are the package's public names.
for _name in dir(_core):
    if not _name.startswith("_"):
        globals()[_name] = getattr(_core, _name)
del _name

__all__ = [n for n in dir(_core) if not n.startswith("_")]
