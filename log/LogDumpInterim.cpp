// Interim dump of a log file for the debugger's "log" command: the dump of
// the log's descriptors, buffers and records comes with the log's own
// display; until then it prints nothing (weak, so that it replaces this).
#include "log/LogFile.h"

__attribute__((weak)) void LogFile::dump(int, StripeGroup*, int, Inode*, unsigned) {}
