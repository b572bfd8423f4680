#!/usr/bin/python3
"""SQL over dBase tables: Debian's sqlite3 shell loads the module with .load
and queries and writes tables built byte by byte (tables.py); the files are
then read back by the table library (sqlite_tool dump) and, where installed,
by python3-dbfread.

Usage: sqlite_test.py SQLITE3 LIBDBFSQLITE SQLITE_TOOL
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tables  # noqa: E402

SHELL = LIB = TOOL = None
# The command's Visual FoxPro fixture (family.dbf, its memo file family.fpt).
CLI_FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli")



def library_version():
    """The version dbf/version.h, where it is written once, gives."""
    with open(os.path.join(CLI_FIXTURES, "..", "..", "dbf", "version.h")) as header:
        parts = dict(re.findall(r"^#define DBF_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", header.read(),
                                re.M))
    return ".".join(parts[part] for part in ("MAJOR", "MINOR", "PATCH"))


TABLES = ("CREATE VIRTUAL TABLE t USING dbf('every.dbf');\n"
          "CREATE VIRTUAL TABLE o USING dbf('orders.dbf');\n")


def shell(sql, cwd, database=":memory:", user=None):
    script = f".load {LIB}\n.mode quote\n{sql}\n"
    # Root passes permission bits: an access test runs the shell as nobody.
    runner = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] if user else []
    env = dict(os.environ)
    if "DBF_SHELL_PRELOAD" in env:  # the sanitizers' run-time for a module built with them
        env["LD_PRELOAD"] = env.pop("DBF_SHELL_PRELOAD")
    done = subprocess.run(runner + [SHELL, "-batch", database], input=script.encode(), cwd=cwd,
                          capture_output=True, timeout=120, env=env)
    return done.stdout.decode(), done.stderr.decode()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def today_header_date():
    d = datetime.date.today()
    return (d.year % 100, d.month, d.day)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dbfsql")
        tables.write_fixtures(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def lines(self, sql, prelude=TABLES):
        out, err = shell(prelude + sql, self.dir)
        self.assertEqual(err, "", sql)
        return out.splitlines()

    def files(self):
        return {name: digest(self.path(name)) for name in ("every.dbf", "every.dbt", "orders.dbf")}


# Each read: the statement and the lines the shell prints in quote mode.
READS = [
    ("the library's version, the one the command and dbfio report", "SELECT dbf_version();",
     [f"'{library_version()}'"]),
    ("a value, null and invalid in every type; CP850 text",
     "SELECT rowid, NAME, QTY, BIG, PRICE, BORN, OK FROM t;",
     ["1,'Zoë Müller',42,'12345678901234567890',12.5,'2024-02-29',1",
      "2,'',NULL,NULL,NULL,NULL,NULL",
      "4,'broken',NULL,NULL,NULL,NULL,NULL",
      "5,'  Søren',-7,'9223372036854775808',-0.5,'1900-02-28',0",
      "6,'max','1.5',-9223372036854775808,125.0,NULL,1"]),
    ("column types", "SELECT typeof(NAME), typeof(QTY), typeof(BIG), typeof(PRICE), "
     "typeof(BORN), typeof(OK) FROM t WHERE rowid = 1;",
     ["'text','integer','text','real','text','integer'"]),
    ("memo text", "SELECT rowid, NOTE FROM t WHERE rowid <> 5; "
     "SELECT NOTE = 'two' || char(13, 10) || 'lines' FROM t WHERE rowid = 5;",
     ["1,'Première note'", "2,NULL", "4,NULL", "6,NULL", "1"]),
    ("hidden columns", "SELECT rowid, _deleted, _invalid FROM t; SELECT count(_invalid) FROM t; "
     "SELECT * FROM t WHERE rowid = 2;",
     ["1,0,NULL", "2,0,NULL", "4,0,'QTY,PRICE,BORN,OK,NOTE'", "5,0,NULL", "6,0,NULL", "1",
      "'',NULL,NULL,NULL,NULL,NULL,NULL"]),
    ("deleted records kept on request",
     "CREATE VIRTUAL TABLE k USING dbf('every.dbf', 'deleted=keep');"
     "SELECT rowid, _deleted, NAME FROM k WHERE rowid BETWEEN 2 AND 4;",
     ["2,0,''", "3,1,'gone'", "4,0,'broken'"]),
    ("the caller's code page",
     "CREATE VIRTUAL TABLE c USING dbf('every.dbf', 'encoding=CP437');"
     "CREATE VIRTUAL TABLE p USING dbf('orders.dbf', 'encoding=CP850');"
     "SELECT NAME FROM c WHERE rowid = 5; SELECT CUST, _invalid FROM p WHERE rowid = 5;"
     "SELECT CUST, _invalid FROM o WHERE rowid = 5;",
     ["'  S¢ren'", "'café',NULL", "NULL,'CUST'"]),
    ("LIMIT and OFFSET", "SELECT rowid FROM t LIMIT 2 OFFSET 1; SELECT '-';"
     "SELECT rowid FROM t WHERE rowid > 1 LIMIT 1; SELECT '-';"
     "SELECT rowid FROM t ORDER BY rowid DESC LIMIT 2;",
     ["2", "4", "'-'", "2", "'-'", "6", "5"]),
    ("rowid lookups, lists and ranges",
     "SELECT NAME FROM t WHERE rowid = 6;"
     "SELECT group_concat(rowid) FROM (SELECT rowid FROM t WHERE rowid IN (6, 1, 3, 99, NULL)"
     " ORDER BY rowid);"
     "SELECT group_concat(rowid) FROM t WHERE rowid BETWEEN 2 AND 4;"
     "SELECT group_concat(rowid) FROM t WHERE rowid > 4.5;"
     "SELECT group_concat(rowid) FROM t WHERE rowid >= 0 AND rowid < 2;"
     "SELECT count(*) FROM t WHERE rowid = 2.5;"
     "SELECT group_concat(rowid) FROM t WHERE rowid = '5';"
     "SELECT group_concat(rowid) FROM t WHERE rowid < 'abc';"
     "SELECT count(*) FROM t WHERE rowid > 'abc';"
     "SELECT count(*) FROM t WHERE rowid = 3;"
     "SELECT count(*) FROM t WHERE rowid = 9223372036854775807;",
     ["'max'", "'1,6'", "'2,4'", "'5,6'", "'1'", "0", "'5'", "'1,2,4,5,6'", "0", "0", "0"]),
    ("plans: one positioned read per rowid, a range, or a scan",
     "EXPLAIN QUERY PLAN SELECT * FROM t WHERE rowid = 5;"
     "EXPLAIN QUERY PLAN SELECT * FROM t WHERE rowid IN (1, 5);"
     "EXPLAIN QUERY PLAN SELECT * FROM t WHERE rowid > 2 AND rowid <= 5;"
     "EXPLAIN QUERY PLAN SELECT * FROM t WHERE QTY = 5;",
     ["QUERY PLAN", "`--SCAN t VIRTUAL TABLE INDEX 1:"] * 2 +
     ["QUERY PLAN", "`--SCAN t VIRTUAL TABLE INDEX 18:",
      "QUERY PLAN", "`--SCAN t VIRTUAL TABLE INDEX 0:"]),
    ("a join of two tables",
     "SELECT t.rowid, o.rowid, o.AMOUNT FROM t JOIN o ON o.CUST = t.NAME ORDER BY o.rowid;"
     "SELECT t.NAME, sum(o.AMOUNT) FROM t JOIN o ON o.CUST = t.NAME GROUP BY t.NAME ORDER BY 1;",
     ["6,1,10.0", "4,2,2.25", "6,3,0.75", "'broken',2.25", "'max',10.75"]),
    ("two cursors on one table",
     "SELECT a.rowid, b.rowid, a.QTY, b.NAME FROM t a JOIN t b ON b.rowid = a.rowid + 4;"
     "SELECT count(*), sum(a.QTY = b.QTY) FROM t a, t b;",
     ["1,5,42,'  Søren'", "2,6,NULL,'max'", "25,3"]),
    ("aggregates", "SELECT count(*), sum(PRICE), max(BORN) FROM t;", ["5,137.0,'2024-02-29'"]),
]


class Reads(Case):
    def test_reads(self):
        before = self.files()
        for name, sql, expected in READS:
            with self.subTest(name):
                self.assertEqual(self.lines(sql), expected)
        self.assertEqual(self.files(), before, "reading changed a file")


# CREATE VIRTUAL TABLE arguments that are refused, and what the message says.
REFUSED_TABLES = [
    ("'missing.dbf'", "cannot open missing.dbf: file not found (2)"),
    ("", "name the table file"),
    ("'every.dbf', 'encoding=NOPE'", "encoding 'NOPE'"),
    ("'every.dbf', 'colour=red'", "unknown argument 'colour=red'"),
    ("'notes.txt'", "cannot open notes.txt: version byte 0x6E is none of the family's"),
    ("'sub'", "cannot open sub"),
    ("'nomemo.dbf'", "nomemo.dbf: memo file nomemo.dbt cannot be read: file not found (2)"),
    ("'nofpt.dbf'", "nofpt.dbf: memo file nofpt.fpt cannot be read: file not found"),
]


class Connecting(Case):
    def test_refusals_create_nothing(self):
        with open(self.path("notes.txt"), "w") as f:
            f.write("not a table\n" * 10)
        os.mkdir(self.path("sub"))
        shutil.copy(self.path("every.dbf"), self.path("nomemo.dbf"))  # without its .dbt
        shutil.copy(os.path.join(CLI_FIXTURES, "family.dbf"), self.path("nofpt.dbf"))
        for arguments, message in REFUSED_TABLES:
            with self.subTest(arguments):
                out, err = shell(f"CREATE VIRTUAL TABLE m USING dbf({arguments});\n"
                                 "SELECT count(*) FROM sqlite_master;", self.dir)
                self.assertIn(message, err)
                self.assertEqual(out, "0\n")
        self.assertFalse(os.path.exists(self.path("missing.dbf")))
        self.assertFalse(os.path.exists(self.path("missing.dbt")))

    def test_repeated_names_are_renamed_as_the_export_renames_them(self):
        fields = [tables.field("Point_ID", "N", 3), tables.field("NAME", "C", 3),
                  tables.field("POINT_ID", "N", 3), tables.field("Point_ID_2", "N", 3),
                  tables.field("_DELETED", "C", 1)]
        with open(self.path("dup.dbf"), "wb") as f:
            f.write(tables.table(fields, [(False, [b"  1", b"abc", b"  2", b"  3", b"x"])]))
        out, err = shell("CREATE VIRTUAL TABLE d USING dbf('dup.dbf');\n"
                         "SELECT name FROM pragma_table_info('d');\n"
                         "SELECT Point_ID, POINT_ID_3, Point_ID_2, _DELETED_2 FROM d;", self.dir)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), ["'Point_ID'", "'NAME'", "'POINT_ID_3'",
                                            "'Point_ID_2'", "'_DELETED_2'", "1,2,3,'x'"])

    def test_drop_keeps_the_file(self):
        before = self.files()
        self.assertEqual(self.lines("DROP TABLE t; SELECT count(*) FROM sqlite_master;"), ["1"])
        self.assertEqual(self.files(), before)


def every_with(changes, appended=(), date=None):
    """every.dbf after changes {record: [deleted, field bytes...]} and appends."""
    rows = [list(r) for r in tables.EVERY_ROWS]
    for n, row in changes.items():
        rows[n - 1] = row
    rows += appended
    fields = tables.EVERY_FIELDS
    body = b"".join(tables.record(fields, v, d) for d, v in rows)
    head = tables.header(fields, len(rows), 0x83, tables.CP850_LDID, date or today_header_date())
    return head + body + b"\x1a"


def row(n, **fields):
    deleted, values = tables.EVERY_ROWS[n - 1]
    values = list(values)
    names = [f[0] for f in tables.EVERY_FIELDS]
    for name, value in fields.items():
        if name == "deleted":
            deleted = value
        else:
            values[names.index(name)] = value
    return [deleted, values]


APPENDED = [False, [b"\x8fngstr\x94m    ", b"   12", b"98765432109876543210", b"    2.68",
                    b"20241231", b"T", b"         3"]]


# Values a careless write-back would change: a fraction in a field without
# decimals, more decimals than declared, an exponent, more digits than a
# double holds, a leading plus and zeros.
NUMS_FIELDS = [tables.field("WHOLE", "N", 5), tables.field("CENTS", "N", 8, 2),
               tables.field("WIDE", "N", 25, 4), tables.field("TAG", "C", 4)]
NUMS_ROWS = [(False, [b"  1.5", b"   1.255", b"    1234567890123456.7891", b"a   "]),
             (False, [b"+0007", b"  1.25e2", b"                -0.000000", b"b   "])]


class Unchanged(Case):
    """A value written back unchanged keeps its bytes."""
    def setUp(self):
        super().setUp()
        with open(self.path("nums.dbf"), "wb") as f:
            f.write(tables.table(NUMS_FIELDS, NUMS_ROWS))

    def test_values_written_back_keep_their_bytes(self):
        before = self.files()
        with open(self.path("nums.dbf"), "rb") as f:
            nums = f.read()
        cases = [
            "UPDATE t SET NAME = NAME, QTY = QTY, BIG = BIG, PRICE = PRICE, BORN = BORN, "
            "OK = OK, NOTE = NOTE, _deleted = _deleted",
            "UPDATE n SET WHOLE = WHOLE, CENTS = CENTS, WIDE = WIDE, TAG = TAG",
            # UPDATE ... FROM hands every column back, the hidden ones included.
            "CREATE TEMP TABLE pick(r); INSERT INTO pick VALUES (1), (4), (6);"
            "UPDATE t SET QTY = t.QTY FROM pick WHERE t.rowid = pick.r",
            # Values that went through a table of SQLite's own and came back.
            "CREATE TEMP TABLE copy(r, a, b, c, d, e); INSERT INTO copy "
            "SELECT rowid, QTY, BIG, PRICE, NOTE, _invalid FROM t;"
            "UPDATE t SET (QTY, BIG, PRICE, NOTE, _invalid) = (c.a, c.b, c.c, c.d, c.e) "
            "FROM copy c WHERE c.r = t.rowid",
        ]
        for sql in cases:
            with self.subTest(sql):
                self.lines(sql + ";", TABLES + "CREATE VIRTUAL TABLE n USING dbf('nums.dbf');\n")
                self.assertEqual(self.files(), before)
                with open(self.path("nums.dbf"), "rb") as f:
                    self.assertEqual(f.read(), nums)

    def test_update_from_changes_only_what_it_sets(self):
        out = self.lines("CREATE TEMP TABLE pick(r, q); INSERT INTO pick VALUES (1, 7), (4, 8);"
                         "UPDATE t SET QTY = pick.q FROM pick WHERE t.rowid = pick.r;"
                         "SELECT rowid, QTY, _invalid FROM t WHERE rowid IN (1, 4);")
        self.assertEqual(out, ["1,7,NULL", "4,8,'PRICE,BORN,OK,NOTE'"])
        with open(self.path("every.dbf"), "rb") as f:
            self.assertEqual(f.read(), every_with({1: row(1, QTY=b"    7"),
                                                   4: row(4, QTY=b"    8")}))
        _, err = shell(TABLES + "UPDATE t SET _invalid = 'NAME' WHERE rowid = 1;", self.dir)
        self.assertIn("_invalid is read-only", err)


# TEXT and INTEGER are exact inputs; a REAL is rounded half away from zero on
# its shortest decimal. (assignment, field, bytes stored)
STORED_NUMBERS = [
    ("PRICE = '3.100'", "PRICE", b"    3.10"),
    ("PRICE = '-0.5'", "PRICE", b"   -0.50"),
    ("PRICE = 2.675", "PRICE", b"    2.68"),
    ("PRICE = 1.005", "PRICE", b"    1.01"),
    ("PRICE = 7", "PRICE", b"    7.00"),
    ("QTY = '+0012'", "QTY", b"   12"),
    ("QTY = 2.5", "QTY", b"    3"),
    ("BIG = '98765432109876543210'", "BIG", b"98765432109876543210"),
    ("BIG = -9223372036854775808", "BIG", b"-9223372036854775808"),
]


class Numbers(Case):
    def test_exact_inputs_are_stored_exactly(self):
        for assignment, name, stored in STORED_NUMBERS:
            with self.subTest(assignment):
                tables.write_fixtures(self.dir)
                self.lines(f"UPDATE t SET {assignment} WHERE rowid = 1;")
                with open(self.path("every.dbf"), "rb") as f:
                    self.assertEqual(f.read(), every_with({1: row(1, **{name: stored})}))


# Transactions that end as another script leaves the files, or as they were
# (None). The shell goes on after a failed statement on a line of its own.
MEMO_ROW = "INSERT INTO t(NAME, NOTE) VALUES ('kept', 'kept memo');"
FAILING_ROWS = "INSERT INTO t(NAME, QTY, NOTE) VALUES ('a', 1, 'lost'), ('b', 100000, 'lost');"
TRANSACTIONS = [
    ("ROLLBACK TO the savepoint that began the transaction",
     "SAVEPOINT s;\n" + MEMO_ROW + "\nROLLBACK TO s;\nRELEASE s;", None),
    ("ROLLBACK TO it, then more writes",
     "SAVEPOINT s;\nUPDATE t SET QTY = 1;\nROLLBACK TO s;\n" + MEMO_ROW + "\nRELEASE s;",
     MEMO_ROW),
    ("a nested savepoint", "BEGIN;\n" + MEMO_ROW + "\nSAVEPOINT a;\nUPDATE t SET NOTE = 'x';\n"
     "DELETE FROM t WHERE rowid = 1;\nROLLBACK TO a;\nCOMMIT;", MEMO_ROW),
    ("a statement failing at its second row puts the memo file back",
     "BEGIN;\n" + MEMO_ROW + "\n" + FAILING_ROWS + "\nCOMMIT;", MEMO_ROW),
    ("a failing row with a memo", "BEGIN;\n" + MEMO_ROW + "\n"
     "INSERT INTO t(NAME, NOTE) VALUES ('much too long name', 'lost');\nCOMMIT;", MEMO_ROW),
    ("a failing autocommit statement", FAILING_ROWS, None),
    ("DROP TABLE refused while the table holds writes, then COMMIT",
     "BEGIN;\n" + MEMO_ROW + "\nDROP TABLE t;\nCOMMIT;", MEMO_ROW),
    ("DROP TABLE refused, then ROLLBACK", "BEGIN;\n" + MEMO_ROW + "\nDROP TABLE t;\nROLLBACK;",
     None),
    ("DROP TABLE after the writes committed", "BEGIN;\n" + MEMO_ROW + "\nCOMMIT;\nDROP TABLE t;",
     MEMO_ROW),
]


class Transactions(Case):
    def test_each_transaction_ends_whole(self):
        for name, sql, same_as in TRANSACTIONS:
            with self.subTest(name):
                tables.write_fixtures(self.dir)
                if same_as is not None:
                    self.lines(same_as)
                expected = self.files()
                tables.write_fixtures(self.dir)
                shell(TABLES + sql, self.dir)
                self.assertEqual(self.files(), expected)
                self.assertFalse(os.path.exists(self.path("every.dbf-journal")))

    def test_a_shell_that_exits_at_an_error_leaves_no_write(self):
        # The shell stops at the first error of its argument's SQL and exits
        # without closing the database.
        before = self.files()
        for sql in (TABLES + "BEGIN; " + MEMO_ROW + " SELECT no_such_function();",
                    TABLES + "BEGIN; " + MEMO_ROW + " " + FAILING_ROWS):
            with self.subTest(sql):
                done = subprocess.run([SHELL, "-batch", "-cmd", f".load {LIB}", ":memory:", sql],
                                      cwd=self.dir, capture_output=True, timeout=60)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(self.files(), before)

    def test_drop_is_refused_while_writes_are_open(self):
        out, err = shell(TABLES + "BEGIN;\n" + MEMO_ROW + "\nDROP TABLE t;\n"
                         "SELECT count(*) FROM t;\nROLLBACK;\nDROP TABLE t;\n"
                         "SELECT count(*) FROM sqlite_master;", self.dir)
        self.assertIn("database table is locked", err)
        self.assertEqual(out, "6\n1\n")


class Writes(Case):
    def read_back(self):
        done = subprocess.run([TOOL, "dump", self.path("every.dbf")], capture_output=True,
                              check=True)
        dump = json.loads(done.stdout)
        return [bytes.fromhex(r) for r in dump["records"]]

    def test_insert_update_delete_reach_the_file(self):
        out = self.lines(
            "INSERT INTO t(NAME, QTY, BIG, PRICE, BORN, OK, NOTE) VALUES ('Ångström', 12, "
            "'98765432109876543210', 2.675, '2024-12-31', 1, 'new memo ø');"
            "SELECT last_insert_rowid();"
            "UPDATE t SET QTY = 43, OK = 0 WHERE rowid = 1;"
            "UPDATE t SET NAME = 'fixed' WHERE rowid = 4;"
            "DELETE FROM t WHERE rowid = 2;"
            "CREATE VIRTUAL TABLE k USING dbf('every.dbf', 'deleted=keep');"
            "UPDATE k SET _deleted = 0 WHERE rowid = 3;"
            "SELECT rowid, NAME, QTY, OK, NOTE, _invalid FROM t WHERE rowid IN (1, 4, 7);")
        self.assertEqual(out, ["7", "1,'Zoë Müller',43,0,'Première note',NULL",
                               "4,'fixed',NULL,NULL,NULL,'QTY,PRICE,BORN,OK,NOTE'",
                               "7,'Ångström',12,1,'new memo ø',NULL"])
        changes = {1: row(1, QTY=b"   43", OK=b"F"), 2: row(2, deleted=True),
                   3: row(3, deleted=False), 4: row(4, NAME=b"fixed       ")}
        expected = every_with(changes, [APPENDED])
        with open(self.path("every.dbf"), "rb") as f:
            self.assertEqual(f.read(), expected)
        with open(self.path("every.dbt"), "rb") as f:
            memo = f.read()
        self.assertEqual(memo, tables.memo_file(tables.EVERY_MEMOS + [b"new memo \x9b"]))
        header_length = 32 + 32 * len(tables.EVERY_FIELDS) + 1
        length = 1 + sum(f[2] for f in tables.EVERY_FIELDS)
        records = [expected[header_length + i * length:header_length + (i + 1) * length]
                   for i in range(7)]
        self.assertEqual(self.read_back(), records)
        try:
            import dbfread
        except ImportError:
            return
        class RawButMemo(dbfread.FieldParser):
            """Raw field bytes, but memo text read from the memo file."""
            def parse(self, field, data):
                return super().parse(field, data) if field.type == "M" else data

        table = dbfread.DBF(self.path("every.dbf"), encoding="cp850", parserclass=RawButMemo)
        live = list(table)
        self.assertEqual([r["NAME"] for r in live],
                         [b"Zo\x89 M\x81ller  ", b"gone        ", b"fixed       ",
                          b"  S\x9bren     ", b"max         ", b"\x8fngstr\x94m    "])
        self.assertEqual(live[0]["QTY"], b"   43")
        # dbfread reads record 4's block beyond the memo file as empty text,
        # where the module reports the field invalid.
        self.assertEqual([r["NOTE"] for r in live],
                         ["Première note", None, "", "two\r\nlines", None, "new memo ø"])
        self.assertEqual([r["NAME"] for r in table.deleted], [b"            "])

    def test_refused_values_leave_the_files_identical(self):
        cases = [
            ("UPDATE t SET QTY = 100000 WHERE rowid = 1", "QTY N(5,0) cannot hold '100000'"),
            ("UPDATE t SET NAME = 'much too long text' WHERE rowid = 1", "(133)"),
            ("UPDATE t SET NAME = '日本' WHERE rowid = 1", "(134)"),
            ("UPDATE t SET BORN = '2023-02-29' WHERE rowid = 1", "(132)"),
            ("UPDATE t SET BORN = '29.02.2024' WHERE rowid = 1", "YYYY-MM-DD"),
            ("UPDATE t SET OK = 2 WHERE rowid = 1", "1, 0 or NULL"),
            ("UPDATE t SET PRICE = 'abc' WHERE rowid = 1", "(132)"),
            ("UPDATE t SET PRICE = 1e300 WHERE rowid = 1", "(133)"),
            # Text is exact: more decimals than the field holds is refused, not rounded.
            ("UPDATE t SET PRICE = '1.255' WHERE rowid = 1",
             "PRICE N(8,2) cannot hold '1.255': Value does not fit its field (133); text is"),
            ("UPDATE t SET QTY = '7.5' WHERE rowid = 1", "QTY N(5,0) cannot hold '7.5'"),
            ("UPDATE t SET QTY = x'00' WHERE rowid = 1", "blob"),
            ("UPDATE t SET _invalid = 'x' WHERE rowid = 1", "_invalid is read-only"),
            ("UPDATE t SET _deleted = 2 WHERE rowid = 1", "_deleted is 1 or 0"),
            ("INSERT INTO t(rowid, NAME) VALUES (99, 'x')", "rowid is its record number, 7"),
            ("UPDATE t SET rowid = 9 WHERE rowid = 1", "keeps its rowid"),
            # A statement refused at its third row: the first two are undone.
            ("UPDATE t SET NAME = CASE WHEN rowid = 5 THEN 'this is too long' ELSE 'ok' END",
             "(133)"),
            ("INSERT INTO t(NAME, QTY) VALUES ('a', 1), ('b', 100000)", "(133)"),
            # Memos are stored last: a refused field stores none.
            ("UPDATE t SET NOTE = 'fine', NAME = 'this is too long' WHERE rowid = 1", "(133)"),
            ("UPDATE t SET NOTE = '日本' WHERE rowid = 1", "(134)"),
            ("INSERT INTO t(NAME, NOTE) VALUES ('first', 'stored'), ('second', '日本')", "(134)"),
        ]
        for sql, message in cases:
            with self.subTest(sql):
                tables.write_fixtures(self.dir)
                before = self.files()
                out, err = shell(TABLES + sql + ";", self.dir)
                self.assertIn(message, err)
                self.assertEqual(self.files(), before)

    def test_rollback_is_exact(self):
        before = self.files()
        out = self.lines(
            "BEGIN;"
            "INSERT INTO t(NAME, NOTE) VALUES ('new', 'a memo');"
            "UPDATE t SET QTY = 1, NOTE = 'another' WHERE rowid = 1;"
            "DELETE FROM t WHERE rowid = 2;"
            "SELECT count(*) FROM t;"
            "ROLLBACK;"
            "SELECT count(*) FROM t; SELECT QTY, NOTE FROM t WHERE rowid = 1;")
        self.assertEqual(out, ["5", "5", "42,'Première note'"])
        self.assertEqual(self.files(), before)

    def test_savepoints_and_failed_statements_in_a_transaction(self):
        # The shell skips the rest of a line after a failed statement.
        out, err = shell(TABLES +
                         "BEGIN;\n"
                         "UPDATE t SET QTY = 43 WHERE rowid = 1;\n"
                         "SAVEPOINT s;\n"
                         "INSERT INTO t(NAME, NOTE) VALUES ('new', 'a memo');\n"
                         "DELETE FROM t WHERE rowid = 2;\n"
                         "ROLLBACK TO s;\n"
                         "INSERT INTO t(NAME, QTY) VALUES ('a', 1), ('b', 100000);\n"
                         "COMMIT;\n"
                         "SELECT count(*) FROM t; SELECT QTY FROM t WHERE rowid = 1;", self.dir)
        self.assertIn("(133)", err)
        self.assertEqual(out, "5\n43\n")
        with open(self.path("every.dbf"), "rb") as f:
            self.assertEqual(f.read(), every_with({1: row(1, QTY=b"   43")}))

    def test_a_read_only_table_reads_and_refuses_writes(self):
        for name in ("every.dbf", "every.dbt"):
            os.chmod(self.path(name), 0o444)
        os.chmod(self.dir, 0o755)
        before = self.files()
        user = "nobody" if os.geteuid() == 0 else None
        for sql in ("INSERT INTO t(NAME) VALUES ('x')", "UPDATE t SET QTY = 1 WHERE rowid = 1",
                    "DELETE FROM t WHERE rowid = 1", "UPDATE t SET NOTE = 'x' WHERE rowid = 1"):
            with self.subTest(sql):
                out, err = shell(TABLES + "SELECT count(*) FROM t;\n" + sql + ";\n"
                                 "SELECT count(*) FROM t;", self.dir, user=user)
                self.assertEqual(out, "5\n5\n")
                self.assertIn("access denied (5)", err)
                self.assertEqual(self.files(), before)

    def test_a_second_connection_sees_each_commit(self):
        out, err = shell(
            "CREATE VIRTUAL TABLE t USING dbf('every.dbf');\n"
            "SELECT count(*) FROM t;\n"
            ".connection 1\n.open shared.db\n" f".load {LIB}\n"
            "INSERT INTO t(NAME) VALUES ('one');\n"
            ".connection 0\nSELECT count(*) FROM t;\n"
            ".connection 1\nBEGIN;\nINSERT INTO t(NAME) VALUES ('two');\n"
            ".connection 0\nSELECT count(*) FROM t;\n"
            ".connection 1\nCOMMIT;\n"
            ".connection 0\nSELECT count(*) FROM t;\n", self.dir, "shared.db")
        self.assertEqual(out.splitlines(), ["5", "6", "7"])
        # While the other connection's transaction is open, the table is its own.
        self.assertIn("every.dbf is being written by another connection or process", err)
        with open(self.path("every.dbf"), "rb") as f:
            self.assertEqual(struct.unpack("<I", f.read(8)[4:8])[0], 8)


class BetweenStatements(Case):
    """What another program does to the file between two statements."""
    def test_records_a_killed_writer_appended_are_kept(self):
        # A writer killed after its appends: complete records and the end
        # marker behind them, the header still counting six.
        with open(self.path("every.dbf"), "rb") as f:
            stale = f.read()[:-1]
        extra = [row(1, NAME=b"appended 1  "), row(1, NAME=b"appended 2  ")]
        body = b"".join(tables.record(tables.EVERY_FIELDS, v, d) for d, v in extra)
        with open(self.path("grown.dbf"), "wb") as f:
            f.write(stale + body + b"\x1a")
        out = self.lines("SELECT count(*) FROM t;\n.system cp grown.dbf every.dbf\n"
                         "SELECT count(*) FROM t;\nINSERT INTO t(NAME) VALUES ('mine');\n"
                         "SELECT rowid, NAME FROM t WHERE rowid > 6;")
        self.assertEqual(out, ["5", "7", "7,'appended 1'", "8,'appended 2'", "9,'mine'"])

    def test_a_replaced_table(self):
        other = tables.table(tables.ORDER_FIELDS, tables.ORDER_ROWS)
        same = every_with({1: row(1, NAME=b"replaced    ")})
        cases = [
            # The same layout: the handle follows the new file.
            ("same layout", same, "SELECT NAME FROM t WHERE rowid = 1;"
             "UPDATE t SET QTY = 9 WHERE rowid = 1; SELECT NAME, QTY FROM t WHERE rowid = 1;",
             ["'replaced'", "'replaced',9"], "",
             every_with({1: row(1, NAME=b"replaced    ", QTY=b"    9")})),
            ("another layout", other, "INSERT INTO t(NAME) VALUES ('x');\n"
             "SELECT count(*) FROM t;", [], "was replaced by a table of another layout", other),
        ]
        for name, replacement, sql, expected, message, final in cases:
            with self.subTest(name):
                tables.write_fixtures(self.dir)
                with open(self.path("new.dbf"), "wb") as f:
                    f.write(replacement)
                with open(self.path("every.dbf"), "rb") as f:
                    old = f.read()
                os.link(self.path("every.dbf"), self.path("old.dbf"))
                out, err = shell(TABLES + "SELECT count(*) FROM t;\n.system mv new.dbf every.dbf\n"
                                 + sql, self.dir)
                self.assertEqual(out.splitlines(), ["5"] + expected)
                self.assertIn(message, err)
                with open(self.path("every.dbf"), "rb") as f:
                    self.assertEqual(f.read(), final)
                with open(self.path("old.dbf"), "rb") as f:
                    self.assertEqual(f.read(), old, "the replaced file was written")
                os.remove(self.path("old.dbf"))


class HostileDatabase(Case):
    """A database file someone else made may bring views and triggers that
    name a dbf table: opening it must not let them read or write the file."""
    def test_schema_views_and_triggers_cannot_reach_the_table(self):
        made = "made.db"
        _, err = shell(TABLES.replace("CREATE VIRTUAL TABLE o USING dbf('orders.dbf');\n", "") +
                       "CREATE TABLE log(x);\n"
                       "CREATE TRIGGER wipe AFTER INSERT ON log BEGIN DELETE FROM t; END;\n"
                       "CREATE VIEW peek AS SELECT NAME FROM t;\n", self.dir, made)
        self.assertEqual(err, "")
        before = self.files()
        for sql in ("INSERT INTO log VALUES (1);", "SELECT * FROM peek;"):
            with self.subTest(sql):
                out, err = shell(sql, self.dir, made)
                self.assertIn('unsafe use of virtual table "t"', err)
                self.assertEqual(out, "")
                self.assertEqual(self.files(), before)
        # The user's own SQL reaches it, a TEMP view too; triggers do not.
        out, err = shell("SELECT count(*) FROM t;\n"
                         "CREATE TEMP VIEW mine AS SELECT count(*) FROM t;\nSELECT * FROM mine;\n"
                         "CREATE TEMP TABLE note(x);\n"
                         "CREATE TEMP TRIGGER mark AFTER INSERT ON note BEGIN "
                         "UPDATE t SET QTY = 1 WHERE rowid = 1; END;\n"
                         "INSERT INTO note VALUES (1);", self.dir, made)
        self.assertEqual(out, "5\n5\n")
        self.assertIn('unsafe use of virtual table "t"', err)
        self.assertEqual(self.files(), before)


def two_connections(lib, steps):
    """A shell script that runs steps ("0: SQL" or "1: SQL") on two
    connections of one database, each with the module and t."""
    script = ("CREATE VIRTUAL TABLE t USING dbf('every.dbf');\n"
              f".connection 1\n.open shared.db\n.load {lib}\n")
    for step in steps:
        who, sql = step.split(": ", 1)
        script += f".connection {who}\n{sql}\n"
    return script


class Locks(Case):
    def test_a_transaction_reads_one_state(self):
        for end in ("COMMIT", "ROLLBACK", "RELEASE s"):
            with self.subTest(end):
                tables.write_fixtures(self.dir)
                begin = "SAVEPOINT s;" if end.startswith("RELEASE") else "BEGIN;"
                out, err = shell(two_connections(LIB, [
                    f"0: {begin}", "0: SELECT count(*) FROM t;",
                    "1: INSERT INTO t(NAME) VALUES ('refused');",
                    "0: SELECT count(*) FROM t;", f"0: {end};",
                    "1: INSERT INTO t(NAME) VALUES ('after');", "1: SELECT count(*) FROM t;",
                    "0: SELECT count(*) FROM t;"]), self.dir, "shared.db")
                self.assertEqual(out.splitlines(), ["5", "5", "6", "6"])
                self.assertEqual(err.count("is being read or written by another"), 1, err)

    def test_reads_under_write_load_wait_instead_of_failing(self):
        writes = "".join(f"INSERT INTO t(NAME) VALUES ('w{k}');\n" for k in range(300))
        reads = "".join("SELECT count(*) FROM t;\n" for _ in range(300))
        with open(self.path("writer.sql"), "w") as f:
            f.write(f".load {LIB}\n.timeout 20000\n{TABLES}{writes}")
        with open(self.path("reader.sql"), "w") as f:
            f.write(f".load {LIB}\n.timeout 20000\n{TABLES}{reads}")
        env = dict(os.environ)
        if "DBF_SHELL_PRELOAD" in env:
            env["LD_PRELOAD"] = env.pop("DBF_SHELL_PRELOAD")
        started = []
        for name in ("writer.sql", "reader.sql"):
            with open(self.path(name)) as script:
                started.append(subprocess.Popen(
                    [SHELL, "-batch", ":memory:"], stdin=script, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, cwd=self.dir, env=env))
        (_, werr), (rout, rerr) = [p.communicate(timeout=120) for p in started]
        self.assertEqual((werr, rerr), (b"", b""))
        counts = [int(n) for n in rout.split()]
        self.assertEqual(len(counts), 300)
        self.assertEqual(counts, sorted(counts))
        self.assertTrue(5 <= counts[0] and counts[-1] <= 305)

    def test_a_busy_table_is_waited_for_as_the_timeout_says(self):
        for writer_sql, reader_sql, expected in [
                ("BEGIN;\nINSERT INTO t(NAME) VALUES ('new');", "SELECT count(*) FROM t;", "6"),
                ("BEGIN;\nSELECT count(*) FROM t;", "INSERT INTO t(NAME) VALUES ('new');\n"
                 "SELECT count(*) FROM t;", "6"),
                ("BEGIN;\nINSERT INTO t(NAME) VALUES ('new');",
                 "INSERT INTO t(NAME) VALUES ('newer');\nSELECT count(*) FROM t;", "7")]:
            for timeout in (0, 20000):
                with self.subTest(writer_sql, reader=reader_sql, timeout=timeout):
                    tables.write_fixtures(self.dir)
                    marker = self.path("held")
                    holder = subprocess.Popen(
                        [SHELL, "-batch", ":memory:"], stdin=subprocess.PIPE,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
                    holder.stdin.write(f".load {LIB}\n{TABLES}{writer_sql}\n"
                                       f".system touch {marker}\n".encode())
                    holder.stdin.flush()
                    while not os.path.exists(marker):
                        time.sleep(0.001)
                    with open(self.path("waiter.sql"), "w") as f:
                        f.write(f".load {LIB}\n.timeout {timeout}\n{TABLES}{reader_sql}\n")
                    with open(self.path("waiter.sql")) as script:
                        waiter = subprocess.Popen(
                            [SHELL, "-batch", ":memory:"], stdin=script, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=self.dir)
                    if timeout:
                        # Still waiting a moment later; the holder's COMMIT lets it on.
                        time.sleep(0.3)
                        self.assertIsNone(waiter.poll())
                    else:
                        waiter.wait(60)
                    holder.stdin.write(b"COMMIT;\n")
                    holder.stdin.close()
                    holder.wait(60)
                    out, err = waiter.communicate(timeout=60)
                    os.remove(marker)
                    if timeout:
                        self.assertEqual(err.decode(), "")
                        self.assertEqual(out.decode().splitlines()[-1], expected)
                    else:
                        self.assertIn("file in use (18)", err.decode())


if __name__ == "__main__":
    SHELL, LIB, TOOL = sys.argv[1:4]
    LIB = os.path.abspath(LIB)
    unittest.main(argv=sys.argv[:1], verbosity=2)
