// Console output of the daemon and the command programs: every line starts
// with the local time.  consprintf also copies the message into the trace
// stream when the "basic" trace class is on.
#pragma once

#include <cstdio>

// The current local time in ctime form without its newline, e.g.
// "Tue Dec 15 11:43:38 2026"; buf holds at least 26 bytes.  Returns buf.
char* consoleTime(char* buf);

int consprintf(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int consprintf_notrace(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
