"""What Python callers see of the storage guarantees: a forked child cannot
use an inherited handle, a read-only open writes nothing, an interrupted
create is named as such, and a damaged file is reported, not read."""
import os
import shutil

import pytest

from murv_engine import CorruptDatabaseError, MurvDB, MurvError


def write_csv(db_path, rows):
    path = db_path + ".csv"
    with open(path, "w") as f:
        f.write("x\n" + "".join(f"{float(i)}\n" for i in range(rows)))
    return path


def test_forked_child_cannot_use_inherited_handle(db_path):
    db = MurvDB.create(db_path)
    db.ingest(write_csv(db_path, 2))
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports what each call raised
        os.close(read)
        messages = []
        for call in (db.stats, db.flush, lambda: db.ingest_records([{"x": 3.0}]), db.close):
            try:
                call()
                messages.append("no error")
            except MurvError as e:
                messages.append(str(e))
            except BaseException as e:  # pragma: no cover - reported to the parent
                messages.append(repr(e))
        os.write(write, "\n".join(messages).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        messages = f.read().split("\n")
    os.waitpid(pid, 0)
    assert messages == ["database handle was opened in another process; open it again"] * 4
    # The parent's handle and files are untouched.
    assert db.stats().total_samples == 2
    db.ingest_records([{"x": 3.0}])
    db.close()
    assert MurvDB.open(db_path, "ro").stats().total_samples == 3


def test_read_only_open_writes_nothing_even_without_raw_dir(db_path):
    MurvDB.create(db_path).close()
    shutil.rmtree(os.path.join(db_path, "raw"))
    before = sorted(os.listdir(db_path))
    with MurvDB.open(db_path, "ro") as db:
        db.stats()
    assert sorted(os.listdir(db_path)) == before


def test_interrupted_create_is_named_and_create_completes_it(db_path):
    os.makedirs(db_path)
    with pytest.raises(MurvError, match=r"not a complete database \(was create interrupted\?\); call create again"):
        MurvDB.open(db_path)
    MurvDB.create(db_path).close()
    assert MurvDB.open(db_path, "ro").stats().distributions == 0


def test_damaged_data_file_is_reported(db_path):
    db = MurvDB.create(db_path)
    db.ingest(write_csv(db_path, 100))
    db.close()
    (name,) = [n for n in os.listdir(db_path) if n.startswith("distributions-")]
    path = os.path.join(db_path, name)
    data = bytearray(open(path, "rb").read())
    data[-5] ^= 0xFF
    open(path, "wb").write(bytes(data))
    # The open reads no chunk; the first statement that reads the damaged
    # one reports it, and keeps reporting it.
    db = MurvDB.open(db_path, "ro")
    for _ in range(2):
        with pytest.raises(CorruptDatabaseError, match="corrupt data file .*: checksum mismatch"):
            db.query("STATS")
    db.close()
