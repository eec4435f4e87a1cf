#!/usr/bin/env python3
"""Checks the weak definitions of the build against the list in standins.txt.

A weak definition is either a stand-in ("interim": the least body of an entry
point whose subsystem is not built yet, in a *Interim.cpp, with no real
definition anywhere) or a default ("default": the body that programs linking
a lower layer without the one above it get, in a *Defaults.cpp, which the upper
layer's real definition replaces).  Inline functions and template instances
are weak too, but live in COMDAT groups and are not looked at.

usage: check_weak.py LIST SOURCE_DIR BUILD_DIR KARVD [BINARY...]
"""
import argparse
import os
import re
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def read_list(path):
    """{name: (kind, file)} from the list's lines 'kind file name'."""
    entries = {}
    for n, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 2)
        if len(parts) != 3 or parts[0] not in ("interim", "default"):
            sys.exit(f"{path}:{n}: expected 'interim|default FILE NAME': {line}")
        kind, file, name = parts
        if name in entries:
            sys.exit(f"{path}:{n}: {name} is listed twice")
        entries[name] = (kind, file)
    return entries


def object_files(build):
    """The system's objects, as CMake leaves them (CMakeFiles/TARGET.dir/PATH.o);
    tests and benchmarks are left out: a test may replace what it likes."""
    for top, dirs, files in os.walk(build):
        if "/CMakeFiles/" not in top + "/" or re.search(r"_(tests|bench)\.dir", top):
            continue
        for f in files:
            if f.endswith(".o") and not re.search(r"_(test|bench)\.cpp\.o$", f):
                yield os.path.join(top, f)


def source_of(obj, source, build):
    """The source file of an object: the target's directory, then the path
    below the target's .dir, where CMake writes '..' as '__'."""
    rel = os.path.relpath(obj, build)[:-2]
    m = re.match(r"^(.*?)/?CMakeFiles/[^/]+\.dir/(.*)$", rel)
    parts = m.group(2).split("/")
    return os.path.normpath(os.path.join(m.group(1), *[".." if p == "__" else p for p in parts]))


def scan(path, source, build):
    """[(source file, name, 'weak'|'strong')] of the definitions in an object,
    leaving out COMDAT members."""
    out = []
    text = run("readelf", "-W", "-g", "-s", "-C", path)
    grouped, src = set(), source_of(path, source, build)
    for line in text.splitlines():
        m = re.match(r"^\s+\[\s*(\d+)\]\s+\S", line)
        if m:
            grouped.add(m.group(1))
            continue
        f = line.split(None, 7)
        if len(f) == 8 and f[0].endswith(":") and f[6].isdigit() and f[3] in ("FUNC", "OBJECT"):
            if f[4] == "WEAK" and f[6] not in grouped:
                out.append((src, f[7], "weak"))
            elif f[4] == "GLOBAL":
                out.append((src, f[7], "strong"))
    return out


def binary_symbols(path):
    """{name: nm type} of the definitions in a linked program or library."""
    syms = {}
    for line in run("nm", "-C", "--defined-only", path).splitlines():
        f = line.split(None, 2)
        if len(f) == 3:
            syms[f[2]] = f[1]
    return syms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("list")
    ap.add_argument("source")
    ap.add_argument("build")
    ap.add_argument("daemon")
    ap.add_argument("binaries", nargs="*")
    a = ap.parse_args()

    listed = read_list(a.list)
    weak, strong = {}, {}
    for obj in object_files(a.build):
        # An object whose source is gone, or newer than it, is left from an
        # earlier build (the build would have remade it).
        src = os.path.join(a.source, source_of(obj, a.source, a.build))
        if not os.path.exists(src) or os.path.getmtime(src) > os.path.getmtime(obj):
            continue
        for src, name, kind in scan(obj, a.source, a.build):
            # A test rig's main may fill a stand-in for its own program.
            if kind == "strong" and src.endswith("_main.cpp"):
                continue
            (weak if kind == "weak" else strong).setdefault(name, set()).add(src)

    faults = []
    for name, files in sorted(weak.items()):
        if len(files) > 1:
            faults.append(f"{name}: weak definitions in {', '.join(sorted(files))}; "
                          "the link order picks one")
        if name not in listed:
            faults.append(f"{name} ({', '.join(sorted(files))}): a weak definition "
                          f"not on {os.path.basename(a.list)}")
    for name, (kind, file) in sorted(listed.items()):
        suffix = "Interim.cpp" if kind == "interim" else "Defaults.cpp"
        if not file.endswith(suffix):
            faults.append(f"{name}: a {kind} entry lives in a *{suffix}, not {file}")
        if file not in weak.get(name, set()):
            faults.append(f"{name}: listed in {file}, which has no weak definition of it "
                          "(delete the line, or name the file that defines it)")
        real = sorted(strong.get(name, set()))
        if kind == "interim" and real:
            faults.append(f"{name}: a stand-in with a real definition in {', '.join(real)}: "
                          "delete the stand-in and its line")
        if kind == "default" and not real:
            faults.append(f"{name}: a default with no real definition: it is a stand-in")

    # What the linked programs hold: no listed stand-in was replaced there
    # without the list knowing, and the daemon, which links every layer,
    # takes the real body of every default.
    for b in [a.daemon] + a.binaries:
        syms = binary_symbols(b)
        for name, (kind, _) in sorted(listed.items()):
            t = syms.get(name)
            if t is None:
                continue
            if kind == "interim" and t not in "WVwv":
                faults.append(f"{os.path.basename(b)}: the stand-in {name} is linked as "
                              "a real definition")
            if kind == "default" and b == a.daemon and t in "WVwv":
                faults.append(f"{os.path.basename(b)}: links the default {name}, not its "
                              "real definition")
    for f in faults:
        print("FAIL:", f)
    print(f"{len(listed)} listed weak definitions, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
