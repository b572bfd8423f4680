#!/usr/bin/env python3
"""Writes tests/cli/small.dbf and small.dbt byte by byte, independently of the
library: a dBase III table with a memo file, CP850 text (byte 29 = 0x02),
every field type, nulls, invalid values, deleted records and a memo pointer
that leads nowhere. The files are committed; run this only to change them.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

FIELDS = [("ID", "N", 5, 0), ("NAME", "C", 20, 0), ("AMOUNT", "N", 10, 2),
          ("BORN", "D", 8, 0), ("ACTIVE", "L", 1, 0), ("NOTE", "M", 10, 0)]

MEMOS = [
    "first memo\r\nwith a second line",
    "deleted record's memo",
    "Gr\u00fc\u00dfe, \"quoted\"\tand a tab \\ backslash",
]


def memo_file():
    blocks = []
    numbers = []
    block = 1
    for text in MEMOS:
        data = text.encode("cp850") + b"\x1a\x1a"
        size = (len(data) + 511) // 512 * 512
        numbers.append(block)
        blocks.append(data.ljust(size, b"\x00"))
        block += size // 512
    header = struct.pack("<I", block).ljust(512, b"\x00")
    return header + b"".join(blocks), numbers


def field(text, length, right=False):
    raw = text if isinstance(text, bytes) else text.encode("cp850")
    assert len(raw) <= length, text
    return raw.rjust(length) if right else raw.ljust(length)


def main():
    dbt, memo = memo_file()
    # flag, ID, NAME, AMOUNT, BORN, ACTIVE, NOTE
    records = [
        (b" ", "1", "M\u00fcller, J\u00fcrgen", "1234.50", "19991231", "T", str(memo[0])),
        (b" ", "2", "Say \"hi\"\tTab\\", "", "", "?", ""),
        (b"*", "3", "Gel\u00f6scht", "-.50", "20000229", "F", str(memo[1])),
        (b" ", "4", "  leading spaces", "12,5", "19990231", "x", ""),
        (b" ", "*****", b"nul\x00inside", "8.401E+05", "00000000", "n", "99"),
        (b" ", "6", "\u00c7a va? \u00bd", "99.999", "17760704", "y", str(memo[2])),
        (b"X", "7", "flag X", "0", "        ", "t", "0"),
    ]
    header_length = 32 + 32 * len(FIELDS) + 1
    record_length = 1 + sum(f[2] for f in FIELDS)
    header = struct.pack("<BBBBIHH", 0x83, 126, 12, 22, len(records), header_length,
                         record_length)
    header = header.ljust(29, b"\x00") + b"\x02" + b"\x00\x00"
    descriptors = b""
    for name, kind, length, decimals in FIELDS:
        descriptors += (name.encode().ljust(11, b"\x00") + kind.encode() + b"\x00" * 4 +
                        bytes([length, decimals]) + b"\x00" * 14)
    body = b""
    for flag, ident, name, amount, born, active, note in records:
        body += (flag + field(ident, 5, True) + field(name, 20) + field(amount, 10, True) +
                 field(born, 8) + field(active, 1) + field(note, 10, True))
    with open(os.path.join(HERE, "small.dbf"), "wb") as out:
        out.write(header + descriptors + b"\x0d" + body + b"\x1a")
    with open(os.path.join(HERE, "small.dbt"), "wb") as out:
        out.write(dbt)


if __name__ == "__main__":
    main()
