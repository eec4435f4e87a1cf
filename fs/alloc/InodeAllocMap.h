// The inode allocation map: two state bits per inode number in the records
// of the map file (inode 2), cut into regions of segments.  SGInodeMap is
// the map of one opened file system; InodeAllocSegment is one record as a
// cached object under its own token, whose every change is logged.
#pragma once

#include <cstdint>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/Bitmap.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/DumpOut.h"
#include "classes/basic/Errno.h"
#include "classes/basic/FatBitmap.h"
#include "classes/basic/LogRecordTypes.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/MutexNames.h"
#include "fs/ll/LLOpenFile.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/LkObj.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/ThMutex.h"

class BaseAllocMap;
class LogFile;
class LogRecovery;
class SharedHashTab;
class StripeGroup;
class StripeGroupDesc;
class SGInodeMap;
class InodeAllocSegment;

// The record (big-endian).
namespace ia_off {
constexpr int magic = 0;
constexpr int version = 4;
constexpr int length = 8;
constexpr int checksum = 12;
constexpr int objectVersion = 16;
constexpr int bitmap = 40;
}  // namespace ia_off
constexpr uint32_t IALLOC_SEG_MAGIC = 0x3E587B34;
constexpr uint32_t IALLOC_SEG_VERSION = 2;
constexpr uint32_t IALLOC_SEG_OLD_VERSION = 1;
constexpr int IALLOC_SEG_HEADER_SIZE = ia_off::bitmap;
// Formats from which a version-1 record is rewritten as version 2, from
// which the file system may grow its inode file, and from which new map
// and inode-file blocks are written by a parallel job.
constexpr int IMAP_V2_FORMAT_VERSION = 7;
constexpr int IMAP_GROW_FORMAT_VERSION = 7;
constexpr int IMAP_PARALLEL_GROW_FORMAT_VERSION = 9;

// The map file's inode number.
constexpr int IALLOC_MAP_INODE = 2;
// The prefetch cursor of a segment with no free inode left for it.
constexpr int NO_PREFETCH_CURSOR = 0x7fffffff;
// The sector size taken while the descriptor gives none.
constexpr int IALLOC_DEFAULT_SECTOR_SIZE = 512;

// The states of an inode.
constexpr FatBit InodeUsedBit = ZeroFatBit;
constexpr FatBit ToBeDeletedBit = SlimFatBit;
constexpr FatBit BeingCreatedBit = WideFatBit;
constexpr FatBit InodeFreeBit = OneFatBit;

// What this node believes of a segment's free inodes (never stored).
enum SegmentHint { NoInodes = 0, ProbablyNoInodes = 1, ProbablyHasInodes = 2, HasInodes = 3 };

// The six words of the layout in the descriptor.
struct InodeAllocMapLayout {
  int32_t imType;
  int32_t nRegions;
  int32_t nBitsPerSegment;
  int32_t nBitsPerSubsegment;
  int32_t inodesPerSegmentRow;
  int32_t inodesPerSubsegmentRow;
  static InodeAllocMapLayout of(const StripeGroupDesc& d);
};

// A position in the map.
struct IMapPos {
  int r;
  int s;
  int b;
};

// What a record read is checked against.
struct IAllocValidateInfo {
  int bytesPerSegment;
};

// This node's client state of one segment for the allocation manager: the
// segment's free inodes as far as this node knows, and whether it holds
// the segment in the owning mode.  Its operations are the manager's.
class IAllocMgr {
 public:
  Errno init(InodeAllocSegment* seg);
  void updateClient(unsigned allocated);
  void updateClientDelta(int delta);
  Errno initIAllocClient();
  void dump();
  // Back to the state of a new record (the segment is recycled).
  void reset();

  InodeAllocSegment* iasP = nullptr;
  int32_t free_inodes = -1;
  int32_t owned = 0;
  HiResTime time;
  ThMutex mutex{mtxInodeAllocationManager};
};

class InodeAllocSegment : public CacheObj {
 public:
  static constexpr const char* tableLabel = "InodeAllocSegment";
  LkObj lk;                    // its token; status valid while the bits are current
  SGInodeMap* imP;
  int32_t regNo;
  int32_t segNo;
  LLCachedRecAddr recda;
  UpdateLogger allocUpdate;
  FatBitmap* mapP;             // the active entries, over the buffer
  Buffer* bufP;
  char* dataP;                 // the record in the buffer
  IAllocMgr ialm;
  bool modified;
  Bitmap* inodesInTransit;     // allocated here, creation not finished

  InodeAllocSegment();
  ~InodeAllocSegment();

  Errno init(SGInodeMap* map, int r, int s);
  void recycle();
  bool isValid() const { return lk.status == LkObj::valid; }
  void setValid(bool on) { lk.status = on ? LkObj::valid : LkObj::invalid; }
  int recordNo() const;

  Errno accessIAlloc(int mode, unsigned mustHaveFree, unsigned readData);
  void unlock(int mode);
  Errno readIAlloc();
  Errno writeIAlloc();
  static Errno validate(const char* data, void* info);
  Errno flushIAlloc(long long* lsnP);
  Errno flushAndDiscard();

  Errno allocInode(int* bitP, long long* lsnP, int* freeLeftP, unsigned exact);
  // keepCreation: a BeingCreated entry stays as it is (result 0, wasFree
  // set: nothing of the caller's was freed).
  Errno markInode(int bit, FatBit newValue, unsigned allowFree, unsigned* wasFreeP,
                  unsigned keepCreation);
  Errno finishAllocation(int bit, long long lsn, unsigned markOnly);
  Errno formatIAlloc(int from, int to);
  Errno markInodeRangeFree(int from, int to);
  Errno selectInodeForPrefetch(int* bitP);
  Errno getNumberOfFreeInodes(int* nP, unsigned noLock);
  Errno findToBeDeleted(int from, int* bitP, FatBit* valueP);
  Errno queryInode(int bit, FatBit* valueP);
  Errno IsInTransit(int bit);

  Errno recycleIAllocBuffer(Buffer* b, int force, unsigned short* keyP);
  static Errno token_revoke(CacheObj* cP, LkObj* loP, int needMode, uint32_t requester, int,
                            void*, unsigned, int* keepModeP, int*);
  void display(int level);
  void display(int level, const DumpOut& o);

  int64_t objectVersion() const;
  void setObjectVersion(int64_t v);

 private:
  Errno provideBuffer();
  void dropBuffer();
  void setHint(SegmentHint h);
  void removeInTransit(int bit);
  Errno forceLog(long long lsn);
  Errno appendStateRecord(LogRecordType type, int bit, long long* lsnP);
  int chooseFreeBit(int hint, unsigned exact) const;
  Errno revokeLocked(int keep);
  static Errno writeCallback(void* argP, Buffer* bufP);
};

class SGInodeMap {
 public:
  // Layout.
  static int calcBytesPerSegment(int nBits);
  static int calcInodesPerSegment(int bytes);
  static int iAllocSeg2Inode(const InodeAllocMapLayout& l, int r, int s, int b);
  static IMapPos inode2IAllocSeg(const InodeAllocMapLayout& l, int ino);
  static int ino2imapboundary(const InodeAllocMapLayout& l, int ino, int r, int s);
  // The format's layout of the map in the descriptor, returning the first
  // inode-file blocks, and the blocks of the new map file
  // (fs/alloc/AllocMapLayout.cpp).
  static void layoutIAllocMap(int nNodes, int nDisks, long long totalBytes, int avgFileSize,
                              int maxInodes, int subblocksPerFullBlock, int subblockSize,
                              int inodeSize, IMapType type, StripeGroupDesc* descP,
                              int* inodeFileBlocksP);
  static Errno allocFile(const StripeGroupDesc* descP, LLOpenFile* mapFileP, Buffer* bufP);
  // Repairs the replicas of the map file's blocks for the repair scan
  // through the metadata files' repair (AllocMapRepair.cpp).
  Errno repairFile(int whatToFix, unsigned* inodeFlagsOk, unsigned* lostP, int fd);

  static void classInit();
  // The map of a file system being opened: 0 with the map, or an error
  // with none (and the file system's pointer cleared).
  static Errno newSGInodeMap(StripeGroup* sg, LogFile* logFile, LLOpenFile* inodeFile,
                             BaseAllocMap* blockAllocMap, SGInodeMap** mapPP);
  ~SGInodeMap();
  static void attachToServer(StripeGroup* sg, SGInodeMap* m);

  Errno allocInode(int* inoP, long long* lsnP);
  Errno finishAllocation(int ino, long long lsn);
  Errno markAllocated(int ino, long long lsn);
  Errno deallocInode(int ino, unsigned allowFree, unsigned* wasFreeP);
  // Frees the inode of a file whose destruction was already done: its
  // number may have gone to a creation since, which keeps it (wasFree
  // set then, as for a free inode; the result is 0 in both cases).
  Errno deallocDestroyed(int ino, unsigned* wasFreeP);
  Errno markToBeDeleted(int ino);
  Errno queryInode(int ino, FatBit* stateP);
  Errno findNextToBeDeleted(int* inoP, FatBit* stateP);
  Errno getTotalNumberOfFreeInodes(int* nP);
  Errno formatIAlloc(int firstInode, int jobKind);
  Errno markInodeRangeFree(int from, int to);
  Errno flushIAlloc();
  Errno relinquishAll();
  bool isClean();
  Errno allocLogInode(int* inoP, int* segIndexP);
  Errno IsInTransit(int ino);
  void display(int level);
  void display(int level, const DumpOut& o);

  // Growth (on the manager) and the re-read after it (every node).
  Errno Expand(unsigned wait, unsigned forceMin, int minInode);
  Errno expandInodeFile(int n);
  Errno addInodeSegment();
  Errno reinitMap();

  // The dealloc history and the prefetch of unused inodes.
  void enqueueDeallocHistory(int ino);
  int dequeueDeallocHistory();
  static void unusedInodePrefetchThreadBody(void* sg);
  void prefetchUnusedInodes();

  InodeAllocSegment* segment(int r, int s) const { return segsPP[s][r]; }
  const InodeAllocMapLayout& layout() const { return lay; }
  SegmentHint hint(int r, int s);
  void setHint(int r, int s, SegmentHint h);

  // Allocation sources, as counted in allocCount.
  enum AllocSource { srcProbablyNo, srcProbablyHas, srcHas, srcCurrent, srcHistory, nSources };

  StripeGroup* sgP;
  StripeGroupDesc* sgDescP;
  ThMutex mapMutex{mtxSGInodeMap};
  ThMutex hintMutex{mtxSGInodeMapHintMutex};
  InodeAllocMapLayout lay;
  int nRegions;
  int nSegmentsPerIRegion;
  int inodesPerSegment;
  int activeInodesPerSegment;
  int bytesPerSegment;
  InodeAllocSegment*** segsPP = nullptr;   // [s][r]
  FatBitmap* segmentHints = nullptr;        // s x nRegions + r
  LLOpenFile* llFileP = nullptr;          // the map file, over the inode file
  LogFile* lfP = nullptr;
  int curRegion = 0;
  int curSegment = 0;
  bool expandInProgress = false;
  ThMutex expandMutex{mtxExpandInodeFiles};
  ThCond expandCond{&expandMutex, cvWaitForInodeFilesExpansionToFinish};
  int* deallocHistoryP = nullptr;
  int historyCapacity = 0;
  int oldestIndex = 0;
  int nextIndex = 0;
  int size = 0;
  int prefetchThreads = 0;
  int deallocPrefetchCursor = 0;
  int allocCount[nSources] = {};
  int historyNotFree = 0;

 private:
  SGInodeMap(StripeGroup* sg, LogFile* logFile);
  Errno buildSegments();
  void releaseSegments();
  Errno positionOf(int ino, IMapPos* posP) const;
  Errno freeInode(int ino, unsigned allowFree, unsigned keepCreation, unsigned* wasFreeP);
  Errno allocFromSegment(int r, int s, int* bitP, long long* lsnP, int* freeLeftP, unsigned exact,
                         Errno* lastErrP);
  bool allocFromHistory(IMapPos* posP, long long* lsnP, int* freeLeftP, Errno* lastErrP);
  // One segment's try of the searches: 1 taken (at *posP), -1 the search ends, 0 it goes on.
  int tryAllocAt(int r, int s, int bit, IMapPos* posP, long long* lsnP, int* freeLeftP,
                 Errno* lastErrP);
  bool allocFromRandom(SegmentHint h, IMapPos* posP, long long* lsnP, int* freeLeftP,
                       Errno* lastErrP);
  // Every segment in turn, whatever its hint: the last look before no space.
  bool allocFromAnySegment(IMapPos* posP, long long* lsnP, int* freeLeftP, Errno* lastErrP);
  void maybeStartPrefetch(int freeLeft);
  Errno grow(int n);
  std::vector<Bitmap*> takeInTransitSets();
  Errno restoreInTransitSets(std::vector<Bitmap*>& sets, int oldSegs);
  Errno appendBlocks(LLOpenFile* f, Buffer* image, long long have, long long need, int threads);
  Errno runIAllocJob(int firstInode, int endInode, int jobKind);
};

// The shared table of inode-allocation segments (class 5), made at the
// file-system layer's start.
extern SharedHashTab* InodeAllocHashTabP;
Errno InodeAllocHashTabInit();
void InodeAllocHashTabTerm();
constexpr int STEAL_IALLOC_SEGMENT = 6;
Errno StealIAllocSegmentBufferCallback(Buffer* bufP, void* segP, int force, int pass,
                                       unsigned short* keyP);

// The redo of record types 6, 7, 23 and 28.
Errno RecoverInodeAllocSegment(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                               LogRecordType type, long long lsn, int pass, unsigned* skipP);

// vrdf's inode lines: the descriptor's totals with countedFree, the free
// inodes the map counted (fs/alloc/AllocMapDisplayFree.cpp).
void printInodeLines(int sock, const StripeGroupDesc& d, long long countedFree);
