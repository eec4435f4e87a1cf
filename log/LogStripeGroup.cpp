// The stripe-group layer's calls into this node's log: the handlers of the
// two exceptions the log raises (registered at the daemon's start), the tail
// advance of an I/O suspension and the end of the log object.
#include "log/LogFile.h"
#include "log/LogFileCalls.h"
#include "stripe/StripeGroupTable.h"

namespace {

void logBufferFull(StripeGroup* sg)
{
  if (sg->lfP != nullptr)
    sg->lfP->writebehind();
}
void logAlmostFull(StripeGroup* sg)
{
  if (sg->lfP != nullptr)
    sg->lfP->logAlmostFull();
}

}  // namespace

void logRegisterSGHooks()
{
  sgRegisterExceptionHandler(sgExceptionLogAlmostFull, logAlmostFull);
  sgRegisterExceptionHandler(sgExceptionLogBufferFull, logBufferFull);
}

Errno logAdvanceTail(LogFile* lfP, int) { return lfP->advanceLogTail(0); }
void logDestroy(LogFile* lfP) { delete lfP; }
Errno logMarkAvailable(LogFile* lfP, int state) { return lfP->markAvailable(LogFile::LFState(state)); }
