#!/usr/bin/env python3
"""A scripted peer for the RPC tests: speaks the connection handshake and the
message header itself, so that it can claim the other byte order, refuse to
answer, or send what no daemon of ours sends.

  vrcpeer.py MODE MYADDR PEERADDR [PORT]

Modes (each prints what it saw, one fact a line):
  hs          connect, print the reply code and the characteristics item
  bigendian   connect as a big-endian node: echo, data pull, then answer the
              daemon's next request with a big-endian handler error 666
  badmagic    connect, then send a header with a bad magic
  oversize    connect, then send a header announcing 16,777,217 bytes
  claim=ADDR  connect claiming to be ADDR
  reqmagic    connect with a bad magic in the request
  to=ADDR, version=N, compat=N
              connect with that to address, version or compatible version
  forged      listen; answer the daemon's request with a reply whose header
              names another source node
  silent      listen; accept and never answer
  refuse=N    listen; answer the daemon's connection request with code N
  hugeitem    listen; accept, announcing an item above 16 MB
  stall       connect, send half a request and hold the connection 20 s
  bigext      connect with a request announcing 16 MB of items; print how
              the daemon ended the connection and when

As root the peer dials from a port below 1024, as a daemon does; otherwise
from whatever port the system gives.
"""
import os
import socket
import struct
import sys
import time

MAGIC = 0xF3689038


def addr(a):
    return socket.inet_aton(a)


def recvall(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("closed after %d of %d bytes" % (len(b), n))
        b += c
    return b


def request(frm, to, chars=0x02000020, version=700, compat=700, magic=MAGIC):
    fixed = struct.pack(">I4s4sIIII", magic, addr(frm), addr(to), version, compat, 72, 0)
    item = struct.pack(">IIIII", 2, 0, 0, 0, chars) + bytes(52)
    return fixed + item


def dial(peer, port):
    s = socket.socket()
    if os.geteuid() == 0:
        for p in range(1023, 599, -1):
            try:
                s.bind(("", p))
                break
            except OSError:
                continue
    s.settimeout(10)
    s.connect((peer, port))
    return s


def handshake(my, peer, port, chars=0x02000020, frm=None, to=None, version=700, compat=700,
              magic=MAGIC):
    try:
        s = dial(peer, port)
        s.sendall(request(frm or my, to or peer, chars, version, compat, magic))
        reply = recvall(s, 20)
    except (EOFError, ConnectionResetError, BrokenPipeError) as e:
        # Refused before any handshake: the daemon closed at once.
        print("closed before the reply (%s)" % e)
        sys.exit(0)
    magic, code, ver, ext, _ = struct.unpack(">IIIII", reply)
    print("reply magic %08X code %d version %d extlen %d" % (magic, code, ver, ext))
    if ext:
        item = recvall(s, ext)
        t, nxt, _, _, ch = struct.unpack(">IIIII", item[:20])
        print("item type %d next %d chars %08X len %d" % (t, nxt, ch, len(item)))
    return s, code


def header(svc, ver, src, mid, typ, flags, ln, big):
    e = ">" if big else "<"
    return struct.pack(e + "IHHIIBBHI8x", MAGIC, svc, ver, src, mid, 0, typ, flags, ln)


def read_msg(s, big=False):
    e = ">" if big else "<"
    h = recvall(s, 32)
    magic, svc, ver, src, mid, _, typ, flags, ln = struct.unpack(e + "IHHIIBBHI8x", h)
    return dict(magic=magic, svc=svc, ver=ver, src=src, id=mid, type=typ, flags=flags,
                len=ln, data=recvall(s, ln) if ln else b"")


def bigendian(my, peer, port):
    s, code = handshake(my, peer, port, chars=0x82000020)
    if code:
        return
    # Echo in upper case: the text has no terminating zero byte.
    s.sendall(header(0, 1, 3, 1, 1, 0, 3, True) + b"abc")
    m = read_msg(s)
    print("upper reply type %d id %d text %s" % (m["type"], m["id"], m["data"].rstrip(b"\0").decode()))
    # Data pull: the daemon asks for our source buffer with a get-data request.
    text = b"ninechars\0"
    s.sendall(header(0, 1, 3, 2, 4, 0, 4, True) + struct.pack(">I", len(text)))
    g = read_msg(s)
    mid, ln = struct.unpack("<II", g["data"][:8])
    print("get data type %d for id %d len %d" % (g["type"], mid, ln))
    s.sendall(header(0, 0, 3, g["id"], 255, g["flags"], ln, True) + text[:ln])
    m = read_msg(s)
    print("data reply type %d text %s" % (m["type"], m["data"].rstrip(b"\0").decode()))
    # An unknown version and an unknown type: error replies 93 and 95.
    for ver, typ, mid in ((2, 0, 3), (1, 9, 4)):
        s.sendall(header(0, ver, 3, mid, typ, 0, 0, True))
        m = read_msg(s)
        print("error reply type %d id %d code %d" % (m["type"], m["id"], struct.unpack("<I", m["data"])[0]))
    print("READY", flush=True)
    s.settimeout(20)
    r = read_msg(s)
    print("request type %d len %d" % (r["type"], r["len"]))
    s.sendall(header(r["svc"], r["ver"], 3, r["id"], 253, 0, 4, True) + struct.pack(">I", 666))
    time.sleep(1)


def malformed(my, peer, port, magic, ln):
    s, code = handshake(my, peer, port)
    if code:
        return
    s.sendall(struct.pack("<IHHIIBBHI8x", magic, 0, 1, 3, 9, 0, 0, 0, ln))
    s.settimeout(10)
    try:
        print("closed by daemon" if s.recv(1) == b"" else "data from daemon")
    except ConnectionResetError:
        print("closed by daemon")


def listen_once(my, port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((my, port))
    ls.listen(4)
    print("LISTENING", flush=True)
    ls.settimeout(30)
    s, _ = ls.accept()
    return s


def forged(my, port):
    s = listen_once(my, port)
    req = recvall(s, 100)
    print("request bytes %d magic %08X" % (len(req), struct.unpack(">I", req[:4])[0]))
    s.sendall(struct.pack(">IIIII", MAGIC, 0, 700, 72, 0) + request(my, my)[28:])
    r = read_msg(s)
    text = r["data"].upper()
    # The reply claims to come from node 7; it came on node 3's connection.
    s.sendall(header(r["svc"], r["ver"], 7, r["id"], 255, r["flags"], len(text), False) + text)
    time.sleep(1)


def refuse(my, port, code, ext=0):
    s = listen_once(my, port)
    recvall(s, 100)
    s.sendall(struct.pack(">IIIII", MAGIC, code, 700, ext, 0))
    print("answered code %d extlen %d" % (code, ext), flush=True)
    time.sleep(2)


def stall(my, peer, port):
    s = dial(peer, port)
    s.sendall(request(my, peer)[:10])
    print("STALLING", flush=True)
    time.sleep(20)


def flood(my, peer, port, n=20):
    # Handshakes begun and never finished, from one address, held at once.
    held = []
    for _ in range(n):
        try:
            s = dial(peer, port)
            s.sendall(request(my, peer)[:10])
            held.append(s)
        except OSError:
            pass
    print("FLOODING %d" % len(held), flush=True)
    time.sleep(20)


def bigext(my, peer, port):
    s = dial(peer, port)
    fixed = struct.pack(">I4s4sIIII", MAGIC, addr(my), addr(peer), 700, 700, 16777216, 0)
    t0 = time.time()
    s.sendall(fixed)
    s.settimeout(30)
    try:
        got = s.recv(20)
        how = "closed" if not got else "reply %d bytes" % len(got)
    except (ConnectionResetError, socket.timeout) as e:
        how = "closed" if isinstance(e, ConnectionResetError) else "timeout"
    print("%s after %d s" % (how, time.time() - t0))


def silent(my, port):
    s = listen_once(my, port)
    time.sleep(15)


def main():
    mode, my, peer = sys.argv[1], sys.argv[2], sys.argv[3]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 6667
    if mode == "hs":
        handshake(my, peer, port)
    elif mode.startswith("claim="):
        handshake(my, peer, port, frm=mode[6:])
    elif mode == "reqmagic":
        handshake(my, peer, port, magic=0x12345678)
    elif mode.startswith("to="):
        handshake(my, peer, port, to=mode[3:])
    elif mode.startswith("version="):
        handshake(my, peer, port, version=int(mode[8:]))
    elif mode.startswith("compat="):
        handshake(my, peer, port, compat=int(mode[7:]))
    elif mode == "bigendian":
        bigendian(my, peer, port)
    elif mode == "badmagic":
        malformed(my, peer, port, 0x12345678, 4)
    elif mode == "oversize":
        malformed(my, peer, port, MAGIC, 16777217)
    elif mode == "forged":
        forged(my, port)
    elif mode == "silent":
        silent(my, port)
    elif mode.startswith("refuse="):
        refuse(my, port, int(mode[7:]))
    elif mode == "hugeitem":
        refuse(my, port, 0, 16777217)
    elif mode == "stall":
        stall(my, peer, port)
    elif mode == "flood":
        flood(my, peer, port)
    elif mode == "bigext":
        bigext(my, peer, port)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
