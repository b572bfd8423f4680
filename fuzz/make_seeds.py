#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: valid tables of each layout
and every malformed header the tests refuse."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = [b"ALPHA               19910801-100.11         ",
        b"BETA                199108022000.22         ",
        b"GAMMA               19910803330             "]


def v3(fields, records=(), version=3, date=(91, 8, 1)):
    header = bytearray(32 * (len(fields) + 1) + 1)
    header[0] = version
    header[1:4] = bytes(date)
    struct.pack_into("<IHH", header, 4, len(records), len(header),
                     1 + sum(f[2] for f in fields))
    for i, (name, ftype, length, dec) in enumerate(fields):
        d = 32 * (i + 1)
        header[d:d + len(name)] = name
        header[d + 11] = ord(ftype)
        header[d + 16] = length
        header[d + 17] = dec
    header[-1] = 0x0D
    return bytes(header) + b"".join(b" " + r for r in records) + b"\x1a"


def v2(fields, records=()):
    header = bytearray(521)
    header[0] = 2
    struct.pack_into("<HBBBH", header, 1, len(records), 7, 4, 85,
                     1 + sum(f[2] for f in fields))
    for i, (name, ftype, length, dec) in enumerate(fields):
        d = 8 + 16 * i
        header[d:d + len(name)] = name
        header[d + 11] = ord(ftype)
        header[d + 12] = length
        header[d + 15] = dec
    header[8 + 16 * len(fields)] = 0x0D
    return bytes(header) + b"".join(b" " + r for r in records) + b"\x1a"


def patched(data, offset, value, fmt="<B"):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


SAMPLE_FIELDS = [(b"CUSTOMER", "C", 20, 0), (b"DATE", "D", 8, 0), (b"AMOUNT", "N", 16, 2)]
sample = v3(SAMPLE_FIELDS, ROWS)
many = [(b"F%d" % i, "N", 2, 1) for i in range(128)]

open_seeds = {
    "dbase3": sample,
    "dbase3_memo": v3([(b"NOTE", "M", 10, 0)] + SAMPLE_FIELDS, [b"0000000001" + r for r in ROWS],
                      version=0x83),
    "dbase2": v2([(b"NAME", "C", 10, 0), (b"PRICE", "N", 7, 2)], [b"WIDGET    0012.50"]),
    "dbase2_32_fields": v2([(b"F%d" % i, "L", 1, 0) for i in range(32)]),
    "zero_fields": v3([], [b"", b""]),
    "fields_128": v3(many, [b"1.2" * 85 + b"1"]),
    "empty": b"",
    "one_byte": b"\x03",
    "short_dbase3": sample[:31],
    "short_header": sample[:100],
    "version_30": patched(sample, 0, 0x30),
    "version_f5": patched(sample, 0, 0xF5),
    "header_length_32": patched(v3([]), 8, 32, "<H"),
    "header_length_4130": patched(sample + bytes(5000), 8, 4130, "<H"),
    "header_length_32768": patched(sample + bytes(5000), 8, 32768, "<H"),
    "header_length_65535": patched(sample, 8, 65535, "<H"),
    "count_2_31": patched(sample, 4, 0x80000000, "<I"),
    "count_max": patched(sample, 4, 0x7FFFFFFF, "<I"),
    "no_terminator": patched(v3([(b"A", "C", 3, 0)]), 64, 0x20)[:65],
    "terminator_off_boundary": patched(patched(sample, 128, 0x20), 130, 0x0D),
    "descriptors_129": patched(v3(many + [(b"X", "C", 1, 0)]), 8, 4129, "<H"),
    "type_f": patched(sample, 64 + 11, ord("F")),
    "dbase2_520": v2([(b"A", "C", 1, 0)])[:520],
    "fields_beyond_record": patched(sample, 10, 44, "<H"),
    "record_length_0": patched(v3([]), 10, 0, "<H"),
    "record_length_65535": patched(sample, 10, 65535, "<H"),
    "cut_last_record": sample[:250],
    "count_beyond_file": patched(sample[:129], 4, 1000, "<I"),
}

create_seeds = {
    # count + 4, then per field: name length, name, type, length, decimals, offset;
    # then the record count and record bytes.
    "sample": bytes([7]) + b"".join(
        bytes([len(n)]) + n + t.encode() + bytes([l, d, 0]) for n, t, l, d in SAMPLE_FIELDS)
        + bytes([3]) + b"".join(b" " + r for r in ROWS),
    "zero_fields": bytes([4, 0, 2]),
    "memo": bytes([5, 4]) + b"NOTEM" + bytes([10, 0, 0, 1]) + b" 0123456789",
    "bad_type": bytes([5, 1]) + b"AX" + bytes([1, 0, 0, 0]),
    "terminator_name": bytes([5, 2]) + b"\rAC" + bytes([1, 0, 0, 0]),
    "too_many": bytes([140]),
    "negative": bytes([0]),
}

for folder, seeds in (("corpus/open", open_seeds), ("corpus/create", create_seeds)):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(HERE, folder, name), "wb") as f:
            f.write(data)
