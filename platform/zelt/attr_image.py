#!/usr/bin/env python3
"""Edits a file's whole attribute image (as the per-file command
GET_ALL_ATTRS writes it, in this machine's byte order) for the tests:
  attr_image.py swap IN OUT     the same image in the other byte order
  attr_image.py appid IN OUT N  the first attribute's application id N
  attr_image.py magic IN OUT    a magic number that is none
  attr_image.py size0 IN OUT    the first section's size 0
"""
import struct
import sys


def sections(img):
    hdr_len, total = struct.unpack_from("<HI", img, 6)
    at = hdr_len
    while at + 8 <= total:
        typ, size = struct.unpack_from("<II", img, at)
        yield at, typ, size
        at += size


def swap(img):
    out = bytearray(img)
    magic, ver, hdr_len, total, check = struct.unpack_from("<IHHII", img, 0)
    struct.pack_into(">IHHII", out, 0, magic, ver, hdr_len, total, check)
    for at, typ, size in list(sections(img)):
        struct.pack_into(">II", out, at, typ, size)
        if typ != 3:
            sys.exit("only attribute sections are swapped here")
        d = at + 8
        version, count, dm, res = struct.unpack_from("<IIII", img, d)
        struct.pack_into(">IIII", out, d, version, count, dm, res)
        e = d + 16
        while e < at + size and img[e] != 0:
            k = img[e]
            vl = e + 2 + ((k + 1) & ~1)
            v = struct.unpack_from("<H", img, vl)[0]
            struct.pack_into(">H", out, vl, v)
            e = vl + 2 + ((v + 1) & ~1)
    return out


def main():
    op, src, dst = sys.argv[1:4]
    img = bytearray(open(src, "rb").read())
    if op == "swap":
        img = swap(img)
    elif op == "appid":
        for at, typ, size in sections(img):
            if typ == 3:
                img[at + 8 + 16 + 1] = int(sys.argv[4])
    elif op == "magic":
        img[0] ^= 0xFF
    elif op == "size0":
        at = next(sections(img))[0]
        struct.pack_into("<I", img, at + 4, 0)
    open(dst, "wb").write(img)


main()
