#!/usr/bin/env python3
"""The dbf command on a Visual FoxPro table (tests/cli/family.dbf, .fpt):
golden info, export in each format and check; base64 that decodes to the
stored bytes; and check's findings on copies with the family's own faults
written into their bytes.

usage: family_command_test.py DBF_BINARY FIXTURES
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import make_family_fixtures

DBF, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
GOLDEN = os.path.join(FIXTURES, "golden")
HEADER, RECORD = 744, 97  # the fixture's header and record lengths
failures = []


def expect(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    done = subprocess.run([DBF] + args, cwd=cwd, capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def goldens(work):
    cases = [
        ("csv", ["export", "family.dbf"], 0, "family.csv"),
        ("jsonl", ["export", "--format", "jsonl", "family.dbf"], 0, "family.jsonl"),
        ("jsonl keep", ["export", "--format", "jsonl", "--deleted", "keep", "family.dbf"], 0,
         "family.keep.jsonl"),
        ("sql", ["export", "--format", "sql", "family.dbf"], 0, "family.sql"),
        ("info", ["info", "family.dbf"], 0, "family.info.txt"),
        ("info json", ["info", "--json", "family.dbf"], 0, "family.info.json"),
    ]
    for name, args, code, golden in cases:
        got_code, out, err = run(args, work)
        with open(os.path.join(GOLDEN, golden), "rb") as f:
            want = f.read()
        expect(name, (got_code, err) == (code, ""), f"exit {got_code}, stderr {err!r}")
        expect(name, out == want, f"stdout differs from golden/{golden}:\n{out!r}")
    code, out, err = run(["check", "family.dbf"], work)
    expect("check of the fixture", (code, out, err) ==
           (0, b"family.dbf: no problems in 4 records\n", ""), (code, out, err))
    # JSON Lines parse; base64 gives back the bytes as stored.
    with open(os.path.join(GOLDEN, "family.keep.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    expect("jsonl rows", [r["ID"] for r in rows] == [1, -7, 3, 2147483647], rows)
    decoded = [(base64.b64decode(r["RAW"]), base64.b64decode(r["BITS"]))
               for r in rows]
    expect("base64", decoded == [(b"\x00ab\xff", b"\x01\x02"), (b"    ", bytes(range(6))),
                                 (b"zzzz", b"abcdef"), (b"\xff\xfe\xfd\xfc", b"")], decoded)
    expect("binary memo", base64.b64decode(rows[0]["PIC"]) == b"\x89PNG\x00\x01\xff")
    expect("nulls by _NullFlags", [k for k, v in rows[1].items() if v is None] ==
           ["NAME", "STAMP", "AMOUNT", "BORN", "ACTIVE", "NOTE", "PIC", "TAG"], rows[1])
    info = json.loads(open(os.path.join(GOLDEN, "family.info.json"), encoding="utf-8").read())
    expect("info names the system field", [f["name"] for f in info["fields"] if f["system"]] ==
           ["_NullFlags"])


def patched(work, name, table=(), memo=()):
    """A copy of the fixture as name.dbf/.fpt with bytes replaced at offsets."""
    for ext, edits in (("dbf", table), ("fpt", memo)):
        with open(os.path.join(FIXTURES, "family." + ext), "rb") as f:
            data = bytearray(f.read())
        for at, new in edits:
            data[at:at + len(new)] = new
        with open(os.path.join(work, f"{name}.{ext}"), "wb") as f:
            f.write(data)
    return name + ".dbf"


def field_at(record, offset):
    return HEADER + (record - 1) * RECORD + offset


def check_faults(work):
    with open(os.path.join(FIXTURES, "family.fpt"), "rb") as f:
        fpt = f.read()
    pic_block = 512 // 64 + 1  # the text memo takes one 64-byte block after the header
    cases = [
        # TAG's length bit is set in record 1: a length byte of 20 runs past its 9 bytes.
        ("varying length beyond the field", dict(table=[(field_at(1, 89), b"\x14")]),
         [("varying_length", 1, "TAG", "stored length beyond the field")]),
        ("a picture memo in a text field",
         dict(table=[(field_at(1, 68), struct.pack("<I", pic_block))]),
         [("memo_type", 1, "NOTE", "binary memo in a text field")]),
        ("a memo longer than its file", dict(memo=[(512 + 4, struct.pack(">I", 4000))]),
         [("memo_pointer", 1, "NOTE", "memo of 4000 bytes runs past the end")]),
        ("a deletion flag of neither mark", dict(table=[(field_at(2, 0), b"X")]),
         [("deletion_flag", 2, None, "deletion flag 0x58 is neither")]),
        ("a memo block beyond the file",
         dict(table=[(field_at(4, 72), struct.pack("<I", len(fpt) // 64 + 5))]),
         [("memo_pointer", 4, "PIC", "memo block beyond the memo file")]),
    ]
    for name, edits, want in cases:
        table = patched(work, "fault", **edits)
        code, out, err = run(["check", "--json", table], work)
        report = json.loads(out)
        got = [(p["kind"], p["record"], p["field"]) for p in report["problems"]]
        expect(name, (code, err) == (1, "") and got == [w[:3] for w in want],
               (code, err, report))
        for problem, w in zip(report["problems"], want):
            expect(name + ": detail", w[3] in problem["detail"], problem["detail"])
    # Nine nullable fields need two bytes of _NullFlags; the table has one.
    nullable = [(32 + 32 * i + 18, b"\x02") for i in (0, 2, 4, 5)]
    table = patched(work, "short", table=nullable)
    code, out, err = run(["check", "--json", table], work)
    report = json.loads(out)
    expect("_NullFlags too short", code == 2 and report["problems"][0]["kind"] ==
           "unreadable_table" and "_NullFlags" in report["problems"][0]["detail"],
           (code, report, err))
    expect("_NullFlags too short: the message", err.startswith("dbf: short.dbf: cannot read the "
                                                              "table: ") and "_NullFlags" in err,
           err)


def dbase3_beyond_dbfopen(work):
    """A dBase III table with an F field is read through the family opener,
    and so is one whose header is longer than DbfOpen's limit: its records
    start where its header length says."""
    corpus = os.path.join(FIXTURES, "..", "..", "fuzz", "corpus", "open")
    for name in ("type_f", "header_length_4130"):
        shutil.copy(os.path.join(corpus, name), os.path.join(work, name + ".dbf"))
    code, out, err = run(["export", "--format", "jsonl", "type_f.dbf"], work)
    expect("F field", (code, err, out.splitlines()[0]) ==
           (0, "", b'{"CUSTOMER":"ALPHA","DATE":19910801,"AMOUNT":-100.11}'), (code, err, out))
    code, out, err = run(["info", "header_length_4130.dbf"], work)
    expect("header beyond DbfOpen's limit", code == 0 and b"Header length     4130\n" in out,
           (code, out, err))


def memo_export_on_threads(work):
    """A Visual FoxPro table large enough for several threads, with a text
    and a binary memo a record in a .fpt of 32-byte blocks: each thread reads
    through its own copy of the memo file's handle, the rows join in order,
    and a memo block beyond the file stops the export at its own record."""
    header_length, record_length, blocks, values = make_family_fixtures.memo_table(work, 100000)
    lines = [f'{i},"{note}",{base64.b64encode(pic).decode()}\r\n' for i, note, pic in values]
    code, out, err = run(["export", "memos.dbf"], work)
    expect("family memos on threads", (code, err) == (0, "") and
           out == ("ID,NOTE,PIC\r\n" + "".join(lines)).encode(), (code, err, len(out)))
    with open(os.path.join(work, "memos.dbf"), "r+b") as f:
        f.seek(header_length + (70000 - 1) * record_length + 1 + 4)
        f.write(struct.pack("<I", blocks + 10))
    code, out, err = run(["export", "memos.dbf"], work)
    expect("family memos stop at their record", code == 1 and
           out == ("ID,NOTE,PIC\r\n" + "".join(lines[:69999])).encode() and
           "record 70000, field NOTE" in err, (code, err, len(out)))


def main():
    work = tempfile.mkdtemp(prefix="dbffamily.")
    try:
        for name in ("family.dbf", "family.fpt"):
            shutil.copy(os.path.join(FIXTURES, name), work)
        goldens(work)
        check_faults(work)
        dbase3_beyond_dbfopen(work)
        memo_export_on_threads(work)
        for name in ("family.dbf", "family.fpt"):
            with open(os.path.join(FIXTURES, name), "rb") as a, \
                    open(os.path.join(work, name), "rb") as b:
                expect("the table is left unchanged", a.read() == b.read(), name)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
