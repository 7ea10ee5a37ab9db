"""murv_engine.dask.ingest: partitions counted into partials on Dask's local
scheduler and added on the client give the database plain ingestion gives."""
import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("pyarrow")

import dask.dataframe as dd  # noqa: E402

from murv_engine import MurvDB  # noqa: E402
from murv_engine import dask as murv_dask  # noqa: E402

from _db_contents import contents  # noqa: E402
from _frames import CHANNELS, JOINTS, REGIONS, frame, ingested  # noqa: E402


def test_dask_ingest_equals_plain_ingest(tmp_path):
    pdf = frame()
    with ingested(pdf, tmp_path) as reference:
        expected = contents(reference, REGIONS, CHANNELS)
    path = str(tmp_path / "dask_db")
    report = murv_dask.ingest(dd.from_pandas(pdf, npartitions=5), path, joints=JOINTS, max_categories=4)
    assert report["partials"] == 5
    with MurvDB.open(path, "read_only") as db:
        got = contents(db, REGIONS, CHANNELS)
    assert got["schema"] == expected["schema"]
    assert got == expected
    assert expected["samples"] > 3 * 190_000  # every row counted once per variable it has


def test_dask_ingest_into_an_existing_database_keeps_its_schema(tmp_path):
    pdf = frame(20_000, seed=1)
    path = str(tmp_path / "db")
    murv_dask.ingest(dd.from_pandas(pdf.iloc[:5000], npartitions=2), path, max_categories=4)
    with MurvDB.open(path, "read_only") as db:
        schema = db.schema()
    # New rows, a column the schema lacks: counted against the stored schema.
    more = pdf.iloc[5000:].assign(extra=1.5)
    murv_dask.ingest(dd.from_pandas(more, npartitions=3), path, max_categories=4)
    with MurvDB.open(path, "read_only") as db:
        assert db.schema() == schema
        after = contents(db, REGIONS, CHANNELS)
    reference = MurvDB.create(str(tmp_path / "ref"))
    reference.merge(path, schema_only=True)
    reference.ingest_records(pdf.astype(object).where(pdf.notna(), None).to_dict("records"))
    assert contents(reference, REGIONS, CHANNELS) == after
    reference.close()


def test_a_failing_partition_leaves_no_counts(tmp_path):
    pdf = frame(3000, seed=2)
    path = str(tmp_path / "db")
    murv_dask.ingest(dd.from_pandas(pdf, npartitions=2), path, max_categories=4)
    with MurvDB.open(path, "read_only") as db:
        before = contents(db, REGIONS, CHANNELS)

    def explode(frame):
        if frame["qty"].iloc[0] >= 0 and len(frame) < 1500:
            raise RuntimeError("worker lost")
        return frame

    bad = dd.from_pandas(pdf, npartitions=3).map_partitions(explode, meta=pdf.iloc[:0])
    with pytest.raises(RuntimeError, match="worker lost"):
        murv_dask.ingest(bad, path, max_categories=4)
    with MurvDB.open(path, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == before
