#!/usr/bin/env python3
"""The dbf command as a user runs it: golden outputs of the small table,
exit codes and one-line messages, export to a file, import round trips and
refusals, and check on a table with each kind of problem.

usage: command_test.py DBF_BINARY FIXTURE_FOLDER
"""
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

DBF, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
GOLDEN = os.path.join(FIXTURES, "golden")
failures = []


def library_version():
    """The version dbf/version.h, where it is written once, gives (bytes)."""
    with open(os.path.join(FIXTURES, "..", "..", "dbf", "version.h"), "rb") as header:
        parts = dict(re.findall(rb"^#define DBF_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", header.read(),
                                re.M))
    return b".".join(parts[part] for part in (b"MAJOR", b"MINOR", b"PATCH"))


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
                 b"--encoding", b"_deleted", b"--uncounted"):
        expect("export help names " + word.decode(), word in out)
    for sub, words in (("import", [b"--schema", b"--input", b"N(14,2)", b"--round",
                                   b"--any-header"]),
                       ("check", [b"--json"]), ("info", [b"--json", b"--encoding"])):
        out, _ = expect_run(sub + " help", [sub, "--help"], work, 0, stderr="")
        for word in words:
            expect(sub + " help names " + word.decode(), word in out)
    expect_run("version", ["--version"], work, 0, b"dbf " + library_version() + b"\n", "")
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
        ("not a table", "text.dbf", "version byte 0x6A is none of the family's"),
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


def output_targets(work):
    """export -o: "-" is standard output, a FIFO or device is written as it
    is, a link's target is replaced, a replaced file keeps its mode, and a
    file with other hard links is rewritten in place only after a whole
    export."""
    for name in ("small.dbf", "small.dbt"):
        shutil.copy(os.path.join(FIXTURES, name), work)
    with open(os.path.join(GOLDEN, "small.csv"), "rb") as f:
        want = f.read()
    args = ["export", "--invalid", "null", "small.dbf", "-o"]
    expect_run("-o - is standard output", args + ["-"], work, 0, want)
    expect("-o - makes no file", not os.path.exists(os.path.join(work, "-")))
    # A path naming one of the process's descriptors is that descriptor: a
    # pipe, or a file written on from where the descriptor stands.
    for path in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
        expect_run(f"-o {path} into a pipe", args + [path], work, 0, want)
        with open(os.path.join(work, "shared.csv"), "wb") as f:
            f.write(b"before\n")
            f.flush()
            done = subprocess.run([DBF] + args + [path], cwd=work, stdout=f,
                                  stderr=subprocess.PIPE, timeout=60)
        with open(os.path.join(work, "shared.csv"), "rb") as f:
            expect(f"-o {path} into a file", done.returncode == 0 and
                   f.read() == b"before\n" + want, done.stderr)
    done = subprocess.run([DBF] + args + ["/proc/self/fd/9"], cwd=work, capture_output=True,
                          timeout=60)
    expect("-o a descriptor not open", done.returncode == 2 and b"/proc/self/fd/9" in done.stderr,
           done.stderr)

    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    expect_run("-o FIFO", args + [fifo], work, 0, b"")
    try:
        got = reader.communicate(timeout=60)[0]
    except subprocess.TimeoutExpired:  # nobody wrote the FIFO
        reader.kill()
        got = reader.communicate()[0]
    expect("-o FIFO: the reader gets the export", got == want, got[:100])
    expect("-o FIFO stays a FIFO", stat.S_ISFIFO(os.lstat(fifo).st_mode))
    if os.geteuid() == 0:
        device = os.path.join(work, "null")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        expect_run("-o device", args + [device], work, 0, b"")
        expect("-o device stays a device", stat.S_ISCHR(os.lstat(device).st_mode))

    os.mkdir(os.path.join(work, "real"))
    for link, target in (("link.csv", "real/target.csv"), ("dangling.csv", "real/new.csv")):
        if link == "link.csv":
            with open(os.path.join(work, target), "wb") as f:
                f.write(b"old")
        os.symlink(target, os.path.join(work, link))
        expect_run(f"-o {link}", args + [link], work, 0, b"")
        expect(f"-o {link} stays a link", os.path.islink(os.path.join(work, link)))
        with open(os.path.join(work, target), "rb") as f:
            expect(f"-o {link}: its target holds the export", f.read() == want)
    expect("no temporary file beside the link's target",
           sorted(os.listdir(os.path.join(work, "real"))) == ["new.csv", "target.csv"],
           os.listdir(os.path.join(work, "real")))

    private = os.path.join(work, "private.csv")
    with open(private, "wb") as f:
        f.write(b"old")
    os.chmod(private, 0o600)
    expect_run("-o keeps the mode", args + [private], work, 0, b"")
    expect("-o keeps the mode", stat.S_IMODE(os.stat(private).st_mode) == 0o600,
           oct(os.stat(private).st_mode))
    if os.geteuid() == 0:
        # Root may give the new file the old one's owner and group.
        os.chown(private, 65534, 65534)
        expect_run("-o keeps the owner", args + [private], work, 0, b"")
        info = os.stat(private)
        expect("-o keeps the owner", (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) ==
               (65534, 65534, 0o600), f"{info.st_uid} {info.st_gid} {oct(info.st_mode)}")

    first, second = os.path.join(work, "first.csv"), os.path.join(work, "second.csv")
    with open(first, "wb") as f:
        f.write(b"old")
    os.link(first, second)
    expect_run("-o a file with hard links, stopped", ["export", "small.dbf", "-o", first], work,
               1, b"", ["record 4"])
    with open(second, "rb") as f:
        expect("a stopped export leaves the other link alone", f.read() == b"old")
    expect_run("-o a file with hard links", args + [first], work, 0, b"")
    with open(second, "rb") as f:
        expect("both links hold the export", f.read() == want and
               os.stat(first).st_ino == os.stat(second).st_ino)
    expect("no temporary file is left", not [n for n in os.listdir(work) if n.startswith(".")],
           os.listdir(work))


def fill_pipe():
    """A pipe whose buffer is full: the first write to it blocks until the
    other end reads."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


def drain(r):
    chunks = []
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    return b"".join(chunks).lstrip(b"x").decode("utf-8", "replace")


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def wait_for_hidden(folder, process):
    while not hidden(folder) and process.poll() is None:
        os.sched_yield()


def interrupts(work):
    """SIGINT, SIGTERM and the file-size limit during import and export -o:
    the temporary files go, OUT stays as it was, the process says so and
    ends with the usual status."""
    out = os.path.join(work, "t.dbf")
    earlier = b"an earlier file that an interrupted import must leave alone"
    body = b"".join(b"r%d,%d\n" % (i, i % 1000) for i in range(2000))
    rows, many = b"NAME,N\n" + body, b"NAME,N\n" + body * 30
    for sig, word in ((signal.SIGINT, "interrupted"), (signal.SIGTERM, "terminated")):
        with open(out, "wb") as f:
            f.write(earlier)
        # The CSV never ends: the import waits for more while it is signalled.
        importer = subprocess.Popen([DBF, "import", "--schema", "NAME C(5), N N(4,0)", out],
                                    cwd=work, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        importer.stdin.write(rows)
        importer.stdin.flush()
        wait_for_hidden(work, importer)
        importer.send_signal(sig)
        err = importer.communicate(timeout=60)[1].decode()
        name = f"import, {signal.Signals(sig).name}"
        expect(name + ": ended by the signal", importer.returncode == -sig, importer.returncode)
        expect(name + ": says so", word in err and "removed" in err, err)
        expect(name + ": no temporary file", hidden(work) == [], hidden(work))
        with open(out, "rb") as f:
            expect(name + ": OUT as it was", f.read() == earlier)

    code, _, err = run(["import", "--schema", "NAME C(5), N N(4,0)", "big.dbf"], work, many)
    expect("a table to export", code == 0, err)
    with open(os.path.join(work, "big.dbf"), "r+b") as f:
        f.seek(32 + 32 * 2 + 1 + 1 + 5)
        f.write(b"12a4")  # an invalid value: --invalid null reports it on standard error
    target = os.path.join(work, "out.csv")
    for sig, word in ((signal.SIGINT, "interrupted"), (signal.SIGTERM, "terminated")):
        with open(target, "wb") as f:
            f.write(b"old")
        # Standard error is a full pipe: the export stops at its last message,
        # before the rename, until the test reads.
        r, w = fill_pipe()
        exporter = subprocess.Popen([DBF, "export", "--invalid", "null", "-o", target,
                                     "big.dbf"], cwd=work, stderr=w)
        os.close(w)
        wait_for_hidden(work, exporter)
        exporter.send_signal(sig)
        err = drain(r)
        exporter.wait(timeout=60)
        name = f"export -o, {signal.Signals(sig).name}"
        expect(name + ": ended by the signal", exporter.returncode == -sig, exporter.returncode)
        expect(name + ": says so", word in err, err)
        expect(name + ": no temporary file", hidden(work) == [], hidden(work))
        with open(target, "rb") as f:
            expect(name + ": the output as it was", f.read() == b"old")

    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
    for name, args, stdin in (
            ("export -o", ["export", "--invalid", "null", "-o", target, "big.dbf"], b""),
            ("import", ["import", "--schema", "NAME C(5), N N(4,0)", out], many)):
        done = subprocess.run([DBF] + args, cwd=work, input=stdin, capture_output=True,
                              timeout=120, preexec_fn=limit)
        err = done.stderr.decode()
        expect(f"{name} beyond the file-size limit: exit 2", done.returncode == 2,
               f"{done.returncode} {err!r}")
        expect(f"{name} beyond the file-size limit: says so", "too large" in err or
               "file-size limit" in err, err)
        expect(f"{name} beyond the file-size limit: no temporary file", hidden(work) == [],
               hidden(work))
    with open(target, "rb") as f:
        expect("the output as it was after the file-size limit", f.read() == b"old")


def import_guards(work):
    """import takes OUT's lock before it replaces it, and never reads and
    replaces one file."""
    schema = ["import", "--schema", "NAME C(5), N N(4,0)"]
    out = os.path.join(work, "held.dbf")
    code, _, err = run(schema + [out], work, b"NAME,N\na,1\n")
    expect("a table to hold", code == 0, err)
    with open(out, "rb") as f:
        before = f.read()
    for how in (fcntl.LOCK_EX, fcntl.LOCK_SH):
        with open(out, "r+b") as held:
            # Another process's lock on the table, as a writing SQL connection
            # or a reader holds it.
            fcntl.lockf(held, how | fcntl.LOCK_NB)
            expect_run("import refuses a table in use", schema + [out], work, 2, b"",
                       ["held.dbf", "in use", "nothing was replaced"], stdin=b"NAME,N\nb,2\n")
            fcntl.lockf(held, fcntl.LOCK_UN)
        with open(out, "rb") as f:
            expect("a table in use is left as it was", f.read() == before)
        expect("a refused import leaves no temporary file", hidden(work) == [], hidden(work))
    expect_run("import once the lock is gone", schema + [out], work, 0, b"", "",
               stdin=b"NAME,N\nb,2\n")
    with open(os.path.join(work, "in.csv"), "wb") as f:
        f.write(b"NAME,N\nc,3\n")
    os.link(os.path.join(work, "in.csv"), os.path.join(work, "same.dbf"))
    for name, target in (("same name", "in.csv"), ("hard link", "same.dbf")):
        expect_run("import --input X X: " + name, schema + ["--input", "in.csv", target], work,
                   2, b"", ["would replace the CSV"])
    with open(os.path.join(work, "in.csv"), "rb") as f:
        expect("the CSV is left as it was", f.read() == b"NAME,N\nc,3\n")
    expect_run("import --input - reads standard input", schema + ["--input", "-", out], work, 0,
               b"", "", stdin=b"NAME,N\nd,4\n")
    expect_run("--input - read back", ["export", out], work, 0, b"NAME,N\r\nd,4\r\n", "")


def hot_journal(table, original):
    """Leaves the journal of an interrupted transaction beside table: its
    header names the file, and one entry holds original, the table's first
    bytes before the transaction (the table holds others now)."""
    stat = os.stat(table)
    head = struct.pack("<8sIIII", b"DBFJRNL1", 2, 4096, 0, 0)
    head += struct.pack("<qqQQQQ", len(original), 0, stat.st_dev, stat.st_ino, 0, 0)
    head += original[:32].ljust(32, b"\0")
    crc = zlib.crc32(head)
    head += struct.pack("<II", crc, 0)
    entry = struct.pack("<IqI", 0, 0, len(original)) + original
    entry += struct.pack("<I", zlib.crc32(entry, crc))
    with open(table + "-journal", "wb") as f:
        f.write(head + entry)


def import_over_hot_journal(work):
    """import plays back a hot journal beside OUT before it replaces OUT, and
    refuses (naming the journal) when it cannot: the journal is never left
    beside the new table."""
    schema = ["import", "--schema", "NAME C(5), N N(4,0)"]
    folder = os.path.join(work, "hot")
    os.mkdir(folder)
    out = os.path.join(folder, "t.dbf")
    code, _, err = run(schema + [out], work, b"NAME,N\nold,1\n")
    expect("a table with a hot journal", code == 0, err)
    with open(out, "rb") as f:
        original = f.read()
    half = bytearray(original)
    half[-10:-5] = b"HALF!"
    with open(out, "wb") as f:
        f.write(half)
    hot_journal(out, original)
    if os.geteuid() == 0:
        # The folder is the user's, the table is not: the journal cannot be
        # played back, so nothing may replace the table.
        os.chmod(work, 0o755)
        os.chown(folder, 65534, 65534)
        os.chmod(out, 0o644)
        os.chmod(out + "-journal", 0o644)
        expect_run("import refuses a hot table it cannot play back", schema + [out], work, 2,
                   b"", ["t.dbf-journal", "cannot be played back", "nothing was replaced"],
                   stdin=b"NAME,N\nnew,2\n", user="nobody")
        with open(out, "rb") as f:
            expect("the refused import leaves the table", f.read() == bytes(half))
        expect("and its journal", os.path.exists(out + "-journal"))
    expect_run("import plays the journal back, then replaces", schema + [out], work, 0, b"", "",
               stdin=b"NAME,N\nnew,2\n")
    expect("no journal beside the new table", not os.path.exists(out + "-journal"))
    expect_run("the new table", ["export", out], work, 0, b"NAME,N\r\nnew,2\r\n", "")
    # A journal copied beside another table is that table's business only.
    other = os.path.join(folder, "u.dbf")
    shutil.copy(out, other)
    with open(other, "rb") as f:
        copied = f.read()
    hot_journal(out, copied)
    shutil.copy(out + "-journal", other + "-journal")
    os.remove(out + "-journal")
    expect_run("a foreign journal is named and left", ["export", other], work, 0,
               b"NAME,N\r\nnew,2\r\n", ["u.dbf-journal", "belongs to another file"])
    expect("the foreign journal stays", os.path.exists(other + "-journal"))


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
    # A table that states no code page: reading text beyond ASCII names
    # --encoding, and for a memo shows its text, not the pointer.
    expect_run("a table to lose its code page", ["import", "--schema", "N C(5), M M",
                                                 "--encoding", "CP850", "lost.dbf"], work, 0,
               b"", "", stdin="N,M\n\u00e9t\u00e9,\n,caf\u00e9 au lait\n".encode())
    with open(os.path.join(work, "lost.dbf"), "r+b") as f:
        f.seek(29)
        f.write(b"\0")
    expect_run("no code page, C field", ["export", "lost.dbf"], work, 1, b"N,M\r\n",
               ["record 1, field N", "states no code page", "--encoding", '"\\x82t\\x82'])
    expect_run("no code page, memo", ["export", "--invalid", "null", "lost.dbf"], work, 0, None,
               ["N 1", "M 1"])
    code, out, err = run(["check", "lost.dbf"], work)
    out = out.decode()
    expect("no code page, memo text shown", code == 1 and
           'field M: invalid_value: the table states no code page; name it with --encoding' in
           out and '(memo text "caf\\x82 au lait")' in out, out)
    expect_run("the code page named", ["export", "--encoding", "CP850", "lost.dbf"], work, 0,
               "N,M\r\n\u00e9t\u00e9,\r\n,caf\u00e9 au lait\r\n".encode())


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
    # The header row must name the schema's fields in order (in any case);
    # --any-header takes the columns in order whatever their names.
    swapped = b"AMOUNT,NAME,BORN,ACTIVE\n1.25,abc,,\n"
    expect_run("import refuses swapped columns", ["import", "--schema", schema, out], work, 1,
               b"", ["line 1", 'column 1 is named "AMOUNT"', "field 1 NAME", "--any-header"],
               stdin=swapped)
    expect_run("import --any-header", ["import", "--any-header", "--schema",
                                       "A C(5), B C(5), C D, E L", "any.dbf"], work, 0, b"", "",
               stdin=swapped)
    expect_run("header names in any case", ["import", "--schema", schema, "case.dbf"], work, 0,
               b"", "", stdin=b" name ,Amount,born,ACTIVE\n" + good)
    os.remove(os.path.join(work, "any.dbf"))
    os.remove(os.path.join(work, "case.dbf"))
    # Import messages show the UTF-8 text as text.
    expect_run("import shows text as text", ["import", "--schema", schema, "--encoding", "CP850",
                                             out], work, 1, b"",
               ['column NAME: "M\u00fcller" does not fit'], stdin=header + "M\u00fcller,,,\n".encode())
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


def export_across_blocks(work):
    """A table of three blocks on several threads, each block read while the
    one before is formatted: an invalid value in the second block stops the
    export at its record, or becomes null, deleted records are skipped in
    every block, and a file cut inside a record of the third block ends the
    export after the records before it."""
    count = 300000
    rows = [f"{i},n\u00e4me {i % 991},{i * 7 % 100000}.{i % 100:02d}" for i in range(1, count + 1)]
    code, _, err = run(["import", "--schema", "ID N(7,0), NAME C(12), AMOUNT N(10,2)",
                        "--encoding", "CP850", "blocks.dbf"], work,
                       ("ID,NAME,AMOUNT\r\n" + "".join(r + "\r\n" for r in rows)).encode("utf-8"))
    expect("blocks import", code == 0, err)
    header_length, record_length = 32 + 32 * 3 + 1, 1 + 7 + 12 + 10
    path = os.path.join(work, "blocks.dbf")
    with open(path, "r+b") as f:
        f.seek(header_length + (200000 - 1) * record_length + 1 + 7 + 12)
        f.write(b"      12,5")
        for deleted in (150001, 290000):
            f.seek(header_length + (deleted - 1) * record_length)
            f.write(b"*")
    nulled = rows[:]
    nulled[200000 - 1] = nulled[200000 - 1].rsplit(",", 1)[0] + ","
    kept = [r for i, r in enumerate(nulled, 1) if i not in (150001, 290000)]

    def csv(lines):
        return ("ID,NAME,AMOUNT\r\n" + "".join(r + "\r\n" for r in lines)).encode("utf-8")

    expect_run("blocks, invalid as null", ["export", "--invalid", "null", "blocks.dbf"], work, 0,
               csv(kept), "dbf: blocks.dbf: 1 invalid value exported as null: AMOUNT 1\n")
    expect_run("blocks stop in order", ["export", "blocks.dbf"], work, 1,
               csv([r for i, r in enumerate(rows[:199999], 1) if i != 150001]),
               ["record 200000, field AMOUNT", "not a number"])
    with open(path, "r+b") as f:
        f.truncate(header_length + (280000 - 1) * record_length + 10)
    expect_run("blocks cut in the third", ["export", "--invalid", "null", "blocks.dbf"], work, 1,
               csv([r for i, r in enumerate(nulled[:279999], 1) if i != 150001]),
               ["record 280000"])


def memo_export_on_threads(work):
    """A memo table large enough for several threads, each reading memos
    through a handle of its own: the rows join in order with their memos, and
    a pointer beyond the memo file stops the export at its record, or becomes
    null."""
    count = 100000

    def note(i):
        return f"a, b {i}" if i % 7 == 0 else f"memo {i} " + "x" * (i % 300)

    def cell(text):
        return '"' + text + '"' if "," in text else text

    csv_in = "ID,NOTE\r\n" + "".join(f"{i},{cell(note(i))}\r\n" for i in range(1, count + 1))
    code, _, err = run(["import", "--schema", "ID N(7,0), NOTE M", "memo.dbf"], work,
                       csv_in.encode())
    expect("memo import", code == 0, err)
    expect_run("memo export on threads", ["export", "memo.dbf"], work, 0, csv_in.encode(), b"")
    header_length, record_length = 32 + 32 * 2 + 1, 1 + 7 + 10
    with open(os.path.join(work, "memo.dbf"), "r+b") as f:
        f.seek(header_length + (80000 - 1) * record_length + 1 + 7)
        f.write(b"   9999999")
    lines = [f"{i},{cell(note(i))}\r\n" for i in range(1, count + 1)]
    expect_run("memo export stops at its record", ["export", "memo.dbf"], work, 1,
               ("ID,NOTE\r\n" + "".join(lines[:79999])).encode(),
               ["record 80000, field NOTE"])
    lines[80000 - 1] = "80000,\r\n"
    expect_run("memo export, invalid as null", ["export", "--invalid", "null", "memo.dbf"], work,
               0, ("ID,NOTE\r\n" + "".join(lines)).encode(),
               "dbf: memo.dbf: 1 invalid value exported as null: NOTE 1\n")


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


NOTES = {"end_marker_missing", "end_marker_misplaced", "bytes_after_end_marker",
         "integer_digits_in_decimals", "descriptors_terminator"}


def check_kinds(work, name):
    code, out, err = run(["check", "--json", name], work)
    report = json.loads(out)
    expect(f"check {name}: ok matches the exit code", report["ok"] == (code == 0), err)
    for p in report["problems"]:
        expect(f"check {name}: level of {p['kind']}",
               p["level"] == ("note" if p["kind"] in NOTES else "problem"), p)
    expect(f"check {name}: exit 1 exactly when a problem is found",
           (code == 1) == any(p["level"] == "problem" for p in report["problems"]), report)
    return code, [(p["kind"], p["record"]) for p in report["problems"]]


def table_bytes(fields, records, marker=True):
    """A dBase III table byte by byte: fields (name bytes, type, length,
    decimals) and records (bytes without the deletion flag)."""
    header_length = 32 + 32 * len(fields) + 1
    record_length = 1 + sum(f[2] for f in fields)
    data = struct.pack("<BBBBIHH", 0x03, 126, 1, 1, len(records), header_length,
                       record_length).ljust(32, b"\0")
    for name, kind, length, decimals in fields:
        data += name.ljust(11, b"\0") + kind + b"\0" * 4 + bytes([length, decimals]) + \
            b"\0" * 14
    data += b"\r" + b"".join(b" " + r for r in records)
    return data + (b"\x1a" if marker else b"")


def names_and_counts(work):
    """Repeated field names are reported by check and made unique by the
    formats that need unique keys; records beyond the header's count are
    counted on standard error or exported when asked."""
    fields = [(b"Point_ID", b"N", 3, 0), (b"NAME", b"C", 3, 0), (b"POINT_ID", b"N", 3, 0),
              (b"Point_ID_2", b"N", 3, 0)]
    with open(os.path.join(work, "dup.dbf"), "wb") as f:
        f.write(table_bytes(fields, [b"  1abc  2  3"]))
    code, got = check_kinds(work, "dup.dbf")
    expect("check reports a repeated name", (code, got) == (1, [("duplicate_field_name", None)]),
           f"{code} {got}")
    renamed = "dbf: dup.dbf: field names repeat; exported POINT_ID as POINT_ID_3\n"
    expect_run("jsonl makes names unique", ["export", "--format", "jsonl", "dup.dbf"], work, 0,
               b'{"Point_ID":1,"NAME":"abc","POINT_ID_3":2,"Point_ID_2":3}\n', renamed)
    out, _ = expect_run("sql makes names unique", ["export", "--format", "sql", "dup.dbf"], work,
                        0, None, renamed)
    expect("sql makes names unique", b'"POINT_ID_3" numeric' in out, out)
    expect_run("csv keeps the names", ["export", "dup.dbf"], work, 0,
               b"Point_ID,NAME,POINT_ID,Point_ID_2\r\n1,abc,2,3\r\n", "")
    # A field named like the _deleted column of --deleted keep.
    with open(os.path.join(work, "del.dbf"), "wb") as f:
        f.write(table_bytes([(b"_DELETED", b"C", 1, 0)], [b"x"]))
    expect_run("a field named _deleted", ["export", "--format", "jsonl", "--deleted", "keep",
                                          "del.dbf"], work, 0,
               b'{"_deleted":false,"_DELETED_2":"x"}\n',
               "dbf: del.dbf: field names repeat; exported _DELETED as _DELETED_2\n")

    data = clean_table(work, "counted.dbf")
    record = b" r9   9999"
    with open(os.path.join(work, "counted.dbf"), "wb") as f:
        f.write(data[:-1] + record + record)  # no end marker: a stopped writer
    rows = b"NAME,N\r\nr1,1\r\nr2,2\r\nr3,3\r\n"
    expect_run("records beyond the count are counted", ["export", "counted.dbf"], work, 0, rows,
               "dbf: counted.dbf: 2 complete records stand beyond the header's count of 3 and "
               "are left out (--uncounted exports them)\n")
    expect_run("--uncounted exports them", ["export", "--uncounted", "counted.dbf"], work, 0,
               rows + b"r9,9999\r\nr9,9999\r\n", "")
    with open(os.path.join(work, "junk.dbf"), "wb") as f:
        f.write(data + b"0123456789")  # behind the marker: no records
    expect_run("bytes behind the end marker are no records", ["export", "junk.dbf"], work, 0,
               rows, "")

    # check --json says why it cannot read a table; a note alone is no problem.
    code, out, err = run(["check", "--json", "missing.dbf"], work)
    report = json.loads(out) if out else {}
    expect("check --json of a missing table", code == 2 and report.get("ok") is False and
           [p["kind"] for p in report["problems"]] == ["unreadable_table"] and
           "file not found" in report["problems"][0]["detail"], f"{code} {out!r} {err!r}")
    with open(os.path.join(work, "nomarker.dbf"), "wb") as f:
        f.write(data[:-1])
    expect_run("check: a note", ["check", "nomarker.dbf"], work, 0,
               b"nomarker.dbf: note: end_marker_missing: no end marker 0x1A after the last "
               b"record\nnomarker.dbf: no problems in 3 records, 1 note\n", "")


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
        "no end marker": (data[:body_end], 0, [("end_marker_missing", None)]),
        "bytes after the marker": (data + b"junk", 0, [("bytes_after_end_marker", None)]),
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
    # Integer digits in the room of the declared decimals: a note while the
    # number's text fits the field, a problem once it does not.
    amounts = {
        "decimals room": ([b"123456", b"  1.50"], 0, [("integer_digits_in_decimals", 1)]),
        "decimals room, negative": ([b"-12345"], 0, [("integer_digits_in_decimals", 1)]),
        "beyond the width": ([b"1e9   "], 1, [("excess_integer_digits", 1)]),
    }
    for name, (records, code, kinds) in amounts.items():
        file = name.replace(" ", "_").replace(",", "") + ".dbf"
        with open(os.path.join(work, file), "wb") as f:
            f.write(table_bytes([(b"AMOUNT", b"N", 6, 2)], records))
        got_code, got = check_kinds(work, file)
        expect(f"check {name}", (got_code, got) == (code, kinds), f"{got_code} {got}")
    # Memo problems: a pointer beyond the memo file, and no memo file at all.
    shutil.copy(os.path.join(FIXTURES, "small.dbf"), work)
    code, got = check_kinds(work, "small.dbf")
    expect("check without memo file", code == 1 and got[0] == ("memo_unavailable", None) and
           ("memo_pointer", 5) not in got, str(got))
    shutil.copy(os.path.join(FIXTURES, "small.dbt"), work)
    code, got = check_kinds(work, "small.dbf")
    expect("check memo pointer", ("memo_pointer", 5) in got, str(got))


def main():
    for test in (golden_outputs, usage_and_unreadable, export_to_file, output_targets,
                 interrupts, import_guards, import_over_hot_journal, import_round_trip, import_refusals, large_export,
                 export_across_blocks, memo_export_on_threads,
                 check_problems, names_and_counts):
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
