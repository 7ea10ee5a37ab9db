"""Merging databases, partial counts and the merge command line: counts made
in pieces and added up equal the counts made at once; bad input fails
clearly and changes nothing."""

import importlib
import json
import os
import random
import subprocess
import sys

import pytest

import murv_engine
from murv_engine import MurvDB, MurvError
from murv_engine import merge_cli

from _db_contents import contents

REGIONS = [f"r{i}" for i in range(6)]
CHANNELS = [f"ch{i}" for i in range(5)]


def write_jsonl(path, records):
    with open(path, "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    return str(path)


def sample_rows():
    """Rows the schema is inferred from: every region and channel, amounts
    in [0, 100], categories a/b/c and p/q."""
    rows = []
    for i in range(30):
        rows.append({"region": REGIONS[i % 6], "channel": CHANNELS[i % 5], "amount": i * 100 / 29,
                     "qty": i % 7, "c": "abc"[i % 3], "k": "pq"[i % 2]})
    return rows


def random_rows(rng, n):
    """Rows with nulls, categories the schema lacks (unknown), amounts
    outside the inferred range, and missing columns."""
    rows = []
    for _ in range(n):
        row = {"region": rng.choice(REGIONS), "channel": rng.choice(CHANNELS),
               "amount": rng.choice([None, rng.uniform(0, 100), rng.uniform(-80, 250)]),
               "qty": rng.choice([None, rng.randint(-3, 12)]),
               "c": rng.choice([None, "a", "b", "c", "zz"]),
               "k": rng.choice(["p", "q", None, "new"])}
        if rng.random() < 0.1:
            del row["c"]
        rows.append(row)
    return rows


@pytest.fixture
def schema_db(tmp_path):
    """A database holding only the schema: inferred from the sample, joints
    of all three shapes declared (grid, contingency table, conditional)."""
    path = str(tmp_path / "schema_db")
    with MurvDB.create(str(tmp_path / "infer")) as scratch:
        scratch.ingest(write_jsonl(tmp_path / "sample.jsonl", sample_rows()), max_categories=4)
        with MurvDB.create(path) as db:
            db.merge(scratch, schema_only=True)
            db.define_joint("amount", "qty")
            db.define_joint("c", "k")
            db.define_joint("amount", "c")
    return path


def with_schema(path, schema_db):
    db = MurvDB.create(path)
    db.merge(schema_db, schema_only=True)
    return db


def test_schema_db_has_the_shapes_the_property_needs(schema_db):
    with MurvDB.open(schema_db, "read_only") as db:
        kinds = {v["name"]: next(iter(v["var_type"])) for v in db.schema()["variables"]}
        assert kinds == {"amount": "Continuous", "qty": "Continuous", "c": "Categorical", "k": "Categorical"}
        assert [d["name"] for d in db.schema()["dimensions"]] == ["channel", "region"]
        assert db.stats().total_samples == 0


@pytest.mark.parametrize("route", ["merge", "apply"])
@pytest.mark.parametrize("seed", range(6))
def test_pieces_added_up_equal_the_whole(tmp_path, schema_db, seed, route):
    rng = random.Random(seed)
    rows = random_rows(rng, rng.randint(50, 400))
    with with_schema(str(tmp_path / "whole"), schema_db) as whole:
        whole.ingest_records(rows)
        expected = contents(whole, REGIONS, CHANNELS)

    cuts = sorted([0, len(rows)] + [rng.randint(0, len(rows)) for _ in range(rng.randint(0, 4))])
    pieces = [rows[a:b] for a, b in zip(cuts, cuts[1:])]
    target_path = str(tmp_path / "target")
    if route == "merge":
        target = MurvDB.create(target_path)
        for i, piece in enumerate(pieces):
            with with_schema(str(tmp_path / f"piece{i}"), schema_db) as db:
                db.ingest_records(piece)
            target.merge(str(tmp_path / f"piece{i}"))
    else:
        target = with_schema(target_path, schema_db)
        schema = target.schema()
        for piece in pieces:
            target.apply(murv_engine.count(piece, schema))
    target.close()
    with MurvDB.open(target_path, "read_only") as db:  # what reached the files
        assert contents(db, REGIONS, CHANNELS) == expected


def test_count_reads_files_tables_and_dataframes_alike(tmp_path, schema_db):
    """Every kind of source gives the partial of the same rows as records,
    nulls and columns the schema lacks (ignored, never inferred) included."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    pd = pytest.importorskip("pandas")
    rng = random.Random(9)
    rows = [dict(r, note=rng.choice(["x", None, "y"]), score=rng.choice([None, 1.5, -2.0]))
            for r in random_rows(rng, 300) if "c" in r]
    with MurvDB.open(schema_db, "read_only") as db:
        schema = db.schema()
    table = pa.Table.from_pylist(rows)
    pq.write_table(table, str(tmp_path / "rows.parquet"), row_group_size=50)
    sources = {
        "records": rows,
        "jsonl": write_jsonl(tmp_path / "rows.jsonl", rows),
        "arrow": table,
        "batches": table.to_batches(max_chunksize=64),
        "batch_iterator": iter(table.to_batches(max_chunksize=64)),
        "reader": pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=7)),
        "pandas": pd.DataFrame(rows),
        "parquet": str(tmp_path / "rows.parquet"),
    }
    try:
        import polars
        sources["polars"] = polars.from_arrow(table)
    except ImportError:
        pass
    partials, results = {}, {}
    for name, source in sources.items():
        partials[name] = murv_engine.count(source, schema)
        with with_schema(str(tmp_path / name), schema_db) as db:
            db.apply(partials[name])
            assert db.schema() == schema, name
            results[name] = contents(db, REGIONS, CHANNELS)
    for name in sources:
        assert results[name] == results["records"], name
    assert results["records"]["samples"] > 0
    assert partials["arrow"] == partials["records"]


def test_columnar_types_that_do_not_fit_the_schema_fail_clearly(schema_db):
    pa = pytest.importorskip("pyarrow")
    with MurvDB.open(schema_db, "read_only") as db:
        schema = db.schema()
    base = {"region": pa.array(["r0", "r1"]), "channel": pa.array(["ch0", "ch1"])}
    cases = [
        ("amount", pa.array(["1.5", "2"]), "'amount' holds Arrow type 'u'"),
        ("amount", pa.array(["1.5", "2"]).dictionary_encode(), "'amount'.*continuous"),
        ("qty", pa.array([True, False]), "'qty' holds Arrow type 'b'"),
        ("qty", pa.array([0, 1], type=pa.date32()), "'qty' holds Arrow type 'tdD'"),
    ]
    for column, values, message in cases:
        table = pa.table(dict(base, **{column: values}))
        with pytest.raises(MurvError, match=f"column {message}"):
            murv_engine.count(table, schema)
        with pytest.raises(MurvError, match=message):
            murv_engine.count([table.to_batches()[0]], schema)
    # Numbers of any width fit a continuous variable; text fits categories.
    fits = pa.table(dict(base, amount=pa.array([1, 2], type=pa.int8()), qty=pa.array([1.5, None], type=pa.float32()),
                         c=pa.array(["a", "zz"]).dictionary_encode()))
    assert murv_engine.count(fits, schema)[:8] == b"MURVPART"


def test_count_never_extends_the_schema(tmp_path, schema_db):
    with MurvDB.open(schema_db, "read_only") as db:
        schema = db.schema()
    rows = [{"region": "r0", "channel": "ch0", "amount": 5.0, "brand_new": 1.0, "other_dim": "x"}]
    with with_schema(str(tmp_path / "t"), schema_db) as db:
        db.apply(murv_engine.count(rows, schema))
        assert db.schema() == schema
        assert db.stats().total_samples == 1


def test_categories_extend_by_name(tmp_path):
    def make(name, rows):
        path = str(tmp_path / name)
        with MurvDB.create(path) as db:
            db.ingest(write_jsonl(tmp_path / f"{name}.jsonl", rows), max_categories=4)
        return path

    a = make("a", [{"region": f"r{i}", "channel": f"ch{i % 5}", "c": "xy"[i % 2]} for i in range(6)])
    b = make("b", [{"region": f"r{i}", "channel": f"ch{i % 5}", "c": "zyw"[i % 3]} for i in range(6)])
    with MurvDB.open(a) as db:
        db.merge(b)
        c = next(v for v in db.schema()["variables"] if v["name"] == "c")
        assert c["var_type"]["Categorical"]["categories"] == ["x", "y", "z", "w"]
        # r1/ch1 counted y in a and y in b: 2 at y's name, whatever its position was in b.
        shown = {row[0]: row[1].split()[0] for row in db.query("SHOW c AT region:r1 WHERE channel:ch1").rows
                 if row[0] and row[0] not in ("Entropy", "Samples", "Version")}
        assert shown == {"x": "0", "y": "2", "z": "0", "w": "0"}


def snapshot_files(path):
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            if name.startswith("lock"):
                continue
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), path)] = f.read()
    return out


def conflicting(tmp_path, name, rows):
    path = str(tmp_path / name)
    with MurvDB.create(path) as db:
        db.ingest(write_jsonl(tmp_path / f"{name}.jsonl", rows), max_categories=4)
    return path


CONFLICTS = [
    # name, rows of the other database, the name the error must give
    ("kind", [{"region": f"r{i}", "channel": "ch0", "amount": "lo" if i % 2 else "hi"} for i in range(6)], "amount"),
    ("range", [{"region": f"r{i}", "channel": "ch0", "amount": 1000.0 + i} for i in range(6)], "amount"),
    ("dimension as variable", [{"region": "r0", "channel": f"ch{i % 5}", "rx": i} for i in range(6)],
     "region"),
]


@pytest.mark.parametrize("name,rows,names", CONFLICTS, ids=[c[0] for c in CONFLICTS])
def test_incompatible_schemas_fail_naming_the_entry_and_change_nothing(tmp_path, schema_db, name, rows, names):
    other = conflicting(tmp_path, "other", rows)
    target_path = str(tmp_path / "target")
    with with_schema(target_path, schema_db) as db:
        db.ingest_records(random_rows(random.Random(1), 100))
    other_files = snapshot_files(other)
    with MurvDB.open(target_path) as db:
        before = contents(db, REGIONS, CHANNELS)
        with pytest.raises(MurvError, match=f"schema validation error: .*'{names}'"):
            db.merge(other)
        assert contents(db, REGIONS, CHANNELS) == before
    with MurvDB.open(target_path, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == before
    assert snapshot_files(other) == other_files  # the source is only read


def test_bad_partials_fail_clearly_and_change_nothing(tmp_path, schema_db):
    with MurvDB.open(schema_db, "read_only") as db:
        schema = db.schema()
    good = murv_engine.count(random_rows(random.Random(2), 200), schema)
    other_schema = json.loads(json.dumps(schema))
    other_schema["variables"][0]["var_type"]["Continuous"]["bins"] += 1
    foreign = murv_engine.count([{"region": "r0", "channel": "ch0", "amount": 1.0}], other_schema)
    cases = [
        (good[:7], "corrupt partial counts"),
        (good[:30], "corrupt partial counts"),
        (good[:-1], "corrupt partial counts"),
        (good[:-20] + good[-19:], "corrupt partial counts"),
        (good[:8] + b"\x09" + good[9:], "corrupt partial counts: format version 9"),
        (good[:len(good) // 2] + bytes([good[len(good) // 2] ^ 0x10]) + good[len(good) // 2 + 1:],
         "corrupt partial counts"),
        (b"PAR1" + good[4:], "no MURVPART header"),
        (foreign, "another schema"),
    ]
    with with_schema(str(tmp_path / "t"), schema_db) as db:
        db.ingest_records(random_rows(random.Random(3), 50))
        before = contents(db, REGIONS, CHANNELS)
        for partial, message in cases:
            with pytest.raises(MurvError, match=message):
                db.apply(partial)
            assert contents(db, REGIONS, CHANNELS) == before
        db.apply(good)  # and the intact partial still applies
        assert contents(db, REGIONS, CHANNELS)["samples"] > before["samples"]


def test_merging_a_database_into_itself_fails(tmp_path, schema_db):
    path = str(tmp_path / "t")
    with with_schema(path, schema_db) as db:
        db.ingest_records(random_rows(random.Random(4), 50))
    with MurvDB.open(path) as db:
        before = contents(db, REGIONS, CHANNELS)
        for source in (db, path, path + "/", os.path.relpath(path)):
            with pytest.raises(MurvError, match="into itself"):
                db.merge(source)
    with MurvDB.open(path, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == before


def test_merging_an_open_handle_includes_its_unflushed_counts(tmp_path, schema_db):
    rows = random_rows(random.Random(5), 80)
    with with_schema(str(tmp_path / "whole"), schema_db) as whole:
        whole.ingest_records(rows)
        expected = contents(whole, REGIONS, CHANNELS)
    source = with_schema(str(tmp_path / "source"), schema_db)
    source.ingest_records(rows)  # ingest_records flushes; the merge reads the handle's memory either way
    with MurvDB.create(str(tmp_path / "target")) as target:
        target.merge(source)
        assert contents(target, REGIONS, CHANNELS) == expected
    source.close()


@pytest.mark.parametrize("call,exc,message", [
    (lambda s: murv_engine.count([], 3), TypeError, "schema"),
    (lambda s: murv_engine.count([], {"variables": 1}), MurvError, "count: schema"),
    (lambda s: murv_engine.count(3, s), TypeError, "source"),
    (lambda s: murv_engine.count(b"rows", s), TypeError, "source"),
    (lambda s: murv_engine.count(iter([{"region": "r0"}]), s), TypeError, "part of the source"),
    (lambda s: murv_engine.count([1], s), TypeError, "dicts"),
    (lambda s: murv_engine.count("missing.csv", s), MurvError, "missing.csv"),
    (lambda s: murv_engine.count([], s, max_categories="x"), TypeError, "max_categories"),
    (lambda s: murv_engine.count([], s, nonsense=1), TypeError, "nonsense"),
])
def test_count_argument_errors(schema_db, call, exc, message):
    with MurvDB.open(schema_db, "read_only") as db:
        schema = db.schema()
    with pytest.raises(exc, match=message):
        call(schema)


def test_apply_and_merge_argument_errors(tmp_path, schema_db):
    with with_schema(str(tmp_path / "t"), schema_db) as db:
        with pytest.raises(TypeError, match="bytes"):
            db.apply("MURVPART")
        with pytest.raises(TypeError, match="flush"):
            db.apply(b"", flush=1)
        with pytest.raises(TypeError, match="source"):
            db.merge(3)
        with pytest.raises(MurvError, match="does not exist"):
            db.merge(str(tmp_path / "missing"))
    with MurvDB.open(schema_db, "read_only") as db:
        with pytest.raises(MurvError, match="read-only"):
            db.apply(murv_engine.count([], db.schema()))


def test_merge_command_line(tmp_path, schema_db, capsys):
    rows = random_rows(random.Random(6), 300)
    with with_schema(str(tmp_path / "whole"), schema_db) as whole:
        whole.ingest_records(rows)
        expected = contents(whole, REGIONS, CHANNELS)
    sources = []
    for i, piece in enumerate((rows[:100], rows[100:120], rows[120:])):
        sources.append(str(tmp_path / f"p{i}"))
        with with_schema(sources[-1], schema_db) as db:
            db.ingest_records(piece)
    target = str(tmp_path / "merged")
    assert merge_cli.main([target, *sources]) == 0
    assert capsys.readouterr().out.count("distributions created") == 3
    with MurvDB.open(target, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == expected

    # The same through the command line's own entry point.
    via_cli = str(tmp_path / "via_cli")
    done = subprocess.run([sys.executable, "-m", "murv_engine", "merge", via_cli, *sources],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with MurvDB.open(via_cli, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == expected

    # A source that is no database fails before anything is merged.
    assert merge_cli.main([target, sources[0], str(tmp_path / "nothing")]) == 1
    assert "not a murv database" in capsys.readouterr().err
    with MurvDB.open(target, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == expected


@pytest.mark.parametrize("module,blocked,hint", [
    ("spark", "pyspark", "pip install pyspark"),
    ("dask", "dask.dataframe", "pip install 'dask[dataframe]'"),
])
def test_front_ends_import_without_their_engine_and_say_what_to_install(monkeypatch, tmp_path, module, blocked,
                                                                         hint):
    monkeypatch.setitem(sys.modules, blocked, None)  # as if not installed
    monkeypatch.delitem(sys.modules, f"murv_engine.{module}", raising=False)
    front_end = importlib.import_module(f"murv_engine.{module}")
    with pytest.raises(ImportError, match=hint.replace("[", r"\[").replace("]", r"\]")):
        front_end.ingest(None, str(tmp_path / "db"))
    assert not os.path.exists(tmp_path / "db")
