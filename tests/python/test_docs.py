"""The README's statements, the examples and the demo's data keep working."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)

import demo  # noqa: E402
import demo_data  # noqa: E402
import murv_engine  # noqa: E402

# Statements that need joints kept per region run against the second database.
DEPENDENCE = re.compile(r"^(MI|CMI|CORRELATIONS OVER)\b")


def readme_statements():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    blocks = re.findall(r"```sql\n(.*?)```", text, flags=re.S)
    return [line.strip() for block in blocks for line in block.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def demo_dbs(tmp_path_factory):
    return demo.build(str(tmp_path_factory.mktemp("demo") / "db"), 60_000)


def test_readme_has_an_example_for_every_statement():
    first_words = {s.split()[0].upper() for s in readme_statements()}
    assert first_words == {"COMPARE", "EXPLAIN", "TRACK", "NEAREST", "SHOW", "RANK", "MI", "CMI",
                           "CORRELATIONS", "PAIRWISE", "STATS", "SCHEMA", "DIMENSIONS", "EXPORT", "TEST"}


@pytest.mark.parametrize("statement", readme_statements())
def test_readme_statement_runs_on_demo_data(demo_dbs, statement):
    main_dir, dep_dir = demo_dbs
    path = dep_dir if DEPENDENCE.match(statement) else main_dir
    with murv_engine.MurvDB.open(path, "ro") as db:
        result = db.query(statement)
    assert result.header


def test_demo_tour_statements_run_and_find_the_planted_shift(demo_dbs):
    main_dir, dep_dir = demo_dbs
    with murv_engine.MurvDB.open(main_dir, "ro") as db:
        for statement in demo.TOUR:
            db.query(statement)
        track = db.query("TRACK amount FROM region:EU")
        events = [row[0] for row in track.rows if "→" in row[0]]
        assert "2024-05 → 2024-06" in events
        explain = db.query("EXPLAIN time:2024-05 VS time:2024-06").rows
        assert explain[0][0] == "TOTAL" and explain[1][0] == "amount"
    with murv_engine.MurvDB.open(dep_dir, "ro") as db:
        for statement in demo.DEPENDENCE_TOUR:
            db.query(statement)


def test_demo_data_is_deterministic(tmp_path):
    a, b = tmp_path / "a.csv", tmp_path / "b.csv"
    demo_data.write_csv(str(a), 500)
    demo_data.write_csv(str(b), 500)
    assert a.read_bytes() == b.read_bytes()
    lines = a.read_text().splitlines()
    assert lines[0] == ",".join(demo_data.HEADER)
    assert len(lines) == 501


@pytest.mark.parametrize("script, expected", [
    ("quickstart.py", "JSD"),
    ("drift_monitoring.py", "2024-01-19 → 2024-01-20"),
])
def test_examples_run(script, expected):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert expected in out.stdout
