// The daemon's side of the call-back connection to a command program: the
// connection's set-up and end, the print records of catalogue messages on
// the program's standard output and standard error, questions, read lines,
// edited texts and texts in the program's locale.  Every printing routine
// takes the socket first: -1 means no program (nothing is sent), 1 and 2
// the daemon's own standard output and standard error.
#pragma once

#include <netinet/in.h>

#include <cstdarg>

#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdLineMsg.h"
#include "classes/basic/Errno.h"

// Whether the far end of the call-back connection fd is a socket of
// process pid when it lies on this node (always true for another node's).
bool answeredByPoster(int fd, int pid);

// Connects to the program's listener and sends the hello with its pid.
Errno socketConnect(sockaddr_in address, int pid, int* fd);
// Fetches the argument block: *argc words in *block (*length bytes, the
// caller frees it).
Errno getParams(int fd, int pid, int* argc, char** block, int* length);
// Fetches the descriptor file's text (NUL included; the caller frees it).
Errno getDiskDesc(int fd, int pid, char** text);
Errno CmdCallback(int fd, int value);
// Sends a final (11) or forwarded (9) header and closes the socket.
Errno resetConnection(int fd, int pid, int type, Errno result);

int cprintf(int sock, int set, int num, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int eprintf(int sock, int set, int num, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int ceprintf(inMsgType type, int maxAnswer, int sock, int set, int num, const char* format,
             va_list args);
// A program that talks to no daemon prints the messages of sockets 1 and 2
// as they stand, without the local time first.
void cmdOutputOwnStreams();
// Has the lower layers print to command programs through cprintf and eprintf
// (classes/basic/CmdOutputSink.h); the daemon calls it at start.
void cmdOutputStart();

// Builds a print record of `type` into buffer (room for *length bytes);
// *length becomes the record's length.  0, 74 for an invalid format, 90 for
// a record that would not fit.
Errno remotePrintFormat(char* buffer, int* length, int type, int maxAnswer, int set, int num,
                        const char* format, va_list args);
Errno cprintFormat(char* buffer, int* length, int maxAnswer, int set, int num,
                   const char* format, va_list args);
Errno eprintFormat(char* buffer, int* length, int maxAnswer, int set, int num,
                   const char* format, va_list args);

Errno cgetyesno(unsigned* answer, int sock, int set, int num, const char* format, ...);
Errno cgets(char* line, int maxLength, int sock, int set, int num, const char* format, ...);
Errno cedits(char* buffer, unsigned maxLength, int sock, const char* text);
Errno get_std_nls_str(int sock, int item, char** text);
Errno get_xlated_nls_str(int sock, int set, int num, char** text);
Errno get_strerror(int sock, Errno error, char** text);
// 0 while the program is there, 127 once it has gone.
Errno chk_for_client_term(int sock);

// Writes or reads exactly n bytes (interrupted calls repeated); false when
// the connection ends or fails first.
bool cmdWriteAll(int fd, const void* buf, int n);
bool cmdReadAll(int fd, void* buf, int n);
