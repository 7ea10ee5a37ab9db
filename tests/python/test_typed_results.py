"""Typed query results (to_pandas, to_arrow, to_dicts(typed=True)) and the
counts behind the statements (MurvDB.distribution, MurvDB.slices)."""

import csv
import math
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import murv_engine
from murv_engine import MurvDB, MurvError, _typed

import _drift_data


@pytest.fixture(scope="module")
def orders(tmp_path_factory):
    return _drift_data.build(str(tmp_path_factory.mktemp("typed")))


@pytest.fixture
def db(orders):
    with MurvDB.open(orders[0], "ro") as handle:
        yield handle


def table(header, *rows):
    return SimpleNamespace(header=list(header), rows=[list(r) for r in rows])


# --- column types from cell texts ---

@pytest.mark.parametrize("cells, kind, values", [
    (["1", "-2", "0"], "int64", [1, -2, 0]),
    (["1", "2.5"], "float64", [1.0, 2.5]),
    (["N/A", "0.5", ""], "float64", [None, 0.5, None]),
    (["+0.0312", "-0.0000", "NaN", "inf", "-inf"], "float64", [0.0312, -0.0, math.nan, math.inf, -math.inf]),
    (["—", "0.0132"], "float64", [None, 0.0132]),
    (["9223372036854775807"], "int64", [9223372036854775807]),
    (["9223372036854775808", "1"], "uint64", [9223372036854775808, 1]),
    (["-1", "18446744073709551615"], "float64", [-1.0, 18446744073709551615.0]),
    # labels and mixed cells stay text
    (["007", "12"], "string", ["007", "12"]),
    (["2024-05", "2024-06"], "string", ["2024-05", "2024-06"]),
    (["25.0%"], "string", ["25.0%"]),
    (["40 vs 41"], "string", ["40 vs 41"]),
    (["1.5841 bits", "0.0000 bits"], "float64", [1.5841, 0.0]),
    (["0.0729 ← shift", "0.0379", "0.0000"], "float64", [0.0729, 0.0379, 0.0]),
    (["0.4000 bits", "strong"], "string", ["0.4000 bits", "strong"]),
    (["bits"], "string", ["bits"]),
    (["contrib=0.0544"], "string", ["contrib=0.0544"]),
    (["4.5e-07", "0.0312", "1", "1e+03"], "float64", [4.5e-07, 0.0312, 1.0, 1000.0]),
    (["1e5", "x"], "string", ["1e5", "x"]),
    (["N/A", ""], "string", ["N/A", ""]),
])
def test_column_types(cells, kind, values):
    result = table(["c"], *[[c] for c in cells])
    header, types, columns = _typed.typed_columns(result)
    assert types == [kind]
    for got, want in zip(columns[0], values):
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got)
        else:
            assert got == want and type(got) is type(want)
            if want == 0.0 and isinstance(want, float):
                assert math.copysign(1.0, got) == math.copysign(1.0, want)


def test_short_rows_and_repeated_names():
    result = table(["a", "a", "b"], ["1", "2"], ["3", "4", "x"])
    assert _typed.typed_dicts(result) == [{"a": 2}, {"a": 4, "b": "x"}]
    frame = _typed.to_pandas(result)
    assert list(frame.columns) == ["a", "a", "b"]
    assert frame.iloc[0, 2] == ""


STATEMENTS = [
    # statement, {column: expected type}
    ("STATS", {"Stat": "string", "Value": "int64"}),
    # Without drift events TRACK is one table of numbers ("← shift" marks
    # are dropped); event rows below it hold text in the same columns.
    ("TRACK status FROM region:EU", {"Time": "string", "Entropy": "float64", "Samples": "int64",
                                     "Drift to next (JSD)": "float64"}),
    ("TRACK amount FROM region:EU", {"Time": "string", "Entropy": "string", "Drift to next (JSD)": "string"}),
    ("RANK status BY ENTROPY OVER region WHERE time:2024-06", {"region": "string", "Entropy": "float64",
                                                              "Samples": "int64"}),
    ("PAIRWISE region ON amount", {"": "string", "Samples": "int64", "EU": "float64"}),
    ("COMPARE amount ACROSS region WHERE time:2024-06",
     {"Value A": "string", "JSD": "float64", "PSI": "float64", "Samples": "string"}),
    ("EXPLAIN time:2024-05 VS time:2024-06", {"Variable": "string", "JSD": "float64", "H(A)": "float64"}),
    ("COMPARE amount BETWEEN time:2024-05 AND time:2024-06", {"Metric": "string", "Value": "string"}),
]


@pytest.mark.parametrize("statement, expected", STATEMENTS, ids=[s for s, _ in STATEMENTS])
def test_typed_forms_of_statement_results(db, statement, expected):
    result = db.query(statement)
    rows_before, csv_before = result.rows, result.to_csv()
    types = dict(zip(result.header, _typed.column_types(result)))
    for name, kind in expected.items():
        assert types[name] == kind, name

    frame = result.to_pandas()
    arrow = result.to_arrow()
    typed = result.to_dicts(typed=True)
    assert list(frame.columns) == result.header
    assert arrow.column_names == result.header
    assert len(frame) == arrow.num_rows == len(typed) == len(result)
    pandas_kinds = {"int64": ("int64", "Int64"), "float64": ("float64",), "string": ("object",)}
    arrow_kinds = {"int64": "int64", "float64": "double", "string": "string"}
    for i, name in enumerate(result.header):
        assert str(frame.dtypes.iloc[i]) in pandas_kinds[types[name]], name
        assert str(arrow.schema.field(i).type) == arrow_kinds[types[name]], name
    # Every numeric cell reads back as the number its text shows; missing
    # cells are null in every form.
    for r, row in enumerate(result.rows):
        for i, cell in enumerate(row):
            name = result.header[i]
            if types[name] == "string":
                assert frame.iloc[r, i] == cell and arrow.column(i)[r].as_py() == cell
                continue
            got = arrow.column(i)[r].as_py()
            if cell in ("N/A", "", "—"):
                assert got is None and pd_missing(frame.iloc[r, i])
                assert typed[r][name] is None
            else:
                number = float(cell.split()[0].removeprefix("n="))
                assert got == number and frame.iloc[r, i] == number
                assert typed[r][name] == number
    # The text forms are unchanged.
    assert result.rows == rows_before and result.to_csv() == csv_before
    assert result.to_dicts() == result.to_dicts(typed=False)
    assert all(isinstance(v, str) for d in result.to_dicts() for v in d.values())


def pd_missing(value):
    import pandas as pd
    return value is pd.NA or (isinstance(value, float) and math.isnan(value))


@pytest.mark.parametrize("blocked, call", [
    ("pandas", lambda r: r.to_pandas()),
    ("pyarrow", lambda r: r.to_arrow()),
])
def test_missing_optional_library_says_what_to_install(db, monkeypatch, blocked, call):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ImportError, match=r"pip install murv_engine\[arrow\]"):
        call(db.query("STATS"))


def test_to_dicts_arguments(db):
    result = db.query("STATS")
    assert result.to_dicts(typed=1) == result.to_dicts(True)
    with pytest.raises(TypeError):
        result.to_dicts(True, False)
    with pytest.raises(TypeError):
        result.to_dicts(kind=True)


# --- distributions and slices ---

def csv_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def reference_histogram(values, lo, hi, bins):
    """Bins as the engine counts them: floor((v - lo) / width), clamped."""
    width = (hi - lo) / bins
    idx = np.clip(np.floor((np.asarray(values) - lo) / width), 0, bins - 1).astype(int)
    return np.bincount(idx, minlength=bins).tolist()


SLICES = [
    {"region": "EU", "time": "2024-06"},  # one stored distribution
    {"region": "EU"},                     # summed over nine months
    {"time": "2024-02"},                  # summed over six regions
    {},                                   # every row
]


@pytest.mark.parametrize("where", SLICES, ids=lambda w: "/".join(f"{k}:{v}" for k, v in w.items()) or "all")
def test_distribution_counts_match_the_rows(db, orders, where):
    rows = [r for r in csv_rows(orders[1]) if all(r[k] == v for k, v in where.items())]
    schema = {v["name"]: v["var_type"] for v in db.schema()["variables"]}
    as_text = "/".join(f"{k}:{v}" for k, v in sorted(where.items()))

    amount = db.distribution("amount", where)
    spec = schema["amount"]["Continuous"]
    lo, hi = spec["range"]
    assert amount["kind"] == "histogram"
    assert amount["edges"][0] == lo and amount["edges"][-1] == hi and len(amount["edges"]) == spec["bins"] + 1
    assert np.allclose(np.diff(amount["edges"]), (hi - lo) / spec["bins"])
    assert amount["counts"] == reference_histogram([float(r["amount"]) for r in rows], lo, hi, spec["bins"])
    assert amount["total"] == len(rows) and amount["unknown"] == 0

    pay = db.distribution("pay", as_text if where else None)
    categories = schema["pay"]["Categorical"]["categories"]
    assert pay["kind"] == "categorical" and pay["categories"] == categories
    assert pay["counts"] == [sum(r["pay"] == c for r in rows) for c in categories]
    assert pay["total"] == len(rows) and pay["unknown"] == 0


def test_distribution_counts_unknown_values(tmp_path):
    path = str(tmp_path / "db")
    data = [[m, r, "1.0", p, "ok"] for m in ("2024-01",) for r in _drift_data.REGIONS for p in ("card", "cash")]
    with MurvDB.create(path) as db:
        db.ingest(_drift_data.write_csv(str(tmp_path / "a.csv"), data), **_drift_data.INGEST_OPTIONS)
        later = [["2024-02", "EU", "1.0", p, "ok"] for p in ("card", "bitcoin", "bitcoin", "gold")]
        db.ingest(_drift_data.write_csv(str(tmp_path / "b.csv"), later), **_drift_data.INGEST_OPTIONS)
        d = db.distribution("pay", "time:2024-02")
    assert d["categories"] == ["card", "cash"]
    assert d["counts"] == [1, 0] and d["unknown"] == 3 and d["total"] == 4


def test_slices(db):
    every = db.slices()
    assert len(every) == len(_drift_data.REGIONS) * len(_drift_data.MONTHS)
    assert every == sorted(every, key=lambda k: sorted(k.items()))
    assert {"region": "EU", "time": "2024-06"} in every
    assert db.slices("amount") == db.slices(variable="pay") == every


@pytest.mark.parametrize("args, error, match", [
    (("amount", "region"), ValueError, "not dimension:value"),
    (("amount", "region:EU//time:2024-01"), ValueError, "not dimension:value"),
    (("amount", ":EU"), ValueError, "not dimension:value"),
    (("amount", 5), TypeError, "dict, str or None"),
    (("amount", {"region": 1}), TypeError, "str to str"),
    (("amount", {1: "EU"}), TypeError, "str to str"),
    ((5, "region:EU"), TypeError, "variable"),
    (("nope", "region:EU"), MurvError, "distribution not found"),
    (("amount", "region:Mars"), MurvError, "distribution not found"),
    (("amount", {"planet": "Mars"}), MurvError, "distribution not found"),
])
def test_distribution_errors(db, args, error, match):
    with pytest.raises(error, match=match):
        db.distribution(*args)


def test_slices_errors_and_closed_handle(orders):
    db = MurvDB.open(orders[0], "ro")
    with pytest.raises(MurvError, match="unknown variable 'nope'"):
        db.slices("nope")
    with pytest.raises(TypeError):
        db.slices(3)
    db.close()
    for call in (lambda: db.slices(), lambda: db.distribution("amount", "region:EU")):
        with pytest.raises(RuntimeError, match="database is closed"):
            call()


def test_distribution_sees_new_counts(tmp_path):
    path = str(tmp_path / "db")
    with MurvDB.create(path) as db:
        db.ingest(_drift_data.write_csv(str(tmp_path / "a.csv")), **_drift_data.INGEST_OPTIONS)
        before = db.distribution("status", "region:EU")
        db.ingest_records([{"time": "2024-01", "region": "EU", "amount": 100.0, "pay": "card", "status": "ok"}])
        after = db.distribution("status", "region:EU")
    assert after["total"] == before["total"] + 1
    ok = after["categories"].index("ok")
    assert after["counts"][ok] == before["counts"][ok] + 1
    assert murv_engine.MurvDB.distribution.__doc__ and "dim:v/dim:v" in murv_engine.MurvDB.distribution.__doc__
