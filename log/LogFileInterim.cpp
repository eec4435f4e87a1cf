// Interim recovery-log answers for the stripe-group layer (see the header);
// weak, so that the log's own definitions replace them.
#include "log/LogFileInterim.h"

__attribute__((weak)) Errno logMarkAvailable(LogFile*, int) { return E_OK; }

