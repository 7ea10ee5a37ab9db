"""Extreme values and resource limits at ingestion: huge magnitudes, wide
inputs, huge lines and the cap on stored distributions."""

import math

import pytest

from murv_engine import MurvDB, MurvError
from _files import write


def metric(db, statement, name):
    for row in db.query(statement).rows:
        if row[0] == name:
            return row[1]
    raise AssertionError(f"no {name} row")


@pytest.mark.parametrize("values_a, values_b", [
    (["-1e308", "1e308", "1e308"], ["0", "5", "1e308"]),
    (["1.7976931348623157e308"] * 3, ["-1.7976931348623157e308", "0"]),
    (["inf", "1", "2"], ["-inf", "3", "4", "1e308"]),
])
def test_extreme_values_give_finite_bins_and_true_counts(tmp_path, db_path, values_a, values_b):
    rows = [f"{v},a" for v in values_a] + [f"{v},b" for v in values_b]
    path = write(tmp_path / "x.csv", "v,g\n" + "\n".join(rows) + "\n")
    with MurvDB.create(db_path) as db:
        db.ingest(path, dimensions=["g"])
        (v,) = db.schema()["variables"]
        lo, hi = v["var_type"]["Continuous"]["range"]
        assert math.isfinite(lo) and math.isfinite(hi) and math.isfinite(hi - lo) and lo < hi
        for key, values in (("a", values_a), ("b", values_b)):
            dist = db.distribution("v", {"g": key})
            assert dist["total"] == len(values) == sum(dist["counts"])
            assert all(math.isfinite(e) for e in dist["edges"])
            assert dist["edges"] == sorted(dist["edges"])
        assert metric(db, "COMPARE v BETWEEN g:a AND g:b", "Samples") == f"{len(values_a)} vs {len(values_b)}"
        assert "nan" not in str(db.query("SHOW v AT g:a")).lower()


@pytest.mark.parametrize("declared", [
    [-1e308, 1e308],                 # width overflows
    [0, math.inf],
    [-math.inf, 0],
    [math.nan, 1],
    [5, 5],                          # empty
    [6, 5],
])
def test_unusable_declared_ranges_are_refused(db_path, declared):
    with MurvDB.create(db_path) as db:
        with pytest.raises(MurvError, match=r"variable 'v': range .* must be finite with min < max"):
            db.declare(variables={"v": {"bins": 10, "range": declared}})
        assert db.schema()["variables"] == []


def regions(*names, amount=1.0):
    return [{"region": r, "amount": amount} for r in names]


@pytest.mark.parametrize("reopen", [False, True])
def test_max_distributions_fails_the_call_and_keeps_nothing(tmp_path, db_path, reopen):
    path = write(tmp_path / "more.csv", "region,amount\nJP,1\nCN,2\nEU,3\n")
    with MurvDB.create(db_path, max_distributions=2) as db:
        db.ingest_records(regions("EU", "US"), dimensions=["region"], variables={"amount": "continuous"})
        # Counting into existing distributions stays allowed at the limit.
        db.ingest_records(regions("EU", "EU"))
    db = MurvDB.open(db_path, max_distributions=2) if reopen else MurvDB.create(db_path, max_distributions=2)
    with db:
        before = (repr(db.stats()), db.schema())
        calls = [
            lambda: db.ingest_records(regions("EU", "JP")),            # a new slice
            lambda: db.ingest(path),                                    # a file with new slices
            lambda: db.ingest_records([{"region": "EU", "amount": 2.0, "n": 1.0}],
                                      variables={"n": {"bins": 4, "range": [0, 4]}}),  # a new variable
        ]
        for call in calls:
            with pytest.raises(MurvError, match=r"would pass max_distributions=2"):
                call()
            assert (repr(db.stats()), db.schema()) == before
        assert db.distribution("amount", {"region": "EU"})["total"] == 3
    # The limit belongs to the handle: without it the same call succeeds.
    with MurvDB.open(db_path) as db:
        db.ingest_records(regions("JP"))
        assert db.stats().distributions == 3


@pytest.mark.parametrize("value", [-1, 1.5, "3"])
def test_max_distributions_must_be_a_count(db_path, value):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        MurvDB.create(db_path, max_distributions=value)


def test_ingest_records_declares_only_what_it_is_told(db_path):
    records = [
        {"region": "EU", "amount": 10.0, "kind": "a", "note": "x", "skip": 1.0},
        {"region": "US", "amount": "N/A", "kind": "b", "note": "y", "skip": 2.0},
        {"region": "EU", "amount": 30.0, "kind": "a", "note": "z", "skip": 3.0},
    ]
    with MurvDB.create(db_path) as db:
        report = db.ingest_records(
            records, dimensions=["region"],
            variables={"amount": {"bins": 4, "range": [0, 40]}, "kind": "categorical"},
            ignore=["skip"], joints=[("amount", "kind")], null_values=["N/A"])
        assert report.processed_rows == 3
        schema = db.schema()
        assert [v["name"] for v in schema["variables"]] == ["amount", "kind"]   # note and skip: not inferred
        assert [d["name"] for d in schema["dimensions"]] == ["region"]
        assert [tuple(j) for j in schema["joints"]] == [("amount", "kind")]
        assert db.distribution("amount", {"region": "EU"})["counts"] == [0, 1, 0, 1]
        with pytest.raises(MurvError, match="distribution not found"):   # N/A is missing
            db.distribution("amount", {"region": "US"})
        assert db.distribution("kind", {"region": "US"})["categories"] == ["a", "b"]
        # Re-declaring the same definitions is a no-op; a conflict fails and counts nothing.
        db.ingest_records(records[:1], variables={"kind": "categorical"}, dimensions=["region"])
        with pytest.raises(MurvError, match="amount"):
            db.ingest_records(records[:1], variables={"amount": {"bins": 8, "range": [0, 40]}})
        assert db.distribution("kind", {"region": "EU"})["total"] == 3
        with pytest.raises(TypeError):
            db.ingest_records(records, dimensions=5)


LIMIT = 64 * 1024


@pytest.mark.parametrize("size, kwargs, kind", [
    (LIMIT, {}, "Categorical"),                          # at the limit: an ordinary category
    (LIMIT + 1, {}, None),                               # over it: never a category, refused as a dimension
    (LIMIT + 1, {"dimensions": ["a"]}, None),
    (LIMIT + 1, {"ignore": ["a"]}, "absent"),
])
def test_huge_texts_are_refused_as_dimension_values(tmp_path, db_path, size, kwargs, kind):
    path = write(tmp_path / "big.csv", "a,b\n" + "x" * size + ",1\nshort,2\n")
    with MurvDB.create(db_path) as db:
        if kind is None:
            with pytest.raises(MurvError, match=rf"dimension 'a', row 1: a value of {size} bytes is longer than "
                                                rf"{LIMIT} bytes"):
                db.ingest(path, **kwargs)
            assert db.schema()["variables"] == [] and db.stats().distributions == 0
            return
        db.ingest(path, **kwargs)
        a = [v for v in db.schema()["variables"] if v["name"] == "a"]
        assert (list(a[0]["var_type"]) if a else ["absent"]) == [kind]
