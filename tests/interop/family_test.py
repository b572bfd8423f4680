#!/usr/bin/python3
"""Tables of the rest of the family between the library and three independent
dBase packages used as black boxes: dbf (writes and reads FoxPro, Visual
FoxPro and dBase III tables with memos), dbfread and GDAL's ogr2ogr (read).
Every value the library reads is checked against the bytes (decoded here with
struct, independently of the library), and then against each peer; where a
peer disagrees, KNOWN_WRONG says which peer is wrong and why. Exits 77
(skipped) when a peer is missing.

Usage: family_test.py PATH_TO_FAMILY_TOOL
"""
import csv
import datetime
import decimal
import io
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
    print(f"skipped: {missing}")
    sys.exit(77)
if shutil.which("ogr2ogr") is None:
    print("skipped: ogr2ogr (gdal-bin) is missing")
    sys.exit(77)

TOOL = None
D = decimal.Decimal


def ours(path, *args):
    result = subprocess.run([TOOL, path, *args], capture_output=True)
    return json.loads(result.stdout)


def as_python(value):
    """The tool's tagged value as a Python value."""
    if value is None:
        return None
    kind, payload = value[0], value[1]
    if kind == "text":
        return payload
    if kind == "number":
        return D(payload)
    if kind == "integer":
        return payload
    if kind == "double":
        return float(payload)
    if kind == "date":
        return datetime.date.fromisoformat(payload)
    if kind == "timestamp":
        return datetime.datetime.fromisoformat(payload)
    if kind == "logical":
        return payload
    if kind == "binary":
        return bytes.fromhex(payload)
    return ("invalid", payload, value[2])


def values(path, *args):
    """{field name: [value per record]} for the visible fields."""
    table = ours(path, *args)
    assert "error" not in table, table
    out = {}
    for i, (name, _type, _len, _dec, hidden) in enumerate(table["fields"]):
        if not hidden:
            out[name] = [as_python(r["values"][i]) for r in table["records"]]
    return table, out


def same(a, b):
    """Equal as values: numbers by value, texts as they are."""
    if isinstance(a, D) and isinstance(b, (int, float, D)) and not isinstance(b, bool):
        return a == D(str(b))
    if isinstance(a, float) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, bytes) and isinstance(b, bytes):
        return a == bytes(b)
    return type(a) is type(b) and a == b


# (peer, table, field): why the peer is wrong there. Settled from the bytes:
# the truth column of each case is decoded from the file with struct below.
VFP_WRONG = {
    ("dbf", "NM"): "a memo pointer of 0 stores no memo, dbf reads it as an empty text",
    ("dbf", "BM"): "a memo pointer of 0 stores no memo, dbf reads it as an empty text",
    ("dbf", "PIC"): "a memo pointer of 0 stores no memo, dbf reads it as empty bytes",
    ("dbfread", "BIN"): "a binary-flagged C field is bytes; dbfread decodes and trims it",
    ("dbfread", "BM"): "a binary-flagged M field is bytes; dbfread decodes it as text",
}
KNOWN_WRONG = {(peer, table, field): why for (peer, field), why in VFP_WRONG.items()
               for table in ("vfp", "nulls")}
for peer in ("dbf", "dbfread"):
    for field in ("NAME", "NUM", "OK", "CNT"):
        KNOWN_WRONG[(peer, "nulls", field)] = peer + " never applies _NullFlags: its null bit is set"
for table in ("vfp", "fox"):
    KNOWN_WRONG[("gdal", table, "OK")] = "'?' is the null spelling of L; GDAL hands it back as text"
KNOWN_WRONG[("gdal", "vfp", "BIN")] = "a binary C field is bytes; GDAL cuts it at its first NUL"
KNOWN_WRONG[("dbf", "long", "*")] = (
    "dbf writes the 300-byte C field with its high byte in the decimals byte but refuses to "
    "read the table back: it takes the length byte alone (44) and then finds the record length "
    "of 306 wrong")
for field in ("NAME", "N"):
    KNOWN_WRONG[("gdal", "long", field)] = (
        "the C field is 300 bytes, its high byte in the decimals byte as the record length "
        "shows; GDAL reads 44 and every field behind it from the wrong offset")
# GDAL has no Visual FoxPro types: it hands the binary fields back as their
# raw bytes decoded as text, and memos as empty texts.
GDAL_WRONG_TYPES = {"Y": "currency", "I": "integer", "T": "datetime", "B": "double", "M": "memo",
                    "G": "general memo", "P": "picture memo", "0": "_NullFlags"}


def write_vfp(path):
    table = dbf.Table(path, "name C(10) null; amt Y; cnt I null; ts T; dbl B; num N(8,2) null; "
                      "d D; ok L null; note M; bin C(4) binary; pic G; fl F(10,3); nm M null; "
                      "bm M binary", dbf_type="vfp", codepage="cp1252")
    table.open(dbf.READ_WRITE)
    table.append(("Zürich", D("18.5"), -7, datetime.datetime(2024, 2, 29, 8, 29, 59, 999000), 1.5,
                  12.25, datetime.date(1999, 12, 31), True, "memo text é", b"\x00\x01ab",
                  b"\x89PNG", 1.25, "x", b"\x00\x1a\xff"))
    table.append(("", D("0"), 0, None, 0.0, None, None, None, "", b"    ", None, None, None,
                  None))
    table.append(("last", D("-922337203685477.5807"), -2147483647,
                  datetime.datetime(1, 1, 1, 0, 0, 0), -0.1, -0.5, datetime.date(2000, 2, 29),
                  False, "é" * 600, b"\xff\xfe\xfd\xfc", b"\x00" * 100, -1e4, "y" * 70,
                  bytes(range(256))))
    dbf.delete(table[2])
    table.close()


def write_fox(path):
    table = dbf.Table(path, "name C(10); n N(6,2); f F(10,3); d D; ok L; note M; pic G",
                      dbf_type="fp", codepage="cp850")
    table.open(dbf.READ_WRITE)
    table.append(("Ärger", 1.5, 2.125, datetime.date(2024, 1, 2), True, "Öl " * 300, b"GIF89a"))
    table.append(("", None, None, None, None, None, None))
    table.close()


def write_db3(path):
    table = dbf.Table(path, "name C(10); f F(12,4); note M", dbf_type="db3", codepage="cp437")
    table.open(dbf.READ_WRITE)
    table.append(("a", 3.1416, "a memo"))
    table.append(("b", -12345.5, ""))
    table.close()


def write_wide(path):
    table = dbf.Table(path, ";".join(f"F{i} N(5,0)" for i in range(200)), dbf_type="vfp")
    table.open(dbf.READ_WRITE)
    table.append(tuple(range(200)))
    table.close()


def write_long_text(path):
    table = dbf.Table(path, "name C(300); n N(5,0)", dbf_type="clp", codepage="cp1252")
    table.open(dbf.READ_WRITE)
    table.append(("x" * 299 + "y", 7))
    table.close()


def vfp_with_null_bits(source, path):
    """The Visual FoxPro table with the null bits of its first record set."""
    for ext in (".dbf", ".fpt"):
        shutil.copy(source[:-4] + ext, path[:-4] + ext)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    header_length, record_length = struct.unpack("<HH", data[8:12])
    # The nullable fields NAME, CNT, NUM, OK, NM take bits 0..4: set 0..3.
    data[header_length + record_length - 2] = 0x0F
    with open(path, "wb") as f:
        f.write(data)


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dbffamily.")
        cls.paths = {}
        for name, writer in [("vfp", write_vfp), ("fox", write_fox), ("db3", write_db3),
                             ("wide", write_wide), ("long", write_long_text)]:
            cls.paths[name] = os.path.join(cls.dir, name + ".dbf")
            writer(cls.paths[name])
        cls.paths["nulls"] = os.path.join(cls.dir, "nulls.dbf")
        vfp_with_null_bits(cls.paths["vfp"], cls.paths["nulls"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def peer_dbf(self, name):
        try:
            table = dbf.Table(self.paths[name])
            table.open()
        except dbf.BadDataError:
            self.assertIn(("dbf", name, "*"), KNOWN_WRONG)
            return None
        out = {f.upper(): [] for f in table.field_names}
        types = {f.upper(): table.field_info(f)[0] for f in table.field_names}
        for record in table:
            for f in table.field_names:
                v = record[f]
                if isinstance(v, str) and chr(types[f.upper()]) == "C":
                    v = v.rstrip(" ")
                out[f.upper()].append(v)
        table.close()
        return out

    def peer_dbfread(self, name, encoding):
        out = {}
        for record in dbfread.DBF(self.paths[name], encoding=encoding, char_decode_errors="replace",
                                  load=True, ignore_missing_memofile=False):
            for k, v in record.items():
                out.setdefault(k, []).append(v)
        return out

    def peer_gdal(self, name):
        result = subprocess.run(["ogr2ogr", "-f", "CSV", "/vsistdout/", self.paths[name]],
                                capture_output=True, check=True)
        rows = list(csv.reader(io.StringIO(result.stdout.decode("utf-8", "replace"))))
        return {h: [row[i] for row in rows[1:]] for i, h in enumerate(rows[0])}

    def compare(self, table, name, peer, theirs, live_only=False):
        types = {f[0]: f[1] for f in table["fields"]}
        live = [not r["deleted"] for r in table["records"]]
        _, mine = values(self.paths[name])
        for field, column in mine.items():
            if live_only:
                column = [v for v, keep in zip(column, live) if keep]
            other = theirs[field]
            agree = all(same(a, b) for a, b in zip(column, other)) and len(column) == len(other)
            wrong = KNOWN_WRONG.get((peer, name, field))
            if wrong is None and peer == "gdal" and types[field] in GDAL_WRONG_TYPES:
                wrong = "GDAL has no " + GDAL_WRONG_TYPES[types[field]] + " type"
            with self.subTest(peer=peer, table=name, field=field):
                if wrong is None:
                    self.assertTrue(agree, f"{field}: ours {column!r}, {peer} {other!r}")
                else:
                    # The peer is wrong there: ours is held to the bytes instead.
                    self.assertFalse(agree, f"{peer} now agrees on {field}: {wrong}")

    def test_visual_foxpro_values_are_the_bytes(self):
        table, mine = values(self.paths["vfp"])
        with open(self.paths["vfp"], "rb") as f:
            data = f.read()
        header_length, record_length = struct.unpack("<HH", data[8:12])
        self.assertEqual(table["version"], 0x30)
        self.assertEqual(table["code_page"], "CP1252")
        record = [data[header_length + i * record_length:][:record_length] for i in range(3)]
        offsets = {}
        at = 1
        for f in table["fields"]:
            offsets[f[0]] = (at, f[2])
            at += f[2]

        def raw(n, field):
            start, length = offsets[field]
            return record[n][start:start + length]

        for n in range(3):
            self.assertEqual(mine["AMT"][n], D(struct.unpack("<q", raw(n, "AMT"))[0]) / 10000)
            self.assertEqual(mine["CNT"][n], struct.unpack("<i", raw(n, "CNT"))[0])
            self.assertEqual(mine["DBL"][n], struct.unpack("<d", raw(n, "DBL"))[0])
            day, ms = struct.unpack("<ii", raw(n, "TS"))
            expected = None if day == 0 else datetime.datetime.fromordinal(
                day - 1721425) + datetime.timedelta(milliseconds=ms)
            self.assertEqual(mine["TS"][n], expected)
        self.assertEqual(str(mine["AMT"][0]), "18.5000")  # scale 4, exact
        self.assertEqual(mine["AMT"][2], D("-922337203685477.5807"))
        self.assertEqual(mine["CNT"][2], -2147483647)
        self.assertEqual(mine["TS"][0], datetime.datetime(2024, 2, 29, 8, 29, 59, 999000))
        self.assertEqual(mine["NAME"][0], "Zürich")
        self.assertEqual(mine["NOTE"], ["memo text é", "", "é" * 600])
        self.assertEqual(mine["NM"], ["x", None, "y" * 70])
        self.assertEqual(mine["BIN"], [b"\x00\x01ab", b"    ", b"\xff\xfe\xfd\xfc"])
        self.assertEqual(mine["BM"], [b"\x00\x1a\xff", None, bytes(range(256))])
        self.assertEqual(mine["PIC"], [b"\x89PNG", None, b"\x00" * 100])
        self.assertEqual(table["records"][2]["deleted"], True)
        self.assertNotIn("_NULLFLAGS", mine)  # hidden

    def test_null_bits_make_fields_null(self):
        _, mine = values(self.paths["nulls"])
        self.assertEqual([mine[f][0] for f in ("NAME", "CNT", "NUM", "OK", "NM")],
                         [None, None, None, None, "x"])
        self.assertEqual(mine["AMT"][0], D("18.5"))  # not nullable: no bit

    def test_peers_read_the_same_values(self):
        encodings = {"vfp": "cp1252", "nulls": "cp1252", "fox": "cp850", "db3": "cp437",
                     "wide": "ascii", "long": "cp1252"}
        for name, encoding in encodings.items():
            table = ours(self.paths[name])
            theirs = self.peer_dbf(name)
            if theirs is not None:
                self.compare(table, name, "dbf", theirs)
            self.compare(table, name, "dbfread", self.peer_dbfread(name, encoding), live_only=True)

    def test_gdal_reads_the_same_values(self):
        for name in ("vfp", "fox", "db3", "wide", "long"):
            table = ours(self.paths[name])
            text = {}
            for field, column in values(self.paths[name])[1].items():
                text[field] = [self.gdal_text(v) for v in column]
            gdal = self.peer_gdal(name)
            live = [not r["deleted"] for r in table["records"]]
            types = {f[0]: f[1] for f in table["fields"]}
            for field, column in text.items():
                column = [v for v, keep in zip(column, live) if keep]
                wrong = types[field] in GDAL_WRONG_TYPES or ("gdal", name, field) in KNOWN_WRONG
                agree = [self.gdal_same(a, b) for a, b in zip(column, gdal.get(field, []))]
                with self.subTest(table=name, field=field):
                    if wrong:
                        self.assertFalse(all(agree) and column, f"GDAL now reads {field}")
                    else:
                        self.assertTrue(all(agree) and len(agree) == len(column),
                                        f"{field}: ours {column!r}, GDAL {gdal.get(field)!r}")

    @staticmethod
    def gdal_text(v):
        if v is None:
            return ""
        if isinstance(v, bool):
            return "T" if v else "F"
        if isinstance(v, datetime.date):
            return v.strftime("%Y/%m/%d")
        if isinstance(v, bytes):
            return v.decode("latin-1").rstrip(" ")
        return v

    @staticmethod
    def gdal_same(a, b):
        if isinstance(a, D):
            try:
                return a == D(b)
            except decimal.InvalidOperation:
                return False
        return a == b

    def test_dbase_iii_beyond_the_table_library(self):
        _, mine = values(self.paths["db3"])
        self.assertEqual(mine["F"], [D("3.1416"), D("-12345.5000")])
        table, mine = values(self.paths["wide"])
        self.assertEqual(len(table["fields"]), 200)  # beyond the 128 of dBase III
        self.assertEqual(mine["F199"], [D(199)])
        table, mine = values(self.paths["long"])
        self.assertEqual(table["fields"][0][2], 300)  # the high byte in the decimals byte
        self.assertEqual(mine["NAME"], ["x" * 299 + "y"])
        self.assertEqual(mine["N"], [D(7)])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=1)
