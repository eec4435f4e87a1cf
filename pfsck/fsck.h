// The record of one file-system check run on one node: options, geometry,
// inode files, the passes' state, statistics and exit status, with the
// console services every pass uses and the entry points of the passes.
#pragma once

#include <cstdint>

#include <cstdarg>

#include "classes/basic/Errno.h"
#include "pagemgr/PageArray.h"
#include "pfsck/InodeProblem.h"

class StripeGroup;
class StripeGroupDesc;
class LLOpenFile;
class RepDiskAddr;
class FsckDiskInfo;
class InodeProblemList;
class ParallelFsck;
class Thread;
struct NodeChar;
class Fsck;
struct FsckCache;
class BlockSegmentCache;
class InodeSegmentCache;
class FsckSubblockMap;
class FsckInodeMap;
class DupFragList;
class IndirectCache;
struct CheckInodeStatus;

// Option bits of a run; the same word travels in PFSCK_START.
enum : uint32_t {
  OptNo = 0x001, OptYes = 0x002, OptDumpAll = 0x004, OptVerbose = 0x008, OptOnline = 0x010,
  OptCompare = 0x020, OptDupCheck = 0x040, OptNodes = 0x080, OptOneInode = 0x100,
  OptMgrNoSteps = 0x200
};

enum CheckPhase : int32_t {
  Reserved = 1, Inodes = 2, ClearFrags = 3, DupFrags = 4, Namespace = 5, Dirs = 6, DirEntries = 7
};
enum CheckFixAction : int32_t { Check = 0, Prompt = 1, Fix = 2 };

// Exit-status bits.
enum : uint32_t {
  StatusIncomplete = 0x02, StatusRepaired = 0x04, StatusDamaged = 0x08, StatusUncorrectable = 0x10
};

enum RemoteOut : int { RemoteStdout = 0, RemoteStderr = 1 };

enum : uint32_t { WATCHER_STOPPED = 0, WATCHER_RUNNING = 1, WATCHER_STOPPING = 2 };

constexpr int FsckMsgSet = 38;
constexpr int FsckProblemCapacity = 5956;
constexpr int FsckMaxInode0Files = 32;
constexpr Errno E_CHECK_STOPPED = 127;

struct RepStats {
  static constexpr int Length = 16;
  // [0] meta files exposed, [1] user files exposed, [2] meta and [3] user
  // files ill replicated.
  uint32_t flag[4] = {};
  Errno Export(int room, int* lengthP, char* buf) const;
  Errno import(const NodeChar* sender, int length, const char* buf);
};

struct FsckStats {
  static constexpr int Length = 112;
  uint32_t noCount = 0;
  // allocated, repairable, repaired, damaged, deallocated, orphaned,
  // attached, hyper-allocated.
  uint32_t inodes[8] = {};
  // -, free, allocated, unreferenced, deletable, deallocated, addresses,
  // suspended, hyper-allocated.
  int64_t subblocks[9] = {};
  void reinit();
  Errno Export(int room, int* lengthP, char* buf) const;
  Errno import(const NodeChar* sender, int length, const char* buf);
};

// Kinds of the questions on the allocation maps, each asked once a run.
enum FsckQueryType : int { QueryLostBlocks = 0, QueryBlockMap = 1, QueryInodeMap = 2 };

class FsckThreadInfo {
 public:
  // One cache set per thread; *nThreadsP is lowered to the sets made.
  FsckThreadInfo(Fsck* fsckP, StripeGroup* sgP, unsigned readOnly, int* nThreadsP, Errno* errP);
  ~FsckThreadInfo();
  FsckThreadInfo(const FsckThreadInfo&) = delete;
  FsckThreadInfo& operator=(const FsckThreadInfo&) = delete;
  void reinit();
  FsckCache* getFreeCache();
  void putFreeCache(FsckCache* c);

 private:
  FsckCache* head = nullptr;
};

struct FsckInode0 {
  int32_t snapId;
  LLOpenFile* fileP;
  uint32_t opened;
};

class FsckDir;
class Direct;
struct FileUID;

class Fsck {
 public:
  Fsck(int sock, StripeGroup* sgP, int flags, const char* scratchDir, unsigned isParticipant,
       unsigned logRecoveryFailed, int nThreads, int32_t mgrNode, Errno* errP, int regionsPerPass,
       int singleInode, int mmapSize);
  ~Fsck();
  Fsck(const Fsck&) = delete;
  Fsck& operator=(const Fsck&) = delete;

  Errno checkRegions(CheckPhase phase, int lowRegion, int highRegion, int startInode, int endInode,
                     int32_t requester);
  void reinit();
  void dump(int fd);
  void dumpall(int fd);

  Errno rprintf(RemoteOut out, int set, int msgNo, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  Errno vrprintf(RemoteOut out, int set, int msgNo, const char* fmt, va_list ap);
  int getAnswer(int set, int msgNo, const char* question);
  Errno checkTerminated();
  uint32_t setFsckStatus(int bit);
  uint32_t maskFsckStatus(int bit);
  int mevrolaIsEnabled() const;
  void waitForWatcher();
  bool isParticipant() const;

  // The directory passes and the tree repair (FsckDirs.cpp, FsckTree.cpp).
  Errno checkOrFixInodeDir(int iNum, int snapId, uint8_t* inodeP, unsigned dataAlloc,
                           CheckFixAction action, FsckCache* cacheP, InodeProblem* problemP);
  Errno checkOrFixDirEntries(int iNum, int snapId, uint8_t* inodeP, CheckFixAction action,
                             FsckCache* cacheP, InodeProblem* problemP);
  Errno removeDir(FsckDir* dirP, int iNum, int snapId, long long startBlock, unsigned undoCounts,
                  FsckCache* cacheP);
  Errno fixLinkCount(FsckCache* cacheP, int iNum, int snapId, int nLinks);
  Errno fixCycle(FsckCache* cacheP, int dirInode, int snapId);
  Errno fixNotReferenced(FsckCache* cacheP, int iNum, int snapId);
  void dumpDirCheckArray(int fd, int snapId);
  // Asks; the answer sets StatusRepaired or StatusDamaged.
  bool repairAgreed(int qNo, const char* question);
  int dirRepairWanted(CheckFixAction action, InodeProblem* p, FsckErrorType t, bool data, int qNo,
                      const char* question);
  void printDirAccessError(const char* name, bool data, Errno e);
  void printDirBlockBad(const char* name, bool data, long long block);
  void layOutEmpty(FsckDir* dir, Direct* d, long long b, const FileUID& parent);
  void checkEntries(int iNum, int snapId, FsckDir* dir, Direct* d, long long b, bool data,
                    CheckFixAction action, InodeProblem* p, int* nLinksP, bool* deletedP);
  void setCachedLinks(FsckDir* dir, int nLinks);
  void undoDirCounts(FsckDir* dir, int iNum, long long end);
  // The log items, the extended-attribute file and the ACL file
  // (FsckLogs.cpp).
  int nLogFilesWanted() const;
  Errno makeMoreLogs(int nWanted, int nHave);
  Errno fixLogPtr(int logInode);
  Errno deleteXAttrPtr();
  Errno createXAttr();
  Errno recreateAclFile();

  // The phases (the command's driver).
  uint32_t begin(const char* devName, int32_t* nodes, int nNodes, CheckPhase startPhase);
  Errno phaseZero();
  Errno checkForRestore();
  void printStats();
  uint32_t printExit(Errno err, int stopPoint);

  // Online check.
  int onlineAlloc(int disk, int region, int subblock, int nSubblocks);
  Errno bcastAllocCheckBegin(int lowRegion, int highRegion);
  Errno bcastAllocCheckEnd();
  Errno bcastAllocCheckTerminate(unsigned reason);

  // The passes and their state.
  Errno buildPassState(int online, int readOnly);
  void freePassState();
  void reinitPassState();
  // The map-file caches made again over the inode file now in use.
  Errno rebuildSegmentCaches();
  void dropSegmentCaches();
  Errno initPassMaps(int lowRegion, int highRegion, int startInode, int endInode,
                     unsigned markReserved);
  Errno checkInodeRange(int startInode, int endInode, CheckPhase phase, int snapId);
  Errno checkAndFixBlockMap();
  Errno checkAndFixInodeMap();
  Errno createNewLogs();
  Errno promptInodeProblems(CheckPhase phase);
  void resetDirCheckArray();
  Errno checkAndFixCycles(int snapId);
  Errno checkAndFixLogPtr();
  Errno checkAndFixXAttrPtr(int snapId);
  Errno checkAndFixXAttr();
  Errno checkAndFixLinkAndOrphans(int snapId);
  Errno checkAndFixSGRepFlags();
  Errno fixFatalInodes();
  int markFrag(int disk, int region, int subblock, int nSubblocks);
  int dupFragCount();
  int dupFragOverflow();
  void clearDupFragRefCounts();
  void freezeDupFrags(int on);
  void excludeRegions(int lowRegion, int highRegion, int on);
  Errno exportDupFrags(int room, int* lengthP, char* buf);
  Errno importDupFrags(const NodeChar* sender, int length, const char* buf);
  int inodeMapIsEmpty();
  int subblockMapIsEmpty();
  // A chunk of the map from `start` on that fits in room; *endP its last
  // inode (or region).
  Errno exportInodeMap(int64_t start, int64_t end, int room, int* lengthP, char* buf,
                       int64_t* endP);
  Errno importInodeMap(const NodeChar* sender, int64_t start, int64_t end, int length,
                       const char* buf);
  Errno exportSubblockMap(int start, int end, int room, int* lengthP, char* buf, int* endP);
  Errno importSubblockMap(const NodeChar* sender, int start, int end, int length, const char* buf);

  // The inode pass.
  Errno checkInodeBlock(int first, int last, CheckPhase phase, FsckCache* cacheP);
  Errno checkDirRange(int first, int last, int snapId, CheckPhase phase);
  void checkOrFixInodeMeta(int iNum, int snapId, uint8_t* inodeP, CheckFixAction action,
                           CheckPhase phase, FsckCache* cacheP, InodeProblem* problemP);
  Errno promptInodeProblems(CheckPhase phase, int fatalOnly, int reservedOnly);
  Errno deallocInode(FsckCache* cacheP, int iNum, int snapId, int noScan);
  Errno fixSGRepFlags();
  void inodeName(int iNum, int snapId, char* buf, int size) const;
  // Records, prompts or repairs one problem; 1 when the repair is to be made.
  // fmt names the inode with its first %s (name) and takes the rest.
  int problem(CheckFixAction action, InodeProblem* p, FsckErrorType type, int qNo,
              const char* question, int msgNo, const char* fmt, ...)
      __attribute__((format(printf, 8, 9)));
  int isMetadataFile(int iNum, int snapId, const uint8_t* inodeP) const;

  // Block trees and addresses.
  void checkOrFixBlocks(int iNum, int snapId, uint8_t* inodeP, CheckFixAction action,
                        CheckPhase phase, FsckCache* cacheP, CheckInodeStatus* statusP,
                        InodeProblem* problemP);
  void checkOrFixAddr(int iNum, int snapId, uint8_t* inodeP, CheckFixAction action,
                      CheckPhase phase, FsckCache* cacheP, IndirectCache* containerP,
                      int ptrIndex, int nSubblocks, int level, long long blockIndex,
                      unsigned isIndirect, CheckInodeStatus* statusP, InodeProblem* problemP);
  Errno checkOrFixIndirectHeader(int iNum, int snapId, const uint8_t* inodeP,
                                 CheckFixAction action, int level, long long blockIndex,
                                 const uint8_t* indP, InodeProblem* problemP);
  void checkOrFixSize(int iNum, int snapId, uint8_t* inodeP, CheckFixAction action,
                      FsckCache* cacheP, CheckInodeStatus* statusP, InodeProblem* problemP);
  int64_t inodeFileBytesNeeded(int64_t bytesPerFileBlock) const;
  void markInodeFatal(InodeProblem* problemP, CheckFixAction action);

  // The allocation maps.
  int queryMapUpdate(FsckQueryType type);
  int checkDup(int iNum, int snapId, CheckPhase phase, int disk, int region, int subblock,
               int nSubblocks);
  Errno deallocFrags(int disk, int region, int subblock, int nSubblocks, unsigned noFlush);
  Errno onlineDealloc(uint32_t mask, int region, int disk, int firstSubblock, unsigned noFlush);
  // Gives back a fragment of an inode being deleted: never one that a
  // surviving inode shares.
  Errno releaseFrag(int disk, int region, int subblock, int nSubblocks);

  StripeGroup* sgP;
  StripeGroupDesc* sgdP;
  uint32_t flags;
  int sock;
  uint32_t logRecoveryFailed;
  int nThreads;
  volatile uint32_t stopRequested = 0;
  uint32_t fsckReady = 0;
  uint32_t fsckCreated = 0;
  int32_t nRegions = 0;
  int32_t nInodeRegions = 0;
  int32_t nDisks = 0;
  int32_t nInodes = 0;
  int32_t singleInode;
  int32_t bytesPerSubblock = 0;
  int32_t sectorsPerIndBlock = 0;
  int32_t sectorsPerSubblock = 0;
  int32_t subblocksPerBlock = 0;
  int32_t maxInodesPerSegment = 0;
  int32_t bytesPerAllocSegment = 0;
  int32_t bytesPerAllocRegion = 0;
  int32_t segmentsPerAllocRegion = 0;
  int32_t segmentsPerInodeRegion = 0;
  int32_t inodeSize = 0;
  int32_t subblocksPerIndBlock = 0;
  int32_t bytesPerInodeSegment = 0;
  int32_t nInode0Files = 0;
  FsckInode0 inode0[FsckMaxInode0Files] = {};
  FsckDiskInfo* diskInfoP = nullptr;
  FsckThreadInfo* threadInfoP = nullptr;
  BlockSegmentCache* blockSegCacheP = nullptr;
  InodeSegmentCache* inodeSegCacheP = nullptr;
  FsckInodeMap* inodeMapP = nullptr;
  int32_t regionsPerPass = 0;
  FsckSubblockMap* subblockMapP = nullptr;
  InodeProblemList* problemListP = nullptr;
  DupFragList* dupFragListP = nullptr;
  // Set for the first pass over the regions: per-inode counts are made
  // once.
  uint32_t firstRegionPass = 0;
  dotdotArray dotdot;
  struct {
    int32_t inode = -1, generation = -1, snapshot = -1;
  } lostFound;
  uint32_t queryState[3] = {};
  RepStats repStats;
  FsckStats stats;
  uint32_t status = 0;
  ParallelFsck* parallelP = nullptr;
  int32_t mgrNode;
  volatile uint32_t watcherStatus = WATCHER_STOPPED;
  Thread* watcherThread = nullptr;

  // Run state of begin.
  uint32_t allocCheckActive = 0;
  uint32_t openedForRepair = 0;
  int dupFragsAtLastScan = 0;

 private:
  Errno openInodeFiles(int online);
  Errno openInodeFile(int snapId, const RepDiskAddr& da, LLOpenFile** fP);
  Errno buildRecord(const char* scratchDir, unsigned isParticipant, int regionsPerPassArg,
                    int mmapSize);
  void copyGeometry();
  Errno inodePasses(int32_t* nodes, int nNodes, int* stopPointP);
  Errno inodeScan(CheckPhase phase, int low, int high, int32_t* nodes, int nNodes);
  Errno directoryPasses(int* stopPointP);
  void printPhaseZeroError(int iNum);
  void useFileSystemInodeFile();
};

// Makes the extended-attribute file on the manager: its inode number.
Errno KVLCreateXAttrFile(StripeGroup* sgP, int* iNumP);

// The status word a block's map entry should hold (1 bits free), from the
// rebuilt map's word (1 bits referenced) and the one on disk.
uint32_t fsckCorrectMapWord(uint32_t want, uint32_t have, uint32_t flags);

// The run's watcher of the command connection (a thread body).
void watchForSocketTerm(void* fsckP);

// The notify routine of an online check (see AllocMsgQueues.h).
Errno onlineAllocOccurred(int sender, StripeGroup* sgP, int disk, int region, int subblock,
                          int nSubblocks);

