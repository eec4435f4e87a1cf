// What tasking reads of the daemon in programs that link tasking without it
// (the tests, the command programs): the configuration directory, two thread
// counts, and the console verbs that only the daemon serves.  Weak: the
// daemon links its own (karvd/Config.cpp, karvd/ConfigSettings.cpp,
// karvd/TestThreads.cpp, karvd/TestCommand.cpp, karvd/ControlCommand.cpp,
// quintal/KarvApprovals.cpp).
#include "karvd/Config.h"
#include "quintal/Quintal.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/DebugOutput.h"
#include "tasking/Mailbox.h"

__attribute__((weak)) const char* ConfigDirP = "/var/karv/etc";
__attribute__((weak)) int MaxWorkerThreads = 48;
__attribute__((weak)) int MaxDmEventBoxThreads = 12;
__attribute__((weak)) void DoTokenMgrCmd(const char*) {}
__attribute__((weak)) int runTestCommand(char*)
{
  dprintf("invalid test command.\n");
  return 0;
}
__attribute__((weak)) void SetQuorum(int, char*) {}
__attribute__((weak)) int showConfig(const char*) { return 22; }
