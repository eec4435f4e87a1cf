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
