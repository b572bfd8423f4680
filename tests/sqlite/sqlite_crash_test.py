#!/usr/bin/python3
"""Transactions survive SIGKILL: Debian's sqlite3 shell, with the module
loaded, is killed during a long UPDATE inside BEGIN, between that UPDATE and
its COMMIT, during an autocommit INSERT ... SELECT and during COMMIT. The
next opener (the module, or the table library through `dbf check`) must find
the table and its memo file byte for byte as they were before the
transaction or as they are after it, and `dbf check` must find no problem.

The table is large enough (about 24 MB) for the journal to spill in the
middle of a statement, so that kills land while the table itself is being
written; the test requires that some kills left a hot journal behind.

Usage: sqlite_crash_test.py SQLITE3 LIBDBFSQLITE DBF
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tables  # noqa: E402

SHELL = LIB = DBF = None
RECORDS = 200000
FIELDS = [tables.field("ID", "N", 8), tables.field("NAME", "C", 100), tables.field("NOTE", "M", 10)]
OPEN = "CREATE VIRTUAL TABLE t USING dbf('t.dbf');\n"

# Each scenario: the script up to the moment of the kill, the rest of it (so
# that the complete transaction gives the "after" state), and whether the
# transaction may have committed when the kill lands.
UPDATE = "BEGIN;\nUPDATE t SET ID = -ID, NOTE = CASE WHEN ID % 50000 = 0 THEN 'new' END;\n"
SCENARIOS = {
    "during UPDATE in BEGIN": (UPDATE, "COMMIT;\n", False),
    "between UPDATE and COMMIT": (UPDATE + ".system touch reached\n", "COMMIT;\n", False),
    "during autocommit INSERT ... SELECT":
        ("INSERT INTO t(ID, NAME, NOTE) SELECT ID, NAME, 'copied' FROM t WHERE rowid <= 150000;\n",
         "", True),
    "during COMMIT": (UPDATE + ".system touch reached\nCOMMIT;\n", "", True),
}


def write_table(folder):
    rows = bytearray()
    for i in range(1, RECORDS + 1):
        note = b"%10d" % (1 + i % 3) if i % 1000 == 0 else b" " * 10
        rows += b" " + b"%8d" % i + (b"name %d" % i).ljust(100) + note
    with open(os.path.join(folder, "t.dbf"), "wb") as f:
        f.write(tables.header(FIELDS, RECORDS, 0x83, tables.CP850_LDID) + bytes(rows) + b"\x1a")
    with open(os.path.join(folder, "t.dbt"), "wb") as f:
        f.write(tables.memo_file([b"first memo", b"second", b"third one"]))


def digest(folder):
    out = []
    for name in ("t.dbf", "t.dbt"):
        with open(os.path.join(folder, name), "rb") as f:
            out.append(hashlib.sha256(f.read()).hexdigest())
    return tuple(out)


def run_shell(folder, script):
    done = subprocess.run([SHELL, "-batch", ":memory:"], input=f".load {LIB}\n{OPEN}{script}".encode(),
                          cwd=folder, capture_output=True, timeout=120, env=tables.shell_environment())
    return done.stdout.decode(), done.stderr.decode()


class Crash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="dbfcrash")
        cls.pristine = os.path.join(cls.root, "pristine")
        os.mkdir(cls.pristine)
        write_table(cls.pristine)
        cls.before = digest(cls.pristine)
        cls.after = {}
        for name, (start, rest, _) in SCENARIOS.items():
            folder = cls.fresh(cls, "after")
            out, err = run_shell(folder, start + rest)
            assert err == "", err
            cls.after[name] = digest(folder)
            assert cls.after[name] != cls.before, name

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def fresh(self, name):
        folder = os.path.join(self.root, name)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.pristine, folder)
        return folder

    def kill_at(self, folder, start, when):
        """Starts the shell on start (its standard input left open) and kills
        it when `when` says; returns whether a journal stood beside the table
        at the kill."""
        shell = subprocess.Popen([SHELL, "-batch", ":memory:"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder,
                                 env=tables.shell_environment())
        shell.stdin.write(f".load {LIB}\n{OPEN}{start}".encode())
        shell.stdin.flush()
        when(folder)
        shell.send_signal(signal.SIGKILL)
        shell.wait()
        shell.stdin.close()
        return os.path.exists(os.path.join(folder, "t.dbf-journal"))

    def check_recovered(self, folder, name, may_commit, through_module):
        if through_module:
            out, err = run_shell(folder, "SELECT count(*) FROM t;")
            self.assertEqual(err, "")
        check = subprocess.run([DBF, "check", "t.dbf"], cwd=folder, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(folder, "t.dbf-journal")))
        state = digest(folder)
        allowed = [self.before] + ([self.after[name]] if may_commit else [])
        self.assertIn(state, allowed, "a mixture of before and after")
        return state

    def test_kills_leave_before_or_after(self):
        hot = 0
        ended = set()
        for name, (start, _, may_commit) in SCENARIOS.items():
            waits = []
            if "reached" in start:
                # From the moment the UPDATE is done: at once, then a little
                # later each time, into and through the COMMIT.
                def reached(delay):
                    def wait(folder):
                        marker = os.path.join(folder, "reached")
                        while not os.path.exists(marker):
                            time.sleep(0.001)
                        time.sleep(delay)
                    return wait
                delays = [0, 0.005, 0.01, 0.02, 0.04, 0.08, 0.3] if may_commit else [0, 0.05]
                waits = [reached(d) for d in delays]
            else:
                # Fixed moments after the start, and the moment the first
                # spill made the journal.
                def after(delay):
                    return lambda folder: time.sleep(delay)

                def journal(folder):
                    path = os.path.join(folder, "t.dbf-journal")
                    for _ in range(5000):
                        if os.path.exists(path):
                            return
                        time.sleep(0.0005)
                waits = [after(d) for d in (0.05, 0.1, 0.2, 0.3, 0.45)] + [journal]
            for k, when in enumerate(waits):
                with self.subTest(name, kill=k):
                    folder = self.fresh("run")
                    hot += self.kill_at(folder, start, when)
                    ended.add(self.check_recovered(folder, name, may_commit, k % 2 == 0))
        self.assertGreater(hot, 0, "no kill landed while a journal stood")
        self.assertIn(self.before, ended)


if __name__ == "__main__":
    SHELL, LIB, DBF = sys.argv[1:4]
    LIB, DBF = os.path.abspath(LIB), os.path.abspath(DBF)
    unittest.main(argv=sys.argv[:1], verbosity=2)
