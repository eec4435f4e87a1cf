#!/usr/bin/env python3
# The access checks, error numbers, times and set-id bits of a mount, as
# ordinary programs of several users and groups meet them: one table of
# cases, each with the error Linux gives (on tmpfs beside it) and, where
# this file system differs on purpose, the error it gives instead.
#   vfs_cases.py KIND DIR    KIND "karv" (the mount) or "tmpfs"; DIR is an
#                            empty directory of it; run as root
# Prints one line per case that differs and exits 1 when any does.
import ctypes
import errno
import fcntl
import os
import socket
import stat
import struct
import subprocess
import sys
import time

# Who runs a case: user, group and supplementary groups.
ROOT = (0, 0, [])
OWNER = (2001, 2001, [])
MEMBER = (2002, 2002, [2001])     # in the owner's group as a supplementary group
PMEMBER = (2003, 2001, [])        # in it as the primary group
OTHER = (65534, 65534, [])
G = 2001                          # the owner's group

LONG = "n" * 256
PROTECTED_LINKS = open("/proc/sys/fs/protected_hardlinks").read().strip() == "1"
LINK_REFUSED = "EPERM" if PROTECTED_LINKS else 0
TRUE = "/bin/true"

# A fixture entry: (kind, path, mode, uid, gid); kinds d directory, f file,
# x a copy of /bin/true, p FIFO, s a listening socket (kept open here).  "."
# is the case's own directory.
def d(path, mode, uid=0, gid=0):
    return ("d", path, mode, uid, gid)


def f(path, mode, uid=0, gid=0):
    return ("f", path, mode, uid, gid)


def x(path, mode, uid=0, gid=0):
    return ("x", path, mode, uid, gid)


def p(path, mode, uid=0, gid=0):
    return ("p", path, mode, uid, gid)


def s(path, mode, uid=0, gid=0):
    return ("s", path, mode, uid, gid)


# An ACL entry given to path by setfacl -m (spec "d:..." for a default
# entry); mode, uid and gid stay as they are.
def acl(path, spec):
    return ("a", path, spec, 0, 0)


# An extended attribute given to path by setxattr (as root).
def xattr(path, name, value):
    return ("e", path, (name, value), 0, 0)


OPEN_DIR = d(".", 0o777)
LISTENERS = []


def make(base, fixture):
    for kind, path, mode, uid, gid in fixture:
        full = os.path.join(base, path)
        if kind == "a":
            subprocess.run(["setfacl", "-m", mode, full], check=True)
            continue
        if kind == "e":
            os.setxattr(full, mode[0], mode[1])
            continue
        if kind == "d":
            if path != ".":
                os.mkdir(full)
        elif kind == "f":
            with open(full, "wb") as out:
                out.write(b"0123456789")
        elif kind == "x":
            with open(TRUE, "rb") as src, open(full, "wb") as out:
                out.write(src.read())
        elif kind == "p":
            os.mkfifo(full)
        elif kind == "s":
            LISTENERS.append(socket.socket(socket.AF_UNIX))
            LISTENERS[-1].bind(full)
            LISTENERS[-1].listen(1)
        os.chown(full, uid, gid)
        os.chmod(full, mode)
    # Old times, so that a change the case makes shows.
    for kind, path, *_ in fixture:
        if kind == "f":
            os.utime(os.path.join(base, path), (1000000000, 1000000000))


def write_to(path, flags=os.O_WRONLY):
    fd = os.open(path, flags)
    try:
        os.write(fd, b"x")
    finally:
        os.close(fd)


def open_close(path, flags, mode=0o777):
    os.close(os.open(path, flags, mode))


def ftruncate(path, size, flags=os.O_WRONLY):
    fd = os.open(path, flags)
    try:
        os.ftruncate(fd, size)
    finally:
        os.close(fd)


def punch(path):
    subprocess.run(["fallocate", "-p", "-o", "2", "-l", "4", path], check=True,
                   stderr=subprocess.DEVNULL)


def allocate(path, mode, offset, length, flags=os.O_WRONLY):
    """fallocate(2) of a range of path, opened with flags."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    fd = os.open(path, flags)
    try:
        if libc.fallocate(fd, mode, offset, length) != 0:
            raise OSError(ctypes.get_errno(), "fallocate")
    finally:
        os.close(fd)


def lock_held_elsewhere(path):
    """A non-blocking write lock on a range another process holds."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        fd = os.open(path, os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        os.write(w, b"x")
        time.sleep(30)
        os._exit(0)
    fd = -1
    try:
        os.read(r, 1)
        fd = os.open(path, os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        if fd >= 0:
            os.close(fd)


def connect(path):
    with socket.socket(socket.AF_UNIX) as c:
        c.connect(path)


def posix_acl(*entries):
    """Linux's attribute form of an ACL: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in entries)


USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER_E = 1, 2, 4, 8, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def set_acl(path, value, name="system.posix_acl_access"):
    os.setxattr(path, name, value)


def acl_has(path, entry):
    def check(base, before):
        out = subprocess.run(["getfacl", "-cn", os.path.join(base, path)], capture_output=True,
                             text=True).stdout.split()
        return None if entry in out else "%s has no %s: %s" % (path, entry, " ".join(out))
    return check


def access(path, how):
    if not os.access(path, how):
        raise PermissionError(errno.EACCES, "access refused")


def run(path):
    subprocess.run([path], check=True)


# Checks made as root after the case's operation: None when it holds.
def stat_is(path, field, want):
    def check(base, before):
        st = os.lstat(os.path.join(base, path))
        got = stat.S_IMODE(st.st_mode) if field == "mode" else int(getattr(st, "st_" + field))
        show = "%o" if field == "mode" else "%d"
        return None if got == want else ("%s " + show + ", not " + show) % (field, got, want)
    return check


def xattr_is(path, name, want):
    def check(base, _):
        try:
            got = os.getxattr(os.path.join(base, path), name)
        except OSError as e:
            got = errno.errorcode[e.errno]
        return None if got == want else "%s is %r, not %r" % (name, got, want)
    return check


def mode_is(path, want):
    return stat_is(path, "mode", want)


def mode_alone_is(path, want):
    """The mode as a program that asks for it alone sees it (statx with
    STATX_MODE only, as stat -c %a asks): what an exec would honour."""
    def check(base, _):
        got = subprocess.run(["stat", "-c", "%a", os.path.join(base, path)], check=True,
                             capture_output=True, text=True).stdout.strip()
        return None if int(got, 8) == want else "mode alone %s, not %o" % (got, want)
    return check


def size_is(path, want):
    return stat_is(path, "size", want)


def mtime_is(path, want):
    return stat_is(path, "mtime", want)


def all_of(*checks):
    def check(base, before):
        return next((p for p in (c(base, before) for c in checks) if p is not None), None)
    return check


def times_moved(path):
    def check(base, before):
        st = os.lstat(os.path.join(base, path))
        b = before[path]
        if st.st_mtime_ns <= b.st_mtime_ns or st.st_ctime_ns <= b.st_ctime_ns:
            return "mtime %d ctime %d stayed at or before %d %d" % (
                st.st_mtime, st.st_ctime, b.st_mtime, b.st_ctime)
        return None
    return check


def exists(path, want=True):
    def check(base, before):
        got = os.path.lexists(os.path.join(base, path))
        return None if got == want else ("%s is missing" if want else "%s is there") % path
    return check


# (name, fixture, who, operation on the case directory c, Linux's error,
#  check, the error here where it differs from Linux on purpose)
CASES = []


def case(name, fixture, who, op, linux, check=None, here=None, here_check=None):
    CASES.append((name, fixture, who, op, linux, check, linux if here is None else here,
                  check if here_check is None else here_check))


J = os.path.join

# truncate(2) by path needs write permission on the file.
for who, mode, uid, gid, want in [
        (OTHER, 0o644, 0, 0, "EACCES"), (OTHER, 0o666, 0, 0, 0),
        (OTHER, 0o600, 0, 0, "EACCES"), (OWNER, 0o444, 2001, G, "EACCES"),
        (MEMBER, 0o464, 2001, G, 0), (PMEMBER, 0o464, 2001, G, 0),
        (OWNER, 0o464, 2001, G, "EACCES"), (MEMBER, 0o646, 2001, G, "EACCES"),
        (ROOT, 0o000, 2001, G, 0)]:
    case("truncate %o by %d" % (mode, who[0]), [OPEN_DIR, f("f", mode, uid, gid)], who,
         lambda c: os.truncate(J(c, "f"), 2), want, size_is("f", 10 if want else 2))
case("truncate a directory", [OPEN_DIR, d("s", 0o777)], OTHER,
     lambda c: os.truncate(J(c, "s"), 0), "EISDIR")
case("truncate under a directory without search", [OPEN_DIR, d("s", 0o766), f("s/f", 0o666)],
     OTHER, lambda c: os.truncate(J(c, "s/f"), 0), "EACCES", size_is("s/f", 10))
case("O_TRUNC without write", [OPEN_DIR, f("f", 0o644)], OTHER,
     lambda c: open_close(J(c, "f"), os.O_RDONLY | os.O_TRUNC), "EACCES", size_is("f", 10))
case("O_TRUNC of a read open by a writer", [OPEN_DIR, f("f", 0o4666, 2001, G)], OTHER,
     lambda c: open_close(J(c, "f"), os.O_RDONLY | os.O_TRUNC), 0,
     all_of(size_is("f", 0), mode_is("f", 0o666)))
case("O_WRONLY|O_TRUNC without write", [OPEN_DIR, f("f", 0o644)], OTHER,
     lambda c: open_close(J(c, "f"), os.O_WRONLY | os.O_TRUNC), "EACCES", size_is("f", 10))
case("ftruncate of a read-only open", [OPEN_DIR, f("f", 0o666)], OTHER,
     lambda c: ftruncate(J(c, "f"), 0, os.O_RDONLY), "EINVAL", size_is("f", 10))
case("ftruncate of a write open", [OPEN_DIR, f("f", 0o666)], OTHER,
     lambda c: ftruncate(J(c, "f"), 3), 0, size_is("f", 3))

# Reads, writes and opens against the mode.
for who, flags, mode, want in [
        (OTHER, os.O_RDONLY, 0o640, "EACCES"), (OTHER, os.O_WRONLY, 0o644, "EACCES"),
        (OTHER, os.O_RDWR, 0o644, "EACCES"), (OTHER, os.O_RDONLY, 0o604, 0),
        (MEMBER, os.O_RDONLY, 0o604, "EACCES"), (MEMBER, os.O_RDWR, 0o660, 0),
        (PMEMBER, os.O_WRONLY, 0o620, 0), (OWNER, os.O_RDONLY, 0o077, "EACCES"),
        (ROOT, os.O_RDWR, 0o000, 0)]:
    case("open %o for %d by %d" % (mode, flags, who[0]), [OPEN_DIR, f("f", mode, 2001, G)],
         who, lambda c, fl=flags: open_close(J(c, "f"), fl), want)
case("open under a directory without search", [OPEN_DIR, d("s", 0o776), f("s/f", 0o666)],
     OTHER, lambda c: open_close(J(c, "s/f"), os.O_RDONLY), "EACCES")
case("list a directory without read", [OPEN_DIR, d("s", 0o773)], OTHER,
     lambda c: os.listdir(J(c, "s")), "EACCES")
case("list a directory with read", [OPEN_DIR, d("s", 0o775)], OTHER,
     lambda c: os.listdir(J(c, "s")), 0)
case("access(W_OK) without write", [OPEN_DIR, f("f", 0o644)], OTHER,
     lambda c: access(J(c, "f"), os.W_OK), "EACCES")
case("access(X_OK) by root of a file no one runs", [OPEN_DIR, f("f", 0o666)], ROOT,
     lambda c: access(J(c, "f"), os.X_OK), "EACCES")
case("access(X_OK) by root of a file its group runs", [OPEN_DIR, f("f", 0o610)], ROOT,
     lambda c: access(J(c, "f"), os.X_OK), 0)
case("chdir without search", [OPEN_DIR, d("s", 0o776)], OTHER,
     lambda c: os.chdir(J(c, "s")), "EACCES")

# A member of a directory's group changes names in it as the group bits say.
GROUP_DIR = d(".", 0o770, 2001, G)
for who, want in [(MEMBER, 0), (PMEMBER, 0), (OTHER, "EACCES"), (OWNER, 0)]:
    case("create in a 0770 directory by %d" % who[0], [GROUP_DIR], who,
         lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT), want,
         exists("new", want == 0))
case("mkdir in a 0770 directory by a member", [GROUP_DIR], MEMBER,
     lambda c: os.mkdir(J(c, "sub")), 0, exists("sub"))
case("mkfifo in a 0770 directory by a member", [GROUP_DIR], PMEMBER,
     lambda c: os.mkfifo(J(c, "fifo")), 0, exists("fifo"))
case("symlink in a 0770 directory by a member", [GROUP_DIR], MEMBER,
     lambda c: os.symlink("target", J(c, "sl")), 0, exists("sl"))
case("unlink in a 0770 directory by a member", [GROUP_DIR, f("f", 0o600, 2001, G)], MEMBER,
     lambda c: os.unlink(J(c, "f")), 0, exists("f", False))
case("rmdir in a 0770 directory by a member", [GROUP_DIR, d("s", 0o700, 2001, G)], PMEMBER,
     lambda c: os.rmdir(J(c, "s")), 0, exists("s", False))
case("rename in a 0770 directory by a member", [GROUP_DIR, f("f", 0o600, 2001, G)], MEMBER,
     lambda c: os.rename(J(c, "f"), J(c, "g")), 0, exists("g"))
case("link in a 0770 directory by a member", [GROUP_DIR, f("f", 0o666, 2001, G)], MEMBER,
     lambda c: os.link(J(c, "f"), J(c, "g")), 0, exists("g"))
case("create in a 0777 directory by a member", [d(".", 0o777, 2001, G)], MEMBER,
     lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT), 0)
for mode in (0o750, 0o707):
    case("create in a %o directory by a member" % mode, [d(".", mode, 2001, G)], MEMBER,
         lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT), "EACCES",
         exists("new", False))
case("create in a set-group-id directory", [d(".", 0o2777, 2001, G)], OTHER,
     lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT), 0, stat_is("new", "gid", G))
case("mkdir in a set-group-id directory", [d(".", 0o2777, 2001, G)], OTHER,
     lambda c: os.mkdir(J(c, "sub")), 0, mode_is("sub", 0o2755))
case("create in a 0707 directory by another", [d(".", 0o707, 2001, G)], OTHER,
     lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT), 0)
case("unlink in a 0755 directory by another", [d(".", 0o755), f("f", 0o666)], OTHER,
     lambda c: os.unlink(J(c, "f")), "EACCES", exists("f"))
case("unlink another's file in a sticky directory", [d(".", 0o1777), f("f", 0o666)], OTHER,
     lambda c: os.unlink(J(c, "f")), "EPERM", exists("f"))
case("unlink an own file in a sticky directory", [d(".", 0o1777), f("f", 0o600, 65534, 65534)],
     OTHER, lambda c: os.unlink(J(c, "f")), 0)
# In a directory of one's own, a file that is there is still opened as its
# own mode and group say, and a new file keeps its set-group-id bit as
# membership of its group says.
case("create of a group's file in one's own directory by a member",
     [d(".", 0o755, 2002, 2002), f("f", 0o660, 2001, G)], MEMBER,
     lambda c: write_to(J(c, "f"), os.O_WRONLY | os.O_CREAT), 0)
case("create of another's file in one's own directory", [d(".", 0o755, 2001, G),
     f("f", 0o640, 2002, 2002)], OWNER,
     lambda c: write_to(J(c, "f"), os.O_WRONLY | os.O_CREAT), "EACCES")
case("create with set-group-id in one's own set-group-id directory by a member",
     [d(".", 0o2775, 2002, G)], MEMBER,
     lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT, 0o2775), 0,
     mode_is("new", 0o2755))
case("create with set-group-id in one's own set-group-id directory by another",
     [d(".", 0o2777, 65534, G)], OTHER,
     lambda c: open_close(J(c, "new"), os.O_WRONLY | os.O_CREAT, 0o2775), 0,
     mode_is("new", 0o755))

# FIFOs open and sockets connect as their mode and ACL say, for the owner,
# the group (as a supplementary and as the primary group), the others and
# root.  The kernel hands neither open to the file system: its own checks
# of the mount's modes are the ones that count.
RD_NB, RW = os.O_RDONLY | os.O_NONBLOCK, os.O_RDWR
for who, mode, flags, want in [
        (OWNER, 0o600, RW, 0), (OWNER, 0o400, RD_NB, 0), (OWNER, 0o400, RW, "EACCES"),
        (OWNER, 0o077, RD_NB, "EACCES"), (MEMBER, 0o060, RW, 0), (MEMBER, 0o606, RW, "EACCES"),
        (PMEMBER, 0o040, RD_NB, 0), (PMEMBER, 0o020, RD_NB, "EACCES"), (OTHER, 0o006, RW, 0),
        (OTHER, 0o004, RW, "EACCES"), (OTHER, 0o660, RD_NB, "EACCES"), (ROOT, 0o000, RW, 0)]:
    case("open a %o FIFO for %d by %d" % (mode, flags, who[0]),
         [OPEN_DIR, p("ff", mode, 2001, G)], who,
         lambda c, fl=flags: open_close(J(c, "ff"), fl), want)
for who, mode, want in [
        (OWNER, 0o200, 0), (OWNER, 0o577, "EACCES"), (MEMBER, 0o020, 0),
        (MEMBER, 0o707, "EACCES"), (PMEMBER, 0o020, 0), (PMEMBER, 0o202, "EACCES"),
        (OTHER, 0o002, 0), (OTHER, 0o775, "EACCES"), (ROOT, 0o000, 0)]:
    case("connect to a %o socket by %d" % (mode, who[0]), [OPEN_DIR, s("so", mode, 2001, G)],
         who, lambda c: connect(J(c, "so")), want)
for what, entries, want in [
        ("a named user's entry", ["u:65534:rw"], 0),
        ("a named user's entry under the mask", ["u:65534:rw", "m::r"], "EACCES"),
        ("a named group's entry", ["g:65534:rw"], 0),
        ("a named user's empty entry", ["u:65534:-", "g::r"], "EACCES")]:
    # The mode alone says the opposite of the ACL.
    mode = 0o600 if want == 0 else 0o606
    case("open a %o FIFO with %s" % (mode, what),
         [OPEN_DIR, p("ff", mode, 2001, G)] + [acl("ff", e) for e in entries], OTHER,
         lambda c: open_close(J(c, "ff"), RW), want)
    case("connect to a %o socket with %s" % (mode, what),
         [OPEN_DIR, s("so", mode, 2001, G)] + [acl("so", e) for e in entries], OTHER,
         lambda c: connect(J(c, "so")), want)

# A directory that moves to another parent changes its "..": it needs write
# permission on itself; within its parent it does not.
MOVE = [OPEN_DIR, d("a", 0o777), d("b", 0o777), d("a/d", 0o755), f("a/f", 0o644)]
case("move a directory to another parent", MOVE, OTHER,
     lambda c: os.rename(J(c, "a/d"), J(c, "b/d")), "EACCES", exists("a/d"))
case("rename a directory in its parent", MOVE, OTHER,
     lambda c: os.rename(J(c, "a/d"), J(c, "a/e")), 0, exists("a/e"))
case("move a file to another parent", MOVE, OTHER,
     lambda c: os.rename(J(c, "a/f"), J(c, "b/f")), 0, exists("b/f"))
case("move an own 0555 directory", [OPEN_DIR, d("a", 0o777), d("b", 0o777),
                                    d("a/d", 0o555, 65534, 65534)], OTHER,
     lambda c: os.rename(J(c, "a/d"), J(c, "b/d")), "EACCES")
case("move a directory as root", MOVE, ROOT,
     lambda c: os.rename(J(c, "a/d"), J(c, "b/d")), 0, exists("b/d"))
case("move a directory out of a 0755 parent", [OPEN_DIR, d("a", 0o755), d("b", 0o777),
                                               d("a/d", 0o777)], OTHER,
     lambda c: os.rename(J(c, "a/d"), J(c, "b/d")), "EACCES")
case("move another's file out of a sticky directory", [OPEN_DIR, d("a", 0o1777), d("b", 0o777),
                                                       f("a/f", 0o666)], OTHER,
     lambda c: os.rename(J(c, "a/f"), J(c, "b/f")), "EPERM", exists("a/f"))

# Exec needs the execute bit of the caller's class (and no read).
for who, mode, want in [(OTHER, 0o744, "EACCES"), (OTHER, 0o755, 0), (OTHER, 0o711, 0),
                        (OWNER, 0o644, "EACCES"), (OWNER, 0o677, "EACCES"),
                        (MEMBER, 0o714, 0), (PMEMBER, 0o704, "EACCES"), (ROOT, 0o744, 0)]:
    case("exec %o by %d" % (mode, who[0]), [OPEN_DIR, x("t", mode, 2001, G)], who,
         lambda c: run(J(c, "t")), want)

# Hard links (fs.protected_hardlinks): to a regular file the caller owns,
# or may read and write, without set-id bits that matter.
for who, kind, mode, uid, want in [
        (OTHER, f, 0o600, 0, LINK_REFUSED), (OTHER, f, 0o644, 0, LINK_REFUSED),
        (OTHER, f, 0o666, 0, 0), (OTHER, f, 0o4777, 0, LINK_REFUSED),
        (OTHER, f, 0o2777, 0, LINK_REFUSED), (OTHER, f, 0o2767, 0, 0),
        (OTHER, p, 0o666, 0, LINK_REFUSED), (OTHER, f, 0o000, 65534, 0),
        (ROOT, f, 0o000, 2001, 0), (MEMBER, f, 0o660, 2001, 0)]:
    case("link to %s %o of %d by %d" % (kind.__name__, mode, uid, who[0]),
         [OPEN_DIR, kind("f", mode, uid, G if uid == 2001 else uid)], who,
         lambda c: os.link(J(c, "f"), J(c, "g")), want, exists("g", want == 0))

# Set-id bits go on a write or a truncation by anyone but root: the
# set-group-id bit with group execute, or when the writer is not in the
# group.
for who, mode, op, after in [
        (OTHER, 0o6777, "write", 0o777), (OWNER, 0o4755, "write", 0o755),
        (ROOT, 0o6777, "write", 0o6777), (OTHER, 0o6777, "truncate", 0o777),
        (OTHER, 0o6777, "ftruncate", 0o777), (OTHER, 0o6777, "O_TRUNC", 0o777),
        (OTHER, 0o2767, "write", 0o767), (MEMBER, 0o2767, "write", 0o2767),
        (MEMBER, 0o2777, "write", 0o777), (OTHER, 0o1777, "write", 0o1777),
        (OTHER, 0o4777, "stat and write", 0o777)]:
    uid = 2001
    # "stat and write": the mode was seen (and kept by the kernel) before.
    ops = {"write": lambda c: write_to(J(c, "f")),
           "stat and write": lambda c: (os.stat(J(c, "f")), write_to(J(c, "f"))),
           "truncate": lambda c: os.truncate(J(c, "f"), 1),
           "ftruncate": lambda c: ftruncate(J(c, "f"), 1),
           "O_TRUNC": lambda c: open_close(J(c, "f"), os.O_WRONLY | os.O_TRUNC)}
    case("%s of %o by %d" % (op, mode, who[0]), [OPEN_DIR, f("f", mode, uid, G)], who,
         ops[op], 0, all_of(mode_alone_is("f", after), mode_is("f", after)))

# A file capability goes on a write or a truncation by anyone, root too.
CAPABILITY = struct.pack("<5I", 0x02000000, 1 << 10, 0, 0, 0)   # cap_net_bind_service
for who, op in [(OTHER, "write"), (ROOT, "write"), (OTHER, "truncate"), (OWNER, "ftruncate")]:
    ops = {"write": lambda c: write_to(J(c, "f")),
           "truncate": lambda c: os.truncate(J(c, "f"), 1),
           "ftruncate": lambda c: ftruncate(J(c, "f"), 1)}
    case("%s of a file with a capability by %d" % (op, who[0]),
         [OPEN_DIR, f("f", 0o666, 2001, G), xattr("f", "security.capability", CAPABILITY)], who,
         ops[op], 0, all_of(xattr_is("f", "security.capability", "ENODATA"), mode_is("f", 0o666)))
# The kernel removes it before a truncation in the caller's name, but a
# program's own removal needs the capability to set capabilities.
CAPPED = [OPEN_DIR, f("f", 0o666, 2001, G), xattr("f", "security.capability", CAPABILITY)]
case("remove a capability by a writer", CAPPED, OTHER,
     lambda c: os.removexattr(J(c, "f"), "security.capability"), "EPERM",
     xattr_is("f", "security.capability", CAPABILITY))
case("remove a capability by one who may not write", [OPEN_DIR, f("f", 0o644, 2001, G),
     xattr("f", "security.capability", CAPABILITY)], OTHER,
     lambda c: os.removexattr(J(c, "f"), "security.capability"), "EPERM",
     xattr_is("f", "security.capability", CAPABILITY))
case("read of a file with a capability", [OPEN_DIR, f("f", 0o666, 2001, G),
     xattr("f", "security.capability", CAPABILITY)], OTHER, lambda c: open(J(c, "f")).read(), 0,
     xattr_is("f", "security.capability", CAPABILITY))

# Preallocation: by a writer, raising the size or keeping it; as a write,
# it takes the set-id bits.  A range kept past the size is not served here
# (the preallocation covers its range with the size).
KEEP_SIZE, ZERO_RANGE = 0x01, 0x10
for who, mode, fmode, offset, length, want, check, here in [
        (OTHER, 0, 0o666, 8192, 4096, 0, size_is("f", 8192 + 4096), None),
        (OTHER, KEEP_SIZE, 0o666, 0, 10, 0, size_is("f", 10), None),
        (OTHER, 0, 0o6777, 0, 4096, 0, mode_is("f", 0o777), None),
        (OWNER, KEEP_SIZE, 0o666, 8192, 4096, 0, size_is("f", 10), "ENOTSUP"),
        (OTHER, ZERO_RANGE, 0o666, 0, 4096, "ENOTSUP", size_is("f", 10), None)]:
    case("fallocate mode %d of %d at %d of %o by %d" % (mode, length, offset, fmode, who[0]),
         [OPEN_DIR, f("f", fmode, 2001, G)], who,
         lambda c, m=mode, o=offset, n=length: allocate(J(c, "f"), m, o, n), want, check, here)
case("fallocate of a read-only open", [OPEN_DIR, f("f", 0o666, 2001, G)], OTHER,
     lambda c: allocate(J(c, "f"), 0, 0, 4096, os.O_RDONLY), "EBADF", size_is("f", 10))

# A hole punch changes the file as a write does.
case("hole punch of 6777 by 65534", [OPEN_DIR, f("f", 0o6777, 2001, G)], OTHER,
     lambda c: punch(J(c, "f")), 0, all_of(mode_is("f", 0o777), times_moved("f")))
case("chmod dropping set-id bits by a writer who is not the owner",
     [OPEN_DIR, f("f", 0o6666, 2001, G)], OTHER, lambda c: os.chmod(J(c, "f"), 0o666), "EPERM",
     mode_is("f", 0o6666))

# Truncations change mtime and ctime, to any size.
for op, fn in [("truncate", lambda c: os.truncate(J(c, "f"), 4)),
               ("truncate to the same size", lambda c: os.truncate(J(c, "f"), 10)),
               ("truncate to grow", lambda c: os.truncate(J(c, "f"), 5000)),
               ("ftruncate", lambda c: ftruncate(J(c, "f"), 0)),
               ("O_TRUNC", lambda c: open_close(J(c, "f"), os.O_WRONLY | os.O_TRUNC)),
               ("write", lambda c: write_to(J(c, "f")))]:
    case("times of %s" % op, [OPEN_DIR, f("f", 0o666, 2001, G)], OTHER, fn, 0, times_moved("f"))

# Times: the owner sets any time, others with write permission only now;
# the attribute record holds 32-bit seconds, so a time it cannot hold is
# refused.
TIMES = [OPEN_DIR, f("f", 0o666, 2001, G)]
case("utime now by a writer", TIMES, OTHER, lambda c: os.utime(J(c, "f")), 0, times_moved("f"))
case("utime now without write", [OPEN_DIR, f("f", 0o644, 2001, G)], OTHER,
     lambda c: os.utime(J(c, "f")), "EACCES")
case("utime given by a writer", TIMES, OTHER, lambda c: os.utime(J(c, "f"), (5, 5)), "EPERM")
case("utime given by the owner", TIMES, OWNER, lambda c: os.utime(J(c, "f"), (5, 5)), 0,
     mtime_is("f", 5))
case("utime of the last second of 32 bits", TIMES, OWNER,
     lambda c: os.utime(J(c, "f"), (2**32 - 1, 2**32 - 1)), 0, mtime_is("f", 2**32 - 1))
case("utime of 2^32 s", TIMES, OWNER, lambda c: os.utime(J(c, "f"), (2**32, 2**32)), 0,
     here="EOVERFLOW")
case("utime of 2^32 s by a writer", TIMES, OTHER, lambda c: os.utime(J(c, "f"), (2**32, 2**32)),
     "EPERM")
case("utime of a mtime of 2^33 s", TIMES, OWNER,
     lambda c: os.utime(J(c, "f"), ns=(0, 2**33 * 10**9)), 0, here="EOVERFLOW")
case("utime before 1970", TIMES, OWNER, lambda c: os.utime(J(c, "f"), (-1, -1)), 0,
     here="EOVERFLOW")

# Owner, group and mode changes.
OWNED = [OPEN_DIR, f("f", 0o644, 2001, G)]
case("chown to another by the owner", OWNED, OWNER, lambda c: os.chown(J(c, "f"), 2002, -1),
     "EPERM")
case("chgrp to a group of the owner's", [OPEN_DIR, f("f", 0o644, 2002, 2002)], MEMBER,
     lambda c: os.chown(J(c, "f"), -1, G), 0)
case("chgrp to a group not the owner's", OWNED, OWNER, lambda c: os.chown(J(c, "f"), -1, 2002),
     "EPERM")
case("chown by root", OWNED, ROOT, lambda c: os.chown(J(c, "f"), 2002, 2002), 0)
case("chown by root of a set-id file", [OPEN_DIR, f("f", 0o6755, 2001, G)], ROOT,
     lambda c: os.chown(J(c, "f"), 2002, 2002), 0, mode_is("f", 0o755))
case("chgrp by its owner of a set-id file", [OPEN_DIR, f("f", 0o6755, 2002, 2002)], MEMBER,
     lambda c: os.chown(J(c, "f"), -1, G), 0, mode_is("f", 0o755))
case("chmod by another", OWNED, OTHER, lambda c: os.chmod(J(c, "f"), 0o777), "EPERM")
case("chmod by the owner", OWNED, OWNER, lambda c: os.chmod(J(c, "f"), 0o4750), 0,
     mode_is("f", 0o4750))
case("chmod g+s by a member of the group", [OPEN_DIR, f("f", 0o644, 2002, G)], MEMBER,
     lambda c: os.chmod(J(c, "f"), 0o2755), 0, mode_is("f", 0o2755))
case("chmod g+s by one not in the group", [OPEN_DIR, f("f", 0o644, 65534, G)], OTHER,
     lambda c: os.chmod(J(c, "f"), 0o2755), 0, mode_is("f", 0o755))
# The sticky bit of a file goes when its owner sets it.
case("chmod +t of a file by its owner", OWNED, OWNER, lambda c: os.chmod(J(c, "f"), 0o1644), 0,
     mode_is("f", 0o1644), here_check=mode_is("f", 0o644))

# Error numbers of names and link targets that are too long.
case("create a 255-byte name", [OPEN_DIR], OTHER,
     lambda c: open_close(J(c, "n" * 255), os.O_WRONLY | os.O_CREAT), 0)
for what, fn in [
        ("stat", lambda c: os.stat(J(c, LONG))),
        ("create", lambda c: open_close(J(c, LONG), os.O_WRONLY | os.O_CREAT)),
        ("mkdir", lambda c: os.mkdir(J(c, LONG))),
        ("mkfifo", lambda c: os.mkfifo(J(c, LONG))),
        ("symlink", lambda c: os.symlink("t", J(c, LONG))),
        ("link", lambda c: os.link(J(c, "f"), J(c, LONG))),
        ("rename", lambda c: os.rename(J(c, "f"), J(c, LONG))),
        ("unlink", lambda c: os.unlink(J(c, LONG))),
        ("rmdir", lambda c: os.rmdir(J(c, LONG)))]:
    case("%s of a 256-byte name" % what, [OPEN_DIR, f("f", 0o666, 65534, 65534)], OTHER, fn,
         "ENAMETOOLONG")
case("symlink to a 1023-byte target", [OPEN_DIR], OTHER,
     lambda c: os.symlink("t" * 1023, J(c, "sl")), 0)
case("symlink to a 1024-byte target", [OPEN_DIR], OTHER,
     lambda c: os.symlink("t" * 1024, J(c, "sl")), 0, here="ENAMETOOLONG")


# Error numbers of namespace changes that fail for what the names are.
NAMES = [OPEN_DIR, d("a", 0o777), d("a/s", 0o777), d("b", 0o777), f("b/x", 0o666), f("f", 0o666),
         d("e", 0o777)]
for what, fn, want in [
        ("mkdir of a name that is there", lambda c: os.mkdir(J(c, "f")), "EEXIST"),
        ("exclusive create of a name that is there",
         lambda c: open_close(J(c, "f"), os.O_WRONLY | os.O_CREAT | os.O_EXCL), "EEXIST"),
        ("create under a file", lambda c: open_close(J(c, "f/x"), os.O_WRONLY | os.O_CREAT),
         "ENOTDIR"),
        ("unlink of a directory", lambda c: os.unlink(J(c, "a")), "EISDIR"),
        ("rmdir of a file", lambda c: os.rmdir(J(c, "f")), "ENOTDIR"),
        ("rmdir of a missing name", lambda c: os.rmdir(J(c, "none")), "ENOENT"),
        ("link to a directory", lambda c: os.link(J(c, "a"), J(c, "l")), "EPERM"),
        ("readlink of a file", lambda c: os.readlink(J(c, "f")), "EINVAL"),
        ("rename of a directory into itself", lambda c: os.rename(J(c, "a"), J(c, "a/s/t")),
         "EINVAL"),
        ("rename of a file over a directory", lambda c: os.rename(J(c, "f"), J(c, "e")), "EISDIR"),
        ("rename of a directory over a file", lambda c: os.rename(J(c, "e"), J(c, "f")),
         "ENOTDIR"),
        ("rename of a directory over an empty one", lambda c: os.rename(J(c, "e"), J(c, "a/s")),
         0)]:
    case(what, NAMES, OTHER, fn, want)
case("a lock another process holds", [OPEN_DIR, f("f", 0o666)], OTHER,
     lambda c: lock_held_elsewhere(J(c, "f")), "EAGAIN")
# A directory that is not empty is "there" (EEXIST, which POSIX allows)
# where Linux's own file systems say ENOTEMPTY.
case("rmdir of a directory that is not empty", NAMES, OTHER, lambda c: os.rmdir(J(c, "b")),
     "ENOTEMPTY", here="EEXIST")
case("rename of a directory over one that is not empty", NAMES, OTHER,
     lambda c: os.rename(J(c, "e"), J(c, "b")), "ENOTEMPTY", here="EEXIST")

# Access control lists: named users and groups, the mask over them, the
# other entry, and default ACLs that new files inherit.
NAMED = [OPEN_DIR, f("f", 0o600, 2001, G), acl("f", "u:2002:r"), acl("f", "g:2003:rw")]
for what, who, flags, want in [
        ("a named user reads", MEMBER, os.O_RDONLY, 0),
        ("a named user writes beyond its entry", MEMBER, os.O_WRONLY, "EACCES"),
        ("a named group writes", (2004, 2004, [2003]), os.O_WRONLY, 0),
        ("the owning group, without an entry of its own", PMEMBER, os.O_RDONLY, "EACCES"),
        ("other, beside named entries", OTHER, os.O_RDONLY, "EACCES"),
        ("the owner, beside named entries", OWNER, os.O_RDWR, 0)]:
    case("ACL: " + what, NAMED, who, lambda c, fl=flags: open_close(J(c, "f"), fl), want)
case("ACL: the mask narrows a named user",
     [OPEN_DIR, f("f", 0o600, 2001, G), acl("f", "u:2002:rw"), acl("f", "m::r")], MEMBER,
     lambda c: open_close(J(c, "f"), os.O_WRONLY), "EACCES")
case("ACL: other reads where its entry allows",
     [OPEN_DIR, f("f", 0o604, 2001, G), acl("f", "u:2002:-")], OTHER,
     lambda c: open_close(J(c, "f"), os.O_RDONLY), 0)
case("ACL: a named user's empty entry refuses what other may",
     [OPEN_DIR, f("f", 0o604, 2001, G), acl("f", "u:2002:-")], MEMBER,
     lambda c: open_close(J(c, "f"), os.O_RDONLY), "EACCES")
case("ACL: a named user searches a directory",
     [OPEN_DIR, d("d", 0o700, 2001, G), f("d/f", 0o644), acl("d", "u:2002:x")], MEMBER,
     lambda c: os.stat(J(c, "d/f")), 0)
INHERIT = [OPEN_DIR, d("d", 0o777, 2001, G), acl("d", "d:u:2002:rw"), f("d/f", 0o660, 2001, G)]
case("ACL: a file made in a directory with a default ACL takes it", INHERIT, MEMBER,
     lambda c: write_to(J(c, "d/f")), 0)
case("ACL: a new file inherits the default ACL", INHERIT, OTHER,
     lambda c: open_close(J(c, "d/n"), os.O_WRONLY | os.O_CREAT), 0, acl_has("d/n", "user:2002:rw-"))
case("ACL: a new directory inherits it as its default ACL too", INHERIT, OTHER,
     lambda c: os.mkdir(J(c, "d/e")), 0, acl_has("d/e", "default:user:2002:rw-"))
case("ACL: set by the owner", OWNED, OWNER,
     lambda c: set_acl(J(c, "f"), posix_acl((USER_OBJ, 6, NO_ID), (USER, 4, 2002),
                                            (GROUP_OBJ, 4, NO_ID), (MASK, 4, NO_ID),
                                            (OTHER_E, 0, NO_ID))), 0, acl_has("f", "user:2002:r--"))
case("ACL: set by another", OWNED, OTHER,
     lambda c: set_acl(J(c, "f"), posix_acl((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 4, NO_ID),
                                            (OTHER_E, 7, NO_ID))), "EPERM")
for what, value in [
        ("a named user without a mask", posix_acl((USER_OBJ, 6, NO_ID), (USER, 4, 2002),
                                                 (GROUP_OBJ, 4, NO_ID), (OTHER_E, 0, NO_ID))),
        ("no other entry", posix_acl((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 4, NO_ID))),
        ("a cut entry", posix_acl((USER_OBJ, 6, NO_ID))[:-2])]:
    case("ACL: set with " + what, OWNED, OWNER, lambda c, v=value: set_acl(J(c, "f"), v),
         "EINVAL")
case("ACL: set with an unknown version", OWNED, OWNER,
     lambda c: set_acl(J(c, "f"), struct.pack("<I", 9)), "ENOTSUP")
# Linux lets the later entry of a named user given twice stand; here the
# ACL is refused as malformed.
case("ACL: set with a named user twice", OWNED, OWNER,
     lambda c: set_acl(J(c, "f"), posix_acl((USER_OBJ, 6, NO_ID), (USER, 4, 2002),
                                            (USER, 6, 2002), (GROUP_OBJ, 4, NO_ID),
                                            (MASK, 6, NO_ID), (OTHER_E, 0, NO_ID))), 0,
     here="EINVAL")
case("ACL: a default ACL on a file", OWNED, OWNER,
     lambda c: set_acl(J(c, "f"), posix_acl((USER_OBJ, 6, NO_ID), (GROUP_OBJ, 4, NO_ID),
                                            (OTHER_E, 0, NO_ID)), "system.posix_acl_default"),
     "EACCES")
case("ACL: remove one the file does not have", OWNED, OWNER,
     lambda c: os.removexattr(J(c, "f"), "system.posix_acl_access"), 0)
case("ACL: the mode-only ACL leaves none", [OPEN_DIR, f("f", 0o600, 2001, G),
                                            acl("f", "u:2002:r")], OWNER,
     lambda c: subprocess.run(["setfacl", "-b", J(c, "f")], check=True), 0,
     all_of(mode_is("f", 0o600), lambda b, _: None if not os.listxattr(J(b, "f")) else "ACL left"))


# Extended attributes: who may read and change which namespace, the limits
# of names and values, and the errors of absent names and small buffers.
def listed(path, want):
    def check(base, _):
        got = sorted(n for n in os.listxattr(os.path.join(base, path))
                     if not n.startswith("system."))
        return None if got == sorted(want) else "listed %r, not %r" % (got, sorted(want))
    return check


def small_buffer(call, *args):
    """The errno of a get or list call given a buffer of 1 byte."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(1)
    if getattr(libc, call)(*[a.encode() for a in args], buf, 1) < 0:
        raise OSError(ctypes.get_errno(), call)


ATTRS = [OPEN_DIR, f("f", 0o644, 2001, G), xattr("f", "user.k", b"value")]
SECRET = [OPEN_DIR, f("f", 0o600, 2001, G), xattr("f", "user.k", b"v")]
XDIRS = [OPEN_DIR, d("s", 0o1777, 2001, G), d("d", 0o755, 2001, G), f("f", 0o644, 2001, G)]
for what, fixture, who, fn, want, check in [
        ("set by the owner", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user.n", b"1"), 0, xattr_is("f", "user.n", b"1")),
        ("replaced by the owner", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user.k", b"longer value"), 0,
         xattr_is("f", "user.k", b"longer value")),
        ("an empty value", ATTRS, OWNER, lambda c: os.setxattr(J(c, "f"), "user.e", b""), 0,
         xattr_is("f", "user.e", b"")),
        ("set by one who may not write the file", ATTRS, OTHER,
         lambda c: os.setxattr(J(c, "f"), "user.n", b"1"), "EACCES", None),
        ("read by one who may read the file", ATTRS, OTHER,
         lambda c: os.getxattr(J(c, "f"), "user.k"), 0, None),
        ("read by one who may not", SECRET, OTHER, lambda c: os.getxattr(J(c, "f"), "user.k"),
         "EACCES", None),
        ("listed by one who may not read the file", SECRET, OTHER,
         lambda c: os.listxattr(J(c, "f")), 0, None),
        ("removed by the owner", ATTRS, OWNER, lambda c: os.removexattr(J(c, "f"), "user.k"), 0,
         listed("f", [])),
        ("removed by another", ATTRS, OTHER, lambda c: os.removexattr(J(c, "f"), "user.k"),
         "EACCES", None),
        ("removed when absent", ATTRS, OWNER, lambda c: os.removexattr(J(c, "f"), "user.no"),
         "ENODATA", None),
        ("read when absent", ATTRS, OWNER, lambda c: os.getxattr(J(c, "f"), "user.no"),
         "ENODATA", None),
        ("created when it exists", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user.k", b"2", os.XATTR_CREATE), "EEXIST", None),
        ("replaced when absent", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user.no", b"2", os.XATTR_REPLACE), "ENODATA", None),
        ("trusted. set by a user", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "trusted.t", b"1"), "EPERM", None),
        ("trusted. set by root", ATTRS, ROOT,
         lambda c: os.setxattr(J(c, "f"), "trusted.t", b"1"), 0, xattr_is("f", "trusted.t", b"1")),
        ("trusted. hidden from a user's list", ATTRS + [xattr("f", "trusted.t", b"1")], OWNER,
         lambda c: os.listxattr(J(c, "f")), 0, None),
        ("security. set by a user", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "security.s", b"1"), "EPERM", None),
        ("security. read by a user", ATTRS + [xattr("f", "security.s", b"1")], OTHER,
         lambda c: os.getxattr(J(c, "f"), "security.s"), 0, None),
        ("an unknown namespace", ATTRS, ROOT, lambda c: os.setxattr(J(c, "f"), "other.x", b"1"),
         "ENOTSUP", None),
        ("an empty name after the prefix", ATTRS, ROOT,
         lambda c: os.setxattr(J(c, "f"), "user.", b"1"), "EINVAL", None),
        ("a name of 255 bytes", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user." + "n" * 250, b"1"), 0,
         xattr_is("f", "user." + "n" * 250, b"1")),
        ("a name of 256 bytes", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user." + "n" * 251, b"1"), "ERANGE", None),
        ("a value of 1022 bytes", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user.v", b"v" * 1022), 0,
         xattr_is("f", "user.v", b"v" * 1022)),
        ("a value larger than a block keeps", ATTRS, OWNER,
         lambda c: os.setxattr(J(c, "f"), "user.v", b"v" * 70000), "E2BIG", None),
        ("a value too small a buffer takes", ATTRS, OWNER,
         lambda c: small_buffer("getxattr", J(c, "f"), "user.k"), "ERANGE", None),
        ("a list too small a buffer takes", ATTRS, OWNER,
         lambda c: small_buffer("listxattr", J(c, "f")), "ERANGE", None),
        ("user. on a directory by its owner", XDIRS, OWNER,
         lambda c: os.setxattr(J(c, "d"), "user.n", b"1"), 0, xattr_is("d", "user.n", b"1")),
        ("user. on a sticky directory by another", XDIRS, MEMBER,
         lambda c: os.setxattr(J(c, "s"), "user.n", b"1"), "EPERM", None),
        ("user. on a symbolic link", [OPEN_DIR, f("f", 0o644)], ROOT,
         lambda c: (os.symlink("f", J(c, "l")), os.setxattr(J(c, "l"), "user.n", b"1",
                                                           follow_symlinks=False)), "EPERM", None)]:
    case("xattr: " + what, fixture, who, fn, want, check)
# This file system keeps values of up to 1022 bytes; tmpfs takes more.
case("xattr: a value of 1023 bytes", ATTRS, OWNER,
     lambda c: os.setxattr(J(c, "f"), "user.v", b"v" * 1023), 0, here="EINVAL")
case("xattr: names listed", ATTRS + [xattr("f", "user.b", b"2"), xattr("f", "trusted.t", b"3")],
     ROOT, lambda c: None, 0, listed("f", ["user.k", "user.b", "trusted.t"]))


def as_user(who, fn, c):
    """The errno name (or 0) of fn(c) run by who, in a child process."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            uid, gid, groups = who
            os.setgroups(groups)
            os.setgid(gid)
            os.setuid(uid)
            fn(c)
        except subprocess.CalledProcessError:
            code = 255
        except OSError as e:
            code = e.errno
        except BaseException:
            code = 254
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code in (254, 255) or code < 0:
        return "failed (%d)" % code
    return errno.errorcode.get(code, code) if code else 0


def main():
    kind, top = sys.argv[1], sys.argv[2]
    os.umask(0o022)
    dirs = []
    for i, (name, fixture, *_) in enumerate(CASES):
        c = os.path.join(top, "c%03d" % i)
        os.mkdir(c)
        make(c, fixture)
        dirs.append(c)
    # Whole seconds pass between the fixtures' times and the operations.
    time.sleep(1.1)
    bad = 0
    for c, (name, fixture, who, op, linux, check, here, here_check) in zip(dirs, CASES):
        before = {e[1]: os.lstat(os.path.join(c, e[1])) for e in fixture}
        want, check = (here, here_check) if kind == "karv" else (linux, check)
        got = as_user(who, op, c)
        problem = None if got == want else "error %s, not %s" % (got, want)
        if problem is None and check is not None:
            problem = check(c, before)
        if problem is not None:
            bad += 1
            print("%s: %s (%s): %s" % (kind, name, os.path.basename(c), problem))
    print("%s: %d cases, %d differ" % (kind, len(CASES), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
