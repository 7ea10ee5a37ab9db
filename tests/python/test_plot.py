"""murv_engine.plot: the figures hold what the statements answer."""

import os
import subprocess
import sys

import pytest

import murv_engine

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.image import imread  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402

from murv_engine import MurvDB, plot  # noqa: E402

import _drift_data  # noqa: E402


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path, _ = _drift_data.build(str(tmp_path_factory.mktemp("plot")))
    with MurvDB.open(path, "ro") as handle:
        yield handle


def metric(db, statement, name):
    return next(row[1] for row in db.query(statement).rows if row[0] == name)


def saved_png(fig, path):
    """Saves the figure and checks the file is a real, non-blank picture of
    the figure's size; returns the pixel array."""
    fig.savefig(path, dpi=80)
    assert os.path.getsize(path) > 5_000
    pixels = imread(path)
    width, height = fig.get_size_inches() * 80
    assert pixels.shape[:2] == (round(height), round(width))
    assert pixels[..., :3].std() > 0.05  # not a blank canvas
    return pixels


@pytest.mark.parametrize("variable, a, b, bars", [
    ("amount", "time:2024-05", "time:2024-06", 2 * 20),                # two layers of 20 bins
    ("pay", "region:EU", {"region": "US"}, 2 * 3),                     # three categories, side by side
    ("status", "region:EU/time:2024-01", "region:US/time:2024-01", 2 * 3),
])
def test_compare(db, tmp_path, variable, a, b, bars):
    fig = plot.compare(db, variable, a, b)
    saved_png(fig, tmp_path / "compare.png")
    (ax,) = fig.axes
    assert len(ax.patches) == bars
    half = bars // 2
    a_text = a if isinstance(a, str) else "/".join(f"{k}:{v}" for k, v in a.items())
    b_text = b if isinstance(b, str) else "/".join(f"{k}:{v}" for k, v in b.items())
    for side, patches in ((a_text, ax.patches[:half]), (b_text, ax.patches[half:])):
        dist = db.distribution(variable, side)
        heights = [p.get_height() for p in patches]
        assert heights == pytest.approx([c / dist["total"] for c in dist["counts"]])
    if variable == "amount":
        edges = db.distribution(variable, a_text)["edges"]
        assert [p.get_x() for p in ax.patches[:half]] == pytest.approx(edges[:-1])
    title = ax.get_title()
    jsd = metric(db, f"COMPARE {variable} BETWEEN {a_text} AND {b_text}", "JSD")
    assert f"JSD {float(jsd):.4f}" in title
    if _drift_data.HAS_TEST_STATEMENT:
        p = metric(db, f"TEST {variable} BETWEEN {a_text} AND {b_text}", "p-value (chi-squared)")
        assert f"p-value {p}" in title
    else:
        assert "p-value n/a" in title


def test_track(db, tmp_path):
    fig = plot.track(db, "amount", "region:EU")
    saved_png(fig, tmp_path / "track.png")
    ax_drift, ax_entropy = fig.axes
    rows = db.query("TRACK amount FROM region:EU").rows
    times = [r for r in rows[:len(_drift_data.MONTHS)]]
    assert [r[0] for r in times] == _drift_data.MONTHS

    (drift_line,) = [ln for ln in ax_drift.get_lines() if isinstance(ln, Line2D)]
    xs, ys = drift_line.get_data()
    assert len(xs) == len(times) - 1
    assert list(ys) == pytest.approx([float(r[3].split()[0]) for r in times[:-1]])
    # One drift event, at the planted step 05 -> 06, drawn on that step.
    (events,) = ax_drift.collections
    offsets = events.get_offsets()
    assert len(offsets) == 1
    step = _drift_data.MONTHS.index("2024-05")
    assert offsets[0][0] == pytest.approx(step + 0.5)
    assert offsets[0][1] == pytest.approx(ys[step])
    assert "2024-05 → 2024-06" in [r[0] for r in rows]

    (entropy_line,) = ax_entropy.get_lines()
    assert list(entropy_line.get_ydata()) == pytest.approx([float(r[1]) for r in times])
    assert [t.get_text() for t in ax_entropy.get_xticklabels()] == _drift_data.MONTHS


def test_track_of_a_slice_value_found_nowhere(db):
    with pytest.raises(murv_engine.NotFoundError, match="no data for region:Mars"):
        plot.track(db, "amount", "region:Mars")


def test_pairwise(db, tmp_path):
    fig = plot.pairwise(db, "region", "amount")
    saved_png(fig, tmp_path / "pairwise.png")
    ax = fig.axes[0]
    (image,) = ax.get_images()
    matrix = image.get_array()
    n = len(_drift_data.REGIONS)
    assert matrix.shape == (n, n)
    result = db.query("PAIRWISE region ON amount")
    assert [t.get_text() for t in ax.get_yticklabels()] == [row[0] for row in result.rows]
    for i, row in enumerate(result.rows):
        for j in range(n):
            want = 0.0 if i == j else float(row[j + 2])  # after the label and the samples
            assert matrix[i, j] == pytest.approx(want)
    assert (matrix == matrix.T).all()
    assert len(ax.texts) == n * (n - 1)  # every off-diagonal cell labelled


@pytest.mark.parametrize("call, error, match", [
    (lambda db: plot.compare(db, "amount", "", "region:EU"), ValueError, "at least one dimension"),
    (lambda db: plot.compare(db, "amount", "region EU", "region:US"), ValueError, "spaces"),
    (lambda db: plot.compare(db, "amount", 3, "region:US"), TypeError, "str or dict"),
    (lambda db: plot.compare(db, "nope", "region:EU", "region:US"), Exception, "distribution not found"),
    (lambda db: plot.pairwise(db, "planet", "amount"), murv_engine.QueryError, "unknown dimension 'planet'"),
])
def test_errors(db, call, error, match):
    with pytest.raises(error, match=match):
        call(db)


def test_package_imports_without_matplotlib(db):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "import murv_engine, murv_engine.plot, murv_engine.report, murv_engine.cli\n"
            "try:\n"
            "    murv_engine.plot.compare(None, 'x', 'a:1', 'b:2')\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "pip install murv_engine[plot]" in out.stdout
