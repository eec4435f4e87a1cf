#!/usr/bin/env python3
"""Checks the references between the build's libraries against layers.txt.

The list gives every static library once, in layer order: a library may call
the libraries listed before it.  A call to a later library is an upward
reference, and every cycle between libraries holds at least one; each upward
reference that still exists is listed by name, so the list only shrinks.

A reference is what `nm` shows an archive's members need.  It is resolved
against the strong definitions of every library (the weak ones only where no
strong one exists, since a strong one replaces them at link time), and it is
upward when none of those lies in the calling library or below it.

usage: check_layers.py LIST ARCHIVE...
       check_layers.py --print LIST ARCHIVE...   (the 'up' lines of the build)
"""
import argparse
import collections
import os
import subprocess
import sys


def read_list(path):
    """([library in order], {library: layer}, {(from, to, name): line number})."""
    order, layer_of, ups = [], {}, {}
    for n, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word == "layer":
            name, _, libs = rest.partition(":")
            for lib in libs.split():
                if lib in layer_of:
                    sys.exit(f"{path}:{n}: {lib} is placed twice")
                order.append(lib)
                layer_of[lib] = name.strip()
        elif word == "up":
            f = rest.split(None, 2)
            if len(f) != 3:
                sys.exit(f"{path}:{n}: expected 'up FROM TO NAME': {line}")
            if tuple(f) in ups:
                sys.exit(f"{path}:{n}: listed twice: {line}")
            ups[tuple(f)] = n
        else:
            sys.exit(f"{path}:{n}: expected 'layer NAME: LIBRARY...' or 'up FROM TO NAME'")
    return order, layer_of, ups


def archive_symbols(path):
    """(strong definitions, weak definitions, references) of an archive."""
    out = subprocess.run(["nm", "-C", "-g", path], check=True, capture_output=True,
                         text=True).stdout
    strong, weak, refs = set(), set(), set()
    for line in out.splitlines():
        s = line.strip()
        if s.startswith("U "):
            refs.add(s[2:])
            continue
        f = line.split(None, 2)
        if len(f) == 3 and len(f[1]) == 1:
            if f[1] in "WV":
                weak.add(f[2])
            elif f[1] in "TDBRCGSiu":
                strong.add(f[2])
    return strong, weak, refs


def references(archives):
    """{(from, to, name)} of every upward-or-not reference between libraries,
    with `to` the lowest library whose definition the reference may take."""
    syms = {lib: archive_symbols(path) for lib, path in archives.items()}
    strong_in, weak_in = collections.defaultdict(set), collections.defaultdict(set)
    for lib, (strong, weak, _) in syms.items():
        for s in strong:
            strong_in[s].add(lib)
        for s in weak:
            weak_in[s].add(lib)
    edges = set()
    for lib, (_, _, refs) in syms.items():
        for s in refs:
            owners = strong_in.get(s) or weak_in.get(s)
            if owners and lib not in owners:
                edges.add((lib, frozenset(owners), s))
    return edges


def path_between(graph, start, goal):
    """A shortest library path start -> ... -> goal, or None."""
    prev, todo = {start: None}, collections.deque([start])
    while todo:
        at = todo.popleft()
        if at == goal:
            path = []
            while at is not None:
                path.append(at)
                at = prev[at]
            return path[::-1]
        for nxt in sorted(graph[at]):
            if nxt not in prev:
                prev[nxt] = at
                todo.append(nxt)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--print", action="store_true")
    ap.add_argument("list")
    ap.add_argument("archives", nargs="+")
    a = ap.parse_args()

    order, layer_of, listed = read_list(a.list)
    archives = {os.path.basename(p)[3:-2]: p for p in a.archives}
    faults = [f"{lib}: a library not placed in a layer" for lib in sorted(archives)
              if lib not in layer_of]
    faults += [f"{lib}: placed in layer {layer_of[lib]} but not built: delete it"
               for lib in order if lib not in archives]
    if faults:
        for f in faults:
            print("FAIL:", f)
        return 1
    rank = {lib: i for i, lib in enumerate(order)}

    graph, found = collections.defaultdict(set), set()
    for lib, owners, s in references(archives):
        to = min(owners, key=rank.get)
        graph[lib].add(to)
        if rank[to] > rank[lib]:
            found.add((lib, to, s))
    if a.print:
        for lib, to, s in sorted(found, key=lambda e: (rank[e[0]], rank[e[1]], e[2])):
            print(f"up {lib} {to} {s}")
        return 0

    for lib, to, s in sorted(found - set(listed)):
        cycle = path_between(graph, to, lib)
        how = f"; it closes the cycle {' -> '.join([lib] + cycle)}" if cycle else ""
        faults.append(f"{lib} ({layer_of[lib]}) calls {s} of {to} ({layer_of[to]}), "
                      f"a layer above{how}")
    for key in sorted(set(listed) - found, key=listed.get):
        faults.append(f"{os.path.basename(a.list)}:{listed[key]}: 'up {' '.join(key)}' "
                      "is gone: delete the line")
    for f in faults:
        print("FAIL:", f)
    print(f"{len(order)} libraries, {len(found)} listed upward references, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
