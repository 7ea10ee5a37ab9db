"""Reference computations for the query tests, written independently of the
engine with numpy: the divergences of two count vectors, histogram
rebinning, mutual information and Cramér's V of a count table, plus a small
deterministic order generator whose rows can be tallied in Python.

All information measures are in bits. Every measure takes the totals
separately from the vectors, as the engine does: a categorical total also
counts values outside the category list.
"""

import csv
import datetime as dt
import math

import numpy as np

EPS = 1e-10


# --- two-vector measures -------------------------------------------------

def _props(counts, total):
    counts = np.asarray(counts, dtype=np.float64)
    if total == 0:
        return np.zeros_like(counts)
    return counts / float(total)


def kl(p, q, tp, tq):
    """D(P||Q) with Q smoothed by EPS per entry."""
    if tp == 0 or tq == 0:
        return 0.0
    p = np.asarray(p, dtype=np.float64)
    q = np.asarray(q, dtype=np.float64)
    denom = float(tq) + len(q) * EPS
    pp = p / float(tp)
    qq = (q + EPS) / denom
    mask = p != 0
    return float(np.sum(pp[mask] * np.log2(pp[mask] / qq[mask])))


def psi(p, q, tp, tq):
    return kl(p, q, tp, tq) + kl(q, p, tq, tp)


def jsd(p, q, tp, tq):
    if tp == 0 and tq == 0:
        return 0.0
    pp, qq = _props(p, tp), _props(q, tq)
    m = (pp + qq) * 0.5
    a_mask = (pp > 0) & (m > 0)
    b_mask = (qq > 0) & (m > 0)
    a = np.sum(pp[a_mask] * np.log2(pp[a_mask] / m[a_mask]))
    b = np.sum(qq[b_mask] * np.log2(qq[b_mask] / m[b_mask]))
    return float(min(max(0.5 * a + 0.5 * b, 0.0), 1.0))


def entropy(counts, total):
    if total == 0:
        return 0.0
    pr = np.asarray(counts, dtype=np.float64)
    pr = pr[pr != 0] / float(total)
    return float(-np.sum(pr * np.log2(pr)))


def hellinger(p, q, tp, tq):
    if tp == 0 and tq == 0:
        return 0.0
    if tp == 0 or tq == 0:
        return 1.0
    d = np.sqrt(_props(p, tp)) - np.sqrt(_props(q, tq))
    return float(math.sqrt(0.5 * np.sum(d * d)))


def wasserstein(p, q, tp, tq, lo, hi, bins):
    if len(p) == 0 or tp == 0 or tq == 0:
        return 0.0
    width = (hi - lo) / bins
    return float(np.sum(width * np.abs(np.cumsum(_props(p, tp)) - np.cumsum(_props(q, tq)))))


def rebin(src_min, src_max, counts, k, a, b):
    """Spreads each source bin over the k equal-width target bins of [a, b]
    by overlap, rounding each part half away from zero. Returns the counts."""
    out = [0] * k
    s = len(counts)
    ws = (src_max - src_min) / s
    wt = (b - a) / k
    for i, c in enumerate(counts):
        if c == 0:
            continue
        lo = i * ws + src_min
        hi = lo + ws
        first = min(max(math.floor((lo - a) / wt), 0), k - 1)
        last = min(max(math.floor((hi - a) / wt), 0), k - 1)
        for j in range(first, last + 1):
            t_lo = j * wt + a
            t_hi = t_lo + wt
            frac = max(min(hi, t_hi) - max(lo, t_lo), 0.0) / ws
            if frac > 0:
                out[j] += int(math.floor(frac * c + 0.5))
    return out


def hist_bin(value, lo, hi, bins):
    """Bin of a value on `bins` equal-width bins of [lo, hi]; values outside
    the range land in the first or the last bin."""
    width = (hi - lo) / bins
    return min(max(math.floor((value - lo) / width), 0), bins - 1)


def compare_categorical(cats_a, counts_a, total_a, cats_b, counts_b, total_b):
    """Every number of a categorical comparison, on the sorted union of the
    two category lists, with the shifts ordered by |shift| (stable)."""
    amap, bmap = dict(zip(cats_a, counts_a)), dict(zip(cats_b, counts_b))
    union = sorted(set(cats_a) | set(cats_b))
    a = [amap.get(c, 0) for c in union]
    b = [bmap.get(c, 0) for c in union]
    r = _measures(a, b, total_a, total_b)
    movers = []
    for c, x, y in zip(union, a, b):
        pa = x / total_a if total_a else 0.0
        pb = y / total_b if total_b else 0.0
        m = (pa + pb) * 0.5
        contrib = 0.0
        if m > 0:
            if pa > 0:
                contrib += 0.5 * pa * math.log2(pa / m)
            if pb > 0:
                contrib += 0.5 * pb * math.log2(pb / m)
        movers.append((c, pa, pb, pb - pa, contrib))
    r["top_movers"] = sorted(movers, key=lambda s: -abs(s[3])) if (total_a or total_b) else []
    return r


def compare_histograms(range_a, counts_a, range_b, counts_b):
    """Every number of a histogram comparison after both sides are rebinned
    onto the common range with the larger number of bins."""
    lo = min(range_a[0], range_b[0])
    hi = max(range_a[1], range_b[1])
    k = max(len(counts_a), len(counts_b))
    a = rebin(range_a[0], range_a[1], counts_a, k, lo, hi)
    b = rebin(range_b[0], range_b[1], counts_b, k, lo, hi)
    r = _measures(a, b, sum(a), sum(b))
    r["wasserstein"] = wasserstein(a, b, sum(a), sum(b), lo, hi, k)
    r["top_movers"] = []
    return r


def _measures(a, b, ta, tb):
    j = jsd(a, b, ta, tb)
    n = (float(ta) * float(tb)) / float(max(ta + tb, 1))
    h = 1.96 * math.sqrt(max(j, 1e-12) * max(1.0 - j, 1e-12) / n) if n > 0 else 0.0
    return {
        "jsd": j, "psi": psi(a, b, ta, tb), "hellinger": hellinger(a, b, ta, tb),
        "kl_ab": kl(a, b, ta, tb), "kl_ba": kl(b, a, tb, ta),
        "entropy_a": entropy(a, ta), "entropy_b": entropy(b, tb),
        "samples_a": ta, "samples_b": tb,
        "ci_low": max(j - h, 0.0), "ci_high": min(j + h, 1.0),
    }


# --- dependence measures on a count table -------------------------------

def mutual_information(table, total):
    t = np.asarray(table, dtype=np.float64)
    if total == 0 or t.size == 0:
        return 0.0
    n = float(total)
    px = t.sum(axis=1, keepdims=True) / n
    py = t.sum(axis=0, keepdims=True) / n
    pxy = t / n
    mask = t != 0
    return float(np.sum(pxy[mask] * np.log2(pxy[mask] / (px * py)[mask])))


def normalized_mutual_information(table, total):
    t = np.asarray(table, dtype=np.float64)
    if total == 0 or t.size == 0:
        return 0.0
    mi = mutual_information(table, total)
    d = min(entropy(t.sum(axis=1), total), entropy(t.sum(axis=0), total))
    if d <= 0:
        return 0.0
    return min(max(mi / d, 0.0), 1.0)


def cramers_v(table, total):
    """No bias correction; k counts every row and column of the table,
    empty ones included."""
    t = np.asarray(table, dtype=np.float64)
    if total == 0 or t.size == 0:
        return 0.0
    k = min(t.shape[1] - 1, t.shape[0] - 1)
    if k == 0:
        return 0.0
    expected = np.outer(t.sum(axis=1), t.sum(axis=0)) / float(total)
    mask = expected > 0
    chi2 = np.sum((t[mask] - expected[mask]) ** 2 / expected[mask])
    return min(math.sqrt(chi2 / (float(total) * k)), 1.0)


# --- a deterministic order generator ------------------------------------

REGIONS = ["APAC", "EU", "LATAM", "MEA", "NA", "OCE", "SEA"]
# The default null texts without "NA", which is a region (North America) here.
NULL_VALUES = ["N/A", "NaN", "nan", "null", "NULL", "None", "-"]
CHANNELS = ["web", "mobile", "store", "phone"]
LATE_CHANNEL = "kiosk"          # never among the first 1000 rows
DEVICES = ["desktop", "phone", "tablet"]
STATUSES = ["completed", "cancelled", "pending", "returned", "lost"]
HEADER = ["time", "region", "channel", "device", "amount", "quantity", "status"]


def order_rows(n, seed=11):
    """n orders as dicts of strings. Amounts depend on the channel, the
    device on the channel and the quantity on the amount; EU in 2024-06
    has larger amounts and more mobile orders. The channel kiosk occurs
    only from row 1000 on, so a schema inferred from the first 1000 rows
    does not list it."""
    rng = np.random.default_rng(seed)
    start = dt.date(2024, 1, 1)
    days = rng.integers(0, 182, size=n)
    region = rng.choice(len(REGIONS), size=n, p=[0.2, 0.25, 0.1, 0.05, 0.2, 0.1, 0.1])
    base_channel = [0.4, 0.3, 0.2, 0.1]
    shifted_channel = [0.2, 0.65, 0.1, 0.05]
    device_given_channel = np.array([[0.8, 0.05, 0.15], [0.05, 0.85, 0.1],
                                     [0.5, 0.2, 0.3], [0.1, 0.8, 0.1]])
    amount_factor = [1.0, 0.6, 1.8, 1.2, 0.9]
    u_channel = rng.random(size=n)
    u_device = rng.random(size=n)
    u_late = rng.random(size=n)
    noise = rng.lognormal(mean=3.5, sigma=0.5, size=n)
    u_qty = rng.integers(0, 3, size=n)
    status = rng.choice(len(STATUSES), size=n, p=[0.7, 0.1, 0.1, 0.08, 0.02])
    rows = []
    for i in range(n):
        day = start + dt.timedelta(days=int(days[i]))
        shifted = REGIONS[region[i]] == "EU" and day.month == 6
        probs = shifted_channel if shifted else base_channel
        ch = min(int(np.searchsorted(np.cumsum(probs), u_channel[i], side="right")), 3)
        if i >= 1000 and u_late[i] < 0.03:
            ch = 4
        dev_p = device_given_channel[min(ch, 3)]
        dev = min(int(np.searchsorted(np.cumsum(dev_p), u_device[i], side="right")), 2)
        amount = noise[i] * amount_factor[ch] * (2.5 if shifted else 1.0)
        qty = 1 + min(int(amount // 40), 6) + int(u_qty[i])
        rows.append({
            "time": day.isoformat(), "region": REGIONS[region[i]],
            "channel": (CHANNELS + [LATE_CHANNEL])[ch], "device": DEVICES[dev],
            "amount": f"{amount:.2f}", "quantity": str(qty), "status": STATUSES[status[i]],
        })
    return rows


def write_rows(path, rows, columns):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(columns)
        for row in rows:
            w.writerow([row[c] for c in columns])
    return str(path)


def categories_of(rows, column, sample=1000):
    """Distinct values of a column in its first `sample` rows, in order of
    first appearance: the category list that schema inference builds."""
    seen = []
    for row in rows[:sample]:
        if row[column] not in seen:
            seen.append(row[column])
    return seen
