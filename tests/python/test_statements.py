"""Statements that must answer the question asked: the time axis of TRACK
and its re-bucketing, quoted names and values, and exports that stay valid
JSON whatever the cells hold."""

import json

import pytest

import _numpy_ref as ref
from murv_engine import MurvDB, MurvError


@pytest.fixture
def daily(tmp_path):
    """flag x/y on four days of two months; the date column is called day,
    and the site names hold spaces and slashes."""
    rows = ([("2024-01-30", "Farm A/1", "x")] * 3 + [("2024-01-31", "Farm A/1", "y")] * 1
            + [("2024-02-01", "Farm A/1", "y")] * 2 + [("2024-02-02", "Farm A/1", "x")] * 2
            + [("2024-02-02", "B", "y")] * 4 + [("2024-01-30", "Z", "x")])
    path = tmp_path / "daily.csv"
    path.write_text("day,site,flag\n" + "".join(f'{d},"{s}",{f}\n' for d, s, f in rows))
    db = MurvDB.create(str(tmp_path / "db"))
    db.ingest(str(path), max_categories=2, date_granularity="daily")
    yield db
    db.close()


def test_track_finds_the_only_date_dimension_and_rebuckets(daily):
    # No dimension is named time: day, the only date dimension, is the axis.
    r = daily.query('TRACK flag FROM site:"Farm A/1"')
    assert r.header == ["Time", "Entropy", "Samples", "Drift to next (JSD)"]
    assert [row[:3] for row in r.rows] == [
        ["2024-01-30", "0.0000", "3"], ["2024-01-31", "0.0000", "1"],
        ["2024-02-01", "0.0000", "2"], ["2024-02-02", "0.0000", "2"]]
    assert r.rows[0][3] == "1.0000 ← shift to 2024-01-31" and r.rows[3][3] == ""
    # Months sum their days: January x 3 / y 1, February x 2 / y 2.
    m = daily.query('TRACK flag FROM site:"Farm A/1" GRANULARITY monthly').rows
    jsd = ref.jsd([3, 1], [2, 2], 4, 4)
    assert jsd < 0.05  # a small step: no mark
    assert m[:2] == [["2024-01", f"{ref.entropy([3, 1], 4):.4f}", "4", f"{jsd:.4f}"],
                     ["2024-02", "1.0000", "4", ""]]
    # Without a site the buckets are the sum over every site.
    assert daily.query("TRACK flag FROM day:2024-02-02 OVER day GRANULARITY yearly").rows == [
        ["2024", f"{ref.entropy([6, 7], 13):.4f}", "13", ""]]


@pytest.mark.parametrize("statement, message", [
    ("TRACK flag FROM day:1999-01-01", "no data for day:1999-01-01"),
    ("TRACK flag FROM site:B OVER site2", "unknown dimension 'site2'"),
    ("TRACK flag FROM site:B GRANULARITY hourly",
     "unknown granularity 'hourly'; supported: daily, weekly, monthly, yearly"),
    ("TRACK flag FROM site:Farm A/1", "parse error: unexpected 'A/1' after the statement"),
])
def test_track_errors_name_the_problem(daily, statement, message):
    with pytest.raises(MurvError) as err:
        daily.query(statement)
    assert str(err.value) == message


def test_quoted_values_and_json_export_of_any_cell(daily):
    # A site holding a control character, a quote and a backslash.
    odd = 'C\x01"\\'
    daily.ingest_records([{"day": "2024-02-02", "site": odd, "flag": "x"}])
    quoted = '"' + odd.replace("\\", "\\\\").replace('"', '\\"') + '"'
    assert daily.query(f"COMPARE flag BETWEEN site:{quoted} AND site:B").rows[7] == ["Samples", "1 vs 4"]
    values = json.loads(daily.query("EXPORT DIMENSIONS site AS JSON").rows[0][0])
    assert [v["site"] for v in values] == ["B", odd, "Farm A/1", "Z"]
