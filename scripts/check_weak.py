#!/usr/bin/env python3
"""Checks the weak definitions of the build against the list in standins.txt.

A weak definition is either a stand-in ("interim": the least body of an entry
point whose subsystem is not built yet, in a *Interim.cpp, with no real
definition anywhere) or a default ("default": the body that programs linking
a lower layer without the one above it get, in a *Defaults.cpp, which the upper
layer's real definition replaces).  Inline functions and template instances
are weak too, but live in COMDAT groups and are not looked at.

A stand-in can also hide where the linker does not see it, so the sources are
read too: a function of a header whose body only returns a constant
("constant") and a source file whose function bodies are mostly empty or only
return a constant ("least", a file of least answers) are each listed with the
reason the answer is the right one, or the check fails.  Tests' files are not
read.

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
    """({name: (kind, file)} of the weak definitions, {(file, name): line} of
    the header constants, {file: line} of the files of least answers), from
    the lines 'interim|default FILE NAME', 'constant FILE NAME REASON' and
    'least FILE REASON'."""
    entries, constants, least = {}, {}, {}
    for n, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        kind = line.split(None, 1)[0]
        if kind == "constant":
            parts = line.split(None, 3)
            if len(parts) != 4:
                sys.exit(f"{path}:{n}: expected 'constant FILE NAME REASON': {line}")
            if (parts[1], parts[2]) in constants:
                sys.exit(f"{path}:{n}: {parts[2]} of {parts[1]} is listed twice")
            constants[(parts[1], parts[2])] = n
            continue
        if kind == "least":
            parts = line.split(None, 2)
            if len(parts) != 3:
                sys.exit(f"{path}:{n}: expected 'least FILE REASON': {line}")
            if parts[1] in least:
                sys.exit(f"{path}:{n}: {parts[1]} is listed twice")
            least[parts[1]] = n
            continue
        parts = line.split(None, 2)
        if len(parts) != 3 or parts[0] not in ("interim", "default"):
            sys.exit(f"{path}:{n}: expected 'interim|default FILE NAME', "
                     f"'constant FILE NAME REASON' or 'least FILE REASON': {line}")
        kind, file, name = parts
        if name in entries:
            sys.exit(f"{path}:{n}: {name} is listed twice")
        entries[name] = (kind, file)
    return entries, constants, least


# A constant answer: a number, a truth value, a null pointer or an error code.
CONSTANT = r"(?:-?\(?\s*(?:0x[0-9a-fA-F]+|\d+)[uUlL]*\s*\)?|true|false|nullptr|NULL|E_[A-Z0-9_]+)"
# The end of a function's head: the parameter list's ')' and its qualifiers.
HEAD_END = r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{"
HEADER_CONSTANT = re.compile(r"\b([A-Za-z_~]\w*)\s*\([^;{}()]*" + HEAD_END +
                             r"\s*return\s+" + CONSTANT + r"\s*;\s*\}")
BODY = re.compile(HEAD_END)
LEAST_BODY = re.compile(HEAD_END + r"\s*(?:return\s+" + CONSTANT + r"\s*;\s*)?\}")
KEYWORDS = {"if", "while", "for", "switch", "catch", "return", "sizeof"}


def system_sources(source):
    """The system's headers and sources below source (relative paths), leaving
    out the build, tests, benchmarks, fuzz targets, test rigs and the
    weak-definition files that the list names by function."""
    for top, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "fuzz" and
                         not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for f in sorted(files):
            if not f.endswith((".h", ".cpp")) or "Test" in f or "Fixture" in f:
                continue
            if re.search(r"(_(test|bench|fuzz|main)|Interim|Defaults)\.cpp$|_test\.h$", f):
                continue
            yield os.path.relpath(os.path.join(top, f), source)


def least_answers(source):
    """({(header, name)} of header functions that only return a constant,
    {source file} whose bodies are mostly least answers)."""
    constants, least = set(), set()
    for rel in system_sources(source):
        text = open(os.path.join(source, rel), errors="replace").read()
        if rel.endswith(".h"):
            constants |= {(rel, m.group(1)) for m in HEADER_CONSTANT.finditer(text)
                          if m.group(1) not in KEYWORDS}
            continue
        bodies, answers = len(BODY.findall(text)), len(LEAST_BODY.findall(text))
        if answers >= 2 and 2 * answers >= bodies:
            least.add(rel)
    return constants, least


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

    listed, constants, least = read_list(a.list)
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
    # Answers that no linker sees: each is listed with its reason.
    list_name = os.path.basename(a.list)
    found_constants, found_least = least_answers(a.source)
    for file, name in sorted(found_constants - set(constants)):
        faults.append(f"{name} ({file}): a header function that only returns a constant, "
                      f"not on {list_name}: build it, or list it with its reason")
    for key in sorted(set(constants) - found_constants, key=constants.get):
        faults.append(f"{list_name}:{constants[key]}: {key[1]} of {key[0]} no longer only "
                      "returns a constant: delete the line")
    for file in sorted(found_least - set(least)):
        faults.append(f"{file}: a file of least answers, not on {list_name}: build it, "
                      "or list it with its reason")
    for file in sorted(set(least) - found_least, key=least.get):
        faults.append(f"{list_name}:{least[file]}: {file} is no longer a file of least "
                      "answers: delete the line")
    for f in faults:
        print("FAIL:", f)
    print(f"{len(listed)} listed weak definitions, {len(constants)} constant answers, "
          f"{len(least)} files of least answers, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
