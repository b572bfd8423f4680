#!/usr/bin/python3
"""The journal through Debian's sqlite3 shell: it goes by the table's own
file whatever name or working folder reaches it, and one SQL transaction
over several dbf tables commits all of them or none.

- `.cd` inside a transaction and between statements;
- a table reached through a symbolic link keeps its journal beside the
  file; a hard-linked table is written only with 'links=accept';
- two and three tables in one transaction, the file-size limit (ulimit -f)
  reached on each of them in turn at COMMIT: every table before;
- the shell killed (SIGKILL, injected by strace) at every file step of a
  commit of two tables: both tables before or both after, alike.

Usage: sqlite_journal_test.py SQLITE3 LIBDBFSQLITE
"""
import glob
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tables  # noqa: E402

SHELL = LIB = None
FIELDS = [tables.field("ID", "N", 8), tables.field("NAME", "C", 40), tables.field("NOTE", "M", 10)]


def write_table(path, records):
    rows = bytearray()
    for i in range(1, records + 1):
        rows += b" " + b"%8d" % i + (b"name %d" % i).ljust(40) + b" " * 10
    with open(path, "wb") as f:
        f.write(tables.header(FIELDS, records, 0x83, 0) + bytes(rows) + b"\x1a")
    with open(path[:-4] + ".dbt", "wb") as f:
        f.write(tables.memo_file([b"first memo"]))


def digest(path):
    out = []
    for name in (path, path[:-4] + ".dbt"):
        with open(name, "rb") as f:
            out.append(hashlib.sha256(f.read()).hexdigest()[:16])
    return tuple(out)


def shell(folder, script, prefix=(), limit=None):
    def limited():
        if limit is not None:
            # A write past the limit then fails with EFBIG instead of
            # ending the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    env = tables.shell_environment()
    if prefix:
        # A leak check cannot run under ptrace: it would fail every run.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    done = subprocess.run(list(prefix) + [SHELL, "-batch", ":memory:"],
                          input=f".load {LIB}\n{script}".encode(), cwd=folder,
                          capture_output=True, timeout=120, env=env, preexec_fn=limited)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def journals(folder):
    return sorted(os.path.relpath(p, folder)
                  for p in glob.glob(os.path.join(folder, "**", "*-journal"), recursive=True))


class Names(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dbfjournal")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_cd_inside_a_transaction_and_between_statements(self):
        os.mkdir(os.path.join(self.folder, "elsewhere"))
        # 200,000 records of 59 bytes: the UPDATE spills before the COMMIT.
        write_table(os.path.join(self.folder, "t.dbf"), 200000)
        write_table(os.path.join(self.folder, "elsewhere", "t.dbf"), 10)
        other = digest(os.path.join(self.folder, "elsewhere", "t.dbf"))
        rc, out, err = shell(self.folder, "CREATE VIRTUAL TABLE t USING dbf('t.dbf');\n"
                             "BEGIN;\nUPDATE t SET ID = -ID;\n.cd elsewhere\nCOMMIT;\n"
                             "UPDATE t SET NAME = 'after cd' WHERE rowid = 1;\n")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(journals(self.folder), [])
        self.assertEqual(digest(os.path.join(self.folder, "elsewhere", "t.dbf")), other)
        rc, out, err = shell(self.folder, "CREATE VIRTUAL TABLE t USING dbf('t.dbf');\n"
                             "SELECT count(*), sum(ID < 0) FROM t;\n"
                             "SELECT NAME FROM t WHERE rowid = 1;\n")
        self.assertEqual((rc, out, err), (0, "200000|200000\nafter cd\n", ""))

    def test_symlink_keeps_the_journal_beside_the_file(self):
        for name in ("data", "view"):
            os.mkdir(os.path.join(self.folder, name))
        real = os.path.join(self.folder, "data", "t.dbf")
        write_table(real, 200000)
        os.symlink("../data/t.dbf", os.path.join(self.folder, "view", "t.dbf"))
        rc, out, err = shell(self.folder, "CREATE VIRTUAL TABLE t USING dbf('view/t.dbf');\n"
                             "BEGIN;\nUPDATE t SET ID = -ID;\n"
                             ".system ls data view > seen.txt\nCOMMIT;\n")
        self.assertEqual((rc, err), (0, ""))
        with open(os.path.join(self.folder, "seen.txt")) as f:
            seen = f.read().split()
        self.assertIn("t.dbf-journal", seen[:seen.index("view:")])
        self.assertNotIn("t.dbf-journal", seen[seen.index("view:"):])
        self.assertEqual(journals(self.folder), [])

    def test_hard_link_is_written_only_when_accepted(self):
        real = os.path.join(self.folder, "t.dbf")
        write_table(real, 10)
        os.link(real, os.path.join(self.folder, "u.dbf"))
        os.link(real[:-4] + ".dbt", os.path.join(self.folder, "u.dbt"))
        before = digest(real)
        rc, out, err = shell(self.folder, "CREATE VIRTUAL TABLE t USING dbf('u.dbf');\n"
                             "SELECT count(*) FROM t;\nUPDATE t SET ID = 0;\n")
        self.assertNotEqual(rc, 0)
        self.assertEqual(out, "10\n")
        self.assertIn("u.dbf has 2 hard links", err)
        self.assertIn("'links=accept'", err)
        self.assertEqual(digest(real), before)
        rc, out, err = shell(self.folder,
                             "CREATE VIRTUAL TABLE t USING dbf('u.dbf', 'links=accept');\n"
                             "UPDATE t SET ID = 0;\nSELECT sum(ID) FROM t;\n")
        self.assertEqual((rc, out, err), (0, "0\n", ""))


# One transaction over the tables: ten rows of each moved into the next.
def group_script(names):
    opens = "".join(f"CREATE VIRTUAL TABLE {n} USING dbf('{p}');\n" for n, p in names)
    moves = "".join(f"INSERT INTO {names[(i + 1) % len(names)][0]}(ID, NAME) "
                    f"SELECT ID, 'moved' FROM {n} WHERE rowid <= 10;\n"
                    f"UPDATE {n} SET NAME = 'moved' WHERE rowid <= 10;\n"
                    for i, (n, _) in enumerate(names))
    return opens, "BEGIN;\n" + moves + "COMMIT;\n"


class Together(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="dbfgroup")
        os.mkdir(os.path.join(self.folder, "sub"))

    def tearDown(self):
        shutil.rmtree(self.folder)

    def make(self, count, big=None):
        names = []
        for i in range(count):
            path = f"sub/t{i}.dbf" if i == count - 1 and count > 2 else f"t{i}.dbf"
            # The big one ends just below the file-size limit.
            write_table(os.path.join(self.folder, path), 17000 if i == big else 1000)
            names.append((f"t{i}", path))
        return names

    def states(self, names):
        return [digest(os.path.join(self.folder, p)) for _, p in names]

    def moved(self, names):
        opens, _ = group_script(names)
        rc, out, err = shell(self.folder, opens + "".join(
            f"SELECT count(*) FROM {n} WHERE NAME = 'moved';\n" for n, _ in names))
        self.assertEqual((rc, err), (0, ""))
        return [int(x) for x in out.split()]

    def test_a_limit_reached_on_any_table_rolls_every_table_back(self):
        for count in (2, 3):
            for big in range(count):
                with self.subTest(count=count, full=big):
                    shutil.rmtree(self.folder)
                    os.makedirs(os.path.join(self.folder, "sub"))
                    names = self.make(count, big)
                    size = os.path.getsize(os.path.join(self.folder, names[big][1]))
                    before = self.states(names)
                    opens, tx = group_script(names)
                    rc, out, err = shell(self.folder, opens + tx, limit=size + 100)
                    self.assertNotEqual(rc, 0)
                    self.assertIn(f"{names[big][1]}: committing", err)
                    self.assertEqual(self.states(names), before)
                    self.assertEqual(journals(self.folder), [])
                    self.assertEqual(glob.glob(os.path.join(self.folder, "**", "*-mj*"),
                                               recursive=True), [])
                    # Without the limit the same transaction commits every table.
                    rc, out, err = shell(self.folder, opens + tx)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(self.moved(names), [20] * count)

    def test_killed_at_every_file_step_of_a_commit_of_two_tables(self):
        names = self.make(2)
        keep = os.path.join(self.folder, "keep")
        os.mkdir(keep)
        for _, p in names:
            for f in (p, p[:-4] + ".dbt"):
                shutil.copy(os.path.join(self.folder, f), keep)
        opens, tx = group_script(names)
        befores = afters = 0
        for call in ("openat", "pwrite64", "fdatasync", "fsync", "ftruncate", "unlink"):
            for n in range(1, 200):
                for f in os.listdir(self.folder):
                    if f.endswith("-journal") or "-mj" in f:
                        os.remove(os.path.join(self.folder, f))
                for f in os.listdir(keep):
                    shutil.copy(os.path.join(keep, f), self.folder)
                rc, _, _ = shell(self.folder, opens + tx, prefix=(
                    "strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}",
                    "-e", f"inject={call}:signal=KILL:when={n}"))
                got = self.moved(names)
                self.assertIn(got, ([0, 0], [20, 20]), f"killed before {call} #{n}")
                self.assertEqual(journals(self.folder), [], f"killed before {call} #{n}")
                if got == [0, 0]:
                    befores += 1
                else:
                    afters += 1
                if rc == 0:
                    break
            else:
                self.fail(f"{call}: the commit never finished")
        self.assertGreater(befores, 10)
        self.assertGreater(afters, 5)


if __name__ == "__main__":
    SHELL, LIB = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
