"""dBase tables (.dbf) straight into pandas and numpy, exactly.

read() gives a pandas DataFrame, iter_batches() the same in pieces,
read_columns() numpy arrays (and an Arrow stream) without pandas, info() what
`dbf info --json` says, write() a new dBase III table from a DataFrame by the
rules of `dbf import`. Records are decoded by the library's batch decoder in
C++, with the GIL released and on several threads where that pays.
"""

from __future__ import annotations

import collections.abc
import contextlib
import json
import os
import shutil
import tempfile
import warnings
from typing import (TYPE_CHECKING, Any, BinaryIO, Dict, Iterable, Iterator, List, Optional,
                    Sequence, Union)

import numpy as np

from . import _dbfio
from ._errors import (CODES, Error, FileNotFound, InUse, InvalidValue, InvalidValueWarning,
                      IsADirectory, NotATable, PermissionDenied, with_filename)

if TYPE_CHECKING:
    import pandas

#: A table: a path, or a binary file-like object (read from its start).
Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", BinaryIO]

__all__ = [
    "read",
    "read_columns",
    "iter_batches",
    "info",
    "write",
    "Chunks",
    "Columns",
    "Column",
    "Error",
    "NotATable",
    "InUse",
    "InvalidValue",
    "FileNotFound",
    "IsADirectory",
    "PermissionDenied",
    "InvalidValueWarning",
]

_DELETED = {"skip": 0, "keep": 1, "only": 2}
_NO_SUCH_FIELD = CODES["ErrNoSuchField"]
# Records whose deleted flags are read at a time when rows are counted to
# find where skiprows= and nrows= fall.
_FLAG_BLOCK = 1 << 16
__version__: str = _dbfio.__version__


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
        path = os.fsdecode(os.fspath(source))
        try:
            table = _dbfio.Table(path, encoding or "")
        except Error as error:
            with_filename(error, path)
            raise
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
    """The extension's request for records first..first+count-1 (all when count is None)."""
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


def _warn_nulled(counts, stacklevel=3):
    nulled = [(name, n) for name, n in counts.items() if n]
    if nulled:
        total = sum(n for _, n in nulled)
        listed = ", ".join(f"{name} {n}" for name, n in nulled)
        noun = "invalid value" if total == 1 else "invalid values"
        warnings.warn(f"{total} {noun} read as null: {listed}", InvalidValueWarning,
                      stacklevel=stacklevel)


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


def _warn_renamed(renamed, stacklevel=3):
    if renamed:
        warnings.warn("field names repeat; read " + ", ".join(renamed), UserWarning,
                      stacklevel=stacklevel)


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


def _selected(columns, usecols):
    """columns=, or usecols=, its pandas name: one of them."""
    if usecols is None:
        return columns
    if columns is not None:
        raise TypeError("give columns= or usecols=, not both")
    return usecols


def _rows_asked(nrows, skiprows):
    """(rows skipped first, rows wanted or None, sorted positions to leave out)."""
    if nrows is not None and (not isinstance(nrows, (int, np.integer)) or isinstance(nrows, bool)
                              or nrows < 0):
        raise ValueError("nrows must be a non-negative integer")
    nrows = None if nrows is None else int(nrows)  # numpy's integers too
    if skiprows is None:
        return 0, nrows, None
    if isinstance(skiprows, (int, np.integer)) and not isinstance(skiprows, bool):
        if skiprows < 0:
            raise ValueError("skiprows must be a non-negative integer or a list of row positions")
        return int(skiprows), nrows, None
    if isinstance(skiprows, (str, bytes)) or not isinstance(skiprows, collections.abc.Iterable):
        raise TypeError("skiprows takes a number of rows or a list of row positions")
    positions = np.unique(np.asarray(list(skiprows), dtype=np.int64))
    if len(positions) and positions[0] < 0:
        raise ValueError("skiprows: row positions count from 0")
    return 0, nrows, positions


def _deleted_flags(table, first, count):
    """The deleted flags of records first..first+count-1: no field is decoded."""
    request = _dbfio.ReadRequest()
    request.fields = []
    request.deleted = _DELETED["keep"]
    request.first = first
    request.count = count
    return table.read(request)[1][0][1][1]


def _record_of_row(table, deleted, row):
    """The record number (from 1) that gives row `row` (from 0) of what read() gives
    with deleted=, or one past the last record when there are not that many rows.

    Only the flags up to that record are read: a few rows of a large table
    cost as little as they do with deleted="keep".
    """
    if deleted == "keep":
        return min(row, table.records) + 1
    first, seen = 1, 0
    while first <= table.records:
        count = min(_FLAG_BLOCK, table.records - first + 1)
        flags = _deleted_flags(table, first, count)
        rows = np.flatnonzero(flags if deleted == "only" else ~flags)
        if seen + len(rows) > row:
            return first + int(rows[row - seen])
        seen += len(rows)
        first += count
    return table.records + 1


def _rows_to_read(skip, nrows, dropped):
    """How many rows from row skip on give nrows once those dropped are left out (None: all)."""
    if nrows is None or dropped is None:
        return nrows
    wanted = nrows
    while True:
        more = nrows + int(np.searchsorted(dropped, skip + wanted))
        if more == wanted:
            return wanted
        wanted = more


def _without(frame, dropped, row):
    """frame (rows row.. of the whole) without the rows whose positions dropped holds."""
    if dropped is None or not len(frame):
        return frame
    inside = dropped[(dropped >= row) & (dropped < row + len(frame))] - row
    if not len(inside):
        return frame
    keep = np.ones(len(frame), dtype=bool)
    keep[inside] = False
    return frame.iloc[keep]


def _pieces(table, request_of, counts, size, skip, nrows, dropped, whole, depth):
    """DataFrames of the rows asked for, in record order, read at most size records at a time.

    Each piece's index counts from 0. With whole, as many records are read at
    once as could be needed. No record after the last row asked for is
    decoded, and the records before row skip only for their deleted flags, so
    that a failure is the one a whole read would meet first among the rows
    given. depth: the frames between this one and the caller the warnings name.
    """
    # Row 0 is at or after record 1 whatever deleted= says: no flags to read.
    first = _record_of_row(table, request_of.deleted, skip) if skip else 1
    to_read = _rows_to_read(skip, nrows, dropped)
    row = skip  # the position, among read()'s rows, of the next row read
    left = nrows
    warned = False
    while True:
        take = table.records - first + 1
        if not whole:
            take = min(take, size)
        if to_read is not None:
            # Each record gives at most one row.
            take = min(take, to_read - (row - skip))
        decoded = table.read(request_of(first, take))
        if not warned:
            _warn_renamed(decoded[2], stacklevel=depth + 3)
            warned = True
        frame = _frame(decoded, counts)
        read_rows = len(frame)
        frame = _without(frame, dropped, row)
        row += read_rows
        if left is not None:
            if len(frame) > left:
                frame = frame.iloc[:left]
            left -= len(frame)
        if len(frame) != read_rows:
            frame = frame.reset_index(drop=True)
        first += take
        yield frame
        if first > table.records or left == 0 or (to_read is not None and row - skip >= to_read):
            return


class _Requests:
    """The extension's requests for spans of records, the options fixed (and checked at once)."""

    def __init__(self, table, columns, deleted, invalid, numbers):
        self.options = (table, columns, deleted, invalid, numbers)
        self.deleted = deleted
        _request(*self.options)

    def __call__(self, first, count):
        return _request(*self.options, first, count)


def _open_now(source, encoding, memo, columns, deleted, invalid, numbers):
    """(the exit stack that closes it, the open table, its requests) for a generator:
    a missing file or a wrong option is refused at the call, not at the first item."""
    stack = contextlib.ExitStack()
    try:
        table = stack.enter_context(_opened(source, encoding, memo))
        requests = _Requests(table, columns, deleted, invalid, numbers)
    except BaseException:
        stack.close()
        raise
    return stack, table, requests


def read(source: Source, *, encoding: Optional[str] = None, deleted: str = "skip",
         invalid: str = "error", columns: Optional[Sequence[str]] = None,
         numbers: str = "float", memo: Optional[BinaryIO] = None,
         usecols: Optional[Sequence[str]] = None, nrows: Optional[int] = None,
         skiprows: Union[int, Iterable[int], None] = None,
         chunksize: Optional[int] = None) -> Union["pandas.DataFrame", "Chunks"]:
    """The table as a pandas DataFrame.

    source is a path or a binary file-like object (memo= then takes the memo
    file, also file-like). encoding names the code page when the table does
    not, or overrides it. deleted: "skip" leaves deleted records out, "keep"
    adds a boolean _deleted column, "only" reads only them. invalid: "error"
    raises InvalidValue at the first field holding no value, "null" reads it
    as null and warns with the count. columns selects and orders fields by
    name. numbers: "float" reads N fields with decimals as float64,
    "decimal" as exact decimal.Decimal.

    As pandas' readers: usecols is columns under pandas' name (the frame's
    columns in the list's order). skiprows=n leaves out the first n rows (of
    those deleted= gives), skiprows=[...] the rows at those positions (from
    0; a table has no header line); nrows reads at most that many rows after
    them; only the records needed are read. chunksize=n gives, in place of a
    DataFrame, Chunks: an iterator (and context manager) of DataFrames of n
    rows each (the last may have fewer), indexed on from the one before.

    Types: N without decimals is Int64 (decimal.Decimal when a value does not
    fit 64 bits), N with decimals float64 or Decimal, D datetime64[ns]
    (datetime.date when a date lies beyond it), L boolean, C and M str. The
    rest of the family: I Int32, + Int64, B (a double) and O float64, Y as N
    with decimals, T and @ datetime64[ns] (datetime.datetime when a value
    lies beyond it), V str, binary values (Q, G, P, W, binary C, M and V, B
    memos, unknown types) bytes.
    """
    columns = _selected(columns, usecols)
    skip, nrows, dropped = _rows_asked(nrows, skiprows)
    if chunksize is not None:
        _check_size("chunksize", chunksize)
        stack, table, requests = _open_now(source, encoding, memo, columns, deleted, invalid,
                                           numbers)
        return Chunks(_chunks(stack, table, requests, chunksize, skip, nrows, dropped), stack)
    import pandas as pd

    with _opened(source, encoding, memo) as table:
        requests = _Requests(table, columns, deleted, invalid, numbers)
        counts = {}
        frames = list(_pieces(table, requests, counts, table.records, skip, nrows, dropped,
                              whole=True, depth=1))
    _warn_nulled(counts)
    if len(frames) == 1:
        return frames[0]
    return pd.concat(frames, ignore_index=True)


def _check_size(name, size):
    if not isinstance(size, (int, np.integer)) or isinstance(size, bool) or size < 1:
        raise ValueError(f"{name} must be a positive integer")


def _chunks(stack, table, requests, size, skip, nrows, dropped):
    """DataFrames of exactly size rows (the last fewer), indexed on as pandas' chunks are."""
    import pandas as pd

    with stack:
        counts = {}
        held, rows, start = [], 0, 0
        for piece in _pieces(table, requests, counts, size, skip, nrows, dropped, whole=False,
                             depth=2):
            held.append(piece)
            rows += len(piece)
            while rows >= size:
                joined = held[0] if len(held) == 1 else pd.concat(held, ignore_index=True)
                chunk, rest = joined.iloc[:size], joined.iloc[size:]
                chunk.index = pd.RangeIndex(start, start + size)
                start += size
                yield chunk
                held, rows = ([rest.reset_index(drop=True)] if len(rest) else []), len(rest)
        if rows or start == 0:
            # A table without the rows asked for gives one empty chunk, so that its columns show.
            joined = held[0] if len(held) == 1 else pd.concat(held, ignore_index=True)
            joined.index = pd.RangeIndex(start, start + rows)
            yield joined
        _warn_nulled(counts, stacklevel=4)


class Chunks:
    """What read(..., chunksize=n) gives: DataFrames of n rows, as pandas' chunked readers do.

    Iterate over it, or use it as a context manager that closes the table at
    the end of the block; the table stays open until the last chunk is taken
    or close() is called. get_chunk() gives the next chunk.
    """

    def __init__(self, frames: Iterator["pandas.DataFrame"], stack: contextlib.ExitStack) -> None:
        self._frames = frames
        self._stack = stack

    def __iter__(self) -> "Chunks":
        return self

    def __next__(self) -> "pandas.DataFrame":
        return next(self._frames)

    def get_chunk(self) -> "pandas.DataFrame":
        """The next chunk (StopIteration after the last)."""
        return next(self._frames)

    def close(self) -> None:
        """Closes the table; no chunk comes after."""
        self._frames.close()
        self._stack.close()  # when no chunk was taken, the generator never held it

    def __enter__(self) -> "Chunks":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


def iter_batches(source: Source, batch_size: int = 65536, *, encoding: Optional[str] = None,
                 deleted: str = "skip", invalid: str = "error",
                 columns: Optional[Sequence[str]] = None, numbers: str = "float",
                 memo: Optional[BinaryIO] = None, usecols: Optional[Sequence[str]] = None,
                 nrows: Optional[int] = None,
                 skiprows: Union[int, Iterable[int], None] = None
                 ) -> Iterator["pandas.DataFrame"]:
    """DataFrames of at most batch_size rows, in record order; options as read().

    The table stays open while the generator runs; only one batch is held at
    a time. A table without rows gives one empty DataFrame. Each batch is
    typed by its own values (an Int64 column is Decimal in a batch where a
    value does not fit 64 bits), and indexed from 0. usecols, nrows and
    skiprows choose columns and rows as read() does.
    """
    _check_size("batch_size", batch_size)
    columns = _selected(columns, usecols)
    skip, nrows, dropped = _rows_asked(nrows, skiprows)
    stack, table, requests = _open_now(source, encoding, memo, columns, deleted, invalid, numbers)
    return _batches(stack, table, requests, batch_size, skip, nrows, dropped)


def _batches(stack, table, requests, batch_size, skip, nrows, dropped):
    with stack:
        counts = {}
        yielded = False
        pieces = _pieces(table, requests, counts, batch_size, skip, nrows, dropped, whole=False,
                         depth=1)
        for frame, last in _with_last(pieces):
            # Batches left empty by deleted records are not given; a table
            # without rows gives one empty frame, so that its columns show.
            if len(frame) or (last and not yielded):
                yielded = True
                yield frame
        _warn_nulled(counts)


def _with_last(items):
    """(item, whether it is the last) of each item."""
    iterator = iter(items)
    try:
        held = next(iterator)
    except StopIteration:
        return
    for item in iterator:
        yield held, False
        held = item
    yield held, True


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

    def __init__(self, name: str, field: Optional[Dict[str, Any]], values: np.ndarray,
                 mask: Optional[np.ndarray], exact: Optional[np.ndarray] = None,
                 days: Optional[np.ndarray] = None, shape: Optional[str] = None) -> None:
        self.name = name
        self.type = field["type"] if field else "L"
        self.length = field["length"] if field else 1
        self.decimals = field["decimals"] if field else 0
        self.values = values
        self.mask = mask if mask is not None else np.zeros(len(values), dtype=bool)
        self._exact = exact
        self._days = days  # D: days since 1970; T, @: milliseconds since 1970
        self._shape = shape

    def __len__(self) -> int:
        return len(self.values)

    def __repr__(self) -> str:
        return f"Column({self.name!r}, {self.type}, {self.values.dtype}, {len(self)} rows)"


class Columns(collections.abc.Mapping):
    """The columns of a table by name, in field order: a read-only mapping of Column
    (collections.abc.Mapping: get, keys, values, items and == come with it).

    It also offers the Arrow PyCapsule interface (__arrow_c_stream__), so
    pyarrow.table(columns), polars.from_arrow and the like take it without a
    copy of the numbers.
    """

    def __init__(self, columns: List[Column]) -> None:
        self._columns = columns
        self._by_name = {}
        for column in columns:
            self._by_name.setdefault(column.name, column)

    def __getitem__(self, name: str) -> Column:
        return self._by_name[name]

    def __iter__(self) -> Iterator[str]:
        return iter(column.name for column in self._columns)

    def __len__(self) -> int:
        return len(self._columns)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    @property
    def rows(self) -> int:
        """The number of rows (of every column)."""
        return len(self._columns[0]) if self._columns else 0

    def __repr__(self) -> str:
        return f"Columns({list(self)}, {self.rows} rows)"

    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object:
        """A PyCapsule of an ArrowArrayStream over the columns (the numbers' buffers not copied)."""
        from . import _arrow

        return _arrow.stream(self._columns)


def read_columns(source: Source, *, encoding: Optional[str] = None, deleted: str = "skip",
                 invalid: str = "error", columns: Optional[Sequence[str]] = None,
                 numbers: str = "float", memo: Optional[BinaryIO] = None,
                 usecols: Optional[Sequence[str]] = None) -> "Columns":
    """The table as numpy arrays, a Columns mapping; options as read(). No pandas needed."""
    columns = _selected(columns, usecols)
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


def info(source: Source, *, encoding: Optional[str] = None,
         memo: Optional[BinaryIO] = None) -> Dict[str, Any]:
    """What `dbf info --json` says of the table, as a dict (the command's own code).

    source is a path or a binary file-like object (memo= then takes its memo
    file); encoding names the code page as for read().
    """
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
    path = os.fsdecode(os.fspath(source))
    try:
        return json.loads(_dbfio.info_json(path, encoding or ""))
    except Error as error:
        with_filename(error, path)
        raise


from ._write import write  # noqa: E402  (needs the names above)
