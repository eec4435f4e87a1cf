#!/usr/bin/env python3
# The writers and checkers of fs/mount_shared_file_test.sh: several nodes
# write their share of one file's pieces at once, and every node compares
# the whole file with what the pieces must hold.
#   mount_shared_helpers.py write FILE NODE NODES PIECE COUNT [SEED]
#   mount_shared_helpers.py check FILE NODES PIECE COUNT [SEED]
#   mount_shared_helpers.py names DIR... NODE COUNT
#   mount_shared_helpers.py expect DIR... NODES COUNT
#   mount_shared_helpers.py fsynced DIR TAG COUNT ACKED [TIMES]
#   mount_shared_helpers.py readback DIR ACKED [TIMES]
#   mount_shared_helpers.py unsynced FILE SIZE
#   mount_shared_helpers.py unsynced-check FILE SIZE
#   mount_shared_helpers.py unsynced-open FILE SIZE READY
#   mount_shared_helpers.py part-open FILE NODE FIRST END PIECE READY
#   mount_shared_helpers.py part-check FILE PIECE NODE FIRST END NODE FIRST END
#   mount_shared_helpers.py churn DIR... NODE STOP PROGRESS
# Piece i (PIECE bytes at i * PIECE) belongs to node i mod NODES + 1 and
# holds its number and the node's in every 16 bytes, so a piece that reads
# as another's, as zeros or as stale data names itself.  With a SEED the
# node writes its pieces in a shuffled order.
import errno
import os
import random
import sys
import time
import zlib


def piece(i, node, size):
    unit = ("%08x:%02d.....\n" % (i, node)).encode()
    return (unit * (size // len(unit) + 1))[:size]


def owner(i, nodes):
    return i % nodes + 1


def write(path, node, nodes, size, count, seed):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    mine = [i for i in range(count) if owner(i, nodes) == node]
    if seed:
        random.Random(seed * 1000 + node).shuffle(mine)
    for i in mine:
        data = piece(i, node, size)
        if os.pwrite(fd, data, i * size) != size:
            sys.exit("short write of piece %d" % i)
    os.fsync(fd)
    os.close(fd)
    print("node %d wrote %d pieces" % (node, len(mine)))


def check(path, nodes, size, count):
    with open(path, "rb") as f:
        whole = f.read()
    bad = []
    if len(whole) != size * count:
        print("size %d, not %d" % (len(whole), size * count))
    for i in range(count):
        got = whole[i * size:(i + 1) * size]
        if got != piece(i, owner(i, nodes), size):
            bad.append(i)
    if bad:
        zero = sum(1 for i in bad if whole[i * size:(i + 1) * size].count(0) == size)
        print("%d of %d pieces wrong (%d all zeros), first %s" % (len(bad), count, zero, bad[:8]))
        sys.exit(1)
    print("all %d pieces right" % count)


# Node NODE makes COUNT files in each DIR, renames every second one and
# removes every fourth: what stays is what expect_names lists.
def names(dirs, node, count):
    for d in dirs:
        for i in range(count):
            with open(os.path.join(d, "n%d.%d" % (node, i)), "w") as f:
                f.write("%d %d\n" % (node, i))
        for i in range(0, count, 2):
            os.rename(os.path.join(d, "n%d.%d" % (node, i)), os.path.join(d, "r%d.%d" % (node, i)))
        for i in range(0, count, 4):
            os.unlink(os.path.join(d, "r%d.%d" % (node, i)))
    print("node %d done" % node)


def expect_names(nodes, count):
    want = set()
    for node in range(1, nodes + 1):
        for i in range(count):
            if i % 4 == 0:
                continue
            want.add(("r" if i % 2 == 0 else "n") + "%d.%d" % (node, i))
    return want


# Every DIR holds exactly the names the nodes left, each a readable file
# with its own contents; a name that cannot be stat'ed is a fault.
def expect(dirs, nodes, count):
    want = expect_names(nodes, count)
    bad = 0
    for d in dirs:
        got = os.listdir(d)
        if len(got) != len(set(got)):
            print("%s: %d names listed twice" % (d, len(got) - len(set(got))))
            bad += 1
        missing, extra = want - set(got), set(got) - want
        if missing or extra:
            print("%s: missing %s, extra %s" % (d, sorted(missing)[:5], sorted(extra)[:5]))
            bad += 1
        for n in got:
            try:
                os.lstat(os.path.join(d, n))
                with open(os.path.join(d, n)) as f:
                    node, i = n[1:].split(".")
                    if f.read() != "%s %s\n" % (node, i):
                        print("%s/%s: wrong contents" % (d, n))
                        bad += 1
            except OSError as e:
                print("%s/%s: %s" % (d, n, e))
                bad += 1
    if bad:
        sys.exit(1)
    print("%d names right in %d directories" % (len(want), len(dirs)))


# COUNT files TAG.k of a few blocks each (TIMES as long), every one fsynced
# before its name is appended to ACKED (a file outside the mount).
# A full file system ends the helper with status 28 and no trace, so that
# a writer meant to fill the disks can tell it from a fault.
def fsynced(d, tag, count, acked, times=1):
    with open(acked, "a") as log:
        for k in range(count):
            name = "%s.%d" % (tag, k)
            data = contents(name) * times
            try:
                fd = os.open(os.path.join(d, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    # A write that the space left cuts short is a refusal too.
                    if os.write(fd, data) != len(data):
                        raise OSError(errno.ENOSPC, "short write")
                    os.fsync(fd)
                finally:
                    os.close(fd)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                sys.exit(28)
            log.write(name + "\n")
            log.flush()


def contents(name):
    return (name.encode() + b"\n") * (700 + 97 * (zlib.crc32(name.encode()) % 31))


# Every acknowledged file reads back whole; a failure names the first
# missing and the first wrong file and how many of each there are.
def readback(d, acked, times=1):
    names = open(acked).read().split()
    missing, wrong = [], []
    for name in names:
        try:
            with open(os.path.join(d, name), "rb") as f:
                got = f.read()
        except OSError as e:
            missing.append("%s (%s)" % (name, e.strerror))
            continue
        if got != contents(name) * times:
            wrong.append("%s (%d bytes of %d)" % (name, len(got), len(contents(name)) * times))
    if missing or wrong:
        sys.exit("%s: of %d files %d unreadable%s, %d wrong%s" % (
            d, len(names), len(missing), ", first " + missing[0] if missing else "",
            len(wrong), ", first " + wrong[0] if wrong else ""))
    print("%d files right" % len(names))


# FILE written with SIZE bytes and closed without an fsync, then another
# file (FILE.sync) written and fsynced: the log goes out with FILE's blocks
# still waiting for write-behind.
def unsynced(path, size):
    with open(path, "wb") as f:
        f.write(numbered(size))
    fd = os.open(path + ".sync", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"sync\n")
    os.fsync(fd)
    os.close(fd)


# FILE written with SIZE bytes and left open, then another file fsynced;
# READY made (with the helper's pid) once the fsync returned, then it waits with FILE open until
# the node's daemon is killed.
def unsynced_open(path, size, ready):
    f = open(path, "wb")
    f.write(numbered(size))
    f.flush()
    fsync_another_and_wait(path + ".sync", ready)


# OTHER written and fsynced, READY made with the helper's pid; then it
# waits (with what the caller keeps open) until killed.
def fsync_another_and_wait(other, ready):
    fd = os.open(other, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, b"sync\n")
    os.fsync(fd)
    os.close(fd)
    with open(ready, "w") as r:
        r.write("%d\n" % os.getpid())
    while True:
        time.sleep(1)


# Node NODE writes pieces FIRST to END - 1 of FILE (made if need be) and
# leaves them unsynced with FILE open; then as unsynced-open.
def part_open(path, node, first, end, size, ready):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    for i in range(first, end):
        os.pwrite(fd, piece(i, node, size), i * size)
    fsync_another_and_wait("%s.sync%d" % (path, node), ready)


# Ends the check at the first wrong byte BAD of what FILE holds, with the
# length of the zeros that start there: a whole block of them is a block
# that never reached the disk, a shorter run a cached copy cut or cleared.
def wrong_from(path, got, bad):
    rest = got[bad:]
    zeros = len(rest) - len(rest.lstrip(b"\0"))
    sys.exit("%s: %d bytes, wrong from byte %d (%d zeros from there)"
             % (path, len(got), bad, zeros))


# After the failure of the node that wrote the second part (its pieces
# above the first's), FILE holds the first part whole and then, up to its
# end, the second's as written: gone or cut short, never zeros.
def part_check(path, size, parts):
    with open(path, "rb") as f:
        got = f.read()
    (n1, f1, e1), (n2, f2, e2) = parts
    want = b"".join(piece(i, n1, size) for i in range(f1, e1))
    want += b"".join(piece(i, n2, size) for i in range(f2, e2))
    if len(got) < e1 * size or not want.startswith(got[f1 * size:]):
        bad = next((i for i in range(f1 * size, len(got))
                    if i - f1 * size >= len(want) or got[i] != want[i - f1 * size]), len(got))
        wrong_from(path, got, bad)
    print("%s: %d of %d bytes" % (path, len(got), e2 * size))


def numbered(size):
    return b"".join(b"%015d\n" % i for i in range(size // 16 + 1))[:size]


# After a failure an unsynced FILE may be gone or cut short, but what it
# holds is what was written: never zeros in place of written bytes.
def unsynced_check(path, size):
    try:
        with open(path, "rb") as f:
            got = f.read()
    except FileNotFoundError:
        print("%s lost" % path)
        return
    want = numbered(size)
    if not want.startswith(got):
        bad = next(i for i in range(len(got)) if i >= len(want) or got[i] != want[i])
        wrong_from(path, got, bad)
    print("%s: %d of %d bytes" % (path, len(got), size))


# Until the file STOP exists, node NODE makes, fills, renames and removes
# names in every DIR and appends one byte to the local file PROGRESS per
# round; the first error ends it with the error.  What stays is each
# directory's last kept name of the node.
def churn(dirs, node, stop, progress):
    r = 0
    with open(progress, "ab", buffering=0) as log:
        while not os.path.exists(stop):
            for d in dirs:
                made = os.path.join(d, "c%d.%d" % (node, r))
                with open(made, "wb") as f:
                    f.write(contents(made) * 8)
                kept = os.path.join(d, "k%d" % node)
                os.rename(made, kept)
                with open(kept, "rb") as f:
                    if f.read() != contents(made) * 8:
                        sys.exit("%s: wrong contents in round %d" % (kept, r))
            log.write(b".")
            r += 1
    print("node %d: %d rounds" % (node, r))


def main(argv):
    if argv[1] == "churn":
        churn(argv[2:-3], int(argv[-3]), argv[-2], argv[-1])
        return
    if argv[1] == "fsynced":
        fsynced(argv[2], argv[3], int(argv[4]), argv[5], int(argv[6]) if len(argv) > 6 else 1)
        return
    if argv[1] == "unsynced":
        unsynced(argv[2], int(argv[3]))
        return
    if argv[1] == "unsynced-open":
        unsynced_open(argv[2], int(argv[3]), argv[4])
        return
    if argv[1] == "part-open":
        part_open(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]), argv[7])
        return
    if argv[1] == "part-check":
        n = [int(a) for a in argv[4:10]]
        part_check(argv[2], int(argv[3]), [n[0:3], n[3:6]])
        return
    if argv[1] == "unsynced-check":
        unsynced_check(argv[2], int(argv[3]))
        return
    if argv[1] == "readback":
        readback(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 1)
        return
    if argv[1] == "names":
        names(argv[2:-2], int(argv[-2]), int(argv[-1]))
        return
    if argv[1] == "expect":
        expect(argv[2:-2], int(argv[-2]), int(argv[-1]))
        return
    if argv[1] == "write":
        write(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), int(argv[6]),
              int(argv[7]) if len(argv) > 7 else 0)
    elif argv[1] == "check":
        check(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    else:
        sys.exit("unknown step " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
