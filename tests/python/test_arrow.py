"""read_columns' Arrow C stream, taken by a consumer written in C (arrow_consumer.c)."""

import ctypes
import decimal
import os
import warnings

import pytest

import dbfio
from conftest import exported, imported

CONSUMER = os.environ.get("DBFIO_ARROW_CONSUMER")


@pytest.fixture(scope="module")
def dump():
    if not CONSUMER:
        pytest.skip("DBFIO_ARROW_CONSUMER names no consumer")
    library = ctypes.CDLL(CONSUMER)
    library.dbfio_arrow_dump.restype = ctypes.c_long
    library.dbfio_arrow_dump.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_long]
    pointer = ctypes.pythonapi.PyCapsule_GetPointer
    pointer.restype = ctypes.c_void_p
    pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

    def run(columns):
        capsule = columns.__arrow_c_stream__()
        out = ctypes.create_string_buffer(1 << 24)
        size = library.dbfio_arrow_dump(pointer(capsule, b"arrow_array_stream"), out, len(out))
        assert size >= 0
        header, *rows = out.raw[:size].decode("utf-8").split("\n")[:-1]
        return [tuple(c.split(":", 1)) for c in header.split("\t")], [r.split("\t") for r in rows]

    return run


def expected_text(value, form):
    """How the consumer writes export's value for a column of Arrow format form."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if form.startswith("d:"):
        scale = int(form.split(",")[1])
        return format(value.quantize(decimal.Decimal(1).scaleb(-scale)), "f")
    if form == "g":
        return "%.17g" % float(value)
    if form == "l":
        return str(int(value))
    return (value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


@pytest.mark.parametrize("numbers", ["float", "decimal"])
def test_the_stream_holds_exports_values(small, dump, numbers):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", dbfio.InvalidValueWarning)
        columns = dbfio.read_columns(small, invalid="null", deleted="keep", numbers=numbers)
    schema, rows = dump(columns)
    assert schema == [("_deleted", "b"), ("ID", "l"), ("NAME", "U"), ("AMOUNT", "d:10,3"),
                      ("BORN", "tdD"), ("ACTIVE", "b"), ("NOTE", "U")]
    _, expected, _ = exported(small, "--invalid", "null", "--deleted", "keep")
    assert rows == [[expected_text(v, form) for (_, v), (_, form) in zip(row, schema)]
                    for row in expected]


def test_numbers_beyond_the_fast_types(tmp_path, dump):
    path = imported(tmp_path / "t.dbf", "W N(40,0), S N(20,0), F N(30,2)",
                    "W,S,F\n" + "9" * 40 + ",99999999999999999999,1234567890123456789012345.67\n"
                    ",-1,\n")
    schema, rows = dump(dbfio.read_columns(path))
    # Past 38 digits a number goes over as its text; up to them as decimal128.
    assert schema == [("W", "U"), ("S", "d:20,0"), ("F", "d:30,2")]
    assert rows == [["9" * 40, "99999999999999999999", "1234567890123456789012345.67"],
                    ["null", "-1", "null"]]


def test_a_whole_table_in_many_blocks(bench_table, dump):
    columns = dbfio.read_columns(bench_table, columns=["ID", "AMOUNT", "BORN", "NOTE"])
    schema, rows = dump(columns)
    assert [form for _, form in schema] == ["l", "d:14,2", "tdD", "U"]
    _, expected, _ = exported(bench_table)
    assert len(rows) == len(expected) == columns.rows
    for got, row in zip(rows[::997], expected[::997]):
        values = dict(row)
        assert got == [expected_text(values[name], form) for name, form in schema]
