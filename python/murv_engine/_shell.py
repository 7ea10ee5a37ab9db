"""The interactive shell of the murv command: statements end with ';' and
may span lines; lines starting with '.' are commands when no statement is
pending. On a terminal it prompts and keeps a readline history; from a
pipe it reads the statements silently."""

import os
import sys

from . import _core

FORMATS = ("table", "csv", "json")
HISTORY_FILE = "~/.murv_history"
HISTORY_LENGTH = 1000

SHELL_HELP = """\
Statements end with ';' and may span several lines, e.g.
  COMPARE amount BETWEEN time:2024-05 AND time:2024-06;
Commands:
  .help             this text
  .schema           variables, dimensions and joints
  .format [FORMAT]  show or set the output format (table, csv, json)
  .quit             leave (also .exit or Ctrl-D)
Ctrl-C drops the statement being typed."""


def render(result, fmt):
    """A result as the shell and the command print it."""
    if fmt == "csv":
        return result.to_csv().rstrip("\n")
    if fmt == "json":
        return result.to_json()
    return repr(result).rstrip("\n")


def one_line(error):
    """An error's text on one line."""
    text = str(error) or type(error).__name__
    return " ".join(text.split())


class Shell:
    """The interactive shell: statements end with ';' and may span lines;
    lines starting with '.' are commands when no statement is pending."""

    def __init__(self, db, path, writable, fmt, stdin=None, out=None, err=None):
        self.db = db
        self.path = path
        self.writable = writable
        self.format = fmt
        self.stdin = stdin or sys.stdin
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.interactive = self.stdin.isatty()

    def run(self):
        history = self._start_history()
        if self.interactive:
            mode = "read-write" if self.writable else "read-only"
            print(f"murv shell on {self.path} ({mode}). End statements with ';'. .help for help.", file=self.out)
        pending = []
        try:
            while True:
                try:
                    line = self._read("murv> " if not pending else "  ...> ")
                except KeyboardInterrupt:
                    pending = []
                    print(file=self.out)
                    continue
                if line is None:
                    if pending:
                        self._execute(" ".join(pending))
                    break
                stripped = line.strip()
                if not pending and stripped.startswith("."):
                    if not self._command(stripped):
                        break
                    continue
                if stripped:
                    pending.append(stripped)
                if stripped.endswith(";"):
                    self._execute(" ".join(pending))
                    pending = []
        finally:
            self._save_history(history)
        return 0

    def _read(self, prompt):
        if self.interactive:
            try:
                return input(prompt)
            except EOFError:
                print(file=self.out)
                return None
        line = self.stdin.readline()
        return None if line == "" else line.rstrip("\n")

    def _execute(self, statement):
        text = statement.rstrip().rstrip(";").strip()
        if not text:
            return
        try:
            result = self.db.query(text)
        except _core.MurvError as error:
            print(f"error: {one_line(error)}", file=self.err)
            return
        print(render(result, self.format), file=self.out)

    def _command(self, line):
        """Runs a dot command; False to leave the shell."""
        word, _, rest = line.partition(" ")
        rest = rest.strip()
        if word in (".quit", ".exit"):
            return False
        if word == ".help":
            print(SHELL_HELP, file=self.out)
        elif word == ".schema":
            print(render(self.db.query("SCHEMA"), self.format), file=self.out)
        elif word == ".format":
            if not rest:
                print(self.format, file=self.out)
            elif rest in FORMATS:
                self.format = rest
            else:
                print(f"error: unknown format '{rest}'; use table, csv or json", file=self.err)
        else:
            print(f"error: unknown command '{word}'; .help lists the commands", file=self.err)
        return True

    def _start_history(self):
        if not self.interactive:
            return None
        try:
            import readline
        except ImportError:
            return None
        path = os.path.expanduser(HISTORY_FILE)
        try:
            readline.read_history_file(path)
        except OSError:
            pass
        readline.set_history_length(HISTORY_LENGTH)
        return readline, path

    @staticmethod
    def _save_history(history):
        if history is None:
            return
        readline, path = history
        try:
            readline.write_history_file(path)
        except OSError:
            pass  # a history that cannot be saved does not fail the session
