"""The exception classes a caller can catch, the calls that raise each, and
conversion failures that must not be swallowed."""

import errno
import os

import pytest

import murv_engine
from murv_engine import MurvDB, MurvError

# name -> bases, in the order the module documents them.
HIERARCHY = [
    ("MurvError", (Exception,)),
    ("MurvIOError", (MurvError, OSError)),
    ("CorruptDatabaseError", (MurvError,)),
    ("SchemaError", (MurvError,)),
    ("QueryError", (MurvError,)),
    ("LockTimeout", (MurvError,)),
    ("ReadOnlyError", (MurvError,)),
    ("NotFoundError", (MurvError,)),
    ("ThreadingError", (MurvError,)),
]


@pytest.mark.parametrize("name,bases", HIERARCHY, ids=[n for n, _ in HIERARCHY])
def test_error_classes(name, bases):
    cls = getattr(murv_engine, name)
    assert cls.__bases__ == bases
    assert (cls.__module__, cls.__qualname__) == ("murv_engine", name)
    assert cls.__doc__ and len(cls.__doc__.split()) > 8
    assert name in murv_engine.__all__


def write(path, text):
    path.write_text(text)
    return str(path)


@pytest.fixture
def seeded(tmp_path, db_path):
    """A writer over a database with a variable x, a dimension day and one row."""
    csv = write(tmp_path / "seed.csv", "day,x\n2024-01-01,1\n")
    db = MurvDB.create(db_path)
    db.ingest(csv, date_granularity="daily")
    yield db
    db.close()


# (what the call does, the call, the class raised, the message it must carry)
RAISES = [
    ("unknown joint variable", lambda db, p: db.define_joint("nope", "x"), "SchemaError",
     "schema validation error: joint variable 'nope' is not a variable"),
    ("statement that does not parse", lambda db, p: db.query("COMPARE"), "QueryError", "parse error: "),
    ("slice value found nowhere", lambda db, p: db.query("SHOW x AT day:1999-01-01"), "NotFoundError",
     "no data for day:1999-01-01"),
    ("unknown variable", lambda db, p: db.query("SHOW nope AT day:2024-01-01"), "QueryError", "unknown variable 'nope'"),
    ("second writer in this process", lambda db, p: MurvDB.open(p), "LockTimeout",
     "acquire exclusive lock: database is already open for writing in this process"),
    ("second writer with a timeout", lambda db, p: MurvDB.open(p, timeout=0), "LockTimeout",
     "acquire exclusive lock: database is already open for writing in this process"),
]


@pytest.mark.parametrize("what,call,cls,message", RAISES, ids=[r[0] for r in RAISES])
def test_engine_errors_raise_the_class_of_their_kind(seeded, db_path, what, call, cls, message):
    before = seeded.stats()
    with pytest.raises(getattr(murv_engine, cls)) as err:
        call(seeded, db_path)
    assert str(err.value).startswith(message)
    assert type(err.value) is getattr(murv_engine, cls)
    assert repr(seeded.stats()) == repr(before)  # a failed call changed nothing


@pytest.mark.parametrize("call", [
    lambda db, csv: db.define_joint("x", "y"),
    lambda db, csv: db.ingest(csv),
    lambda db, csv: db.ingest_records([{"x": 1}]),
])
def test_read_only_writes_raise_read_only_error(tmp_path, db_path, call):
    csv = write(tmp_path / "a.csv", "x,y\n1,2\n")
    MurvDB.create(db_path).close()
    with MurvDB.open(db_path, "ro") as db:
        with pytest.raises(murv_engine.ReadOnlyError, match="^database opened in read-only mode$"):
            call(db, csv)


def test_missing_data_file_is_an_os_error_with_errno_and_filename(tmp_path, db_path):
    missing = str(tmp_path / "missing.csv")
    with MurvDB.create(db_path) as db:
        with pytest.raises(OSError) as err:
            db.ingest(missing)
    e = err.value
    assert isinstance(e, murv_engine.MurvIOError) and isinstance(e, MurvError)
    assert e.errno == errno.ENOENT
    assert e.strerror == os.strerror(errno.ENOENT)
    assert e.filename == missing
    # The message is the engine's own text, not OSError's "[Errno 2] ..." form.
    assert str(e) == e.args[0] and not str(e).startswith("[Errno")
    assert missing in str(e) and "(os error 2)" in str(e)


def test_missing_database_file_names_it(db_path):
    MurvDB.create(db_path).close()
    # The committed generation's meta file, whatever its number.
    [meta] = [os.path.join(db_path, n) for n in os.listdir(db_path) if n.startswith("meta")]
    os.remove(meta)
    with pytest.raises(murv_engine.MurvIOError) as err:
        MurvDB.open(db_path, "ro")
    assert err.value.errno == errno.ENOENT
    assert err.value.filename == meta


def raising(protocol, exc):
    """A value whose `protocol` (__index__ or __float__) raises `exc`; str() works."""

    def convert(self):
        raise exc

    return type("Raising", (), {protocol: convert, "__str__": lambda self: "text"})()


@pytest.mark.parametrize("protocol", ["__index__", "__float__"])
@pytest.mark.parametrize("exc,propagates", [
    (KeyboardInterrupt(), True),
    (MemoryError(), True),
    (RuntimeError("boom"), True),
    (TypeError("no"), False),
    (ValueError("no"), False),
    (OverflowError("no"), False),
])
def test_failed_conversion_clears_only_expected_errors(seeded, db_path, protocol, exc, propagates):
    before = repr(seeded.stats())
    record = {"day": "2024-01-01", "x": raising(protocol, exc)}
    if propagates:
        with pytest.raises(type(exc)):
            seeded.ingest_records([record])
        assert repr(seeded.stats()) == before
    else:
        report = seeded.ingest_records([record])  # falls back to str(value)
        assert report.total_rows == 1
