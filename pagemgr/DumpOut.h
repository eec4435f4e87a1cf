// Where the pools' and the heap's diagnostics print.  The debug-output
// family (per-thread dump streams and command-program channels) is not in
// place yet; until it is, dump output goes to standard output.
#pragma once

int dumpOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
