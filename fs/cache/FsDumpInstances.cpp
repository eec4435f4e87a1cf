// The dump command's "instance" verb: every open instance of every open file
// system with its buffer budget, its place in the prefetch lists, its access
// history and prefetch cursor, and its explicit prefetch requests.  Read
// from the live shared objects without their locks: a snapshot for people.
#include "fs/cache/FsDump.h"

#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchBudget.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"

namespace {

const char* smbModeName(int mode)
{
  static const char* const names[] = {"none", "read", "write"};
  return mode >= 0 && mode <= 2 ? names[mode] : "??";
}

}  // namespace

// Follows nextP from preHeadP and prints one line per request. An empty list prints nothing, so in
// xcdb's output only the heading above it appears.
void PrefetchSpecList::preDump() const
{
  // Comparing each masked flag with zero makes it print as 0 or 1 whatever bit it occupies.
  for (const PrefetchSpec* p = preHeadP; p != nullptr; p = p->nextP)
    dprintf("      blk %lld offset %d len %d isWrite %d used %d firstRefNum %u lastRefNum %u\n",
            (long long)p->blk, p->offset, p->len, (p->flags & PSPEC_IS_WRITE) != 0,
            (p->flags & PSPEC_USED) != 0, p->firstRefNum, p->lastRefNum);
}

void PrefetchState::dump() const
{
  dprintf("    prev1 offset %lld block %lld len %lld, prev2 offset %lld block %lld len %lld\n",
          (long long)prev1Offset, (long long)prev1Block, (long long)prev1Len,
          (long long)prev2Offset, (long long)prev2Block, (long long)prev2Len);
  dprintf("    nextAccessBlock %lld prefetchBlockStartOffset %lld nextPrefetchBlock %lld "
          "prefetchStrideOffset %d\n",
          (long long)nextAccessBlock, (long long)prefetchBlockStartOffset,
          (long long)nextPrefetchBlock, prefetchStrideOffset);
  dprintf("    accPattern '%s' prefetchStrategy '%s'\n", accessPatternName(accPattern),
          prefetchStrategyName(prefetchStrategy));
  // The field preData is printed under the label prefetchLimitOffset. allowFuzzy and prev1IsRead
  // are method results, not plain fields.
  dprintf("    accData %lld prefetchLimitOffset %lld accVersion %d allowFuzzy %d prev1IsRead %d\n",
          (long long)accData, (long long)preData, accVersion, allowFuzzy(), prev1IsRead());
  dprintf("    nBuffersCouldUse %d dsAccessHistory 0x%X\n", nBuffersCouldUse,
          (unsigned)dsAccessHistory);
}

void OpenInstance::xcdb() const
{
  // The last value, which has no label, is ofP. It has the same 0x%08lX form as the addr on the
  // OpenFile line of KVLDumpInstances, so the two can be matched by eye.
  dprintf("\n  OpenInstance at 0x%lX isNFS %d hold 0x%X 0x%08lX\n", (unsigned long)this,
          (flags & OIF_IS_NFS) != 0, hold, (unsigned long)ofP);
  dprintf("    flags 0x%02X openFlags 0x%X userSetBuffering %d\n", flags, (unsigned)openFlags,
          userSetBuffering);
  dprintf("    dataShip: instanceType %d stale %d refnum %d\n", dsOIState.dsInstanceType,
          dsOIState.dsStale, dsOIState.refnum);
  dprintf("    SMB oplock state: accMode '%s' oplkMode '%s'\n", smbModeName(smbAccess),
          smbModeName(smbOplock));
  dprintf("    active %d prefetchRequested %d nPrefetchedBuffers %d nWritebehindBuffers %d\n",
          active, prefetchRequested, nPrefetchedBuffers, nWritebehindBuffers);
  dprintf("    assigned to prefetch threads %d, to fetch threads %d, claimed by fetch threads %d,"
          " waiting fetch threads %d, targetMaxBuffers %d\n",
          nBuffersAssignedToPrefetchThreads, nBuffersAssignedToFetchThreads,
          nBuffersClaimedByFetchThreads, nWaitingFetchThreads, targetMaxBuffers);
  dprintf("    whichInstList '%s' ineligibilityReason '%s' inelFileOffset %lld inelBlock %lld\n",
          whichInstListName(whichInstList), ineligibilityReasonName(ineligibilityReason),
          (long long)inelFileOffset, (long long)inelBlock);
  // Nanoseconds are padded to nine digits so that the text reads as a decimal fraction: 5 seconds
  // and 1200 nanoseconds print as 5.000001200.
  dprintf("    lastAccessTime %u.%09u\n", lastAccessTime.seconds, lastAccessTime.nanoseconds);
  pre.dump();
  dprintf("    Pending prefetches:\n");
  pendingPrefetchList.preDump();
  dprintf("    Pending releases:\n");
  pendingReleaseList.preDump();
}

// Walks three levels: the stripe group table by index, each file system's files through fsNextP,
// and each file's instances through nextP, where xcdb prints the details.
void KVLDumpInstances()
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    FileSystem* fsP = sg != nullptr ? sg->getFsP() : nullptr;
    // One test covers both an empty table slot and a stripe group that has no FileSystem object.
    if (fsP == nullptr)
      continue;
    dprintf("\nOpen instances in stripe group %s:\n", sg->nameP);
    for (OpenFile* ofP = fsP->openFileHeadP; ofP != nullptr; ofP = ofP->fsNextP) {
      // Files without an instance are skipped, so a file missing from the output may still be on
      // the chain. The stripe group heading is already out by now and can stand alone.
      if (ofP->firstoiP == nullptr)
        continue;
      const ObjKey& k = ofP->key;
      dprintf("\nOpenFile: ");
      dprintf("key %08X:%08X:%08X:%08X, addr 0x%08lX\n", k.w[0], k.w[1], k.w[2], k.w[3],
              (unsigned long)ofP);
      for (OpenInstance* oiP = ofP->firstoiP; oiP != nullptr; oiP = oiP->nextP)
        oiP->xcdb();
    }
  }
}
