"""Handles and other threads and processes: the interpreter lock is released
during long calls, a writer's lock wait honours its timeout and Ctrl-C, and
a handle inherited by a forked child refuses every method."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import murv_engine
from murv_engine import LockTimeout, MurvDB, ThreadingError

# Holds the write lock until its stdin closes.
HOLDER = """
import sys, murv_engine
db = murv_engine.MurvDB.open(sys.argv[1])
print("locked", flush=True)
sys.stdin.read()
db.close()
"""


@pytest.fixture
def locked_by_other_process(db_path):
    """A database whose write lock another process holds until `release()`."""
    MurvDB.create(db_path).close()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, db_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    assert holder.stdout.readline().strip() == "locked"

    def release():
        if holder.poll() is None:
            holder.stdin.close()
            assert holder.wait(timeout=60) == 0

    yield release
    if holder.poll() is None:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("timeout,message", [
    (0, "acquire exclusive lock: another process holds the lock; gave up after 0 s"),
    (0.05, "acquire exclusive lock: another process holds the lock; gave up after 0.05 s"),
    (1, "acquire exclusive lock: another process holds the lock; gave up after 1 s"),
])
def test_open_gives_up_after_the_timeout(db_path, locked_by_other_process, timeout, message):
    with pytest.raises(LockTimeout) as err:
        MurvDB.open(db_path, "rw", timeout=timeout)
    assert str(err.value) == message
    with MurvDB.open(db_path, "ro", timeout=0) as reader:  # a reader takes no lock
        assert reader.stats().variables == 0
    locked_by_other_process()
    # The failed attempts left no trace: the lock is taken at once now.
    MurvDB.open(db_path, timeout=0).close()


def test_open_waits_until_the_holder_releases(db_path, locked_by_other_process):
    timer = threading.Timer(0.2, locked_by_other_process)
    timer.start()
    try:
        with MurvDB.open(db_path, timeout=None) as db:
            assert db.stats().variables == 0
    finally:
        timer.join()


def test_ctrl_c_interrupts_the_lock_wait(db_path, locked_by_other_process):
    main = threading.get_ident()
    timer = threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            MurvDB.open(db_path)
    finally:
        timer.join()
    locked_by_other_process()
    MurvDB.open(db_path, timeout=0).close()  # the interrupted wait released its lock file


@pytest.mark.parametrize("timeout,exc,message", [
    (-1, ValueError, "MurvDB.open() argument 'timeout' must be a finite number of seconds >= 0 or None"),
    (float("nan"), ValueError, "MurvDB.open() argument 'timeout' must be a finite number of seconds >= 0 or None"),
    (float("inf"), ValueError, "MurvDB.open() argument 'timeout' must be a finite number of seconds >= 0 or None"),
    ("1", TypeError, "MurvDB.open() argument 'timeout' must be int, float or None, not str"),
    (True, TypeError, "MurvDB.open() argument 'timeout' must be int, float or None, not bool"),
])
def test_timeout_argument_errors(db_path, timeout, exc, message):
    MurvDB.create(db_path).close()
    with pytest.raises(exc) as err:
        MurvDB.open(db_path, timeout=timeout)
    assert str(err.value) == message


def test_other_threads_run_during_a_large_ingest(tmp_path, db_path):
    csv = tmp_path / "big.csv"
    rows = [f"2024-{1 + i % 12:02d}-01,{i % 30},{i * 0.37 % 1000:.2f},{i % 7}" for i in range(400_000)]
    csv.write_text("day,store,amount,qty\n" + "\n".join(rows) + "\n")

    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    with MurvDB.create(db_path) as db:
        thread.start()
        try:
            while not ticks:
                time.sleep(0.001)
            start = time.monotonic()
            report = db.ingest(str(csv), date_granularity="monthly")
            end = time.monotonic()
        finally:
            stop.set()
            thread.join()
    assert report.processed_rows == 400_000
    # Holding the interpreter lock for the whole call would leave no tick
    # strictly inside it.
    inside = [t for t in ticks if start < t < end]
    assert len(inside) >= 20, (len(inside), end - start)


# Every method of a handle; each must refuse to run in a forked child.
CHILD_CALLS = [
    ("flush", ()),
    ("stats", ()),
    ("schema", ()),
    ("define_joint", ("a", "b")),
    ("query", ("STATS",)),
    ("ingest", ("data.csv",)),
    ("ingest_records", ([{"x": 1}],)),
    ("__enter__", ()),
    ("__exit__", ()),
    ("close", ()),
]


@pytest.mark.parametrize("mode", ["rw", "ro"])
def test_forked_child_cannot_use_the_inherited_handle(db_path, mode):
    MurvDB.create(db_path).close()
    with MurvDB.open(db_path, mode) as db:
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child reports what each call raised, then leaves at once
            outcome = {}
            try:
                os.close(read_end)
                for name, args in CHILD_CALLS:
                    try:
                        getattr(db, name)(*args)
                        outcome[name] = "returned"
                    except ThreadingError as e:
                        outcome[name] = str(e)
                    except BaseException as e:  # noqa: B036 - anything else is a failure to report
                        outcome[name] = repr(e)
                with os.fdopen(write_end, "w") as out:
                    json.dump(outcome, out)
            finally:
                os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            outcome = json.load(pipe)
        assert os.waitpid(pid, 0)[1] == 0
        expected = "database handle was opened in another process; open it again"
        assert outcome == {name: expected for name, _ in CHILD_CALLS}
        assert db.stats().variables == 0  # the parent's handle is untouched
