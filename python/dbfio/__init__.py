"""dBase tables (.dbf) straight into pandas and numpy, exactly.

read() gives a pandas DataFrame, iter_batches() the same in pieces,
read_columns() numpy arrays (and an Arrow stream) without pandas, info() what
`dbf info --json` says, write() a new dBase III table from a DataFrame by the
rules of `dbf import`. Records are decoded by the library's batch decoder in
C++, with the GIL released and on several threads where that pays.
"""

import collections.abc
import contextlib
import datetime
import decimal
import io
import json
import os
import shutil
import tempfile
import warnings

import numpy as np

from . import _dbfio
from ._errors import CODES, Error, InUse, InvalidValue, InvalidValueWarning, NotATable

__all__ = [
    "read",
    "read_columns",
    "iter_batches",
    "info",
    "write",
    "Columns",
    "Column",
    "Error",
    "NotATable",
    "InUse",
    "InvalidValue",
    "InvalidValueWarning",
]

_DELETED = {"skip": 0, "keep": 1, "only": 2}
_NO_SUCH_FIELD = CODES["ErrNoSuchField"]
__version__ = _dbfio.__version__


@contextlib.contextmanager
def _opened(source, encoding, memo):
    """The open table of a path or of a binary file-like object.

    A file-like table (and memo=) is copied into a private temporary folder,
    opened from there as a path would be, and the copies are removed as soon
    as the handles hold them: the library reads files, and its rules for a
    table and its memo file stay one implementation.
    """
    if encoding is not None and not isinstance(encoding, str):
        raise TypeError("encoding must be a code page name such as 'CP850'")
    if hasattr(source, "read"):
        folder = tempfile.mkdtemp(prefix="dbfio-")
        try:
            path = os.path.join(folder, "table.dbf")
            _copy_into(source, path)
            if memo is not None:
                _copy_memo(memo, folder)
            try:
                table = _dbfio.Table(path, encoding or "")
            except Error as error:
                # The message names the object, not the private copy.
                error.args = (str(error).replace(path, _name_of(source)),)
                error.text = error.args[0]
                raise
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    else:
        if memo is not None:
            raise TypeError("memo= goes with a file-like table; a path finds its memo file beside it")
        table = _dbfio.Table(os.fsdecode(os.fspath(source)), encoding or "")
    try:
        yield table
    finally:
        table.close()


def _copy_memo(memo, folder):
    """The memo file under both names a table looks for: .dbt (dBase) and .fpt (FoxPro)."""
    path = os.path.join(folder, "table.dbt")
    _copy_into(memo, path)
    os.link(path, os.path.join(folder, "table.fpt"))


def _name_of(source):
    name = getattr(source, "name", None)
    return name if isinstance(name, str) else f"<{type(source).__name__}>"


def _copy_into(source, path):
    with open(path, "wb") as out:
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                break
            if not isinstance(chunk, (bytes, bytearray, memoryview)):
                raise TypeError("a file-like table must be opened in binary mode")
            out.write(chunk)


def _request(table, columns, deleted, invalid, numbers, first=1, count=None):
    if deleted not in _DELETED:
        raise ValueError("deleted must be 'skip', 'keep' or 'only'")
    if invalid not in ("error", "null"):
        raise ValueError("invalid must be 'error' or 'null'")
    if numbers not in ("float", "decimal"):
        raise ValueError("numbers must be 'float' or 'decimal'")
    request = _dbfio.ReadRequest()
    request.fields = _field_indexes(table.fields, table.names(deleted == "keep"), columns)
    request.deleted = _DELETED[deleted]
    request.invalid_as_null = invalid == "null"
    request.decimal_numbers = numbers == "decimal"
    request.first = first
    request.count = table.records if count is None else count
    return request


def _field_indexes(fields, names, columns):
    """Field indexes in the order columns names them (all fields for None).

    A name is a column's name as read gives it (repeated field names made
    unique), matched exactly, then without regard to case.
    """
    if columns is None:
        return list(range(len(fields)))
    if isinstance(columns, (str, bytes)):
        raise TypeError("columns takes a list of field names")
    indexes = []
    for column in columns:
        if column in names:
            indexes.append(names.index(column))
            continue
        folded = [i for i, name in enumerate(names) if name.upper() == str(column).upper()]
        if not folded:
            raise Error(f"no field {column!r} in the table", _NO_SUCH_FIELD)
        indexes.append(folded[0])
    return indexes


def _warn_nulled(counts):
    nulled = [(name, n) for name, n in counts.items() if n]
    if nulled:
        total = sum(n for _, n in nulled)
        listed = ", ".join(f"{name} {n}" for name, n in nulled)
        noun = "invalid value" if total == 1 else "invalid values"
        warnings.warn(f"{total} {noun} read as null: {listed}", InvalidValueWarning, stacklevel=3)


def _series_values(entry):
    """The pandas array of one decoded column."""
    import pandas as pd

    shape, values, mask = entry[0], entry[1], entry[2]
    if shape == "int":
        return pd.arrays.IntegerArray(values, mask)
    if shape == "bool":
        if mask is None:
            return values
        return pd.arrays.BooleanArray(values, mask)
    if shape == "float":
        values[mask] = np.nan
        return values
    if shape in ("date", "timestamp"):
        values = values.view("datetime64[ns]")
        values[mask] = np.datetime64("NaT")
        return values
    # text, bytes, decimal, dateobject, timestampobject: objects with None for null
    return values


def _warn_renamed(renamed):
    if renamed:
        warnings.warn("field names repeat; read " + ", ".join(renamed), UserWarning, stacklevel=3)


def _frame(decoded, counts=None):
    import pandas as pd

    rows, decoded, _ = decoded
    names = [name for name, _ in decoded]
    arrays = {i: _series_values(entry) for i, (_, entry) in enumerate(decoded)}
    if counts is not None:
        for name, entry in decoded:
            counts[name] = counts.get(name, 0) + entry[3]
    frame = pd.DataFrame(arrays, index=pd.RangeIndex(rows), copy=False)
    frame.columns = pd.Index(names, dtype=object)
    return frame


def read(source, *, encoding=None, deleted="skip", invalid="error", columns=None,
         numbers="float", memo=None):
    """The table as a pandas DataFrame.

    source is a path or a binary file-like object (memo= then takes the memo
    file, also file-like). encoding names the code page when the table does
    not, or overrides it. deleted: "skip" leaves deleted records out, "keep"
    adds a boolean _deleted column, "only" reads only them. invalid: "error"
    raises InvalidValue at the first field holding no value, "null" reads it
    as null and warns with the count. columns selects and orders fields by
    name. numbers: "float" reads N fields with decimals as float64,
    "decimal" as exact decimal.Decimal.

    Types: N without decimals is Int64 (decimal.Decimal when a value does not
    fit 64 bits), N with decimals float64 or Decimal, D datetime64[ns]
    (datetime.date when a date lies beyond it), L boolean, C and M str. The
    rest of the family: I Int32, + Int64, B (a double) and O float64, Y as N
    with decimals, T and @ datetime64[ns] (datetime.datetime when a value
    lies beyond it), V str, binary values (Q, G, P, W, binary C, M and V, B
    memos, unknown types) bytes.
    """
    with _opened(source, encoding, memo) as table:
        decoded = table.read(_request(table, columns, deleted, invalid, numbers))
    _warn_renamed(decoded[2])
    counts = {}
    frame = _frame(decoded, counts)
    _warn_nulled(counts)
    return frame


def iter_batches(source, batch_size=65536, *, encoding=None, deleted="skip", invalid="error",
                 columns=None, numbers="float", memo=None):
    """DataFrames of at most batch_size rows, in record order; options as read().

    The table stays open while the generator runs; only one batch is held at
    a time. A table without rows gives one empty DataFrame. Each batch is typed by its own values (an Int64 column is Decimal
    in a batch where a value does not fit 64 bits).
    """
    if not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError("batch_size must be a positive integer")
    with _opened(source, encoding, memo) as table:
        counts = {}
        yielded = False
        first = 1
        while first <= table.records or not yielded:
            count = min(batch_size, table.records - first + 1)
            decoded = table.read(_request(table, columns, deleted, invalid, numbers, first, count))
            if not yielded:
                _warn_renamed(decoded[2])
            first += max(count, 1)
            frame = _frame(decoded, counts)
            # Batches left empty by deleted records are not given; a table
            # without rows gives one empty frame, so that its columns show.
            if len(frame) or (first > table.records and not yielded):
                yielded = True
                yield frame
        _warn_nulled(counts)


class Column:
    """One column of read_columns: values and the null mask (True: null).

    values: int64 (N without decimals, +), int32 (I), float64 (N with
    decimals, Y, B, O; NaN where null), object of decimal.Decimal
    (numbers="decimal", or integers beyond 64 bits), datetime64[D] (D; NaT
    where null), datetime64[ms] (T, @; NaT where null), bool (L), object of
    str (C, M, V; None where null), object of bytes (binary values). type,
    length and decimals are the field's.
    """

    __slots__ = ("name", "type", "length", "decimals", "values", "mask", "_exact", "_days",
                 "_shape")

    def __init__(self, name, field, values, mask, exact=None, days=None, shape=None):
        self.name = name
        self.type = field["type"] if field else "L"
        self.length = field["length"] if field else 1
        self.decimals = field["decimals"] if field else 0
        self.values = values
        self.mask = mask if mask is not None else np.zeros(len(values), dtype=bool)
        self._exact = exact
        self._days = days  # D: days since 1970; T, @: milliseconds since 1970
        self._shape = shape

    def __len__(self):
        return len(self.values)

    def __repr__(self):
        return f"Column({self.name!r}, {self.type}, {self.values.dtype}, {len(self)} rows)"


class Columns(collections.abc.Mapping):
    """The columns of a table by name, in field order: a read-only mapping of Column
    (collections.abc.Mapping: get, keys, values, items and == come with it).

    It also offers the Arrow PyCapsule interface (__arrow_c_stream__), so
    pyarrow.table(columns), polars.from_arrow and the like take it without a
    copy of the numbers.
    """

    def __init__(self, columns):
        self._columns = columns
        self._by_name = {}
        for column in columns:
            self._by_name.setdefault(column.name, column)

    def __getitem__(self, name):
        return self._by_name[name]

    def __iter__(self):
        return iter(column.name for column in self._columns)

    def __len__(self):
        return len(self._columns)

    def __contains__(self, name):
        return name in self._by_name

    @property
    def rows(self):
        return len(self._columns[0]) if self._columns else 0

    def __repr__(self):
        return f"Columns({list(self)}, {self.rows} rows)"

    def __arrow_c_stream__(self, requested_schema=None):
        from . import _arrow

        return _arrow.stream(self._columns)


def read_columns(source, *, encoding=None, deleted="skip", invalid="error", columns=None,
                 numbers="float", memo=None):
    """The table as numpy arrays, a Columns mapping; options as read(). No pandas needed."""
    with _opened(source, encoding, memo) as table:
        fields = table.fields
        request = _request(table, columns, deleted, invalid, numbers)
        request.exact_numbers = numbers == "float"
        _, decoded, renamed = table.read(request)
    _warn_renamed(renamed)
    counts = {}
    result = []
    chosen = [fields[i] for i in request.fields]
    if deleted == "keep":
        chosen.insert(0, None)
    for (name, entry), field in zip(decoded, chosen):
        shape, values, mask, nulled = entry[0], entry[1], entry[2], entry[3]
        counts[name] = nulled
        exact = days = None
        if shape == "float":
            values[mask] = np.nan
            exact = entry[4]
        elif shape in ("date", "dateobject"):
            days = entry[4]
            values = days.astype("datetime64[D]")
            values[mask] = np.datetime64("NaT")
        elif shape in ("timestamp", "timestampobject"):
            days = entry[4]
            values = days.astype("datetime64[ms]")
            values[mask] = np.datetime64("NaT")
        result.append(Column(name, field, values, mask, exact, days, shape))
    _warn_nulled(counts)
    return Columns(result)


def info(source, *, encoding=None, memo=None):
    """What `dbf info --json` says of the table, as a dict (the command's own code)."""
    if hasattr(source, "read"):
        folder = tempfile.mkdtemp(prefix="dbfio-")
        try:
            path = os.path.join(folder, "table.dbf")
            _copy_into(source, path)
            if memo is not None:
                _copy_memo(memo, folder)
            described = json.loads(_dbfio.info_json(path, encoding or ""))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        described["file"] = getattr(source, "name", None)
        return described
    if memo is not None:
        raise TypeError("memo= goes with a file-like table; a path finds its memo file beside it")
    return json.loads(_dbfio.info_json(os.fsdecode(os.fspath(source)), encoding or ""))


from ._write import write  # noqa: E402  (needs the names above)
