#!/usr/bin/env python3
"""Every family type, plain and nullable, with and without memo files, on one
thread and on many, through every consumer: the command's export (CSV, JSON
Lines, SQL), dbfio.read and the SQLite module, each value held to what the
one-value reader (family_tool, DbfReadFamilyValue) gives for it. dBase III
tables DbfOpen refuses or reads short (282 fields, names of 11 bytes,
descriptors ended by 0x00, 0x0A or nothing) the same way; and hostile headers
refused by all three consumers with one sentence.

The tables are written here byte by byte. Their records cycle through a few
spellings of each type (values and nulls); a table of 70,000 records takes
the consumers' parallel paths (export and dbfio from 65,536 records), and its
rows must be the small table's, repeated.

usage: consumers_test.py DBF FAMILY_TOOL SQLITE3 LIBDBFSQLITE
(dbfio is imported from PYTHONPATH; without pandas its part is skipped)
"""
import base64
import datetime
import decimal
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DBF, TOOL, SHELL, MODULE = (os.path.abspath(a) for a in sys.argv[1:5])
failures = []
SMALL, BIG = 24, 70000

NULLABLE, BINARY, SYSTEM = 0x02, 0x04, 0x01


def expect(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


# ---------------------------------------------------------------------------
# Tables, byte by byte
# ---------------------------------------------------------------------------

def jdn(year, month, day):
    return datetime.date(year, month, day).toordinal() + 1721425


def sortable(value):
    """dBase 7's O: big-endian double, sign bit flipped (all bits when negative)."""
    (n,) = struct.unpack(">Q", struct.pack(">d", value))
    n = n ^ 0xFFFFFFFFFFFFFFFF if n >> 63 else n | 1 << 63
    return struct.pack(">Q", n)


def at_stamp(year, month, day, ms):
    """dBase 7's @: a big-endian double of milliseconds from day 1 = 0001-01-01."""
    return struct.pack(">d", float(datetime.date(year, month, day).toordinal() * 86400000 + ms))


def varying(data, length):
    return data.ljust(length - 1, b"\x00") + bytes([len(data)])


# Per version and type: the field's length and decimals and the spellings its
# rows cycle through. None stands for the memo a row points to (filled in
# by the memo writer); the field's nulls by flag come on top.
def spellings(version, kind):
    vfp = version == "vfp"
    table = {
        "C": (12, 0, [b"M\xfcller".ljust(12), b" lead".ljust(12), b" " * 12]),
        "Cb": (4, 0, [b"\x00ab\xff", b"    ", b"\x01\x00\x00\x00"]),
        "V": (10, 0, [b"plain text", b"caf\xe9".ljust(10)]),
        "Q": (6, 0, [b"\x00\x01\x02\x03\x04\x05", b"\xff" * 6]),
        "N": (10, 2, [b"1234.50".rjust(10), b"-.5".rjust(10), b" " * 10, b"7".rjust(10)]),
        "N0": (6, 0, [b"    42", b"  -900", b"      "]),
        "F": (12, 3, [b"1.250".rjust(12), b"8.401E+09".rjust(12), b" " * 12]),
        "D": (8, 0, [b"19991231", b"20000229", b" " * 8, b"00000000"]),
        "L": (1, 0, [b"T", b"f", b"?", b" ", b"Y"]),
        "I": (4, 0, [struct.pack("<i", 1), struct.pack("<i", -7), struct.pack("<i", 2**31 - 1)]),
        "Y": (8, 4, [struct.pack("<q", 123400), struct.pack("<q", -1), struct.pack("<q", 0)]),
        "T": (8, 0, [struct.pack("<II", jdn(2024, 2, 29), 30599999), b"\x00" * 8,
                     struct.pack("<II", jdn(1, 1, 1), 0)]),
        "B": (8, 0, [struct.pack("<d", 0.1), struct.pack("<d", -2.5), struct.pack("<d", 1e300)]),
        "Z": (3, 0, [b"abc", b"\x00\x00\x00"]),  # a type nobody defines: bytes
        "M": (4 if vfp else 10, 0, [None, b"\x00" * 4 if vfp else b" " * 10]),
        "Mb": (4, 0, [None]),
        "G": (4 if vfp else 10, 0, [None, b"    " if vfp else b" " * 10]),
        "I7": (4, 0, [struct.pack(">I", 5 ^ 1 << 31), struct.pack(">I", (-3 & 0xFFFFFFFF) ^ 1 << 31)]),
        "+": (4, 0, [struct.pack(">I", 1 ^ 1 << 31), struct.pack(">I", 99 ^ 1 << 31)]),
        "O": (8, 0, [sortable(0.1), sortable(-2.5), sortable(0.0)]),
        "@": (8, 0, [at_stamp(1900, 1, 1, 0), at_stamp(2024, 2, 29, 30599999), b"\x00" * 8]),
        "B7": (10, 0, [None, b" " * 10]),  # dBase 7's B: a binary memo
    }
    return table[kind]


TYPE_OF = {"Cb": "C", "N0": "N", "Mb": "M", "I7": "I", "B7": "B"}
MEMO_KINDS = {"M", "Mb", "G", "B7"}
TEXT_MEMOS = {"M"}

# The tables: version byte, kinds, nullable variants (Visual FoxPro only).
TABLES = {
    "vfp": (0x30, ["C", "Cb", "V", "Q", "N", "N0", "F", "D", "L", "I", "Y", "T", "B", "Z"], True),
    "vfp_memo": (0x30, ["C", "L", "I", "M", "Mb", "G", "V", "T"], True),
    "dbase7": (0x04, ["C", "N", "D", "L", "I7", "+", "O", "@", "F"], False),
    "dbase7_memo": (0x8C, ["C", "L", "@", "M", "B7"], False),
    "foxpro2_memo": (0xF5, ["C", "N", "F", "D", "L", "M", "G"], False),
}


def memo_texts(kind, row):
    if kind in TEXT_MEMOS:
        return 1, ("memo %d, line two\r\nGr\xfc\xdfe" % row).encode("cp1252")
    return 0, bytes([0x89, 0x50, row % 256, 0, 0xFF])


class MemoFile:
    def __init__(self, version):
        self.fox = version in (0x30, 0xF5)
        self.block = 64 if self.fox else 512
        self.data = bytearray(512)

    def add(self, kind, payload):
        number = len(self.data) // self.block
        if self.fox:
            chunk = struct.pack(">II", kind, len(payload)) + payload
        else:
            chunk = b"\xff\xff\x08\x00" + struct.pack("<I", len(payload) + 8) + payload
        self.data += chunk.ljust(-(-len(chunk) // self.block) * self.block, b"\x00")
        return number

    def bytes(self):
        out = bytearray(self.data)
        if self.fox:
            out[0:4] = struct.pack(">I", len(out) // self.block)
            out[6:8] = struct.pack(">H", self.block)
        else:
            out[0:4] = struct.pack("<I", len(out) // self.block)
            out[20:22] = struct.pack("<H", self.block)
        return bytes(out)


def build(folder, name, records):
    """Writes NAME.dbf (and its memo file) of `records` records; the fields
    are each kind of the table, then its nullable twin in Visual FoxPro."""
    version, kinds, nullables = TABLES[name]
    fields = [(k, 0) for k in kinds] + ([(k, NULLABLE) for k in kinds] if nullables else [])
    memo = MemoFile(version) if any(k in MEMO_KINDS for k in kinds) else None
    dbase7 = version in (0x04, 0x8C)
    bits = 0
    layout = []  # (name, kind, type, length, decimals, flags, null bit, length bit)
    for i, (kind, flags) in enumerate(fields):
        length, decimals, _ = spellings("vfp" if version == 0x30 else "other", kind)
        ftype = TYPE_OF.get(kind, kind)
        if kind in ("Cb", "Mb"):
            flags |= BINARY
        length_bit = null_bit = -1
        if version == 0x30 and ftype in "VQ":
            length_bit, bits = bits, bits + 1
        if flags & NULLABLE:
            null_bit, bits = bits, bits + 1
        layout.append(("F%d_%s" % (i + 1, kind.replace("+", "P").replace("@", "A")), kind,
                       ftype, length, decimals, flags, null_bit, length_bit))
    if version == 0x30:
        layout.append(("_NullFlags", None, "0", max(1, -(-bits // 8)), 0, SYSTEM | BINARY, -1, -1))
    record_length = 1 + sum(f[3] for f in layout)
    descriptor = 48 if dbase7 else 32
    start = 68 if dbase7 else 32
    header_length = start + descriptor * len(layout) + 1 + (263 if version == 0x30 else 0)
    header = bytearray(header_length)
    header[0] = version
    header[1:4] = bytes([124, 6, 1])
    header[4:8] = struct.pack("<I", records)
    header[8:10] = struct.pack("<H", header_length)
    header[10:12] = struct.pack("<H", record_length)
    header[28] = 0x02 if (version == 0x30 and memo) else 0
    header[29] = 0x03  # CP1252
    if dbase7:  # the page named by the language driver name alone
        header[29] = 0
        header[32:40] = b"DBWINUS0"
    p = start
    offset = 1
    for fname, kind, ftype, length, decimals, flags, _, _ in layout:
        d = bytearray(descriptor)
        if dbase7:
            d[0:len(fname)] = fname.encode()
            d[32], d[33], d[34] = ord(ftype), length, decimals
        else:
            d[0:len(fname)] = fname.encode()[:10]
            d[11] = ord(ftype)
            d[12:16] = struct.pack("<I", offset)
            d[16], d[17], d[18] = length, decimals, flags
        header[p:p + descriptor] = d
        p += descriptor
        offset += length
    header[p] = 0x0D
    body = bytearray()
    variants = []
    for row in range(SMALL):
        rec = bytearray(b" ")
        flags_value = 0
        for fname, kind, ftype, length, decimals, flags, null_bit, length_bit in layout:
            if kind is None:
                rec += flags_value.to_bytes(length, "little")
                continue
            options = spellings("vfp" if version == 0x30 else "other", kind)[2]
            value = options[row % len(options)]
            if value is None:
                number = memo.add(*memo_texts(kind, row))
                value = struct.pack("<I", number) if length == 4 else b"%*d" % (length, number)
            if kind == "V" and version == 0x30 and row % 2 == 1:
                value = varying(value.rstrip()[:length - 1], length)
                flags_value |= 1 << length_bit
            if kind == "Q" and row % 2 == 1:
                value = varying(value[:3], length)
                flags_value |= 1 << length_bit
            if null_bit >= 0 and row % 3 == 2:
                flags_value |= 1 << null_bit
            assert len(value) == length, (name, fname, value)
            rec += value
        assert len(rec) == record_length, (name, len(rec), record_length)
        variants.append(bytes(rec))
    for row in range(records):
        body += variants[row % SMALL]
    with open(os.path.join(folder, name + ".dbf"), "wb") as f:
        f.write(bytes(header) + bytes(body) + b"\x1a")
    if memo:
        with open(os.path.join(folder, name + (".fpt" if memo.fox else ".dbt")), "wb") as f:
            f.write(memo.bytes())


def dbase3(fields, records, terminator=b"\x0d", version=0x03):
    """A dBase III table's bytes: fields as (name bytes, type, length,
    decimals), records as their field bytes; terminator the bytes behind the
    descriptors (b"" for none)."""
    record_length = 1 + sum(f[2] for f in fields)
    header_length = 32 + 32 * len(fields) + len(terminator)
    header = bytearray(32)
    header[0] = version
    header[1:4] = bytes([124, 6, 1])
    header[4:8] = struct.pack("<I", len(records))
    header[8:10] = struct.pack("<H", header_length)
    header[10:12] = struct.pack("<H", record_length)
    header[29] = 0x03
    for name, ftype, length, decimals in fields:
        d = bytearray(32)
        d[0:len(name)] = name
        d[11], d[16], d[17] = ord(ftype), length, decimals
        header += d
    header += terminator
    body = b"".join(b" " + r for r in records)
    assert all(len(r) + 1 == record_length for r in records)
    return bytes(header) + body + b"\x1a"


def dbase3_tables():
    """dBase III tables every consumer must read: 282 fields (beyond DbfOpen's
    128), names filling all 11 bytes of their area, and descriptors ended by
    0x00, 0x0A or by the header's end."""
    kinds = [(b"C", 3, 0, [b"abc", b"x  ", b"   "]), (b"N", 4, 1, [b"12.5", b" -.5", b"    "]),
             (b"D", 8, 0, [b"19991231", b"        ", b"20000229"]), (b"L", 1, 0, [b"T", b"?", b"n"])]
    many = [(b"F%03d" % (i + 1), *kinds[i % 4][:3]) for i in range(282)]
    many = [(n, t.decode(), l, d) for n, t, l, d in many]
    many_records = [b"".join(kinds[i % 4][3][r] for i in range(282)) for r in range(3)]
    eleven = [(b"DRAINAGE910", "C", 4, 0), (b"DRAINAGE911", "N", 5, 2), (b"ID", "N", 3, 0)]
    eleven_records = [b"ab  12.50  1", b"cd   -.25  2"]
    tables = {"fields282": dbase3(many, many_records), "names11": dbase3(eleven, eleven_records)}
    for label, byte in (("end00", b"\x00"), ("end0a", b"\x0a"), ("endnone", b"")):
        tables[label] = dbase3(eleven, eleven_records, terminator=byte)
    return tables


# Headers every consumer refuses, with the sentence all three must give.
def hostile_headers():
    good = [(b"NAME", "C", 10, 0), (b"QTY", "N", 5, 0)]
    base = bytearray(dbase3(good, [b"abcdefghij   12"]))
    cases = []
    cases.append(("text", b"just some text, no table header in here\n" * 3,
                  "version byte 0x6A is none of the family's"))
    cases.append(("empty", b"", "the file is empty"))
    cases.append(("cut to 20 bytes", bytes(base[:20]),
                  "the header needs 32 bytes but the file holds 20"))
    short = bytearray(base)
    short[10:12] = struct.pack("<H", 15)
    cases.append(("fields beyond the record", bytes(short),
                  "the fields need 16 bytes but a record holds 15"))
    long_header = bytearray(base)
    long_header[8:10] = struct.pack("<H", 5000)
    cases.append(("header beyond the file", bytes(long_header),
                  "the header is 5000 bytes but the file holds %d" % len(base)))
    count = bytearray(base)
    count[4:8] = struct.pack("<I", 0x80000000)
    cases.append(("count beyond 2^31 - 1", bytes(count),
                  "the record count 2147483648 is beyond 2^31 - 1"))
    no_end = bytearray(base)
    no_end[32 + 2 * 32] = 0x20
    no_end[10:12] = struct.pack("<H", 17)
    cases.append(("no terminator and fields short of the record", bytes(no_end),
                  "descriptor 3 runs to byte 128 but the header ends at byte 97"))
    unknown = bytearray(base)
    unknown[0] = 0x7B
    cases.append(("unknown version byte", bytes(unknown),
                  "version byte 0x7B is none of the family's"))
    vfp = bytearray(base)
    vfp[0] = 0x30
    cases.append(("Visual FoxPro without backlink", bytes(vfp),
                  "the header holds 0 bytes behind the descriptors but the backlink needs 263"))
    return cases


def check_refusals(work):
    try:
        import dbfio
    except ImportError:
        dbfio = None
    folder = os.path.join(work, "hostile")
    os.mkdir(folder)
    for label, data, sentence in hostile_headers():
        name = label.replace(" ", "_").replace("^", "") + ".dbf"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        for sub in ("info", "export", "check"):
            code, out, err = run([sub, name], folder)
            expect(f"refusal {label}: {sub}",
                   (code, err) == (2, f"dbf: {name}: cannot read the table: {sentence}\n"),
                   (code, err, sentence))
        script = (f".load {MODULE}\nCREATE VIRTUAL TABLE t USING dbf('{name}');\n")
        done = subprocess.run([SHELL, "-batch", ":memory:"], input=script.encode(), cwd=folder,
                              capture_output=True, timeout=60)
        err = done.stderr.decode("utf-8", "replace")
        expect(f"refusal {label}: module", f"dbf table t: cannot open {name}: {sentence}\n" in err,
               (err, sentence))
        if dbfio is not None:
            try:
                dbfio.read(os.path.join(folder, name))
                expect(f"refusal {label}: dbfio", False, "read")
            except dbfio.NotATable as error:
                expect(f"refusal {label}: dbfio", str(error).endswith(
                    f": cannot read the table: {sentence}"), (str(error), sentence))
            except Exception as error:
                expect(f"refusal {label}: dbfio", False, repr(error))


# ---------------------------------------------------------------------------
# The consumers, and the reference
# ---------------------------------------------------------------------------

def reference(path):
    done = subprocess.run([TOOL, path], capture_output=True, timeout=120)
    table = json.loads(done.stdout)
    shown = [i for i, f in enumerate(table["fields"]) if not f[4]]
    names = [table["fields"][i][0] for i in shown]
    rows = [[r["values"][i] for i in shown] for r in table["records"]]
    return names, [table["fields"][i] for i in shown], rows


def run(args, cwd):
    done = subprocess.run([DBF] + args, cwd=cwd, capture_output=True, timeout=300)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def csv_text(v):
    if v is None:
        return ""
    kind = v[0]
    if kind == "binary":
        return base64.b64encode(bytes.fromhex(v[1])).decode()
    if kind == "logical":
        return "true" if v[1] else "false"
    return str(v[1])


def csv_rows(data):
    """RFC 4180 rows of the CSV export (CRLF, quotes doubled)."""
    import csv
    import io
    return list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def json_value(v):
    if v is None:
        return None
    kind = v[0]
    if kind == "binary":
        return base64.b64encode(bytes.fromhex(v[1])).decode()
    if kind in ("number", "double"):
        return decimal.Decimal(v[1])
    if kind == "integer":
        return decimal.Decimal(v[1])
    return v[1]


def copy_text(v):
    if v is None:
        return "\\N"
    kind = v[0]
    if kind == "binary":
        return "\\\\x" + v[1]
    if kind == "logical":
        return "true" if v[1] else "false"
    text = str(v[1])
    return (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
            .replace("\r", "\\r"))


def sql_value(v, field):
    """What the module gives: (typeof, text) as the shell prints it; N and F
    without decimals are INTEGER columns."""
    if v is None:
        return ("null", "")
    kind = v[0]
    if kind == "binary":
        return ("blob", v[1].upper())
    if kind == "logical":
        return ("integer", "1" if v[1] else "0")
    if kind == "integer":
        return ("integer", str(v[1]))
    if kind in ("number", "double"):
        d = decimal.Decimal(v[1])
        if field[1] in "NF" and field[3] == 0:
            return ("integer", str(int(d)))
        return ("real", repr(float(d)))
    return ("text", v[1])


def check_export(label, folder, name, names, want):
    table = name + ".dbf"
    code, out, err = run(["export", table], folder)
    expect(f"{label} csv", (code, err) == (0, ""), (code, err))
    if code == 0:
        rows = csv_rows(out)
        expect(f"{label} csv header", rows[0] == names, rows[0])
        body = rows[1:]
        expect(f"{label} csv rows", len(body) == len(want), (len(body), len(want)))
        for r, (got, row) in enumerate(zip(body, want)):
            expected = [csv_text(v) for v in row]
            if got != expected:
                expect(f"{label} csv record {r + 1}", False, (got, expected))
                break
    code, out, err = run(["export", "--format", "jsonl", table], folder)
    expect(f"{label} jsonl", (code, err) == (0, ""), (code, err))
    if code == 0:
        lines = out.decode("utf-8").splitlines()
        expect(f"{label} jsonl rows", len(lines) == len(want), (len(lines), len(want)))
        for r, (line, row) in enumerate(zip(lines, want)):
            got = json.loads(line, parse_float=decimal.Decimal, parse_int=decimal.Decimal)
            expected = dict(zip(names, [json_value(v) for v in row]))
            if got != expected:
                expect(f"{label} jsonl record {r + 1}", False, (got, expected))
                break
    code, out, err = run(["export", "--format", "sql", table], folder)
    expect(f"{label} sql", (code, err) == (0, ""), (code, err))
    if code == 0:
        text = out.decode("utf-8")
        start = text.index("FROM stdin;\n") + len("FROM stdin;\n")
        lines = text[start:text.index("\\.\n", start)].split("\n")[:-1]
        expect(f"{label} sql rows", len(lines) == len(want), (len(lines), len(want)))
        for r, (line, row) in enumerate(zip(lines, want)):
            expected = "\t".join(copy_text(v) for v in row)
            if line != expected:
                expect(f"{label} sql record {r + 1}", False, (line, expected))
                break


def check_sqlite(label, folder, name, names, fields, want):
    cells = ", ".join(
        "typeof(\"%s\") || ':' || CASE typeof(\"%s\") WHEN 'blob' THEN hex(\"%s\") "
        "WHEN 'real' THEN printf('%%!.17g', \"%s\") ELSE coalesce(\"%s\", '') END" %
        (n, n, n, n, n) for n in names)
    script = (f".load {MODULE}\n.mode list\n.separator \"\\037\" \"\\036\"\n"
              f"CREATE VIRTUAL TABLE t USING dbf('{name}.dbf');\nSELECT {cells} FROM t;\n")
    done = subprocess.run([SHELL, "-batch", ":memory:"], input=script.encode(), cwd=folder,
                          capture_output=True, timeout=300)
    err = done.stderr.decode("utf-8", "replace")
    expect(f"{label} sqlite", (done.returncode, err) == (0, ""), (done.returncode, err))
    if done.returncode != 0:
        return
    rows = done.stdout.decode("utf-8").split("\x1e")[:-1]
    expect(f"{label} sqlite rows", len(rows) == len(want), (len(rows), len(want)))
    for r, (line, row) in enumerate(zip(rows, want)):
        got = []
        for cell in line.split("\x1f"):
            kind, _, text = cell.partition(":")
            if kind == "real":
                text = repr(float(text))
            got.append((kind, text))
        expected = [sql_value(v, f) for v, f in zip(row, fields)]
        if got != expected:
            expect(f"{label} sqlite record {r + 1}", False, (got, expected))
            break


def frame_value(value):
    """A DataFrame cell as the reference writes it (None for a null)."""
    import pandas as pd
    if value is None or value is pd.NA or value is pd.NaT or (
            isinstance(value, float) and math.isnan(value)):
        return None
    return value


def frame_matches(got, v):
    import pandas as pd
    if v is None:
        return got is None
    kind = v[0]
    if kind == "binary":
        return got == bytes.fromhex(v[1])
    if kind == "text":
        return got == v[1]
    if kind == "logical":
        return bool(got) is v[1] and type(got).__name__ in ("bool", "bool_")
    if kind == "integer":
        return int(got) == v[1]
    if kind in ("number", "double"):
        if isinstance(got, float):
            return got == float(v[1])
        return decimal.Decimal(str(got)) == decimal.Decimal(v[1])
    # Beyond datetime64[ns] the values are datetime.date and datetime.datetime.
    if isinstance(got, pd.Timestamp):
        got = got.to_pydatetime()
    if kind == "date":
        day = datetime.date.fromisoformat(v[1])
        if isinstance(got, datetime.datetime):
            return got == datetime.datetime.combine(day, datetime.time())
        return got == day
    if kind == "timestamp":
        return got == datetime.datetime.fromisoformat(v[1])
    return False


def check_dbfio(label, folder, name, names, want):
    try:
        import dbfio
    except ImportError as error:
        print(f"dbfio not importable ({error}): its part is skipped")
        return
    for numbers in ("float", "decimal"):
        try:
            frame = dbfio.read(os.path.join(folder, name + ".dbf"), numbers=numbers)
        except Exception as error:  # the failure is the finding
            expect(f"{label} dbfio {numbers}", False, repr(error))
            continue
        expect(f"{label} dbfio columns", list(frame.columns) == names, list(frame.columns))
        expect(f"{label} dbfio rows", len(frame) == len(want), (len(frame), len(want)))
        columns = [frame[c].tolist() for c in frame.columns]
        for r, row in enumerate(want[:len(frame)]):
            got = [frame_value(col[r]) for col in columns]
            bad = [(names[i], got[i], v) for i, v in enumerate(row)
                   if not frame_matches(got[i], v)]
            if bad:
                expect(f"{label} dbfio {numbers} record {r + 1}", False, bad)
                break


def main():
    work = tempfile.mkdtemp(prefix="dbfconsumers")
    try:
        for name in TABLES:
            for records in (SMALL, BIG):
                folder = os.path.join(work, f"{name}_{records}")
                os.mkdir(folder)
                build(folder, name, records)
                names, fields, want = reference(os.path.join(folder, name + ".dbf"))
                label = f"{name} ({records} records)"
                expect(f"{label} reference", len(want) == records, len(want))
                invalid = [v for row in want[:SMALL] for v in row if v and v[0] == "invalid"]
                expect(f"{label} holds only values and nulls", not invalid, invalid[:3])
                check_export(label, folder, name, names, want)
                if name.startswith("dbase7") and records == SMALL:
                    code, out, err = run(["info", name + ".dbf"], folder)
                    expect(f"{label} info names the driver name", code == 0 and
                           b"CP1252 (from the language driver name)" in out, (code, out, err))
                check_dbfio(label, folder, name, names, want)
                if records == SMALL:  # the module scans on one thread
                    check_sqlite(label, folder, name, names, fields, want)
        for name, data in dbase3_tables().items():
            folder = os.path.join(work, name)
            os.mkdir(folder)
            with open(os.path.join(folder, name + ".dbf"), "wb") as f:
                f.write(data)
            names, fields, want = reference(os.path.join(folder, name + ".dbf"))
            check_export(name, folder, name, names, want)
            check_dbfio(name, folder, name, names, want)
            check_sqlite(name, folder, name, names, fields, want)
            code, out, err = run(["info", "--json", name + ".dbf"], folder)
            listed = [f["name"] for f in json.loads(out)["fields"]] if code == 0 else None
            expect(f"{name} info", listed == names, (code, err, listed))
            code, out, err = run(["check", "--json", name + ".dbf"], folder)
            notes = [p["kind"] for p in json.loads(out)["problems"]] if out else None
            expect(f"{name} check", code == 0 and notes == (
                ["descriptors_terminator"] if name.startswith("end") else []), (code, out, err))
        expect("282 fields", len(reference(os.path.join(work, "fields282", "fields282.dbf"))[0])
               == 282)
        expect("11-character names", reference(os.path.join(work, "names11", "names11.dbf"))[0][:2]
               == ["DRAINAGE910", "DRAINAGE911"])
        check_refusals(work)
    finally:
        shutil.rmtree(work)
    for failure in failures:
        print("FAIL", failure)
    print(f"{'no' if not failures else len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
