#!/usr/bin/env python3
"""Writes tests/cli/family.dbf and family.fpt byte by byte, independently of
the library: a Visual FoxPro table (CP1252) of every type it adds, nullable
fields with _NullFlags, varying-length V and Q fields, a text and a binary
memo, and a deleted record. The files are committed; run this only to change
them.
"""
import datetime
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

NULLABLE, BINARY = 0x02, 0x04
# name, type, length, decimals, flags
FIELDS = [("ID", "I", 4, 0, 0), ("NAME", "C", 20, 0, NULLABLE), ("PRICE", "Y", 8, 4, 0),
          ("STAMP", "T", 8, 0, NULLABLE), ("RATIO", "B", 8, 0, 0), ("AMOUNT", "N", 10, 2, 0),
          ("BORN", "D", 8, 0, 0), ("ACTIVE", "L", 1, 0, 0), ("NOTE", "M", 4, 0, 0),
          ("PIC", "G", 4, 0, 0), ("RAW", "C", 4, 0, BINARY), ("TAG", "V", 10, 0, NULLABLE),
          ("BITS", "Q", 6, 0, 0), ("_NullFlags", "0", 1, 0, 0x05)]
# _NullFlags bits, in field order: NAME null 0, STAMP null 1, TAG length 2 and
# null 3, BITS length 4.
NAME_NULL, STAMP_NULL, TAG_LENGTH, TAG_NULL, BITS_LENGTH = (1 << b for b in range(5))

BLOCK = 64


def memo_file():
    memos = [(1, "first memo\r\nline two, Gr\u00fc\u00dfe".encode("cp1252")),
             (0, b"\x89PNG\x00\x01\xff")]
    out = bytearray(512)
    numbers = []
    for kind, data in memos:
        numbers.append(len(out) // BLOCK)
        chunk = struct.pack(">II", kind, len(data)) + data
        out += chunk.ljust((len(chunk) + BLOCK - 1) // BLOCK * BLOCK, b"\x00")
    out[0:4] = struct.pack(">I", len(out) // BLOCK)
    out[6:8] = struct.pack(">H", BLOCK)
    return bytes(out), numbers


def stamp(year, month, day, ms):
    jdn = datetime.date(year, month, day).toordinal() + 1721425
    return struct.pack("<II", jdn, ms)


def main():
    fpt, (text_memo, pic_memo) = memo_file()
    c = lambda s, n: s.encode("cp1252").ljust(n)
    varying = lambda b, n: b.ljust(n - 1, b"\x00") + bytes([len(b)])
    records = [
        (b" ", struct.pack("<i", 1), c("M\u00fcller, J\u00fcrgen", 20), struct.pack("<q", 123400),
         stamp(2024, 2, 29, 30600500), struct.pack("<d", 0.1), b"   1234.50", b"19991231", b"T",
         struct.pack("<I", text_memo), struct.pack("<I", pic_memo), b"\x00ab\xff",
         varying(b"short", 10), varying(b"\x01\x02", 6), bytes([TAG_LENGTH | BITS_LENGTH])),
        (b" ", struct.pack("<i", -7), b"\x00" * 20, struct.pack("<q", -1), b"\x00" * 8,
         struct.pack("<d", -2.5), b" " * 10, b" " * 8, b"?", b"\x00" * 4, b"    ", b"    ",
         b"\x00" * 10, b"\x00\x01\x02\x03\x04\x05", bytes([NAME_NULL | STAMP_NULL | TAG_NULL])),
        (b"*", struct.pack("<i", 3), c("Gel\u00f6scht", 20), struct.pack("<q", 50000),
         stamp(2000, 1, 1, 0), struct.pack("<d", 3.0), b"      -.50", b"20000229", b"F",
         b"\x00" * 4, b"\x00" * 4, b"zzzz", b"0123456789", b"abcdef", bytes([0])),
        (b" ", struct.pack("<i", 2147483647), c('Say "hi",\ttab', 20),
         struct.pack("<q", 9223372036854775807), stamp(1, 1, 1, 86399999),
         struct.pack("<d", 1e300), b"  99999.99", b"17760704", b"f", b"\x00" * 4, b"\x00" * 4,
         b"\xff\xfe\xfd\xfc", varying(b"", 10), varying(b"", 6),
         bytes([TAG_LENGTH | BITS_LENGTH])),
    ]
    header_length = 32 + 32 * len(FIELDS) + 1 + 263
    record_length = 1 + sum(f[2] for f in FIELDS)
    header = struct.pack("<BBBBIHH", 0x30, 126, 12, 24, len(records), header_length,
                         record_length)
    header = header.ljust(28, b"\x00") + b"\x02\x03\x00\x00"  # has memo; CP1252
    offset = 1
    for name, kind, length, decimals, flags in FIELDS:
        header += (name.encode().ljust(11, b"\x00") + kind.encode() + struct.pack("<I", offset) +
                   bytes([length, decimals, flags]) + b"\x00" * 13)
        offset += length
    header += b"\x0d" + b"\x00" * 263
    assert len(header) == header_length
    body = b""
    for r in records:
        raw = b"".join(r)
        assert len(raw) == record_length, (len(raw), record_length)
        body += raw
    with open(os.path.join(HERE, "family.dbf"), "wb") as out:
        out.write(header + body + b"\x1a")
    with open(os.path.join(HERE, "family.fpt"), "wb") as out:
        out.write(fpt)


def memo_table(folder, count, block=32):
    """Writes folder/memos.dbf and memos.fpt: a Visual FoxPro table of count
    records (ID I, NOTE M, PIC G), each with a text memo holding a comma and a
    binary one, in a .fpt of block-byte blocks. Returns the header length,
    the record length, the .fpt's block count and each record's (ID, note,
    picture bytes)."""
    fields = [("ID", "I", 4, 0), ("NOTE", "M", 4, 0), ("PIC", "G", 4, 0)]
    fpt = bytearray(512)
    values, records = [], []
    for i in range(1, count + 1):
        note = f"memo {i}, " + "x" * (i % 90)
        pic = bytes([i % 256, 0, 255]) * (1 + i % 5)
        pointers = []
        for kind, data in ((1, note.encode("cp1252")), (0, pic)):
            pointers.append(len(fpt) // block)
            chunk = struct.pack(">II", kind, len(data)) + data
            fpt += chunk.ljust((len(chunk) + block - 1) // block * block, b"\x00")
        records.append(b" " + struct.pack("<iII", i, *pointers))
        values.append((i, note, pic))
    fpt[0:4] = struct.pack(">I", len(fpt) // block)
    fpt[6:8] = struct.pack(">H", block)
    header_length = 32 + 32 * len(fields) + 1 + 263
    record_length = 1 + sum(f[2] for f in fields)
    header = struct.pack("<BBBBIHH", 0x30, 126, 12, 24, count, header_length, record_length)
    header = header.ljust(28, b"\x00") + b"\x02\x03\x00\x00"  # has memo; CP1252
    offset = 1
    for name, kind, length, decimals in fields:
        header += (name.encode().ljust(11, b"\x00") + kind.encode() + struct.pack("<I", offset) +
                   bytes([length, decimals, 0]) + b"\x00" * 13)
        offset += length
    header += b"\x0d" + b"\x00" * 263
    with open(os.path.join(folder, "memos.dbf"), "wb") as out:
        out.write(header + b"".join(records) + b"\x1a")
    with open(os.path.join(folder, "memos.fpt"), "wb") as out:
        out.write(fpt)
    return header_length, record_length, len(fpt) // block, values


if __name__ == "__main__":
    main()
