// The hash table of one object class in the shared segment: buckets, free
// lists of recycled objects, five LRU lists and statistics.  The class's
// operations are a table of plain routines at the head of the record (the
// kernel module never calls them, and the module's build has no virtual
// operations); the daemon's look-up, holds and last release are in
// SharedHashTab.cpp, the kernel's look-up in kernext/.
#pragma once

#include <cstddef>

#include <cstdint>

#include "lockmgr/CacheObj.h"
#include "tasking/ThMutex.h"

class SharedHashTab;

// The operations of one class, in their slot order.
struct SharedHashTabOps {
  // Makes the content valid for the type, acquiring its token in the mode.
  Errno (*fetch)(SharedHashTab* htP, CacheObj* cP, unsigned short otype, int mode, int flags,
                 void* args, int argLen);
  void (*compactObject)(SharedHashTab* htP, CacheObj* cP, BaseCacheObj* compactP);
  // A constructed object of the class, every lock object built; or none.
  CacheObj* (*new_entry)(SharedHashTab* htP);
  // Destroys an object on no list, in no bucket, holding no token.
  void (*delete_entry)(SharedHashTab* htP, CacheObj* cP);
  BaseCacheObj* (*new_compact)(SharedHashTab* htP);
  // The file table's expansion of a compacted object into cP (table mutex
  // held); an error leaves cP to be destroyed.
  Errno (*expandObject)(SharedHashTab* htP, BaseCacheObj* compactP, CacheObj* cP) = nullptr;
  // Asks the kernel to drop its OS node for the object; 16 while it is busy.
  // None: the kernel holds nothing.
  Errno (*invalidateVFSReference)(SharedHashTab* htP, BaseCacheObj* p, int flags) = nullptr;
};

// The base class's compaction operations: only the file table compacts, with
// its own; these are assertion failures.
void sharedHashTabCompactObject(SharedHashTab* htP, CacheObj* cP, BaseCacheObj* compactP);
BaseCacheObj* sharedHashTabNewCompact(SharedHashTab* htP);

// Statistics words.
enum HashTabStat {
  hsInserts, hsCreated, hsReused, hsRemoves, hsDestroyed, hsPutOnFree,
  hsCInserts, hsCSteals, hsCHits, hsCExpands, hsCRevokes, hsCMadeValid, nHashTabStats
};

class SharedHashTab {
 public:
  const SharedHashTabOps* opsP;
  uint16_t obj_class;
  int32_t need_token;
  ThMutex htMutex;                 // buckets, lists, free lists, counts
  ThCond htCond;                   // broadcast when a traverse count drops to 0
  int32_t nbuckets;
  BaseCacheObj** buckets;
  int32_t nRegularInUse;
  int32_t nCompactInUse;
  int32_t maxCompact;
  int32_t maxDirCompact;
  BaseCacheObj* regularFreeP;      // chained through the hash-chain field
  int32_t nRegularFree;
  int32_t maxFree;
  BaseCacheObj* compactFreeP;
  int32_t nCompactFree;
  BaseCacheObj lruListHead[nLruLists];
  int32_t lruCount[nLruLists];
  int64_t maxAcqSeqNo;
  uint32_t stats[nHashTabStats];

#ifndef KARV_KERNEL
  // needToken counts only when the daemon runs multi-node.  Enters the
  // table in the segment header; the bucket array comes from the segment's
  // unpinned pool (its failure ends the daemon).
  SharedHashTab(const SharedHashTabOps* ops, unsigned short oclass, unsigned int needToken,
                int nBuckets, int maxFreeObjs, int maxCompactObjs);
  // The table leaves the segment header and gives its buckets back
  // (tests and the daemon's cleanup); the objects must be gone.
  void destroy();
  // The table itself lies in the segment's unpinned pool, where the module
  // reads it in place; a program without a segment gets heap memory.
  static void* operator new(size_t n) noexcept;
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void* p);

  static void registerObjType(unsigned short oclass, unsigned short otype, int offset,
                              unsigned int isBR);
  static void registerCallbacks(unsigned short otype, ChangeTokenFn change, TokenRevokeFn revoke);
  static void registerMBHandlers();
  // Start-up: the tables of every object class.  The object classes' owners
  // create their tables as they arrive; until then there is nothing to do.
  static Errno Initialize();

  Errno lookupAndHold(CacheObj** cPP, const ObjKey& key, StripeGroup* sgP, int flags);
  Errno verifyAllGone(StripeGroup* sgP);
  // Whether any compacted object of the file system is in the buckets.
  bool hasCompacted(StripeGroup* sgP);
  // Expands and releases (so gives up the tokens of) every compacted object
  // of the file system, of one snapshot unless snapId is -1.
  void removeAllCompacted(StripeGroup* sgP, int snapId, unsigned int invalidate);
  // A new limit of compacted objects; those above it are removed.
  void setMaxCompact(int m);

  // Dumps through dprintf: one table (detail 0 counts only, 1 also the
  // objects not cached, 2 all objects), a class's table, or by class name
  // (null or "all": every class).
  void shtDump(unsigned int yield, int detail);
  static void shtDump(unsigned short oclass, unsigned int yield, int detail);
  static void shtDump(const char* className, unsigned int yield, int detail);
#else
  // The kernel's look-up: reuses objects the daemon left on the free list
  // and asks the daemon (message 20) when there are none.
  Errno lookupAndHold(CacheObj** cPP, const ObjKey& key, StripeGroup* sgP, int flags);
#endif
  void makeRegularMRU(CacheObj* cP);
  void appendLRU(BaseCacheObj* cP, unsigned int newList);
  void removeLRU(BaseCacheObj* cP);
  // Sets up an object taken from the free list or newly made for key.
  void initNewObject(CacheObj* cP, const ObjKey& key, StripeGroup* sgP);
  void pushFree(CacheObj* cP);
  // Enters an initialised object at the head of its bucket and list 0.
  void insertNew(CacheObj* cP);
  // A compacted object to the new end of list 4 (directories) or 3.
  void makeCompactMRU(BaseCacheObj* cP);
  // List 4 holds too many: its oldest to the new end of list 3.
  void dirCompactOverflow();
#ifndef KARV_KERNEL
  // Compact forms: one from the free list or new_compact (or none); one
  // placed on its list; one back to the free list, out of its chain.
  BaseCacheObj* takeCompact();
  void placeCompact(BaseCacheObj* cP);
  void freeCompact(BaseCacheObj* cP);
  Errno invalidateVFS(BaseCacheObj* p, int flags);
  Errno expandIntoNew(BaseCacheObj* compactP, CacheObj* cP, int flags);
  Errno lookupFailed(BaseCacheObj* compactP, int flags, Errno err);
  // Expands a compacted object of key and releases it at once (its tokens
  // go back); the expansion is not counted.
  void dropCompacted(const ObjKey& key, StripeGroup* sgP);
#endif
  // The object's predecessor link in its chain, or null when not there.
  BaseCacheObj** chainLinkOf(const BaseCacheObj* cP);
  // The same, for an object that may have left the table and been freed:
  // found by the key it had, never read.
  BaseCacheObj** chainLinkOf(const BaseCacheObj* cP, const ObjKey& key);
  BaseCacheObj* findInChain(const ObjKey& key);
};
