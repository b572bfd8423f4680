"""The Arrow C stream of read_columns' Columns (the PyCapsule interface).

One struct array of all columns. The numbers go over as the numpy arrays
hold them; Arrow's layouts that numpy lacks are built here once: validity and
boolean bitmaps, the text as large_string (64-bit offsets and UTF-8 bytes),
dates as date32, timestamps as timestamp[ms], binary values as
large_binary, N with decimals as decimal128 at the field's scale (a larger
scale when a value holds more decimals; float64 when a value needs more than
38 digits), whole numbers beyond 64 bits as decimal128 with scale 0 or, past
38 digits, their text.
"""

import decimal

import numpy as np

from . import _dbfio


def _bitmap(flags):
    return np.packbits(np.asarray(flags, dtype=bool), bitorder="little")


def _validity(mask):
    nulls = int(mask.sum())
    return (None if nulls == 0 else _bitmap(~mask)), nulls


def _text(values, mask):
    encoded = [b"" if m else v.encode("utf-8", "surrogatepass") for v, m in zip(values, mask)]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
    np.cumsum([len(e) for e in encoded], out=offsets[1:])
    data = np.frombuffer(b"".join(encoded) or b"\0", dtype=np.uint8)
    return offsets, data


def _binary(values, mask):
    """large_binary's offsets and bytes."""
    pieces = [b"" if m else bytes(v) for v, m in zip(values, mask)]
    offsets = np.zeros(len(pieces) + 1, dtype=np.int64)
    np.cumsum([len(p) for p in pieces], out=offsets[1:])
    data = np.frombuffer(b"".join(pieces) or b"\0", dtype=np.uint8)
    return offsets, data


def _decimal_words(values, mask, scale):
    """decimal128 words of Decimal values at scale; None when one does not fit 38 digits."""
    words = np.zeros((len(values), 2), dtype=np.uint64)
    digits = 1
    for i, (value, null) in enumerate(zip(values, mask)):
        if null:
            continue
        unscaled = int(value.scaleb(scale))
        if decimal.Decimal(unscaled) != value.scaleb(scale) or abs(unscaled) >= 10**38:
            return None, 0
        digits = max(digits, len(str(abs(unscaled))))
        unscaled &= (1 << 128) - 1
        words[i, 0] = unscaled & 0xFFFFFFFFFFFFFFFF
        words[i, 1] = unscaled >> 64
    return words, digits


def _decimal_scale(values, mask, decimals):
    scale = decimals
    for value, null in zip(values, mask):
        if not null:
            scale = max(scale, -value.as_tuple().exponent)
    return scale


def _entry(column):
    validity, nulls = _validity(column.mask)
    values = column.values
    kind = values.dtype
    # Currency: decimal128(19,4) at least, whatever its descriptor says.
    least = 19 if column.type == "Y" else column.length
    decimals = max(column.decimals, 4) if column.type == "Y" else column.decimals
    if column.type == "D":
        days = np.where(column.mask, 0, column._days).astype(np.int32)
        return "tdD", nulls, [validity, days]
    if column.type in ("T", "@"):
        milliseconds = np.where(column.mask, 0, column._days).astype(np.int64)
        return "tsm:", nulls, [validity, milliseconds]
    if column._shape == "bytes":
        return "Z", nulls, [validity, *_binary(values, column.mask)]
    if kind == np.int64:
        return "l", nulls, [validity, values]
    if kind == np.int32:
        return "i", nulls, [validity, values]
    if kind == np.float64:
        if column._exact is not None:
            words, scale, digits = column._exact
            precision = min(38, max(least, digits, scale, 1))
            return f"d:{precision},{scale}", nulls, [validity, words]
        return "g", nulls, [validity, values]
    if kind == bool:
        return "b", nulls, [validity, _bitmap(values)]
    if column.type in ("N", "F", "Y"):  # Decimal objects
        scale = _decimal_scale(values, column.mask, decimals)
        words, digits = _decimal_words(values, column.mask, scale)
        if words is not None:
            precision = min(38, max(least, digits, scale, 1))
            return f"d:{precision},{scale}", nulls, [validity, words]
        texts = np.array([None if m else format(v, "f") for v, m in zip(values, column.mask)],
                         dtype=object)
        return "U", nulls, [validity, *_text(texts, column.mask)]
    return "U", nulls, [validity, *_text(values, column.mask)]


def stream(columns):
    rows = len(columns[0]) if columns else 0
    entries = []
    for column in columns:
        form, nulls, buffers = _entry(column)
        entries.append((column.name, form, nulls, buffers))
    return _dbfio.arrow_stream(rows, entries)
