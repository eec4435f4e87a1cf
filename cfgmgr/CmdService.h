// Running command requests that arrive on the daemon's message queue.
// Interim form: both entry points return at once.
#pragma once

// Body of the thread "Command msg handler": runs the request (a copy of the
// queue message) and frees it.
void HandleCmdMsg(void* request);
// Answers a command request that cannot be run, so that the command program
// does not wait for ever.
void CmdNoCortn(void* request);
// Prints a message on the standard error of the command program behind the
// call-back connection `socket` (catalogue set and number, or -1 and -1 for
// the text as it stands).
int eprintf(int socket, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
