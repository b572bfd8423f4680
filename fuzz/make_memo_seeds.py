#!/usr/bin/env python3
"""Writes the seed corpus of memo_fuzzer: (table, memo file) pairs, one for
each hostile memo file the tests name, framed as the target reads them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FIELDS = [(b"NAME", "C", 10), (b"NOTES", "M", 10)]


def table(pointers, version=0x83):
    header = bytearray(32 * (len(FIELDS) + 1) + 1)
    header[0] = version
    header[1:4] = bytes((126, 12, 22))
    struct.pack_into("<IHH", header, 4, len(pointers), len(header),
                     1 + sum(f[2] for f in FIELDS))
    for i, (name, ftype, length) in enumerate(FIELDS):
        d = 32 * (i + 1)
        header[d:d + len(name)] = name
        header[d + 11] = ord(ftype)
        header[d + 16] = length
    header[-1] = 0x0D
    records = b"".join(b" " + b"row".ljust(10) + p for p in pointers)
    return bytes(header) + records + b"\x1a"


def memo(next_free, *blocks):
    return struct.pack("<I", next_free).ljust(512, b"\0") + b"".join(blocks)


def block(text, terminator=b"\x1a\x1a"):
    data = text + terminator
    return data.ljust((len(data) + 511) // 512 * 512, b"\0")


def frame(table_bytes, memo_bytes, flags=0):
    return bytes([flags]) + struct.pack("<H", len(table_bytes)) + table_bytes + memo_bytes


TWO = memo(4, block(b"first"), block(b"second" * 100))
SEEDS = {
    "two_memos": frame(table([b"         1", b"0000000002"]), TWO),
    "pointer_spellings": frame(table([b"1         ", b"          ", b"         0", b"abc       ",
                                      b"4294967295", b"9999999999"]), TWO),
    "beyond_end": frame(table([b"         4", b"      1000"]), TWO, flags=2),
    "unterminated_at_end": frame(table([b"         1"]), memo(2, b"no end here")),
    "padded_then_another": frame(table([b"         1", b"         2"]),
                                 memo(3, b"padded".ljust(512, b"\0"), block(b"another"))),
    "single_terminator": frame(table([b"         1"]), memo(2, block(b"one", b"\x1a"))),
    "empty_memo_file": frame(table([b"         1"]), b""),
    "short_memo_file": frame(table([b"         1"]), b"\x02\0\0\0" + b"\0" * 100),
    "no_memo_file": frame(table([b"         1"]), b"", flags=1),
    "next_free_zero": frame(table([b"         1"]), memo(0, block(b"zero"))),
    "next_free_max": frame(table([b"         1"]), memo(0xFFFFFFFF, block(b"max"))),
    "limit_small": frame(table([b"         1"]), memo(4, block(b"x" * 1200)), flags=4),
}

if __name__ == "__main__":
    out = os.path.join(HERE, "corpus", "memo")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    regressions = os.path.join(HERE, "regressions", "memo")
    os.makedirs(regressions, exist_ok=True)
    open(os.path.join(regressions, ".gitkeep"), "a").close()
