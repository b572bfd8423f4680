"""write(): a DataFrame into a new dBase III table by the rules of `dbf import`.

The frame becomes the CSV text the command's import reads, and the command's
import (in-process, through the extension) creates the table: every value is
stored exactly or the whole write is refused, and the target is written under
a temporary name and renamed into place only when every value went in.
"""

from __future__ import annotations

import datetime
import decimal
import math
import os
import re
from typing import TYPE_CHECKING, Optional, Union

import numpy as np

from . import _dbfio
from ._errors import CODES, Error, class_of, with_filename

if TYPE_CHECKING:
    import pandas

_BAD_FIELD = CODES["ErrBadField"]
_WRONG_TYPE = CODES["ErrWrongType"]
_TOO_LARGE = CODES["ErrValueTooLarge"]
_NUMBER_WIDTH = 20  # float64 columns become N(20,k)
_TEXT_MOST = 254  # longer text goes into a memo field


def _fail(code, message):
    raise Error(message, code)


def _float_text(value):
    """The shortest decimal that reads back as the double, written out without exponent."""
    text = repr(float(value))
    return text if "e" not in text else format(decimal.Decimal(text), "f")


def _decimals_of(text):
    point = text.find(".")
    return 0 if point < 0 else len(text) - point - 1


def _is_null(value):
    if value is None:
        return True
    try:
        import pandas as pd

        if value is pd.NA or value is pd.NaT:
            return True
    except ImportError:
        pass
    if isinstance(value, float) and math.isnan(value):
        return True
    if isinstance(value, np.datetime64) and np.isnat(value):
        return True
    return False


def _date_text(value, name):
    if isinstance(value, np.datetime64):
        value = value.astype("datetime64[ns]").item()
        if isinstance(value, int):  # nanoseconds beyond datetime's reach
            value = datetime.datetime(1970, 1, 1) + datetime.timedelta(microseconds=value // 1000)
    if hasattr(value, "to_pydatetime"):
        value = value.to_pydatetime()
    if isinstance(value, datetime.datetime):
        if value.time() != datetime.time(0) or value.tzinfo is not None:
            _fail(_WRONG_TYPE, f"column {name}: {value} has a time of day, a D field holds dates")
        value = value.date()
    if not isinstance(value, datetime.date):
        _fail(_WRONG_TYPE, f"column {name}: {value!r} is not a date")
    return value.isoformat()


def _number_text(value, name):
    if isinstance(value, (bool, np.bool_)):
        _fail(_WRONG_TYPE, f"column {name}: {value!r} is not a number")
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            _fail(_WRONG_TYPE, f"column {name}: {value} is not a number a field can hold")
        return format(value, "f")
    if isinstance(value, (float, np.floating)):
        if not math.isfinite(value):
            _fail(_WRONG_TYPE, f"column {name}: {value} is not a number a field can hold")
        return _float_text(value)
    _fail(_WRONG_TYPE, f"column {name}: {value!r} is not a number")


def _texts(series, kind, name):
    """Each value as the CSV field import reads for a field of kind; None for null."""
    import pandas as pd

    nulls = pd.isna(series).to_numpy()
    if kind == "D" and pd.api.types.is_datetime64_dtype(series.dtype):
        return _datetime64_texts(series.to_numpy("datetime64[ns]"), nulls, name)
    out = []
    values = series.tolist() if kind != "D" else list(series.array)
    for value, null in zip(values, nulls):
        if null:
            out.append(None)
        elif kind in "CM":
            if not isinstance(value, str):
                _fail(_WRONG_TYPE, f"column {name}: {value!r} is not text")
            out.append(value)
        elif kind == "N":
            out.append(_number_text(value, name))
        elif kind == "D":
            out.append(_date_text(value, name))
        elif kind == "L":
            if not isinstance(value, (bool, np.bool_)):
                _fail(_WRONG_TYPE, f"column {name}: {value!r} is not a logical")
            out.append("T" if value else "F")
        else:
            _fail(_WRONG_TYPE, f"column {name}: type {kind} cannot be written")
    return out


def _datetime64_texts(values, nulls, name):
    """A datetime64 column's dates as YYYY-MM-DD, all at once; refused where a time of day stands."""
    nanoseconds = values.view(np.int64)
    timed = (nanoseconds % (86400 * 10**9) != 0) & ~nulls
    if timed.any():
        value = values[timed.argmax()]
        _fail(_WRONG_TYPE, f"column {name}: {value} has a time of day, a D field holds dates")
    texts = np.datetime_as_string(values.astype("datetime64[D]")).tolist()
    return [None if null else text for text, null in zip(texts, nulls)]


def _encoded_length(text, encoding):
    try:
        return len(text.encode(encoding or "ascii"))
    except (LookupError, UnicodeEncodeError):
        # import refuses it with the library's reason, or the page is one
        # Python does not know: UTF-8 is the longest a character needs here.
        return len(text.encode("utf-8", "surrogatepass"))


def _inferred(series, name, encoding):
    """The field (type, length, decimals) and the texts of one column."""
    import pandas as pd
    from pandas.api import types

    dtype = series.dtype
    if types.is_bool_dtype(dtype):
        kind = "L"
    elif types.is_integer_dtype(dtype):
        kind = "N"
    elif types.is_float_dtype(dtype):
        kind = "F"
    elif types.is_datetime64_any_dtype(dtype):
        kind = "D"
    else:
        present = [v for v, null in zip(series.tolist(), pd.isna(series).to_numpy()) if not null]
        if all(isinstance(v, str) for v in present):
            kind = "C"
        elif all(isinstance(v, (bool, np.bool_)) for v in present):
            kind = "L"
        elif all(isinstance(v, datetime.date) for v in present):
            kind = "D"
        elif all(isinstance(v, (int, np.integer, decimal.Decimal)) and not isinstance(v, bool)
                 for v in present):
            kind = "X"  # exact numbers: as many decimals as they hold
        else:
            _fail(_WRONG_TYPE, f"column {name}: values of mixed or unknown types ({dtype})")
    if kind == "F":
        texts = _texts(series, "N", name)
        decimals = max((_decimals_of(t) for t in texts if t is not None), default=0)
        width = max((len(t) for t in texts if t is not None), default=1)
        # Every value is written with the same decimals: the widest integer
        # part plus the point and the decimals must fit N(20,k).
        integer = max((len(t.split(".")[0]) for t in texts if t is not None), default=1)
        width = integer + (decimals + 1 if decimals else 0)
        if width > _NUMBER_WIDTH or (decimals and decimals + 2 > _NUMBER_WIDTH):
            _fail(_TOO_LARGE, f"column {name}: its values need {width} digits and "
                              f"{decimals} decimals, more than N({_NUMBER_WIDTH},k) holds")
        return ("N", _NUMBER_WIDTH, decimals), texts
    if kind in ("N", "X"):
        texts = _texts(series, "N", name)
        decimals = max((_decimals_of(t) for t in texts if t is not None), default=0)
        integer = max((len(t.split(".")[0]) for t in texts if t is not None), default=1)
        width = max(1, integer + (decimals + 1 if decimals else 0))
        if decimals and decimals + 2 > width:
            width = decimals + 2
        return ("N", width, decimals), texts
    if kind == "C":
        texts = _texts(series, "C", name)
        longest = max((_encoded_length(t, encoding) for t in texts if t is not None), default=1)
        if longest > _TEXT_MOST:
            return ("M", 10, 0), texts
        return ("C", max(longest, 1), 0), texts
    return (kind, 8 if kind == "D" else 1, 0), _texts(series, kind, name)


def _schema_text(fields):
    parts = []
    for name, (kind, length, decimals) in fields:
        if kind == "N":
            parts.append(f"{name} N({length},{decimals})")
        elif kind == "C":
            parts.append(f"{name} C({length})")
        else:
            parts.append(f"{name} {kind}")
    return ", ".join(parts)


def _csv_field(text, kind):
    if text is None:
        return ""
    if kind in "CM":
        return '"' + text.replace('"', '""') + '"'
    return text


def write(df: "pandas.DataFrame", path: Union[str, bytes, "os.PathLike[str]"], *,
          schema: Optional[str] = None, encoding: Optional[str] = None) -> None:
    """Creates the dBase III table path (and its memo file) from the DataFrame.

    Without schema the fields come from the dtypes: text -> C of the longest
    value (M beyond 254 bytes), integers -> N(n,0), float64 -> N(20,k) with
    the fewest decimals that give every value back, datetime64 -> D (dates
    without a time of day), boolean -> L. schema takes the command's schema
    text ("NAME C(30), AMOUNT N(14,2), BORN D"); its fields name the frame's
    columns. encoding names the code page to write. Values are stored exactly
    or the write is refused (Error) and path is left as it was: a missing
    folder raises FileNotFound, a folder at path IsADirectory, a place that
    may not be written PermissionDenied (Python's FileNotFoundError,
    IsADirectoryError and PermissionError too).
    """
    import pandas as pd

    if not isinstance(df, pd.DataFrame):
        raise TypeError("write takes a pandas DataFrame")
    names = [str(c) for c in df.columns]
    if schema is None:
        fields = []
        texts = []
        for position, name in enumerate(names):
            field, column = _inferred(df.iloc[:, position], name, encoding)
            fields.append((name, field))
            texts.append(column)
        schema = _schema_text(fields)
        _dbfio.parse_schema(schema)  # a name the format cannot hold is refused here
        kinds = [field[0] for _, field in fields]
        header = names
    else:
        parsed = _dbfio.parse_schema(schema)
        kinds = []
        texts = []
        header = []
        for field_name, kind, _, _ in parsed:
            matches = [i for i, n in enumerate(names) if n == field_name]
            if not matches:
                matches = [i for i, n in enumerate(names) if n.upper() == field_name.upper()]
            if not matches:
                _fail(_BAD_FIELD, f"schema: field {field_name} names no column of the DataFrame")
            kinds.append(kind)
            texts.append(_texts(df.iloc[:, matches[0]], kind, field_name))
            header.append(field_name)
    lines = [",".join(header)]
    quoted = [[_csv_field(t, kind) for t in column] for column, kind in zip(texts, kinds)]
    lines.extend(",".join(row) for row in zip(*quoted))
    csv = "\n".join(lines) + "\n"
    target = os.fsdecode(os.fspath(path))
    try:
        _dbfio.import_csv(schema, encoding or "", target, csv)
    except Error as error:
        raise _import_error(_in_frame_terms(str(error), lines, df.index), error.code,
                            target) from None


def _import_error(message, code, path):
    """import's failure as its exception.

    import gives no status code for a file it cannot create or replace, only
    its message ("out.dbf: cannot create: access denied"), which ends with
    the file layer's text of the code: the code is taken back from that text,
    for the codes whose exceptions are Python's file-system ones too.
    """
    text = message.rsplit(": ", 1)[-1]
    for number in CODES.values():
        cls = class_of(number)
        if issubclass(cls, OSError) and _dbfio.status_text(number) == text:
            return with_filename(cls(message, number), path)
    return Error(message, code)


def _in_frame_terms(message, lines, index):
    """import's message with the CSV line it names as the row's label, the option as encoding=."""
    message = message.replace("name one with --encoding", "name one with encoding=")
    found = re.match(r"the DataFrame, line (\d+)", message)
    if not found:
        return message
    line = int(found.group(1))
    start = 1  # the header is line 1; a text may hold line ends
    for row, text in enumerate(lines):
        if start == line and row > 0:
            return f"row {index[row - 1]!r}" + message[found.end():]
        start += text.count("\n") + 1
    return message
