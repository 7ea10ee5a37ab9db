"""Draws the pictures of the README from the demo's database.

    make demo                                            # builds demo_db
    PYTHONPATH=build/python python3 docs/make_pictures.py [demo_db]

Writes docs/compare_amount.png (murv_engine.plot.compare) and
docs/drift_report.png (a headless Chromium screenshot of the demo's drift
review).
"""

import os
import shutil
import subprocess
import sys
import tempfile

import murv_engine
from murv_engine import plot

DOCS = os.path.dirname(os.path.abspath(__file__))
A, B = "region:EU/time:2024-05", "region:EU/time:2024-06"


def main(db_dir="demo_db"):
    with murv_engine.MurvDB.open(db_dir, "ro") as db:
        plot.compare(db, "amount", A, B).savefig(os.path.join(DOCS, "compare_amount.png"), dpi=80)
        work = tempfile.mkdtemp(prefix="murv_pictures_")
        try:
            page = db.report(A, B, os.path.join(work, "report.html"))
            browser = shutil.which("chromium") or shutil.which("chromium-browser")
            if browser is None:
                sys.exit("chromium is needed for the screenshot of the report")
            subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            f"--user-data-dir={os.path.join(work, 'profile')}",
                            f"--screenshot={os.path.join(DOCS, 'drift_report.png')}", "--window-size=960,1250",
                            "file://" + page], check=True, capture_output=True, timeout=180)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("wrote docs/compare_amount.png and docs/drift_report.png")


if __name__ == "__main__":
    main(*sys.argv[1:])
