"""Declared schemas: ingest(dimensions=, variables=, ignore=, joints=,
sample_rows=), MurvDB.declare and MurvDB.create(raw_log=)."""

import os

import pytest

from murv_engine import MurvDB, MurvError
from _files import write, samples


def variables(db):
    return {v["name"]: v["var_type"] for v in db.schema()["variables"]}


def dimensions(db):
    return {d["name"]: d for d in db.schema()["dimensions"]}


# 200 orders: two regions, amounts 0..199, a status, a day, a year, an id per row.
ORDERS = "id,region,amount,status,day,year\n" + "".join(
    f"o{i},{'EU' if i % 2 else 'US'},{i},{'ok' if i % 3 else 'late'},2024-01-{1 + i % 28:02d},{2020 + i % 3}\n"
    for i in range(200))


@pytest.fixture
def orders(tmp_path):
    return write(tmp_path / "orders.csv", ORDERS)


@pytest.mark.parametrize("declared, expected", [
    ({"status": "categorical"},
     {"Categorical": {"categories": ["late", "ok"], "allow_unknown": True}}),
    ({"status": {"categories": ["ok", "late", "lost"], "allow_unknown": False}},
     {"Categorical": {"categories": ["ok", "late", "lost"], "allow_unknown": False}}),
    ({"status": {"categories": ["ok"]}},
     {"Categorical": {"categories": ["ok"], "allow_unknown": True}}),
    ({"amount": "continuous"},
     {"Continuous": {"bins": 20, "range": [0.0, 199.199]}}),
    ({"amount": {"bins": 40, "range": [0, 500]}},
     {"Continuous": {"bins": 40, "range": [0.0, 500.0]}}),
    ({"amount": {"bins": 8}},
     {"Continuous": {"bins": 8, "range": [0.0, 199.199]}}),
    ({"amount": {"range": [0, 100]}},
     {"Continuous": {"bins": 20, "range": [0.0, 100.0]}}),
    ({"amount": {"bins": 40, "range": "quantile"}},
     {"Continuous": {"bins": 40, "range": [0.0, 199.0]}}),
    ({"amount": "categorical"}, None),  # 200 categories: no limit for a declared variable
])
def test_variable_forms(orders, db_path, declared, expected):
    (name,) = declared
    with MurvDB.create(db_path) as db:
        db.ingest(orders, variables=declared, dimensions=["region"], ignore=["id", "day", "year"])
        got = variables(db)[name]
        if expected is None:
            assert len(got["Categorical"]["categories"]) == 200
        else:
            assert got == expected
        assert samples(db, f"SHOW {name} AT region:EU") > 0


def test_quickstart_region_is_a_dimension(orders, db_path):
    with MurvDB.create(db_path) as db:
        db.ingest(orders, dimensions=["region"], ignore=["id"])
        assert set(dimensions(db)) == {"region", "day", "year"}
        assert "region" not in variables(db) and "id" not in variables(db)
        result = db.query("COMPARE amount BETWEEN region:EU AND region:US")
        assert result.rows


@pytest.mark.parametrize("declared, expected", [
    (["region"], {"name": "region", "source_column": "region", "granularity": None}),
    (["day"], {"name": "day", "source_column": "day", "granularity": "yearly"}),
    ({"region": None}, {"name": "region", "source_column": "region", "granularity": None}),
    ({"month": {"source_column": "day", "granularity": "monthly"}},
     {"name": "month", "source_column": "day", "granularity": "monthly"}),
    ({"day": {"granularity": None}}, {"name": "day", "source_column": "day", "granularity": None}),
    (["year"], {"name": "year", "source_column": "year", "granularity": "yearly"}),
    (["amount"], {"name": "amount", "source_column": "amount", "granularity": None}),
])
def test_dimension_forms(orders, db_path, declared, expected):
    with MurvDB.create(db_path) as db:
        db.ingest(orders, dimensions=declared, ignore=["id"])
        assert dimensions(db)[expected["name"]] == expected


def test_month_from_a_day_column(orders, db_path):
    with MurvDB.create(db_path) as db:
        db.ingest(orders, dimensions={"month": {"source_column": "day", "granularity": "monthly"}},
                  ignore=["id", "day", "year"])
        assert samples(db, "SHOW amount AT month:2024-01") == 200


def test_ignore_leaves_columns_uncounted(orders, db_path):
    with MurvDB.create(db_path) as db:
        db.ingest(orders, ignore=["id", "status", "year"])
        assert set(variables(db)) == {"amount", "region"}
        assert "id" not in dimensions(db)


@pytest.mark.parametrize("sample_rows, categorical", [(10, True), (None, False), (1000, False)])
def test_sample_rows(tmp_path, db_path, sample_rows, categorical):
    # Ten rows of one code, then 60 distinct ones: only a sample of ten
    # sees few enough texts for a categorical variable.
    text = "code,v\n" + "a,1\n" * 10 + "".join(f"c{i},1\n" for i in range(60))
    path = write(tmp_path / "codes.csv", text)
    with MurvDB.create(db_path) as db:
        db.ingest(path, sample_rows=sample_rows)
        assert ("code" in variables(db)) == categorical


def test_joints_count_the_rows_of_the_same_call(orders, db_path):
    with MurvDB.create(db_path) as db:
        db.ingest(orders, dimensions=["region"], ignore=["id", "day", "year"], joints=[("status", "amount")])
        assert db.schema()["joints"] == [["status", "amount"]]
        mi = {r[0]: r[1] for r in db.query("MI status, amount AT region:EU").rows}
        assert mi["Samples"] == "100"  # the EU rows, counted in the joint by this call
        # The same pair again is no conflict and adds nothing.
        db.ingest(orders, joints=[("amount", "status")])
        assert db.schema()["joints"] == [["status", "amount"]]


def test_declare_extends_the_schema_and_is_idempotent(db_path):
    declared = {"dimensions": {"shop": None, "day": {"granularity": "daily"}},
            "variables": {"price": {"bins": 10, "range": [0, 100]},
                          "kind": {"categories": ["a", "b"], "allow_unknown": True}},
            "joints": [("price", "kind")]}
    with MurvDB.create(db_path) as db:
        assert db.declare(**declared) is None
        schema = db.schema()
        db.declare(**declared)
        db.declare(variables={"price": "continuous", "kind": "categorical"}, dimensions=["shop"])
        assert db.schema() == schema
        db.ingest_records([{"shop": "s1", "day": "2024-05-01T10:00:00", "price": 5, "kind": "a"}])
        assert samples(db, "SHOW price AT day:2024-05-01/shop:s1") == 1
    with MurvDB.open(db_path) as db:
        assert db.schema() == schema


@pytest.mark.parametrize("call, message", [
    (lambda db: db.ingest_path(variables={"region": "categorical"}),
     "column 'region' is a dimension; it cannot be declared a variable"),
    (lambda db: db.ingest_path(dimensions=["amount"]),
     "column 'amount' is a variable; it cannot be declared a dimension"),
    (lambda db: db.ingest_path(variables={"amount": {"bins": 40}}),
     "variable 'amount' already has 20 bins; declared 40"),
    (lambda db: db.ingest_path(variables={"amount": {"range": [0, 1]}}),
     "variable 'amount' already has range [0.0, 199.199]; declared [0.0, 1.0]"),
    (lambda db: db.ingest_path(variables={"amount": "categorical"}),
     "variable 'amount' is continuous; declared categorical"),
    (lambda db: db.ingest_path(variables={"status": "continuous"}),
     "variable 'status' is categorical; declared continuous"),
    (lambda db: db.ingest_path(variables={"status": {"categories": ["ok"]}}),
     "variable 'status' already has other categories or unknown handling"),
    (lambda db: db.ingest_path(dimensions={"region": {"granularity": "daily"}}),
     "dimension 'region' already has granularity none; declared 'daily'"),
    (lambda db: db.ingest_path(dimensions={"region": {"source_column": "status"}}),
     "dimension 'region' already reads column 'region'; declared 'status'"),
    (lambda db: db.ingest_path(dimensions=["fresh"], variables={"fresh": "categorical"}),
     "column 'fresh' is declared both as a dimension and as a variable"),
    (lambda db: db.ingest_path(variables={"fresh": "categorical"}, ignore=["fresh"]),
     "column 'fresh' is both declared and ignored"),
    (lambda db: db.ingest_path(joints=[("amount", "region")]),
     "joint (amount, region): 'region' is not a variable"),
    (lambda db: db.ingest_path(dimensions=["regoin"]),
     "dimension 'regoin': the input has no column 'regoin'"),
    (lambda db: db.declare(variables={"fresh": "categorical"}),
     "variable 'fresh': no rows to take its categories from; give 'categories'"),
    (lambda db: db.declare(variables={"fresh": {"bins": 3}}),
     "variable 'fresh': no rows to take its range from; give 'range'"),
    (lambda db: db.declare(dimensions={"fresh": {"granularity": "hourly"}}),
     "dimension 'fresh': unknown granularity 'hourly'; use daily, weekly, monthly or yearly"),
])
def test_conflicts_fail_naming_the_column_and_change_nothing(orders, db_path, call, message):
    class Db:
        def __init__(self, db):
            self.db = db

        def ingest_path(self, **kwargs):
            return self.db.ingest(orders, **kwargs)

        def declare(self, **kwargs):
            return self.db.declare(**kwargs)

    with MurvDB.create(db_path) as db:
        db.ingest(orders, dimensions=["region"], ignore=["id"])
        schema, stats = db.schema(), db.stats()
        with pytest.raises(MurvError) as err:
            call(Db(db))
        assert str(err.value) == message
        assert db.schema() == schema
        assert db.stats().total_samples == stats.total_samples


@pytest.mark.parametrize("kwargs, exc", [
    ({"variables": {"a": "histogram"}}, ValueError),
    ({"variables": {"a": {"bins": 3, "categories": ["x"]}}}, ValueError),
    ({"variables": {"a": {"bins": 0, "range": [0, 1]}}}, ValueError),
    ({"variables": {"a": {"bins": "3"}}}, TypeError),
    ({"variables": {"a": {"range": [0]}}}, ValueError),
    ({"variables": {"a": {"range": "wide"}}}, ValueError),
    ({"variables": {"a": {"categories": "xy"}}}, TypeError),
    ({"variables": {"a": {"categories": ["x"], "colour": 1}}}, ValueError),
    ({"variables": ["a"]}, TypeError),
    ({"dimensions": "region"}, TypeError),
    ({"dimensions": {"r": {"granularity": 5}}}, TypeError),
    ({"joints": [("a",)]}, ValueError),
    ({"ignore": "id"}, TypeError),
    ({"sample_rows": 0}, ValueError),
    ({"null_values": "NA"}, TypeError),
])
def test_malformed_keywords(orders, db_path, kwargs, exc):
    with MurvDB.create(db_path) as db:
        with pytest.raises(exc):
            db.ingest(orders, **kwargs)
        assert db.schema()["variables"] == []


@pytest.mark.parametrize("raw_log", [True, False])
def test_create_with_or_without_raw_log(orders, db_path, raw_log):
    with MurvDB.create(db_path, raw_log=raw_log) as db:
        db.ingest(orders, dimensions=["region"], ignore=["id", "day", "year"])
    assert os.path.isdir(os.path.join(db_path, "raw")) == raw_log
    with MurvDB.open(db_path) as db:
        assert samples(db, "SHOW amount AT region:EU") == 100
        db.ingest(orders)
    assert os.path.isdir(os.path.join(db_path, "raw")) == raw_log
