// Shutdown state and steps that the diagnostics use, declared here until
// the shutdown and cleanup code arrives; the interim bodies are weak so
// the real ones replace them.
#pragma once

// Set to 1 before every exit and by the cleanup path.
extern int DaemonShuttingDown;

// First stage of every shutdown.  Interim: returns at once.
void PreClean(unsigned int orderly);
// Final cleanup; returns to its caller, which then exits.  Interim:
// returns at once.
void CleanupState(const char* reason);

// The orderly shutdown, body of the thread "Daemon shutdown"; the real one
// never returns.  Interim: returns at once.
void CloseFS(void* arg);

// Banner of internal dumps, filled by the first fatal event.
constexpr int DUMP_BANNER_SIZE = 2048;
extern char DumpBanner[DUMP_BANNER_SIZE];
