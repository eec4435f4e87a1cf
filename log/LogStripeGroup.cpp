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

// After the last use: the log made available unless the close failed, then
// destroyed; the close's error or the log's.
Errno logCloseAtLastUse(StripeGroup* sg, int closeRc)
{
  if (closeRc == E_OK)
    closeRc = logMarkAvailable(sg->lfP, 3);
  LogFile* l = sg->lfP;
  sg->lfP = nullptr;
  logDestroy(l);
  return closeRc;
}

}  // namespace

void logRegisterSGHooks()
{
  sgRegisterExceptionHandler(sgExceptionLogAlmostFull, logAlmostFull);
  sgRegisterExceptionHandler(sgExceptionLogBufferFull, logBufferFull);
  sgOnLastUse(sgLastUseCloseLog, logCloseAtLastUse);
}

Errno logAdvanceTail(LogFile* lfP, int) { return lfP->advanceLogTail(0); }
void logDestroy(LogFile* lfP) { delete lfP; }
Errno logMarkAvailable(LogFile* lfP, int state) { return lfP->markAvailable(LogFile::LFState(state)); }
