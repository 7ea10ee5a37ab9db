"""The murv command (also `python -m murv_engine`).

    murv DB "STATEMENT" [--format table|csv|json]   run one statement, print its table
    murv DB [--write]                               interactive shell
    murv ingest DB FILE [FILE ...] [--dimensions a,b] [...]
    murv report DB A B -o FILE [--variables a,b]
    murv merge TARGET SOURCE [SOURCE ...]

Databases are opened read-only unless --write is given (ingest always
writes, and creates the database when it does not exist). An error prints
one line, "murv: error: ...", on standard error, and the exit status is 1
(2 for a malformed command line).
"""

import argparse
import os
import shutil
import sys

from . import _core
from ._shell import FORMATS, Shell, one_line as _one_line, render as _render

__all__ = ["main"]


class UsageError(Exception):
    """A malformed command line (exit status 2)."""


class _Parser(argparse.ArgumentParser):
    # argparse prints the usage and exits; the command prints one line.
    def error(self, message):
        raise UsageError(message)


def _query_parser():
    p = _Parser(prog="murv", description="Query a murv_engine database, or open a shell on it.",
                epilog="Other commands: 'murv ingest DB FILE ...', 'murv report DB A B -o FILE', "
                       "'murv merge TARGET SOURCE ...' "
                       "(see 'murv ingest -h', 'murv report -h').")
    p.add_argument("db", help="database directory")
    p.add_argument("statement", nargs="?", help="statement to run; without it, an interactive shell opens")
    p.add_argument("--format", choices=FORMATS, default="table", help="output format (default: table)")
    p.add_argument("--write", action="store_true", help="open the database read-write (default: read-only)")
    return p


def _ingest_parser():
    p = _Parser(prog="murv ingest", description="Count CSV or JSON-lines files into a database "
                                                "(created when missing).")
    p.add_argument("db", help="database directory")
    p.add_argument("files", nargs="+", metavar="FILE", help="CSV (.csv) or JSON-lines (.json, .jsonl) file")
    p.add_argument("--dimensions", action="append", metavar="COLS",
                   help="columns that are dimensions, comma-separated (may be repeated)")
    p.add_argument("--date-columns", action="append", metavar="COLS",
                   help="columns that are date dimensions, comma-separated (may be repeated)")
    p.add_argument("--date-granularity", choices=("daily", "weekly", "monthly", "yearly"),
                   help="bucket of date dimensions (default: yearly)")
    p.add_argument("--max-categories", type=int, metavar="N",
                   help="at most this many distinct texts make a categorical variable (default: 50)")
    return p


def _report_parser():
    p = _Parser(prog="murv report", description="Write the HTML drift review of slice A against slice B.")
    p.add_argument("db", help="database directory")
    p.add_argument("a", help="slice A in statement form, e.g. time:2024-05 or region:EU/channel:web")
    p.add_argument("b", help="slice B in statement form")
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="HTML file to write")
    p.add_argument("--variables", action="append", metavar="NAMES",
                   help="variables to review, comma-separated (default: all with counts on both sides)")
    return p


def _names(values):
    """Comma-separated lists given once or more, flattened; None when absent."""
    if values is None:
        return None
    return [name.strip() for value in values for name in value.split(",") if name.strip()]




# --- commands ---

def _run_statement(args, out):
    mode = "rw" if args.write else "ro"
    with _core.MurvDB.open(args.db, mode) as db:
        result = db.query(args.statement)
    print(_render(result, args.format), file=out)
    return 0


def _run_ingest(args, out):
    options = {}
    if args.dimensions is not None:
        options["dimensions"] = _names(args.dimensions)
    if args.date_columns is not None:
        options["date_columns"] = _names(args.date_columns)
    if args.date_granularity is not None:
        options["date_granularity"] = args.date_granularity
    if args.max_categories is not None:
        options["max_categories"] = args.max_categories
    for path in args.files:
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no such file: {path}")
    created = not os.path.exists(args.db)
    counted = False
    try:
        with _core.MurvDB.create(args.db) as db:
            for path in args.files:
                report = db.ingest(path, **options)
                counted = True
                print(f"{path}: {report.processed_rows:,} rows counted, {report.skipped_rows:,} skipped, "
                      f"{report.distributions_updated:,} distribution updates", file=out)
    except BaseException:
        # A database this call created and never counted into is removed
        # again, so a failed first ingestion leaves nothing behind.
        if created and not counted:
            shutil.rmtree(args.db, ignore_errors=True)
        raise
    return 0


def _run_report(args, out):
    with _core.MurvDB.open(args.db, "ro") as db:
        db.report(args.a, args.b, args.output, variables=_names(args.variables))
    print(f"wrote {args.output}", file=out)
    return 0


def _run_shell(args, out):
    mode = "rw" if args.write else "ro"
    with _core.MurvDB.open(args.db, mode) as db:
        return Shell(db, args.db, args.write, args.format, out=out).run()


def main(argv=None):
    """Runs the command line; returns the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    out = sys.stdout
    try:
        if argv and argv[0] == "ingest":
            return _run_ingest(_ingest_parser().parse_args(argv[1:]), out)
        if argv and argv[0] == "report":
            return _run_report(_report_parser().parse_args(argv[1:]), out)
        if argv and argv[0] == "merge":
            from . import merge_cli
            return merge_cli.main(argv[1:])
        args = _query_parser().parse_args(argv)
        if args.statement is None:
            return _run_shell(args, out)
        return _run_statement(args, out)
    except UsageError as error:
        print(f"murv: error: {_one_line(error)} (murv -h for help)", file=sys.stderr)
        return 2
    except (_core.MurvError, OSError, ValueError, TypeError, ImportError) as error:
        print(f"murv: error: {_one_line(error)}", file=sys.stderr)
        return 1
    except Exception as error:  # anything else still ends in one line, named
        print(f"murv: error: {type(error).__name__}: {_one_line(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
