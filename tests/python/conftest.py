"""What the dbfio tests share: the dbf command as the reference, and tables made by it.

DBFIO_COMMAND names the built `dbf` command, DBFIO_SOURCE the source tree
(CMake sets both, and PYTHONPATH to the built package).
"""

import base64
import datetime
import decimal
import json
import math
import os
import subprocess

import pandas as pd
import pytest

COMMAND = os.environ.get("DBFIO_COMMAND", "dbf")
SOURCE = os.environ.get("DBFIO_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
SMALL = os.path.join(SOURCE, "tests", "cli", "small.dbf")


def run_command(*arguments, stdin=None):
    return subprocess.run([COMMAND, *arguments], input=stdin, capture_output=True)


def exported(path, *options):
    """(exit code, rows as lists of (name, value) pairs, message) of export --format jsonl."""
    done = run_command("export", "--format", "jsonl", *options, str(path))
    rows = [
        json.loads(line, parse_float=decimal.Decimal, parse_int=decimal.Decimal,
                   object_pairs_hook=list)
        for line in done.stdout.decode("utf-8").splitlines()
    ]
    return done.returncode, rows, done.stderr.decode("utf-8", "replace").strip()


def imported(path, schema, csv, *options):
    """A table made by the command's import (never by the package under test)."""
    done = run_command("import", "--schema", schema, *options, str(path), stdin=csv.encode("utf-8"))
    assert done.returncode == 0, done.stderr
    return path


def is_null(value):
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    return isinstance(value, float) and math.isnan(value)


def timestamp_text(cell):
    """A timestamp as export writes it: .mmm only when not a whole second."""
    text = (f"{cell.year:04d}-{cell.month:02d}-{cell.day:02d}T"
            f"{cell.hour:02d}:{cell.minute:02d}:{cell.second:02d}")
    if isinstance(cell, pd.Timestamp) and cell.nanosecond:
        return text + f".{cell.nanosecond:09d}"  # never equal: timestamps hold milliseconds
    if cell.microsecond:
        text += f".{cell.microsecond // 1000:03d}" + ("" if cell.microsecond % 1000 == 0 else "?")
    return text


def same_value(cell, expected):
    """Whether a DataFrame cell holds what export wrote for it, exactly."""
    if expected is None:
        return is_null(cell)
    if is_null(cell):
        return False
    if isinstance(cell, bytes):
        # Bytes as export writes them: base64.
        return base64.b64encode(cell).decode("ascii") == expected
    if isinstance(cell, (pd.Timestamp, datetime.datetime)) and "T" in str(expected):
        return timestamp_text(cell) == expected
    if isinstance(cell, bool) or type(cell).__name__ == "bool_":
        return isinstance(expected, bool) and bool(cell) == expected
    if isinstance(cell, decimal.Decimal):
        return isinstance(expected, decimal.Decimal) and str(cell) == str(expected)
    if isinstance(cell, float):
        # The nearest double of the canonical text, as export wrote it.
        return isinstance(expected, decimal.Decimal) and cell == float(expected)
    if isinstance(cell, int) or type(cell).__name__.startswith("int"):
        return isinstance(expected, decimal.Decimal) and decimal.Decimal(int(cell)) == expected
    if isinstance(cell, pd.Timestamp):
        return cell.date().isoformat() == expected
    if hasattr(cell, "isoformat"):
        return cell.isoformat() == expected
    return cell == expected


def assert_frame_is_export(frame, rows):
    """The DataFrame holds export's rows: same names, same nulls, same values."""
    assert len(frame) == len(rows)
    if rows:
        assert list(frame.columns) == [name for name, _ in rows[0]]
    columns = [frame.iloc[:, i].tolist() for i in range(frame.shape[1])]
    for r, row in enumerate(rows):
        for c, (name, expected) in enumerate(row):
            cell = columns[c][r]
            assert same_value(cell, expected), f"row {r}, {name}: {cell!r} != {expected!r}"


@pytest.fixture
def small(tmp_path):
    """The command tests' small table and its memo file, copied."""
    for extension in ("dbf", "dbt"):
        with open(SMALL[:-3] + extension, "rb") as source:
            (tmp_path / f"small.{extension}").write_bytes(source.read())
    return tmp_path / "small.dbf"


@pytest.fixture(scope="session")
def bench_table(tmp_path_factory):
    """150,000 records of the benchmark's table: many blocks, several threads, deleted records."""
    path = tmp_path_factory.mktemp("bench") / "bench.dbf"
    maker = os.environ.get("DBFIO_MAKE_TABLE", "dbf_make_bench_table")
    subprocess.run([maker, str(path), "150000"], check=True)
    return path


@pytest.fixture(scope="session")
def bench_memo_table(tmp_path_factory):
    """The same 150,000 records with NOTE in a memo file."""
    path = tmp_path_factory.mktemp("benchmemo") / "memo.dbf"
    maker = os.environ.get("DBFIO_MAKE_TABLE", "dbf_make_bench_table")
    subprocess.run([maker, str(path), "150000", "memo"], check=True)
    return path
