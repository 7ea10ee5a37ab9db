"""Joints from Python: define_joint, then MI, CMI, CORRELATIONS and PAIRWISE
checked against mutual information, NMI, Cramér's V and divergences computed
here from the ingested rows."""

import pytest

import _numpy_ref as ref
from murv_engine import MurvDB, MurvError

COLUMNS = ["region", "channel", "device", "amount", "quantity"]
SEED_ROWS = 1200
# Declared as (quantity, amount) although the joint is stored for (amount, quantity).
JOINTS = [("channel", "device"), ("amount", "channel"), ("quantity", "amount")]


@pytest.fixture(scope="module")
def story(tmp_path_factory):
    """A database seeded with 1200 orders (schema: amount and quantity
    continuous, channel and device categorical, region a dimension), then
    three joints, then 3000 more orders. Yields (db, seed rows, later rows)."""
    tmp = tmp_path_factory.mktemp("dependence")
    rows = ref.order_rows(SEED_ROWS + 3000, seed=5)
    seed, later = rows[:SEED_ROWS], rows[SEED_ROWS:]
    db = MurvDB.create(str(tmp / "db"))
    db.ingest(ref.write_rows(tmp / "seed.csv", seed, COLUMNS), max_categories=5, null_values=ref.NULL_VALUES)
    for a, b in JOINTS:
        db.define_joint(a, b)
    db.ingest(ref.write_rows(tmp / "later.csv", later, COLUMNS), max_categories=5, null_values=ref.NULL_VALUES)
    yield db, seed, later
    db.close()


def variables(db):
    return {v["name"]: v["var_type"] for v in db.schema()["variables"]}


def axis(db, name):
    """A function from a row to the variable's position (category index or
    bin), or None when the row's value has none, and the number of positions."""
    kind = variables(db)[name]
    if "Categorical" in kind:
        cats = kind["Categorical"]["categories"]
        return (lambda row: cats.index(row[name]) if row[name] in cats else None), len(cats)
    lo, hi = kind["Continuous"]["range"]
    bins = kind["Continuous"]["bins"]
    return (lambda row: ref.hist_bin(float(row[name]), lo, hi, bins)), bins


def joint_table(db, rows, a, b, region):
    """Counts of (a position, b position) over the rows of one region in
    which both values have a position (unknown categories never count)."""
    pos_a, n_a = axis(db, a)
    pos_b, n_b = axis(db, b)
    table = [[0] * n_b for _ in range(n_a)]
    for row in rows:
        if row["region"] == region:
            i, j = pos_a(row), pos_b(row)
            if i is not None and j is not None:
                table[i][j] += 1
    return table, sum(map(sum, table))


def measures(table, total):
    return (ref.mutual_information(table, total), ref.normalized_mutual_information(table, total),
            ref.cramers_v(table, total))


def strength(mi):
    return "strong" if mi > 0.3 else "moderate" if mi > 0.1 else "weak"


REGIONS = sorted(ref.REGIONS)


def test_schema_of_the_story(story):
    db, seed, later = story
    schema = db.schema()
    kinds = {name: next(iter(kind)) for name, kind in variables(db).items()}
    assert kinds == {"amount": "Continuous", "channel": "Categorical", "device": "Categorical",
                     "quantity": "Continuous"}
    assert [d["name"] for d in schema["dimensions"]] == ["region"]
    assert [tuple(j) for j in schema["joints"]] == JOINTS
    assert sorted({r["region"] for r in later}) == REGIONS
    # Later rows hold the unknown channel kiosk and amounts beyond the seed's range.
    assert any(r["channel"] == "kiosk" for r in later)
    assert max(float(r["amount"]) for r in later) > variables(db)["amount"]["Continuous"]["range"][1]


@pytest.mark.parametrize("a, b", [
    ("channel", "device"), ("device", "channel"),      # categorical x categorical
    ("amount", "channel"), ("channel", "amount"),      # continuous x categorical
    ("amount", "quantity"), ("quantity", "amount"),    # continuous x continuous
])
@pytest.mark.parametrize("region", ["EU", "MEA"])
def test_mi_matches_reference(story, a, b, region):
    db, _, later = story
    table, total = joint_table(db, later, a, b, region)
    mi, nmi, v = measures(table, total)
    r = db.query(f"MI {a}, {b} AT region:{region}")
    assert r.header == ["Metric", "Value"]
    # Only rows ingested after define_joint are in the joint.
    assert r.rows == [["MI", f"{mi:.4f} bits"], ["NMI", f"{nmi:.4f}"], ["Cramér's V", f"{v:.4f}"],
                      ["Samples", str(total)], ["Strength", strength(mi)]]


def test_mi_values_span_the_three_shapes(story):
    db, _, later = story
    mis = {pair: ref.mutual_information(*joint_table(db, later, *pair, "EU")) for pair in JOINTS}
    assert all(mi > 0.01 for mi in mis.values())
    assert strength(mis[("channel", "device")]) != "weak"


def test_mi_ignores_a_variable_pair_in_the_slice(story):
    # A "variable" pair names no dimension: the joint at region:EU is read.
    db, _, later = story
    table, total = joint_table(db, later, "channel", "device", "EU")
    mi, nmi, v = measures(table, total)
    rows = db.query("MI channel device AT region:EU/variable:amount").rows
    assert rows == [["MI", f"{mi:.4f} bits"], ["NMI", f"{nmi:.4f}"], ["Cramér's V", f"{v:.4f}"],
                    ["Samples", str(total)], ["Strength", strength(mi)]]


def test_cmi_matches_reference(story):
    db, _, later = story
    r = db.query("CMI channel, device GIVEN region")
    assert r.header == ["region", "MI", "NMI", "Samples"]
    per_value, weighted = [], []
    for region in REGIONS:
        table, total = joint_table(db, later, "channel", "device", region)
        mi, nmi, _ = measures(table, total)
        per_value.append([region, f"{mi:.4f}", f"{nmi * 100:.1f}%", str(total)])
        weighted.append((total, mi))
    n = sum(t for t, _ in weighted)
    cmi = sum(t / n * mi for t, mi in weighted)
    known = sum(1 for row in later if row["channel"] in ref.CHANNELS)
    assert n == known < len(later)   # kiosk rows count in no joint
    assert r.rows == [["CMI", f"{cmi:.4f} bits", "", ""], ["Total samples", str(n), "", ""],
                      ["", "", "", ""]] + per_value


def correlation_records(db, rows):
    records = []
    for a, b in JOINTS:
        for region in REGIONS:
            table, total = joint_table(db, rows, a, b, region)
            records.append(((a, b), region) + measures(table, total) + (total,))
    return sorted(records, key=lambda rec: -rec[2])


@pytest.mark.parametrize("statement, limit, dim_text", [
    ("CORRELATIONS", 20, "region:{}"),
    ("correlations limit 30", 30, "region:{}"),
    ("CORRELATIONS OVER region LIMIT 5", 5, "{}"),
    ("correlations over region limit 0", 0, "{}"),
])
def test_correlations_match_reference(story, statement, limit, dim_text):
    db, _, later = story
    r = db.query(statement)
    assert r.header == ["Pair", "Dim", "MI", "NMI", "Cramér's V", "Samples"]
    records = correlation_records(db, later)
    assert len(records) == 21
    expected = [[f"{a} × {b}", dim_text.format(region), f"{mi:.4f}", f"{nmi * 100:.1f}%", f"{v:.4f}", str(t)]
                for (a, b), region, mi, nmi, v, t in records[:limit]]
    assert r.rows == expected


def region_slices(db, rows, variable):
    """Per region: (range, counts, total) of the single distribution, which
    counts every ingested row, seed rows included."""
    kind = variables(db)[variable]
    out = {}
    for region in REGIONS:
        values = [row[variable] for row in rows if row["region"] == region]
        if "Continuous" in kind:
            lo, hi = kind["Continuous"]["range"]
            counts = [0] * 20
            for v in values:
                counts[ref.hist_bin(float(v), lo, hi, 20)] += 1
            out[region] = ((lo, hi), counts)
        else:
            cats = kind["Categorical"]["categories"]
            counts = [values.count(c) for c in cats]
            if sum(counts) < len(values):
                # Values outside the categories compare as one more category.
                cats, counts = cats + ["unknown"], counts + [len(values) - sum(counts)]
            out[region] = (cats, counts, len(values))
    return out


@pytest.mark.parametrize("statement, variable, measure", [
    ("PAIRWISE region ON amount", "amount", "jsd"),
    ("pairwise region on amount using Wasserstein", "amount", "wasserstein"),
    ("PAIRWISE region ON quantity USING psi", "quantity", "psi"),
    ("pairwise region on channel using hellinger", "channel", "hellinger"),
    ("PAIRWISE region ON channel USING wasserstein", "channel", "jsd"),
])
def test_pairwise_matches_reference(story, statement, variable, measure):
    db, seed, later = story
    slices = region_slices(db, seed + later, variable)

    def score(a, b):
        if len(slices[a]) == 2:
            return ref.compare_histograms(*slices[a], *slices[b])[measure]
        return ref.compare_categorical(*slices[a], *slices[b])[measure]

    samples = {region: sum(1 for row in seed + later if row["region"] == region) for region in REGIONS}
    r = db.query(statement)
    assert r.header == ["", "Samples"] + REGIONS
    assert r.rows == [[a, f"n={samples[a]}"] + ["—" if a == b else f"{score(min(a, b), max(a, b)):.4f}"
                                                for b in REGIONS]
                      for a in REGIONS]


def test_pairwise_over_small_dimensions(tmp_path, db_path):
    text = "shop,region,x\ns1,EU,1\ns1,US,2\ns1,APAC,3\n"
    with open(tmp_path / "a.csv", "w") as f:
        f.write(text)
    with MurvDB.create(db_path) as db:
        db.ingest(str(tmp_path / "a.csv"), max_categories=2, date_columns=["shop"])
        r = db.query("PAIRWISE shop ON x")
        assert (r.header, r.rows) == (["", "Samples", "s1"], [["s1", "n=3", "—"]])
        with pytest.raises(MurvError) as err:
            db.query("PAIRWISE nothing ON x")
        assert str(err.value) == "unknown dimension 'nothing'"


def test_joints_count_only_rows_after_declaration(tmp_path, db_path):
    rows = ref.order_rows(300, seed=9)
    path = ref.write_rows(tmp_path / "seed.csv", rows, COLUMNS)
    with MurvDB.create(db_path) as db:
        db.ingest(path, max_categories=5, null_values=ref.NULL_VALUES)
        db.define_joint("channel", "device")
        assert db.schema()["joints"] == [["channel", "device"]]
        # Declared, but nothing stored yet.
        assert db.query("CORRELATIONS").rows == []
        for statement, message in [
            ("MI channel device AT region:EU",
             "joint distribution not found for 'channel' and 'device' at {\"region\": \"EU\"}"),
            ("CMI channel device GIVEN region", "no joint distributions found across dimension 'region'"),
        ]:
            with pytest.raises(MurvError) as err:
                db.query(statement)
            assert str(err.value) == message
        db.ingest(path, max_categories=5, null_values=ref.NULL_VALUES)
        table, total = joint_table(db, rows, "channel", "device", "EU")
        assert db.query("MI channel device AT region:EU").rows[3] == ["Samples", str(total)]
        assert db.query("STATS").rows[1] == ["Total counts", str(2 * 300 * 4)]


@pytest.mark.parametrize("statement, message", [
    ("MI device quantity AT region:EU",
     "no joint distribution defined for 'device' and 'quantity'; call define_joint() first"),
    ("CMI quantity, device GIVEN region",
     "no joint distribution defined for 'quantity' and 'device'; call define_joint() first"),
    ("MI channel device AT region:XX", "no data for region:XX"),
    ("MI device channel AT region:EU/shop:x", "unknown dimension 'shop'"),
    ("MI device nothing AT region:EU", "unknown variable 'nothing'"),
    ("MI channel device AT region:EU/", "parse error: invalid reference segment ''"),
    ("CMI channel device GIVEN shop", "unknown dimension 'shop'"),
    ("CMI channel nothing GIVEN region", "unknown variable 'nothing'"),
    ("CORRELATIONS OVER shop", "unknown dimension 'shop'"),
    ("PAIRWISE region ON nothing", "unknown variable 'nothing'"),
    ("PAIRWISE region ON amount USING kl",
     "parse error: unknown metric 'kl'; supported: jsd, psi, hellinger, wasserstein"),
    ("CORRELATIONS LIMIT 2 LIMIT 3", "parse error: LIMIT given twice"),
    ("MI channel AT region:EU", "parse error: expected identifier, got At"),
])
def test_dependence_errors(story, statement, message):
    db, _, _ = story
    with pytest.raises(MurvError) as err:
        db.query(statement)
    assert str(err.value) == message


def test_correlations_without_joints(tmp_path, db_path):
    path = ref.write_rows(tmp_path / "a.csv", ref.order_rows(50, seed=3), COLUMNS)
    with MurvDB.create(db_path) as db:
        db.ingest(path, max_categories=5)
        for statement in ("CORRELATIONS", "CORRELATIONS OVER region"):
            with pytest.raises(MurvError) as err:
                db.query(statement)
            assert str(err.value) == "no joint distributions defined; call define_joint() first"


@pytest.mark.parametrize("a, b, message", [
    ("nope", "amount", "joint variable 'nope' is not a variable"),
    ("amount", "nope", "joint variable 'nope' is not a variable"),
    ("region", "amount", "joint variable 'region' is not a variable"),   # a dimension
    ("amount", "amount", "joint needs two different variables, got 'amount' twice"),
    ("channel", "device", "joint of 'channel' and 'device' already exists"),
    ("device", "channel", "joint of 'device' and 'channel' already exists"),
])
def test_define_joint_validation(tmp_path, db_path, a, b, message):
    path = ref.write_rows(tmp_path / "a.csv", ref.order_rows(50, seed=3), COLUMNS)
    with MurvDB.create(db_path) as db:
        db.ingest(path, max_categories=5)
        db.define_joint("channel", "device")
        with pytest.raises(MurvError) as err:
            db.define_joint(a, b)
        assert str(err.value) == "schema validation error: " + message
        assert db.schema()["joints"] == [["channel", "device"]]
        assert db.query("SCHEMA").rows[-1] == ["joint", "channel × device", ""]
