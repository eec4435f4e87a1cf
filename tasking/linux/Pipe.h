// Pipes to and from commands run through "/bin/ksh -c": the parts that the
// child-process table's pipes and their plain twins share, and the twins
// themselves, which do not record the child (any thread may reap it); and
// the pipe from an administration program run without a shell.
#pragma once

#include <cstdio>

#include "classes/basic/Errno.h"

// Opens a pipe and forks through forkChild (which returns as fork does);
// the child runs the command, the parent gets a stream on its end.
FILE* pipeOpenVia(const char* command, const char* mode, int* childPid,
                  int (*forkChild)(void* context, const char* command), void* context);

// While a thread waits for a pipe's child, SIGHUP, SIGINT and SIGQUIT are
// ignored.  Overlapping waits share one saved set of actions: the first
// saves and ignores, the last restores, so the handlers survive any
// interleaving of closes.
void pipeWaitBegin();
void pipeWaitEnd();

// Copies a text file, line by line, to standard error and, with toClient,
// to the command program's error output; 0 or the error number.
int showErrorFile(const char* path, int clientSocket, bool toClient);

FILE* pipeOpen(const char* command, const char* mode, int* childPid);
// Closes the stream and waits for the child; the raw wait status, or -1 when
// no child pid was given or the wait failed.
int pipeClose(FILE* stream, int childPid);
// Copies a text file to standard error; 0 or the error number.
int pipeShowErrors(const char* path);

// Runs an administration program (no shell) with its standard output on a
// pipe and its standard error on errFd (negative: discarded); returns its
// pid or -1.
int pipeRunArgv(const char* const* argv, FILE** out, int errFd = -1);
// Closes the pipe and returns the program's exit status (0 success).
Errno pipeRunClose(int pid, FILE* f);
