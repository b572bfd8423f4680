"""read's pandas-style options (usecols, nrows, skiprows, chunksize) against pandas' own
read_csv of the same rows, and against slices of the whole table where deleted
records make rows and records differ."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import dbfio
from conftest import imported

ROWS = 50
COLUMNS = ["ID", "NAME", "AMOUNT"]
CSV_TYPES = {"ID": "Int64", "NAME": object, "AMOUNT": "float64"}


@pytest.fixture(scope="module")
def same_rows(tmp_path_factory):
    """(the table, a CSV of the same rows): made by the command's import from that CSV."""
    folder = tmp_path_factory.mktemp("pandas")
    lines = ["ID,NAME,AMOUNT"]
    for i in range(ROWS):
        # A null ID now and then, so that Int64's mask is compared too.
        lines.append(f"{'' if i % 11 == 3 else i * 7},name{i:02d},{i * 1.25 - 9:.2f}")
    csv = "\n".join(lines) + "\n"
    path = folder / "rows.csv"
    path.write_text(csv)
    table = imported(folder / "rows.dbf", "ID N(6,0), NAME C(10), AMOUNT N(8,2)", csv)
    return table, path


def csv_skiprows(skiprows):
    """read_csv's skiprows for dbfio's: a CSV's line 0 is its header, a table has none."""
    if isinstance(skiprows, (int, np.integer)):
        return range(1, skiprows + 1)
    return [p + 1 for p in skiprows]


def from_csv(path, usecols=None, nrows=None, skiprows=None, chunksize=None):
    options = {"dtype": CSV_TYPES, "nrows": nrows, "chunksize": chunksize}
    if usecols is not None:
        options["usecols"] = usecols
    if skiprows is not None:
        options["skiprows"] = csv_skiprows(skiprows)
    got = pd.read_csv(path, **options)
    if chunksize is None:
        return got if usecols is None else got[list(usecols)]
    with got:
        return [c if usecols is None else c[list(usecols)] for c in got]


CASES = [
    {},
    {"nrows": 0},
    {"nrows": 7},
    {"nrows": ROWS},
    {"nrows": ROWS + 10},
    {"skiprows": 0},
    {"skiprows": 10},
    {"skiprows": ROWS - 1},
    {"skiprows": ROWS},
    {"skiprows": ROWS + 5},
    {"skiprows": 10, "nrows": 5},
    {"skiprows": []},
    {"skiprows": [0, 5, 5, ROWS - 1]},
    {"skiprows": [3, 4, 6], "nrows": 5},
    {"skiprows": list(range(0, ROWS, 2)), "nrows": 100},
    {"skiprows": [ROWS + 3]},
    {"usecols": ["NAME", "ID"]},
    {"usecols": ["AMOUNT"], "skiprows": 3, "nrows": 4},
    {"skiprows": np.int64(4), "nrows": np.int32(6)},  # numpy's integers as pandas takes them
]
CHUNKED = [
    {"chunksize": 1},
    {"chunksize": 7},
    {"chunksize": ROWS},
    {"chunksize": ROWS + 1},
    {"chunksize": 8, "skiprows": 5, "nrows": 30},
    {"chunksize": 6, "skiprows": [0, 1, 2, 20, 21], "nrows": 20},
    {"chunksize": 4, "usecols": ["NAME"], "nrows": 9},
]


def assert_same(frame, expected):
    if not len(expected):
        # read_csv indexes no rows by an object Index, dbfio by RangeIndex(0): both empty.
        assert len(frame.index) == 0
        expected = expected.set_axis(frame.index, axis=0)
    pd.testing.assert_frame_equal(frame, expected)


@pytest.mark.parametrize("options", CASES, ids=repr)
def test_read_gives_what_read_csv_gives_of_the_same_rows(same_rows, options):
    table, csv = same_rows
    frame = dbfio.read(table, **options)
    expected = from_csv(csv, **options)
    assert_same(frame, expected)
    # The same through iter_batches, in batches of any size.
    batches = list(dbfio.iter_batches(table, 9, **options))
    assert all(len(batch) <= 9 for batch in batches)
    assert_same(pd.concat(batches, ignore_index=True), expected)


@pytest.mark.parametrize("options", CHUNKED, ids=repr)
def test_chunks_are_those_read_csv_gives(same_rows, options):
    table, csv = same_rows
    expected = from_csv(csv, **options)
    with dbfio.read(table, **options) as chunks:
        got = list(chunks)
    assert [len(c) for c in got] == [len(c) for c in expected]
    for ours, theirs in zip(got, expected):
        pd.testing.assert_frame_equal(ours, theirs)


def test_an_empty_selection_gives_one_empty_chunk_with_the_columns(same_rows):
    table, _ = same_rows
    chunks = list(dbfio.read(table, chunksize=5, skiprows=ROWS))
    assert len(chunks) == 1 and list(chunks[0].columns) == COLUMNS and len(chunks[0]) == 0


def open_descriptors(path):
    """How many of this process's descriptors are open on path."""
    target = os.path.realpath(path)
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}") == target
        except OSError:
            pass  # the listing's own descriptor, closed meanwhile
    return count


def test_chunks_hold_the_table_open_until_closed(same_rows):
    table, _ = same_rows
    before = open_descriptors(table)
    with dbfio.read(table, chunksize=10) as chunks:
        assert open_descriptors(table) > before  # opened at the call, not at the first chunk
        assert len(chunks.get_chunk()) == 10
        assert len(next(chunks)) == 10
    assert open_descriptors(table) == before
    with pytest.raises(StopIteration):
        next(chunks)
    # Closed without a chunk taken, and left to run out.
    dbfio.read(table, chunksize=10).close()
    assert sum(len(c) for c in dbfio.read(table, chunksize=10)) == ROWS
    assert open_descriptors(table) == before


@pytest.fixture(scope="module")
def whole_bench_table(bench_table):
    """read()'s frame of the benchmark's table in each deleted= mode, read once."""
    return {deleted: dbfio.read(bench_table, deleted=deleted)
            for deleted in ("skip", "keep", "only")}


@pytest.mark.parametrize("deleted", ["skip", "keep", "only"])
@pytest.mark.parametrize("skip, nrows", [
    (0, 5),
    (65530, 20),       # across a block of the deleted flags read to count rows
    (100000, None),
    (149990, 100),     # beyond the last row
    (200000, 3),
])
def test_rows_are_those_of_read_whatever_deleted_says(bench_table, whole_bench_table, deleted,
                                                      skip, nrows):
    """With deleted records, rows are counted as read gives them, not as records."""
    whole = whole_bench_table[deleted]
    end = None if nrows is None else skip + nrows
    expected = whole.iloc[skip:end].reset_index(drop=True)
    pd.testing.assert_frame_equal(dbfio.read(bench_table, deleted=deleted, skiprows=skip,
                                             nrows=nrows), expected)
    chunks = list(dbfio.read(bench_table, deleted=deleted, skiprows=skip, nrows=nrows,
                             chunksize=4096))
    assert all(len(c) == 4096 for c in chunks[:-1])
    joined = pd.concat(chunks)
    assert list(joined.index) == list(range(len(expected)))
    pd.testing.assert_frame_equal(joined.reset_index(drop=True), expected)
    dropped = [skip, skip + 2, skip + 3]
    pd.testing.assert_frame_equal(
        dbfio.read(bench_table, deleted=deleted, skiprows=dropped, nrows=nrows),
        whole.drop(index=[p for p in dropped if p < len(whole)]).iloc[:nrows]
        .reset_index(drop=True))


def test_warnings_come_once_and_name_the_callers_line(small):
    for call in (lambda: dbfio.read(small, invalid="null", nrows=5),
                 lambda: list(dbfio.read(small, invalid="null", chunksize=2)),
                 lambda: list(dbfio.iter_batches(small, 2, invalid="null", skiprows=1))):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        assert [(w.category, os.path.basename(w.filename)) for w in caught] == [
            (dbfio.InvalidValueWarning, os.path.basename(__file__))]
        assert "read as null: ID 1, AMOUNT 1" in str(caught[0].message)


def test_usecols_is_columns_under_pandas_name(small, same_rows):
    table, _ = same_rows
    pd.testing.assert_frame_equal(dbfio.read(table, usecols=["name", "ID"]),
                                  dbfio.read(table, columns=["name", "ID"]))
    columns = dbfio.read_columns(table, usecols=["AMOUNT"])
    assert list(columns) == ["AMOUNT"] and columns.rows == ROWS
    with pytest.raises(dbfio.Error, match="no field 'NOPE'"):
        dbfio.read(table, usecols=["NOPE"])


@pytest.mark.parametrize("options, error", [
    ({"columns": ["ID"], "usecols": ["ID"]}, TypeError),
    ({"nrows": -1}, ValueError),
    ({"nrows": 1.5}, ValueError),
    ({"nrows": True}, ValueError),
    ({"skiprows": -1}, ValueError),
    ({"skiprows": "3"}, TypeError),
    ({"skiprows": [2, -1]}, ValueError),
    ({"skiprows": 1.0}, TypeError),
    ({"chunksize": 0}, ValueError),
    ({"chunksize": 2.5}, ValueError),
])
def test_wrong_options_are_refused_at_the_call(same_rows, options, error):
    table, _ = same_rows
    with pytest.raises(error):
        dbfio.read(table, **options)
    if "chunksize" not in options:
        with pytest.raises(error):
            dbfio.iter_batches(table, **options)  # no item taken: refused all the same
    with pytest.raises(ValueError):
        dbfio.iter_batches(table, batch_size=0)
    with pytest.raises(ValueError):
        dbfio.read(table, chunksize=5, deleted="all")
