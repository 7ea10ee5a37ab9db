"""Columnar input to MurvDB.ingest: Arrow C streams, pandas, polars, Parquet."""

import datetime as dt
import math
import sys

import pytest

from murv_engine import MurvDB, MurvError

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")
pl = pytest.importorskip("polars")


def show(db, statement):
    """SHOW rows as {label: cell} (summary rows and items)."""
    return {row[0]: row[1] for row in db.query(statement).rows if row[0]}


def counts(db, variables, dimension, values):
    """Every variable's SHOW table at every slice, without the version row."""
    out = {}
    for value in values:
        for v in variables:
            rows = show(db, f"SHOW {v} AT {dimension}:{value}")
            rows.pop("Version", None)
            out[(v, value)] = rows
    return out


# --- the same rows from every source ---

N = 2500  # more than the 1,000 rows inference reads, so counting outruns the sample
DAYS = [dt.date(2024, 3, 1) + dt.timedelta(days=k) for k in range(5)]
VARIABLES = ["amount", "qty", "region", "flag"]


def columns():
    regions = ["EU", "US", "APAC"]
    return {
        "day": [DAYS[(i * 7) % 5] for i in range(N)],
        # Later rows reach beyond the sampled range: they land in the edge bins.
        "amount": [((i * 37) % 101) / 4.0 + (30.0 if i > 2000 else 0.0) for i in range(N)],
        "qty": [(i * 13) % 17 for i in range(N)],
        "region": [regions[(i * 11) % 3] for i in range(N)],
        "flag": [i % 3 == 0 for i in range(N)],
    }


def as_csv(tmp_path, cols):
    path = tmp_path / "rows.csv"
    lines = ["day,amount,qty,region,flag"]
    for i in range(N):
        lines.append(f"{cols['day'][i].isoformat()},{cols['amount'][i]!r},{cols['qty'][i]},"
                     f"{cols['region'][i]},{'true' if cols['flag'][i] else 'false'}")
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def as_table(cols):
    return pa.table(cols)


def as_parquet(tmp_path, cols):
    path = tmp_path / "rows.parquet"
    pq.write_table(pa.table(cols), path, row_group_size=300)
    return str(path)


SOURCES = {
    "pyarrow Table": lambda tmp, cols: as_table(cols),
    "pyarrow Table, dictionary strings": lambda tmp, cols: as_table(cols).set_column(
        3, "region", pa.array(cols["region"]).dictionary_encode()),
    "RecordBatchReader of small batches": lambda tmp, cols: pa.RecordBatchReader.from_batches(
        as_table(cols).schema, as_table(cols).to_batches(max_chunksize=333)),
    "polars DataFrame": lambda tmp, cols: pl.DataFrame(cols),
    "pandas DataFrame": lambda tmp, cols: pd.DataFrame(
        {**cols, "day": pd.to_datetime(cols["day"])}, index=range(100, 100 + N)),
    "Parquet file": as_parquet,
}


@pytest.fixture(scope="module")
def from_csv(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("csv")
    with MurvDB.create(str(tmp / "db")) as db:
        report = db.ingest(as_csv(tmp, columns()), date_granularity="daily")
        return report, db.schema(), counts(db, VARIABLES, "day", DAYS)


@pytest.mark.parametrize("name", SOURCES)
def test_every_source_counts_like_the_same_rows_in_csv(tmp_path, db_path, from_csv, name):
    csv_report, csv_schema, csv_counts = from_csv
    source = SOURCES[name](tmp_path, columns())
    with MurvDB.create(db_path) as db:
        report = db.ingest(source, date_granularity="daily")
        assert (report.total_rows, report.processed_rows, report.skipped_rows) == (N, N, 0)
        assert db.schema() == csv_schema
        assert counts(db, VARIABLES, "day", DAYS) == csv_counts
    # The counts are not vacuous: every row landed somewhere.
    assert sum(int(c["Samples"]) for (v, _), c in csv_counts.items() if v == "amount") == N
    assert [d["name"] for d in csv_schema["dimensions"]] == ["day"]


# --- missing values ---

NULL_ROWS = {
    "day": ["2024-03-01", "2024-03-01", "2024-03-01", "2024-03-02", None, "2024-03-02"],
    "amount": [1.5, None, math.nan, 2.5, 9.0, 3.5],
    "region": ["EU", None, "US", "EU", "EU", None],
    "flag": [True, None, False, None, True, True],
}
# What the rows with a day give: nulls and NaN count nowhere, and the row
# without a day is skipped.
NULL_EXPECTED = {
    ("amount", "2024-03-01"): 1, ("amount", "2024-03-02"): 2,
    ("region", "2024-03-01"): 2, ("region", "2024-03-02"): 1,
    ("flag", "2024-03-01"): 2, ("flag", "2024-03-02"): 1,
}


def null_table():
    # NaN stays a float value in Arrow (from_pandas would make it a null).
    return pa.table({
        "day": pa.array([None if d is None else dt.date.fromisoformat(d) for d in NULL_ROWS["day"]]),
        "amount": pa.array(NULL_ROWS["amount"], from_pandas=False),
        "region": NULL_ROWS["region"],
        "flag": NULL_ROWS["flag"],
    })


NULL_SOURCES = {
    "pyarrow Table": lambda tmp: null_table(),
    "polars DataFrame": lambda tmp: pl.from_arrow(null_table()),
    "pandas DataFrame with NaN and None": lambda tmp: pd.DataFrame({
        "day": pd.to_datetime(NULL_ROWS["day"]),  # None becomes NaT
        "amount": NULL_ROWS["amount"],            # None becomes NaN
        "region": pd.Series(NULL_ROWS["region"], dtype=object),
        "flag": pd.Series(NULL_ROWS["flag"], dtype=object),
    }),
    "Parquet file": lambda tmp: (pq.write_table(null_table(), tmp / "n.parquet"), str(tmp / "n.parquet"))[1],
}


@pytest.mark.parametrize("name", NULL_SOURCES)
def test_nulls_and_nan_count_nowhere(tmp_path, db_path, name):
    with MurvDB.create(db_path) as db:
        report = db.ingest(NULL_SOURCES[name](tmp_path), date_granularity="daily")
        # Every row is read; the one without a day is skipped.
        assert (report.total_rows, report.processed_rows, report.skipped_rows) == (6, 5, 1)
        schema = db.schema()
        kinds = {v["name"]: next(iter(v["var_type"])) for v in schema["variables"]}
        assert kinds == {"amount": "Continuous", "region": "Categorical", "flag": "Categorical"}
        assert schema["variables"][0]["var_type"]["Continuous"]["range"][:1] == [1.5]
        got = {(v, d): int(show(db, f"SHOW {v} AT day:{d}")["Samples"]) for v, d in NULL_EXPECTED}
        assert got == NULL_EXPECTED
        flags = show(db, "SHOW flag AT day:2024-03-01")
        assert (flags["true"].split()[0], flags["false"].split()[0]) == ("1", "1")


# --- value types ---

def test_arrow_types_are_counted_as_their_values(db_path):
    n = 6
    paris = pa.array([dt.datetime(2024, 3, 7, 22, 30, tzinfo=dt.timezone.utc)] * 3
                     + [dt.datetime(2024, 3, 7, 23, 30, tzinfo=dt.timezone.utc)] * 3,
                     type=pa.timestamp("ms", tz="Europe/Paris"))
    ints = [-3, 0, 7, 7, 100, 120]
    table = pa.table({
        # 22:30 UTC is 23:30 in Paris (same day); 23:30 UTC is the next day there.
        "at": paris,
        "i8": pa.array(ints, pa.int8()),
        "i16": pa.array(ints, pa.int16()),
        "i32": pa.array(ints, pa.int32()),
        "i64": pa.array(ints, pa.int64()),
        "u8": pa.array([abs(x) for x in ints], pa.uint8()),
        "u16": pa.array([abs(x) for x in ints], pa.uint16()),
        "u32": pa.array([abs(x) for x in ints], pa.uint32()),
        "u64": pa.array([abs(x) for x in ints], pa.uint64()),
        "f32": pa.array([0.5, None, 1.5, 2.5, float("nan"), 3.5], pa.float32()),
        "ok": pa.array([True, False, None, True, True, False]),
        "shop": pa.array(["a", "b", None, "a", "c", "a"]).dictionary_encode(),
        "born": pa.array([dt.date(1990, 1, 1)] * n, pa.date32()),
        "seen": pa.array([dt.datetime(2020, 5, 5, 12)] * n, pa.timestamp("ns")),
    })
    with MurvDB.create(db_path) as db:
        db.ingest(table, date_columns=[], date_granularity="daily")
        schema = db.schema()
        dims = {d["name"]: d["granularity"] for d in schema["dimensions"]}
        assert dims == {"at": "daily", "born": "daily", "seen": "daily"}  # dates and timestamps
        kinds = {v["name"]: v["var_type"] for v in schema["variables"]}
        for name in ["i8", "i16", "i32", "i64"]:
            assert kinds[name]["Continuous"]["range"][0] == -3.0, name
        for name in ["u8", "u16", "u32", "u64"]:
            assert kinds[name]["Continuous"]["range"][0] == 0.0, name
        assert kinds["f32"]["Continuous"]["range"][0] == 0.5
        assert kinds["ok"]["Categorical"]["categories"] == ["true", "false"]
        assert kinds["shop"]["Categorical"]["categories"] == ["a", "b", "c"]
        where = "born:1990-01-01 AND seen:2020-05-05"
        assert int(show(db, f"SHOW i64 AT at:2024-03-07 WHERE {where}")["Samples"]) == 3
        assert int(show(db, f"SHOW f32 AT at:2024-03-08 WHERE {where}")["Samples"]) == 2  # NaN
        assert int(show(db, f"SHOW ok AT at:2024-03-07 WHERE {where}")["Samples"]) == 2   # null
        assert show(db, f"SHOW shop AT at:2024-03-08 WHERE {where}")["c"].split()[0] == "1"


def test_inference_reads_only_the_first_rows(db_path):
    # Regions first seen after the sampled rows are counted as unknown, as
    # they would be from a file.
    rows = 3000
    table = pa.table({"region": ["EU" if i < 1000 else "US" for i in range(rows)], "v": [1.0] * rows,
                      "day": ["2024-01-01"] * rows})
    with MurvDB.create(db_path) as db:
        db.ingest(table.to_reader(max_chunksize=400), date_granularity="daily")
        region = next(v for v in db.schema()["variables"] if v["name"] == "region")
        assert region["var_type"]["Categorical"]["categories"] == ["EU"]
        assert int(show(db, "SHOW region AT day:2024-01-01")["Samples"]) == rows


# --- failures ---

class Exporter:
    """An object that only has the stream interface, returning what it is given."""

    def __init__(self, make):
        self.make = make

    def __arrow_c_stream__(self, requested_schema=None):
        return self.make()


def failing_reader():
    schema = pa.schema([("v", pa.float64()), ("day", pa.string())])

    def batches():
        yield pa.record_batch([pa.array([1.0] * 1500), pa.array(["2024-01-01"] * 1500)], schema=schema)
        raise ValueError("producer broke")

    return pa.RecordBatchReader.from_batches(schema, batches())


@pytest.mark.parametrize("source, exc, message", [
    (pa.table({"tags": [[1, 2], [3]]}), MurvError, "column 'tags' has unsupported Arrow type list ('+l')"),
    (pa.table({"blob": [b"x", b"y"]}), MurvError, "column 'blob' has unsupported Arrow type binary ('z')"),
    (Exporter(lambda: 42), TypeError, "__arrow_c_stream__() must return an 'arrow_array_stream' capsule, not int"),
    (Exporter(lambda: 1 / 0), ZeroDivisionError, "division by zero"),
    (pa.Table.from_arrays([pa.array([1]), pa.array([2])], names=["x", "x"]), MurvError,
     "duplicate column name 'x'"),
])
def test_bad_sources_fail_clearly(db_path, source, exc, message):
    with MurvDB.create(db_path) as db:
        with pytest.raises(exc) as err:
            db.ingest(source)
        assert str(err.value).startswith(message)
        assert db.stats().distributions == 0  # the handle still works


def test_a_stream_failing_midway_counts_nothing(db_path):
    # Batches are counted as they arrive, but the call is all or nothing: a
    # failure after 1,500 rows leaves no count, no schema and no log line.
    with MurvDB.create(db_path) as db:
        with pytest.raises(MurvError) as err:
            db.ingest(failing_reader())
        assert str(err.value).startswith("reading the next Arrow batch failed: Invalid: producer broke")
        assert db.stats().total_samples == 0
        assert db.schema() == {"dimensions": [], "joints": [], "variables": []}
    with MurvDB.open(db_path, "ro") as db:
        assert db.stats().total_samples == 0


def test_a_consumed_stream_is_refused(db_path):
    reader = pa.table({"v": [1.0, 2.0]}).to_reader()
    capsule = reader.__arrow_c_stream__()
    with MurvDB.create(db_path) as db:
        db.ingest(Exporter(lambda: capsule))
        with pytest.raises(MurvError, match="^the Arrow stream was already released$"):
            db.ingest(Exporter(lambda: capsule))


def test_without_pyarrow_dataframes_and_parquet_say_what_to_install(tmp_path, db_path, monkeypatch):
    parquet = tmp_path / "a.parquet"
    pq.write_table(pa.table({"v": [1.0, 2.0]}), parquet)
    frame = pd.DataFrame({"v": [1.0, 2.0]})
    for module in [m for m in sys.modules if m == "pyarrow" or m.startswith("pyarrow.")]:
        monkeypatch.setitem(sys.modules, module, None)
    with MurvDB.create(db_path) as db:
        for source, what in [(frame, "reading a pandas DataFrame"), (str(parquet), "reading a Parquet file")]:
            with pytest.raises(ImportError) as err:
                db.ingest(source)
            assert str(err.value) == f"{what} needs pyarrow: pip install murv_engine[arrow]"
        # A producer of its own (polars) needs no pyarrow.
        report = db.ingest(pl.DataFrame({"v": [1.0, 2.0, 4.0]}))
        assert report.processed_rows == 3
