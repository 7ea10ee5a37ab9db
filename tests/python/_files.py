"""Small helpers the tests share: writing an input file, reading the
Samples row of a statement's answer."""


def write(path, text):
    """Writes `text` to `path` as it is (no newline translation); returns the path as str."""
    with open(path, "w", newline="") as f:
        f.write(text)
    return str(path)


def samples(db, statement):
    """The Samples row of the statement's answer, as an int."""
    for row in db.query(statement).rows:
        if row[0] == "Samples":
            return int(row[1])
    raise AssertionError("no Samples row")
