#!/usr/bin/env python3
"""dbf export --format sql against a real PostgreSQL server.

Writes a table of a few thousand records byte by byte (every type, nulls,
deleted records, CP850 text with every character COPY must escape, memos,
numbers beyond 64 bits), starts a private cluster in a temporary folder
(as an unprivileged user when run as root; unix socket only), loads the
export with psql -v ON_ERROR_STOP=1 and compares what the server holds with
what the table says: row count, exact sums, null counts, texts and types.
Exit code 77 when PostgreSQL is not installed.

usage: postgres_test.py DBF_BINARY
"""
import decimal
import glob
import os
import pwd
import random
import shutil
import struct
import subprocess
import sys
import tempfile

DBF = os.path.abspath(sys.argv[1])
decimal.getcontext().prec = 200
D = decimal.Decimal

FIELDS = [("ID", "N", 8, 0), ("NAME", "C", 30, 0), ("AMOUNT", "N", 14, 2),
          ("BIG", "N", 25, 0), ("RATE", "N", 10, 5), ("BORN", "D", 8, 0),
          ("ACTIVE", "L", 1, 0), ("NOTE", "M", 10, 0)]
RECORDS = 3000


def pg_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


def make_table(folder):
    """Writes t.dbf and t.dbt; returns the live rows as Python values."""
    rng = random.Random(13)
    pieces = ["caf\u00e9", "back\\slash", "tab\there", "new\nline", "carriage\rreturn",
              "\"quoted\"", "a,b", "\u00c7a va", "\u00bd", "100%", "\\.", "\\N", "end "]
    memos = []
    memo_blocks = bytearray(512)
    next_block = 1
    rows = []
    body = bytearray()
    for n in range(1, RECORDS + 1):
        deleted = rng.random() < 0.02
        name = " ".join(rng.choice(pieces) for _ in range(rng.randint(0, 3)))
        if rng.random() < 0.1:
            name = "  " + name  # leading spaces are data
        name = name.encode("cp850")[:30].decode("cp850").rstrip(" ")
        if rng.random() < 0.05:
            amount, amount_bytes = None, b""
        else:
            cents = rng.randint(-10 ** 12, 10 ** 12)
            amount = D(cents).scaleb(-2)
            amount_bytes = f"{amount:.2f}".encode()
            if amount_bytes.startswith(b"0.") or amount_bytes.startswith(b"-0."):
                amount_bytes = amount_bytes.replace(b"0.", b".", 1)  # as some writers store it
        if rng.random() < 0.1:
            big, big_bytes = None, b""
        elif rng.random() < 0.2:
            mantissa = rng.randint(1, 99999)
            big = D(mantissa) * D(10) ** 16
            big_bytes = f"{mantissa / 10000:.4f}E+20".encode()  # exponent form, 20 digits
            big = D(big_bytes.decode())
        else:
            big = D(rng.randint(-10 ** 24, 10 ** 24))
            big_bytes = str(big).encode()
        rate = D(rng.randint(-999999, 999999)).scaleb(-5)
        rate_bytes = f"{rate:.5f}".encode()
        if rng.random() < 0.08:
            born, born_bytes = None, rng.choice([b"        ", b"00000000"])
        else:
            born = f"{rng.randint(1, 9999):04d}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"
            if rng.random() < 0.02:
                born = "2000-02-29"
            born_bytes = born.replace("-", "").encode()
        active_byte = rng.choice(b"TFYN?tf ")
        active = {ord("T"): True, ord("t"): True, ord("Y"): True, ord("F"): False,
                  ord("f"): False, ord("N"): False}.get(active_byte)
        if rng.random() < 0.3:
            note, pointer = None, b""
        else:
            note = "\n".join(rng.choice(pieces) for _ in range(rng.randint(1, 40)))
            data = note.encode("cp850") + b"\x1a\x1a"
            size = (len(data) + 511) // 512 * 512
            memo_blocks += data.ljust(size, b"\x00")
            pointer = str(next_block).encode()
            next_block += size // 512
        record = (b"*" if deleted else b" ") + str(n).encode().rjust(8) + \
            name.encode("cp850").ljust(30) + amount_bytes.rjust(14) + big_bytes.rjust(25) + \
            rate_bytes.rjust(10) + born_bytes + bytes([active_byte]) + pointer.rjust(10)
        assert len(record) == 1 + sum(f[2] for f in FIELDS)
        body += record
        if not deleted:
            rows.append((n, name, amount, big, rate, born, active, note))
    memo_blocks[0:4] = struct.pack("<I", next_block)
    header_length = 32 + 32 * len(FIELDS) + 1
    header = struct.pack("<BBBBIHH", 0x83, 126, 12, 22, RECORDS, header_length,
                         1 + sum(f[2] for f in FIELDS)).ljust(29, b"\0") + b"\x02\0\0"
    for name, kind, length, decimals in FIELDS:
        header += name.encode().ljust(11, b"\0") + kind.encode() + b"\0" * 4 + \
            bytes([length, decimals]) + b"\0" * 14
    with open(os.path.join(folder, "t.dbf"), "wb") as f:
        f.write(header + b"\r" + body + b"\x1a")
    with open(os.path.join(folder, "t.dbt"), "wb") as f:
        f.write(memo_blocks)
    return rows


def small_table(path, fields, records):
    """A dBase III table byte by byte: fields (name, type, length) and
    records (bytes without the deletion flag)."""
    header_length = 32 + 32 * len(fields) + 1
    header = struct.pack("<BBBBIHH", 0x03, 126, 1, 1, len(records), header_length,
                         1 + sum(f[2] for f in fields)).ljust(32, b"\0")
    for name, kind, length in fields:
        header += name.encode().ljust(11, b"\0") + kind.encode() + b"\0" * 4 + \
            bytes([length, 0]) + b"\0" * 14
    with open(path, "wb") as f:
        f.write(header + b"\r" + b"".join(b" " + r for r in records) + b"\x1a")


class Cluster:
    def __init__(self, bindir, base):
        self.bindir, self.base = bindir, base
        self.data = os.path.join(base, "data")
        self.prefix = []
        if os.geteuid() == 0:
            # PostgreSQL refuses to run as root.
            nobody = pwd.getpwnam("nobody")
            os.chown(base, nobody.pw_uid, nobody.pw_gid)
            self.prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                           "--clear-groups", "--"]

    def server(self, *args):
        subprocess.run(self.prefix + [os.path.join(self.bindir, args[0])] + list(args[1:]),
                       check=True, capture_output=True, cwd=self.base, timeout=120)

    def start(self):
        self.server("initdb", "-D", self.data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                    "--locale=C", "--no-sync")
        self.server("pg_ctl", "-D", self.data, "-l", os.path.join(self.base, "log"), "-w",
                    "-o", f"-c listen_addresses='' -k {self.base} -c fsync=off", "start")

    def stop(self):
        try:
            self.server("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        except subprocess.CalledProcessError:
            pass

    def psql(self, *args, stdin=None):
        done = subprocess.run([os.path.join(self.bindir, "psql"), "-X", "-q", "-A", "-t",
                               "-h", self.base, "-U", "postgres", "-d", "postgres",
                               "-v", "ON_ERROR_STOP=1"] + list(args),
                              input=stdin, capture_output=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(f"psql {args}: {done.stderr.decode()}")
        return done.stdout.decode("utf-8")

    def query(self, sql):
        return self.psql("-c", sql).rstrip("\n")


def main():
    bindir = pg_bin()
    if bindir is None or shutil.which("setpriv") is None and os.geteuid() == 0:
        print("PostgreSQL is not installed (package postgresql): skipped")
        return 77
    base = tempfile.mkdtemp(prefix="dbfpg.")
    os.chmod(base, 0o755)
    failures = []

    def expect(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, wanted {want!r}")

    cluster = Cluster(bindir, base)
    try:
        table = os.path.join(base, "table")
        os.mkdir(table)
        rows = make_table(table)
        for variant, args in (("plain", []), ("keep", ["--deleted", "keep", "--table",
                                                       'keep "quoted" table'])):
            done = subprocess.run([DBF, "export", "--format", "sql"] + args + ["t.dbf"],
                                  cwd=table, capture_output=True, timeout=120)
            expect(f"{variant} export exit code", (done.returncode, done.stderr), (0, b""))
            with open(os.path.join(base, variant + ".sql"), "wb") as f:
                f.write(done.stdout)
        # A table without fields, and one whose field names repeat.
        small_table(os.path.join(table, "nofields.dbf"), [], [b"", b"", b""])
        small_table(os.path.join(table, "repeats.dbf"),
                    [("Point_ID", "N", 3), ("POINT_ID", "N", 3), ("Point_ID_2", "N", 3)],
                    [b"  1  2  3"])
        for variant, args in (("nofields", []), ("nofields_keep", ["--deleted", "keep",
                                                                   "--table", "nofields_keep"]),
                              ("repeats", [])):
            done = subprocess.run([DBF, "export", "--format", "sql"] + args +
                                  [variant.split("_")[0] + ".dbf"], cwd=table,
                                  capture_output=True, timeout=120)
            expect(f"{variant} export exit code", done.returncode, 0)
            with open(os.path.join(base, variant + ".sql"), "wb") as f:
                f.write(done.stdout)
        # The Visual FoxPro fixture: every type the family adds, nulls by
        # _NullFlags, a text and a binary memo.
        here = os.path.dirname(os.path.abspath(__file__))
        for name in ("family.dbf", "family.fpt"):
            shutil.copy(os.path.join(here, name), table)
        done = subprocess.run([DBF, "export", "--format", "sql", "family.dbf"], cwd=table,
                              capture_output=True, timeout=120)
        expect("family export exit code", (done.returncode, done.stderr), (0, b""))
        with open(os.path.join(base, "family.sql"), "wb") as f:
            f.write(done.stdout)
        cluster.start()
        for variant in ("plain", "keep", "nofields", "nofields_keep", "repeats", "family"):
            cluster.psql("-f", os.path.join(base, variant + ".sql"))
        expect("a table without fields", cluster.query('SELECT count(*) FROM "nofields"'), "3")
        expect("a table without fields, deleted kept",
               cluster.query('SELECT count(*) FROM "nofields_keep" WHERE NOT "_deleted"'), "3")
        expect("repeated names made unique", cluster.query(
            'SELECT "Point_ID" || \' \' || "POINT_ID_3" || \' \' || "Point_ID_2" FROM "repeats"'),
            "1 2 3")

        # Types that hold every value exactly.
        types = cluster.query("SELECT string_agg(column_name || ' ' || data_type || "
                              "coalesce('(' || character_maximum_length || ')', ''), ', ' "
                              "ORDER BY ordinal_position) FROM information_schema.columns "
                              "WHERE table_name = 't'")
        expect("types", types, "ID numeric, NAME character varying(30), AMOUNT numeric, "
               "BIG numeric, RATE numeric, BORN date, ACTIVE boolean, NOTE text")

        expect("family types", cluster.query(
            "SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) "
            "FROM information_schema.columns WHERE table_name = 'family'"),
            "ID integer, NAME character varying, PRICE numeric, STAMP timestamp without time "
            "zone, RATIO double precision, AMOUNT numeric, BORN date, ACTIVE boolean, NOTE text, "
            "PIC bytea, RAW bytea, TAG character varying, BITS bytea")
        expect("family values", cluster.psql("-c", (
            'COPY (SELECT "ID", "NAME", "PRICE", "STAMP", "RATIO", "AMOUNT", "BORN", "ACTIVE", '
            'encode("PIC", \'hex\'), encode("RAW", \'hex\'), "TAG", encode("BITS", \'hex\'), '
            'length("NOTE") FROM "family" ORDER BY "ID") TO STDOUT WITH (FORMAT csv)')),
            "-7,,-0.0001,,-2.5,,,,,20202020,,000102030405,\n"
            "1,\"M\u00fcller, J\u00fcrgen\",12.3400,2024-02-29 08:30:00.5,0.1,1234.50,1999-12-31,"
            "t,89504e470001ff,006162ff,short,0102,27\n"
            "2147483647,\"Say \"\"hi\"\",\ttab\",922337203685477.5807,0001-01-01 23:59:59.999,"
            "1e+300,99999.99,1776-07-04,f,,fffefdfc,\"\",\"\",\n")
        expect("family sums", cluster.query(
            'SELECT sum("PRICE") || \' \' || sum("ID"::bigint) FROM "family"'),
            "922337203685489.9206 2147483641")

        live = len(rows)
        expect("row count", cluster.query('SELECT count(*) FROM "t"'), str(live))
        for column, index in (("AMOUNT", 2), ("BIG", 3), ("RATE", 4)):
            got = cluster.query(f'SELECT sum("{column}") FROM "t"')
            want = sum((r[index] for r in rows if r[index] is not None), D(0))
            expect(f"exact sum of {column}", D(got), want)
        for column, index in (("AMOUNT", 2), ("BIG", 3), ("BORN", 5), ("ACTIVE", 6),
                              ("NOTE", 7)):
            got = cluster.query(f'SELECT count(*) FROM "t" WHERE "{column}" IS NULL')
            expect(f"nulls in {column}", int(got), sum(1 for r in rows if r[index] is None))
        expect("true count", int(cluster.query('SELECT count(*) FROM "t" WHERE "ACTIVE"')),
               sum(1 for r in rows if r[6] is True))
        expect("leap days", int(cluster.query(
            "SELECT count(*) FROM \"t\" WHERE \"BORN\" = '2000-02-29'")),
            sum(1 for r in rows if r[5] == "2000-02-29"))
        expect("dates", cluster.query('SELECT min("BORN")::text || \' \' || max("BORN")::text '
                                      'FROM "t"'),
               min(r[5] for r in rows if r[5]) + " " + max(r[5] for r in rows if r[5]))
        # Texts byte for byte, read back through COPY TO so nothing is lost on the way.
        sample = rows[::97]
        got = cluster.psql("-c", 'COPY (SELECT "ID", "NAME", "NOTE" FROM "t" WHERE "ID" IN (' +
                           ",".join(str(r[0]) for r in sample) +
                           ') ORDER BY "ID") TO STDOUT WITH (FORMAT csv)')
        import csv
        import io
        back = [(int(a), b, c) for a, b, c in csv.reader(io.StringIO(got, newline=""))]
        want = [(r[0], r[1], r[7] if r[7] is not None else "") for r in sample]
        expect("texts", back, want)
        expect("the 'keep' table", cluster.query(
            'SELECT count(*) FILTER (WHERE "_deleted") || \' \' || count(*) FROM '
            '"keep ""quoted"" table"'), f"{RECORDS - live} {RECORDS}")
    except (RuntimeError, subprocess.CalledProcessError) as error:
        failures.append(str(error) + (error.stderr.decode() if getattr(error, "stderr", None)
                                      else ""))
        log = os.path.join(base, "log")
        if os.path.exists(log):
            with open(log) as f:
                failures.append(f.read()[-2000:])
    finally:
        cluster.stop()
        shutil.rmtree(base, ignore_errors=True)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures ({RECORDS} records)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
