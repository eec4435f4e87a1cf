#!/usr/bin/env python3
# Workloads of several nodes in one directory tree.  Every worker prints
# "ok ..." or "FAULT ..." lines.
#   tree_cases.py cwd DIR NODE PROCS ROUNDS   PROCS processes, each working in
#                                             a directory of its own under DIR
#                                             (and in a new one each round),
#                                             ask for their working directory
#                                             after every step
#   tree_cases.py files DIR COUNT             COUNT empty files made in DIR
import os
import sys

J = os.path.join


def fault(*what):
    print("FAULT", *what, flush=True)
    sys.exit(1)


def cwd_rounds(d, node, p, rounds):
    """The steps of one process; the count of asks and of wrong answers."""
    asks, wrong = 0, []

    def ask(where, step):
        nonlocal asks
        asks += 1
        try:
            got, link = os.getcwd(), os.readlink("/proc/self/cwd")
        except OSError as e:
            got = link = "error " + e.strerror
        if got != where or link != where:
            wrong.append("%s: getcwd %s, /proc/self/cwd %s" % (step, got, link))

    own = J(d, "n%d.p%d" % (node, p))
    os.mkdir(own)
    os.chdir(own)
    ask(own, "chdir")
    for r in range(rounds):
        fd = os.open("f", os.O_CREAT | os.O_WRONLY, 0o644)
        os.write(fd, b"x")
        os.close(fd)
        ask(own, "create")
        os.mkdir("d")
        ask(own, "mkdir")
        os.rename("f", "d/f")
        ask(own, "rename")
        os.unlink("d/f")
        ask(own, "unlink")
        os.rmdir("d")
        ask(own, "rmdir")
        # A directory made and entered at once, as a stress program starts.
        fresh = J(d, "n%d.p%d.r%d" % (node, p, r))
        os.mkdir(fresh)
        os.chdir(fresh)
        ask(fresh, "chdir into a new directory")
        os.chdir(own)
        os.rmdir(fresh)
        ask(own, "rmdir of the new directory")
    return asks, wrong


def cwd(d, node, procs, rounds):
    kids = []
    for p in range(procs):
        pid = os.fork()
        if pid == 0:
            asks, wrong = cwd_rounds(d, node, p, rounds)
            for w in wrong[:5]:
                print("FAULT node %d process %d: %s" % (node, p, w), flush=True)
            print("%s node %d process %d: %d of %d asks wrong" %
                  ("FAULT" if wrong else "ok", node, p, len(wrong), asks), flush=True)
            os._exit(1 if wrong else 0)
        kids.append(pid)
    bad = 0
    for pid in kids:
        _, status = os.waitpid(pid, 0)
        bad += os.waitstatus_to_exitcode(status) != 0
    if bad:
        fault("node %d: %d of %d processes lost their working directory" % (node, bad, procs))
    print("ok node %d: %d processes, %d rounds" % (node, procs, rounds), flush=True)


def files(d, count):
    for i in range(count):
        os.close(os.open(J(d, "f%d" % i), os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644))
    print("ok %d files" % count, flush=True)


def main(a):
    if a[:1] == ["cwd"] and len(a) == 5:
        cwd(a[1], int(a[2]), int(a[3]), int(a[4]))
    elif a[:1] == ["files"] and len(a) == 3:
        files(a[1], int(a[2]))
    else:
        print(__doc__ or "usage: see the head of tree_cases.py", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main(sys.argv[1:])
