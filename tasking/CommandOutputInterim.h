// Output to the command program behind a call-back connection, declared
// here until the command service arrives.
#pragma once

// Catalogue message `number` of `set` (the text as it stands with -1, -1)
// on the standard output of the program behind `socket`.  Interim (weak):
// sends nothing and returns 0.
int cprintf(int socket, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
