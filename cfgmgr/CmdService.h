// The command service: every command request that a command program posts
// on the daemon's message queue runs on a "Command msg handler" thread,
// which calls the program back, refuses commands while the daemon is not
// ready, decides where the command runs and runs it: it fetches the
// argument words, echoes changing commands on the console and calls the
// command's handler, whose result ends the call-back connection.
#pragma once

#include "cfgmgr/CmdFormat.h"
#include "classes/basic/Errno.h"

class StripeGroup;

// Body of the thread "Command msg handler": runs the request (a copy of the
// queue message, header first) and frees it.
void HandleCmdMsg(void* request);
// Runs the command on this node.  fd is the open call-back connection or -1
// (connects itself); fs the pinned file system or null.  Always ends the
// connection it holds with the final record.
Errno RunClientCmd(InitMessage* request, int fd, StripeGroup* fs);
// Answers a request for which no command thread is started (result 12).
void CmdNoCortn(void* request);
// The control command (code 26) is the daemon's, which gives it at start
// (karvd/karvd_main.cpp); until then the code is not available (38).
void setControlCommand(Errno (*handler)(int fd, int argc, char** argv));
// The commands of the tools, which lie in layers above the service (the
// checker's 11, the debugger's 15 and 28, the defragmenter's 29): each tool
// registers its handler in its own init, which the daemon's start-up calls;
// until then the code is not available (38).
void registerToolCommand(int code, Errno (*handler)(int fd, StripeGroup* fs, int argc, char** argv));

// One row of the command table.
struct CmdTableEntry {
  int code;
  int kind;          // which handler signature (CmdHandlers.h)
  void* handler;
  int threadName;
  bool echo;
};
// The row of code, or null for codes that are refused.
const CmdTableEntry* cmdTableEntry(int code);
