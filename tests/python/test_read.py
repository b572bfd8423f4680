"""dbfio.read, iter_batches, read_columns and info against the dbf command."""

import collections.abc
import concurrent.futures
import datetime
import decimal
import fcntl
import glob
import io
import os
import struct
import threading
import warnings
import zipfile

import numpy as np
import pandas as pd
import pytest

import dbfio
from conftest import (SOURCE, assert_frame_is_export, exported, imported, run_command)


def hostile_tables(tmp_path):
    """Every table of the fuzz corpora, with its memo file where the corpus pairs one."""
    tables = []
    for n, name in enumerate(sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "open", "*")))):
        path = tmp_path / f"open{n}.dbf"
        with open(name, "rb") as source:
            path.write_bytes(source.read())
        tables.append(path)
    for n, name in enumerate(sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "memo", "*")))):
        with open(name, "rb") as source:
            data = source.read()
        if len(data) < 3:
            continue
        size = min(data[1] | data[2] << 8, len(data) - 3)
        path = tmp_path / f"memo{n}.dbf"
        path.write_bytes(data[3:3 + size])
        if not data[0] & 1:
            (tmp_path / f"memo{n}.dbt").write_bytes(data[3 + size:])
        tables.append(path)
    return tables


def family_tables(tmp_path):
    """The command tests' Visual FoxPro table, and every table of the family's
    fuzz corpus with its memo file (as .dbt and .fpt, as the fuzz target
    writes it)."""
    tables = []
    for extension in ("dbf", "fpt"):
        with open(os.path.join(SOURCE, "tests", "cli", f"family.{extension}"), "rb") as source:
            (tmp_path / f"family.{extension}").write_bytes(source.read())
    tables.append(tmp_path / "family.dbf")
    corpus = sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "family", "*")))
    for n, name in enumerate(corpus):
        with open(name, "rb") as source:
            data = source.read()
        if len(data) < 3:
            continue
        size = min(data[1] | data[2] << 8, len(data) - 3)
        path = tmp_path / f"family{n}.dbf"
        path.write_bytes(data[3:3 + size])
        if not data[0] & 1:
            (tmp_path / f"family{n}.dbt").write_bytes(data[3 + size:])
            (tmp_path / f"family{n}.fpt").write_bytes(data[3 + size:])
        tables.append(path)
    return tables


def peer_tables(tmp_path):
    """Tables python3-dbf writes: every type, nulls, a memo, CP850 text."""
    import dbf

    path = str(tmp_path / "peer.dbf")
    table = dbf.Table(path, "name C(20); amount N(12,3); count N(9,0); born D; active L; note M",
                      dbf_type="db3", codepage="cp850")
    table.open(dbf.READ_WRITE)
    table.append(("Jürgen", 1234.5, 42, datetime.date(1999, 12, 31), True, "a memo\r\nline"))
    table.append(("", None, None, None, None, ""))
    table.append(("Ça va? ½", -0.125, -7, datetime.date(1, 1, 1), False, "x" * 700))
    table.append({"name": "deleted", "count": 3})
    dbf.delete(table[-1])
    table.close()
    return [tmp_path / "peer.dbf"]


def test_every_table_reads_as_export_writes_it(tmp_path, small):
    """Same rows, names, nulls, invalid values and texts as export --format jsonl,
    and the same refusal (record, field, reason) where export stops."""
    tables = [small] + hostile_tables(tmp_path) + peer_tables(tmp_path) + family_tables(tmp_path)
    modes = [(deleted, invalid) for deleted in ("skip", "keep", "only")
             for invalid in ("error", "null")]

    def export(path):
        return [exported(path, "--deleted", deleted,
                         *(["--invalid", "null"] if invalid == "null" else []))
                for deleted, invalid in modes]

    # Tables in several processes at once, each table's modes one after
    # another (an open may stamp a count, which takes the table for itself).
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        exports = [e for per_table in pool.map(export, tables) for e in per_table]
    runs = [(path, deleted, invalid) for path in tables for deleted, invalid in modes]
    compared = 0
    for (path, deleted, invalid), (status, rows, message) in zip(runs, exports):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", dbfio.InvalidValueWarning)
            if status == 0:
                frame = dbfio.read(path, deleted=deleted, invalid=invalid)
                assert_frame_is_export(frame, rows)
                compared += 1
                continue
            with pytest.raises(dbfio.Error) as raised:
                dbfio.read(path, deleted=deleted, invalid=invalid)
        # export's message is "dbf: FILE, " then the package's (which names
        # the encoding= option where the command names --encoding).
        message = dbfio._errors.in_python_terms(message)
        assert message.endswith(str(raised.value)), (path, message, str(raised.value))
        assert isinstance(raised.value, dbfio.InvalidValue) == ("invalid value:" in message)
    assert compared > 100


def test_decimal_numbers_are_exports_texts(small):
    _, rows, _ = exported(small, "--invalid", "null")
    with pytest.warns(dbfio.InvalidValueWarning, match="5 invalid values read as null"):
        frame = dbfio.read(small, invalid="null", numbers="decimal")
    assert frame["AMOUNT"].tolist()[0] == decimal.Decimal("1234.50")
    assert str(frame["AMOUNT"].tolist()[0]) == "1234.50"
    assert_frame_is_export(frame, rows)


def test_dtypes(small):
    frame = dbfio.read(small, invalid="null", deleted="keep")
    assert {name: str(dtype) for name, dtype in frame.dtypes.items()} == {
        "_deleted": "bool", "ID": "Int64", "NAME": "object", "AMOUNT": "float64",
        "BORN": "datetime64[ns]", "ACTIVE": "boolean", "NOTE": "object"}
    assert frame["NOTE"][1] is None and frame["NAME"][1] == 'Say "hi"\tTab\\'


@pytest.mark.parametrize("schema, csv, column, dtype, expected", [
    # Whole numbers beyond 64 bits: exact Decimals for the whole column.
    ("N N(20,0)", "N\n99999999999999999999\n-5\n\n", "N", "object",
     [decimal.Decimal("99999999999999999999"), decimal.Decimal(-5), None]),
    ("N N(20,0)", "N\n9223372036854775807\n-9223372036854775808\n", "N", "Int64",
     [9223372036854775807, -9223372036854775808]),
    # Dates datetime64[ns] cannot hold: datetime.date for the whole column.
    ("D D", "D\n0001-01-01\n9999-12-31\n\n", "D", "object",
     [datetime.date(1, 1, 1), datetime.date(9999, 12, 31), None]),
    ("D D", "D\n1677-09-22\n2262-04-11\n", "D", "datetime64[ns]",
     [pd.Timestamp("1677-09-22"), pd.Timestamp("2262-04-11")]),
    ("D D", "D\n1677-09-21\n", "D", "object", [datetime.date(1677, 9, 21)]),
    ("D D", "D\n2262-04-12\n", "D", "object", [datetime.date(2262, 4, 12)]),
])
def test_values_beyond_the_fast_types(tmp_path, schema, csv, column, dtype, expected):
    path = imported(tmp_path / "t.dbf", schema, csv)
    frame = dbfio.read(path)
    assert str(frame[column].dtype) == dtype
    got = [None if v is pd.NA or v is pd.NaT else v for v in frame[column].tolist()]
    assert got == expected


def test_file_likes_give_what_the_path_gives(tmp_path, small):
    by_path = dbfio.read(small, invalid="null", deleted="keep")
    data = small.read_bytes()
    memo = small.with_suffix(".dbt").read_bytes()
    archive = tmp_path / "tables.zip"
    with zipfile.ZipFile(archive, "w") as zipped:
        zipped.writestr("small.dbf", data)
        zipped.writestr("small.dbt", memo)
    with zipfile.ZipFile(archive) as zipped, zipped.open("small.dbf") as table, \
            zipped.open("small.dbt") as memo_file, open(small, "rb") as opened, \
            warnings.catch_warnings():
        warnings.simplefilter("ignore", dbfio.InvalidValueWarning)
        frames = [
            dbfio.read(io.BytesIO(data), memo=io.BytesIO(memo), invalid="null", deleted="keep"),
            dbfio.read(table, memo=memo_file, invalid="null", deleted="keep"),
            dbfio.read(opened, memo=io.BytesIO(memo), invalid="null", deleted="keep"),
        ]
    for frame in frames:
        pd.testing.assert_frame_equal(frame, by_path)
    assert list(tmp_path.glob("dbfio-*")) == []
    # Without its memo file a file-like table's memos are invalid, as beside a path.
    with pytest.raises(dbfio.InvalidValue, match="field NOTE"):
        dbfio.read(io.BytesIO(data), columns=["NOTE"])
    with pytest.raises(TypeError):
        dbfio.read(io.StringIO("text"))


def _hold_write_lock(path):
    """An open-file-description write lock on the whole file, as a writer holds it."""
    descriptor = os.open(path, os.O_RDWR)
    fcntl.fcntl(descriptor, fcntl.F_OFD_SETLK, struct.pack("hh4xqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
    return descriptor


def test_errors_carry_the_librarys_code(tmp_path, small):
    not_a_table = tmp_path / "text.dbf"
    not_a_table.write_bytes(b"not a table at all, just some text" * 4)
    cases = [
        (lambda: dbfio.read(not_a_table), dbfio.NotATable, 128),
        (lambda: dbfio.read(tmp_path / "missing.dbf"), dbfio.Error, 2),
        (lambda: dbfio.read(small, columns=["NOPE"]), dbfio.Error, 137),
        (lambda: dbfio.read(small, encoding="NO-SUCH-PAGE"), dbfio.Error, 136),
        (lambda: dbfio.info(not_a_table), dbfio.NotATable, 128),
    ]
    for call, kind, code in cases:
        with pytest.raises(kind) as raised:
            call()
        assert raised.value.code == code, raised.value
    # A file-like table's message names it, not the private copy.
    with pytest.raises(dbfio.NotATable, match="^<BytesIO>: cannot read the table"):
        dbfio.read(io.BytesIO(not_a_table.read_bytes()))
    locked = _hold_write_lock(small)
    try:
        with pytest.raises(dbfio.InUse) as raised:
            dbfio.read(small)
        assert raised.value.code == 18
    finally:
        os.close(locked)
    with pytest.raises(dbfio.InvalidValue) as raised:
        dbfio.read(small)
    error = raised.value
    assert (error.code, error.record, error.field, error.reason, error.raw) == (
        132, 4, "AMOUNT", "not a number", b"      12,5")
    for bad in [{"deleted": "all"}, {"invalid": "skip"}, {"numbers": "int"}]:
        with pytest.raises(ValueError):
            dbfio.read(small, **bad)


def test_columns_select_and_order_by_name(small):
    with pytest.warns(dbfio.InvalidValueWarning, match="1 invalid value read as null: ID 1"):
        frame = dbfio.read(small, columns=["name", "ID"], invalid="null")
    assert list(frame.columns) == ["NAME", "ID"]
    # Only the chosen fields are judged: AMOUNT's invalid value is not read.
    assert dbfio.read(small, columns=["NAME"]).shape == (6, 1)
    assert dbfio.read(small, columns=[], invalid="null").shape == (6, 0)


def test_batches_join_into_the_whole_table(tmp_path, bench_table):
    whole = dbfio.read(bench_table)
    batches = list(dbfio.iter_batches(bench_table, 7000))
    assert all(0 < len(batch) <= 7000 for batch in batches)
    joined = pd.concat(batches, ignore_index=True)
    assert joined.equals(whole) and (joined.dtypes == whole.dtypes).all()
    # One thread, without the block read ahead, decodes what several do.
    table = dbfio._dbfio.Table(str(bench_table))
    request = dbfio._request(table, None, "skip", "error", "float")
    request.threads = 1
    assert dbfio._frame(table.read(request)).equals(whole)
    table.close()
    empty = imported(tmp_path / "empty.dbf", "A C(3), B N(5,0)", "A,B\n")
    frames = list(dbfio.iter_batches(empty))
    assert len(frames) == 1 and list(frames[0].columns) == ["A", "B"] and len(frames[0]) == 0


def test_memo_tables_read_on_threads(tmp_path, bench_memo_table, bench_table):
    """Each thread reads memos through a handle of its own: the rows are those
    one thread reads, the memos the plain table's text, and a broken pointer
    is judged at its own record."""
    whole = dbfio.read(bench_memo_table)
    table = dbfio._dbfio.Table(str(bench_memo_table))
    request = dbfio._request(table, None, "skip", "error", "float")
    request.threads = 1
    assert dbfio._frame(table.read(request)).equals(whole)
    table.close()
    assert whole["NOTE"].equals(dbfio.read(bench_table)["NOTE"])
    broken = tmp_path / "broken.dbf"
    broken.write_bytes(bench_memo_table.read_bytes())
    (tmp_path / "broken.dbt").write_bytes(bench_memo_table.with_suffix(".dbt").read_bytes())
    header = broken.read_bytes()[:12]
    header_length = int.from_bytes(header[8:10], "little")
    record_length = int.from_bytes(header[10:12], "little")
    with open(broken, "r+b") as f:
        f.seek(header_length + (120000 - 1) * record_length + record_length - 10)
        f.write(b"   9999999")
    with pytest.raises(dbfio.Error, match="record 120000"):
        dbfio.read(broken, deleted="keep")
    with pytest.warns(dbfio.InvalidValueWarning, match="NOTE 1"):
        nulled = dbfio.read(broken, deleted="keep", invalid="null")
    kept = dbfio.read(bench_memo_table, deleted="keep")
    assert pd.isna(nulled["NOTE"][120000 - 1])
    assert nulled.drop(index=120000 - 1).equals(kept.drop(index=120000 - 1))


def test_threads_read_at_once(bench_table):
    """The GIL is released while a read decodes: threads read side by side, each whole."""
    expected = dbfio.read(bench_table)
    frames = [None] * 4

    def one(i):
        frames[i] = dbfio.read(bench_table)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(frames))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for frame in frames:
        assert frame.equals(expected)


def test_read_columns(small):
    with pytest.warns(dbfio.InvalidValueWarning):
        columns = dbfio.read_columns(small, invalid="null")
    assert list(columns) == ["ID", "NAME", "AMOUNT", "BORN", "ACTIVE", "NOTE"]
    assert columns.rows == 6
    born = columns["BORN"]
    assert born.values.dtype == np.dtype("datetime64[D]")
    assert born.values[0] == np.datetime64("1999-12-31") and born.mask.tolist() == [
        False, True, True, True, False, True]
    amount = columns["AMOUNT"]
    assert (amount.type, amount.length, amount.decimals) == ("N", 10, 2)
    assert amount.values.dtype == np.float64 and np.isnan(amount.values[1])
    assert columns["ID"].values.dtype == np.int64 and columns["ACTIVE"].values.dtype == bool
    assert columns["NOTE"].values[0] == "first memo\r\nwith a second line"


def test_columns_is_a_read_only_mapping(small):
    with pytest.warns(dbfio.InvalidValueWarning):
        columns = dbfio.read_columns(small, invalid="null")
    assert isinstance(columns, collections.abc.Mapping)
    assert columns.get("NAME") is columns["NAME"] and columns.get("NOPE") is None
    assert columns.get("NOPE", 5) == 5
    assert [name for name, _ in columns.items()] == list(columns.keys()) == list(columns)
    assert list(columns.values()) == [columns[name] for name in columns]
    assert columns == dict(columns.items()) and columns != {}
    assert "ID" in columns and "NOPE" not in columns
    with pytest.raises(KeyError):
        columns["NOPE"]
    with pytest.raises(TypeError):
        columns["ID"] = columns["NAME"]


def test_info_is_the_commands(small):
    done = run_command("info", "--json", str(small))
    import json

    assert dbfio.info(small) == json.loads(done.stdout)
    with open(small, "rb") as table:
        described = dbfio.info(table, memo=open(small.with_suffix(".dbt"), "rb"))
    expected = json.loads(done.stdout)
    expected["file"] = str(small)
    assert described == expected


@pytest.mark.parametrize("second, deleted, columns", [
    (b"a", "skip", ["A", "a_2"]),
    (b"_DELETED", "skip", ["A", "_DELETED"]),
    (b"_DELETED", "keep", ["_deleted", "A", "_DELETED_2"]),
])
def test_repeated_names_become_exports_keys(tmp_path, second, deleted, columns):
    path = imported(tmp_path / "t.dbf", "A C(3), B C(3)", "A,B\nx,y\n")
    data = bytearray(path.read_bytes())
    data[64:75] = second.ljust(11, b"\0")  # the second descriptor's name
    path.write_bytes(bytes(data))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = dbfio.read(path, deleted=deleted)
    assert list(frame.columns) == columns
    status, rows, message = exported(path, "--deleted", deleted)
    assert status == 0
    assert_frame_is_export(frame, rows)
    # The warning names the renames as export's message does.
    expected = ["field names repeat; read " + message.split("; exported ")[1]] \
        if "repeat" in message else []
    assert [str(w.message) for w in caught] == expected
    chosen = dbfio.read(path, columns=[columns[-1]], deleted=deleted)
    assert list(chosen.columns) == columns[:1] * (deleted == "keep") + columns[-1:]
