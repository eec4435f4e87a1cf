// Output to the command program behind a call-back connection: catalogue
// messages on its standard output or standard error, command-line errors
// and the texts of internal error codes.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// Command-line error messages.
enum CmdLineErrMsg {
  CLEM_DISK_INCORRECT = 15,      // "Disk '%s' is incorrect.\n"
  CLEM_KEYWORD_INCORRECT = 17,   // "Keyword '%s' is incorrect.  Valid values are " ...
};

int cprintf(int socket, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int eprintf(int socket, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void printCLEM(int fd, CmdLineErrMsg n, ...);
void printErrnoMsg(int stream, Errno err, StripeGroup* sg);
