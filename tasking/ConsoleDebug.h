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

// The verbs' entry points: the token-manager command, the test dispatcher and
// configuration values are the daemon's, and so is quorum (quintal/Quintal.h);
// TaskingDefaults.cpp answers them in programs without the daemon.  The
// events exporter and the statistics reset are stand-ins for now
// (ConsoleDebugInterim.cpp).
void DoTokenMgrCmd(const char* option);
int runTestCommand(char* line);
void DoEventsExporterCmd(int fd, const char* line);
int showConfig(const char* name);
void ActivateSingleNode() __attribute__((weak));   // two-node operation, when linked
void resetAllStats();
