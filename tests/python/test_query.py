"""Statements through MurvDB.query: the tables of the comparison, listing and
export statements checked cell by cell, the QueryResult object, and the
numbers behind COMPARE, EXPLAIN, TRACK, COMPARE ... ACROSS and NEAREST
against an independent computation from counts tallied here."""

import pytest

import _numpy_ref as ref
from murv_engine import MurvDB, MurvError, QueryResult
from _files import write


@pytest.fixture
def make_db(tmp_path):
    """make_db(csv_text, **ingest_options) -> an open database holding that file."""
    opened = []

    def make(text, **options):
        db = MurvDB.create(str(tmp_path / f"db{len(opened)}"))
        opened.append(db)
        db.ingest(write(tmp_path / f"data{len(opened)}.csv", text), **options)
        return db

    yield make
    for db in opened:
        db.close()


def csv_text(header, rows):
    return ",".join(header) + "\n" + "".join(",".join(map(str, r)) + "\n" for r in rows)


def csv_rows(text):
    return [tuple(line.split(",")) for line in text.splitlines()[1:]]


def f6(x):
    return f"{x:.6f}"


def compare_table(r):
    """The rows COMPARE ... BETWEEN shows for a reference comparison."""
    rows = [
        ["JSD", f6(r["jsd"])], ["PSI", f6(r["psi"])], ["Hellinger", f6(r["hellinger"])],
        ["KL(A→B)", f6(r["kl_ab"])], ["KL(B→A)", f6(r["kl_ba"])],
        ["Entropy(A)", f"{r['entropy_a']:.4f} bits"], ["Entropy(B)", f"{r['entropy_b']:.4f} bits"],
        ["Samples", f"{r['samples_a']} vs {r['samples_b']}"],
        ["95% CI", f"[{r['ci_low']:.4f}, {r['ci_high']:.4f}]"],
    ]
    if "wasserstein" in r:
        rows.append(["Wasserstein", f6(r["wasserstein"])])
    if r["top_movers"]:
        rows += [["", ""], ["--- Top Movers ---", ""]]
        rows += [[c, f"{shift:+.4f}  ({pa:.3f} → {pb:.3f})  contrib={contrib:.4f}"]
                 for c, pa, pb, shift, contrib in r["top_movers"][:10]]
    return rows


def hist_counts(values, lo, hi, bins=20):
    counts = [0] * bins
    for v in values:
        counts[ref.hist_bin(float(v), lo, hi, bins)] += 1
    return counts


def var_range(db, name):
    for v in db.schema()["variables"]:
        if v["name"] == name:
            return tuple(v["var_type"]["Continuous"]["range"])
    raise KeyError(name)


# --- COMPARE ... BETWEEN on small tables -----------------------------------

# price over [0, 10.01]; color red/blue; region (three values) is a dimension.
PRICES = csv_text(["region", "color", "price"], [
    ("EU", "red", 1), ("EU", "red", 2), ("EU", "blue", 2), ("EU", "red", 3), ("EU", "blue", 8),
    ("US", "blue", 2), ("US", "blue", 3), ("US", "blue", 3), ("US", "red", 9), ("US", "blue", 9),
    ("APAC", "red", 0), ("APAC", "red", 5), ("APAC", "red", 5), ("APAC", "red", 10), ("APAC", "blue", 1),
])
PRICE_VALUES = {"EU": [1, 2, 2, 3, 8], "US": [2, 3, 3, 9, 9], "APAC": [0, 5, 5, 10, 1]}
COLOR_COUNTS = {"EU": {"red": 3, "blue": 2}, "US": {"red": 1, "blue": 4}, "APAC": {"red": 4, "blue": 1}}


@pytest.fixture
def prices(make_db):
    return make_db(PRICES, max_categories=2)


def test_histogram_compared_with_itself(prices):
    r = prices.query("compare price between region:US and region:US")
    assert r.header == ["Metric", "Value"]
    h = ref.entropy(hist_counts(PRICE_VALUES["US"], 0.0, 10.01), 5)
    # The interval half-width is 1.96 * sqrt(1e-12 / 2.5): far below 0.00005.
    assert r.rows == [
        ["JSD", "0.000000"], ["PSI", "0.000000"], ["Hellinger", "0.000000"],
        ["KL(A→B)", "0.000000"], ["KL(B→A)", "0.000000"],
        ["Entropy(A)", f"{h:.4f} bits"], ["Entropy(B)", f"{h:.4f} bits"],
        ["Samples", "5 vs 5"], ["95% CI", "[0.0000, 0.0000]"], ["Wasserstein", "0.000000"],
    ]


def test_categorical_compared_with_itself_prints_movers_by_name(prices, capsys):
    r = prices.query("compare color between region:EU and region:EU")
    h = f"{ref.entropy([3, 2], 5):.4f}"
    cells = [
        ("Metric", "Value"), ("JSD", "0.000000"), ("PSI", "0.000000"), ("Hellinger", "0.000000"),
        ("KL(A→B)", "0.000000"), ("KL(B→A)", "0.000000"),
        ("Entropy(A)", h + " bits"), ("Entropy(B)", h + " bits"),
        ("Samples", "5 vs 5"), ("95% CI", "[0.0000, 0.0000]"), ("", ""), ("--- Top Movers ---", ""),
        # Every shift is zero, so the movers keep the ascending name order.
        ("blue", "+0.0000  (0.400 → 0.400)  contrib=0.0000"),
        ("red", "+0.0000  (0.600 → 0.600)  contrib=0.0000"),
    ]
    assert [r.header] + r.rows == [list(c) for c in cells]
    # Widths count bytes: 18 for "--- Top Movers ---" and 42 for a mover cell
    # of 40 characters (each arrow is 3 bytes); padding counts characters.
    lines = [a.ljust(18) + "  " + b.ljust(42) for a, b in cells]
    lines.insert(1, "─" * 18 + "  " + "─" * 42)
    text = "".join(line + "\n" for line in lines)
    assert repr(r) == text
    print(r)
    assert capsys.readouterr().out == text + "\n"


def test_compare_two_slices_matches_reference(prices):
    for variable in ("price", "color"):
        r = prices.query(f"compare {variable} between region:EU and region:APAC")
        if variable == "price":
            expected = ref.compare_histograms(
                (0.0, 10.01), hist_counts(PRICE_VALUES["EU"], 0.0, 10.01),
                (0.0, 10.01), hist_counts(PRICE_VALUES["APAC"], 0.0, 10.01))
        else:
            eu, apac = COLOR_COUNTS["EU"], COLOR_COUNTS["APAC"]
            expected = ref.compare_categorical(list(eu), list(eu.values()), 5,
                                               list(apac), list(apac.values()), 5)
        assert r.rows == compare_table(expected)


def test_twenty_five_categories_show_ten_movers(make_db):
    # region is named a date column so that it is a dimension although it
    # has fewer values than max_categories.
    rows = []
    for i in range(25):
        rows += [("A", f"c{i:02}")] * (1 + i % 5) + [("B", f"c{i:02}")] * (1 + (i * 3) % 7)
    db = make_db(csv_text(["region", "item"], rows), max_categories=30, date_columns=["region"])
    result = db.query("compare item between region:A and region:B").rows
    cats = [f"c{i:02}" for i in range(25)]
    a = [1 + i % 5 for i in range(25)]
    b = [1 + (i * 3) % 7 for i in range(25)]
    expected = ref.compare_categorical(cats, a, sum(a), cats, b, sum(b))
    assert len(expected["top_movers"]) == 25
    assert result[9:11] == [["", ""], ["--- Top Movers ---", ""]]
    assert len(result) == 9 + 2 + 10
    assert result == compare_table(expected)


def test_repeated_compare_sees_new_rows(prices):
    statement = "compare price between region:EU and region:US"
    first = prices.query(statement).rows
    assert prices.query(statement).rows == first
    prices.ingest_records([{"region": "EU", "price": 9}, {"region": "EU", "price": "9.5"}])
    eu = hist_counts(PRICE_VALUES["EU"] + [9, 9.5], 0.0, 10.01)
    expected = ref.compare_histograms((0.0, 10.01), eu, (0.0, 10.01), hist_counts(PRICE_VALUES["US"], 0.0, 10.01))
    assert prices.query(statement).rows == compare_table(expected) != first


def test_explain_identical_slices(prices):
    h = f"{ref.entropy(hist_counts(PRICE_VALUES['EU'], 0.0, 10.01), 5):.4f}"
    r = prices.query("explain region:EU vs region:EU")
    # A total of zero leaves every fraction at 0; equal JSDs keep schema order.
    assert r.header == ["Variable", "JSD", "Fraction", "H(A)", "H(B)", "Samples"]
    assert r.rows == [
        ["TOTAL", "0.000000", "100.0%", "", "", ""],
        ["color", "0.000000", "0.0%", "0.9710", "0.9710", "5 vs 5"],
        ["  blue", "+0.0000", "contrib=0.0000", "", "", ""],
        ["  red", "+0.0000", "contrib=0.0000", "", "", ""],
        ["price", "0.000000", "0.0%", h, h, "5 vs 5"],
    ]


@pytest.mark.parametrize("statement, message", [
    # Names are checked before anything is computed.
    ("compare price between region:EU and region:XX", "no data for region:XX"),
    ("compare nothing between region:EU and region:US", "unknown variable 'nothing'"),
    ("compare price between region:EU and shop:x", "unknown dimension 'shop'"),
    ("compare price between region:EU and region:US where shop:x", "unknown dimension 'shop'"),
    ("explain region:EU vs region:US/variable:cost", "unknown variable 'cost'"),
    ("nearest region:US on shop", "unknown dimension 'shop'"),
    ("track cost from region:EU", "unknown variable 'cost'"),
    ("rank cost by entropy over region", "unknown variable 'cost'"),
    ("rank price by entropy over shop", "unknown dimension 'shop'"),
    ("show price at shop:x", "unknown dimension 'shop'"),
    ("compare price across shop", "unknown dimension 'shop'"),
    # Malformed slices fail when the statement is read.
    ("compare price between region:EU/ and region:US", "parse error: invalid reference segment ''"),
    ("compare price between region:EU and", "parse error: expected dimension:value, got Eof"),
    ("nearest region:US/x on region", "parse error: invalid reference segment 'x'"),
    ("track price from region:EU//", "parse error: invalid reference segment ''"),
    ("explain region:EU vs region:EU/variable:price/x", "parse error: invalid reference segment 'x'"),
    ('compare price between region:"EU and region:US', "parse error: unterminated quoted text: 'region:\"EU and region:US'"),
    # Nothing after a complete statement is dropped.
    ("explain region:EU vs region:US WERE region:APAC", "parse error: unexpected 'WERE' after the statement"),
    ("show price at region:EU top 1 bottom 1", "parse error: unexpected 'BOTTOM' after the statement"),
    ("compare price between region:EU and region:US limit 3",
     "parse error: unexpected 'LIMIT' after the statement"),
    ("nearest region:US on region limit 1 limit 2", "parse error: LIMIT given twice"),
    ("nearest region:US on region using foo",
     "parse error: unknown metric 'foo'; supported: jsd, psi, hellinger, wasserstein"),
    ("pairwise region on price using kl",
     "parse error: unknown metric 'kl'; supported: jsd, psi, hellinger, wasserstein"),
])
def test_comparison_statement_errors(prices, statement, message):
    with pytest.raises(MurvError) as err:
        prices.query(statement)
    assert str(err.value) == message


# --- COMPARE ... ACROSS ------------------------------------------------------

ACROSS_HEADER = ["Value A", "Value B", "JSD", "Hellinger", "PSI", "Samples"]


def price_across_rows(pairs):
    rows = []
    for a, b in pairs:
        c = ref.compare_histograms((0.0, 10.01), hist_counts(PRICE_VALUES[a], 0.0, 10.01),
                                   (0.0, 10.01), hist_counts(PRICE_VALUES[b], 0.0, 10.01))
        rows.append([a, b, f6(c["jsd"]), f6(c["hellinger"]), f6(c["psi"]), "5 vs 5"])
    return sorted(rows, key=lambda row: -float(row[2]))


def test_across_sorts_pairs_by_jsd(prices):
    r = prices.query("compare price across region")
    assert r.header == ACROSS_HEADER
    expected = price_across_rows([("APAC", "EU"), ("APAC", "US"), ("EU", "US")])
    assert len({row[2] for row in expected}) == 3  # the order is fixed by the JSD alone
    assert r.rows == expected


def test_across_keeps_pair_order_on_equal_jsd(make_db):
    rows = [(region, v) for region in ("EU", "US", "APAC") for v in (1, 2, 2, 7)]
    db = make_db(csv_text(["region", "price"], rows), max_categories=2)
    cells = [row[:3] for row in db.query("compare price across region").rows]
    assert cells == [["APAC", "EU", "0.000000"], ["APAC", "US", "0.000000"], ["EU", "US", "0.000000"]]


def test_across_failed_pairs_show_na_last(make_db):
    # APAC has a color distribution but none for price.
    db = make_db(csv_text(["region", "color", "price"],
                          [r for r in csv_rows(PRICES) if r[0] != "APAC"] + [("OCE", "red", 4)]),
                 max_categories=2)
    db.ingest_records([{"region": "APAC", "color": "red"}])
    r = db.query("compare price across region")
    assert [row[:3] for row in r.rows[3:]] == [["APAC", "EU", "N/A"], ["APAC", "OCE", "N/A"],
                                               ["APAC", "US", "N/A"]]
    assert all(float(row[2]) > 0 and row[5] != "N/A" for row in r.rows[:3])


@pytest.mark.parametrize("dimension, message", [
    ("color", "unknown dimension 'color'"),     # a variable, not a dimension
    ("nothing", "unknown dimension 'nothing'"),
    ("single", "dimension 'single' has fewer than 2 values for pairwise comparison"),
])
def test_across_needs_two_values(make_db, dimension, message):
    db = make_db(csv_text(["single", "color", "v"],
                          [("s", "red", 1), ("s", "blue", 2)]), max_categories=2, date_columns=["single"])
    with pytest.raises(MurvError) as err:
        db.query(f"compare v across {dimension}")
    assert str(err.value) == message


# --- TRACK -------------------------------------------------------------------

def track_db(make_db, buckets):
    """A flag x/y per time bucket (daily dates) in region EU; US and APAC rows
    only make region a dimension."""
    rows = [("US", "2023-12-31", "x"), ("APAC", "2023-12-31", "y")]
    for day, (xs, ys) in buckets.items():
        rows += [("EU", day, "x")] * xs + [("EU", day, "y")] * ys
    return make_db(csv_text(["region", "time", "flag"], rows), max_categories=2, date_granularity="daily")


def test_track_single_bucket(make_db):
    db = track_db(make_db, {"2024-01-01": (3, 1)})
    r = db.query("track flag from region:EU")
    assert r.header == ["Time", "Entropy", "Samples", "Drift to next (JSD)"]
    # The only bucket has no step after it.
    assert r.rows == [["2024-01-01", f"{ref.entropy([3, 1], 4):.4f}", "4", ""]]


@pytest.mark.parametrize("second, drift, marker", [
    ((15, 16), 0.050003650523749804, " ← shift to 2024-01-02"),   # just above 0.05
    ((8, 31), 0.04999767343816208, ""),             # just below: the same text, no marker
], ids=["above", "below"])
def test_track_marker_threshold(make_db, second, drift, marker):
    first = (7, 23) if marker else (9, 11)
    assert ref.jsd(list(first), list(second), sum(first), sum(second)) == pytest.approx(drift, abs=1e-12)
    db = track_db(make_db, {"2024-01-01": first, "2024-01-02": second})
    rows = db.query("track flag from region:EU").rows
    # Two buckets: the threshold is three times the only drift, so no event.
    assert rows == [
        ["2024-01-01", f"{ref.entropy(first, sum(first)):.4f}", str(sum(first)), "0.0500" + marker],
        ["2024-01-02", f"{ref.entropy(second, sum(second)):.4f}", str(sum(second)), ""],
    ]


def test_track_without_a_time_dimension_fails(prices):
    with pytest.raises(MurvError) as err:
        prices.query("track price from region:EU")
    assert str(err.value) == "no time dimension: name one with TRACK ... OVER dimension"


# --- NEAREST -----------------------------------------------------------------

def test_nearest_with_variable_segment_ranks_that_variable(prices):
    # The target's first value is left out; the variable pair picks price.
    r = prices.query("nearest region:US/variable:price on region")
    assert r.header == ["region", "JSD", "Samples"]
    us = hist_counts(PRICE_VALUES["US"], 0.0, 10.01)
    scores = {v: ref.compare_histograms((0.0, 10.01), us, (0.0, 10.01),
                                        hist_counts(PRICE_VALUES[v], 0.0, 10.01))["jsd"]
              for v in ("APAC", "EU")}
    others = sorted(scores, key=scores.get)
    assert r.rows == [[v, f6(scores[v]), "5"] for v in others]


@pytest.mark.parametrize("statement, header, metric", [
    ("nearest region:US on region", "JSD", "jsd"),
    ("NEAREST region:US ON region USING Hellinger LIMIT 1", "HELLINGER", "hellinger"),
    ("nearest region:US on region using psi", "PSI", "psi"),
    ("nearest region:US on region using jsd limit 5", "JSD", "jsd"),
])
def test_nearest_ranks_other_values_of_first_variable(prices, statement, header, metric):
    # Without a variable segment the first schema variable, color, is compared.
    us = COLOR_COUNTS["US"]
    scores = {}
    for v in ("APAC", "EU"):
        other = COLOR_COUNTS[v]
        scores[v] = ref.compare_categorical(list(us), list(us.values()), 5,
                                            list(other), list(other.values()), 5)[metric]
    order = sorted(scores, key=scores.get)
    limit = 1 if "LIMIT 1" in statement else 3
    r = prices.query(statement)
    assert r.header == ["region", header, "Samples"]
    assert r.rows == [[v, f6(scores[v]), "5"] for v in order][:limit]


# --- SHOW --------------------------------------------------------------------

@pytest.fixture
def show_db(make_db):
    # amount: EU has 100 values (one 0, seven 60, ninety-one 500, one 1000),
    # US 100 values of 500. Range [0, 1001]; bins of 50.05.
    eu = [0] + [60] * 7 + [500] * 91 + [1000]
    rows = [("EU", v) for v in eu] + [("US", 500)] * 100 + [("APAC", 1)]
    return make_db(csv_text(["region", "amount"], rows), max_categories=2)


def test_show_histogram_bins(show_db):
    lo, hi = var_range(show_db, "amount")
    assert (lo, hi) == (0.0, 1001.0)
    r = show_db.query("SHOW amount AT region:EU")
    assert r.header == ["Category/Bin", "Count / Prob"]
    counts = [0] * 20
    counts[0], counts[1], counts[9], counts[19] = 1, 7, 91, 1
    w = (hi - lo) / 20
    items = []
    for i, c in enumerate(counts):
        left = lo + i * w
        items.append([f"[{left:.2f}, {left + w:.2f})", f"{c:6}  {c / 100:.4f}  " + "#" * int(c / 100 * 40)])
    assert r.rows == [["Entropy", f"{ref.entropy(counts, 100):.4f} bits"], ["Samples", "100"],
                      ["Version", "2"], ["", ""]] + items
    assert items[1] == ["[50.05, 100.10)", "     7  0.0700  ##"]
    assert items[0][0] == "[0.00, 50.05)" and items[19][0] == "[950.95, 1001.00)"
    us = show_db.query("SHOW amount AT region:EU WHERE region:US").rows  # the later pair wins
    assert us[1] == ["Samples", "100"]
    assert us[4 + 9] == ["[450.45, 500.50)", "   100  1.0000  " + "#" * 40]


@pytest.mark.parametrize("clause, items", [
    ("", [("b", 2), ("a", 5), ("d", 1), ("c", 2)]),
    (" TOP 2", [("a", 5), ("b", 2)]),
    (" TOP 10", [("a", 5), ("b", 2), ("c", 2), ("d", 1)]),
    (" BOTTOM 2", [("d", 1), ("b", 2)]),
    (" BOTTOM 3", [("d", 1), ("b", 2), ("c", 2)]),
    (" TOP 0", []),
])
def test_show_categorical_top_and_bottom(make_db, clause, items):
    # Probabilities 0.2, 0.5, 0.1, 0.2 in stored (first appearance) order b, a, d, c.
    rows = [("EU", s) for s in ["b", "b", "a", "a", "a", "a", "a", "d", "c", "c"]]
    db = make_db(csv_text(["region", "status"], rows + [("US", "a")]), date_columns=["region"])
    r = db.query("SHOW status AT region:EU" + clause)
    expected = [[c, f"{n:6}  {n / 10:.4f}  " + "#" * int(n / 10 * 40)] for c, n in items]
    assert r.rows[4:] == expected
    assert r.rows[:4] == [["Entropy", f"{ref.entropy([2, 5, 1, 2], 10):.4f} bits"],
                          ["Samples", "10"], ["Version", "2"], ["", ""]]


@pytest.mark.parametrize("statement, message", [
    ("SHOW amount AT region:XX", "no data for region:XX"),
    ("SHOW nothing AT region:EU", "unknown variable 'nothing'"),
])
def test_show_missing_distribution(show_db, statement, message):
    with pytest.raises(MurvError) as err:
        show_db.query(statement)
    assert str(err.value) == message


# --- RANK, STATS, SCHEMA, DIMENSIONS -------------------------------------------

def test_rank_header_repeats_a_name_and_to_dicts_keeps_the_later_cell(make_db):
    # A dimension named Samples repeats the third column's name.
    db = make_db(csv_text(["Samples", "flag"], [("s1", "x"), ("s1", "y"), ("s2", "x"), ("s3", "y"), ("s3", "y")]),
                 max_categories=2)
    r = db.query("RANK flag BY ENTROPY OVER Samples")
    assert r.header == ["Samples", "Entropy", "Samples", ""]
    # Entropies 1, 0 and 0 (the two zero-entropy slices keep storage order).
    assert r.rows[0] == ["s1", "1.0000 bits", "2", "########"]
    # A single category has entropy (negative) zero, printed without a sign.
    assert sorted(r.rows[1:]) == [["s2", "0.0000 bits", "1", ""], ["s3", "0.0000 bits", "2", ""]]
    dicts = r.to_dicts()
    assert dicts[0] == {"Samples": "2", "Entropy": "1.0000 bits", "": "########"}
    assert list(dicts[0]) == ["Samples", "Entropy", ""]
    assert r.to_json().splitlines()[1] == \
        '  {"Samples": "s1", "Entropy": "1.0000 bits", "Samples": "2", "": "########"},'


def test_stats_table_and_its_printed_form(prices, capsys):
    r = prices.query("stats")
    assert r.header == ["Stat", "Value"]
    # price and color in each of three regions.
    # Total counts is rows x variables; 15 rows were ingested.
    assert r.rows == [["Distributions", "6"], ["Total counts", "30"], ["Rows ingested", "15"],
                      ["Variables", "2"], ["Dimensions", "1"]]
    text = (
        "Stat           Value\n"
        "─────────────  ─────\n"
        "Distributions  6    \n"
        "Total counts   30   \n"
        "Rows ingested  15   \n"
        "Variables      2    \n"
        "Dimensions     1    \n"
    )
    assert repr(r) == text
    print(r)
    assert capsys.readouterr().out == text + "\n"


def test_schema_rows(tmp_path, make_db):
    db = make_db(csv_text(["time", "region", "color", "price"],
                          [("2024-01-01", "EU", "red", 0), ("2024-01-02", "US", "blue", 1000),
                           ("2024-01-02", "APAC", "red", 5)]), max_categories=2)
    db.define_joint("price", "color")
    r = db.query("SCHEMA")
    assert r.header == ["Type", "Name", "Details"]
    assert r.rows == [
        ["variable", "color", "categorical  cats=2  unknown=true"],
        ["variable", "price", "continuous  bins=20  range=[0, 1001]"],
        ["dimension", "region", "source=region  granularity=none"],
        ["dimension", "time", "source=time  granularity=yearly"],   # the Python default
        ["joint", "price × color", ""],
    ]


def test_dimensions_listing(prices):
    assert prices.query("DIMENSIONS").rows == [["region", "3 values"]]
    r = prices.query("dimensions region")
    assert (r.header, r.rows) == (["region"], [["APAC"], ["EU"], ["US"]])
    r = prices.query("dimensions nothing")
    assert (r.header, r.rows) == (["nothing"], [])


# --- EXPORT ------------------------------------------------------------------

STATS_CSV = "Stat,Value\nDistributions,6\nTotal counts,30\nRows ingested,15\nVariables,2\nDimensions,1\n"


def test_export_as_csv_and_json(prices):
    r = prices.query("EXPORT STATS AS CSV")
    assert (r.header, r.rows) == (["Output"], [[STATS_CSV]])
    r = prices.query("export stats as json")
    assert r.rows == [[
        '[\n  {"Stat": "Distributions", "Value": "6"},\n  {"Stat": "Total counts", "Value": "30"},\n'
        '  {"Stat": "Rows ingested", "Value": "15"},\n'
        '  {"Stat": "Variables", "Value": "2"},\n  {"Stat": "Dimensions", "Value": "1"}\n]'
    ]]


def test_export_of_export_quotes_the_inner_text(prices):
    inner = "Output\n" + '"' + STATS_CSV + '"\n'   # the cell holds commas and line feeds
    r = prices.query("EXPORT EXPORT STATS AS CSV AS CSV")
    assert r.rows == [[inner]]
    assert r.to_csv() == 'Output\n"' + inner.replace('"', '""') + '"\n'
    r = prices.query("EXPORT EXPORT STATS AS CSV AS JSON")
    escaped = STATS_CSV.replace("\n", "\\n")
    assert r.rows == [['[\n  {"Output": "' + escaped + '"}\n]']]


def test_export_of_failing_statement_fails(prices):
    with pytest.raises(MurvError) as err:
        prices.query("EXPORT SHOW price AT region:XX AS CSV")
    assert str(err.value) == "no data for region:XX"


# --- the QueryResult object ----------------------------------------------------

def test_result_lists_are_fresh_and_attributes_read_only(prices):
    r = prices.query("dimensions region")
    assert len(r) == 3
    rows = r.rows
    rows.append(["x"])
    rows[0].append("y")
    header = r.header
    header.append("z")
    assert r.rows == [["APAC"], ["EU"], ["US"]] and r.header == ["region"]
    assert r.rows is not r.rows and r.rows[0] is not r.rows[0]
    for name in ("header", "rows"):
        with pytest.raises(AttributeError):
            setattr(r, name, [])
    with pytest.raises(TypeError):
        QueryResult()


def test_empty_result_forms(prices):
    r = prices.query("dimensions nothing")
    assert (len(r), r.rows, r.to_dicts(), r.to_csv(), r.to_json()) == (0, [], [], "nothing\n", "[\n]")
    assert repr(r) == "nothing\n───────\n"


def test_renderings_escape_cells(prices):
    odd = ['a,b', 'q"x', 'back\\slash\\n', 'tab\tcr\r']
    prices.ingest_records([{"region": v, "color": "red"} for v in odd])
    r = prices.query("DIMENSIONS region")
    values = sorted(["APAC", "EU", "US"] + odd)
    assert r.rows == [[v] for v in values]
    quoted = {'a,b': '"a,b"', 'q"x': '"q""x"'}
    assert r.to_csv() == "region\n" + "".join(quoted.get(v, v) + "\n" for v in values)
    escaped = {'q"x': 'q\\"x', 'back\\slash\\n': 'back\\\\slash\\\\n', 'tab\tcr\r': 'tab\\tcr\\r'}
    assert r.to_json() == "[\n" + ",\n".join(
        '  {"region": "' + escaped.get(v, v) + '"}' for v in values) + "\n]"


def test_to_dicts_and_csv_of_comparison(prices):
    r = prices.query("compare color between region:EU and region:US")
    dicts = r.to_dicts()
    assert len(dicts) == len(r) == len(r.rows)
    assert dicts[0] == {"Metric": "JSD", "Value": r.rows[0][1]}
    assert all(list(d) == ["Metric", "Value"] for d in dicts)
    assert r.to_csv().splitlines()[10:12] == [",", "--- Top Movers ---,"]


@pytest.mark.parametrize("statement, message", [
    ("", "parse error: empty query"),
    ("frobnicate", "parse error: unexpected token Ident(\"frobnicate\"); expected COMPARE, EXPLAIN, TRACK, "
                   "SHOW, RANK, MI, CMI, CORRELATIONS, PAIRWISE, NEAREST, EXPORT, STATS, SCHEMA, DIMENSIONS, "
                   "or TEST"),
    ("SHOW price AT :EU", "parse error: invalid dimension reference: ':EU'"),
    ("explain region:EU vs region:XX", "no data for region:XX"),
])
def test_query_error_keeps_handle_open(prices, statement, message):
    with pytest.raises(MurvError) as err:
        prices.query(statement)
    assert str(err.value) == message
    assert prices.query("stats").rows[0] == ["Distributions", "6"]


def test_query_needs_str(prices):
    with pytest.raises(TypeError):
        prices.query(b"stats")


# --- numbers on a realistic dataset -------------------------------------------

N_ORDERS = 3000


@pytest.fixture(scope="module")
def orders(tmp_path_factory):
    """3000 orders: amount and quantity continuous, channel, device and status
    categorical (kiosk, only after row 1000, is an unknown channel), region
    and time (monthly) dimensions."""
    tmp = tmp_path_factory.mktemp("orders")
    rows = ref.order_rows(N_ORDERS)
    path = ref.write_rows(tmp / "orders.csv", rows, ref.HEADER)
    db = MurvDB.create(str(tmp / "db"))
    db.ingest(path, max_categories=5, date_granularity="monthly", null_values=ref.NULL_VALUES)
    yield db, rows
    db.close()


def slice_compare(db, rows, variable, pred_a, pred_b):
    """Reference comparison of a variable between two row predicates."""
    schema = {v["name"]: v["var_type"] for v in db.schema()["variables"]}
    kind = schema[variable]
    if "Continuous" in kind:
        lo, hi = kind["Continuous"]["range"]
        a = hist_counts([r[variable] for r in rows if pred_a(r)], lo, hi)
        b = hist_counts([r[variable] for r in rows if pred_b(r)], lo, hi)
        return ref.compare_histograms((lo, hi), a, (lo, hi), b)
    cats = kind["Categorical"]["categories"]

    def tally(pred):
        picked = [r[variable] for r in rows if pred(r)]
        return [picked.count(c) for c in cats], len(picked)   # the total counts unknown values

    (a, ta), (b, tb) = tally(pred_a), tally(pred_b)
    if ta > sum(a) or tb > sum(b):
        # Values outside the categories compare as one more category.
        return ref.compare_categorical(cats + ["unknown"], a + [ta - sum(a)], ta,
                                       cats + ["unknown"], b + [tb - sum(b)], tb)
    return ref.compare_categorical(cats, a, ta, cats, b, tb)


def region_is(value, month=None):
    return lambda r: r["region"] == value and (month is None or r["time"][:7] == month)


def test_orders_schema_as_expected(orders):
    db, rows = orders
    schema = db.schema()
    assert [v["name"] for v in schema["variables"]] == ["amount", "channel", "device", "quantity", "status"]
    assert [d["name"] for d in schema["dimensions"]] == ["region", "time"]
    assert "kiosk" not in schema["variables"][1]["var_type"]["Categorical"]["categories"]
    assert any(r["channel"] == "kiosk" for r in rows)
    lo, hi = var_range(db, "amount")
    assert any(float(r["amount"]) > hi for r in rows[1000:])  # later values are clamped into the last bin


@pytest.mark.parametrize("statement, variable, pred_a, pred_b", [
    ("compare channel between region:EU and region:NA", "channel", region_is("EU"), region_is("NA")),
    ("compare status between region:APAC and region:EU", "status", region_is("APAC"), region_is("EU")),
    ("compare device between region:EU and region:NA where time:2024-06", "device",
     region_is("EU", "2024-06"), region_is("NA", "2024-06")),
    ("compare channel between time:2024-05 and time:2024-06 where region:EU", "channel",
     region_is("EU", "2024-05"), region_is("EU", "2024-06")),
    ("compare amount between region:EU and region:NA", "amount", region_is("EU"), region_is("NA")),
    ("compare quantity between time:2024-01 and time:2024-06", "quantity",
     lambda r: r["time"].startswith("2024-01"), lambda r: r["time"].startswith("2024-06")),
    ("compare amount between time:2024-05 and time:2024-06 where region:EU", "amount",
     region_is("EU", "2024-05"), region_is("EU", "2024-06")),
])
def test_compare_numbers_match_reference(orders, statement, variable, pred_a, pred_b):
    # Slices without an exact distribution are sums over their time buckets
    # (or regions); a WHERE pair applies to both sides.
    db, rows = orders
    expected = slice_compare(db, rows, variable, pred_a, pred_b)
    assert db.query(statement).rows == compare_table(expected)


def test_explain_numbers_match_reference(orders):
    db, rows = orders
    names = [v["name"] for v in db.schema()["variables"]]
    results = [(n, slice_compare(db, rows, n, region_is("EU"), region_is("NA"))) for n in names]
    total = sum(r["jsd"] for _, r in results)
    expected = [["TOTAL", f6(total), "100.0%", "", "", ""]]
    for name, r in sorted(results, key=lambda item: -item[1]["jsd"]):
        expected.append([name, f6(r["jsd"]), f"{r['jsd'] / total * 100:.1f}%",
                         f"{r['entropy_a']:.4f}", f"{r['entropy_b']:.4f}",
                         f"{r['samples_a']} vs {r['samples_b']}"])
        expected += [[f"  {c}", f"{shift:+.4f}", f"contrib={contrib:.4f}", "", "", ""]
                     for c, _, _, shift, contrib in r["top_movers"][:5]]
    r = db.query("EXPLAIN region:EU VS region:NA")
    assert r.header == ["Variable", "JSD", "Fraction", "H(A)", "H(B)", "Samples"]
    assert r.rows == expected


@pytest.mark.parametrize("variable", ["amount", "channel"])
def test_track_numbers_match_reference(orders, variable):
    db, rows = orders
    months = sorted({r["time"][:7] for r in rows if r["region"] == "EU"})
    entropies, samples, drifts = [], [], []
    for m in months:
        c = slice_compare(db, rows, variable, region_is("EU", m), region_is("EU", m))
        entropies.append(c["entropy_a"])
        samples.append(c["samples_a"])
    for prev, cur in zip(months, months[1:]):
        drifts.append(slice_compare(db, rows, variable, region_is("EU", prev), region_is("EU", cur))["jsd"])
    s = sorted(drifts)
    n = len(s)
    q1, q3 = s[n // 4], s[3 * n // 4]
    threshold = 3.0 * s[n // 2] if q3 - q1 < 1e-12 else q3 + 1.5 * (q3 - q1)
    expected = []
    for i, m in enumerate(months):
        step = ""
        if i < len(drifts):
            d = drifts[i]
            step = f"{d:.4f}" + (f" ← shift to {months[i + 1]}" if d > 0.05 else "")
        expected.append([m, f"{entropies[i]:.4f}", str(samples[i]), step])
    events = [[f"{months[k]} → {months[k + 1]}", f"JSD={d:.4f}", "",
               f"drift exceeded threshold {threshold:.4f} (IQR-based)"]
              for k, d in enumerate(drifts) if d > threshold and threshold > 0]
    assert events, "the planted June shift should be flagged"
    expected += [["", "", "", ""]] + events
    assert db.query(f"TRACK {variable} FROM region:EU").rows == expected


def test_across_numbers_match_reference(orders):
    db, rows = orders
    regions = sorted({r["region"] for r in rows})
    expected = []
    for i, a in enumerate(regions):
        for b in regions[i + 1:]:
            c = slice_compare(db, rows, "quantity", region_is(a), region_is(b))
            expected.append([a, b, f6(c["jsd"]), f6(c["hellinger"]), f6(c["psi"]),
                             f"{c['samples_a']} vs {c['samples_b']}"])
    expected.sort(key=lambda row: -float(row[2]))
    assert db.query("compare quantity across region").rows == expected


def test_nearest_numbers_match_reference(orders):
    db, rows = orders
    regions = sorted({r["region"] for r in rows} - {"EU"})
    compared = {v: slice_compare(db, rows, "amount", region_is("EU"), region_is(v)) for v in regions}
    scores = {v: c["psi"] for v, c in compared.items()}
    best = sorted(regions, key=scores.get)[:3]
    r = db.query("nearest region:EU on region using PSI limit 3")
    assert r.header == ["region", "PSI", "Samples"]
    assert r.rows == [[v, f6(scores[v]), str(compared[v]["samples_b"])] for v in best]
