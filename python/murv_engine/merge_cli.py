"""``python -m murv_engine merge TARGET SOURCE...``: adds the counts of every
SOURCE database into TARGET (created when missing), one source at a time.

Each source is opened read-only and left unchanged; each merge is checked
whole before it changes anything and is flushed when it ends, so a failing
source leaves TARGET with the sources before it. Exit status 0 when every
source merged, 1 on the first failure, 2 for bad usage.
"""
import argparse
import os
import sys

from . import _core
from . import _scaleout


def _parser():
    p = argparse.ArgumentParser(prog="python -m murv_engine merge",
                                description="Add the counts of SOURCE databases into TARGET.")
    p.add_argument("target", metavar="TARGET", help="database to merge into (created when missing)")
    p.add_argument("sources", metavar="SOURCE", nargs="+", help="databases to read counts from")
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
    for source in args.sources:
        if not any(os.path.exists(os.path.join(source, f)) for f in ("CURRENT", "meta.edb")):
            print(f"merge: {source}: not a murv database", file=sys.stderr)
            return 1
    try:
        db = _scaleout.open_or_create(args.target)
    except _core.MurvError as e:
        print(f"merge: {args.target}: {e}", file=sys.stderr)
        return 1
    with db:
        for source in args.sources:
            try:
                r = db.merge(source)
            except _core.MurvError as e:
                print(f"merge: {source}: {e}", file=sys.stderr)
                return 1
            print(f"{source}: {r['distributions_created']} distributions created, "
                  f"{r['distributions_updated']} updated; {r['joints_created']} joints created, "
                  f"{r['joints_updated']} updated")
    return 0


if __name__ == "__main__":
    sys.exit(main())
