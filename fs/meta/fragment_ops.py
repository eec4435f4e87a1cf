# Changes a file by a list of operations, the same way on any file system,
# for the fragment test to compare karv with tmpfs:
#   fragment_ops.py FILE new|keep OP...
# w:OFF:LEN writes LEN bytes that depend on the offset and the operation's
# rank; t:SIZE truncates; r closes and opens again; s syncs.
import os
import sys

path, mode = sys.argv[1], sys.argv[2]
flags = os.O_RDWR | os.O_CREAT | (os.O_TRUNC if mode == "new" else 0)
fd = os.open(path, flags, 0o644)
for rank, op in enumerate(sys.argv[3:], 1):
    kind, *args = op.split(":")
    if kind == "w":
        off, length = int(args[0]), int(args[1])
        data = bytes(((off + i) * 7 + rank * 13) % 251 for i in range(length))
        if os.pwrite(fd, data, off) != length:
            sys.exit("short write: " + op)
    elif kind == "t":
        os.ftruncate(fd, int(args[0]))
    elif kind == "r":
        os.close(fd)
        fd = os.open(path, os.O_RDWR)
    elif kind == "s":
        os.fsync(fd)
    else:
        sys.exit("unknown operation: " + op)
os.close(fd)
