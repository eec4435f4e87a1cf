// Output of dump and debug routines to the calling thread's destination (its
// dump stream, or the command program that asked).  Interim form: no thread
// has a destination yet, so nothing is written.
#pragma once

// The count written, or -1 with errno ENOENT when the thread has neither a
// dump stream nor a channel.
int dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
