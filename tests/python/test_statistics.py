"""Significance tests and sample sizes through MurvDB.query: every figure of
TEST and EXPLAIN ... WITH TESTS checked against scipy on small tables with
empty bins, one-sided categories and unknown values, and MIN SAMPLES on the
statements that survey many slices."""

import json
import math

import numpy as np
import pytest
from scipy import stats
from scipy.stats import contingency

import _numpy_ref as ref
from murv_engine import MurvDB, MurvError

# color: red, blue, green (only in A and D) and z (only in the seed region C,
# so it is empty on both sides of A against B); kiosk, counted later, is
# outside the categories. price: one value per row over [0, 40].
ROWS = (
    [("A", "red", v) for v in (1, 2, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 30, 31)]
    + [("A", "blue", v) for v in (2, 4, 6, 8, 10, 12)]
    + [("A", "green", v) for v in (1, 1, 2)]
    + [("B", "red", v) for v in (20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30)]
    + [("B", "blue", v) for v in (5, 15, 25, 35, 36, 37, 38, 39, 40, 0, 0, 0, 1, 1, 1, 2)]
    + [("C", "z", v) for v in (0, 40)]
    + [("C", "red", 20)]
    + [("D", "green", v) for v in (3, 4, 5, 6)]
)
LATER = [{"region": "A", "color": "kiosk", "price": 3.0}] * 3


def write(path, rows):
    with open(path, "w", newline="") as f:
        f.write("region,color,price\n")
        f.writelines(f"{r},{c},{v}\n" for r, c, v in rows)
    return str(path)


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("stats")
    handle = MurvDB.create(str(tmp / "db"))
    # Naming region as a date column makes it a dimension; its values stay as written.
    handle.ingest(write(tmp / "rows.csv", ROWS), max_categories=4, date_columns=["region"])
    handle.ingest_records(LATER)
    yield handle
    handle.close()


def all_rows():
    return ROWS + [(r["region"], r["color"], r["price"]) for r in LATER]


def schema_of(db):
    return {v["name"]: v["var_type"] for v in db.schema()["variables"]}


def cells(db, variable, region):
    """The cells a comparison reads for one region: histogram bins, or the
    categories plus unknown values as one more."""
    kind = schema_of(db)[variable]
    picked = [row for row in all_rows() if row[0] == region]
    if "Continuous" in kind:
        lo, hi = kind["Continuous"]["range"]
        bins = kind["Continuous"]["bins"]
        counts = [0] * bins
        for _, _, v in picked:
            counts[ref.hist_bin(float(v), lo, hi, bins)] += 1
        return counts, (lo, hi)
    cats = kind["Categorical"]["categories"]
    counts = [sum(1 for row in picked if row[1] == c) for c in cats]
    return counts + [len(picked) - sum(counts)], None


def expected_rows(a, b, span):
    """TEST's rows from scipy for two aligned count vectors."""
    a, b = np.array(a), np.array(b)
    n, m = int(a.sum()), int(b.sum())
    keep = (a + b) > 0
    table = np.array([a[keep], b[keep]])
    if table.shape[1] > 1:
        chi2, p_chi2, dof, _ = stats.chi2_contingency(table, correction=False)
        g, p_g, _, _ = stats.chi2_contingency(table, correction=False, lambda_="log-likelihood")
        v = contingency.association(table, method="cramer", correction=False)
    else:
        chi2, p_chi2, dof, g, p_g, v = 0.0, 1.0, 0, 0.0, 1.0, 0.0
    rows = [["Chi-squared", f"{chi2:.4f}"], ["df", str(dof)], ["p-value (chi-squared)", f"{p_chi2:.3g}"],
            ["G", f"{g:.4f}"], ["p-value (G)", f"{p_g:.3g}"]]
    if span is not None:
        lo, hi = span
        width = (hi - lo) / len(a)
        mids = lo + width * (np.arange(len(a)) + 0.5)
        d = stats.ks_2samp(np.repeat(mids, a), np.repeat(mids, b)).statistic
        p_ks = stats.kstwobign.sf(math.sqrt(n * m / (n + m)) * d)
        rows += [["KS (binned)", f"{d:.4f}"], ["p-value (KS)", f"{p_ks:.3g}"]]
    pa = np.maximum(a / n, 1e-4)
    pb = np.maximum(b / m, 1e-4)
    psi = float(np.sum((pa - pb) * np.log(pa / pb)))
    rows += [["Cramér's V", f"{v:.4f}"], ["PSI (ln)", f"{psi:.4f}"], ["Samples", f"{n} vs {m}"]]
    return rows


@pytest.mark.parametrize("variable, a, b", [
    ("color", "A", "B"),   # green only in A, z empty on both sides, kiosk unknown in A
    ("color", "B", "D"),   # no category on both sides: V = 1
    ("color", "B", "B"),   # identical: nothing to find
    ("price", "A", "B"),   # many bins empty on both sides
    ("price", "B", "C"),   # three samples against many
])
def test_test_statement_matches_scipy(db, variable, a, b):
    ca, span = cells(db, variable, a)
    cb, _ = cells(db, variable, b)
    r = db.query(f"TEST {variable} BETWEEN region:{a} AND region:{b}")
    assert r.header == ["Metric", "Value"]
    assert r.rows == expected_rows(ca, cb, span)


def test_test_statement_row_names_and_order(db):
    names = [row[0] for row in db.query("test price between region:A and region:B").rows]
    assert names == ["Chi-squared", "df", "p-value (chi-squared)", "G", "p-value (G)", "KS (binned)",
                     "p-value (KS)", "Cramér's V", "PSI (ln)", "Samples"]
    names = [row[0] for row in db.query("test color between region:A and region:B").rows]
    assert "KS (binned)" not in names and names[-1] == "Samples"


def test_explain_with_tests_adjusts_across_variables(db):
    r = db.query("EXPLAIN region:A VS region:B WITH TESTS")
    assert r.header == ["Variable", "JSD", "Fraction", "H(A)", "H(B)", "Samples", "p-value (adj.)", "Drifted"]
    raw = {}
    for variable in ("color", "price"):
        ca, _ = cells(db, variable, "A")
        cb, _ = cells(db, variable, "B")
        a, b = np.array(ca), np.array(cb)
        keep = (a + b) > 0
        raw[variable] = stats.chi2_contingency(np.array([a[keep], b[keep]]), correction=False)[1]
    adjusted = dict(zip(raw, stats.false_discovery_control(list(raw.values()), method="bh")))
    shown = {row[0]: row for row in r.rows if row[0] in raw}
    for variable, p in adjusted.items():
        assert shown[variable][6] == f"{p:.3g}"
        assert shown[variable][7] == ("yes" if p < 0.05 else "no")
    assert shown["price"][5] == "32 vs 27"
    # Without the clause the table has no test columns.
    assert db.query("EXPLAIN region:A VS region:B").header[-1] == "Samples"


def test_min_samples_drops_small_slices(db):
    # Region sizes: A 32, B 27, C 3, D 4.
    assert sorted(row[0] for row in db.query("RANK price BY ENTROPY OVER region MIN SAMPLES 5").rows) == ["A", "B"]
    pairs = db.query("COMPARE price ACROSS region MIN SAMPLES 4").rows
    assert sorted((row[0], row[1]) for row in pairs) == [("A", "B"), ("A", "D"), ("B", "D")]
    assert db.query("PAIRWISE region ON price MIN SAMPLES 28").header == ["", "Samples", "A"]
    near = db.query("NEAREST region:A ON region MIN SAMPLES 4").rows
    assert sorted(row[0] for row in near) == ["B", "D"]
    assert {row[0]: row[2] for row in near} == {"B": "27", "D": "4"}
    with pytest.raises(MurvError) as err:
        db.query("COMPARE price ACROSS region MIN SAMPLES 30")
    assert str(err.value) == "dimension 'region' has fewer than 2 values for pairwise comparison"


def test_export_json_parses(db):
    for statement in ("EXPORT TEST price BETWEEN region:A AND region:B AS JSON",
                      "EXPORT EXPORT STATS AS CSV AS JSON",
                      "EXPORT SCHEMA AS JSON"):
        records = json.loads(db.query(statement).rows[0][0])
        assert isinstance(records, list) and records
