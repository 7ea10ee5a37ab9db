"""murv_engine.spark.ingest on Spark local[2]: executors count partitions
into partials, the driver adds them; the result is the database plain
ingestion gives. One session for the module, its files under tmp_path."""
import os
import sys

import pytest

pytest.importorskip("pyspark")
pytest.importorskip("pyarrow")

import murv_engine  # noqa: E402
from murv_engine import MurvDB  # noqa: E402
from murv_engine import spark as murv_spark  # noqa: E402

from _db_contents import contents  # noqa: E402
from _frames import CHANNELS, JOINTS, REGIONS, frame, ingested  # noqa: E402


@pytest.fixture(scope="module")
def spark(tmp_path_factory):
    from pyspark.sql import SparkSession

    tmp = tmp_path_factory.mktemp("spark")
    # Python workers run this interpreter, and find murv_engine where the
    # tests do.
    package_root = os.path.dirname(os.path.dirname(murv_engine.__file__))
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .config("spark.pyspark.python", sys.executable)
        .config("spark.pyspark.driver.python", sys.executable)
        .config("spark.executorEnv.PYTHONPATH", os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
        .appName("murv-engine-test")
        .config("spark.ui.enabled", "false")
        .config("spark.local.dir", str(tmp / "local"))
        .config("spark.sql.warehouse.dir", str(tmp / "warehouse"))
        .config("spark.driver.extraJavaOptions", f"-Djava.io.tmpdir={tmp}")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.sql.shuffle.partitions", "4")
        .getOrCreate()
    )
    yield session
    session.stop()


def test_spark_ingest_equals_plain_ingest(spark, tmp_path):
    pdf = frame()
    with ingested(pdf, tmp_path) as reference:
        expected = contents(reference, REGIONS, CHANNELS)
    df = spark.createDataFrame(pdf)
    path = str(tmp_path / "spark_db")
    report = murv_spark.ingest(df, path, joints=JOINTS, max_categories=4)
    assert report["partials"] == df.rdd.getNumPartitions()
    with MurvDB.open(path, "read_only") as db:
        got = contents(db, REGIONS, CHANNELS)
    assert got["schema"] == expected["schema"]
    assert got == expected


def test_a_failing_executor_leaves_no_counts(spark, tmp_path):
    pdf = frame(4000, seed=3)
    path = str(tmp_path / "db")
    murv_spark.ingest(spark.createDataFrame(pdf), path, max_categories=4)
    with MurvDB.open(path, "read_only") as db:
        before = contents(db, REGIONS, CHANNELS)

    def explode_on_marker(batches):
        import pyarrow.compute as pc

        for batch in batches:
            if pc.any(pc.equal(batch.column("qty"), -1)).as_py():
                raise RuntimeError("executor lost")
            yield batch

    # The marker row is the last one, so the second of the two partitions
    # fails after the driver has added the partial of the first.
    rows = pdf.copy()
    rows.loc[rows.index[-1], "qty"] = -1
    source = spark.createDataFrame(rows)
    assert source.rdd.getNumPartitions() == 2
    df = source.mapInArrow(explode_on_marker, source.schema)
    with pytest.raises(Exception, match="executor lost"):
        murv_spark.ingest(df, path, max_categories=4)
    with MurvDB.open(path, "read_only") as db:
        assert contents(db, REGIONS, CHANNELS) == before
