"""The murv_engine module and its MurvDB handle: lifecycle, modes, errors,
thread binding, borrows and the lock on the directory."""

import importlib
import inspect
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import threading
import time

import pytest

import murv_engine
from murv_engine import DatabaseStats, IngestReport, MurvDB, MurvError, QueryResult

EMPTY_SCHEMA = {"variables": [], "dimensions": [], "joints": []}
NEW_STATS = "DatabaseStats(distributions=0, total_samples=0, variables=0, dimensions=0)"


def file_identity(path):
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns


def tree_snapshot(root):
    """Names and identities of everything under root (empty if missing)."""
    if not os.path.exists(root):
        return {}
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[p] = file_identity(p)
    return out


# --- module and classes ---


def test_module_exports_the_native_classes():
    public = {n for n in vars(murv_engine) if not n.startswith("_")}
    assert {"MurvDB", "QueryResult", "DatabaseStats", "IngestReport", "MurvError"} <= public
    assert murv_engine.MurvDB.__module__ == "murv_engine"


@pytest.mark.parametrize("cls", [MurvDB, QueryResult, DatabaseStats, IngestReport])
def test_classes_have_no_constructor_and_are_immutable(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1


def test_help_documents_the_module_and_every_public_name():
    assert murv_engine.__doc__ and ">>>" in murv_engine.__doc__
    for cls in (MurvDB, QueryResult, DatabaseStats, IngestReport):
        assert cls.__doc__ and ">>>" in cls.__doc__, cls
        for name, member in vars(cls).items():
            if not name.startswith("_") or name in ("__enter__", "__exit__"):
                assert member.__doc__, f"{cls.__name__}.{name}"
    # What a caller needs to start: every MurvDB method says what it returns,
    # and the public ones what they raise and an example.
    for name in ("open", "create", "flush", "close", "stats", "schema", "define_joint", "query", "ingest",
                 "ingest_records"):
        doc = getattr(MurvDB, name).__doc__
        assert "Returns:" in doc and "Example:" in doc, name


SIGNATURES = [
    (MurvDB.open, "(path, mode=None, timeout=None, max_distributions=None)"),
    (MurvDB.create, "(path, raw_log=True, max_distributions=None)"),
    (MurvDB.flush, "(self, /)"),
    (MurvDB.close, "(self, /)"),
    (MurvDB.__enter__, "(self, /)"),
    (MurvDB.__exit__, "(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)"),
    (MurvDB.stats, "(self, /)"),
    (MurvDB.schema, "(self, /)"),
    (MurvDB.define_joint, "(self, /, variable_a, variable_b)"),
    (MurvDB.query, "(self, /, sql_str)"),
    (MurvDB.ingest, "(self, /, path, max_categories=None, date_columns=None, date_granularity=None, "
                    "dimensions=None, variables=None, ignore=None, sample_rows=1000, joints=None, "
                    "null_values=None, delimiter=None)"),
    (MurvDB.declare, "(self, /, dimensions=None, variables=None, joints=None)"),
    (MurvDB.ingest_records, "(self, /, records, dimensions=None, variables=None, ignore=None, joints=None, "
                            "null_values=None)"),
    (QueryResult.to_csv, "(self, /)"),
    (QueryResult.to_json, "(self, /)"),
    (QueryResult.to_dicts, "(self, /, typed=False)"),
]


@pytest.mark.parametrize("method,text", SIGNATURES, ids=[m.__name__ for m, _ in SIGNATURES])
def test_method_signature(method, text):
    assert str(inspect.signature(method)) == text


def test_reload_and_reimport_reuse_the_classes():
    before = (MurvDB, MurvError)
    reloaded = importlib.reload(murv_engine)
    assert (reloaded.MurvDB, reloaded.MurvError) == before
    saved = sys.modules.pop("murv_engine")
    try:
        fresh = importlib.import_module("murv_engine")
        assert fresh is not saved
        assert (fresh.MurvDB, fresh.MurvError) == before
    finally:
        sys.modules["murv_engine"] = saved


def test_subinterpreter_import_is_refused():
    code = (
        "import importlib\n"
        "try:\n"
        "    sub = importlib.import_module('_interpreters')\n"
        "except ImportError:\n"
        "    sub = importlib.import_module('_xxsubinterpreters')\n"
        "interp = sub.create()\n"
        "err = sub.run_string(interp, 'import murv_engine')\n"
        "print('refused' if err is not None else 'imported')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    if "No module named" in proc.stderr:
        pytest.skip("no subinterpreter module")
    # Older versions raise from run_string instead of returning the error.
    assert "refused" in proc.stdout or "main interpreter only" in proc.stderr, proc.stderr


# --- open and create ---


@pytest.mark.parametrize("args,kwargs,writable", [
    ((), {}, True),
    ((None,), {}, True),
    (("rw",), {}, True),
    (("read_write",), {}, True),
    (("ro",), {}, False),
    (("read_only",), {}, False),
    ((), {"mode": "ro"}, False),
    ((), {"mode": None}, True),
])
def test_open_modes(db_path, args, kwargs, writable):
    MurvDB.create(db_path).close()
    db = MurvDB.open(db_path, *args, **kwargs)
    try:
        assert db.stats().variables == 0
        if writable:
            # In-process second writer is refused at once instead of waiting.
            with pytest.raises(MurvError, match="acquire exclusive lock"):
                MurvDB.open(db_path)
        else:
            with pytest.raises(MurvError, match="^database opened in read-only mode$"):
                db.define_joint("a", "b")
            with MurvDB.open(db_path) as writer:  # a reader takes no lock
                writer.flush()
    finally:
        db.close()


@pytest.mark.parametrize("mode", ["READ_ONLY", "Rw", "", "read-only", "rw "])
def test_unknown_mode_takes_no_lock_and_touches_nothing(db_path, mode):
    message = f"unknown mode '{mode}'; use 'read_only' or 'read_write'"
    # On a missing directory nothing is created.
    with pytest.raises(ValueError) as missing:
        MurvDB.open(db_path, mode)
    assert str(missing.value) == message
    assert not os.path.exists(db_path)
    # Beside a live writer: no lock is attempted and no file changes.
    with MurvDB.create(db_path):
        before = tree_snapshot(db_path)
        with pytest.raises(ValueError) as held:
            MurvDB.open(db_path, mode=mode)
        assert str(held.value) == message
        assert tree_snapshot(db_path) == before


def test_open_missing_directory(tmp_path):
    path = str(tmp_path / "missing" / "db")
    with pytest.raises(MurvError) as err:
        MurvDB.open(path)
    assert type(err.value) is murv_engine.NotFoundError
    assert err.value.args == (f"database path does not exist: {path}",)
    assert not os.path.exists(tmp_path / "missing")


def test_new_database_schema_and_stats(db_path):
    with MurvDB.create(db_path) as db:
        assert db.schema() == EMPTY_SCHEMA
        stats = db.stats()
        assert isinstance(stats, DatabaseStats)
        assert repr(stats) == NEW_STATS
        assert (stats.distributions, stats.total_samples, stats.variables, stats.dimensions) == (0, 0, 0, 0)
        with pytest.raises(AttributeError):
            stats.total_samples = 5
        with pytest.raises(AttributeError):
            stats.other = 5
    assert os.path.isdir(os.path.join(db_path, "raw"))  # create enables the raw log


def test_schema_returns_fresh_objects(db_path):
    with MurvDB.create(db_path) as db:
        db.schema()["variables"].append("x")
        assert db.schema() == EMPTY_SCHEMA


# --- argument checking ---


ARGUMENT_ERRORS = [
    (lambda db, p: MurvDB.open(pathlib.Path(p)), TypeError,
     "MurvDB.open() argument 'path' must be str, not PosixPath"),
    (lambda db, p: MurvDB.create(pathlib.Path(p)), TypeError,
     "MurvDB.create() argument 'path' must be str, not PosixPath"),
    (lambda db, p: MurvDB.open(p.encode()), TypeError, "MurvDB.open() argument 'path' must be str, not bytes"),
    (lambda db, p: MurvDB.open(), TypeError, "MurvDB.open() missing required argument 'path' (pos 1)"),
    (lambda db, p: MurvDB.open(p, mode=1), TypeError, "MurvDB.open() argument 'mode' must be str or None, not int"),
    (lambda db, p: MurvDB.open(p, "rw", None, None, "x"), TypeError,
     "MurvDB.open() takes at most 4 arguments (5 given)"),
    (lambda db, p: MurvDB.open(p, flags=1), TypeError, "MurvDB.open() got an unexpected keyword argument 'flags'"),
    (lambda db, p: MurvDB.open(p, path=p), TypeError, "MurvDB.open() got multiple values for argument 'path'"),
    (lambda db, p: MurvDB.open(p + "\0x"), ValueError, "MurvDB.open() argument 'path' contains a null character"),
    (lambda db, p: db.flush(1), TypeError, "MurvDB.flush() takes no arguments (1 given)"),
    (lambda db, p: db.define_joint("a"), TypeError,
     "MurvDB.define_joint() missing required argument 'variable_b' (pos 2)"),
    (lambda db, p: db.define_joint("a", variable_b=2), TypeError,
     "MurvDB.define_joint() argument 'variable_b' must be str, not int"),
    (lambda db, p: db.query(b"STATS"), TypeError, "MurvDB.query() argument 'sql_str' must be str, not bytes"),
    (lambda db, p: db.ingest(pathlib.Path("a.csv")), TypeError,
     "MurvDB.ingest() argument 'path' must be str or a columnar source (an object with __arrow_c_stream__ "
     "such as a pyarrow Table or a polars DataFrame, or a pandas DataFrame), not PosixPath"),
    (lambda db, p: db.ingest("a.csv", max_categories=2.5), TypeError,
     "MurvDB.ingest() argument 'max_categories' must be int or None, not float"),
    (lambda db, p: db.ingest("a.csv", max_categories=-1), OverflowError, None),
    (lambda db, p: db.ingest("a.csv", max_categories=2**64), OverflowError, None),
    (lambda db, p: db.ingest("a.csv", date_columns="day"), TypeError,
     "MurvDB.ingest() argument 'date_columns' must be a sequence of str or None, not str"),
    (lambda db, p: db.ingest("a.csv", date_columns=["day", 3]), TypeError,
     "MurvDB.ingest() argument 'date_columns' item 1 must be str, not int"),
    (lambda db, p: db.ingest("a.csv", date_granularity=1), TypeError,
     "MurvDB.ingest() argument 'date_granularity' must be str or None, not int"),
    (lambda db, p: db.ingest_records(({"a": 1},)), TypeError,
     "MurvDB.ingest_records() argument 'records' must be list, not tuple"),
    (lambda db, p: db.__exit__(1, 2, 3, 4), TypeError, "MurvDB.__exit__() takes at most 3 arguments (4 given)"),
]


@pytest.mark.parametrize("call,exc,message", ARGUMENT_ERRORS)
def test_argument_errors(db_path, call, exc, message):
    with MurvDB.create(db_path) as db:
        with pytest.raises(exc) as err:
            call(db, db_path)
        if message is not None:
            assert str(err.value) == message
        assert db.stats().variables == 0  # the handle is still open


def test_argument_conversion_comes_before_the_closed_check(db_path):
    db = MurvDB.create(db_path)
    db.close()
    with pytest.raises(TypeError):
        db.query(1)
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.query("STATS")


# --- close, with blocks, closed handles ---


CLOSED_CALLS = [
    ("flush", ()),
    ("stats", ()),
    ("schema", ()),
    ("define_joint", ("a", "b")),
    ("query", ("STATS",)),
    ("ingest", ("data.csv",)),
    ("ingest_records", ([],)),
]


@pytest.mark.parametrize("name,args", CLOSED_CALLS, ids=[n for n, _ in CLOSED_CALLS])
def test_closed_handle_refuses_work(db_path, name, args):
    db = MurvDB.create(db_path)
    assert db.close() is None
    assert db.close() is None
    assert db.__exit__() is False
    assert db.__enter__() is db
    with pytest.raises(RuntimeError) as err:
        getattr(db, name)(*args)
    assert str(err.value) == "database is closed"


@pytest.mark.parametrize("how,flushed", [("close", True), ("exit", True), ("with", True), ("drop", False)])
def test_close_flushes_and_drop_does_not(db_path, how, flushed):
    with MurvDB.create(db_path) as db:
        db.ingest_records([{"x": 1.0}], variables={"x": {"bins": 4, "range": [0, 4]}})
    meta = os.path.join(db_path, "CURRENT")
    before = file_identity(meta)  # a flush commits a new generation: new inode
    db = MurvDB.open(db_path)
    # Counts applied without a flush are what close has to write.
    db.apply(murv_engine.count([{"x": 2.0}], db.schema()), flush=False)
    if how == "close":
        db.close()
    elif how == "exit":
        assert db.__exit__() is False
    elif how == "with":
        with db as bound:
            assert bound is db
    else:
        del db
    assert (file_identity(meta) != before) == flushed
    with MurvDB.open(db_path, "ro") as reader:
        assert reader.stats().total_samples == (2 if flushed else 1)
    # In every case the lock is free again: a second writer opens at once.
    MurvDB.open(db_path).close()


def test_close_of_an_unchanged_database_rewrites_no_file(db_path):
    with MurvDB.create(db_path) as db:
        db.ingest_records([{"x": 1.0}, {"x": 2.0}], variables={"x": {"bins": 4, "range": [0, 4]}})
    before = tree_snapshot(db_path)
    with MurvDB.open(db_path) as db:
        assert db.stats().total_samples == 2
        db.flush()
    assert tree_snapshot(db_path) == before


def test_read_only_flush_and_close_write_nothing(db_path):
    MurvDB.create(db_path).close()
    before = tree_snapshot(db_path)
    with MurvDB.open(db_path, "ro") as db:
        db.flush()
    assert tree_snapshot(db_path) == before


def test_exception_in_with_block_propagates_and_closes(db_path):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with MurvDB.create(db_path) as db:
            raise Boom()
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.stats()
    MurvDB.open(db_path).close()


@pytest.fixture
def broken_meta(db_path):
    """An open writer whose next generation's meta file name is taken by a
    non-empty directory, so every flush fails; yields (db, restore) where
    restore removes the obstacle."""
    db = MurvDB.create(db_path)
    meta = os.path.join(db_path, "meta-000002.edb")
    os.makedirs(os.path.join(meta, "inner"))

    def restore():
        shutil.rmtree(meta)

    yield db, restore
    if os.path.isdir(meta):
        restore()


def test_failed_flush_keeps_handle_open(broken_meta):
    db, restore = broken_meta
    with pytest.raises(MurvError, match="meta-000002.edb"):
        db.flush()
    assert db.schema() == EMPTY_SCHEMA
    restore()
    db.close()


@pytest.mark.parametrize("closer", [MurvDB.close, MurvDB.__exit__])
def test_failed_close_still_closes_and_releases(db_path, broken_meta, closer):
    db, restore = broken_meta
    with pytest.raises(MurvError, match="meta-000002.edb"):
        closer(db)
    with pytest.raises(RuntimeError, match="^database is closed$"):
        db.stats()
    assert db.close() is None
    restore()
    MurvDB.open(db_path).close()  # the lock was released


# --- the directory lock across processes ---

CHILD = """
import sys, murv_engine
print("started", flush=True)
db = murv_engine.MurvDB.open(sys.argv[1], sys.argv[2])
print("opened", flush=True)
db.close()
"""


def read_line(fd, timeout):
    """Reads one line from a raw pipe fd, or returns None if none arrives in time."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return data.decode() or None
        data += chunk
    return data.decode().strip()


@pytest.mark.parametrize("child_mode,waits", [("rw", True), ("ro", False)])
def test_writer_lock_blocks_other_process_until_with_block_ends(db_path, child_mode, waits):
    child = None
    try:
        with MurvDB.create(db_path):
            child = subprocess.Popen([sys.executable, "-c", CHILD, db_path, child_mode],
                                     stdout=subprocess.PIPE, env=os.environ.copy())
            fd = child.stdout.fileno()
            assert read_line(fd, 60) == "started"
            if waits:
                assert read_line(fd, 0.5) is None, "second writer got the lock while the block was open"
                assert child.poll() is None
            else:
                assert read_line(fd, 60) == "opened"
        if waits:
            assert read_line(fd, 60) == "opened"
        assert child.wait(timeout=60) == 0
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        if child is not None:
            child.stdout.close()


# --- define_joint ---


@pytest.mark.parametrize("a,b,message", [
    ("x", "y", "schema validation error: joint variable 'x' is not a variable"),
    ("", "y", "schema validation error: joint variable '' is not a variable"),
])
def test_define_joint_needs_variables(db_path, a, b, message):
    with MurvDB.create(db_path) as db:
        with pytest.raises(MurvError) as err:
            db.define_joint(variable_a=a, variable_b=b)
        assert str(err.value) == message
        assert db.schema() == EMPTY_SCHEMA


# --- thread binding and re-entrant use ---


def test_handle_is_bound_to_its_thread(db_path):
    with MurvDB.create(db_path) as db:
        stats = db.stats()
        caught = []

        def worker():
            for call in (db.stats, db.close, lambda: db.query("STATS")):
                try:
                    call()
                except Exception as e:  # a MurvError, so `except Exception` sees it
                    caught.append(e)
            caught.append(repr(stats))  # result objects are not thread-bound

        t = threading.Thread(target=worker)
        t.start()
        t.join(timeout=60)
        *faults, text = caught
        assert len(faults) == 3
        for fault in faults:
            assert type(fault) is murv_engine.ThreadingError
            assert str(fault) == "murv_engine::MurvDB is unsendable, but sent to another thread"
        assert text == NEW_STATS
        assert db.stats().variables == 0  # still usable on its own thread


def test_reentrant_calls_follow_borrow_rules(db_path, monkeypatch):
    # schema() holds a shared borrow while it calls json.loads, which runs
    # Python code: another shared call works, an exclusive one is refused.
    with MurvDB.create(db_path) as db:
        real_loads = json.loads
        seen = []

        def loads(text):
            seen.append(repr(db.stats()))
            for exclusive in (db.close, lambda: db.define_joint("a", "b"), db.__exit__):
                with pytest.raises(RuntimeError) as err:
                    exclusive()
                seen.append(str(err.value))
            return real_loads(text)

        monkeypatch.setattr(json, "loads", loads)
        assert db.schema() == EMPTY_SCHEMA
        assert seen == [NEW_STATS] + ["Already borrowed"] * 3
        monkeypatch.undo()
        assert db.schema() == EMPTY_SCHEMA  # borrows were released
