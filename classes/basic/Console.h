// Console output of the daemon and the command programs: every line starts
// with the local time.  consprintf also copies the message into the trace
// stream when the "basic" trace class is on.
#pragma once

#include <cstdio>
#include <ctime>

// The current local time in ctime form without its newline, e.g.
// "Tue Dec 15 11:43:38 2026"; buf holds at least 26 bytes.  Returns buf.
char* consoleTime(char* buf);
// The same form without the C library's time-zone lock, which a thread
// parked during the shutdown may hold: local time by the zone offset that
// consoleTime last saw (UTC before its first call).
char* consoleTimeWithoutLocks(char* buf, time_t when = std::time(nullptr));

int consprintf(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int consprintf_notrace(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
