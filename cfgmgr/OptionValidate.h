// Parsing and range checks of command option values.
#pragma once

#include "classes/basic/Errno.h"

// Converts text (an optional sign and decimal digits; with allowSuffix a
// trailing k, m or g) into *out.  0, 22 for an empty text, a non-digit or
// minus zero, 34 for a value beyond 2147483647 or, with checkRange, outside
// min to max (22 instead of 34 for overflow when checkRange is off).  *out
// is written only on success.
Errno validate_and_cvt_int(int fd, const char* option, const char* text, int* out,
                           unsigned int allowSuffix, unsigned int checkRange, int min,
                           int max, unsigned int printErrors);

// Stores in *choice the index of the first of the null-terminated choices
// equal to text without regard to case, and returns 0; otherwise stores -1,
// prints the command-line error with the valid choices and returns 22.
Errno validate_and_cvt_str_choice(int fd, const char* option, const char* text,
                                  int* choice, const char* first, ...);
