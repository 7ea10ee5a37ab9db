"""Deterministic sample orders for the demo and the tests.

Orders over three years (2022-2024) with a date column named `time`,
region / channel / device columns of five values each (declared as
dimensions when ingested), amount, quantity and
discount as numbers, and category, payment_method and status with four
values each (they become categorical variables).

A shift is planted in one region and one month: in EU during June 2024
amounts are much larger and more orders are paid by paypal. Two
dependences are planted everywhere: amounts depend on the category, and
the status depends on the payment method.
"""

import csv
import datetime as dt

import numpy as np

REGIONS = ["APAC", "EU", "LATAM", "MEA", "NA"]
CHANNELS = ["mobile", "partner", "phone", "store", "web"]
DEVICES = ["desktop", "kiosk", "phone", "tablet", "tv"]
CATEGORIES = ["electronics", "fashion", "grocery", "home"]
PAYMENTS = ["card", "cash", "paypal", "transfer"]
STATUSES = ["cancelled", "completed", "pending", "returned"]

SHIFT_REGION = "EU"
SHIFT_MONTH = (2024, 6)

HEADER = ["time", "region", "channel", "device", "amount", "quantity", "discount",
          "category", "payment_method", "status"]


def generate_rows(n, seed=7):
    """Yields n rows (lists of strings, in HEADER order)."""
    rng = np.random.default_rng(seed)
    start = dt.date(2022, 1, 1)
    days = rng.integers(0, 365 * 3 + 1, size=n)  # 2022-01-01 .. 2024-12-31
    region = rng.choice(len(REGIONS), size=n, p=[0.25, 0.25, 0.15, 0.1, 0.25])
    channel = rng.choice(len(CHANNELS), size=n, p=[0.3, 0.05, 0.1, 0.2, 0.35])
    device = rng.choice(len(DEVICES), size=n, p=[0.35, 0.05, 0.4, 0.15, 0.05])
    category = rng.choice(len(CATEGORIES), size=n, p=[0.25, 0.3, 0.3, 0.15])
    amount = rng.lognormal(mean=3.6, sigma=0.6, size=n)
    quantity = rng.integers(1, 10, size=n)
    discount = np.round(rng.beta(2, 8, size=n) * 0.5, 3)
    pay_p = np.array([0.55, 0.1, 0.25, 0.1])
    pay_shift_p = np.array([0.2, 0.05, 0.7, 0.05])
    pay = rng.random(size=n)
    amount_by_category = np.array([1.8, 1.0, 0.45, 1.3])
    status_cum = np.cumsum(np.array([
        [0.03, 0.90, 0.02, 0.05],   # card
        [0.25, 0.55, 0.15, 0.05],   # cash
        [0.04, 0.86, 0.04, 0.06],   # paypal
        [0.05, 0.55, 0.35, 0.05],   # transfer
    ]), axis=1)
    status_u = rng.random(size=n)
    eu = REGIONS.index(SHIFT_REGION)
    for i in range(n):
        day = start + dt.timedelta(days=int(days[i]))
        shifted = region[i] == eu and (day.year, day.month) == SHIFT_MONTH
        a = amount[i] * amount_by_category[category[i]] * (2.2 if shifted else 1.0)
        probs = pay_shift_p if shifted else pay_p
        p = min(int(np.searchsorted(np.cumsum(probs), pay[i], side="right")), 3)
        st = min(int(np.searchsorted(status_cum[p], status_u[i], side="right")), 3)
        yield [day.isoformat(), REGIONS[region[i]], CHANNELS[channel[i]], DEVICES[device[i]],
               f"{a:.2f}", str(int(quantity[i])), f"{discount[i]:.3f}",
               CATEGORIES[category[i]], PAYMENTS[p], STATUSES[st]]


def write_csvs(n, outputs, seed=7):
    """Generates n rows once and writes each to every output (path, start,
    end, columns) whose range [start, end) holds its index; columns None
    means all."""
    files = []
    for path, start, end, columns in outputs:
        f = open(path, "w", newline="")
        pick = [HEADER.index(c) for c in (columns or HEADER)]
        w = csv.writer(f, lineterminator="\n")
        w.writerow([HEADER[i] for i in pick])
        files.append((f, w, start, end, pick))
    try:
        for i, row in enumerate(generate_rows(n, seed)):
            for _, w, start, end, pick in files:
                if start <= i < end:
                    w.writerow([row[k] for k in pick])
    finally:
        for f, *_ in files:
            f.close()


def write_csv(path, n, seed=7, skip=0, columns=None):
    """Writes rows [skip, n) of the generated sequence to a CSV file,
    optionally only the named columns."""
    pick = [HEADER.index(c) for c in (columns or HEADER)]
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow([HEADER[i] for i in pick])
        for i, row in enumerate(generate_rows(n, seed)):
            if i >= skip:
                w.writerow([row[k] for k in pick])


if __name__ == "__main__":
    import sys
    write_csv(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 500_000)
