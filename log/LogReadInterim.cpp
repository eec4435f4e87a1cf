// Interim entry point of the log reader (declared in log/LogFile.h); weak,
// so that the reader replaces it.  Until then a log that needs replay
// cannot be opened for it: 109, and the log stays unrecovered.
#include "log/LogFile.h"

__attribute__((weak)) Errno logStartReading(LogFile*, bool*) { return E_NOSYS; }
