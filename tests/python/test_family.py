"""dbfio on the rest of the xBase family: the types of its fields, against the dbf command."""

import base64
import datetime
import decimal
import io
import os
import struct
import sys
import warnings

import pytest

import dbfio
from conftest import SOURCE, assert_frame_is_export, exported
from test_arrow import dump, expected_text  # noqa: F401  (dump is a fixture)

FAMILY = os.path.join(SOURCE, "tests", "cli", "family.dbf")


def be32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def sortable(number):
    """A dBase 7 double: a positive number with its sign bit set, a negative one inverted."""
    (bits,) = struct.unpack(">Q", struct.pack(">d", number))
    return struct.pack(">Q", bits ^ 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | 1 << 63)


def dbase7_table(path, fields, records):
    """A dBase 7 table: a 68-byte header, 48-byte descriptors; records without their flag."""
    header_length = 68 + 48 * len(fields) + 1
    record_length = 1 + sum(length for _, _, length in fields)
    data = bytearray(header_length)
    data[0] = 0x04
    data[1:4] = bytes([124, 12, 24])
    data[4:8] = struct.pack("<I", len(records))
    data[8:12] = struct.pack("<HH", header_length, record_length)
    for n, (name, kind, length) in enumerate(fields):
        at = 68 + 48 * n
        data[at:at + len(name)] = name.encode("ascii")
        data[at + 32] = ord(kind)
        data[at + 33] = length
    data[header_length - 1] = 0x0D
    for flag, record in records:
        assert len(record) + 1 == record_length
        data += flag + record
    data += b"\x1a"
    path.write_bytes(bytes(data))
    return path


@pytest.fixture
def dbase7(tmp_path):
    """+, I, O and @ fields of dBase 7: values, nulls and a deleted record."""
    fields = [("SERIAL", "+", 4), ("COUNT", "I", 4), ("RATIO", "O", 8), ("SEEN", "@", 8),
              ("NAME", "C", 6)]
    # 2024-02-29T08:29:59.999: one big-endian double of milliseconds from ordinal day 0
    at = struct.pack(">d", datetime.date(2024, 2, 29).toordinal() * 86400000.0 + 30599999)
    records = [
        (b" ", be32(0x80000001) + be32(0x7FFFFFF9) + sortable(1.5) + at + b"abc   "),
        (b" ", be32(0x8000002A) + be32(0x80000000) + sortable(-2.25) + b" " * 8 + b"      "),
        (b"*", be32(0x80000003) + be32(0xFFFFFFFF) + sortable(1e300) + at + b"gone  "),
    ]
    return dbase7_table(tmp_path / "seven.dbf", fields, records)


def read_quietly(path, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", dbfio.InvalidValueWarning)
        return dbfio.read(path, **options)


# Each table's dtypes by numbers=, and cells whose Python types matter.
@pytest.mark.parametrize("table, numbers, dtypes, cells", [
    ("family", "float",
     {"ID": "Int32", "NAME": "object", "PRICE": "float64", "STAMP": "object",
      "RATIO": "float64", "AMOUNT": "float64", "BORN": "datetime64[ns]", "ACTIVE": "boolean",
      "NOTE": "object", "PIC": "object", "RAW": "object", "TAG": "object", "BITS": "object"},
     # Year 1 lies beyond datetime64[ns]: datetime.datetime for the column.
     [(0, "STAMP", datetime.datetime(2024, 2, 29, 8, 30, 0, 500000)),
      (2, "STAMP", datetime.datetime(1, 1, 1, 23, 59, 59, 999000)),
      (0, "PIC", b"\x89PNG\x00\x01\xff"), (1, "RAW", b"    "), (2, "BITS", b""),
      (0, "PRICE", 12.34), (2, "ID", 2147483647), (1, "NAME", None)]),
    ("family", "decimal",
     {"ID": "Int32", "PRICE": "object", "RATIO": "float64", "AMOUNT": "object"},
     [(0, "PRICE", decimal.Decimal("12.3400")),
      (2, "PRICE", decimal.Decimal("922337203685477.5807"))]),
    ("dbase7", "float",
     {"SERIAL": "Int64", "COUNT": "Int32", "RATIO": "float64", "SEEN": "datetime64[ns]",
      "NAME": "object"},
     [(0, "SERIAL", 1), (1, "SERIAL", 42), (0, "COUNT", -7), (1, "RATIO", -2.25),
      (0, "SEEN", datetime.datetime(2024, 2, 29, 8, 29, 59, 999000))]),
])
def test_family_types(request, table, numbers, dtypes, cells):
    path = FAMILY if table == "family" else request.getfixturevalue(table)
    frame = read_quietly(path, invalid="null", numbers=numbers)
    got = {name: str(dtype) for name, dtype in frame.dtypes.items()}
    assert {name: got[name] for name in dtypes} == dtypes
    assert "_NullFlags" not in got
    for row, name, expected in cells:
        cell = frame[name][row]
        if expected is None:
            assert cell is None
            continue
        if isinstance(expected, datetime.datetime) and hasattr(cell, "to_pydatetime"):
            cell = cell.to_pydatetime()
        assert cell == expected and type(cell) is not str, (row, name, cell)
        if isinstance(expected, decimal.Decimal):
            assert str(cell) == str(expected)
    _, rows, _ = exported(path, "--invalid", "null")
    assert_frame_is_export(frame, rows)


def test_each_batch_is_typed_by_its_own_timestamps():
    """A batch whose timestamps fit datetime64[ns] has that dtype, the one with year 1 objects."""
    batches = list(dbfio.iter_batches(FAMILY, batch_size=1, invalid="null", deleted="keep"))
    assert [str(b["STAMP"].dtype) for b in batches] == ["datetime64[ns]"] * 3 + ["object"]
    assert [str(b["ID"].dtype) for b in batches] == ["Int32"] * 4


def test_foxpro_memos_read_on_threads(tmp_path):
    """Each thread reads the .fpt through a copy of its own: every record's text
    and binary memo, the same as one thread reads."""
    sys.path.insert(0, os.path.join(SOURCE, "tests", "cli"))
    import make_family_fixtures

    values = make_family_fixtures.memo_table(str(tmp_path), 100000)[3]
    frame = dbfio.read(tmp_path / "memos.dbf")
    assert frame["ID"].tolist() == [i for i, _, _ in values]
    assert frame["NOTE"].tolist() == [note for _, note, _ in values]
    assert frame["PIC"].tolist() == [pic for _, _, pic in values]
    table = dbfio._dbfio.Table(str(tmp_path / "memos.dbf"))
    request = dbfio._request(table, None, "skip", "error", "float")
    request.threads = 1
    assert dbfio._frame(table.read(request)).equals(frame)
    table.close()


def test_a_file_like_foxpro_table_takes_its_memo():
    with open(FAMILY, "rb") as table, open(FAMILY[:-3] + "fpt", "rb") as memo:
        frame = read_quietly(io.BytesIO(table.read()), memo=io.BytesIO(memo.read()),
                             invalid="null")
    assert frame["NOTE"][0] == "first memo\r\nline two, Gr\u00fc\u00dfe"
    assert frame["PIC"][0] == b"\x89PNG\x00\x01\xff"


def test_read_columns_keeps_the_family_types(dbase7):
    columns = dbfio.read_columns(dbase7, deleted="keep")
    assert {name: str(c.values.dtype) for name, c in columns.items()} == {
        "_deleted": "bool", "SERIAL": "int64", "COUNT": "int32", "RATIO": "float64",
        "SEEN": "datetime64[ms]", "NAME": "object"}
    assert columns["SEEN"].mask.tolist() == [False, True, False]
    assert str(columns["SEEN"].values[0]) == "2024-02-29T08:29:59.999"


def arrow_text(value, form):
    """How the consumer writes export's value of a family column."""
    if value is not None and form == "Z":
        return base64.b64decode(value).hex()
    if value is not None and form == "i":
        return str(int(value))
    return expected_text(value, form)


@pytest.mark.parametrize("table, numbers, forms", [
    ("family", "float",
     ["b", "i", "U", "d:19,4", "tsm:", "g", "d:10,2", "tdD", "b", "U", "Z", "Z", "U", "Z"]),
    ("family", "decimal",
     ["b", "i", "U", "d:19,4", "tsm:", "g", "d:10,2", "tdD", "b", "U", "Z", "Z", "U", "Z"]),
    ("dbase7", "float", ["b", "l", "i", "g", "tsm:", "U"]),
])
def test_the_stream_holds_the_family_types(request, dump, table, numbers, forms):
    path = FAMILY if table == "family" else request.getfixturevalue(table)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", dbfio.InvalidValueWarning)
        columns = dbfio.read_columns(path, invalid="null", deleted="keep", numbers=numbers)
    schema, rows = dump(columns)
    assert [form for _, form in schema] == forms
    _, expected, _ = exported(path, "--invalid", "null", "--deleted", "keep")
    assert rows == [[arrow_text(v, form) for (_, v), (_, form) in zip(row, schema)]
                    for row in expected]
