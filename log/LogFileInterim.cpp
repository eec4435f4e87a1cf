// Interim recovery-log answers for the stripe-group layer (see the header);
// weak, so that the log's own definitions replace them.
#include "log/LogFileInterim.h"

#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno logMarkAvailable(LogFile*, int) { return E_OK; }
__attribute__((weak)) void logDestroy(LogFile*) {}
__attribute__((weak)) Errno logAdvanceTail(LogFile*, int) { return E_OK; }
__attribute__((weak)) void StripeGroup::handleLogAlmostFull() {}
__attribute__((weak)) void StripeGroup::handleLogBufferFull() {}
