// Messages of the layers below the command layer to a command program's
// standard output or standard error.  The call-back connection belongs to
// the command layer, which fills the sink at the daemon's start
// (cmdOutputStart, cfgmgr/CmdOutput.h); until then there is no program to
// print to, and the messages go nowhere, as to socket -1.
#pragma once

#include <cstdarg>

enum CmdSinkStream { cmdSinkStdout, cmdSinkStderr };

// The command layer's printing: the socket and catalogue message as its
// cprintf and eprintf take them.
typedef int (*CmdOutputSink)(CmdSinkStream stream, int sock, int set, int num,
                             const char* format, va_list args);
void setCmdOutputSink(CmdOutputSink sink);

// cprintf and eprintf of the command layer, through the sink.
int sinkCprintf(int sock, int set, int num, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int sinkEprintf(int sock, int set, int num, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
