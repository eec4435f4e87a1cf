#!/usr/bin/env python3
# openmany.py DIR FIRST COUNT SECONDS [lock]: opens (making them) the files
# DIR/fFIRST.. of COUNT, each with a write lock when asked, holds them open
# for SECONDS, closes them; prints "opened N err E" and "closed".
import fcntl, os, sys, time
d, first, count, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
lock = len(sys.argv) > 5
fds, err = [], None
for i in range(first, first + count):
    try:
        fd = os.open(f"{d}/f{i}", os.O_RDWR | os.O_CREAT, 0o644)
        fds.append(fd)
        if lock:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        err = e.strerror
        break
# One write each: the two processes of a run share one output.
os.write(1, f"opened {len(fds)} err {err}\n".encode())
time.sleep(hold)
for fd in fds:
    os.close(fd)
os.write(1, b"closed\n")
