#!/usr/bin/python3
"""Interoperability with two independent dBase packages, used as black boxes
through their public interfaces: dbfread (reads) and dbf (reads and writes).

Usage: interop_test.py PATH_TO_INTEROP_TOOL
"""
import datetime
import decimal
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    import dbf
    import dbfread
except ImportError as missing:
    # CTest reports exit code 77 as skipped; the test script installs both.
    print(f"skipped: the peer packages python3-dbf and python3-dbfread are missing ({missing})")
    sys.exit(77)

TOOL = None


def tool(*args):
    result = subprocess.run([TOOL, *args], capture_output=True, check=True)
    return result.stdout


def ours(path):
    """What the library reads: header values, fields and raw records."""
    dump = json.loads(tool("dump", path))
    dump["records"] = [bytes.fromhex(r) for r in dump["records"]]
    return dump


def field_bytes(record, field):
    _, _, length, _, offset = field
    return record[offset:offset + length]


class WeWriteTheyRead(unittest.TestCase):
    """Tables written through DbfCreate, DbfAppendRecord, DbfWriteRecord and
    DbfClose open in both peers with the same fields and values."""

    TABLES = ["dbintst.dbf", "all_types.dbf", "empty.dbf", "wide.dbf", "big.dbf"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dbfinterop.")
        tool("write", cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_dbfread_reads_every_field_raw(self):
        for name in self.TABLES:
            with self.subTest(table=name):
                expected = ours(self.path(name))
                # The memo-flagged table has no memo file: the library writes none.
                table = dbfread.DBF(self.path(name), raw=True)
                self.assertEqual(
                    [(f.name, f.type, f.length, f.decimal_count) for f in table.fields],
                    [(n, t, l, d) for n, t, l, d, _ in expected["fields"]])
                self.assertEqual(len(table), expected["count"])
                self.assertEqual(table.header.headerlen, expected["header_length"])
                self.assertEqual(table.header.recordlen, expected["record_length"])
                for record, raw in zip(table, expected["records"]):
                    for field in expected["fields"]:
                        value = record[field[0]]
                        if field[1] == "M":
                            continue  # dbfread resolves memo pointers, which have no file here
                        self.assertEqual(value, field_bytes(raw, field))

    def test_dbf_reads_the_same_fields_and_values(self):
        for name in self.TABLES:
            with self.subTest(table=name):
                expected = ours(self.path(name))
                # A table with memo fields is created with its memo file, so
                # this peer opens it without being told to ignore memos.
                table = dbf.Table(self.path(name))
                table.open()
                try:
                    # This peer reports names in lower case.
                    self.assertEqual(table.field_names,
                                     [f[0].lower() for f in expected["fields"]])
                    for f in expected["fields"]:
                        info = table.field_info(f[0].lower())
                        self.assertEqual((chr(info[0]), info[1], info[2]), (f[1], f[2], f[3]))
                    self.assertEqual(len(table), expected["count"])
                    for record, raw in zip(table, expected["records"]):
                        for f, value in zip(expected["fields"], record):
                            self.check_value(f, value, field_bytes(raw, f))
                finally:
                    table.close()

    def check_value(self, field, value, stored):
        text = stored.decode("ascii")
        if field[1] == "C":
            self.assertEqual(value, text)
        elif field[1] == "D":
            self.assertEqual(value, datetime.date(int(text[:4]), int(text[4:6]), int(text[6:])))
        elif field[1] == "N":
            self.assertAlmostEqual(float(value), float(text))
        elif field[1] == "L":
            self.assertEqual(value, True if text in "TtYy" else False if text in "FfNn" else None)
        elif field[1] == "M":
            self.assertEqual(value, "")  # memo contents are not read without the memo file

    def test_year_byte_readings(self):
        """We store the year modulo 100; the peers read it differently."""
        with open(self.path("dbintst.dbf"), "rb") as f:
            header = f.read(4)
        year = header[1]
        self.assertEqual(year, datetime.date.today().year % 100)
        self.assertEqual(dbfread.DBF(self.path("dbintst.dbf")).date.year, 2000 + year)
        table = dbf.Table(self.path("dbintst.dbf"))
        table.open()
        self.assertEqual(table.last_update.year, 1900 + year)
        table.close()


class TheyWriteWeRead(unittest.TestCase):
    """dBase III tables written by the dbf package open through DbfOpen with
    the peer's fields, DbfReadRecord gives the bytes the peer wrote, and an
    in-place DbfWriteRecord leaves a table the peers still read."""

    ROWS = 300

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dbfinterop.")
        self.path = os.path.join(self.dir, "peer.dbf")
        table = dbf.Table(self.path, "customer C(20); date D; amount N(16,2)", dbf_type="db3")
        table.open(mode=dbf.READ_WRITE)
        for i in range(self.ROWS):
            customer = ("  name %d   " % i) if i % 3 else ("N%d" % i)
            table.append((customer, dbf.Date(1990 + i % 30, 1 + i % 12, 1 + i % 28),
                          (-1) ** i * i * 1.25))
        table.close()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def raw_records(self):
        with open(self.path, "rb") as f:
            data = f.read()
        count, header_length, record_length = struct.unpack_from("<IHH", data, 4)
        return data, [data[header_length + i * record_length:
                           header_length + (i + 1) * record_length] for i in range(count)]

    def test_we_read_what_the_peer_wrote(self):
        expected = ours(self.path)
        self.assertEqual(expected["fields"],
                         [["CUSTOMER", "C", 20, 0, 1], ["DATE", "D", 8, 0, 21],
                          ["AMOUNT", "N", 16, 2, 29]])
        _, raw = self.raw_records()
        self.assertEqual(expected["count"], self.ROWS)
        self.assertEqual(expected["records"], raw)
        # The peer stores years since 1900 (126 for 2026); we show them modulo 100.
        self.assertTrue(expected["last_update"].endswith("/%02d" % (datetime.date.today().year % 100)))

    def test_an_in_place_write_changes_only_that_record(self):
        before, raw = self.raw_records()
        changed = bytearray(raw[149])
        changed[1:21] = b"REWRITTEN BY US     "
        changed[29:45] = b"         -42.50 "
        tool("rewrite", self.path, "150", changed.hex())
        after, raw_after = self.raw_records()
        self.assertEqual(len(after), len(before))
        self.assertEqual(raw_after[149], bytes(changed))
        self.assertEqual(raw_after[:149] + raw_after[150:], raw[:149] + raw[150:])
        self.assertEqual(after[0], before[0])
        self.assertEqual(after[4:8], before[4:8])  # the count stays
        self.assertEqual(after[8:len(before) - 1 - self.ROWS * 45],
                         before[8:len(before) - 1 - self.ROWS * 45])
        table = dbf.Table(self.path)
        table.open()
        self.assertEqual(len(table), self.ROWS)
        self.assertEqual(table[149].customer, "REWRITTEN BY US     ")
        self.assertAlmostEqual(table[149].amount, -42.5)
        table.close()
        records = list(dbfread.DBF(self.path))
        self.assertEqual(len(records), self.ROWS)
        self.assertEqual(records[149]["CUSTOMER"], "REWRITTEN BY US")


def values(path, page=None):
    """What the value layer reads: every field of every record, decoded."""
    return json.loads(tool("values", path, *([page] if page else [])))


def plain(value):
    """A value of ours as the Python value the peers give."""
    if value is None or isinstance(value, bool):
        return value
    if "n" in value:
        return decimal.Decimal(value["n"])
    if "d" in value:
        return datetime.date.fromisoformat(value["d"])
    if "t" in value:
        return value["t"]
    raise AssertionError("not a value: %r" % (value,))


def same_number(peer, ours):
    """A peer's int or float against an exact decimal of ours: the float's
    shortest spelling must name the same decimal."""
    return peer is None and ours is None or (
        peer is not None and ours is not None and decimal.Decimal(repr(peer)) == ours)


D = decimal.Decimal
# What interop_tool write-values stores: rows of name, count, price, born,
# active, ratio (text has no null of its own: it reads as empty).
WRITTEN = [
    ["M\u00fcller \u00f1and\u00fa", 42, D("-1.500"), datetime.date(2000, 2, 29), True,
     D("0.1000000000")],
    ["", None, None, None, None, None],
    ["  leading kept", -999999999, D("1234567.892"), datetime.date(1, 1, 1), False,
     D("3.1415926536")],
    ["\u00c5se \u00d8rsted \u00df", 1234567890, D("99999999.999"), datetime.date(9999, 12, 31),
     True, D("-0.0000000001")],
    ["", 0, D("2.675"), datetime.date(1900, 2, 28), False, D("0E-10")],
]
WRITTEN_UTF8 = [list(row) for row in WRITTEN]
WRITTEN_UTF8[0][0] = "Z\u00fcrich \u20ac \u65e5\u672c"
WRITTEN_UTF8[4][0] = "\u041f\u0440\u0438\u0432\u0435\u0442"


class ValuesWeWriteTheyRead(unittest.TestCase):
    """Values stored through the value layer (every type but memo, nulls,
    CP850 and UTF-8 text) read back identically in both peers. Neither peer
    reads a .cpg, so the UTF-8 table is opened in UTF-8 by name there."""

    TABLES = [("values_cp850.dbf", None, "CP850", 0x02, WRITTEN),
              ("values_utf8.dbf", "utf-8", "UTF-8", 0, WRITTEN_UTF8)]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dbfinterop.")
        tool("write-values", cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def compare(self, rows, expected):
        self.assertEqual(len(rows), len(expected))
        for row, want in zip(rows, expected):
            for i, (got, wanted) in enumerate(zip(row, want)):
                if i in (1, 2, 5):
                    self.assertTrue(same_number(got, wanted), (got, wanted))
                else:
                    self.assertEqual(got, wanted)

    def test_we_read_what_we_wrote(self):
        for name, _, page, byte29, expected in self.TABLES:
            with self.subTest(table=name):
                ours_read = values(os.path.join(self.dir, name))
                self.assertEqual((ours_read["page"], ours_read["byte29"]), (page, byte29))
                self.assertEqual([[plain(v) for v in r] for r in ours_read["records"]],
                                 [[D(v) if isinstance(v, int) and not isinstance(v, bool) else v
                                   for v in r] for r in expected])

    def test_dbfread_reads_the_same_values(self):
        for name, encoding, _, _, expected in self.TABLES:
            with self.subTest(table=name):
                table = dbfread.DBF(os.path.join(self.dir, name), encoding=encoding)
                self.compare([list(r.values()) for r in table], expected)

    def test_dbf_reads_the_same_values(self):
        for name, encoding, page, _, expected in self.TABLES:
            with self.subTest(table=name):
                kwargs = {"codepage": "utf8"} if encoding else {}
                table = dbf.Table(os.path.join(self.dir, name), **kwargs)
                table.open()
                try:
                    if not encoding:
                        self.assertTrue(table.codepage.name.startswith(page.lower()))
                    rows = [[v.rstrip() if isinstance(v, str) else v for v in r] for r in table]
                    self.compare(rows, [[v.rstrip() if isinstance(v, str) else v for v in r]
                                        for r in expected])
                finally:
                    table.close()


class ValuesTheyWriteWeRead(unittest.TestCase):
    """Tables the dbf package writes in each code page, with its own byte 29
    (dbfread writes no tables), decode here to the values both peers read."""

    PAGES = [("cp437", 0x01, "CP437", "M\u00fcller \u00e9t\u00e9 \u00a2"),
             ("cp850", 0x02, "CP850", "\u00d8rsted \u00f1and\u00fa"),
             ("cp1252", 0x03, "CP1252", "\u20ac Fran\u00e7ois \u0153"),
             ("cp866", 0x26, "CP866", "\u041f\u0440\u0438\u0432\u0435\u0442"),
             ("cp1250", 0xC8, "CP1250", "\u0141\u00f3d\u017a \u0160"),
             ("cp1251", 0xC9, "CP1251", "\u0416\u0451\u043b\u0442\u044b\u0439"),
             ("utf8", 0xF0, "UTF-8", "\u65e5\u672c \u20ac \u00e9")]
    ROWS = [(None, 42, -1.5, datetime.date(2000, 2, 29), True),
            (),
            ("plain", None, None, None, None),
            (None, -7, 0.125, datetime.date(1999, 12, 31), False)]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dbfinterop.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_we_decode_what_the_peers_read(self):
        for codepage, byte29, page, text in self.PAGES:
            with self.subTest(codepage=codepage):
                path = os.path.join(self.dir, codepage + ".dbf")
                table = dbf.Table(path, "name C(20); count N(10,0); price N(12,3); born D; "
                                  "active L", dbf_type="db3", codepage=codepage)
                table.open(mode=dbf.READ_WRITE)
                for row in self.ROWS:
                    table.append(tuple(text if v is None and i == 0 else v
                                       for i, v in enumerate(row)) if row else ())
                table.close()
                with open(path, "rb") as f:
                    self.assertEqual(f.read(30)[29], byte29)

                ours_read = values(path)
                self.assertEqual((ours_read["page"], ours_read["byte29"]), (page, byte29))
                got = [[plain(v) for v in r] for r in ours_read["records"]]
                theirs = dbf.Table(path)
                theirs.open()
                try:
                    peer_rows = [list(r) for r in theirs]
                finally:
                    theirs.close()
                reader_rows = [list(r.values()) for r in dbfread.DBF(path, encoding=(
                    "utf-8" if codepage == "utf8" else None))]
                self.assertEqual(len(got), len(self.ROWS))
                for ours_row, peer_row, reader_row in zip(got, peer_rows, reader_rows):
                    self.assertEqual(ours_row[0], peer_row[0].rstrip())
                    self.assertEqual(ours_row[0], reader_row[0])
                    for i in (1, 2):
                        self.assertTrue(same_number(peer_row[i], ours_row[i]))
                        self.assertTrue(same_number(reader_row[i], ours_row[i]))
                    self.assertEqual(ours_row[3:], peer_row[3:])
                    self.assertEqual(ours_row[3:], reader_row[3:])
                self.assertEqual(got[0][0], text)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
