#!/usr/bin/env python3
# The steps of kernext/linux/mount_rw_test.sh that the shell cannot make:
# appending records through O_APPEND, synchronous writers sharing one open
# descriptor, and reads at and past the end of a file.
#   mount_rw_helpers.py append FILE TAG RECORDS SIZE
#   mount_rw_helpers.py syncwriters FILE WRITERS RECORDS SIZE
#   mount_rw_helpers.py eof FILE
import os
import sys


def record(tag, i, size):
    head = ("%s %08d " % (tag, i)).encode()
    return head + b"." * (size - len(head) - 1) + b"\n"


# RECORDS records of SIZE bytes, each "TAG number ...\n", one write each.
def append(path, tag, records, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    for i in range(records):
        if os.write(fd, record(tag, i, size)) != size:
            sys.exit("short write of record %d" % i)
    os.close(fd)


# One O_SYNC descriptor shared by WRITERS processes; writer w fills record
# slots w, w + WRITERS, ... with its letter.  The file has its size first:
# the kernel lets writes through one open run at once only within it.
def syncwriters(path, writers, records, size):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.ftruncate(fd, writers * records * size)
    os.close(fd)
    fd = os.open(path, os.O_WRONLY | os.O_SYNC)
    pids = []
    for w in range(writers):
        pid = os.fork()
        if pid == 0:
            data = bytes([ord("A") + w]) * size
            for i in range(records):
                os.pwrite(fd, data, (i * writers + w) * size)
            os._exit(0)
        pids.append(pid)
    failed = [p for p in pids if os.waitpid(p, 0)[1] != 0]
    os.close(fd)
    if failed:
        sys.exit("%d writers failed" % len(failed))


# The bytes a read at the end of the file and one past it give.
def eof(path):
    fd = os.open(path, os.O_RDONLY)
    size = os.fstat(fd).st_size
    print(len(os.pread(fd, 4096, size)), len(os.pread(fd, 4096, size + 12345)))
    os.close(fd)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "append":
        append(args[0], args[1], int(args[2]), int(args[3]))
    elif cmd == "syncwriters":
        syncwriters(args[0], int(args[1]), int(args[2]), int(args[3]))
    elif cmd == "eof":
        eof(args[0])
    else:
        sys.exit("unknown step " + cmd)


main()
