// Interim shutdown entry points (see the header).
#include "tasking/linux/Cleanup.h"

volatile int DaemonShuttingDown;

void CloseFS(void* arg) {}
