// Shutdown of the daemon.  Interim form: the shutdown flag, and an orderly
// shutdown that returns at once.
#pragma once

// Set before every exit and by the cleanup.
extern volatile int DaemonShuttingDown;

// The orderly shutdown, body of the thread "Daemon shutdown".
void CloseFS(void* arg);
