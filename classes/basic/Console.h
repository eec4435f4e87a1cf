// Console output of the daemon and the command programs: every line starts
// with the local time.
#pragma once

#include <cstdio>

int consprintf(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int consprintf_notrace(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
