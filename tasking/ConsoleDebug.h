// The console's debug verbs in the daemon (command 14), and the checks that
// the repair verbs make of the addresses they are given.
#pragma once

class Thread;
class ThCond;

// The thread at addr when it is a live thread of this daemon, else null.
Thread* findLiveThread(unsigned long addr);
// The condition variable at addr when it is a valid, initialised one whose
// mutex is valid, else null.
ThCond* findLiveCondvar(unsigned long addr);

// The verbs that only the daemon serves: the token-manager command, the test
// dispatcher (> 0 done, 0 refused, < 0 refused with its own message),
// quorum, and one configuration value (0, or 22 for a name not shown).  The
// daemon fills them at start (karvd/karvd_main.cpp).  In programs without
// it, tokenmgr and quorum do nothing, test answers "invalid test command."
// and showCfgValue is refused.
struct ConsoleDaemonVerbs {
  void (*tokenMgr)(const char* option);
  int (*test)(char* line);
  void (*quorum)(int fd, char* argument);
  int (*showConfig)(const char* name);
  // The events exporter's request line, answered on the console's socket.
  void (*eventsExporter)(int fd, const char* line) = nullptr;
};
void setConsoleDaemonVerbs(const ConsoleDaemonVerbs& verbs);

// The statistics reset (tasking/ConsoleDebugDefaults.cpp in programs
// without the daemon's statistics).
void ActivateSingleNode() __attribute__((weak));   // two-node operation, when linked
void resetAllStats();
