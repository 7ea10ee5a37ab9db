"""Typed forms of a QueryResult: its text cells read back as numbers.

Cells are written by the engine as plain decimals ("0.012345", "-0.0000",
"+0.0312"), p-values in short form ("0.0312", "4.5e-07"), whole numbers
("1200"), "NaN", "inf" / "-inf" / "+inf", or as text. A number may carry
the unit " bits" (entropies) or TRACK's marker " ← shift"; both are
dropped when the column is read as numbers.

A column becomes numeric when every cell that is not missing reads as a
number; "N/A", the empty cell and the dash of a matrix diagonal are missing
(null). A numeric column is int64 when every value is a whole number
written without a point that fits 64 signed bits, uint64 when such values
only overflow the signed range, and float64 otherwise. Every other column
stays text: labels (whole numbers with leading zeros such as "007" too),
and cells that mix numbers with words ("1200 vs 1300", "25.0%",
"contrib=0.0544").
"""

import re

__all__ = ["column_types", "typed_columns", "typed_dicts", "to_arrow", "to_pandas"]

_MISSING = frozenset(["N/A", "", "—"])
# As the engine writes numbers: no leading zeros, digits on both sides of a
# point, an exponent only in p-values ("1.23e-05"). "007" or "2024-05" are
# labels, not numbers.
_INTEGER = re.compile(r"[+-]?(?:0|[1-9][0-9]*)\Z")
_DECIMAL = re.compile(r"[+-]?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\Z")
_SPECIAL = {"NaN": float("nan"), "inf": float("inf"), "+inf": float("inf"), "-inf": float("-inf")}

_INT64 = (-(1 << 63), (1 << 63) - 1)
_UINT64_MAX = (1 << 64) - 1


_SUFFIXES = (" bits", " \u2190 shift")
# TRACK marks a step that shifts as "0.1092 ← shift to 2024-03"; PAIRWISE
# writes sample counts as "n=360".
_SHIFT_MARK = " \u2190 shift to "
_SAMPLES_PREFIX = "n="


def _number_text(cell):
    """The cell without a unit or marker that may go with a number."""
    at = cell.find(_SHIFT_MARK)
    if at > 0:
        return cell[:at]
    if cell.startswith(_SAMPLES_PREFIX):
        return cell[len(_SAMPLES_PREFIX):]
    for suffix in _SUFFIXES:
        if cell.endswith(suffix):
            return cell[:-len(suffix)]
    return cell


def _column_type(cells):
    """'int64', 'uint64', 'float64' or 'string' for one column's cells."""
    present = [_number_text(c) for c in cells if c not in _MISSING]
    if not present:
        return "string"
    if all(_INTEGER.match(c) for c in present):
        values = [int(c) for c in present]
        if all(_INT64[0] <= v <= _INT64[1] for v in values):
            return "int64"
        if all(0 <= v <= _UINT64_MAX for v in values):
            return "uint64"
        return "float64"
    if all(c in _SPECIAL or _DECIMAL.match(c) for c in present):
        return "float64"
    return "string"


def _convert(cell, kind):
    if kind == "string":
        return cell
    if cell in _MISSING:
        return None
    cell = _number_text(cell)
    if kind == "float64":
        return _SPECIAL[cell] if cell in _SPECIAL else float(cell)
    return int(cell)


def _columns(result):
    """The header and the cells of each column; short rows lack cells, which
    count as missing."""
    header = result.header
    rows = result.rows
    columns = [[row[i] if i < len(row) else "" for row in rows] for i in range(len(header))]
    return header, columns


def column_types(result):
    """The type name of each column ('int64', 'uint64', 'float64', 'string')."""
    _, columns = _columns(result)
    return [_column_type(cells) for cells in columns]


def typed_columns(result):
    """(header, types, values per column) with cells converted."""
    header, columns = _columns(result)
    types = [_column_type(cells) for cells in columns]
    values = [[_convert(c, kind) for c in cells] for cells, kind in zip(columns, types)]
    return header, types, values


def typed_dicts(result):
    """One dict per row like QueryResult.to_dicts(), with int, float or None
    instead of the text of numeric columns."""
    header, types, values = typed_columns(result)
    out = []
    for r, row in enumerate(result.rows):
        record = {}
        for i, _ in enumerate(row[:len(header)]):
            record[header[i]] = values[i][r]
        out.append(record)
    return out


def _require(module, what):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(
            f"QueryResult.{what}() needs {module}; install it with: pip install murv_engine[arrow]"
        ) from None


def to_arrow(result):
    """A pyarrow.Table with one typed column per result column, named as in
    the header."""
    pa = _require("pyarrow", "to_arrow")
    header, types, values = typed_columns(result)
    arrow_types = {"int64": pa.int64(), "uint64": pa.uint64(), "float64": pa.float64(), "string": pa.string()}
    arrays = [pa.array(v, type=arrow_types[t]) for v, t in zip(values, types)]
    return pa.table(arrays, names=list(header))


def to_pandas(result):
    """A pandas.DataFrame with one typed column per result column: float64
    (NaN for missing), Int64 / UInt64 (nullable) for whole numbers, object
    columns of str for text."""
    pd = _require("pandas", "to_pandas")
    header, types, values = typed_columns(result)
    data = {}
    for name, kind, column in zip(range(len(header)), types, values):
        if kind == "float64":
            data[name] = pd.Series([float("nan") if v is None else v for v in column], dtype="float64")
        elif kind == "int64":
            data[name] = pd.Series(column, dtype="Int64" if None in column else "int64")
        elif kind == "uint64":
            data[name] = pd.Series(column, dtype="UInt64" if None in column else "uint64")
        else:
            data[name] = pd.Series(column, dtype="object")
    frame = pd.DataFrame(data, columns=list(range(len(header))))
    # The header as it is, repeated or empty names included.
    frame.columns = list(header)
    return frame
