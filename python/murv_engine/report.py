"""The HTML drift review written by MurvDB.report.

One self-contained file: inline CSS and inline SVG charts, no script, no
font, no image and no link to fetch, so it opens anywhere without network.
It holds a summary of every variable sorted by drift (JSD, p-value, PSI,
samples), a bar chart of the JSDs, then per variable the two distributions
drawn side by side (shares of each side's samples, bin by bin or category by
category) and the bins or categories whose share moved most.
"""

import datetime
import html
import math
import os

from . import _core, _drift

__all__ = ["report_html", "write_report"]

COLOR_A = "#1f77b4"
COLOR_B = "#ff7f0e"
MOVERS = 5

CSS = """
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: #222;
       max-width: 980px; margin: 24px auto; padding: 0 16px; background: #fff; }
h1 { font-size: 24px; margin-bottom: 4px; }
h2 { font-size: 18px; margin: 28px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 4px; }
.sub { color: #555; margin-top: 0; }
table { border-collapse: collapse; margin: 8px 0 12px; }
th, td { padding: 4px 10px; text-align: right; border-bottom: 1px solid #eee; }
th { background: #f4f4f6; font-weight: 600; }
td:first-child, th:first-child { text-align: left; }
.a { color: #1f77b4; font-weight: 600; } .b { color: #ff7f0e; font-weight: 600; }
.badge { display: inline-block; padding: 0 6px; border-radius: 8px; font-size: 12px; }
.stable { background: #e6f4ea; color: #1e6b34; } .moderate { background: #fff4d6; color: #8a5a00; }
.major { background: #fde2e1; color: #a11a12; }
.figures { color: #333; } .note { color: #666; font-size: 12px; }
svg { display: block; margin: 6px 0; }
"""


def _e(text):
    return html.escape(str(text), quote=True)


def _fmt(x, digits=4):
    return "n/a" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def _psi_class(figures):
    """PSI rule of thumb (natural-log units only): below 0.1 stable, up to
    0.25 moderate, above major."""
    if figures["psi_units"] != "ln" or math.isnan(figures["psi"]):
        return None
    psi = figures["psi"]
    return "stable" if psi < 0.1 else "moderate" if psi < 0.25 else "major"


def _variables(db, a, b, variables):
    if variables is None:
        names = [v["name"] for v in db.schema()["variables"]]
        explicit = False
    else:
        if isinstance(variables, str) or not all(isinstance(v, str) for v in variables):
            raise TypeError("variables must be a list of str or None")
        names = list(variables)
        explicit = True
    chosen = []
    for name in names:
        try:
            dist_a = db.distribution(name, a)
            dist_b = db.distribution(name, b)
        except _core.MurvError:
            if explicit:
                raise
            continue  # not counted in one of the slices
        chosen.append((name, dist_a, dist_b))
    if not chosen:
        raise ValueError(f"no variable has counts in both {a} and {b}")
    return chosen


def _svg_text(x, y, text, anchor="middle", size=11, rotate=None, fill="#333"):
    transform = f' transform="rotate({rotate} {x:.1f} {y:.1f})"' if rotate is not None else ""
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" fill="{fill}"'
            f'{transform}>{_e(text)}</text>')


def _distribution_svg(variable, labels, share_a, share_b, a, b):
    """Bars of A and B side by side in every bin or category, one y scale."""
    n = len(labels)
    width, height = 920, 300
    left, right, top, bottom = 56, 12, 28, 78
    plot_w, plot_h = width - left - right, height - top - bottom
    peak = max(share_a + share_b + [1e-12])
    ymax = min(1.0, _nice_ceiling(peak))
    group = plot_w / max(n, 1)
    bar = max(group * 0.4, 0.5)
    parts = [f'<svg class="chart" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" role="img" aria-label="{_e(variable)}: {_e(a)} and {_e(b)}">',
             f'<rect x="0" y="0" width="{width}" height="{height}" fill="#fff"/>']
    for k in range(5):
        value = ymax * k / 4
        y = top + plot_h - plot_h * value / ymax
        parts.append(f'<line x1="{left}" y1="{y:.1f}" x2="{width - right}" y2="{y:.1f}" stroke="#e5e5e5"/>')
        parts.append(_svg_text(left - 6, y + 4, _percent_tick(value), "end", 10))
    every = max(1, math.ceil(n / 24))
    for i, label in enumerate(labels):
        x0 = left + i * group + (group - 2 * bar) / 2
        for j, (share, color, side) in enumerate(((share_a[i], COLOR_A, a), (share_b[i], COLOR_B, b))):
            h = plot_h * share / ymax
            parts.append(f'<rect class="bar" x="{x0 + j * bar:.2f}" y="{top + plot_h - h:.2f}" width="{bar:.2f}" '
                         f'height="{h:.2f}" fill="{color}"><title>{_e(side)} · {_e(label)}: {share:.2%}</title></rect>')
        if i % every == 0:
            short = label if len(label) <= 18 else label[:17] + "…"
            if n > 8:
                parts.append(_svg_text(left + (i + 0.5) * group, top + plot_h + 12, short, "end", 10, rotate=-35))
            else:
                parts.append(_svg_text(left + (i + 0.5) * group, top + plot_h + 16, short, "middle", 11))
    parts.append(f'<line x1="{left}" y1="{top + plot_h}" x2="{width - right}" y2="{top + plot_h}" stroke="#888"/>')
    parts.append(f'<rect x="{left}" y="8" width="10" height="10" fill="{COLOR_A}"/>')
    parts.append(_svg_text(left + 14, 17, f"A  {a}", "start", 11))
    parts.append(f'<rect x="{left + 300}" y="8" width="10" height="10" fill="{COLOR_B}"/>')
    parts.append(_svg_text(left + 314, 17, f"B  {b}", "start", 11))
    parts.append("</svg>")
    return "".join(parts)


def _summary_svg(rows):
    """Horizontal bars of the JSD per variable, largest first."""
    width = 920
    bar_h, gap, left, top = 18, 6, 160, 10
    height = top * 2 + len(rows) * (bar_h + gap)
    peak = max([r[1]["jsd"] for r in rows if not math.isnan(r[1]["jsd"])] + [1e-12])
    scale = (width - left - 90) / peak
    parts = [f'<svg class="chart" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" role="img" aria-label="JSD per variable">',
             f'<rect x="0" y="0" width="{width}" height="{height}" fill="#fff"/>']
    for i, (name, figures, _, _) in enumerate(rows):
        y = top + i * (bar_h + gap)
        jsd = 0.0 if math.isnan(figures["jsd"]) else figures["jsd"]
        w = max(jsd * scale, 1.0)
        label = name if len(name) <= 22 else name[:21] + "…"
        parts.append(_svg_text(left - 8, y + 13, label, "end", 12))
        parts.append(f'<rect class="bar" x="{left}" y="{y}" width="{w:.2f}" height="{bar_h}" fill="#5b6abf">'
                     f'<title>{_e(name)}: JSD {_fmt(figures["jsd"], 6)}</title></rect>')
        parts.append(_svg_text(left + w + 6, y + 13, _fmt(figures["jsd"]), "start", 11))
    parts.append("</svg>")
    return "".join(parts)


def _percent_tick(value):
    """37.5% as "37.5%", 40% as "40%"."""
    text = f"{value * 100:.2f}".rstrip("0").rstrip(".")
    return text + "%"


def _nice_ceiling(x):
    """The smallest of 1, 1.5, 2, 2.5, 3, 4, 5, 6, 8 times a power of ten that
    is >= x: the top of a y axis with four round steps."""
    power = 10 ** math.floor(math.log10(x))
    for step in (1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10):
        if step * power >= x * (1 - 1e-12):
            return step * power
    return 10 * power


def report_html(db, a, b, variables=None):
    """The report's HTML text (see MurvDB.report)."""
    a_text = _drift.slice_text(a, "a")
    b_text = _drift.slice_text(b, "b")
    rows = []
    for name, dist_a, dist_b in _variables(db, a_text, b_text, variables):
        try:
            figures = _drift.drift_figures(db, name, a_text, b_text)
        except _core.MurvError:
            # A name that statements cannot spell (a keyword, a space): its
            # distributions are still drawn, its figures are n/a.
            figures = _drift.unknown_figures(dist_a, dist_b)
        rows.append((name, figures, dist_a, dist_b))
    rows.sort(key=lambda r: -(r[1]["jsd"] if not math.isnan(r[1]["jsd"]) else -1.0))
    psi_units = {r[1]["psi_units"] for r in rows} - {None}
    psi_head = "PSI" if psi_units <= {"ln"} else "PSI (bits)"

    out = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n',
           '<meta name="viewport" content="width=device-width, initial-scale=1">\n',
           f"<title>Drift review: {_e(a_text)} vs {_e(b_text)}</title>\n<style>{CSS}</style>\n</head>\n<body>\n",
           f"<h1>Drift review</h1>\n<p class=\"sub\"><span class=\"a\">A</span> {_e(a_text)} &nbsp;vs&nbsp; "
           f"<span class=\"b\">B</span> {_e(b_text)} &middot; {len(rows)} variable(s) &middot; "
           f"{_e(datetime.date.today().isoformat())}</p>\n",
           "<h2>Summary</h2>\n", _summary_svg(rows), "\n<table class=\"summary\">\n<thead><tr><th>Variable</th>"
           f"<th>JSD</th><th>p-value</th><th>{psi_head}</th><th>Samples A</th><th>Samples B</th></tr></thead>\n<tbody>\n"]
    for name, figures, _, _ in rows:
        badge = _psi_class(figures)
        psi = _fmt(figures["psi"]) + (f' <span class="badge {badge}">{badge}</span>' if badge else "")
        out.append(f'<tr><td><a href="#var-{_e(_anchor(name))}">{_e(name)}</a></td><td>{_fmt(figures["jsd"])}</td>'
                   f'<td>{_e(figures["p_value_text"])}</td><td>{psi}</td>'
                   f'<td>{figures["samples_a"]:,}</td><td>{figures["samples_b"]:,}</td></tr>\n')
    out.append("</tbody>\n</table>\n")
    out.append('<p class="note">JSD: Jensen-Shannon divergence in bits (0 = same, 1 = disjoint). p-value: '
               "chi-squared test of homogeneity of the two count vectors (n/a where the database cannot test). "
               + ("PSI in natural-log units: below 0.1 stable, 0.1 to 0.25 moderate, above 0.25 major."
                  if psi_head == "PSI" else "PSI: the two Kullback-Leibler directions added, in bits.")
               + "</p>\n")

    for name, figures, dist_a, dist_b in rows:
        labels, share_a, share_b = _labelled_shares(dist_a, dist_b)
        out.append(f'<section id="var-{_e(_anchor(name))}">\n<h2>{_e(name)}</h2>\n')
        out.append(f'<p class="figures">JSD {_fmt(figures["jsd"])} &middot; p-value {_e(figures["p_value_text"])} '
                   f'&middot; {psi_head} {_fmt(figures["psi"])} &middot; samples {figures["samples_a"]:,} (A) vs '
                   f'{figures["samples_b"]:,} (B)</p>\n')
        out.append(_distribution_svg(name, labels, share_a, share_b, a_text, b_text))
        movers = _drift.top_movers(dist_a, dist_b, MOVERS)
        if movers:
            out.append('\n<table class="movers">\n<thead><tr><th>Top movers</th><th>A</th><th>B</th>'
                       "<th>Shift (B &minus; A)</th></tr></thead>\n<tbody>\n")
            for label, pa, pb in movers:
                out.append(f"<tr><td>{_e(label)}</td><td>{pa:.1%}</td><td>{pb:.1%}</td>"
                           f"<td>{(pb - pa) * 100:+.1f} pts</td></tr>\n")
            out.append("</tbody>\n</table>\n")
        else:
            out.append('\n<p class="note">No bin or category moved.</p>\n')
        out.append("</section>\n")
    out.append('<p class="note">Written by murv_engine from the stored counts.</p>\n</body>\n</html>\n')
    return "".join(out)


def _labelled_shares(dist_a, dist_b):
    """Labels and the shares of both sides: bins by position when both
    histograms share their bins, otherwise categories (or bin labels) by
    name."""
    if dist_a["kind"] == "histogram" and dist_b["kind"] == "histogram" and dist_a["edges"] == dist_b["edges"]:
        labels, counts_a, total_a = _drift.bins(dist_a)
        _, counts_b, total_b = _drift.bins(dist_b)
        return labels, _drift.proportions(counts_a, total_a), _drift.proportions(counts_b, total_b)
    return _drift.aligned_categories(dist_a, dist_b)


def _anchor(name):
    return "".join(ch if ch.isalnum() or ch in "-_" else "_" for ch in name)


def write_report(db, a, b, path, variables=None):
    """Writes report_html(db, a, b, variables) to `path` (UTF-8) and returns
    `path`. Nothing is written when gathering the figures fails."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be str or os.PathLike, not {type(path).__name__}")
    text = report_html(db, a, b, variables)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path
