"""What input values count as: missing values, NaN, booleans, dates, and
the files and reports around them."""

import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

from murv_engine import MurvDB, MurvError
from _files import write, samples


def numbers_with(cells, n=40):
    """A CSV with a numeric column v of n values, then the given raw cells,
    and a column g holding x (a dimension, so that SHOW v AT g:x reads v)."""
    return "v,g\n" + "".join(f"{i},x\n" for i in range(n)) + "".join(f"{c},x\n" for c in cells)


@pytest.mark.parametrize("cells, null_values, kind, counted", [
    (["N/A", "N/A", "N/A"], None, "Continuous", 40),
    (["NA", "N/A", "NaN", "nan", "null", "NULL", "None", "-", ""], None, "Continuous", 40),
    (["missing", "?"], ["missing", "?"], "Continuous", 40),
    (["N/A"], [], "Categorical", None),     # an empty list: only empty fields are null
    (["", ""], [], "Continuous", 40),
])
def test_null_texts(tmp_path, db_path, cells, null_values, kind, counted):
    path = write(tmp_path / "v.csv", numbers_with(cells))
    kwargs = {} if null_values is None else {"null_values": null_values}
    with MurvDB.create(db_path) as db:
        report = db.ingest(path, dimensions=["g"], **kwargs)
        schema = db.schema()
        assert [d["name"] for d in schema["dimensions"]] == ["g"]
        (v,) = [x for x in schema["variables"] if x["name"] == "v"]
        assert list(v["var_type"]) == [kind]
        assert report.total_rows == 40 + len(cells)
        if counted is not None:
            assert samples(db, "SHOW v AT g:x") == counted


def test_pandas_csv_keeps_its_continuous_columns(tmp_path, db_path):
    frame = pd.DataFrame({"t": [1.5, np.nan, 3.0, 4.5], "p": [np.nan, 0.2, 0.4, np.nan], "g": "x"})
    path = str(tmp_path / "frame.csv")
    frame.to_csv(path, index=False)
    with MurvDB.create(db_path) as db:
        db.ingest(path, dimensions=["g"])
        assert [list(v["var_type"]) for v in db.schema()["variables"]] == [["Continuous"], ["Continuous"]]
        assert samples(db, "SHOW t AT g:x") == 3
        assert samples(db, "SHOW p AT g:x") == 2


def test_nan_is_never_counted_and_infinities_clip(db_path):
    with MurvDB.create(db_path) as db:
        db.declare(dimensions=["g"], variables={"x": {"bins": 4, "range": [0, 4]}})
        report = db.ingest_records([
            {"g": "a", "x": x} for x in (float("nan"), np.float64("nan"), "NaN", float("inf"), -math.inf, 1.5)])
        assert samples(db, "SHOW x AT g:a") == 3
        assert report.clipped == {"x": 2}


def test_booleans_are_categories_and_joints_take_integer_codes(tmp_path, db_path):
    lines = ['{"g": "a", "flag": true, "code": 1}', '{"g": "a", "flag": false, "code": 2}',
             '{"g": "a", "flag": true, "code": 3}', '{"g": "a", "flag": true, "code": 1}']
    path = write(tmp_path / "b.jsonl", "\n".join(lines) + "\n")
    with MurvDB.create(db_path) as db:
        db.ingest(path, dimensions=["g"], variables={"code": "categorical"}, joints=[("flag", "code")])
        variables = {v["name"]: v["var_type"] for v in db.schema()["variables"]}
        assert variables["flag"] == {"Categorical": {"categories": ["true", "false"], "allow_unknown": True}}
        assert variables["code"] == {"Categorical": {"categories": ["1", "2", "3"], "allow_unknown": True}}
        db.ingest_records([{"g": "a", "flag": False, "code": 2}])
        rows = {r[0]: r[1] for r in db.query("SHOW flag AT g:a").rows}
        assert (rows["true"].split()[0], rows["false"].split()[0]) == ("3", "2")
        # Every row reached the joint, integer codes included.
        mi = {r[0]: r[1] for r in db.query("MI flag, code AT g:a").rows}
        assert mi["Samples"] == "5"


@pytest.mark.parametrize("value", [
    "2012/01/31",
    "2012-01-31 23:00:00",
    "2012-01-31T23:00:00.250Z",
    "2012-01-31T23:30:00+05:30",
    dt.date(2012, 1, 31),
    dt.datetime(2012, 1, 31, 23, 59, 59, 999999),
    dt.datetime(2012, 1, 31, 23, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8))),
    pd.Timestamp("2012-01-31 23:00:00"),
    pd.Timestamp("2012-01-31 23:00:00", tz="Europe/Paris"),
    np.datetime64("2012-01-31T23:00:00.123456789"),
    np.datetime64("2012-01-31"),
])
def test_dates_bucket_by_their_written_day(db_path, value):
    with MurvDB.create(db_path) as db:
        db.declare(dimensions={"day": {"granularity": "daily"}}, variables={"x": {"bins": 2, "range": [0, 2]}})
        report = db.ingest_records([{"day": value, "x": 1}])
        assert report.processed_rows == 1
        assert [r[0] for r in db.query("DIMENSIONS day").rows if r[0].startswith("2012")] == ["2012-01-31"]
        assert samples(db, "SHOW x AT day:2012-01-31") == 1


def test_not_a_time_is_missing(db_path):
    with MurvDB.create(db_path) as db:
        db.declare(dimensions={"day": {"granularity": "daily"}}, variables={"x": {"bins": 2, "range": [0, 2]}})
        report = db.ingest_records([{"day": pd.NaT, "x": 1}, {"day": np.datetime64("NaT"), "x": 1}])
        assert (report.processed_rows, report.skipped_rows) == (0, 2)


def test_hourly_csv_gives_daily_slices(tmp_path, db_path):
    rows = "".join(f"2012/01/0{1 + h // 24} {h % 24:02d}:00:00,{h}\n" for h in range(48))
    path = write(tmp_path / "hourly.csv", "when,temp\n" + rows)
    with MurvDB.create(db_path) as db:
        db.ingest(path, date_granularity="daily")
        assert [r[0] for r in db.query("DIMENSIONS when").rows if r[0].startswith("2012")] == [
            "2012-01-01", "2012-01-02"]
        assert samples(db, "SHOW temp AT when:2012-01-02") == 24


def test_later_file_keeps_dimensions_and_variables(tmp_path, db_path):
    first = write(tmp_path / "a.csv", "region,v\n" + "".join(f"r{i},{i}\n" for i in range(60)))
    second = write(tmp_path / "b.csv", "region,v\nr1,5\nr1,6\n")
    with MurvDB.create(db_path) as db:
        db.ingest(first)
        schema = db.schema()
        db.ingest(second)
        assert db.schema() == schema
        assert samples(db, "SHOW v AT region:r1") == 3


def test_report_counts_skipped_rows_and_clipped_values(tmp_path, db_path):
    first = write(tmp_path / "a.csv", "shop,x\na,0\nb,10\n")
    second = write(tmp_path / "b.csv", "shop,x\na,5\n,5\nN/A,5\nb,-3\nb,50\nb,60\n")
    with MurvDB.create(db_path) as db:
        db.ingest(first, dimensions=["shop"])
        report = db.ingest(second)
        assert (report.total_rows, report.processed_rows, report.skipped_rows) == (6, 4, 2)
        assert report.clipped == {"x": 3}
        report.clipped["x"] = 0
        assert report.clipped == {"x": 3}  # the report stays as it was


def test_json_array_file_is_read_as_records(tmp_path, db_path):
    path = write(tmp_path / "a.json", '[{"k": "x", "v": 1}, {"k": "y", "v": 2}, {"k": "x", "v": null}]')
    with MurvDB.create(db_path) as db:
        report = db.ingest(path, dimensions=["k"])
        assert (report.total_rows, report.processed_rows) == (3, 3)
        assert samples(db, "SHOW v AT k:x") == 1


@pytest.mark.parametrize("name, text, delimiter", [
    ("semi.csv", "a;b;c\n1;2;x\n3;4;y\n", None),
    ("tab.tsv", "a\tb\tc\n1\t2\tx\n3\t4\ty\n", None),
    ("tab.csv", "a\tb\tc\n1\t2\tx\n3\t4\ty\n", None),
    ("pipe.csv", "a|b|c\n1|2|x\n3|4|y\n", None),
    ("colon.txt.csv", "a:b:c\n1:2:x\n3:4:y\n", ":"),
])
def test_delimiters(tmp_path, db_path, name, text, delimiter):
    path = write(tmp_path / name, text)
    with MurvDB.create(db_path) as db:
        db.ingest(path, delimiter=delimiter)
        assert [v["name"] for v in db.schema()["variables"]] == ["a", "b", "c"]


@pytest.mark.parametrize("delimiter, exc", [(",,", ValueError), ('"', ValueError), (5, TypeError)])
def test_bad_delimiter(tmp_path, db_path, delimiter, exc):
    path = write(tmp_path / "a.csv", "a\n1\n")
    with MurvDB.create(db_path) as db:
        with pytest.raises(exc):
            db.ingest(path, delimiter=delimiter)
