"""The murv command line, run as a user would: python -m murv_engine in a
subprocess, and the interactive shell in a pseudo-terminal."""

import json
import os
import pty
import select
import subprocess
import sys

import pytest

from murv_engine import MurvDB

import _drift_data


def env(**extra):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **extra)


def murv(*args, stdin=None, **extra_env):
    return subprocess.run([sys.executable, "-m", "murv_engine", *args], input=stdin, capture_output=True,
                          text=True, env=env(**extra_env), timeout=120)


@pytest.fixture(scope="module")
def orders(tmp_path_factory):
    return _drift_data.build(str(tmp_path_factory.mktemp("cli")))


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_statement_prints_the_table(orders, fmt):
    statement = "COMPARE pay BETWEEN time:2024-05 AND time:2024-06"
    out = murv(orders[0], statement, "--format", fmt)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    with MurvDB.open(orders[0], "ro") as db:
        result = db.query(statement)
    expected = {"table": repr(result), "csv": result.to_csv(), "json": result.to_json()}[fmt]
    assert out.stdout.rstrip("\n") == expected.rstrip("\n")
    if fmt == "json":
        assert json.loads(out.stdout)[0] == {"Metric": "JSD", "Value": result.rows[0][1]}


def test_reads_without_the_write_lock(orders):
    # A read-only run does not wait for a writer that holds the database.
    with MurvDB.open(orders[0], "rw"):
        out = murv(orders[0], "STATS")
    assert out.returncode == 0, out.stderr
    assert "Distributions" in out.stdout


@pytest.mark.parametrize("args, status, message", [
    (["{db}", "COMPARE nope BETWEEN region:EU AND region:US"], 1, "unknown variable 'nope'"),
    (["{db}", "SELECT 1"], 1, "parse error"),
    (["{tmp}/missing", "STATS"], 1, "does not exist"),
    (["{db}", "STATS", "--format", "xml"], 2, "invalid choice"),
    ([], 2, "required"),
    (["report", "{db}", "time:2024-05", "time:2024-06"], 2, "-o"),
    (["report", "{db}", "time:2024-05", "time:2099-01", "-o", "{tmp}/r.html"], 1, "no variable has counts"),
    (["ingest", "{tmp}/new_db", "{tmp}/missing.csv"], 1, "no such file"),
    (["ingest", "{tmp}/new_db", "{tmp}/bad.txt"], 1, ""),
])
def test_errors_print_one_line_and_exit_non_zero(orders, tmp_path, args, status, message):
    (tmp_path / "bad.txt").write_text("not a data file\n")
    args = [a.format(db=orders[0], tmp=tmp_path) for a in args]
    out = murv(*args)
    assert out.returncode == status
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("murv: error: ") and message in lines[0]
    # A failed first ingestion leaves no database behind.
    assert not (tmp_path / "new_db").exists()


def test_ingest_and_report(tmp_path):
    csv_path = _drift_data.write_csv(str(tmp_path / "orders.csv"))
    db_path = str(tmp_path / "db")
    out = murv("ingest", db_path, csv_path, "--max-categories", "4", "--date-columns", "time",
               "--date-granularity", "monthly")
    assert out.returncode == 0, out.stderr
    n = len(_drift_data.rows())
    assert f"{n:,} rows counted" in out.stdout
    with MurvDB.open(db_path, "ro") as db:
        assert db.stats().total_samples == 3 * n
        assert {d["name"] for d in db.schema()["dimensions"]} == {"region", "time"}

    html_path = str(tmp_path / "review.html")
    out = murv("report", db_path, "time:2024-05", "time:2024-06", "-o", html_path, "--variables", "pay,amount")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"wrote {html_path}"
    text = open(html_path, encoding="utf-8").read()
    assert text.count("<svg") == 3 and 'id="var-status"' not in text


def ingest_takes_dimensions():
    try:
        return "dimensions" in (MurvDB.ingest.__text_signature__ or "")
    except AttributeError:
        return False


@pytest.mark.skipif(not ingest_takes_dimensions(), reason="ingest has no dimensions option in this build")
def test_ingest_dimensions(tmp_path):
    csv_path = tmp_path / "two.csv"
    csv_path.write_text("region,amount\n" + "".join(f"{r},{i}\n" for i in range(50) for r in ("EU", "US")))
    db_path = str(tmp_path / "db")
    out = murv("ingest", db_path, str(csv_path), "--dimensions", "region")
    assert out.returncode == 0, out.stderr
    with MurvDB.open(db_path, "ro") as db:
        assert [d["name"] for d in db.schema()["dimensions"]] == ["region"]
        assert db.distribution("amount", "region:EU")["total"] == 50


# --- the shell, in a pseudo-terminal ---

class Terminal:
    """A child process on a pseudo-terminal; reads wait for expected text,
    with a deadline so that a hung shell fails the test instead of hanging
    it."""

    def __init__(self, args, **extra_env):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([sys.executable, "-m", "murv_engine", *args], stdin=slave, stdout=slave,
                                     stderr=slave, env=env(TERM="dumb", **extra_env), close_fds=True)
        os.close(slave)
        self.seen = ""

    def expect(self, text, deadline=60.0):
        while text not in self.seen:
            ready, _, _ = select.select([self.master], [], [], deadline)
            assert ready, f"no {text!r} in {self.seen[-2000:]!r}"
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the child closed the terminal
                chunk = b""
            assert chunk, f"no {text!r} before the end: {self.seen[-2000:]!r}"
            self.seen += chunk.decode("utf-8", "replace").replace("\r\n", "\n")
        before, _, self.seen = self.seen.partition(text)
        return before

    def send(self, line):
        os.write(self.master, (line + "\n").encode())

    def close(self):
        try:
            return self.proc.wait(timeout=60)
        finally:
            os.close(self.master)


def test_shell(orders, tmp_path):
    term = Terminal([orders[0]], HOME=str(tmp_path))
    try:
        term.expect("(read-only)")
        term.expect("murv> ")
        term.send("STATS;")
        assert "Total counts" in term.expect("murv> ")
        # A statement spans lines until ';'.
        term.send("COMPARE pay")
        term.expect("...> ")
        term.send("  BETWEEN time:2024-05 AND time:2024-06;")
        assert "Top Movers" in term.expect("murv> ")
        term.send(".schema")
        assert "region" in term.expect("murv> ")
        term.send(".format csv")
        term.expect("murv> ")
        term.send("DIMENSIONS;")
        assert "Dimension,Cardinality" in term.expect("murv> ")
        term.send(".help")
        assert ".quit" in term.expect("murv> ")
        # Errors are one line and the shell goes on.
        term.send("SELECT 1;")
        assert "error: parse error" in term.expect("murv> ")
        term.send(".nope")
        assert "unknown command" in term.expect("murv> ")
        term.send(".quit")
        assert term.close() == 0
    finally:
        if term.proc.poll() is None:
            term.proc.kill()
    history = (tmp_path / ".murv_history").read_text()
    assert "STATS;" in history and "BETWEEN time:2024-05 AND time:2024-06;" in history


def test_shell_write_mode_and_end_of_input(orders, tmp_path):
    term = Terminal([orders[0], "--write"], HOME=str(tmp_path))
    try:
        term.expect("(read-write)")
        term.expect("murv> ")
        os.write(term.master, b"\x04")  # Ctrl-D
        assert term.close() == 0
    finally:
        if term.proc.poll() is None:
            term.proc.kill()


def test_shell_reads_statements_from_a_pipe(orders):
    out = murv(orders[0], stdin="STATS;\nDIMENSIONS\n  region;\nSELECT;\n.quit\nSTATS;\n")
    assert out.returncode == 0
    assert out.stdout.count("Distributions") == 1  # nothing runs after .quit
    assert "LATAM" in out.stdout  # the two-line DIMENSIONS region
    assert out.stderr.startswith("error: parse error") and len(out.stderr.splitlines()) == 1
