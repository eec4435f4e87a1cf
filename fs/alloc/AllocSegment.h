// One record of the block allocation map as a cached object: the record's
// layout by regions, segments and per-disk areas, the check of every record
// read, the cached contents with a suballocator per disk working in place
// on a page-pool buffer, its reads and writes through the map file, and the
// logged allocations and frees inside it.  The map object is SGAllocMap.
#pragma once

#include <cstdint>

#include "bufmgr/Buffer.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/DumpOut.h"
#include "classes/basic/Errno.h"
#include "fs/alloc/AllocMgr.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/ll/LLOpenFile.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"
#include "defrag/DefragAllocResults.h"

class SGAllocMap;
class SharedHashTab;
class Suballocator;
class TriggerPoint;
class LLAllocMap;
class LogRecovery;

// Results of the map beyond the common codes.
constexpr Errno E_NO_LOG = 224;          // a map change while the file system has no log
constexpr Errno E_VERSION_GAP = 225;     // a log record's version does not follow the record's
constexpr Errno E_BROKEN_ADDR = 226;

// The record (big-endian).
namespace as_off {
constexpr int magic = 0;
constexpr int format = 4;
constexpr int dataLen = 8;
constexpr int checksum = 12;
constexpr int objectVersion = 16;
constexpr int totalSpace = 24;
constexpr int totalUnfragSpace = 28;
constexpr int areas = 48;
}  // namespace as_off
constexpr uint32_t ALLOC_SEG_MAGIC = 0x04535474;
constexpr uint32_t ALLOC_SEG_FORMAT = 1;
constexpr int ALLOC_SEG_HEADER_SIZE = as_off::areas;
constexpr uint32_t AREA_TAG = 0x27000018;
constexpr uint32_t DELETED_AREA_TAG = 0x18;
constexpr int AREA_TAG_SIZE = 4;
inline uint32_t areaTag(int diskIndex) { return (uint32_t(diskIndex) << 8) | AREA_TAG; }

// *lsn holding this value asks alloc for an allocation without the log.
constexpr long long UNLOGGED_ALLOC_LSN = 0x8FFFFFFFFFFFFFFFLL;

// The check context of a record: its file system, the bytes present and the
// segment number.
struct AllocValidateInfo {
  StripeGroup* sgP;
  int nBytes;
  int segNo;
};

// One shipped or batched free; a disk index of -1 marks one not done.
struct deallocFuncshipElement {
  int32_t diskIndex;
  int32_t nSubblocks;
  int32_t subblock;
};

// Free space of one disk in subblocks: in wholly free full blocks, and in
// partly used ones (negative as deltas after allocations).  Also a part of
// the allocation manager's messages.
struct freeInfoPerDisk {
  int32_t full;
  int32_t sub;
};

// What the map treats a disk status as (see the layout's table).
bool diskHasArea(int status);          // counts in the active length
bool diskGetsSuballocator(int status); // gets a bitmap when a segment is cached
bool diskIsChecked(int status);        // its area is checked when a record is read
bool diskCountsInTotals(int status);   // its free space is in the totals

// The cached contents of a segment.
struct AllocSegmentData {
  SGAllocMap* amP;
  int nDisks;
  Suballocator** subAllocPP;   // per disk index; none where the disk has no bitmap here
  Buffer* bufP;
  char* hdrP;
  bool modified;
  LLCachedRecAddr recda;
};

class AllocSegment : public CacheObj {
 public:
  static constexpr const char* tableLabel = "AllocSegment";
  LkObj lk;                    // allocation token; its status: valid or invalid contents
  SGAllocMap* amP;
  int32_t regNo;
  int32_t segNo;
  int32_t recordNo;
  int32_t activeBytes;
  int32_t bufSize;
  AllocSegmentData* dataP;
  int32_t totalSpace;          // summary kept when the contents are dropped
  int32_t totalUnfragSpace;
  int32_t diskChangeCount;     // the file system's count at the last read
  UpdateLogger allocUpdate;
  int32_t checkerNode;         // -1: no online check
  void (*checkRtn)(int node, StripeGroup* sgP, int diskNum, int region, int p, int n);
  AllocMgr alm;                // this node's client record of the segment

  AllocSegment();
  ~AllocSegment();

  void init(SGAllocMap* map, int r, int s);
  void recycle();
  bool isValid() const { return lk.status == LkObj::valid; }
  void setValid(bool on) { lk.status = on ? LkObj::valid : LkObj::invalid; }

  // Layout and check.
  void calcActiveSegmentLen();
  int calcNewSegmentDataLen() const;
  static Errno validateAlloc(const char* data, void* info);

  // Cache.
  Errno access(int mode, unsigned readData, unsigned recentlyUsed, int* readsP,
               unsigned noMutexCheck);
  void unlock(int mode);
  Errno read();
  Errno write();
  Errno flush(long long* lsnP);
  Errno flushAndDiscardData();
  Errno recycleDataBuffer(Buffer* bufP, int force, unsigned short* keyP);
  // The lock layer's revoke callback of type 10: the record is written, and
  // dropped when the token goes to nl; *downgradeModeP is the mode kept.
  static Errno token_revoke(CacheObj* cP, LkObj* loP, int needMode, uint32_t requester, int,
                            void*, unsigned, int* downgradeModeP, int*);
  void dump(int level);
  void dump(int level, const DumpOut& o);
  void dbfs_dump(int out, int level);
  void dbfs_dump(const DumpOut& o, int level);

  // Changes inside the segment.
  Errno alloc(short diskIndex, int nSubblocks, int* subblockP, long long* lsnP, int* readsP);
  Errno dealloc(short diskIndex, int subblock, int nSubblocks);
  Errno allocFromHole(DiskAddr48& da, int nSubblocks, long long* lsnOut, defragAllocResults* res);
  Errno blockFreeMask(short diskIndex, int subblock, unsigned* maskP);
  Errno deallocMultiple(deallocFuncshipElement* elems, int n);
  Errno markAllFree();
  Errno markSectorRange(short diskIndex, int sector, int nSectors, unsigned free);
  Errno markReserved(short diskIndex);
  Errno getTotalSpace(int* nDataP, unsigned lockIt, unsigned metadataAlso, int* nMetaP,
                      unsigned noMutexCheck);
  Errno getTotalUnfragmentedSpace(int* nP, unsigned lockIt);
  int getDiskFragCount(short diskIndex) const;
  int getDiskUnfragCount(short diskIndex) const;
  Errno collectPerdiskStats(freeInfoPerDisk* info, int maxDisk);

  // Whole-record steps of format and rewrite.
  Errno format(LLAllocMap* llmap);
  Errno rewrite();

  // The contents' header fields.
  int64_t objectVersion() const;
  void setObjectVersion(int64_t v);

 private:
  Errno lockForChange(int* readsP, unsigned recentlyUsed);
  Errno provideData();
  void deleteData();
  void computeSummary(int* nData, int* nUnfrag) const;
  Errno allocUnlogged(short diskIndex, int nSubblocks, int* subblockP);
  Errno appendRunRecord(LogRecordType type, short diskIndex, int p, int n, long long* lsnP);
  typedef int (*PickFn)(Suballocator* sa, int n, void* arg, int* dUP, int* dFP);
  static int pickAny(Suballocator* sa, int n, void* arg, int* dUP, int* dFP);
  Errno loggedAlloc(short diskIndex, int n, PickFn pick, void* arg, int* pP, int* dUP, int* dFP,
                    long long* lsnP, TriggerPoint* killAfter);
  void noteChange(short diskIndex, int deltaSubblocks, int dU, int dF);
  Errno endAlloc(Errno e, int p, short diskIndex, int nSubblocks, int dU, int dF, int* subblockP);
  bool diskSkippedForFree(short diskIndex) const;
  Errno forceLog(long long lsn);
  void dumpArea(const DumpOut& o, int diskIndex, bool withFragWord) const;
  Errno revokeLocked(int needMode, int keep);
  static Errno writeCallback(void* argP, Buffer* bufP);
};

// The shared table of allocation segments (class 4); the file-system layer
// makes it at start.
extern SharedHashTab* AllocHashTabP;
Errno AllocHashTabInit();
void AllocHashTabTerm();
constexpr int STEAL_ALLOC_SEGMENT = 5;
Errno StealAllocSegmentBufferCallback(Buffer* bufP, void* segP, int force, int pass,
                                      unsigned short* keyP);

// The map's log records and their redo.
Errno AllocLogClassInit();
Errno RecoverAllocSegment(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                          long long lsn, int pass, unsigned* skipP);
Errno RecoverDeallocMultiple(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                             LogRecordType type, long long lsn, int pass, unsigned* skipP);
// Applies one run of a record to a map record in memory; the changes of
// the totals only when the bitmap changed.
Errno applyAllocRun(StripeGroup* sgP, char* rec, LogRecordType type, int diskIndex, int p, int n);
