#!/usr/bin/python3
"""SQL over a Visual FoxPro table (tests/cli/family.dbf, .fpt) through
Debian's sqlite3 shell: the declared types and the values of every type the
family adds, nulls by _NullFlags, memos; writes refused before anything is
touched; _invalid names a field the family's rules refuse.

Usage: family_sql_test.py SQLITE3 LIBDBFSQLITE FIXTURES
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SHELL = LIB = FIXTURES = None
TABLE = "CREATE VIRTUAL TABLE f USING dbf('family.dbf');\n"


def shell(sql, cwd):
    script = f".load {LIB}\n.mode quote\n{sql}\n"
    env = dict(os.environ)
    if "DBF_SHELL_PRELOAD" in env:  # the sanitizers' run-time for a module built with them
        env["LD_PRELOAD"] = env.pop("DBF_SHELL_PRELOAD")
    done = subprocess.run([SHELL, "-batch", ":memory:"], input=script.encode(), cwd=cwd,
                          capture_output=True, timeout=60, env=env)
    return done.stdout.decode(), done.stderr.decode()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Family(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dbfsqlfamily")
        for name in ("family.dbf", "family.fpt"):
            shutil.copy(os.path.join(FIXTURES, name), self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def lines(self, sql):
        out, err = shell(TABLE + sql, self.dir)
        self.assertEqual(err, "", sql)
        return out.splitlines()

    def test_declared_types(self):
        self.assertEqual(self.lines("SELECT name || ' ' || type FROM pragma_table_info('f');"), [
            "'ID INTEGER'", "'NAME TEXT'", "'PRICE REAL'", "'STAMP TEXT'", "'RATIO REAL'",
            "'AMOUNT REAL'", "'BORN TEXT'", "'ACTIVE INTEGER'", "'NOTE TEXT'", "'PIC BLOB'",
            "'RAW BLOB'", "'TAG TEXT'", "'BITS BLOB'"])

    def test_values_of_every_type(self):
        # Record 3 is deleted; record 2's NAME, STAMP and TAG are null by flag.
        cases = [
            ("integers, as INTEGER", "SELECT rowid, ID, typeof(ID) FROM f;",
             ["1,1,'integer'", "2,-7,'integer'", "4,2147483647,'integer'"]),
            ("currency and doubles, as REAL",
             "SELECT printf('%.4f', PRICE), typeof(PRICE), RATIO, typeof(RATIO) FROM f;",
             ["'12.3400','real',0.10000000000000000555,'real'",
              "'-0.0001','real',-2.5,'real'",
              "'922337203685477.6000','real',1.0000000000000000047e+300,'real'"]),
            ("timestamps as ISO text, nullable by flag", "SELECT STAMP, typeof(STAMP) FROM f;",
             ["'2024-02-29T08:30:00.500','text'", "NULL,'null'",
              "'0001-01-01T23:59:59.999','text'"]),
            ("bytes as BLOB: binary C, Q, a picture memo", "SELECT RAW, BITS, PIC FROM f;",
             ["X'006162ff',X'0102',X'89504e470001ff'", "X'20202020',X'000102030405',NULL",
              "X'fffefdfc',X'',NULL"]),
            ("text, varying text and the text memo", "SELECT NAME, TAG, length(NOTE) FROM f;",
             ["'Müller, Jürgen','short',27", "NULL,NULL,NULL", "'Say \"hi\",\ttab','',NULL"]),
            ("the dBase III types in a family table",
             "SELECT AMOUNT, BORN, ACTIVE FROM f;",
             ["1234.5,'1999-12-31',1", "NULL,NULL,NULL", "99999.990000000005237,'1776-07-04',0"]),
            ("the deleted record, kept on asking",
             "SELECT count(*), sum(_deleted) FROM f WHERE _deleted IN (0, 1);", ["3,0"]),
            ("timestamps compare as text", "SELECT ID FROM f WHERE STAMP > '2000';", ["1"]),
        ]
        for what, sql, want in cases:
            with self.subTest(what):
                self.assertEqual(self.lines(sql), want)
        out, err = shell("CREATE VIRTUAL TABLE k USING dbf('family.dbf', 'deleted=keep');\n"
                         "SELECT rowid, ID, _deleted FROM k WHERE _deleted;", self.dir)
        self.assertEqual((out, err), ("3,3,1\n", ""))

    def test_writes_refused_before_anything_is_touched(self):
        before = {n: digest(os.path.join(self.dir, n)) for n in ("family.dbf", "family.fpt")}
        for verb, sql in (("INSERT", "INSERT INTO f(ID) VALUES (5);"),
                          ("UPDATE", "UPDATE f SET ID = 9 WHERE rowid = 1;"),
                          ("DELETE", "DELETE FROM f WHERE rowid = 2;")):
            with self.subTest(verb):
                out, err = shell(TABLE + "BEGIN;\n" + sql + "\nCOMMIT;\nSELECT count(*) FROM f;",
                                 self.dir)
                self.assertIn(f"{verb} refused: family.dbf is a table of the xBase family this "
                              "module reads but never writes", err)
                self.assertTrue(out.endswith("3\n"), out)
        self.assertEqual({n: digest(os.path.join(self.dir, n))
                          for n in ("family.dbf", "family.fpt")}, before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["family.dbf", "family.fpt"])

    def test_whole_numbers_as_integer(self):
        # N(20,0), plain and nullable: INTEGER while it fits 64 bits, else its text.
        fields = [("A", b"N", 20, 0), ("B", b"N", 20, 2), ("_NullFlags", b"0", 1, 5)]  # flags
        header_length = 32 + 32 * len(fields) + 1 + 263
        header = struct.pack("<BBBBIHH", 0x30, 126, 12, 24, 3, header_length, 42)
        header = header.ljust(29, b"\0") + b"\x03\0\0"
        offset = 1
        for name, kind, length, flags in fields:
            header += (name.encode().ljust(11, b"\0") + kind + struct.pack("<I", offset) +
                       bytes([length, 0, flags]) + b"\0" * 13)
            offset += length
        header += b"\x0d" + b"\0" * 263
        rows = [b" " + b"7".rjust(20) + b"-12".rjust(20) + b"\0",
                b" " + b"12345678901234567890".rjust(20) + b"1".rjust(20) + b"\x01",
                b" " + b"-9223372036854775808".rjust(20) + b"99999999999999999999" + b"\0"]
        with open(os.path.join(self.dir, "n.dbf"), "wb") as out:
            out.write(header + b"".join(rows) + b"\x1a")
        out, err = shell("CREATE VIRTUAL TABLE n USING dbf('n.dbf');\n"
                         "SELECT A, typeof(A), B, typeof(B) FROM n;", self.dir)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), ["7,'integer',-12,'integer'",
                                            "'12345678901234567890','text',NULL,'null'",
                                            "-9223372036854775808,'integer','99999999999999999999','text'"])

    def test_invalid_names_the_field(self):
        # Record 1's TAG says 20 bytes of its 9: the family's rules refuse it.
        path = os.path.join(self.dir, "family.dbf")
        with open(path, "r+b") as f:
            f.seek(744 + 89)
            f.write(b"\x14")
        self.assertEqual(self.lines("SELECT rowid, TAG, _invalid FROM f;"),
                         ["1,NULL,'TAG'", "2,NULL,NULL", "4,'',NULL"])


if __name__ == "__main__":
    SHELL, LIB, FIXTURES = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v"])
