// The file-system daemon karvd: opens the trace device and hands over to
// the start-up sequence (karvd/Startup.h).
#include <fcntl.h>

#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/EventsExporter.h"
#include "debug/DebugCommands.h"
#include "defrag/DefragCommand.h"
#include "karvd/Config.h"
#include "karvd/ControlCommand.h"
#include "karvd/ServerReady.h"
#include "karvd/Startup.h"
#include "karvd/TestCommandRows.h"
#include "karvd/TestThreads.h"
#include "pfsck/PfsckInit.h"
#include "quintal/Quintal.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/Trace.h"
#include "tasking/linux/MsgQueue.h"

// The configuration dump installs itself in the dump command.
void (*const keepConfigDump)() __attribute__((used)) = dumpConfig;

int main(int argc, char** argv)
{
  if (TraceDevHandle < 0)
    TraceDevHandle = open("/dev/trace0", O_WRONLY | O_CLOEXEC);
  TraceStartup("main entered");
  // The lower layers reach the command service, the daemon's console verbs
  // and its start-up through these.
  cmdOutputStart();
  // The tools' commands, in the order of their layers.
  fsckRegisterCommand();
  defragRegisterCommand();
  debugRegisterCommands();
  setMsgCommandHandlers({HandleCmdMsg, CmdNoCortn});
  setControlCommand(runVRControl);
  setConsoleDaemonVerbs({DoTokenMgrCmd, runTestCommand, SetQuorum, showConfig, DoEventsExporterCmd});
  setQuintalDaemonCalls({ServerReady, cfg_error});
  mainBody(argc, argv);
  return 0;
}
