#!/usr/bin/env python3
"""The dbf command as a user runs it: golden outputs of the small table,
exit codes and one-line messages, export to a file, import round trips and
refusals, and check on a table with each kind of problem.

usage: command_test.py DBF_BINARY FIXTURE_FOLDER
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DBF, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
GOLDEN = os.path.join(FIXTURES, "golden")
failures = []


def run(args, cwd, stdin=b"", user=None, program=None):
    command = [program or DBF] + args
    if user is not None:
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
    done = subprocess.run(command, cwd=cwd, input=stdin, capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def expect(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def expect_run(name, args, cwd, code, stdout=None, stderr=None, stdin=b"", user=None,
               program=None):
    """stdout: bytes or a golden file name; stderr: exact text, or a list of
    texts the single line must hold."""
    got_code, got_out, got_err = run(args, cwd, stdin, user, program)
    expect(name, got_code == code, f"exit {got_code}, wanted {code}; stderr {got_err!r}")
    if isinstance(stdout, str):
        with open(os.path.join(GOLDEN, stdout), "rb") as f:
            want = f.read()
        expect(name, got_out == want, f"stdout differs from golden/{stdout}:\n{got_out!r}")
    elif stdout is not None:
        expect(name, got_out == stdout, f"stdout {got_out!r}")
    if isinstance(stderr, str):
        expect(name, got_err == stderr, f"stderr {got_err!r}, wanted {stderr!r}")
    elif isinstance(stderr, list):
        expect(name, got_err.count("\n") == 1 and got_err.endswith("\n"),
               f"stderr is not one line: {got_err!r}")
        for part in stderr:
            expect(name, part in got_err, f"stderr {got_err!r} lacks {part!r}")
    return got_out, got_err


def golden_outputs(work):
    for name in ("small.dbf", "small.dbt"):
        shutil.copy(os.path.join(FIXTURES, name), work)
    nulled = "dbf: small.dbf: 5 invalid values exported as null: ID 1, AMOUNT 1, BORN 1, " \
             "ACTIVE 1, NOTE 1\n"
    cases = [
        ("csv", ["export", "--invalid", "null", "small.dbf"], 0, "small.csv", nulled),
        ("csv keep", ["export", "--deleted", "keep", "--invalid", "null", "small.dbf"], 0,
         "small.keep.csv", nulled),
        ("csv only", ["export", "--deleted", "only", "small.dbf"], 0, "small.only.csv", ""),
        ("jsonl", ["export", "--format", "jsonl", "--invalid", "null", "small.dbf"], 0,
         "small.jsonl", nulled),
        ("jsonl keep", ["export", "--format", "jsonl", "--deleted", "keep", "--invalid", "null",
                        "small.dbf"], 0, "small.keep.jsonl", nulled),
        # The NUL inside record 5's NAME cannot go into PostgreSQL.
        ("sql", ["export", "--format", "sql", "--invalid", "null", "small.dbf"], 0, "small.sql",
         "dbf: small.dbf: 6 invalid values exported as null: ID 1, NAME 1, AMOUNT 1, BORN 1, "
         "ACTIVE 1, NOTE 1\n"),
        ("stops at the first invalid value", ["export", "small.dbf"], 1, "small.stopped.csv",
         "dbf: small.dbf, record 4, field AMOUNT: invalid value: not a number "
         "(bytes \"      12,5\")\n"),
        ("sql stops at the NUL", ["export", "--format", "sql", "--deleted", "only", "small.dbf"],
         0, None, ""),
        ("info json", ["info", "--json", "small.dbf"], 0, "small.info.json", ""),
        ("info", ["info", "small.dbf"], 0, "small.info.txt", ""),
        ("check json", ["check", "--json", "small.dbf"], 1, "small.check.json", ""),
        ("check", ["check", "small.dbf"], 1, "small.check.txt", ""),
    ]
    for name, args, code, golden, stderr in cases:
        expect_run(name, args, work, code, golden, stderr)
    # Golden JSON must parse; every line of JSON Lines is one object.
    with open(os.path.join(GOLDEN, "small.check.json")) as f:
        report = json.load(f)
    expect("check json parses", report["ok"] is False and len(report["problems"]) == 7)
    with open(os.path.join(GOLDEN, "small.keep.jsonl"), encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    expect("jsonl parses", [r["_deleted"] for r in rows].count(True) == 1 and
           rows[0]["NAME"] == "M\u00fcller, J\u00fcrgen" and rows[4]["NAME"] == "nul\0inside")
    # The table is only read: its bytes are as they were.
    for name in ("small.dbf", "small.dbt"):
        with open(os.path.join(FIXTURES, name), "rb") as a, open(os.path.join(work, name),
                                                                 "rb") as b:
            expect("the table is left unchanged", a.read() == b.read(), name)


def usage_and_unreadable(work):
    shutil.copy(os.path.join(FIXTURES, "small.dbf"), work)
    out, _ = expect_run("help", ["--help"], work, 0, stderr="")
    for word in (b"info", b"export", b"import", b"check", b"Exit codes"):
        expect("help names " + word.decode(), word in out)
    out, _ = expect_run("export help", ["export", "--help"], work, 0, stderr="")
    for word in (b"--format", b"--deleted", b"--invalid", b"--table", b"--output",
                 b"--encoding", b"_deleted"):
        expect("export help names " + word.decode(), word in out)
    for sub, words in (("import", [b"--schema", b"--input", b"N(14,2)"]),
                       ("check", [b"--json"]), ("info", [b"--json", b"--encoding"])):
        out, _ = expect_run(sub + " help", [sub, "--help"], work, 0, stderr="")
        for word in words:
            expect(sub + " help names " + word.decode(), word in out)
    expect_run("version", ["--version"], work, 0, b"dbf 1.0.0\n", "")
    usage = [
        ("no subcommand", [], ["subcommand"]),
        ("unknown subcommand", ["frobnicate"], ["frobnicate"]),
        ("unknown format", ["export", "--format", "xml", "small.dbf"], ["xml"]),
        ("unknown deleted choice", ["export", "--deleted", "all", "small.dbf"], ["all"]),
        ("missing file", ["export"], ["FILE"]),
        ("unknown option", ["info", "--colour", "small.dbf"], ["--colour"]),
        ("import without schema", ["import", "out.dbf"], ["--schema"]),
        ("unknown code page", ["export", "--encoding", "CP99999", "small.dbf"],
         ["small.dbf", "CP99999"]),
        ("bad schema", ["import", "--schema", "NAME Q(3)", "out.dbf"],
         ["unknown type Q"]),
    ]
    for name, args, parts in usage:
        expect_run(name, args, work, 2, b"", ["dbf: "] + parts)
    os.mkdir(os.path.join(work, "folder.dbf"))
    with open(os.path.join(work, "text.dbf"), "w") as f:
        f.write("just some text, no table header in here at all\n" * 3)
    unreadable = [
        ("no such file", "missing.dbf", "file not found"),
        ("a folder", "folder.dbf", "cannot read the table"),
        ("not a table", "text.dbf", "not a dBase table"),
    ]
    for sub in ("info", "export", "check"):
        for name, file, reason in unreadable:
            expect_run(f"{sub}: {name}", [sub, file], work, 2, b"",
                       [f"dbf: {file}: ", reason])
    # Access denied: root passes permission bits, so the command runs as an
    # unprivileged user when the test runs as root.
    locked = os.path.join(work, "locked")
    os.mkdir(locked)
    shutil.copy(os.path.join(FIXTURES, "small.dbf"), locked)
    os.chmod(os.path.join(locked, "small.dbf"), 0o600)
    os.chmod(locked, 0o755)
    os.chmod(work, 0o755)
    user = "nobody" if os.geteuid() == 0 else None
    if user is None:
        os.chmod(os.path.join(locked, "small.dbf"), 0)
    # A copy the unprivileged user can run wherever the build folder is.
    program = os.path.join(work, "dbf")
    shutil.copy(DBF, program)
    os.chmod(program, 0o755)
    expect_run("access denied", ["info", os.path.join(locked, "small.dbf")], work, 2, b"",
               ["cannot read the table", "ccess"], user=user, program=program)


def export_to_file(work):
    for name in ("small.dbf", "small.dbt"):
        shutil.copy(os.path.join(FIXTURES, name), work)
    target = os.path.join(work, "out.csv")
    expect_run("output", ["export", "--invalid", "null", "--output", target, "small.dbf"], work,
               0, b"")
    with open(target, "rb") as f, open(os.path.join(GOLDEN, "small.csv"), "rb") as g:
        expect("output holds the export", f.read() == g.read())
    # A stopped export replaces nothing and leaves no temporary file.
    expect_run("stopped output", ["export", "-o", target, "small.dbf"], work, 1, b"",
               ["record 4, field AMOUNT"])
    with open(target, "rb") as f, open(os.path.join(GOLDEN, "small.csv"), "rb") as g:
        expect("a stopped export keeps the old file", f.read() == g.read())
    expect("no temporary file is left", sorted(os.listdir(work)) ==
           ["out.csv", "small.dbf", "small.dbt"], os.listdir(work))
    expect_run("output onto the table", ["export", "-o", "./small.dbf", "small.dbf"], work, 2,
               b"", ["./small.dbf", "would replace the table"])
    expect("the table is still there", os.path.getsize(os.path.join(work, "small.dbf")) ==
           os.path.getsize(os.path.join(FIXTURES, "small.dbf")))
    expect_run("output folder missing", ["export", "-o", "no/such/dir/x.csv", "small.dbf"],
               work, 2, b"", ["no/such/dir/x.csv", "cannot create"])
    # A reader that goes away: the command stops quietly.
    reader = subprocess.Popen([DBF, "export", "--format", "jsonl", "--invalid", "null",
                               "small.dbf"], cwd=work, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    reader.stdout.close()
    reader.wait(timeout=60)
    expect("closed pipe exit code", reader.returncode in (0, 2), str(reader.returncode))


ROUND_TRIP_SCHEMA = "NAME C(20), AMOUNT N(14,2), COUNT N(5,0), BORN D, ACTIVE L, NOTE M"
ROUND_TRIP = (
    "NAME,AMOUNT,COUNT,BORN,ACTIVE,NOTE\r\n"
    "\"M\u00fcller, J\u00fcrgen\",1234.50,7,1999-12-31,true,\"a memo\r\nover two lines\"\r\n"
    ",,,,,\r\n"
    "\"say \"\"hi\"\"\",-0.05,-12,2000-02-29,false,\u00c7a va? \u00bd\r\n"
    "  leading,0.00,0,0001-01-01,true,tab\there \\ backslash\r\n"
    "\u00e9t\u00e9,99999999999.99,99999,9999-12-31,false,\r\n"
).encode("utf-8")


def import_round_trip(work):
    out = os.path.join(work, "round.dbf")
    expect_run("import", ["import", "--schema", ROUND_TRIP_SCHEMA, "--encoding", "CP850", out],
               work, 0, b"", "", stdin=ROUND_TRIP)
    expect_run("round trip", ["export", out], work, 0, ROUND_TRIP, "")
    expect_run("imported table checks clean", ["check", out], work, 0,
               b"%s: no problems in 5 records\n" % out.encode(), "")
    expect("memo file beside it", os.path.exists(os.path.join(work, "round.dbt")))
    # --input, and forms the export does not write but import takes.
    with open(os.path.join(work, "in.csv"), "wb") as f:
        f.write(b"\xef\xbb\xbfA,B\nT,+5\ny,1.50\nN,1.500\n")
    expect_run("import --input", ["import", "--schema", "A L, B N(6,2)", "--input",
                                  "in.csv", "forms.dbf"], work, 0, b"", "")
    expect_run("forms read back", ["export", "--format", "jsonl", "forms.dbf"], work, 0,
               b'{"A":true,"B":5.00}\n{"A":true,"B":1.50}\n{"A":false,"B":1.50}\n', "")
    # A number with more decimals than its field is refused, or rounded half
    # away from zero when asked; trailing zeros lose nothing either way.
    rounding = b"B\n1.25\n-1.25\n1.50\n"
    expect_run("more decimals refused", ["import", "--schema", "B N(5,1)", "r.dbf"], work, 1,
               b"", ["line 2, column B", "\"1.25\" has more decimals", "--round"],
               stdin=rounding)
    expect_run("import --round", ["import", "--round", "--schema", "B N(5,1)", "r.dbf"], work, 0,
               b"", "", stdin=rounding)
    expect_run("rounded half away from zero", ["export", "r.dbf"], work, 0,
               b"B\r\n1.3\r\n-1.3\r\n1.5\r\n", "")
    # Text beyond ASCII without a code page is refused, naming the way out.
    expect_run("no code page", ["import", "--schema", "N C(5)", "nocp.dbf"], work, 1, b"",
               ["line 2, column N", "--encoding"], stdin="N\n\u00e9\n".encode())
    expect("no code page leaves no table", not os.path.exists(os.path.join(work, "nocp.dbf")))


def import_refusals(work):
    schema = "NAME C(5), AMOUNT N(6,2), BORN D, ACTIVE L"
    header = b"NAME,AMOUNT,BORN,ACTIVE\n"
    good = b"abc,1.25,2024-02-29,T\n"
    cases = [
        ("text too long", b"abcdef,1,,\n", "column NAME", "does not fit"),
        ("not a number", b"a,12;5,,\n", "column AMOUNT", "not a number"),
        ("decimal comma", b"a,\"1,5\",,\n", "column AMOUNT", "not a number"),
        ("too many decimals", b"a,1.255,,\n", "column AMOUNT", "more decimals"),
        ("too large", b"a,12345.5,,\n", "column AMOUNT", "does not fit"),
        ("not a date", b"a,,2024-2-29,\n", "column BORN", "not a date"),
        ("no such date", b"a,,1900-02-29,\n", "column BORN", "no such date"),
        ("not a logical", b"a,,,maybe\n", "column ACTIVE", "not a logical"),
        ("too few columns", b"a,1\n", "line 3", "2 columns"),
        ("unclosed quote", b"\"a,1,,\n", "line 3", "not closed"),
        ("not UTF-8", b"\xff,,,\n", "column NAME", "not UTF-8"),
    ]
    out = os.path.join(work, "t.dbf")
    with open(out, "wb") as f:
        f.write(b"an earlier file that a failed import must leave alone")
    for name, line, where, reason in cases:
        expect_run("import refuses: " + name, ["import", "--schema", schema, "--encoding",
                                               "CP850", out], work, 1, b"",
                   ["dbf: standard input", where, reason], stdin=header + good + line)
        with open(out, "rb") as f:
            expect("import refuses: " + name + ": earlier file kept",
                   f.read().startswith(b"an earlier file"))
        expect("import refuses: " + name + ": no temporary file",
               sorted(os.listdir(work)) == ["t.dbf"], os.listdir(work))
    os.remove(out)
    expect_run("import refuses: header columns", ["import", "--schema", schema, out], work, 1,
               b"", ["line 1", "3 columns"], stdin=b"A,B,C\n")
    expect_run("import refuses: no header", ["import", "--schema", schema, out], work, 1, b"",
               ["no header row"], stdin=b"")
    expect("refused imports leave no file", os.listdir(work) == [], os.listdir(work))


def large_export(work):
    """A table large enough for export to format parts of its blocks on
    several threads: the parts must join in order, a deleted record must be
    skipped and an invalid value must stop the export, or become null, at
    its own record."""
    count = 70000
    rows = [f"{i},n\u00e4me {i % 997},{i * 7 % 100000}.{i % 100:02d}" for i in range(1, count + 1)]
    csv_text = "ID,NAME,AMOUNT\r\n" + "".join(r + "\r\n" for r in rows)
    code, _, err = run(["import", "--schema", "ID N(7,0), NAME C(12), AMOUNT N(10,2)",
                        "--encoding", "CP850", "big.dbf"], work, csv_text.encode("utf-8"))
    expect("large import", code == 0, err)
    header_length, record_length = 32 + 32 * 3 + 1, 1 + 7 + 12 + 10
    with open(os.path.join(work, "big.dbf"), "r+b") as f:
        f.seek(header_length + (40000 - 1) * record_length + 1 + 7 + 12)
        f.write(b"      12,5")
        f.seek(header_length + (50001 - 1) * record_length)
        f.write(b"*")
    want = rows[:]
    want[40000 - 1] = want[40000 - 1].rsplit(",", 1)[0] + ","
    del want[50001 - 1]
    expect_run("large export, invalid as null", ["export", "--invalid", "null", "big.dbf"], work,
               0, ("ID,NAME,AMOUNT\r\n" + "".join(r + "\r\n" for r in want)).encode("utf-8"),
               "dbf: big.dbf: 1 invalid value exported as null: AMOUNT 1\n")
    expect_run("large export stops in order", ["export", "big.dbf"], work, 1,
               ("ID,NAME,AMOUNT\r\n" + "".join(r + "\r\n" for r in rows[:39999])).encode(
                   "utf-8"), ["record 40000, field AMOUNT", "not a number"])
    out, _ = expect_run("large export, deleted only", ["export", "--deleted", "only",
                                                        "--format", "jsonl", "big.dbf"], work, 0)
    expect("large export, deleted only", out == b'{"ID":50001,"NAME":"n\xc3\xa4me 151",'
           b'"AMOUNT":50007.01}\n', out[:200])


# ---------------------------------------------------------------------------
# check on tables with each kind of problem, made from a clean import.
# ---------------------------------------------------------------------------
HEADER_LENGTH = 32 + 32 * 2 + 1
RECORD_LENGTH = 1 + 5 + 4


def clean_table(work, name, records=3):
    rows = "".join(f"r{i},{i}\n" for i in range(1, records + 1))
    code, _, err = run(["import", "--schema", "NAME C(5), N N(4,0)", name], work,
                       ("NAME,N\n" + rows).encode())
    assert code == 0, err
    with open(os.path.join(work, name), "rb") as f:
        return bytearray(f.read())


def check_kinds(work, name):
    code, out, err = run(["check", "--json", name], work)
    report = json.loads(out)
    expect(f"check {name}: ok matches the exit code", report["ok"] == (code == 0), err)
    return code, [(p["kind"], p["record"]) for p in report["problems"]]


def check_problems(work):
    record = b" r9   9999"
    assert len(record) == RECORD_LENGTH
    data = clean_table(work, "clean.dbf")
    assert len(data) == HEADER_LENGTH + 3 * RECORD_LENGTH + 1
    body_end = HEADER_LENGTH + 3 * RECORD_LENGTH
    with_count = lambda d, n: d[:4] + struct.pack("<I", n) + d[8:]
    tables = {
        "clean": (data, 0, []),
        # A writer killed after appending: records past the count, no marker.
        "killed": (data[:body_end] + record + record, 1,
                   [("uncounted_records", None), ("end_marker_missing", None)]),
        # Killed after appends that keep their marker behind each record.
        "killed with marker": (data[:body_end] + record + b"\x1a", 1,
                               [("uncounted_records", None)]),
        "cut in the last record": (data[:body_end - 4], 1,
                                   [("count_exceeds_records", None), ("partial_record", 3),
                                    ("end_marker_missing", None)]),
        "count too high": (with_count(data, 4), 1,
                           [("count_exceeds_records", None), ("end_marker_misplaced", None)]),
        "no end marker": (data[:body_end], 1, [("end_marker_missing", None)]),
        "bytes after the marker": (data + b"junk", 1, [("bytes_after_end_marker", None)]),
        "bad deletion flag": (data[:HEADER_LENGTH] + b"#" + data[HEADER_LENGTH + 1:], 1,
                              [("deletion_flag", 1)]),
        "invalid number": (data[:HEADER_LENGTH + 6] + b"12a4" + data[HEADER_LENGTH + 10:], 1,
                           [("invalid_value", 1)]),
        "more decimals than declared": (data[:HEADER_LENGTH + 6] + b"1.25" +
                                        data[HEADER_LENGTH + 10:], 1,
                                        [("excess_decimals", 1)]),
    }
    for name, (table, code, kinds) in tables.items():
        file = name.replace(" ", "_") + ".dbf"
        with open(os.path.join(work, file), "wb") as f:
            f.write(table)
        before = bytes(table)
        got_code, got = check_kinds(work, file)
        expect(f"check {name}", (got_code, got) == (code, kinds), f"{got_code} {got}")
        with open(os.path.join(work, file), "rb") as f:
            expect(f"check {name}: the file is not changed", f.read() == before)
    # Memo problems: a pointer beyond the memo file, and no memo file at all.
    shutil.copy(os.path.join(FIXTURES, "small.dbf"), work)
    code, got = check_kinds(work, "small.dbf")
    expect("check without memo file", code == 1 and got[0] == ("memo_unavailable", None) and
           ("memo_pointer", 5) not in got, str(got))
    shutil.copy(os.path.join(FIXTURES, "small.dbt"), work)
    code, got = check_kinds(work, "small.dbf")
    expect("check memo pointer", ("memo_pointer", 5) in got, str(got))


def main():
    for test in (golden_outputs, usage_and_unreadable, export_to_file, import_round_trip,
                 import_refusals, large_export, check_problems):
        work = tempfile.mkdtemp(prefix="dbfcmd.")
        try:
            test(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
