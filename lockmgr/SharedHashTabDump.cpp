// Dumps of the shared hash tables and their objects for the dump command.
#include <cstring>

#include "lockmgr/LkObj.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/MNodeToken.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

// A compacted object may be just a BaseCacheObj that the caller cast to CacheObj, so isCompact()
// is tested before any hold count, mutex or lock object is read. Such an object gets one line and
// the method ends there.
void CacheObj::dump(const char* prefix, unsigned short oclass, unsigned int needToken) const
{
  if (isCompact()) {
    dprintf("%s key %08X:%08X:%08X:%08X, addr 0x%08lX compacted\n", prefix, key.w[0], key.w[1],
            key.w[2], key.w[3], (unsigned long)this);
    return;
  }
  dprintf("%s key %08X:%08X:%08X:%08X, addr 0x%08lX\n", prefix, key.w[0], key.w[1], key.w[2],
          key.w[3], (unsigned long)this);
  // Of the two mutex numbers, the first is its address and the one in parentheses its lock word at
  // this moment.
  dprintf("%s  cached %d, holdCount %d, tokenCount %d, mutex 0x%lX (0x%lX)\n", prefix, cached,
          holdCount, countTokens(), (unsigned long)&mutex, (unsigned long)mutex.lockWord);
  dprintf("%s    list %d lruNextP 0x%lX (0x%lX) lruPrevP 0x%lX (0x%lX)\n", prefix, getObjList(),
          (unsigned long)lruNextP, (unsigned long)lruNextP, (unsigned long)lruPrevP,
          (unsigned long)lruPrevP);
  for (int i = 0; i < nLkObjs(); i++) {
    nthLkObj(i)->dump(prefix, 0);
    // The token type is what makes the downcast valid: only a lock object of type otMnode is taken
    // to be an MNodeToken.
    if (nthLkObj(i)->ctTokenType == otMnode)
      static_cast<const MNodeToken*>(nthLkObj(i))->xcdb();
  }
  for (int i = 0; i < nBrObjs(this); i++)
    nthBrObj(this, i)->dump(prefix, 0);
}

namespace {

// The title serves as the format string, so it must take the class number and then the class name.
// Free objects are chained through hashNextP, as in a bucket; an empty list prints the title
// alone.
void dumpFreeList(const BaseCacheObj* p, const char* title, int oclass, unsigned needToken)
{
  dprintf(title, oclass, ObjClassNameTab[oclass]);
  for (; p; p = p->hashNextP)
    ((const CacheObj*)p)->dump("    ", oclass, needToken);
}

}  // namespace

void SharedHashTab::shtDump(unsigned int yield, int detail)
{
  dprintf("\nSharedHashTab for object class %d '%s':\n", obj_class, ObjClassNameTab[obj_class]);
  dprintf("  need_token %d nbuckets %d htMutex 0x%lX htCond 0x%lX\n", need_token, nbuckets,
          (unsigned long)&htMutex, (unsigned long)&htCond);
  dprintf("  total no of regular objects %d = %d inUse + %d free (max free %d)\n",
          nRegularInUse + nRegularFree, nRegularInUse, nRegularFree, maxFree);
  dprintf("  total no of compacted objects %d = %d inUse + %d free\n",
          nCompactInUse + nCompactFree, nCompactInUse, nCompactFree);
  dprintf("  maxCompact %d maxDirCompact %d\n", maxCompact, maxDirCompact);
  dprintf("  maxAcqSeqNo %lld\n", (long long)maxAcqSeqNo);
  dprintf("  LRU lists:\n");
  for (int i = 0; i < nLruLists; i++) {
    // The head is a sentinel in a ring. appendLRU links new entries in just before it, so lruNextP
    // (headP) is the oldest entry and lruPrevP (tailP) the newest; in an empty list lruNextP leads
    // back to the head itself.
    const BaseCacheObj* h = &lruListHead[i];
    dprintf("    list %d at 0x%lX (0x%lX): count %d headP 0x%lX (0x%lX) tailP 0x%lX (0x%lX)\n", i,
            (unsigned long)h, (unsigned long)h, lruCount[i], (unsigned long)h->lruNextP,
            (unsigned long)h->lruNextP, (unsigned long)h->lruPrevP, (unsigned long)h->lruPrevP);
  }
  dprintf("  Statistics for regular objects:\n");
  dprintf("    inserts %d (created %d, reused %d)\n", stats[hsInserts], stats[hsCreated],
          stats[hsReused]);
  dprintf("    removes %d (destroyed %d put on free list %d)\n", stats[hsRemoves],
          stats[hsDestroyed], stats[hsPutOnFree]);
  dprintf("  Statistics for compacted objects:\n");
  dprintf("    inserts %d steals %d hits %d expands %d revokes %d madeValid %d\n",
          stats[hsCInserts], stats[hsCSteals], stats[hsCHits], stats[hsCExpands], stats[hsCRevokes],
          stats[hsCMadeValid]);
  if (detail == 0)
    return;
  // (The revoke tables of a token table are dumped with the revoke workers.)
  dprintf("\n  Hash table:\n");
  for (int b = 0; b < nbuckets; b++) {
    // The bucket's title waits for the first object that passes the filter, so a bucket that is
    // empty, or at detail 1 holds only cached objects, prints nothing.
    bool shown = false;
    for (const BaseCacheObj* p = buckets[b]; p; p = p->hashNextP) {
      // isCompact() comes first so that cached is read from regular objects only; compacted ones
      // are therefore listed at detail 1 too.
      if (detail == 1 && !p->isCompact() && p->cached)
        continue;
      if (!shown)
        dprintf("    hash bucket %d:\n", b);
      shown = true;
      ((const CacheObj*)p)->dump("      ", obj_class, need_token);
    }
    if (shown) {
      dprintf("\n");
      // The thread yields between buckets, when no chain pointer is kept; the next round starts
      // afresh from buckets[b].
      if (yield)
        Thread::cede(0, "cede during dump command");
    }
  }
  dumpFreeList(regularFreeP, "\n  Free list for regular objects of class %d '%s':\n", obj_class,
               need_token);
  dumpFreeList(compactFreeP, "\n  Free list for compacted objects of class %d '%s':\n", obj_class,
               need_token);
}

// Classes 1 to 7 are accepted; one that has no table prints nothing.
void SharedHashTab::shtDump(unsigned short oclass, unsigned int yield, int detail)
{
  ASSERT(oclass > 0 && oclass < 8);
  if (SharedHashTab* htP = tableOfClass(oclass))
    htP->shtDump(yield, detail);
}

void SharedHashTab::shtDump(const char* className, unsigned int yield, int detail)
{
  if (className == nullptr || std::strcmp(className, "all") == 0) {
    // The revoke workers' high marks come with the revoke workers.
    dprintf("\nRevoke worker usage high mark: single obj type %d, total %d\n", 0, 0);
    // objClassMax must not exceed 8, or the range assertion of the overload called here fails.
    for (unsigned short c = 1; c < objClassMax; c++)
      shtDump(c, yield, detail);
    return;
  }
  for (unsigned short c = 2; c < objClassMax; c++)
    if (std::strcmp(className, ObjClassNameTab[c]) == 0) {
      // A class picked by name is dumped at detail 2 whatever the caller passed. The comparison is
      // exact, so "Alloc" matches and "alloc" ends as unknown.
      shtDump(c, yield, 2);
      return;
    }
  dprintf("Unknown object class '%s'\n", className);
}
