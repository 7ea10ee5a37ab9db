"""What the pictures and the report read from a database: slices in
statement form, the drift figures of COMPARE and TEST, and distributions as
proportions on labelled bins. Everything comes through the public methods
of MurvDB (query, distribution), so the numbers are the statements' own.
"""

import math
import re

from . import _core

_SAMPLES = re.compile(r"\s*([0-9]+)\s+vs\s+([0-9]+)\s*\Z")


def slice_text(value, name="slice"):
    """A slice as statements write it ("dim:v/dim:v") from that text or from
    a dict {dimension: value}. Statements cannot name the slice of all rows,
    nor values holding spaces."""
    if isinstance(value, dict):
        if not value:
            raise ValueError(f"{name} must name at least one dimension")
        parts = []
        for dim, val in sorted(value.items()):
            if not isinstance(dim, str) or not isinstance(val, str):
                raise TypeError(f"{name} must map str to str")
            parts.append(f"{dim}:{val}")
        text = "/".join(parts)
    elif isinstance(value, str):
        text = value.strip()
        if not text:
            raise ValueError(f"{name} must name at least one dimension")
    else:
        raise TypeError(f"{name} must be str or dict, not {type(value).__name__}")
    if any(ch.isspace() for ch in text):
        raise ValueError(f"{name} {text!r}: statements cannot name values holding spaces")
    for segment in text.split("/"):
        if ":" not in segment or segment.startswith(":"):
            raise ValueError(f"{name} {text!r}: {segment!r} is not dimension:value")
    return text


def _metrics(result):
    """Metric name -> value text of a Metric/Value table (first occurrence)."""
    out = {}
    for row in result.rows:
        if len(row) >= 2 and row[0] and row[0] not in out:
            out[row[0]] = row[1]
    return out


def _number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return math.nan


def drift_figures(db, variable, a, b):
    """The figures of one variable between slices a and b (statement text):
    jsd, psi (natural-log units when TEST is available, else COMPARE's PSI),
    psi_units ("ln" or "bits"), p_value (chi-squared test of homogeneity;
    None when the database has no TEST statement), p_value_text (as printed,
    or "n/a"), samples_a, samples_b."""
    compare = _metrics(db.query(f"COMPARE {variable} BETWEEN {a} AND {b}"))
    figures = {
        "jsd": _number(compare.get("JSD")),
        "psi": _number(compare.get("PSI")),
        "psi_units": "bits",
        "p_value": None,
        "p_value_text": "n/a",
        "samples_a": 0,
        "samples_b": 0,
    }
    match = _SAMPLES.match(compare.get("Samples", ""))
    if match:
        figures["samples_a"], figures["samples_b"] = int(match.group(1)), int(match.group(2))
    try:
        test = _metrics(db.query(f"TEST {variable} BETWEEN {a} AND {b}"))
    except _core.MurvError:
        # A database without the TEST statement (or a pair it cannot test):
        # the p-value is shown as n/a, the other figures stand.
        return figures
    p_text = test.get("p-value (chi-squared)")
    if p_text is not None:
        figures["p_value"] = _number(p_text)
        figures["p_value_text"] = p_text
    psi_ln = test.get("PSI (ln)")
    if psi_ln is not None:
        figures["psi"] = _number(psi_ln)
        figures["psi_units"] = "ln"
    return figures


def unknown_figures(dist_a, dist_b):
    """The figures of a pair that could not be compared: only the samples."""
    return {"jsd": math.nan, "psi": math.nan, "psi_units": None, "p_value": None, "p_value_text": "n/a",
            "samples_a": dist_a["total"], "samples_b": dist_b["total"]}


def bins(dist):
    """(labels, counts, total) of a distribution dict; values outside a
    category list are one more category, "(unknown)", when any were seen."""
    if dist["kind"] == "histogram":
        edges = dist["edges"]
        labels = [f"[{_short(edges[i])}, {_short(edges[i + 1])})" for i in range(len(edges) - 1)]
        counts = list(dist["counts"])
    else:
        labels = list(dist["categories"])
        counts = list(dist["counts"])
        if dist["unknown"]:
            labels.append("(unknown)")
            counts.append(dist["unknown"])
    return labels, counts, dist["total"]


def proportions(counts, total):
    return [c / total if total else 0.0 for c in counts]


def aligned_categories(dist_a, dist_b):
    """(labels, shares of A, shares of B) over the categories of both sides,
    A's order first, then B's new ones."""
    labels_a, counts_a, total_a = bins(dist_a)
    labels_b, counts_b, total_b = bins(dist_b)
    share_a = dict(zip(labels_a, proportions(counts_a, total_a)))
    share_b = dict(zip(labels_b, proportions(counts_b, total_b)))
    labels = labels_a + [x for x in labels_b if x not in share_a]
    return labels, [share_a.get(x, 0.0) for x in labels], [share_b.get(x, 0.0) for x in labels]


def top_movers(dist_a, dist_b, limit=5):
    """Up to `limit` (label, share A, share B) with the largest |B - A|, for
    categories by name and for histogram bins by position (both sides of a
    variable share its bins)."""
    if dist_a["kind"] == "histogram" and dist_b["kind"] == "histogram" and dist_a["edges"] == dist_b["edges"]:
        labels, counts_a, total_a = bins(dist_a)
        _, counts_b, total_b = bins(dist_b)
        rows = list(zip(labels, proportions(counts_a, total_a), proportions(counts_b, total_b)))
    elif dist_a["kind"] == "categorical" and dist_b["kind"] == "categorical":
        rows = list(zip(*aligned_categories(dist_a, dist_b)))
    else:
        return []
    moved = [r for r in rows if r[1] != r[2]]
    moved.sort(key=lambda r: -abs(r[2] - r[1]))
    return moved[:limit]


def _short(x):
    """A bin edge for a label: at most 4 significant digits."""
    return f"{x:.4g}"
