// Parsing and range checks of command option values; each validator prints
// the matching command-line error on the program's standard error.
#pragma once

#include "classes/basic/Errno.h"

// An optional sign and decimal digits; with allowSuffix a last k, m or g
// (either case) multiplies by 1024, 1048576 or 1073741824.  0, 22 for an
// incorrect value (minus zero included), 34 for a value out of range (or,
// with checkRange off, 22 for one beyond 2147483647).  *result is written
// only on success; printError asks for the message.
Errno validate_and_cvt_int(int sock, const char* option, const char* value, int* result,
                           unsigned allowSuffix, unsigned checkRange, int low, int high,
                           unsigned printError);
Errno validate_and_cvt_int64(int sock, const char* option, const char* value,
                             long long* result, unsigned allowSuffix, unsigned checkRange,
                             long long low, long long high, unsigned printError);

// *index is the first of at most ten null-terminated choices equal to value
// without regard to case; otherwise -1, the choice error (with the option,
// or, without one, the value as the keyword), and 22.
Errno validate_and_cvt_str_choice(int sock, const char* option, const char* value, int* index,
                                  const char* choice1, ...);

// 0 for the program's "no" (or "no"), 1 for its "yes" (or "yes"); else the
// message and 22.
Errno validate_and_cvt_no_yes(int sock, const char* option, const char* value, int* result);

// Repeated options and options without their value: 0 or 22, after which
// usage(sock, usageArg) has been called.  remaining -1: the option takes no
// value.
Errno dup_opt_chk(int sock, unsigned* seen, const char* option,
                  void (*usage)(int sock, char* arg), char* usageArg, int remaining);
