// Conversions of error numbers at the boundaries of the system: between the
// internal numbering of classic Unix errors and Linux's, and from the
// system's own codes (200 and up) to a classic number for callers that
// cannot interpret them.  Pure table lookups; each table is applied only in
// its own direction (they are not exact inverses).
#pragma once

#include "classes/basic/Errno.h"

// Internal number to Linux number (results handed to Linux callers).
Errno OruToLinuxErrno(Errno e);

// Linux number to internal number (errors of Linux calls that travel inside
// the system or between nodes).
Errno LinuxToOruErrno(Errno e);

// A system code to the classic internal number that stands for it outside.
Errno PelorToOruErrno(int e);

// The yes/no language-information items: Linux's YESSTR and NOSTR items and
// the internal item numbers 46 and 47.
int LinuxToOruNlsVal(int item);
int OruToLinuxNlsVal(int item);
