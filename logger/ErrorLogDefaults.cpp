// The daemon's program path for programs other than the daemon: none, so
// that their tracebacks read the running program's own file.  Weak, so that
// the daemon's process entry (karvd/Startup.cpp) replaces it.
#include "logger/ErrorLogSegment.h"

__attribute__((weak)) const char* karvd_path = nullptr;
