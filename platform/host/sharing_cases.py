#!/usr/bin/env python3
# Workloads that several nodes (or several processes of one machine) run on
# the same files and directories at once, each with an end state that can be
# checked exactly.  Every worker prints "ok ..." or "FAULT ..." lines.
#   sharing_cases.py fsx DIR NODE OPS SEED       whole-file locked writes,
#                                                truncates and reads of DIR/fsx,
#                                                checked against a model rebuilt
#                                                from DIR/fsx.log
#   sharing_cases.py ranges DIR NODE NODES OPS SEED  byte-range locked writes of
#                                                this node's stripes of DIR/rng
#   sharing_cases.py rangecheck DIR NODES SEED OPS  the whole of DIR/rng
#   sharing_cases.py append DIR NODE COUNT        O_APPEND records to DIR/app
#   sharing_cases.py appendcheck DIR NODES COUNT  every record whole, once
#   sharing_cases.py names DIR NODE OPS SEED      own names in shared
#                                                directories; prints its model
#   sharing_cases.py contend DIR NODE OPS SEED    shared names, any outcome
#   sharing_cases.py dirrace DIR NODE OPS SEED    directories made, removed
#                                                and renamed into each other
#   sharing_cases.py inremoved DIR SECONDS        in DIR while another node
#                                                removes it
#   sharing_cases.py inmoved DIR SECONDS          in DIR while another node
#                                                moves it
#   sharing_cases.py rename FROM TO               one rename, which must succeed
#   sharing_cases.py tree DIR MODELS...           the tree against the models
#                                                (or, without models, its
#                                                invariants only)
#   sharing_cases.py statwrite DIR SECONDS / statwatch DIR SECONDS
#                                                sizes and modes changed under
#                                                another node's stat and ls -l
import errno
import fcntl
import os
import random
import stat
import struct
import sys
import time

J = os.path.join
REC = struct.Struct("<IIIQQ")     # node, seq, op, offset, length/size
OP_WRITE, OP_TRUNC = 1, 2


def fault(*what):
    print("FAULT", *what, flush=True)
    sys.exit(1)


def pattern(node, seq, off, length):
    """Bytes that say who wrote them and where, so that a misplaced or stale
    byte shows."""
    return bytes(((node * 31 + seq * 7 + (off + i) * 13) & 0xFF) or 1 for i in range(length))


def lock(fd, kind, start=0, length=0):
    fcntl.lockf(fd, kind, length, start, os.SEEK_SET)


def read_all(fd):
    size = os.fstat(fd).st_size
    got, off = bytearray(), 0
    while off < size:
        part = os.pread(fd, size - off, off)
        if not part:
            break
        got += part
        off += len(part)
    return bytes(got), size


def first_diff(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return min(len(a), len(b))


# fsx: the data file, its log of every change made under the lock, and a
# model each node brings up to date from the log before it looks.
def fsx(d, node, ops, seed):
    rnd = random.Random(seed * 1000 + node)
    fd = os.open(J(d, "fsx"), os.O_RDWR | os.O_CREAT, 0o644)
    log = os.open(J(d, "fsx.log"), os.O_RDWR | os.O_CREAT, 0o644)
    model, seen, limit = bytearray(), 0, 300000
    for seq in range(ops):
        lock(fd, fcntl.LOCK_EX)
        raw = os.pread(log, 1 << 24, seen * REC.size)
        for k in range(len(raw) // REC.size):
            who, s, op, off, n = REC.unpack_from(raw, k * REC.size)
            apply(model, who, s, op, off, n)
        seen += len(raw) // REC.size
        data, size = read_all(fd)
        if size != len(model) or data != model:
            fault("fsx node", node, "op", seq, "after", seen, "changes: size", size, "model", len(model),
                  "first difference at", first_diff(data, model))
        op = OP_TRUNC if rnd.random() < 0.15 else OP_WRITE
        if op == OP_TRUNC:
            off, n = 0, rnd.randrange(0, limit)
            os.ftruncate(fd, n)
        else:
            off = rnd.randrange(0, limit)
            n = rnd.choice((1, 7, 512, 4095, 4096, 8193, rnd.randrange(1, 70000)))
            buf = pattern(node, seq, off, n)
            if os.pwrite(fd, buf, off) != n:
                fault("fsx short write")
        os.pwrite(log, REC.pack(node, seq, op, off, n), seen * REC.size)
        seen += 1
        apply(model, node, seq, op, off, n)
        lock(fd, fcntl.LOCK_UN)
    print("ok fsx node", node, "changes seen", seen, flush=True)


def apply(model, who, seq, op, off, n):
    if op == OP_TRUNC:
        del model[n:]
        model.extend(bytes(n - len(model)))
        return
    if len(model) < off + n:
        model.extend(bytes(off + n - len(model)))
    model[off:off + n] = pattern(who, seq, off, n)


# ranges: the file is cut into stripes of an odd size, stripe i belonging to
# node i % NODES; each node writes only its own stripes under a lock of just
# the bytes it writes, and reads them back at once, so that a write that
# puts back another node's stale bytes of a shared block shows.
STRIPE = 1000


def range_ops(node, nodes, ops, seed):
    rnd = random.Random(seed * 1000 + node)
    for seq in range(ops):
        stripe = rnd.randrange(0, 300) * nodes + node - 1
        lo = stripe * STRIPE + rnd.randrange(0, STRIPE // 2)
        n = rnd.randrange(1, STRIPE - (lo - stripe * STRIPE) + 1)
        yield seq, lo, n


def ranges(d, node, nodes, ops, seed):
    fd = os.open(J(d, "rng"), os.O_RDWR | os.O_CREAT, 0o644)
    mine = {}
    for seq, lo, n in range_ops(node, nodes, ops, seed):
        lock(fd, fcntl.LOCK_EX, lo, n)
        buf = pattern(node, seq, lo, n)
        os.pwrite(fd, buf, lo)
        for i in range(n):
            mine[lo + i] = buf[i]
        lock(fd, fcntl.LOCK_UN, lo, n)
        if seq % 10 == 0:
            check_mine(fd, mine, node, seq)
    check_mine(fd, mine, node, ops)
    print("ok ranges node", node, flush=True)


def check_mine(fd, mine, node, seq):
    lo, hi = min(mine), max(mine) + 1
    lock(fd, fcntl.LOCK_SH, lo, hi - lo)
    got = os.pread(fd, hi - lo, lo)
    lock(fd, fcntl.LOCK_UN, lo, hi - lo)
    for off, b in mine.items():
        have = got[off - lo] if off - lo < len(got) else 0
        if have != b:
            fault("ranges node", node, "op", seq, "byte", off, "is", have, "not", b)


def rangecheck(d, nodes, seed, ops):
    model = {}
    for node in range(1, nodes + 1):
        for seq, lo, n in range_ops(node, nodes, ops, seed):
            for i, b in enumerate(pattern(node, seq, lo, n)):
                model[lo + i] = b
    data = open(J(d, "rng"), "rb").read()
    if len(data) != max(model) + 1:
        fault("rng size", len(data), "not", max(model) + 1)
    bad = [i for i in range(len(data)) if data[i] != model.get(i, 0)]
    if bad:
        fault("rng", len(bad), "bytes wrong, the first at", bad[0])
    print("ok rng", len(data), "bytes")


# append: records of many lengths, each one write(2) of O_APPEND.
def record(node, seq):
    n = (seq * 7919 + node * 104729) % 3000 + 20
    head = "%d %d %d " % (node, seq, n)
    body = chr(ord("a") + (node + seq) % 26) * (n - len(head) - 1)
    return (head + body + "\n").encode()


def append(d, node, count):
    fd = os.open(J(d, "app"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    for seq in range(count):
        rec = record(node, seq)
        if os.write(fd, rec) != len(rec):
            fault("append short write")
    os.close(fd)
    print("ok append node", node, flush=True)


def appendcheck(d, nodes, count):
    data = open(J(d, "app"), "rb").read()
    want = sum(len(record(n, s)) for n in range(1, nodes + 1) for s in range(count))
    last = {}
    for i, line in enumerate(data.split(b"\n")[:-1]):
        parts = line.split(b" ", 3)
        try:
            node, seq = int(parts[0]), int(parts[1])
        except (ValueError, IndexError):
            fault("append: line", i, "is not a record:", line[:40])
        if record(node, seq) != line + b"\n":
            fault("append: record", node, seq, "is torn")
        if seq != last.get(node, -1) + 1:
            fault("append: node", node, "record", seq, "after", last.get(node, -1))
        last[node] = seq
    if len(data) != want or any(last.get(n) != count - 1 for n in range(1, nodes + 1)):
        fault("append: size", len(data), "not", want, "last records", last)
    print("ok append", len(data), "bytes")


# names: each node makes, moves, links and removes its own names in the
# shared directories d0..d3 (and in directories of its own in them); the
# outcome of every call is known beforehand, and the model is printed.
SHARED = ["d0", "d1", "d2", "d3"]


class Names:
    def __init__(self, d, node, rnd):
        self.d, self.node, self.rnd, self.k = d, node, rnd, 0
        self.files = {}     # path -> id (hard links share an id)
        self.dirs = set()   # own directories, relative paths

    def fresh(self, parent):
        self.k += 1
        return J(parent, "n%d_%d" % (self.node, self.k))

    def parents(self):
        return SHARED + sorted(self.dirs)

    def children(self, p):
        return [q for q in list(self.files) + list(self.dirs) if os.path.dirname(q) == p]

    def call(self, what, fn, *args, want=0):
        try:
            fn(*[J(self.d, a) for a in args])
            got = 0
        except OSError as e:
            got = errno.errorcode.get(e.errno, e.errno)
        if got not in (want if isinstance(want, tuple) else (want,)):
            fault("names node", self.node, what, *args, "answered", got, "not", want)

    def step(self):
        r, rnd = self.rnd.random(), self.rnd
        files, dirs = sorted(self.files), sorted(self.dirs)
        if r < 0.25 or not files:
            p = self.fresh(rnd.choice(self.parents()))
            self.call("create", lambda q: open(q, "x").write(p), p)
            self.files[p] = p
        elif r < 0.40:
            src, dst = rnd.choice(files), rnd.choice(files + [self.fresh(rnd.choice(self.parents()))])
            self.call("rename", os.rename, src, dst)
            if src != dst and self.files[src] != self.files.get(dst):
                self.files[dst] = self.files.pop(src)
        elif r < 0.50:
            src, dst = rnd.choice(files), self.fresh(rnd.choice(self.parents()))
            self.call("link", os.link, src, dst)
            self.files[dst] = self.files[src]
        elif r < 0.62:
            p = rnd.choice(files)
            self.call("unlink", os.unlink, p)
            del self.files[p]
        elif r < 0.75 or not dirs:
            p = self.fresh(rnd.choice(self.parents()))
            self.call("mkdir", os.mkdir, p)
            self.dirs.add(p)
        elif r < 0.87:
            p = rnd.choice(dirs)
            full = bool(self.children(p))
            # POSIX lets a directory that is not empty answer either.
            self.call("rmdir", os.rmdir, p, want=("ENOTEMPTY", "EEXIST") if full else 0)
            if not full:
                self.dirs.discard(p)
        else:
            self.move_dir(rnd.choice(dirs))

    def move_dir(self, src):
        dst = self.fresh(self.rnd.choice([p for p in self.parents() if not (p + "/").startswith(src + "/")]))
        self.call("rename dir", os.rename, src, dst)
        for q in sorted(self.dirs):
            if q == src or q.startswith(src + "/"):
                self.dirs.discard(q)
                self.dirs.add(dst + q[len(src):])
        for q in list(self.files):
            if q.startswith(src + "/"):
                self.files[dst + q[len(src):]] = self.files.pop(q)


def names(d, node, ops, seed):
    m = Names(d, node, random.Random(seed * 1000 + node))
    for _ in range(ops):
        m.step()
    for p in sorted(m.files):
        print("F", p, m.files[p])
    for p in sorted(m.dirs):
        print("D", p)
    print("ok names node", node, flush=True)


# contend: every node works on the same few names; any outcome that Linux
# can give is allowed, and the tree's invariants are checked after.
ALLOWED = {0, "ENOENT", "EEXIST", "ENOTEMPTY", "EISDIR", "ENOTDIR", "EINVAL"}


def contend(d, node, ops, seed):
    rnd = random.Random(seed * 1000 + node)
    pool = ["a", "b", "c", "e", "e/f", "e/g", "h", "h/i"]
    counts = {}
    for seq in range(ops):
        a, b = (J(d, rnd.choice(pool)) for _ in range(2))
        what = rnd.choice(["create", "create", "rename", "rename", "link", "unlink",
                           "mkdir", "mkdir", "rmdir", "write"])
        try:
            if what == "create":
                with open(a, "x") as f:
                    f.write("n%d_%d" % (node, seq))
            elif what == "write":
                with open(a, "w") as f:
                    f.write("n%d_%d" % (node, seq))
            elif what == "rename":
                os.rename(a, b)
            elif what == "link":
                os.link(a, b)
            elif what == "unlink":
                os.unlink(a)
            elif what == "mkdir":
                os.mkdir(a)
            else:
                os.rmdir(a)
            got = 0
        except OSError as e:
            got = errno.errorcode.get(e.errno, e.errno)
        # A link of a directory is refused with EPERM; so may an unlink
        # be (POSIX allows it beside Linux's EISDIR) whose name another node
        # made a directory after this one looked it up.
        if got not in ALLOWED and not (what in ("link", "unlink") and got == "EPERM"):
            fault("contend node", node, what, a, b, "answered", got)
        counts[got] = counts.get(got, 0) + 1
    print("ok contend node", node, sorted(counts.items(), key=str), flush=True)


# dirrace: every node makes, removes and renames the directories e and e/f
# (e into e/f, which Linux refuses, and e/f over e, which is never empty),
# so that each node's directories are removed, made again and searched
# while other nodes do the same.  Linux's answers only.
DIR_ALLOWED = {0, "ENOENT", "EEXIST", "ENOTEMPTY", "EINVAL"}


def dirrace(d, node, ops, seed):
    rnd = random.Random(seed * 1000 + node)
    e, f = J(d, "e"), J(d, "e", "f")
    calls = {"mkdir e": lambda: os.mkdir(e), "mkdir e/f": lambda: os.mkdir(f),
             "rmdir e": lambda: os.rmdir(e), "rmdir e/f": lambda: os.rmdir(f),
             "rename e e/f": lambda: os.rename(e, f), "rename e/f e": lambda: os.rename(f, e)}
    counts = {}
    for _ in range(ops):
        what = rnd.choice(sorted(calls))
        try:
            calls[what]()
            got = 0
        except OSError as ex:
            got = errno.errorcode.get(ex.errno, ex.errno)
        if got not in DIR_ALLOWED:
            fault("dirrace node", node, what, "answered", got)
        counts[got] = counts.get(got, 0) + 1
    print("ok dirrace node", node, sorted(counts.items(), key=str), flush=True)


# inremoved: a process in a directory that another node removes while it
# waits (and whose inode number new directories may take, which this node
# looks up) finds it as Linux does: no links, no names, and no name can be
# made in it.
def inremoved(d, seconds):
    os.chdir(d)
    print("in", d, flush=True)
    time.sleep(seconds)
    try:
        links = os.stat(".").st_nlink
        names = os.listdir(".")
    except OSError as ex:
        fault("inremoved: stat or listing answered", errno.errorcode.get(ex.errno, ex.errno))
    if links != 0 or names:
        fault("inremoved: the removed directory has", links, "links and names", names)
    try:
        os.getxattr(".", "security.selinux")   # ls -l asks
    except OSError as ex:
        if ex.errno not in (errno.ENODATA, errno.EOPNOTSUPP):
            fault("inremoved: an attribute read answered", errno.errorcode.get(ex.errno, ex.errno))
    try:
        os.close(os.open("x", os.O_WRONLY | os.O_CREAT, 0o644))
        fault("inremoved: a file was made in the removed directory")
    except OSError as ex:
        if ex.errno != errno.ENOENT:
            fault("inremoved: a create answered", errno.errorcode.get(ex.errno, ex.errno))
    print("ok inremoved", flush=True)


# inmoved: a process in a directory that another node moves (and this node
# renames again) goes on working in it, as on Linux: it finds a name made
# through the new path, lists it and makes a name in it.
def inmoved(d, seconds):
    os.chdir(d)
    os.path.exists("none")   # a name looked up and missing below it
    print("in", d, flush=True)
    end = time.time() + seconds
    while not os.path.exists("go"):
        if time.time() > end:
            fault("inmoved: no go among", sorted(os.listdir(".")))
        time.sleep(0.05)
    try:
        names = sorted(os.listdir("."))
        os.close(os.open("made", os.O_WRONLY | os.O_CREAT, 0o644))
    except OSError as ex:
        fault("inmoved: answered", errno.errorcode.get(ex.errno, ex.errno))
    if names != ["go", "x"]:
        fault("inmoved: names", names)
    print("ok inmoved", flush=True)


def rename(src, dst):
    try:
        os.rename(src, dst)
    except OSError as ex:
        fault("rename", src, dst, "answered", errno.errorcode.get(ex.errno, ex.errno))
    print("ok rename", flush=True)


def walk(d):
    """Every name under d (relative), with its lstat, and the faults of each
    directory's entries, link count and '..'."""
    names, faults = {}, []
    todo = [""]
    while todo:
        rel = todo.pop()
        full = J(d, rel) if rel else d
        entries = os.listdir(full)
        if len(entries) != len(set(entries)):
            faults.append("doubled entries in /%s: %s" % (rel, sorted(entries)))
        st = os.lstat(full)
        subdirs = 0
        for e in entries:
            p = J(rel, e) if rel else e
            try:
                s = os.lstat(J(d, p))
            except OSError as ex:
                faults.append("%s listed but %s" % (p, errno.errorcode[ex.errno]))
                continue
            names[p] = s
            if stat.S_ISDIR(s.st_mode):
                subdirs += 1
                todo.append(p)
                if os.lstat(J(d, p, "..")).st_ino != st.st_ino:
                    faults.append("%s/.. is not its parent" % p)
        if st.st_nlink != 2 + subdirs:
            faults.append("/%s has %d links, %d subdirectories" % (rel, st.st_nlink, subdirs))
    inodes = {}
    for p, s in names.items():
        if stat.S_ISREG(s.st_mode):
            inodes.setdefault(s.st_ino, []).append(p)
    for ino, ps in inodes.items():
        if names[ps[0]].st_nlink != len(ps):
            faults.append("%s: %d links, %d names" % (sorted(ps), names[ps[0]].st_nlink, len(ps)))
    return names, faults


def tree(d, models):
    names, faults = walk(d)
    if models:
        want_f, want_d = {}, set(SHARED)
        for path in models:
            for line in open(path):
                w = line.split()
                if w[0] == "F":
                    want_f[w[1]] = w[2]
                elif w[0] == "D":
                    want_d.add(w[1])
        have_d = {p for p, s in names.items() if stat.S_ISDIR(s.st_mode)}
        have_f = {p for p, s in names.items() if stat.S_ISREG(s.st_mode)}
        for p in sorted(want_d ^ have_d):
            faults.append("directory %s %s" % (p, "lost" if p in want_d else "not made by anyone"))
        for p in sorted(set(want_f) ^ have_f):
            faults.append("file %s %s" % (p, "lost" if p in want_f else "not made by anyone"))
        for p in sorted(set(want_f) & have_f):
            got = open(J(d, p)).read()
            if got != want_f[p]:
                faults.append("file %s holds %r, not %r" % (p, got, want_f[p]))
        by_id = {}
        for p, i in want_f.items():
            by_id.setdefault(i, []).append(p)
        for i, ps in by_id.items():
            if any(p in names and names[p].st_ino != names[ps[0]].st_ino for p in ps):
                faults.append("links of %s are not one file" % i)
    for f in faults:
        print("FAULT", f)
    if faults:
        sys.exit(1)
    print("ok tree", len(names), "names")


# statwrite/statwatch: one node moves a file between known sizes and modes;
# another looks at it with stat and a listing and sees only those values.
SIZES = [0, 4096, 10000, 1 << 20, 3333333]
MODES = [0o100644, 0o100600, 0o100755, 0o100444]


def statwrite(d, seconds):
    p = J(d, "st")
    fd = os.open(p, os.O_RDWR | os.O_CREAT, 0o644)
    rnd, end, n = random.Random(7), time.time() + seconds, 0
    while time.time() < end:
        # One write of a page at most: a longer one may show its size
        # grow page by page, on Linux too.
        size = rnd.choice(SIZES)
        if size == 4096 and rnd.random() < 0.5:
            os.ftruncate(fd, 0)
            os.pwrite(fd, b"x" * size, 0)
        else:
            os.ftruncate(fd, size)
        os.fchmod(fd, rnd.choice(MODES) & 0o7777)
        n += 1
    os.ftruncate(fd, SIZES[-1])
    print("ok statwrite", n > 0, flush=True)


def statwatch(d, seconds):
    end, looks, last = time.time() + seconds, 0, (0, 0)
    while time.time() < end:
        try:
            sts = [os.stat(J(d, "st"))] + [os.lstat(J(d, e)) for e in os.listdir(d) if e == "st"]
        except FileNotFoundError:
            continue
        for s in sts:
            if s.st_size not in SIZES or s.st_mode not in MODES or s.st_nlink != 1:
                fault("statwatch: size", s.st_size, "mode", oct(s.st_mode), "links", s.st_nlink)
            now = (s.st_mtime_ns, s.st_ctime_ns)
            if now < last:
                fault("statwatch: times went back from", last, "to", now)
            last = max(last, now)
            looks += 1
    print("ok statwatch", looks > 0, flush=True)


def main(a):
    cmd, d = a[0], a[1]
    ints = [int(x) for x in a[2:] if x.lstrip("-").isdigit()]
    {"fsx": lambda: fsx(d, *ints),
     "ranges": lambda: ranges(d, *ints),
     "rangecheck": lambda: rangecheck(d, *ints),
     "append": lambda: append(d, *ints),
     "appendcheck": lambda: appendcheck(d, *ints),
     "names": lambda: names(d, *ints),
     "contend": lambda: contend(d, *ints),
     "dirrace": lambda: dirrace(d, *ints),
     "inremoved": lambda: inremoved(d, *ints),
     "inmoved": lambda: inmoved(d, *ints),
     "rename": lambda: rename(d, a[2]),
     "tree": lambda: tree(d, a[2:]),
     "statwrite": lambda: statwrite(d, *ints),
     "statwatch": lambda: statwatch(d, *ints)}[cmd]()


if __name__ == "__main__":
    main(sys.argv[1:])
