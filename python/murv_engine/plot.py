"""Pictures of what a database counts, drawn with matplotlib.

    from murv_engine import plot
    fig = plot.compare(db, "amount", "time:2024-05", "time:2024-06")
    fig.savefig("amount.png")

Each function returns a matplotlib Figure that is not registered with
pyplot: it renders through the Agg canvas (no display needed) and is shown
by notebooks like any figure. matplotlib is optional; without it the
functions raise ImportError saying what to install
(pip install murv_engine[plot]).

Slices are written as in statements ("region:EU", "region:EU/channel:web")
or given as dicts {dimension: value}.
"""

import math

from . import _drift

__all__ = ["compare", "track", "pairwise"]

COLOR_A = "#1f77b4"
COLOR_B = "#ff7f0e"
COLOR_EVENT = "#d62728"


def _require_matplotlib():
    """Checked first by every function, before the database is read."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("murv_engine.plot needs matplotlib; install it with: pip install murv_engine[plot]") from None
    return Figure, FigureCanvasAgg


def _new_figure(width, height):
    Figure, FigureCanvasAgg = _require_matplotlib()
    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def compare(db, variable, a, b):
    """The distributions of `variable` in slices `a` and `b` overlaid, as
    shares of each side's samples: histograms as two layers of bars over the
    bins, categories as pairs of bars side by side. The title gives the JSD
    and the p-value of the test of homogeneity ("n/a" when the database
    cannot test). Returns the Figure."""
    _require_matplotlib()
    a_text = _drift.slice_text(a, "a")
    b_text = _drift.slice_text(b, "b")
    dist_a = db.distribution(variable, a_text)
    dist_b = db.distribution(variable, b_text)
    figures = _drift.drift_figures(db, variable, a_text, b_text)
    fig = _new_figure(8, 4.5)
    ax = fig.add_subplot()
    label_a = f"{a_text} (n={dist_a['total']:,})"
    label_b = f"{b_text} (n={dist_b['total']:,})"
    if dist_a["kind"] == "histogram" and dist_b["kind"] == "histogram":
        for dist, color, label in ((dist_a, COLOR_A, label_a), (dist_b, COLOR_B, label_b)):
            edges = dist["edges"]
            widths = [edges[i + 1] - edges[i] for i in range(len(edges) - 1)]
            ax.bar(edges[:-1], _drift.proportions(dist["counts"], dist["total"]), width=widths, align="edge",
                   alpha=0.5, color=color, edgecolor=color, linewidth=0.8, label=label)
        ax.set_xlabel(variable)
    else:
        labels, share_a, share_b = _drift.aligned_categories(dist_a, dist_b)
        x = list(range(len(labels)))
        ax.bar([i - 0.2 for i in x], share_a, width=0.4, color=COLOR_A, label=label_a)
        ax.bar([i + 0.2 for i in x], share_b, width=0.4, color=COLOR_B, label=label_b)
        ax.set_xticks(x, labels, rotation=30 if len(labels) > 6 else 0, ha="right" if len(labels) > 6 else "center")
        ax.set_xlabel(variable)
    ax.set_ylabel("share of samples")
    ax.legend()
    ax.set_title(f"{variable}: {a_text} vs {b_text}\n"
                 f"JSD {_fmt(figures['jsd'])}   p-value {figures['p_value_text']}")
    return fig


def track(db, variable, slice):
    """Drift of `variable` over the time dimension within `slice` (TRACK):
    above, the JSD of every step from one time bucket to the next, with the
    steps that TRACK reports as drift events marked; below, the entropy of
    every bucket. Returns the Figure."""
    _require_matplotlib()
    text = _drift.slice_text(slice)
    result = db.query(f"TRACK {variable} FROM {text}")
    times, entropies, drifts, events = _track_rows(result)
    fig = _new_figure(8, 5.5)
    ax_drift, ax_entropy = fig.subplots(2, 1, sharex=True)
    x = list(range(len(times)))
    # Step k goes from bucket k to bucket k + 1 and is drawn between them.
    steps = [k + 0.5 for k in range(len(drifts))]
    ax_drift.plot(steps, drifts, marker="o", color=COLOR_A, label="JSD from one bucket to the next")
    flagged = [k for k in range(len(drifts)) if (times[k], times[k + 1]) in events]
    ax_drift.scatter([steps[k] for k in flagged], [drifts[k] for k in flagged], s=120, facecolors="none",
                     edgecolors=COLOR_EVENT, linewidths=2, zorder=3, label="drift event")
    ax_drift.set_ylabel("drift (JSD)")
    ax_drift.legend(loc="upper left")
    ax_drift.set_title(f"{variable} over time in {text}: {len(flagged)} drift event(s)")
    ax_entropy.plot(x, entropies, marker="s", color=COLOR_B)
    ax_entropy.set_ylabel("entropy (bits)")
    # At most about 16 labelled buckets, so that the labels stay readable.
    every = max(1, math.ceil(len(times) / 16))
    ax_entropy.set_xticks(x[::every], times[::every], rotation=45 if len(times) > 8 else 0)
    ax_entropy.set_xlabel("time")
    return fig


def pairwise(db, dimension, variable):
    """A heat map of the JSD of `variable` between every pair of values of
    `dimension` (PAIRWISE), each cell labelled with its value. Returns the
    Figure."""
    _require_matplotlib()
    result = db.query(f"PAIRWISE {dimension} ON {variable}")
    values, matrix = _pairwise_matrix(result)
    n = len(values)
    if n < 2:
        raise ValueError(f"dimension '{dimension}' has fewer than 2 values with counts of '{variable}'")
    size = min(3 + 0.6 * n, 14)
    fig = _new_figure(size + 1.5, size)
    ax = fig.add_subplot()
    image = ax.imshow(matrix, cmap="viridis", vmin=0.0)
    ax.set_xticks(range(n), values, rotation=45 if n > 5 else 0, ha="right" if n > 5 else "center")
    ax.set_yticks(range(n), values)
    if n <= 20:
        top = max((v for row in matrix for v in row if not math.isnan(v)), default=0.0)
        for i in range(n):
            for j in range(n):
                v = matrix[i][j]
                if i != j and not math.isnan(v):
                    ax.text(j, i, f"{v:.3f}", ha="center", va="center", fontsize=8,
                            color="black" if v > 0.6 * top else "white")
    fig.colorbar(image, ax=ax, label="JSD")
    ax.set_title(f"{variable}: JSD between values of {dimension}")
    return fig


def _fmt(x):
    return "n/a" if x is None or math.isnan(x) else f"{x:.4f}"


def _lead_number(cell):
    """The number at the start of a cell ("0.0123 ← shift" -> 0.0123)."""
    head = cell.split()[0] if cell.split() else ""
    try:
        return float(head)
    except ValueError:
        return math.nan


def _track_rows(result):
    """(times, entropies, drifts, events) of a TRACK table: the bucket rows
    up to the first blank row, then the event rows "from → to". drifts[k] is
    the step from times[k] to times[k + 1]."""
    header = result.header
    col_entropy = header.index("Entropy") if "Entropy" in header else 1
    col_drift = next((i for i, h in enumerate(header) if h.startswith("Drift")), 2)
    times, entropies, drifts, events = [], [], [], set()
    in_events = False
    for row in result.rows:
        if not any(row):
            in_events = True
            continue
        if in_events:
            if " → " in row[0]:
                start, end = row[0].split(" → ", 1)
                events.add((start, end))
            continue
        times.append(row[0])
        entropies.append(_lead_number(row[col_entropy]))
        drifts.append(_lead_number(row[col_drift]))
    # A bucket's row holds the step to the next bucket; the last row has none.
    return times, entropies, drifts[:-1], events


def _pairwise_matrix(result):
    """(values, matrix) of a PAIRWISE table; the diagonal is 0 and a pair
    that cannot be compared is NaN."""
    # Column 0 labels the rows; a "Samples" column of "n=" cells may follow.
    first = 2 if len(result.header) > 1 and result.header[1] == "Samples" else 1
    columns = {name: i for i, name in enumerate(result.header) if i >= first}
    # The matrix rows: those labelled by a column name, up to the first
    # blank row (anything below it is another table).
    rows = []
    for row in result.rows:
        if not any(row):
            break
        if row and row[0] in columns:
            rows.append(row)
    values = [row[0] for row in rows]
    matrix = []
    for i, row in enumerate(rows):
        cells = []
        for j, value in enumerate(values):
            cell = row[columns[value]] if value in columns and columns[value] < len(row) else "N/A"
            cells.append(0.0 if i == j else _lead_number(cell))
        matrix.append(cells)
    return values, matrix
