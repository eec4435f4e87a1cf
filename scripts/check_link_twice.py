#!/usr/bin/env python3
"""Links every program of a build with each of its archives named at most twice.

Every program's link line of a built tree (CMakeFiles/*.dir/link.txt) is run
again into a scratch directory with the third and later naming of each of the
build's own archives left out, as a link of libraries that reach each other
only downward, or whose upward calls the linker meets on its second pass,
needs no more.  The programs that fail are listed with the first symbol the
linker missed; the exit status is 1 when any fails.

usage: check_link_twice.py [-j N] [--holding ARCHIVE] [--why PROGRAM] BUILD_DIR
  --holding libkarv_fs.a   counts and checks only the programs whose line
                           names that archive
  --why karv_tm_tests      for that program, the chain of archive members
                           the linker took in, from the one that missed its
                           symbol down to the program's own object: the
                           upward call to cut lies on it
"""
import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import tempfile


def link_commands(build):
    """[(program, directory, argv)] of every executable linked in the tree."""
    found = []
    for root, dirs, files in os.walk(build):
        if "link.txt" not in files or not root.endswith(".dir"):
            continue
        for line in open(os.path.join(root, "link.txt")):
            argv = shlex.split(line)
            if "-o" not in argv or os.path.basename(argv[0]) in ("ar", "ranlib"):
                continue
            program = os.path.basename(root)[:-len(".dir")]
            # CMake runs the line in the target's own binary directory.
            found.append((program, os.path.dirname(os.path.dirname(root)), argv))
    return sorted(found)


def own_archive(arg, directory, build):
    return arg.endswith(".a") and os.path.realpath(os.path.join(directory, arg)).startswith(build + os.sep)


def twice(argv, directory, build, out):
    """argv with each of the build's archives named at most twice, linked into out."""
    seen, result = {}, []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "-o":
            result += ["-o", out]
            i += 2
            continue
        if own_archive(arg, directory, build):
            seen[arg] = seen.get(arg, 0) + 1
            if seen[arg] > 2:
                i += 1
                continue
        result.append(arg)
        i += 1
    return result


# The linker's report of an object's first undefined reference.
MISSED = re.compile(r"\(([^()]*\.o)\): in function[^\n]*\n[^\n]*undefined reference to `([^']*)'")


def first_missing(stderr):
    m = MISSED.search(stderr)
    if m:
        return f"{m.group(1)} needs {m.group(2)}"
    m = re.search(r"undefined reference to `([^']*)'", stderr)
    if m:
        return m.group(1)
    lines = [l for l in stderr.splitlines() if l.strip()]
    return lines[0] if lines else "failed"


def pulled_by(map_text):
    """{member: what took it in} from a linker map's archive section."""
    head = "Archive member included to satisfy reference by file (symbol)"
    if head not in map_text:
        return {}
    section = map_text.split(head, 1)[1].lstrip("\n").split("\n\n", 1)[0]
    found, member = {}, None
    for line in section.splitlines():
        if line and not line[0].isspace():
            parts = line.split(None, 1)
            member = parts[0]
            if len(parts) > 1:
                found[member] = parts[1].strip()
        elif member and line.strip():
            found[member] = line.strip()
    return found


def why(command, build, scratch):
    """The chain of members that took in the object missing a symbol."""
    program, directory, argv = command
    out = os.path.join(scratch, program)
    r = subprocess.run(twice(argv, directory, build, out), cwd=directory, capture_output=True, text=True)
    if r.returncode == 0:
        print(f"{program} links with each archive named at most twice")
        return 0
    print(f"{program}: {first_missing(r.stderr)}")
    m = MISSED.search(r.stderr)
    mapped = subprocess.run(twice(argv, directory, build, out) + ["-Wl,-M", "-Wl,--unresolved-symbols=ignore-all"],
                            cwd=directory, capture_output=True, text=True)
    # The map names symbols mangled; c++filt leaves the rest as it is.
    demangled = subprocess.run(["c++filt"], input=mapped.stdout, capture_output=True, text=True)
    took = pulled_by(demangled.stdout if demangled.returncode == 0 else mapped.stdout)
    member = next((k for k in took if m and k.endswith("(" + m.group(1) + ")")), None)
    seen = set()
    while member in took and member not in seen:
        seen.add(member)
        print(f"  {os.path.basename(member)}  <=  {os.path.basename(took[member])}")
        member = took[member].split()[0]
    return 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-j", type=int, default=4)
    p.add_argument("--holding")
    p.add_argument("--why")
    p.add_argument("build")
    a = p.parse_args()
    build = os.path.realpath(a.build)
    commands = link_commands(build)
    if a.holding:
        commands = [c for c in commands if any(os.path.basename(x) == a.holding for x in c[2])]
    if not commands:
        sys.exit(f"{build}: no program's link line found; build it first")

    if a.why:
        commands = [c for c in commands if c[0] == a.why]
        if not commands:
            sys.exit(f"{a.why}: no such program in {build}")
        with tempfile.TemporaryDirectory(prefix="karv-link-twice.") as scratch:
            return why(commands[0], build, scratch)

    with tempfile.TemporaryDirectory(prefix="karv-link-twice.") as scratch:
        def link(c):
            program, directory, argv = c
            out = os.path.join(scratch, program)
            r = subprocess.run(twice(argv, directory, build, out), cwd=directory,
                               capture_output=True, text=True)
            if os.path.exists(out):
                os.unlink(out)
            return program, directory, r.returncode, r.stderr

        failed = []
        with concurrent.futures.ThreadPoolExecutor(a.j) as pool:
            for program, directory, rc, stderr in pool.map(link, commands):
                if rc != 0:
                    failed.append(program)
                    rel = os.path.relpath(directory, build)
                    print(f"FAIL {rel}/{program}: {first_missing(stderr)}")
    print(f"{len(failed)} of {len(commands)} programs fail to link with each archive named at most twice")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
