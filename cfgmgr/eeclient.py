#!/usr/bin/env python3
"""A monitoring client of the events exporter, for the tests of real daemons.

    eeclient.py ADDR PORT [STEP...]

Connects and runs the steps in order, printing every line it receives:
  send:TEXT        sends TEXT and a newline
  raw:TEXT         sends TEXT as it stands (\\n for a newline)
  wait:REGEX[:S]   reads until a line matches (S seconds, default 60);
                   exits 1 when none does
  answer:REQUEST   sends REQUEST and prints its framed answer's lines
  sleep:S          waits S seconds, reading nothing
  hold:S           stops reading for S seconds while holding the connection
  drain:S          reads for S seconds
  fifo:PATH        reads steps from the named pipe PATH, one a line, until
                   it is closed
Run as root it dials from a reserved port, as the exporter asks of another
node (EE_ANY_PORT=1 in the environment: from any port).
"""
import errno
import os
import random
import re
import socket
import sys
import time


def dial(addr, port, timeout=10):
    """A connection to the exporter, from a reserved port when root."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if os.geteuid() == 0 and os.environ.get("EE_ANY_PORT") != "1":
        for p in random.sample(range(600, 1024), 424):
            try:
                s.bind(("", p))
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
    try:
        s.connect((addr, port))
    except BaseException:
        s.close()
        raise
    return s


class Client:
    def __init__(self, addr, port):
        self.s = dial(addr, port)
        self.buf = b""

    def line(self, deadline):
        while b"\n" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                data = self.s.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise SystemExit("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.decode(errors="replace")
        print(text, flush=True)
        return text

    def wait(self, pattern, seconds):
        deadline = time.time() + seconds
        while True:
            text = self.line(deadline)
            if text is None:
                print("no line matching %r" % pattern, file=sys.stderr)
                sys.exit(1)
            if re.search(pattern, text):
                return

    def step(self, step):
        kind, _, arg = step.partition(":")
        if kind == "send":
            self.s.sendall(arg.encode() + b"\n")
        elif kind == "raw":
            self.s.sendall(arg.encode().decode("unicode_escape").encode("latin-1"))
        elif kind == "wait":
            pattern, _, secs = arg.rpartition(":") if re.search(r":\d+$", arg) else (arg, "", "60")
            self.wait(pattern, float(secs))
        elif kind == "answer":
            self.s.sendall(arg.encode() + b"\n")
            self.wait(r"^_response_ begin ", 30)
            self.wait(r"^_response_ end$", 30)
        elif kind in ("sleep", "hold"):
            time.sleep(float(arg))
        elif kind == "drain":
            deadline = time.time() + float(arg)
            while self.line(deadline) is not None:
                pass
        elif kind == "fifo":
            with open(arg) as f:
                for s in f:
                    if s.strip():
                        self.step(s.rstrip("\n"))
        else:
            raise SystemExit("unknown step " + step)


def main():
    c = Client(sys.argv[1], int(sys.argv[2]))
    for step in sys.argv[3:]:
        c.step(step)


if __name__ == "__main__":
    main()
