// The shutdown flags and the dump banner (see Cleanup.h), apart from the
// cleanup code so that programs reading them need nothing else.
#include "tasking/Cleanup.h"

int DaemonShuttingDown;
int DaemonPrecleaning;
int HaveEnteredShutdownHandler;
int ShutdownOrderedByMaster;
int ShutdownOrderedByNonMaster;
int TracebackPrinted;
int ShutdownSignalRepeated;
pthread_t MainThreadID;
char DumpBanner[DUMP_BANNER_SIZE];

thread_local volatile int ParkDeferred::ParkDeferDepth;
thread_local volatile int ParkDeferred::ParkPending;
void (*ParkDeferred::ParkNowP)();

ParkDeferred::~ParkDeferred()
{
  ParkDeferDepth = ParkDeferDepth - 1;
  if (ParkDeferDepth == 0 && ParkPending && ParkNowP != nullptr) {
    ParkPending = 0;
    ParkNowP();
  }
}
