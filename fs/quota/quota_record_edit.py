#!/usr/bin/env python3
# quota_record_edit.py DISK SECTOR ID BLOCKS INODES: adds BLOCKS subblocks
# and INODES inodes to the usage of id ID in the quota file block that
# starts at SECTOR (512-byte sectors) of the file disk DISK, and writes the
# record back with its checksum (big-endian word sum).  A test's way to
# make a recorded usage wrong on purpose; prints the new usage.
import struct, sys

disk, sector, qid, dblocks, dinodes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
SEED = 0x5C2BE72D

def checksum(rec):
    words = struct.unpack(">32I", rec)
    return (sum(w for i, w in enumerate(words) if i != 1) + SEED) & 0xFFFFFFFF

with open(disk, "r+b") as f:
    for k in range(64):
        f.seek(sector * 512 + k * 512)
        rec = bytearray(f.read(128))
        if struct.unpack_from(">I", rec, 0)[0] != qid or not any(rec):
            continue
        if struct.unpack_from(">I", rec, 4)[0] != checksum(bytes(rec)):
            sys.exit("record %d of id %d has another checksum rule" % (k, qid))
        blocks = struct.unpack_from(">q", rec, 24)[0] + dblocks
        inodes = struct.unpack_from(">q", rec, 56)[0] + dinodes
        struct.pack_into(">q", rec, 24, blocks)
        struct.pack_into(">q", rec, 56, inodes)
        struct.pack_into(">I", rec, 4, checksum(bytes(rec)))
        f.seek(sector * 512 + k * 512)
        f.write(rec)
        print(blocks, inodes)
        sys.exit(0)
sys.exit("no record of id %d" % qid)
