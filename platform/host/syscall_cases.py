#!/usr/bin/env python3
# Ordinary system calls on a directory, one line of results per case (return
# values or errno names, the stat fields that matter, times as what moved),
# so that a mount's lines can be set beside a tmpfs's and diffed.
#   syscall_cases.py KIND run DIR    the one-node cases, in the empty DIR
#   syscall_cases.py KIND make DIR   the files of the cases another node looks at
#   syscall_cases.py KIND look DIR   that node's look at them (nothing printed)
#   syscall_cases.py KIND change DIR the changes, on the first node
#   syscall_cases.py KIND look DIR   what the other node sees of them
# KIND is "karv" or "tmpfs"; run as root.  A case where this file system
# differs from Linux's on purpose prints "as allowed" for either answer.
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import random
import socket
import stat
import struct
import sys
import time

J = os.path.join
libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
OLD = 1000000000        # fixtures' times, so that a change shows
GiB = 1 << 30
FALLOC_KEEP_SIZE, FALLOC_PUNCH_HOLE = 1, 2
SEEK_DATA, SEEK_HOLE = 3, 4
UTIME_NOW, UTIME_OMIT = (1 << 30) - 1, (1 << 30) - 2


def err(fn, *args):
    """fn's result, or the name of the error it raised."""
    try:
        got = fn(*args)
        return 0 if got is None else got
    except OSError as e:
        return errno.errorcode.get(e.errno, e.errno)


def write(path, data=b"0123456789", mode="wb"):
    with open(path, mode) as out:
        out.write(data)


def age(*paths):
    for p in paths:
        os.utime(p, (OLD, OLD), follow_symlinks=False)


def moved(path, before):
    """Which of a file's times moved since before (a stat result)."""
    return moved_st(os.lstat(path), before)


def moved_st(st, before):
    return "".join(k for k, a, b in (("a", st.st_atime_ns, before.st_atime_ns),
                                     ("m", st.st_mtime_ns, before.st_mtime_ns),
                                     ("c", st.st_ctime_ns, before.st_ctime_ns)) if a != b) or "-"


def sparse(st):
    """Whether a file's blocks hold less than half its size (blocks are large here)."""
    return st.st_blocks * 512 <= st.st_size // 2


def nlink(*paths):
    return "/".join(str(os.lstat(p).st_nlink) for p in paths)


def fallocate(fd, mode, off, length):
    if libc.fallocate(fd, mode, off, length) != 0:
        raise OSError(ctypes.get_errno(), "fallocate")


def utimens(path, atime, mtime):
    """utimensat(2) with (seconds, nanoseconds) pairs; UTIME_* in the ns."""
    ts = (ctypes.c_long * 4)(atime[0], atime[1], mtime[0], mtime[1])
    if libc.utimensat(-100, path.encode(), ts, 0) != 0:
        raise OSError(ctypes.get_errno(), "utimensat")


def seeks(fd, offsets):
    return " ".join("%s@%d=%s" % (w, o, err(os.lseek, fd, o, SEEK_DATA if w == "D" else SEEK_HOLE))
                    for w, o in offsets)


# Each case: (name, setup(c), op(c) -> text).  Setup runs for every case
# first; whole seconds pass before the operations, so a time that moves shows.
CASES = []


def case(name, setup=None):
    def add(op):
        CASES.append((name, setup or (lambda c: None), op))
        return op
    return add


def files(*names):
    def setup(c):
        for n in names:
            if n.endswith("/"):
                os.mkdir(J(c, n))
            else:
                write(J(c, n))
        age(c, *[J(c, n) for n in names])
    return setup


# Renames.
@case("rename a file over a file", files("a", "b"))
def _(c):
    fd = os.open(J(c, "b"), os.O_RDONLY)
    before, dirb, before_a = os.fstat(fd), os.stat(c), os.stat(J(c, "a"))
    r = err(os.rename, J(c, "a"), J(c, "b"))
    old = os.fstat(fd)
    os.close(fd)
    return "%s a=%s replaced nlink=%d times:%s moved:%s dir:%s" % (
        r, os.path.exists(J(c, "a")), old.st_nlink, moved_st(old, before),
        moved(J(c, "b"), before_a), moved(c, dirb))


for what, src, dst in [("a file over an empty directory", "f", "e"),
                       ("a directory over a file", "e", "f"),
                       ("a directory over an empty one", "e", "d"),
                       ("a directory over one that is not empty", "e", "n"),
                       ("a directory into its own subtree", "d", "d/s"),
                       ("a directory onto itself", "d", "d"),
                       ("a file onto itself", "f", "f"),
                       ("a directory to its own parent's name", "n/x", "n"),
                       ("dot", ".", "z"),
                       ("onto dot", "f", "d/."),
                       ("a missing name", "none", "z"),
                       ("a file to a name with a trailing slash", "f", "z/"),
                       ("a file across directories", "f", "d/f2")]:
    @case("rename " + what, files("f", "e/", "d/", "n/", "n/x"))
    def _(c, src=src, dst=dst):
        before = {p: os.lstat(J(c, p)) for p in ("f", "e", "d", "n", ".")}
        r = err(os.rename, J(c, src), J(c, dst))
        left = " ".join(p for p in ("f", "e", "d", "n", "n/x", "d/f2", "d/e", "z", "e/d")
                        if os.path.lexists(J(c, p)))
        was = before.get(src.rstrip("/"))
        return "%s left=%s nlink=%s dirs:%s moved:%s" % (
            r, left, nlink(c, J(c, "d")), " ".join(moved(J(c, p), before[p]) for p in (".", "d")),
            moved(J(c, dst), was) if r == 0 and was is not None else "-")


@case("rename a directory across directories", files("a/", "b/", "a/s/"))
def _(c):
    before = {p: os.stat(J(c, p)) for p in ("a", "b", "a/s")}
    r = err(os.rename, J(c, "a/s"), J(c, "b/s"))
    return "%s nlink a/b/s=%s times a:%s b:%s s:%s dotdot=%s" % (
        r, nlink(J(c, "a"), J(c, "b"), J(c, "b/s")), moved(J(c, "a"), before["a"]),
        moved(J(c, "b"), before["b"]), moved(J(c, "b/s"), before["a/s"]),
        os.stat(J(c, "b/s/..")).st_ino == os.stat(J(c, "b")).st_ino)


def linked(c):
    files("a")(c)
    os.link(J(c, "a"), J(c, "b"))
    age(J(c, "a"))


@case("rename between two names of one file", linked)
def _(c):
    before = os.stat(J(c, "a"))
    r = err(os.rename, J(c, "a"), J(c, "b"))
    return "%s a=%s b=%s nlink=%d times:%s" % (
        r, os.path.exists(J(c, "a")), os.path.exists(J(c, "b")), os.stat(J(c, "b")).st_nlink,
        moved(J(c, "b"), before))


@case("rename of a symbolic link over a file", files("f"))
def _(c):
    os.symlink("target", J(c, "l"))
    r = err(os.rename, J(c, "l"), J(c, "f"))
    return "%s f->%s" % (r, os.readlink(J(c, "f")))


# Link counts.
@case("link counts of directories", files("d/"))
def _(c):
    out = [nlink(J(c, "d"))]
    os.mkdir(J(c, "d/a"))
    os.mkdir(J(c, "d/b"))
    write(J(c, "d/f"))
    out.append(nlink(J(c, "d"), J(c, "d/a")))
    os.rmdir(J(c, "d/b"))
    out.append(nlink(J(c, "d")))
    os.rename(J(c, "d/a"), J(c, "a"))
    out.append(nlink(c, J(c, "d"), J(c, "a")))
    os.rename(J(c, "a"), J(c, "d/a2"))
    out.append(nlink(c, J(c, "d")))
    fd = os.open(J(c, "d/a2"), os.O_RDONLY)
    os.rmdir(J(c, "d/a2"))
    out.append("rmdir'd-open:%d" % os.fstat(fd).st_nlink)
    out.append("list:%s" % err(lambda: os.listdir("/proc/self/fd/%d" % fd)))
    out.append("create-in:%s" % err(os.open, "/proc/self/fd/%d/x" % fd, os.O_CREAT | os.O_WRONLY))
    os.close(fd)
    return " ".join(out)


@case("link counts of files", lambda c: (files("f")(c), linked(c)))
def _(c):
    before = os.stat(J(c, "f"))
    out = [nlink(J(c, "f"))]
    os.link(J(c, "f"), J(c, "g"))
    out.append(nlink(J(c, "f"), J(c, "g")) + ":" + moved(J(c, "f"), before))
    before = os.stat(J(c, "a"))
    os.unlink(J(c, "b"))
    out.append(nlink(J(c, "a")) + ":" + moved(J(c, "a"), before))
    out.append("link-exists:%s" % err(os.link, J(c, "f"), J(c, "f")))
    out.append("link-missing:%s" % err(os.link, J(c, "none"), J(c, "h")))
    return " ".join(out)


# An open file whose name is gone.
@case("unlink of an open file", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    os.unlink(J(c, "f"))
    os.pwrite(fd, b"abc", 20)
    st = os.fstat(fd)
    out = "nlink=%d size=%d read=%r" % (st.st_nlink, st.st_size, os.pread(fd, 30, 0))
    os.ftruncate(fd, 5)
    out += " truncated=%d chmod:%s" % (os.fstat(fd).st_size, err(os.fchmod, fd, 0o600))
    out += " mode=%o gone=%s" % (os.fstat(fd).st_mode & 0o7777, not os.path.lexists(J(c, "f")))
    os.close(fd)
    return out


@case("a name made again over an open unlinked file", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    os.unlink(J(c, "f"))
    write(J(c, "f"), b"second")
    os.write(fd, b"XX")
    out = "old=%r new=%r" % (os.pread(fd, 20, 0), open(J(c, "f"), "rb").read())
    os.close(fd)
    return out


# Sizes, holes and blocks.
@case("truncate up and down with holes", files("f"))
def _(c):
    out = []
    fd = os.open(J(c, "f"), os.O_RDWR)
    os.pwrite(fd, b"x" * 4096, 0)
    os.fsync(fd)
    os.ftruncate(fd, 1 << 20)
    st = os.fstat(fd)
    out.append("up size=%d sparse:%s" % (st.st_size, sparse(st)))
    out.append("tail=%r" % os.pread(fd, 4, (1 << 20) - 4))
    os.ftruncate(fd, 10)
    os.ftruncate(fd, 8192)
    out.append("down-up read=%r" % os.pread(fd, 8, 6))
    os.truncate(J(c, "f"), 0)
    st = os.fstat(fd)
    out.append("zero size=%d blocks=%d %s" % (st.st_size, st.st_blocks,
                                              seeks(fd, [("D", 0), ("H", 0)])))
    os.ftruncate(fd, 100)
    out.append("past-end %s" % seeks(fd, [("D", 100), ("H", 100), ("D", 200)]))
    out.append("negative:%s" % err(os.ftruncate, fd, -1))
    os.close(fd)
    return " ".join(out)


@case("a hole between written blocks", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR | os.O_TRUNC)
    os.pwrite(fd, b"a" * 4096, 0)
    os.pwrite(fd, b"b" * 4096, 4 << 20)
    os.fsync(fd)
    st = os.fstat(fd)
    out = "size=%d sparse:%s mid=%r %s" % (
        st.st_size, sparse(st), os.pread(fd, 2, 2 << 20),
        seeks(fd, [("D", 0), ("H", 0), ("D", 8192), ("H", 8192), ("D", 4 << 20),
                   ("H", (4 << 20) + 4095), ("D", 5 << 20)]))
    os.close(fd)
    return out


@case("writes past 4 GiB", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    out = "%s" % os.pwrite(fd, b"far", 5 * GiB)
    os.fsync(fd)
    st = os.fstat(fd)
    out += " size=%d sparse:%s read=%r zero=%r" % (
        st.st_size, sparse(st), os.pread(fd, 3, 5 * GiB), os.pread(fd, 2, 4 * GiB))
    os.lseek(fd, 0, os.SEEK_END)
    out += " end=%d" % os.lseek(fd, 0, os.SEEK_CUR)
    os.ftruncate(fd, 4 * GiB + 1)
    out += " cut=%d read=%r" % (os.fstat(fd).st_size, os.pread(fd, 4, 4 * GiB))
    os.close(fd)
    return out


@case("the file-size limit", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    limit = (1 << 63) - 1
    out = ["seek-max=%s" % (err(os.lseek, fd, limit, os.SEEK_SET) == limit)]
    out.append("write-at-max:%s" % err(os.pwrite, fd, b"x", limit))
    out.append("size=%d" % os.fstat(fd).st_size)
    out.append("seek-neg:%s" % err(os.lseek, fd, -1, os.SEEK_SET))
    for off, n in ((limit - 1, 1), (limit - 4096, 4096), (limit - 4096, 8192)):
        out.append("write@max-%d*%d:%s" % (limit - off, n, err(os.pwrite, fd, b"z" * n, off)))
        out.append("size=%d read=%s" % (os.fstat(fd).st_size, err(os.pread, fd, 2, limit - 2)))
        os.ftruncate(fd, 0)
    os.close(fd)
    return " ".join(out)


def scramble(path, seed=7, steps=3000):
    """Writes, truncates, syncs and reads at offsets in and across blocks;
    what the reads returned, hashed."""
    r = random.Random(seed)
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    h = hashlib.sha1()
    for i in range(steps):
        k = r.random()
        off = r.choice([r.randrange(0, 1 << 20), r.randrange(0, 4 << 20),
                        (r.randrange(0, 16) << 18) + r.randrange(-3, 3) % (1 << 20)])
        n = r.choice([1, 7, 512, 4096, 65536, 262144 + 5, r.randrange(1, 300000)])
        if k < 0.6:
            os.pwrite(fd, bytes([i % 251]) * n, off)
        elif k < 0.7:
            os.ftruncate(fd, r.randrange(0, 4 << 20))
        elif k < 0.75:
            os.fsync(fd)
        else:
            h.update(os.pread(fd, n, off))
    os.close(fd)
    return h.hexdigest()


@case("random writes, truncates and reads", files())
def _(c):
    read = scramble(J(c, "f"))
    return "size=%d reads=%s data=%s" % (os.stat(J(c, "f")).st_size, read,
                                          hashlib.sha1(open(J(c, "f"), "rb").read()).hexdigest())


# Opens.
@case("O_APPEND", files("f"))
def _(c):
    a = os.open(J(c, "f"), os.O_WRONLY | os.O_APPEND)
    b = os.open(J(c, "f"), os.O_WRONLY | os.O_APPEND)
    os.write(a, b"A")
    os.write(b, b"B")
    os.pwrite(a, b"P", 0)
    os.ftruncate(b, 4)
    os.write(a, b"T")
    pos = os.lseek(a, 0, os.SEEK_CUR)
    os.close(a)
    os.close(b)
    return "%r pos=%d" % (open(J(c, "f"), "rb").read(), pos)


@case("O_EXCL", files("f", "d/"))
def _(c):
    os.symlink("nowhere", J(c, "dangling"))
    os.symlink("f", J(c, "l"))
    ex = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    return " ".join("%s:%s" % (n, err(lambda: os.close(os.open(J(c, n), ex)))) for n in
                    ("f", "d", "dangling", "l", "new")) + \
        " dangling-kept:%s" % (not os.path.exists(J(c, "nowhere")))


@case("O_TRUNC of a file open elsewhere", lambda c: (files("f", "g")(c), write(J(c, "e"), b""),
                                                    age(J(c, "e"))))
def _(c):
    r = os.open(J(c, "f"), os.O_RDONLY)
    w = os.open(J(c, "f"), os.O_RDWR)
    os.lseek(r, 4, os.SEEK_SET)
    before = os.stat(J(c, "f"))
    os.close(os.open(J(c, "f"), os.O_WRONLY | os.O_TRUNC))
    out = "read=%r fstat=%d times:%s" % (os.read(r, 10), os.fstat(w).st_size,
                                          moved(J(c, "f"), before))
    os.close(r)
    os.close(w)
    before = os.stat(J(c, "e"))
    os.close(os.open(J(c, "e"), os.O_WRONLY | os.O_TRUNC))
    return out + " empty:%s" % moved(J(c, "e"), before)


@case("O_DIRECTORY and O_NOFOLLOW", files("f", "d/"))
def _(c):
    os.symlink("f", J(c, "l"))
    return " ".join("%s:%s" % (what, err(lambda: os.close(os.open(J(c, n), fl)))) for what, n, fl in
                    (("dir-of-file", "f", os.O_RDONLY | os.O_DIRECTORY),
                     ("nofollow-link", "l", os.O_RDONLY | os.O_NOFOLLOW),
                     ("write-dir", "d", os.O_WRONLY),
                     ("creat-dir", "d", os.O_WRONLY | os.O_CREAT),
                     ("trailing-slash", "f/", os.O_RDONLY)))


# Times.
def each(c, steps):
    """Steps of (name, path, fn(path)), each on its own fixture: what moved."""
    out = []
    for what, path, fn in steps:
        before = os.lstat(J(c, path))
        r = err(fn, J(c, path))
        out.append("%s=%s:%s" % (what, r, moved(J(c, path), before)) if isinstance(r, str) else
                   "%s:%s" % (what, moved(J(c, path), before)))
    return " ".join(out)


@case("times of writes, reads and listings", files("f1", "f2", "f3", "f4", "f5", "f6", "f7",
                                                   "d1/", "d2/", "d3/", "d4/", "d4/x"))
def _(c):
    return each(c, (
        ("write", "f1", lambda p: write(p, b"z", "r+b")),
        ("read", "f2", lambda p: open(p, "rb").read()),
        ("empty-write", "f3", lambda p: os.close(os.open(p, os.O_WRONLY))),
        ("zero-write", "f7", lambda p: write(p, b"", "r+b")),
        ("mkdir-in", "d1", lambda p: os.mkdir(J(p, "s"))),
        ("list", "d2", lambda p: os.listdir(p)),
        ("create-in", "d3", lambda p: write(J(p, "n"))),
        ("unlink-in", "d4", lambda p: os.unlink(J(p, "x"))),
        ("truncate-same", "f4", lambda p: os.truncate(p, os.stat(p).st_size)),
        ("truncate-other", "f5", lambda p: os.truncate(p, 3)),
        ("ftruncate-same", "f6", lambda p: ftruncate(p, os.stat(p).st_size))))


def ftruncate(path, size):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.ftruncate(fd, size)
    finally:
        os.close(fd)


UTIMES = (("now-now", (0, UTIME_NOW), (0, UTIME_NOW)),
          ("omit-omit", (0, UTIME_OMIT), (0, UTIME_OMIT)),
          ("now-omit", (0, UTIME_NOW), (0, UTIME_OMIT)),
          ("omit-given", (0, UTIME_OMIT), (7, 0)),
          ("given-now", (5, 0), (0, UTIME_NOW)))


@case("utimensat", files(*[u[0] for u in UTIMES]))
def _(c):
    out = each(c, [(what, what, lambda p, at=at, mt=mt: utimens(p, at, mt))
                   for what, at, mt in UTIMES])
    st = os.stat(J(c, "omit-given"))
    return out + " given=(%d,%d) bad-ns:%s" % (st.st_atime, st.st_mtime,
                                               err(utimens, J(c, "omit-omit"), (0, 10**9), (0, 0)))


OWNS = (("chmod", 0o644, lambda p: os.chmod(p, 0o600)),
        ("chmod-same", 0o644, lambda p: os.chmod(p, 0o644)),
        ("chown", 0o644, lambda p: os.chown(p, 2001, 2001)),
        ("chown-none", 0o6755, lambda p: os.chown(p, -1, -1)),
        ("chown-same", 0o6755, lambda p: os.chown(p, 2001, 2001)),
        ("chgrp", 0o6755, lambda p: os.chown(p, -1, 2002)),
        ("chgrp-no-gx", 0o6745, lambda p: os.chown(p, -1, 2003)),
        ("chown-dir/", 0o6755, lambda p: os.chown(p, 2001, -1)))


def owned(c):
    files(*[o[0] for o in OWNS])(c)
    for what, mode, _ in OWNS:
        os.chown(J(c, what), 2001, 2001)
        os.chmod(J(c, what), mode)
    age(*[J(c, o[0]) for o in OWNS])


@case("chmod and chown", owned)
def _(c):
    return each(c, [(w, w, fn) for w, _, fn in OWNS]) + " modes:" + " ".join(
        "%o" % (os.stat(J(c, w)).st_mode & 0o7777) for w, _, _ in OWNS)


@case("a write by root of a set-id file", files("s"))
def _(c):
    os.chown(J(c, "s"), 2001, 2001)
    os.chmod(J(c, "s"), 0o6755)
    write(J(c, "s"), b"x", "r+b")
    return "%o" % (os.stat(J(c, "s")).st_mode & 0o7777)


# Symbolic links and names.
@case("symbolic link loops", files("f"))
def _(c):
    os.symlink("b", J(c, "a"))
    os.symlink("a", J(c, "b"))
    os.symlink("f", J(c, "l0"))
    for i in range(1, 41):
        os.symlink("l%d" % (i - 1), J(c, "l%d" % i))
    return " ".join("%s:%s" % (w, err(fn)) for w, fn in (
        ("open", lambda: os.close(os.open(J(c, "a"), os.O_RDONLY))),
        ("stat", lambda: os.stat(J(c, "a")) and None),
        ("lstat", lambda: os.lstat(J(c, "a")) and None),
        ("through", lambda: os.stat(J(c, "a/x")) and None),
        ("chain40", lambda: os.stat(J(c, "l40")) and None),
        ("chain39", lambda: os.stat(J(c, "l39")) and None),
        ("create-via", lambda: os.close(os.open(J(c, "a"), os.O_WRONLY | os.O_CREAT)))))


@case("names and path lengths", files("d/"))
def _(c):
    out = ["255:%s" % err(lambda: write(J(c, "n" * 255))),
           "256:%s" % err(lambda: write(J(c, "n" * 256))),
           "listed:%s" % ("n" * 255 in os.listdir(c))]
    # A path of 4095 bytes resolves; one of 4096 does not.
    os.chdir(c)
    deep = "/".join(["d" * 200] * 20)
    os.makedirs(deep)
    rel = deep + "/" + "x" * (4095 - len(deep) - 1)
    out.append("path4095:%s" % err(lambda: write(rel)))
    out.append("path4096:%s" % err(lambda: write(rel + "y")))
    os.chdir("/")
    out.append("empty:%s" % err(os.stat, ""))
    out.append("slash-in-link:%s" % err(os.symlink, "a/b", J(c, "sl")))
    return " ".join(out)


# Listings while names come and go.
def getdents(fd, size=2048, whole=False):
    """The names of one getdents64 call of size bytes (whole: with their
    inode numbers and types)."""
    buf = ctypes.create_string_buffer(size)
    n = libc.syscall(217, fd, buf, size)
    if n < 0:
        raise OSError(ctypes.get_errno(), "getdents64")
    names, pos = [], 0
    while pos < n:
        reclen = struct.unpack_from("<H", buf.raw, pos + 16)[0]
        name = buf.raw[pos + 19:pos + reclen].split(b"\0")[0].decode()
        names.append((name, struct.unpack_from("<Q", buf.raw, pos)[0], buf.raw[pos + 18])
                     if whole else name)
        pos += reclen
    return names


def entries(n):
    """A directory d of n empty files e000..."""
    def setup(c):
        os.mkdir(J(c, "d"))
        for i in range(n):
            write(J(c, "d", "e%03d" % i), b"")
    return setup


@case("a listing while names come and go", entries(600))
def _(c):
    d = J(c, "d")
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    seen = getdents(fd)
    for i in range(0, 600, 3):
        n = "e%03d" % i
        if n not in seen:
            os.unlink(J(d, n))
    for i in range(300):
        write(J(d, "n%03d" % i), b"")
    while True:
        more = getdents(fd)
        if not more:
            break
        seen += more
    os.close(fd)
    stayed = set(os.listdir(d)) - {"n%03d" % i for i in range(300)}
    counts = {}
    for n in seen:
        counts[n] = counts.get(n, 0) + 1
    return "twice=%d lost=%d dots=%d first-call>0:%s" % (
        sum(1 for v in counts.values() if v > 1), len(stayed - set(seen)),
        counts.get(".", 0) + counts.get("..", 0), len(seen) > 0)


@case("a listing's offsets kept across a seek", entries(100))
def _(c):
    fd = os.open(J(c, "d"), os.O_RDONLY | os.O_DIRECTORY)
    getdents(fd, 1024)
    pos = os.lseek(fd, 0, os.SEEK_CUR)
    rest = getdents(fd, 1024)
    os.lseek(fd, 0, os.SEEK_SET)
    os.lseek(fd, pos, os.SEEK_SET)
    again = getdents(fd, 1024)
    os.close(fd)
    return "same-after-seek:%s" % (rest == again)


@case("a listing's inode numbers and types", files("f", "d/"))
def _(c):
    os.symlink("f", J(c, "l"))
    os.mkfifo(J(c, "p"))
    os.link(J(c, "f"), J(c, "h"))
    fd = os.open(c, os.O_RDONLY | os.O_DIRECTORY)
    got = getdents(fd, 4096, True)
    os.close(fd)
    def right(n, ino, t):
        st = os.lstat(J(c, n))
        return ino == st.st_ino and t in (0, stat.S_IFMT(st.st_mode) >> 12)
    wrong = [n for n, ino, t in got if n != ".." and not right(n, ino, t)]
    unknown = [n for n, _, t in got if t == 0]
    return "entries=%d wrong=%s unknown=%s" % (len(got), " ".join(sorted(wrong)) or "none",
                                               " ".join(sorted(unknown)) or "none")


# The file system's figures.
@case("statfs", files("f"))
def _(c):
    a = os.statvfs(c)
    with open(J(c, "big"), "wb") as out:
        out.write(b"\1" * (8 << 20))
        os.fsync(out.fileno())
    # The figures come from the allocation manager, a moment after the write.
    for _ in range(50):
        b = os.statvfs(c)
        if b.f_bfree < a.f_bfree:
            break
        time.sleep(0.2)
    return ("namemax=%d frsize=bsize:%s blocks>0:%s bavail<=bfree<=blocks:%s "
            "ffree<=files:%s used-grew:%s" % (
                a.f_namemax, a.f_frsize == a.f_bsize or a.f_frsize <= a.f_bsize,
                a.f_blocks > 0, a.f_bavail <= a.f_bfree <= a.f_blocks, a.f_ffree <= a.f_files,
                b.f_bfree < a.f_bfree))


# Special files.
@case("mknod of FIFOs, sockets and files", files())
def _(c):
    out = []
    for what, mode in (("fifo", stat.S_IFIFO), ("sock", stat.S_IFSOCK), ("reg", stat.S_IFREG),
                       ("chr", stat.S_IFCHR), ("zero", 0)):
        r = err(os.mknod, J(c, what), mode | 0o640, os.makedev(1, 3))
        kind = stat.filemode(os.lstat(J(c, what)).st_mode) if r == 0 else "-"
        out.append("%s=%s:%s" % (what, r, kind))
    out.append("again:%s" % err(os.mknod, J(c, "fifo"), stat.S_IFIFO | 0o600))
    out.append("fifo-nowriter:%s" % err(lambda: os.close(
        os.open(J(c, "fifo"), os.O_WRONLY | os.O_NONBLOCK))))
    out.append("fifo-pass:%s" % fifo_pass(J(c, "fifo")))
    s = socket.socket(socket.AF_UNIX)
    out.append("bind-again:%s" % err(s.bind, J(c, "sock")))
    s.close()
    return " ".join(out)


def fifo_pass(path):
    r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    w = os.open(path, os.O_WRONLY)
    os.write(w, b"through")
    got = os.read(r, 10)
    os.close(w)
    os.close(r)
    return got


@case("fallocate", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    out = ["grow=%s" % err(fallocate, fd, 0, 0, 1 << 20)]
    st = os.fstat(fd)
    out.append("size=%d blocks>=2048:%s read=%r" % (st.st_size, st.st_blocks >= 2048,
                                                      os.pread(fd, 2, 1 << 19)))
    out.append("inside=%s" % err(fallocate, fd, 0, 4096, 4096))
    out.append("punch=%s size=%d read=%r" % (
        err(fallocate, fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 8192), os.fstat(fd).st_size,
        os.pread(fd, 4, 0)))
    out.append("punch-alone=%s" % err(fallocate, fd, FALLOC_PUNCH_HOLE, 0, 4096))
    out.append("zero-len=%s neg=%s" % (err(fallocate, fd, 0, 0, 0), err(fallocate, fd, 0, -1, 10)))
    out.append("keep-size-inside=%s" % err(fallocate, fd, FALLOC_KEEP_SIZE, 0, 4096))
    os.close(fd)
    fd = os.open(J(c, "f"), os.O_RDONLY)
    out.append("read-only=%s" % err(fallocate, fd, 0, 0, 4096))
    os.close(fd)
    return " ".join(out)


# A preallocation past a small last block that is on disk (the block grows
# to a whole one first), and punches that reach past the end (the size stays).
@case("fallocate past a small last block, punches past the end", files("f"))
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    os.fsync(fd)
    os.close(fd)
    fd = os.open(J(c, "f"), os.O_RDWR)
    out = ["grow=%s size=%d" % (err(fallocate, fd, 0, 262144, 10), os.fstat(fd).st_size)]
    punch = FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE
    out.append("punch-past=%s size=%d" % (err(fallocate, fd, punch, 1 << 20, 4096),
                                          os.fstat(fd).st_size))
    out.append("punch-across=%s size=%d read=%r" % (err(fallocate, fd, punch, 4, 1 << 20),
                                                    os.fstat(fd).st_size, os.pread(fd, 6, 2)))
    os.fsync(fd)
    os.close(fd)
    return " ".join(out)


@case("locks: fcntl and flock on one file", files("f"))
def _(c):
    a = os.open(J(c, "f"), os.O_RDWR)
    b = os.open(J(c, "f"), os.O_RDWR)
    fcntl.flock(a, fcntl.LOCK_EX)
    out = "flock-other-open:%s" % err(fcntl.flock, b, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.lockf(a, fcntl.LOCK_EX)
    out += " posix-same-process:%s" % err(fcntl.lockf, b, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(a)
    os.close(b)
    return out


# Cases another node looks at: (name, setup(c), change(c), path).  The
# other node looks at the setup first (its kernel keeps what it saw), then at
# the change; the maker keeps its own view of the change to compare.
CROSS = []


def cross(name, path, setup=None):
    def add(change):
        CROSS.append((name, setup or files("f"), change, path))
        return change
    return add


@cross("size and times of a write", "f")
def _(c):
    write(J(c, "f"), b"x" * 100000, "r+b")


@cross("an append", "f")
def _(c):
    write(J(c, "f"), b"appended", "ab")


@cross("a write past 4 GiB", "f")
def _(c):
    fd = os.open(J(c, "f"), os.O_RDWR)
    os.pwrite(fd, b"far", 5 * GiB)
    os.close(fd)


@cross("a truncate down", "f")
def _(c):
    os.truncate(J(c, "f"), 7)


@cross("times given by utime", "f")
def _(c):
    os.utime(J(c, "f"), ns=(1234567890123456789, 1100000000987654321))


@cross("a chmod and chown", "f")
def _(c):
    os.chown(J(c, "f"), 2001, 2002)
    os.chmod(J(c, "f"), 0o2751)


@cross("link counts of a file", "f")
def _(c):
    os.link(J(c, "f"), J(c, "g"))
    os.link(J(c, "f"), J(c, "h"))
    os.unlink(J(c, "h"))


@cross("link counts of a directory", "d", files("d/", "d/c/"))
def _(c):
    os.makedirs(J(c, "d/a"))
    os.mkdir(J(c, "d/b"))
    os.rmdir(J(c, "d/c"))


@cross("names made and removed in a directory", "d", files("d/", "d/gone"))
def _(c):
    write(J(c, "d/new"))
    os.mkdir(J(c, "d/sub"))
    os.unlink(J(c, "d/gone"))


@cross("a name renamed", "new", files("old"))
def _(c):
    os.rename(J(c, "old"), J(c, "new"))


@cross("a name renamed away", "old", files("old"))
def _(c):
    os.rename(J(c, "old"), J(c, "new"))


@cross("a directory moved", "b/s", files("a/", "a/s/", "b/"))
def _(c):
    os.rename(J(c, "a/s"), J(c, "b/s"))


@cross("a file replaced by rename", "f", files("f", "t"))
def _(c):
    write(J(c, "t"), b"second!")
    os.rename(J(c, "t"), J(c, "f"))


@cross("a file removed and made again", "f")
def _(c):
    os.unlink(J(c, "f"))
    write(J(c, "f"), b"again")


@cross("random writes, truncates and reads", "f")
def _(c):
    scramble(J(c, "f"), 11, 500)


@cross("a hole punched", "f")
def _(c):
    write(J(c, "f"), b"y" * 65536)
    fd = os.open(J(c, "f"), os.O_RDWR)
    fallocate(fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, 32768)
    os.close(fd)


@cross("a FIFO and a socket", "p", files())
def _(c):
    os.mkfifo(J(c, "p"))
    os.mknod(J(c, "so"), stat.S_IFSOCK | 0o600)


def view(c, path):
    """What a node sees of path in c: the fields another node must agree on."""
    try:
        st = os.lstat(J(c, path))
    except OSError as e:
        return {"error": errno.errorcode[e.errno]}
    # A directory's size is its own (tmpfs counts its entries).
    v = {"mode": "%o" % st.st_mode, "nlink": st.st_nlink, "uid": st.st_uid, "gid": st.st_gid,
         "size": 0 if stat.S_ISDIR(st.st_mode) else st.st_size, "mtime": st.st_mtime_ns,
         "ctime": st.st_ctime_ns,
         "names": sorted(os.listdir(J(c, path) if stat.S_ISDIR(st.st_mode) else c))}
    if stat.S_ISREG(st.st_mode):
        with open(J(c, path), "rb") as f:
            head = f.read(8)
            v["head"] = repr(head)
            if st.st_size < (64 << 20):
                v["sha"] = hashlib.sha1(head + f.read()).hexdigest()
            v["data"] = err(os.lseek, f.fileno(), 0, SEEK_DATA)
            v["hole"] = err(os.lseek, f.fileno(), 0, SEEK_HOLE)
    return v


ALLOWED = {
    # Directory entries record only files, directories and links; other
    # kinds list as DT_UNKNOWN, which tells a reader to ask stat.
    "a listing's inode numbers and types": ("entries=7 wrong=none unknown=none",
                                            "entries=7 wrong=none unknown=p"),
    # A rename leaves the moved file's change time as it was (POSIX lets an
    # implementation mark it or not); a directory that moves to another
    # parent has its ".." entry rewritten, which is a change of its contents.
    "rename a file over a file": ("0 a=False replaced nlink=0 times:c moved:c dir:mc",
                                  "0 a=False replaced nlink=0 times:c moved:- dir:mc"),
    "rename a directory over an empty one": (
        "0 left=f d n n/x nlink=4/2 dirs:mc c moved:c",
        "0 left=f d n n/x nlink=4/2 dirs:mc c moved:-"),
    "rename a file across directories": (
        "0 left=e d n n/x d/f2 nlink=5/2 dirs:mc mc moved:c",
        "0 left=e d n n/x d/f2 nlink=5/2 dirs:mc mc moved:-"),
    "rename a directory across directories": (
        "0 nlink a/b/s=2/3/2 times a:mc b:mc s:c dotdot=True",
        "0 nlink a/b/s=2/3/2 times a:mc b:mc s:mc dotdot=True"),
    # SEEK_DATA and SEEK_HOLE answer as Linux does for a file system that
    # does not tell its holes: the whole file is data.
    "a hole between written blocks": (
        "size=4198400 sparse:True mid=b'\\x00\\x00' D@0=0 H@0=4096 D@8192=4194304 H@8192=8192 "
        "D@4194304=4194304 H@4198399=4198400 D@5242880=ENXIO",
        "size=4198400 sparse:True mid=b'\\x00\\x00' D@0=0 H@0=4198400 D@8192=8192 H@8192=4198400 "
        "D@4194304=4194304 H@4198399=4198400 D@5242880=ENXIO"),
    # This file system says a directory that is not empty is there (EEXIST,
    # which POSIX allows) where Linux's own say ENOTEMPTY.
    "rename a directory over one that is not empty": (
        "ENOTEMPTY left=f e d n n/x nlink=5/2 dirs:- - moved:-",
        "EEXIST left=f e d n n/x nlink=5/2 dirs:- - moved:-"),
}


def show(kind, name, got):
    allowed = ALLOWED.get(name)
    if allowed and got in (allowed[0], allowed[0 if kind == "tmpfs" else 1]):
        got = "as allowed"
    print("%s: %s" % (name, got))


def main():
    kind, what, top = sys.argv[1:4]
    os.umask(0o022)
    if what == "run":
        dirs = []
        for i, (name, setup, _) in enumerate(CASES):
            dirs.append(J(top, "c%02d" % i))
            os.mkdir(dirs[-1])
            setup(dirs[-1])
        time.sleep(1.1)
        for c, (name, _, op) in zip(dirs, CASES):
            show(kind, name, str(op(c)))
    elif what == "make":
        for i, (_, setup, _, _) in enumerate(CROSS):
            os.mkdir(J(top, "x%02d" % i))
            setup(J(top, "x%02d" % i))
    elif what == "change":
        made = {}
        for i, (name, _, change, path) in enumerate(CROSS):
            change(J(top, "x%02d" % i))
            made[name] = view(J(top, "x%02d" % i), path)
        with open(J(top, "made.json"), "w") as out:
            json.dump(made, out)
    elif not os.path.exists(J(top, "made.json")):
        for i, (_, _, _, path) in enumerate(CROSS):
            view(J(top, "x%02d" % i), path)     # what this node's kernel keeps
    else:
        made = json.load(open(J(top, "made.json")))
        for i, (name, _, _, path) in enumerate(CROSS):
            here, there = view(J(top, "x%02d" % i), path), made[name]
            differ = sorted(k for k in set(here) | set(there) if here.get(k) != there.get(k))
            # Holes are left out: SEEK_HOLE differs here on purpose (see ALLOWED).
            shown = {k: here[k] for k in ("mode", "nlink", "size", "head", "sha", "error")
                     if k in here}
            print("%s: %s%s" % (name, " ".join("%s=%s" % kv for kv in shown.items()),
                                " differs from the maker's: " + " ".join(
                                    "%s %s/%s" % (k, there.get(k), here.get(k)) for k in differ)
                                if differ else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
