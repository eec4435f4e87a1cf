#!/usr/bin/env python3
"""Checks of the events exporter's connection handling against a running
daemon, for the tests of real daemons:

    eecheck.py ADDR PORT CHECK...

  requests   two requests in one segment, a request split over two, one
             longer than the carry-over, the begin line of a long request
  clients    the clients taken (at most 8 of one caller) see the next one
             connect, which is refused with a line that says why; with
             EE_HOLD=S in the environment they are held S seconds before
             they close
  slow       a client that stops reading loses answer groups, which come
             back as bufferoverflow lines; another client is served meanwhile
Prints what it checked; exits 1 on the first fault.
"""
import collections
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eeclient import dial  # noqa: E402

ADDR, PORT = sys.argv[1], int(sys.argv[2])
PER_CALLER = 8


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


class Conn:
    def __init__(self):
        self.s = dial(ADDR, PORT)
        self.buf = b""
        self.lines = collections.deque()

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self, seconds=20):
        deadline = time.time() + seconds
        while not self.lines:
            left = deadline - time.time()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                data = self.s.recv(1 << 20)
            except socket.timeout:
                return None
            if not data:
                return ""
            parts = (self.buf + data).split(b"\n")
            self.buf = parts.pop()
            self.lines.extend(p.decode(errors="replace") for p in parts)
        return self.lines.popleft()

    # The lines of the next framed answer, events skipped.
    def answer(self, seconds=20):
        begin = None
        lines = []
        while True:
            l = self.line(seconds)
            if l is None or l == "":
                fail("no answer (begin %r, lines %r)" % (begin, lines[:3]))
            if begin is None:
                if l.startswith("_response_ begin "):
                    begin = l
                continue
            if l == "_response_ end":
                return begin, lines
            lines.append(l)


def check_requests():
    c = Conn()
    c.send("test 3 1\ntest 4 2\n")
    b1, l1 = c.answer()
    b2, l2 = c.answer()
    if (b1, l1, b2, l2) != ("_response_ begin test 3 1", ["xxx"],
                            "_response_ begin test 4 2", ["xxxx", "xxxx"]):
        fail("two requests in one segment: %r %r %r %r" % (b1, l1, b2, l2))
    c.send("get cf")
    time.sleep(0.5)
    c.send("gmgr\n")
    b, l = c.answer()
    if b != "_response_ begin get cfgmgr" or not l or not l[0].startswith("_config_ "):
        fail("split request: %r %r" % (b, l))
    # 1500 bytes without a newline: the first 1024 are dropped unfinished,
    # the rest up to the newline is a request of its own.
    c.send("y" * 1500 + "\n")
    b, l = c.answer()
    if not re.fullmatch(r"_response_ begin y+", b) or len(b) != 98 or l != ["_error_ 'verb'"]:
        fail("long request: %r (%d) %r" % (b, len(b), l))
    c.send("get\n\nfrobnicate now\ntest 5000 1\ntest 0 3\ntmmonitor on\ntmmonitor off\n")
    answers = [c.answer() for _ in range(4)]
    want = [("_response_ begin get", ["_error_ 'object'"]),
            ("_response_ begin ", ["_error_ 'verb'"]),
            ("_response_ begin frobnicate now", ["_error_ 'verb'"]),
            ("_response_ begin test 5000 1", ["x" * 1022])]
    if answers != want:
        fail("error answers: %r" % answers)
    c.send("get cfgmgr\n")
    b, _ = c.answer()
    if b != "_response_ begin get cfgmgr":
        fail("test 0 3 or tmmonitor answered something: %r" % b)
    print("requests checked", flush=True)


def check_clients():
    # Clients that are connected already take slots: connections are opened
    # until one is refused, at the latest the 9th of this caller.  A client
    # taken gets no line until it asks.
    conns = []
    while True:
        c = Conn()
        c.send("test 2 1\n")
        l = c.line(10)
        if l is not None and l.startswith("_error_ "):
            rest = c.line(2)
            if rest not in (None, ""):
                fail("a refused client got more: %r" % rest)
            why = l
            break
        c.lines.appendleft(l)
        if c.answer() != ("_response_ begin test 2 1", ["xx"]):
            fail("client %d not served" % len(conns))
        conns.append(c)
        if len(conns) > PER_CALLER:
            fail("a client beyond one caller's %d was taken" % PER_CALLER)
    if not re.fullmatch(r"_error_ 'refused' _reason_ '[^']*'", why):
        fail("the refusal says: %r" % why)
    me = conns[0].s.getsockname()[0] if conns else None
    # Client j saw every later connection come, the refused one included:
    # its events are awaited as long as a busy exporter may take to send
    # them, and then no more may come.
    for j, c in enumerate(conns):
        want, seen = len(conns) - j, 0
        deadline = time.time() + 60
        while True:
            l = c.line(max(deadline - time.time(), 0) if seen < want else 1)
            if l is None or l == "":
                break
            if l == "_event_ newconnection _node_ %s" % me:
                seen += 1
        if seen != want:
            fail("client %d of %d saw %d connections" % (j, len(conns), seen))
    print("clients checked: %d taken before the refusal: %s" % (len(conns), why), flush=True)
    time.sleep(float(os.environ.get("EE_HOLD", "0")))
    for c in conns:
        c.s.close()
    # Once they are gone, a new client is taken again.
    time.sleep(2)
    c = Conn()
    c.send("test 2 1\n")
    if c.answer() != ("_response_ begin test 2 1", ["xx"]):
        fail("no client taken after the others left")


def check_slow():
    slow = Conn()
    fast = Conn()
    # Each answer is about 500 KB, under the queue's bound alone; together
    # they are far more than the queue and the sockets hold.
    n = 60
    for _ in range(n):
        slow.send("test 1000 500\n")
    time.sleep(3)
    start = time.time()
    fast.send("get cfgmgr\n")
    b, _ = fast.answer(10)
    if b != "_response_ begin get cfgmgr" or time.time() - start > 10:
        fail("the fast client waited for the slow one")
    answers = overflows = 0
    while answers + overflows < n:
        l = slow.line(30)
        if l is None or l == "":
            fail("slow client: %d answers, %d overflows" % (answers, overflows))
        if l == "_event_ exception _type_ bufferoverflow":
            overflows += 1
        elif l == "_response_ end":
            answers += 1
    if overflows == 0 or answers == 0:
        fail("slow client: %d answers, %d overflows" % (answers, overflows))
    print("slow client checked: %d answers, %d overflows" % (answers, overflows), flush=True)


for check in sys.argv[3:]:
    globals()["check_" + check]()
