"""dbfio.write: a DataFrame into a dBase III table, exact or refused, read back by peers."""

import datetime
import decimal

import numpy as np
import pandas as pd
import pytest

import dbfio
from conftest import assert_frame_is_export, exported


def every_dtype():
    return pd.DataFrame({
        "NAME": ["Jürgen", 'a,"b"\nc', "Ça va? ½"],
        "COUNT": pd.array([1, None, -300], dtype="Int64"),
        "PLAIN": np.array([7, 8, 9], dtype=np.int64),
        "AMOUNT": [1.5, np.nan, 0.125],
        "BORN": pd.to_datetime(["1999-12-31", None, "2000-02-29"]),
        "ACTIVE": pd.array([True, None, False], dtype="boolean"),
        "EXACT": [decimal.Decimal("1.50"), None, decimal.Decimal("-3")],
        "NOTE": ["m" * 300, "short", None],
    })


def test_fields_come_from_the_dtypes_and_values_come_back(tmp_path):
    path = tmp_path / "t.dbf"
    frame = every_dtype()
    dbfio.write(frame, path, encoding="CP850")
    fields = [(f["name"], f["type"], f["length"], f["decimals"]) for f in dbfio.info(path)["fields"]]
    assert fields == [("NAME", "C", 8, 0), ("COUNT", "N", 4, 0), ("PLAIN", "N", 1, 0),
                      ("AMOUNT", "N", 20, 3), ("BORN", "D", 8, 0), ("ACTIVE", "L", 1, 0),
                      ("EXACT", "N", 5, 2), ("NOTE", "M", 10, 0)]
    back = dbfio.read(path, numbers="decimal")
    assert back["NAME"].tolist() == frame["NAME"].tolist()
    assert back["COUNT"].tolist() == [1, pd.NA, -300]
    assert back["AMOUNT"].tolist()[::2] == [decimal.Decimal("1.500"), decimal.Decimal("0.125")]
    assert back["EXACT"].tolist()[::2] == [decimal.Decimal("1.50"), decimal.Decimal("-3.00")]
    pd.testing.assert_series_equal(back["BORN"], frame["BORN"])
    pd.testing.assert_series_equal(back["ACTIVE"], frame["ACTIVE"])
    assert back["NOTE"].tolist() == frame["NOTE"].tolist()
    # What the package wrote is what the command reads.
    status, rows, _ = exported(path)
    assert status == 0
    assert_frame_is_export(back, rows)


def test_floats_take_the_fewest_decimals_that_give_every_value_back(tmp_path):
    path = tmp_path / "t.dbf"
    values = [0.1 + 0.2, 1.5, -2.0, 1e-05]
    dbfio.write(pd.DataFrame({"X": values}), path)
    assert dbfio.info(path)["fields"][0]["decimals"] == 17
    assert dbfio.read(path)["X"].tolist() == values


def test_a_given_schema_names_the_columns(tmp_path):
    path = tmp_path / "t.dbf"
    frame = pd.DataFrame({"b": [1.25, 2.5], "a": ["x", "y"], "unused": [0, 0]})
    dbfio.write(frame, path, schema="A C(4), B N(6,2)")
    back = dbfio.read(path)
    assert list(back.columns) == ["A", "B"] and back["B"].tolist() == [1.25, 2.5]


@pytest.mark.parametrize("frame, options, code, message", [
    (pd.DataFrame({"X": ["Jürgen"]}), {}, 132, "row 0, column X: .* no code page .*encoding="),
    (pd.DataFrame({"X": ["€"]}), {"encoding": "CP437"}, 132, "cannot hold"),
    (pd.DataFrame({"X": [1.5, 0.125]}), {"schema": "X N(6,1)"}, 132,
     "row 1, column X: \"0.125\" has more decimals"),
    (pd.DataFrame({"X": [12345]}), {"schema": "X N(3,0)"}, 132, "does not fit"),
    (pd.DataFrame({"X": [1e300]}), {}, 133, "more than N\\(20,k\\) holds"),
    (pd.DataFrame({"X": [float("inf")]}), {}, 138, "inf is not a number"),
    (pd.DataFrame({"X": pd.to_datetime(["2000-01-01 12:30"])}), {}, 138, "time of day"),
    (pd.DataFrame({"X": ["text", 5]}), {}, 138, "mixed"),
    (pd.DataFrame({"X": [5]}), {"schema": "Y N(3,0)"}, 129, "names no column"),
    (pd.DataFrame({"X": [5]}), {"schema": "X Q"}, 129, "unknown type"),
    (pd.DataFrame({"A_NAME_TOO_LONG": [5]}), {}, 129, "at most 10 characters"),
])
def test_refused_writes_leave_the_target_as_it_was(tmp_path, frame, options, code, message):
    path = tmp_path / "t.dbf"
    dbfio.write(pd.DataFrame({"OLD": ["kept"]}), path)
    before = path.read_bytes()
    with pytest.raises(dbfio.Error, match=message) as raised:
        dbfio.write(frame, path, **options)
    assert raised.value.code == code
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.dbf"]


def test_python3_dbf_reads_what_dbfio_writes(tmp_path):
    import dbf

    path = tmp_path / "t.dbf"
    dbfio.write(every_dtype().drop(columns=["NOTE"]), path, encoding="CP850")
    table = dbf.Table(str(path))
    table.open(dbf.READ_ONLY)
    first = table[0]
    assert (first.name.strip(), first.count, first.amount, first.born, first.active) == (
        "Jürgen", 1, 1.5, datetime.date(1999, 12, 31), True)
    assert len(table) == 3
    table.close()
