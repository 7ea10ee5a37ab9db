"""MurvDB.report: one self-contained HTML drift review."""

import html
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib
from collections import Counter

import pytest

from murv_engine import MurvDB, MurvError

import _drift_data

VARIABLES = ["amount", "pay", "status"]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path, _ = _drift_data.build(str(tmp_path_factory.mktemp("report")))
    with MurvDB.open(path, "ro") as handle:
        yield handle


@pytest.fixture(scope="module")
def written(db, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("out") / "review.html")
    assert db.report("time:2024-05", "time:2024-06", path) == path
    with open(path, encoding="utf-8") as f:
        return path, f.read()


def summary_rows(text):
    body = re.search(r'<table class="summary">.*?<tbody>(.*?)</tbody>', text, re.S).group(1)
    rows = re.findall(r"<tr>(.*?)</tr>", body, re.S)
    return [[html.unescape(re.sub(r"<[^>]+>", "", c)).strip() for c in re.findall(r"<td>(.*?)</td>", r, re.S)]
            for r in rows]


def metric(db, statement, name):
    return next(row[1] for row in db.query(statement).rows if row[0] == name)


def test_self_contained(written):
    _, text = written
    lowered = text.lower()
    for needle in ("http:", "https:", "<script", "<link", "@import", "url(", "<img", "<iframe", "src="):
        assert needle not in lowered, needle
    assert text.startswith("<!DOCTYPE html>") and "<style>" in text
    # One JSD overview plus one chart per variable.
    assert text.count("<svg") == 1 + len(VARIABLES)


def test_summary_sorted_by_drift_with_the_statements_figures(db, written):
    _, text = written
    rows = summary_rows(text)
    assert sorted(r[0] for r in rows) == VARIABLES
    jsds = [float(r[1]) for r in rows]
    assert jsds == sorted(jsds, reverse=True)
    assert rows[0][0] == "amount"  # the planted shift
    for name, jsd, p_value, psi, samples_a, samples_b in rows:
        compare = f"COMPARE {name} BETWEEN time:2024-05 AND time:2024-06"
        assert jsd == f"{float(metric(db, compare, 'JSD')):.4f}"
        n_a, n_b = metric(db, compare, "Samples").split(" vs ")
        assert (samples_a.replace(",", ""), samples_b.replace(",", "")) == (n_a, n_b)
        if _drift_data.HAS_TEST_STATEMENT:
            test = f"TEST {name} BETWEEN time:2024-05 AND time:2024-06"
            assert p_value == metric(db, test, "p-value (chi-squared)")
            assert psi.split()[0] == f"{float(metric(db, test, 'PSI (ln)')):.4f}"
        else:
            assert p_value == "n/a"
            assert psi == f"{float(metric(db, compare, 'PSI')):.4f}"


def test_sections_draw_both_sides_and_list_movers(db, written):
    _, text = written
    for name in VARIABLES:
        section = re.search(rf'<section id="var-{name}">(.*?)</section>', text, re.S).group(1)
        dist_a = db.distribution(name, "time:2024-05")
        bars = re.findall(r'<rect class="bar"[^>]*height="([0-9.]+)"', section)
        assert len(bars) == 2 * len(dist_a["counts"])  # A and B side by side per bin or category
        movers = re.findall(r"<tr><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td></tr>", section)
        assert 0 < len(movers) <= 5
        shifts = [abs(float(m[3].split()[0])) for m in movers]
        assert shifts == sorted(shifts, reverse=True)
    pay = re.search(r'<section id="var-pay">(.*?)</section>', text, re.S).group(1)
    assert re.search(r"<tr><td>card</td>", pay)  # pay moved from cash to card


def test_selected_variables_and_dict_slices(db, tmp_path):
    path = str(tmp_path / "r.html")
    db.report({"time": "2024-05", "region": "EU"}, "region:EU/time:2024-06", path, variables=["pay"])
    text = open(path, encoding="utf-8").read()
    assert [r[0] for r in summary_rows(text)] == ["pay"]
    assert text.count("<svg") == 2
    assert "region:EU/time:2024-05" in text


@pytest.mark.parametrize("args, kwargs, error, match", [
    (("time:2024-05", "time:2024-06"), {"variables": ["nope"]}, MurvError, "distribution not found"),
    (("time:2024-05", "time:2099-01"), {}, ValueError, "no variable has counts"),
    (("time:2024-05", "time:2024-06"), {"variables": "pay"}, TypeError, "list of str"),
    (("", "time:2024-06"), {}, ValueError, "at least one dimension"),
    (("time 2024-05", "time:2024-06"), {}, ValueError, "spaces"),
])
def test_errors_write_nothing(db, tmp_path, args, kwargs, error, match):
    path = str(tmp_path / "r.html")
    with pytest.raises(error, match=match):
        db.report(*args, path, **kwargs)
    assert not os.path.exists(path)


def test_method_contract(db, tmp_path):
    assert "self-contained" in MurvDB.report.__doc__
    with pytest.raises(TypeError):
        db.report("time:2024-05", "time:2024-06")
    with pytest.raises(TypeError, match="path"):
        db.report("time:2024-05", "time:2024-06", 42)


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA,
    non-interlaced PNG, as browsers write screenshots."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, up_left = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + predictor) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_renders_in_headless_chromium(written, tmp_path):
    path, _ = written
    url = "file://" + os.path.abspath(path)
    base = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            f"--user-data-dir={tmp_path / 'profile'}"]
    dom = subprocess.run(base + ["--dump-dom", url], capture_output=True, text=True, timeout=180)
    assert dom.returncode == 0, dom.stderr[-2000:]
    assert dom.stdout.count("<svg") == 1 + len(VARIABLES)
    assert dom.stdout.count('class="bar"') > 0

    shot = tmp_path / "report.png"
    run = subprocess.run(base + [f"--screenshot={shot}", "--window-size=1000,1400", url],
                         capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr[-2000:]
    width, height, rows = read_png(str(shot))
    assert (width, height) == (1000, 1400)
    colours = Counter(pixel for row in rows for pixel in row)
    # Not blank: white is not the whole page, and the bars of both sides
    # were drawn in their colours.
    assert colours[(255, 255, 255)] < 0.95 * width * height
    assert colours[(0x1f, 0x77, 0xb4)] > 500 and colours[(0xff, 0x7f, 0x0e)] > 500


def test_demo_writes_its_report(tmp_path):
    examples = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "examples")
    sys.path.insert(0, examples)
    try:
        import demo
    finally:
        sys.path.remove(examples)
    main_dir, _ = demo.build(str(tmp_path / "demo_db"), 20_000)
    path = demo.write_report(main_dir, str(tmp_path / "demo_report.html"))
    text = open(path, encoding="utf-8").read()
    rows = summary_rows(text)
    # Every variable of the demo, the planted shift (amount) first.
    assert len(rows) == 6 and rows[0][0] == "amount"
    assert text.count("<svg") == 1 + len(rows)


def test_variable_that_statements_cannot_name_is_drawn_with_figures_na(tmp_path):
    csv_path = tmp_path / "spaces.csv"
    lines = ["region,order value,channel"]
    lines += [f"{r},{i % 7 + (3 if r == 'US' else 0)},{'web' if i % 3 else 'shop'}"
              for i in range(60) for r in ("EU", "US", "NA", "MEA", "APAC", "LATAM")]
    csv_path.write_text("\n".join(lines) + "\n")
    path = str(tmp_path / "r.html")
    with MurvDB.create(str(tmp_path / "db")) as db:
        db.ingest(str(csv_path), max_categories=4)
        db.report("region:EU", "region:US", path)
    text = open(path, encoding="utf-8").read()
    rows = {r[0]: r for r in summary_rows(text)}
    assert set(rows) == {"order value", "channel"}
    assert rows["order value"][1] == "n/a" and rows["order value"][4:] == ["60", "60"]
    assert rows["channel"][1] != "n/a"
    assert list(rows)[-1] == "order value"  # what cannot be measured sorts last
    assert text.count("<svg") == 3
