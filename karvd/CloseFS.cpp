// The orderly shutdown: the body of the thread "Daemon shutdown", started by
// the message-queue worker on a shutdown message.
#include <cstdlib>

#include "fs/cache/FsInit.h"
#include "fs/cache/FsMount.h"
#include "karvd/Startup.h"
#include "log/LogInit.h"
#include "nsd/NsdInit.h"
#include "tasking/Cleanup.h"
#include "tasking/SharedSeg.h"

void CloseFS(void*)
{
  if (SharedSegmentValid && SharedSegmentBase != nullptr) {
    SharedSegmentBase->ready = 0;
    SharedSegmentBase->starting = 0;
  }
  if (ServerHasStarted) {
    KVLShutdownFS();
    LogWrapHelper::classTerm();
  }
  ShutdownOrderedByMaster = 1;
  nsdTerm();
  PreClean(1);
  CleanupState("Normal shutdown");
  DaemonShuttingDown = 1;
  // The orderly cleanup can end before the one a repeated signal started.
  linux_exit(ShutdownSignalRepeated ? EXIT_SHUTDOWN_REPEATED : 0);
}
