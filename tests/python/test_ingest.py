"""File and record ingestion through MurvDB.ingest and MurvDB.ingest_records."""

import datetime as dt
import json
import math
import os

import pytest

import murv_engine
from murv_engine import MurvDB, MurvError
from _files import write


def raw_lines(db_path):
    with open(os.path.join(db_path, "raw", "log_000001.raw")) as f:
        return f.read().splitlines()


def show(db, statement):
    """SHOW rows as {label: cell} (summary rows and items)."""
    return {row[0]: row[1] for row in db.query(statement).rows if row[0]}


ORDERS = (
    "year,day,region,amount,status\n"
    "2020,2024-03-07,EU,10,ok\n"
    "2021,2024-03-31,EU,20,late\n"
    "2020,2024-04-01,US,30,ok\n"
    "2022,2024-04-02,APAC,40,ok\n"
)


def test_csv_ingest_infers_schema_and_counts(tmp_path, db_path):
    csv = write(tmp_path / "orders.csv", ORDERS)
    with MurvDB.create(db_path) as db:
        report = db.ingest(csv, max_categories=2, date_columns=["day"], date_granularity="monthly")
        assert (report.total_rows, report.processed_rows, report.skipped_rows) == (4, 4, 0)
        # amount and status per (day, region, year) key: four keys, one row each.
        assert report.distributions_updated == 8
        schema = db.schema()
        assert schema["variables"] == [
            {"name": "amount", "var_type": {"Continuous": {"bins": 20, "range": [10.0, 40.03]}}},
            {"name": "status", "var_type": {"Categorical": {"categories": ["ok", "late"], "allow_unknown": True}}},
        ]
        dims = {d["name"]: d for d in schema["dimensions"]}
        assert dims["day"] == {"name": "day", "source_column": "day", "granularity": "monthly"}
        assert dims["year"]["granularity"] == "monthly"  # years are date dimensions
        assert dims["region"]["granularity"] is None     # three values > max_categories
        assert list(dims) == ["day", "region", "year"]
        stats = db.stats()
        assert (stats.distributions, stats.total_samples, stats.variables, stats.dimensions) == (8, 8, 2, 3)
    lines = raw_lines(db_path)
    assert len(lines) == 4
    assert json.loads(lines[0]) == {"payload": {"amount": "10", "status": "ok"}, "record_id": 1}
    assert lines[0] == '{"payload":{"amount":"10","status":"ok"},"record_id":1}'


def test_default_granularity_is_yearly_and_second_file_defines_nothing(tmp_path, db_path):
    first = write(tmp_path / "a.csv", "year,price\n2019,1\n2020,2\n2021,3\n2022,4\n2023,5\n")
    second = write(tmp_path / "b.CSV", "year,price\n2019,100\n2019,-100\n")
    with MurvDB.create(db_path) as db:
        db.ingest(first)
        schema = db.schema()
        assert schema["dimensions"] == [{"name": "year", "source_column": "year", "granularity": "yearly"}]
        report = db.ingest(second)
        assert db.schema() == schema  # nothing new, range not widened
        assert report.processed_rows == 2
        cells = show(db, "SHOW price AT year:2019")
        assert cells["Samples"] == "3"
        assert cells["[1.00, 1.20)"].split()[0] == "2"    # -100 and 1 in the first bin
        assert cells["[4.80, 5.00)"].split()[0] == "1"    # 100 in the last bin


def test_rows_lacking_a_dimension_are_dropped(tmp_path, db_path):
    seed = write(tmp_path / "seed.jsonl", '{"shop": "a1", "x": 1}\n{"shop": "a2", "x": 2}\n')
    data = write(tmp_path / "data.json", '{"shop": "a1", "x": 1}\r\n{"x": 2}\n[1, 2]\n{"shop": null, "x": 3}\n')
    with MurvDB.create(db_path) as db:
        db.ingest(seed, max_categories=1)
        report = db.ingest(data)
        # Three records read (the array line is no record); two lack a shop.
        assert (report.total_rows, report.processed_rows, report.skipped_rows) == (3, 1, 2)


@pytest.mark.parametrize("name, content", [
    ("e.csv", ""),
    ("h.csv", "a,b\n"),
    ("e.jsonl", ""),
    ("e.json", "[]"),
])
def test_file_without_rows_fails(tmp_path, db_path, name, content):
    path = write(tmp_path / name, content)
    with MurvDB.create(db_path) as db:
        with pytest.raises(MurvError) as err:
            db.ingest(path)
        assert str(err.value) == "no rows in " + path
        assert db.schema()["variables"] == []


@pytest.mark.parametrize("name, content, message", [
    ("x.parquet", "", "cannot read Parquet file "),
    ("x.txt", "", "unsupported ingestion format 'txt'; expected csv/tsv/json/jsonl/parquet"),
    ("dup.csv", "a,b,a\n1,2,3\n", "read csv headers: the header names column 'a' twice"),
    ("arr.json", '[{"a": 1}, "b"]', "parse json array: array element 2 is not an object"),
    ("x.csv", "a,b\n1\n", "read csv record"),
    ("x.jsonl", '{"a": 1}\n\n{"a": 2}\n', "parse json line"),
])
def test_failed_ingestion_raises_and_keeps_handle_open(tmp_path, db_path, name, content, message):
    path = write(tmp_path / name, content)
    with MurvDB.create(db_path) as db:
        with pytest.raises(MurvError) as err:
            db.ingest(path)
        assert str(err.value).startswith(message)
        assert db.stats().distributions == 0


def test_ingest_argument_types(tmp_path, db_path):
    csv = write(tmp_path / "a.csv", "day,v\n2024-01-01,1\n")
    with MurvDB.create(db_path) as db:
        with pytest.raises(TypeError):
            db.ingest(csv, date_columns="day")
        with pytest.raises(TypeError):
            db.ingest(csv, max_categories="5")
        with pytest.raises(OverflowError):
            db.ingest(csv, max_categories=-1)
        db.ingest(csv, date_columns=("v",))
        assert [d["name"] for d in db.schema()["dimensions"]] == ["day", "v"]


def test_read_only_refuses_ingestion_and_changes_nothing(tmp_path, db_path):
    csv = write(tmp_path / "a.csv", "v\n1\n2\n")
    MurvDB.create(db_path).close()
    before = {n: open(os.path.join(db_path, n), "rb").read() for n in os.listdir(db_path) if n.endswith(".edb")}
    with MurvDB.open(db_path, "ro") as db:
        for call in (lambda: db.ingest(csv), lambda: db.ingest_records([{"v": 1}])):
            with pytest.raises(MurvError) as err:
                call()
            assert str(err.value) == "database opened in read-only mode"
    after = {n: open(os.path.join(db_path, n), "rb").read() for n in os.listdir(db_path) if n.endswith(".edb")}
    assert before == after
    assert raw_lines(db_path) == []


@pytest.fixture
def typed_db(tmp_path, db_path):
    """A database with day (daily date dimension), c (categories true/false/7), x (continuous [0, 10])."""
    seed = write(tmp_path / "seed.csv", "day,c,x\n2024-03-07,true,0\n2024-03-07,false,10\n2024-03-07,7,5\n")
    db = MurvDB.create(db_path)
    db.ingest(seed, date_granularity="daily")
    yield db
    db.close()


def test_ingest_records_value_conversion(typed_db, db_path):
    class IntLike:
        def __index__(self):
            return 7

    class Weird:
        def __str__(self):
            return "2024-03-08"

    report = typed_db.ingest_records([
        {"day": dt.date(2024, 3, 7), "c": True, "x": float("nan")},    # True is the category "true"; NaN is missing
        {"day": "2024-03-07", "c": IntLike(), "x": 2**70},             # int-like -> 7; huge int -> float
        {"day": dt.datetime(2024, 3, 7, 8, 0), "c": "true", "x": 1},   # bucketed to its day
        {"day": Weird(), "c": None, "x": "3.5"},
        {"c": "false"},                                                 # lacks the dimension: skipped
    ])
    assert (report.total_rows, report.processed_rows, report.skipped_rows, report.elapsed_ms) == (5, 4, 1, 0)
    assert report.clipped == {"x": 1}
    lines = [json.loads(l) for l in raw_lines(db_path)[-4:]]
    assert [l["payload"] for l in lines] == [
        {"c": True, "x": None},
        {"c": 7, "x": 1.1805916207174113e21},
        {"c": "true", "x": 1},
        {"c": None, "x": "3.5"},
    ]
    c = show(typed_db, "SHOW c AT day:2024-03-07")
    assert c["Samples"] == "6"  # 3 seed rows + "true" twice + "7"
    assert c["true"].split()[0] == "3"
    assert c["7"].split()[0] == "2"
    assert [r[0] for r in typed_db.query("DIMENSIONS day").rows if r[0].startswith("2024")] == [
        "2024-03-07", "2024-03-08"]
    assert show(typed_db, "SHOW x AT day:2024-03-08")["Samples"] == "1"


@pytest.mark.parametrize("records, exc", [
    ((), TypeError),
    ({"a": 1}, TypeError),
    ([1], TypeError),
    ([{1: "a"}], TypeError),
])
def test_ingest_records_type_errors(typed_db, records, exc):
    with pytest.raises(exc):
        typed_db.ingest_records(records)
    assert typed_db.stats().variables == 2


def test_ingest_records_needs_variables(db_path):
    with MurvDB.create(db_path) as db:
        r = db.ingest_records([])
        assert (r.total_rows, r.processed_rows, r.skipped_rows, r.distributions_updated) == (0, 0, 0, 0)
        with pytest.raises(MurvError, match="the database has no variables to count"):
            db.ingest_records([{"a": 1}, {"b": 2}])
    assert raw_lines(db_path) == []


def test_ingest_report_shape(db_path):
    with MurvDB.create(db_path) as db:
        db.declare(variables={"a": {"bins": 2, "range": [0, 1]}})
        r = db.ingest_records([{"a": 1}])
    assert repr(r) == "IngestReport(processed=1, skipped=0, distributions_updated=1, elapsed_ms=0)"
    with pytest.raises(AttributeError):
        r.processed_rows = 3
    with pytest.raises(TypeError):
        murv_engine.IngestReport()
