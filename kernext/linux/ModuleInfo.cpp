// What the module's shared library tells the host about itself.
extern "C" const char karv_module_name[] = "karv";


// The error log and the assertion report, which the module shares with the
// daemon, call a few daemon routines; in the module they have these forms:
// no shutdown flag is ever set, there is no dump banner, no daemon state to
// clean up and no debug-output destination.


int DaemonShuttingDown = 0;
char DumpBanner[2048];   // the size of the daemon's banner
void PreClean(unsigned int) {}
void CleanupState(const char*) {}
int kxSaveThreadInfo(int, void*) { return 38; }
int dprintf(const char*, ...) { return 0; }
