// The stripe-group layer's calls into this node's log: the handlers of the
// two exceptions the log raises, the tail advance of an I/O suspension and
// the end of the log object.
#include "log/LogFile.h"
#include "log/LogFileCalls.h"
#include "stripe/StripeGroup.h"

void StripeGroup::handleLogBufferFull()
{
  if (lfP != nullptr)
    lfP->writebehind();
}
void StripeGroup::handleLogAlmostFull()
{
  if (lfP != nullptr)
    lfP->logAlmostFull();
}

Errno logAdvanceTail(LogFile* lfP, int) { return lfP->advanceLogTail(0); }
void logDestroy(LogFile* lfP) { delete lfP; }
Errno logMarkAvailable(LogFile* lfP, int state) { return lfP->markAvailable(LogFile::LFState(state)); }
