#!/usr/bin/python3
"""Memo files between the library and two independent dBase packages, used as
black boxes through their public interfaces: dbfread (reads) and dbf (reads
and writes). Exits 77 (skipped) when either package is missing.

Usage: memo_interop_test.py PATH_TO_MEMO_INTEROP_TOOL
"""
import json
import os
import shutil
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

TOOL = None


def tool(*args):
    result = subprocess.run([TOOL, *args], capture_output=True, check=True)
    return json.loads(result.stdout)


def ours(path):
    """[[name, memo], ...] as the library reads them."""
    return tool("dump", path)[path]


class WeWriteTheyRead(unittest.TestCase):
    """Tables with memos written through DbfWriteMemo open in both peers, memo
    files required, with the same texts."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dbfmemo.")
        cls.expected = tool("write", cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def tables(self):
        for name, rows in self.expected.items():
            yield os.path.join(self.dir, name), rows

    def test_the_library_reads_back_what_it_wrote(self):
        for path, rows in self.tables():
            with self.subTest(table=path):
                self.assertEqual(ours(path), rows)

    def test_dbfread_reads_every_memo(self):
        for path, rows in self.tables():
            with self.subTest(table=path):
                table = dbfread.DBF(path)
                # dbfread gives None for a memo field that points nowhere.
                self.assertEqual([[r["NAME"], r["NOTES"]] for r in table], rows)

    def test_dbf_reads_every_memo(self):
        for path, rows in self.tables():
            with self.subTest(table=path):
                table = dbf.Table(path)
                table.open(dbf.READ_ONLY)
                try:
                    # This peer gives an empty text for a field without a memo,
                    # and strips the padding of C fields.
                    got = [[r.name.rstrip(), r.notes] for r in table]
                finally:
                    table.close()
                self.assertEqual(got, [[n, "" if m is None else m] for n, m in rows])


class TheyWriteWeRead(unittest.TestCase):
    """Tables with memos that dbf writes decode identically here."""

    ROWS = [
        ("empty", ""),
        ("one", "x"),
        ("b510", "p" * 510),
        ("b511", "q" * 511),
        ("b512", "r" * 512),
        ("lines", "".join(f"line {i}\r\n" for i in range(1, 60))),
        ("big", "0123456789abcdef" * 6400),
        ("accents", "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e"),
        ("last", "z"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dbfmemo.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def write(self, name, codepage, rows, rewrite=None):
        path = os.path.join(self.dir, name)
        table = dbf.Table(path, "name C(10); notes M", dbf_type="db3", codepage=codepage)
        table.open(dbf.READ_WRITE)
        for row in rows:
            table.append(row)
        if rewrite is not None:
            with table[0] as record:
                record.notes = rewrite
        table.close()
        return path

    def test_db3_tables_with_memos(self):
        for codepage in ["cp1252", "cp437", "cp850"]:
            with self.subTest(codepage=codepage):
                path = self.write(f"they_{codepage}.dbf", codepage, self.ROWS)
                self.assertTrue(os.path.exists(path[:-4] + ".dbt"))
                expected = [[n, m] for n, m in self.ROWS]
                self.assertEqual(ours(path), expected)

    def test_a_rewritten_memo(self):
        path = self.write("rewritten.dbf", "cp1252", self.ROWS[:3], rewrite="x" * 2000)
        expected = [[n, m] for n, m in self.ROWS[:3]]
        expected[0][1] = "x" * 2000
        self.assertEqual(ours(path), expected)

    def test_a_missing_memo_file_leaves_other_fields_readable(self):
        path = self.write("missing.dbf", "cp1252", self.ROWS[:2])
        os.remove(path[:-4] + ".dbt")
        got = ours(path)
        self.assertEqual([row[0] for row in got], ["empty", "one"])
        for row in got:
            self.assertEqual(row[1]["invalid"], 140)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
