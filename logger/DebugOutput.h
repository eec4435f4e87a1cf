// Debug output of dump routines: dprintf prints to the calling thread's
// dump stream or command-program channel, dcprintf to a given command
// program's connection.
#pragma once

int dprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dcprintf(int socket, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
