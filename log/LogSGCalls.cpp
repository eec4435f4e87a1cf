// What the log asks of its file system, answered by the stripe-group
// object.  The log's tests answer the same calls from memory disks of their
// own, so nothing else may live in this file.
#include "classes/vrcomm/Vrc.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

// The panic message of a file system whose log failed.
constexpr panicMsgList PANIC_MSG_LOG = 1;

void sgLogGeometry(StripeGroup* sgP, int* sectorSizeP, int* blockSizeP, int* inodeSizeP,
                   int* directBlocksP)
{
  *sectorSizeP = sgP->getSectorSize();
  *blockSizeP = sgP->sgDesc.fullBlockSize;
  *inodeSizeP = sgP->getInodeSize();
  *directBlocksP = sgP->sgDesc.diskAddrsPerInode;
}
bool sgLogPanicked(StripeGroup* sgP) { return sgP->isPanicked(); }
void sgLogPanic(StripeGroup* sgP, Errno rc)
{
  sgP->SGPanic(__FILE__, __LINE__, rc, 0, PANIC_MSG_LOG);
}
void sgLogRaiseException(StripeGroup* sgP, int which)
{
  sgP->SGRaiseException((SGException)which);
}
int sgLogNodeAddr(StripeGroup*) { return myNodeAddr; }
const char* sgLogName(StripeGroup* sgP) { return sgP->nameP == nullptr ? "" : sgP->nameP; }
void sgLogBeginUse(StripeGroup* sgP, int threadName)
{
  sgP->BeginUse();
  sgP->xferUseCount(threadName);
}
void sgLogEndUse(StripeGroup* sgP, int) { sgP->EndUse(); }

Errno sgReadDA(StripeGroup* sgP, const DiskAddr48& da, int nSectors, Buffer& buf)
{
  return sgP->readDA(da, nSectors, buf, 0);
}
Errno sgWriteDA(StripeGroup* sgP, const DiskAddr48& da, int nSectors, Buffer& buf)
{
  return sgP->writeDA(da, nSectors, buf, 0);
}
Errno sgWriteRepDA(StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                   int ioBufOffset)
{
  return sgP->writeRepDAExt(rda, nSectors, buf, 0, ioBufOffset, -1, 0);
}
Errno sgReadRepDA(StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                  BlockValidator validateFn, void* validateArgP)
{
  return sgP->readRepDA(rda, nSectors, buf, 0, validateFn, validateArgP);
}
