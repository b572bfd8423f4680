#!/usr/bin/python3
"""Power cuts at every point of a commit: one table through the library, two
tables (in two folders) committed together through the library, and two
tables in one SQL transaction through Debian's sqlite3 shell.

The recorder (LD_PRELOAD) logs every write, cut, sync, creation and removal
the run makes. At every point of the log the test builds what a power cut
could leave: every write synced by then is kept; of the writes after a
file's last sync none, all, or random ones, each torn at 512-byte sectors;
creations and removals since their folder's last sync kept or lost. The
tables and memo files are written back in place (a power cut keeps a file's
identity), the next opener runs, and the tables must all be as before the
transaction or all as after it, with no journal left; once the commit had
returned, as after it.

Usage: powercut_test.py RECORDER JOURNAL_TOOL [SQLITE3 LIBDBFSQLITE]
"""
import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

RECORDER = TOOL = SHELL = LIB = None
RANDOM_IMAGES = 4
SECTOR = 512


def load(log):
    with open(log, "rb") as f:
        data = f.read()
    ops, at = [], 0
    while at < len(data):
        op = chr(data[at])
        size = struct.unpack_from("<H", data, at + 1)[0]
        path = data[at + 3:at + 3 + size].decode()
        offset, length = struct.unpack_from("<qQ", data, at + 3 + size)
        at += 3 + size + 16
        payload = b""
        if op == "W":
            payload = data[at:at + length]
            at += length
        ops.append((op, path, offset, payload))
    return ops


def write_at(buffer, offset, data):
    if len(buffer) < offset:
        buffer.extend(b"\0" * (offset - len(buffer)))
    buffer[offset:offset + len(data)] = data


class PowerCut(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="dbfcut"))
        self.folder = os.path.join(self.root, "work")
        os.makedirs(os.path.join(self.folder, "sub"))

    def tearDown(self):
        shutil.rmtree(self.root)

    def tracked(self, tables):
        names = []
        for t in tables:
            names += [t, t[:-4] + ".dbt"]
        return [os.path.join(self.folder, n) for n in names]

    def contents(self, paths):
        out = []
        for p in paths:
            with open(p, "rb") as f:
                out.append(f.read())
        return out

    def leftovers(self):
        return [os.path.join(d, f) for d, _, files in os.walk(self.folder) for f in files
                if f.endswith("-journal")]

    def put(self, path, data):
        # In place: the file stays the one its journal names.
        if os.path.exists(path):
            with open(path, "r+b") as f:
                f.write(data)
                f.truncate(len(data))
        else:
            with open(path, "wb") as f:
                f.write(data)

    def open_all(self, tables):
        done = subprocess.run([TOOL, "read"] + tables, cwd=self.folder, capture_output=True,
                              timeout=60)
        return done.returncode, done.stderr.decode()

    def simulate(self, tables, work):
        for t in tables:
            subprocess.run([TOOL, "make", t, "400"], cwd=self.folder, check=True)
        paths = self.tracked(tables)
        before = self.contents(paths)
        log = os.path.join(self.root, "log")
        env = dict(os.environ, LD_PRELOAD=RECORDER, DBF_CUT_DIR=self.folder, DBF_CUT_LOG=log)
        env.pop("DBF_SHELL_PRELOAD", None)
        done = subprocess.run(work, cwd=self.folder, env=env, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        after = self.contents(paths)
        self.assertNotEqual(after, before)
        ops = load(log)
        self.assertGreater(len(ops), 20)
        last_sync = max(i for i, o in enumerate(ops) if o[0] in "SD")
        rnd = random.Random(20270103)
        current = {p: bytearray(c) for p, c in zip(paths, before)}
        durable = {p: bytes(c) for p, c in current.items()}
        pending = collections.defaultdict(list)
        exists = {p: True for p in paths}          # as the folders hold them now
        exists_durable = dict(exists)              # as their last folder sync left them
        tally = collections.Counter()
        problems = []
        for k in range(len(ops) + 1):
            if k > 0:
                op, p, offset, data = ops[k - 1]
                if op == "C":
                    if not exists.get(p):
                        current[p] = bytearray()
                        durable.setdefault(p, b"")
                    exists[p] = True
                elif op == "W":
                    write_at(current[p], offset, data)
                    pending[p].append(("W", offset, data))
                elif op == "T":
                    del current[p][offset:]
                    pending[p].append(("T", offset, b""))
                elif op == "S":
                    durable[p] = bytes(current[p])
                    pending[p] = []
                elif op == "U":
                    exists[p] = False
                elif op == "D":
                    for q in exists:
                        if os.path.dirname(q) == p:
                            exists_durable[q] = exists[q]
            for image in range(2 + RANDOM_IMAGES):
                mode = ("none", "all")[image] if image < 2 else "random"
                files = {}
                for p in set(exists) | set(exists_durable):
                    here, there = exists.get(p, False), exists_durable.get(p, False)
                    kept = here if here == there else (
                        here if mode == "all" else there if mode == "none" else rnd.random() < 0.5)
                    if not kept:
                        continue
                    buffer = bytearray(durable.get(p, b""))
                    for kind, offset, data in pending.get(p, []):
                        if mode == "none" or (mode == "random" and rnd.random() < 0.5):
                            continue
                        if kind == "T":
                            del buffer[offset:]
                        elif mode == "random" and len(data) > SECTOR and rnd.random() < 0.5:
                            for s in range(0, len(data), SECTOR):
                                if rnd.random() < 0.5:
                                    write_at(buffer, offset + s, data[s:s + SECTOR])
                        else:
                            write_at(buffer, offset, data)
                    files[p] = bytes(buffer)
                for p in set(exists) | set(exists_durable) | set(paths):
                    if p in files:
                        self.put(p, files[p])
                    elif os.path.exists(p):
                        os.remove(p)
                code, message = self.open_all(tables)
                got = self.contents(paths)
                kind = "before" if got == before else "after" if got == after else "neither"
                if kind == "neither":
                    kind += " (" + ", ".join(
                        os.path.basename(p) + ("=before" if g == b else "=after" if g == a else "=other")
                        for p, g, b, a in zip(paths, got, before, after)) + ")"
                tally[kind] += 1
                wrong = kind.startswith("neither") or (kind == "before" and k > last_sync)
                if wrong or code != 0 or self.leftovers():
                    problems.append((k, ops[k - 1][0] if k else "-",
                                     os.path.basename(ops[k - 1][1]) if k else "-", mode, kind,
                                     code, message.strip()[-120:], self.leftovers()))
        print(f"{len(ops)} steps, {sum(tally.values())} images: {dict(tally)}")
        self.assertEqual(problems[:10], [])
        self.assertGreater(tally["before"], 10)
        self.assertGreater(tally["after"], 3)

    def test_one_table(self):
        self.simulate(["t.dbf"], [TOOL, "update", "t.dbf"])

    def test_two_tables_committed_together(self):
        self.simulate(["a.dbf", "sub/b.dbf"], [TOOL, "update", "a.dbf", "sub/b.dbf"])

    @unittest.skipIf(len(sys.argv) < 5, "no sqlite3 shell and module")
    def test_two_tables_in_one_sql_transaction(self):
        script = (f".load {LIB}\n"
                  "CREATE VIRTUAL TABLE a USING dbf('a.dbf');\n"
                  "CREATE VIRTUAL TABLE b USING dbf('sub/b.dbf');\n"
                  "BEGIN;\nUPDATE a SET NAME = 'sql' WHERE rowid % 7 = 0;\n"
                  "UPDATE b SET NOTE = 'memo ' || rowid WHERE rowid <= 30;\n"
                  "INSERT INTO b(NAME) SELECT NAME FROM a WHERE rowid <= 20;\nCOMMIT;\n")
        path = os.path.join(self.root, "tx.sql")
        with open(path, "w") as f:
            f.write(script)
        self.simulate(["a.dbf", "sub/b.dbf"],
                      ["/bin/sh", "-c", f"{SHELL} -batch :memory: < {path}"])


if __name__ == "__main__":
    RECORDER, TOOL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if len(sys.argv) >= 5:
        SHELL, LIB = sys.argv[3], os.path.abspath(sys.argv[4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
