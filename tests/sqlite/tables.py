"""Tables built byte by byte for the SQL tests, so that every value, null
spelling, invalid value and code-page byte stands exactly where a case
expects it."""
import os
import struct

CP850_LDID = 0x02


def shell_environment():
    """The environment for the sqlite3 shell: a sanitized build's run-times
    are preloaded into it (DBF_SHELL_PRELOAD)."""
    env = dict(os.environ)
    if "DBF_SHELL_PRELOAD" in env:
        env["LD_PRELOAD"] = env.pop("DBF_SHELL_PRELOAD")
    return env


def field(name, kind, length, decimals=0):
    return (name, kind, length, decimals)


def header(fields, count, version, ldid, date=(124, 1, 15)):
    record_length = 1 + sum(f[2] for f in fields)
    header_length = 32 + 32 * len(fields) + 1
    out = bytearray(32)
    out[0] = version
    out[1:4] = bytes(date)
    out[4:8] = struct.pack("<I", count)
    out[8:10] = struct.pack("<H", header_length)
    out[10:12] = struct.pack("<H", record_length)
    out[29] = ldid
    for name, kind, length, decimals in fields:
        d = bytearray(32)
        d[0:len(name)] = name.encode("ascii")
        d[11] = ord(kind)
        d[16] = length
        d[17] = decimals
        out += d
    out += b"\x0d"
    return bytes(out)


def record(fields, values, deleted=False):
    out = bytearray(b"*" if deleted else b" ")
    for (name, kind, length, _), value in zip(fields, values):
        assert len(value) == length, (name, value)
        out += value
    return bytes(out)


def table(fields, rows, version=0x03, ldid=0):
    """rows: (deleted, [field bytes...]) in order."""
    body = b"".join(record(fields, values, deleted) for deleted, values in rows)
    return header(fields, len(rows), version, ldid) + body + b"\x1a"


def memo_file(texts):
    """A memo file holding each text (bytes) from block 1 on."""
    blocks = []
    for text in texts:
        stored = text + b"\x1a\x1a"
        stored += b"\0" * (-len(stored) % 512)
        blocks.append(stored)
    next_free = 1 + sum(len(b) // 512 for b in blocks)
    head = struct.pack("<I", next_free) + b"\0" * 508
    return head + b"".join(blocks)


EVERY_FIELDS = [
    field("NAME", "C", 12),
    field("QTY", "N", 5),
    field("BIG", "N", 20),
    field("PRICE", "N", 8, 2),
    field("BORN", "D", 8),
    field("OK", "L", 1),
    field("NOTE", "M", 10),
]


def blank(n):
    return b" " * n


EVERY_ROWS = [
    # 1: a value in every field, CP850 text in the name and the memo.
    (False, [b"Zo\x89 M\x81ller  ", b"   42", b"12345678901234567890", b"   12.50", b"20240229",
             b"T", b"         1"]),
    # 2: every field null (C has no null spelling: an empty text).
    (False, [blank(12), blank(5), blank(20), blank(8), blank(8), b"?", blank(10)]),
    # 3: deleted.
    (True, [b"gone        ", b"    1", blank(20), b"    1.00", b"20000101", b"F", blank(10)]),
    # 4: invalid bytes in five fields.
    (False, [b"broken      ", b"  1,5", blank(20), b"********", b"19990231", b"X",
             b"        99"]),
    # 5: signs, the first integer beyond 64 bits, a leading space kept, a memo of two lines.
    (False, [b"  S\x9bren     ", b"   -7", b" 9223372036854775808", b"     -.5", b"19000228",
             b"f", b"         2"]),
    # 6: a fraction in a field without decimals, the least 64-bit integer, an exponent.
    (False, [b"max         ", b"  1.5", b"-9223372036854775808", b"  1.25e2", b"00000000",
             b"y", b"0000000000"]),
]

EVERY_MEMOS = [b"Premi\x8are note", b"two\r\nlines"]

ORDER_FIELDS = [field("CUST", "C", 12), field("AMOUNT", "N", 8, 2)]

ORDER_ROWS = [
    (False, [b"max         ", b"   10.00"]),
    (False, [b"broken      ", b"    2.25"]),
    (False, [b"max         ", b"    0.75"]),
    (False, [b"nobody      ", b"    1.00"]),
    # A byte beyond ASCII in a table that states no code page.
    (False, [b"caf\x82        ", b"    3.00"]),
]


def write_fixtures(folder):
    import os
    with open(os.path.join(folder, "every.dbf"), "wb") as f:
        f.write(table(EVERY_FIELDS, EVERY_ROWS, version=0x83, ldid=CP850_LDID))
    with open(os.path.join(folder, "every.dbt"), "wb") as f:
        f.write(memo_file(EVERY_MEMOS))
    with open(os.path.join(folder, "orders.dbf"), "wb") as f:
        f.write(table(ORDER_FIELDS, ORDER_ROWS))
