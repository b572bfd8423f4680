#!/usr/bin/env python3
"""Writes the named seeds of family_fuzzer: family tables and memo files,
well-formed and hostile, framed as the target reads them (flags byte, the
table's length in two bytes, the table, the memo file)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "family")


def table(version, fields, records, driver=b""):
    """fields: (name, type, length, decimals, flags); records: field bytes."""
    d7 = version in (0x04, 0x8C)
    vfp = 0x30 <= version <= 0x32
    start, size = (68, 48) if d7 else (32, 32)
    header_length = start + size * len(fields) + 1 + (263 if vfp else 0)
    record_length = 1 + sum(f[2] for f in fields)
    h = bytearray(header_length)
    h[0] = version
    h[1:4] = bytes((124, 12, 24))
    struct.pack_into("<IHH", h, 4, len(records), header_length, record_length & 0xFFFF)
    h[32:32 + len(driver)] = driver
    for i, (name, ftype, length, decimals, flags) in enumerate(fields):
        at = start + size * i
        h[at:at + len(name)] = name
        t = at + (32 if d7 else 11)
        h[t] = ord(ftype)
        h[t + (1 if d7 else 5)] = length & 0xFF
        h[t + (2 if d7 else 6)] = (length >> 8) if length > 255 else decimals
        if vfp:
            h[at + 18] = flags
    h[start + size * len(fields)] = 0x0D
    return bytes(h) + b"".join(b" " + r for r in records) + b"\x1a"


def fpt(block_size, memos):
    """memos: (block, type, bytes[, declared length])."""
    out = bytearray(512)
    struct.pack_into(">I", out, 0, 0)
    struct.pack_into(">H", out, 6, block_size)
    for m in memos:
        block, mtype, data = m[:3]
        length = m[3] if len(m) > 3 else len(data)
        at = block * block_size
        body = struct.pack(">II", mtype, length) + data
        if len(out) < at + len(body):
            out.extend(b"\0" * (at + len(body) - len(out)))
        out[at:at + len(body)] = body
    return bytes(out)


def dbt4(block_size, blocks):
    out = bytearray(512)
    struct.pack_into("<H", out, 20, block_size)
    for block, data in blocks:
        at = block * block_size
        if len(out) < at + len(data):
            out.extend(b"\0" * (at + len(data) - len(out)))
        out[at:at + len(data)] = data
    return bytes(out)


def frame(table_bytes, memo=None, flags=0):
    if memo is None:
        flags |= 1
        memo = b""
    return bytes((flags,)) + struct.pack("<H", len(table_bytes)) + table_bytes + memo


le32 = lambda v: struct.pack("<I", v & 0xFFFFFFFF)
be32 = lambda v: struct.pack(">I", v & 0xFFFFFFFF)
N = 0x02
VFP_FIELDS = [(b"NAME", "C", 6, 0, N), (b"CNT", "I", 4, 0, N), (b"AMT", "Y", 8, 0, 0),
              (b"TS", "T", 8, 0, 0), (b"DBL", "B", 8, 0, 0), (b"NUM", "N", 6, 2, N),
              (b"NOTE", "M", 4, 0, 0), (b"PIC", "G", 4, 0, 0), (b"VC", "V", 5, 0, N),
              (b"VB", "Q", 4, 0, 0), (b"BIN", "C", 3, 0, 0x04), (b"_NullFlags", "0", 1, 0, 0x05)]


def vfp_record(flags, note=8, pic=9):
    return (b"Zurich" + le32(-7) + struct.pack("<q", 185000) + le32(2460370) + le32(30599999) +
            struct.pack("<d", 1.5) + b" 12.25" + le32(note) + le32(pic) + b"ab\0\0\x02" +
            b"\x01\x02\x00\x02" + b"\0\x01a" + bytes((flags,)))


def backlink_cut():
    """A Visual FoxPro header whose length leaves 100 bytes for the backlink."""
    t = bytearray(table(0x30, VFP_FIELDS, [vfp_record(0)]))
    struct.pack_into("<H", t, 8, 32 + 32 * len(VFP_FIELDS) + 1 + 100)
    return bytes(t)


def main():
    os.makedirs(OUT, exist_ok=True)
    memo64 = fpt(64, [(8, 1, b"memo text"), (9, 0, b"\x89PNG"), (10, 1, b"long", 100000)])
    seeds = {
        "vfp-every-type": frame(table(0x32, VFP_FIELDS, [vfp_record(0), vfp_record(0x3F),
                                                         vfp_record(0x0C, 10, 0)]), memo64),
        "vfp-block-size-1": frame(table(0x30, [(b"M", "M", 4, 0, 0)], [le32(512), le32(600)]),
                                  fpt(1, [(512, 1, b"one"), (600, 2, b"bin")])),
        "fpt-block-size-0": frame(table(0x30, [(b"M", "M", 4, 0, 0)], [le32(8)]), fpt(0, [])),
        "fpt-length-beyond-file": frame(table(0x30, [(b"M", "M", 4, 0, 0)], [le32(8)]),
                                        fpt(64, [(8, 1, b"x", 0xFFFFFFFF)])),
        "vfp-backlink-cut": frame(backlink_cut()),
        "fpt-memo-beyond-file": frame(table(0x30, [(b"M", "M", 4, 0, 0)], [le32(8)]),
                                      fpt(64, [(8, 1, b"x", 1000)])),
        "dbase7": frame(table(0x8C, [(b"A" * 32, "C", 4, 0, 0), (b"ID", "+", 4, 0, 0),
                                     (b"TS", "@", 8, 0, 0), (b"O", "O", 8, 0, 0),
                                     (b"I", "I", 4, 0, 0), (b"B", "B", 10, 0, 0)],
                              [b"abcd" + be32(0x80000005) + be32(2460370) + be32(0) +
                               bytes.fromhex("bff8000000000000") + be32(0x7FFFFFFF) +
                               b"         1"], driver=b"DB850WE0"),
                        dbt4(512, [(1, b"\xff\xff\x08\x00" + le32(12) + b"blob")])),
        "dbase7-no-terminator": frame(table(0x04, [(b"A", "C", 4, 0, 0)], [b"abcd"])
                                      .replace(b"\x0d", b"\x00", 1)),
        "dbase4-memo": frame(table(0x8B, [(b"NOTE", "M", 10, 0, 0), (b"F", "F", 8, 2, 0)],
                                   [b"         1" + b"    1.25", b"         2" + b"  *****"]),
                             dbt4(1024, [(1, b"\xff\xff\x08\x00" + le32(13) + b"hello"),
                                         (2, b"old\x1a\x1a")])),
        "dbase4-block-size-0": frame(table(0x8B, [(b"NOTE", "M", 10, 0, 0)], [b"         1"]),
                                     dbt4(0, [(1, b"text\x1a")])),
        "foxpro2": frame(table(0xF5, [(b"N", "N", 5, 0, 0), (b"M", "M", 10, 0, 0)],
                               [b"   42         8"]), memo64),
        "long-character": frame(table(0x03, [(b"T", "C", 300, 0, 0)], [b"x" * 300])),
        "descriptor-overrun": frame(table(0xF5, [(b"A", "C", 2, 0, 0)], [b"ab"])[:40]),
        "null-flags-too-short": frame(table(0x30, [(b"F%d" % i, "N", 2, 0, N) for i in range(9)] +
                                            [(b"_NullFlags", "0", 1, 0, 5)], [])),
        "unknown-version": frame(b"\x7b" + table(0x03, [(b"A", "C", 1, 0, 0)], [b"a"])[1:]),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
