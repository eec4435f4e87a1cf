// Interim entry point of the log-group change that the recovery log asks
// of its file system (declared in log/LogFile.h); weak, so that the
// file-system manager's log groups replace it.  Until then no log group is
// dissolved.
#include "log/LogFile.h"

__attribute__((weak)) Errno sgDissolveLogGroup(StripeGroup*, int, bool) { return E_OK; }
