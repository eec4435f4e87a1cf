// The state of one defragmentation run (command 29) on the file system's
// manager: the geometry from the descriptor, the caches it reads the maps
// and inodes through, the free-space snapshots before and after, the pass
// plan and the per-disk states of the current pass.  The file layer calls
// back into it for each block it offers to move.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/alloc/AllocSegment.h"

class BlockSegmentCache;
class Buffer;
class FSOperation;
class FsckDiskInfo;
class InodeCache;
class LLOpenFile;
class StripeGroup;
class defragDataPerDisk;
class fsDiskAddr;
class DiskAddr48;

constexpr int MAX_DISKS_PER_PASS = 40;
constexpr Errno E_CLIENT_GONE = 127;       // the command program has gone away
constexpr Errno E_FS_NOT_OPEN_HERE = 208;  // no file-system object on this node
constexpr Errno E_MEVROLA_LOCK = 318;      // held by the storage-network interface
constexpr int DEFRAG_PLATES = 16;

// Fragment kinds of an inode.
constexpr int NO_FRAGM = 0, FRAGM_LAST_BLOCK = 1, FRAGM_DIR_BLOCKS = 2, FRAGM_INDIRECT = 4;

// Run flags of the command.
constexpr int DEFRAG_VERBOSE = 1, DEFRAG_INFO_ONLY = 2;

// Results of the analysis of one fragment.
constexpr int DEFRAG_MOVE = 1, DEFRAG_STAY = 2, DEFRAG_STAY_ERROR = 4, DEFRAG_PANIC = 8,
              DEFRAG_NO_DISK = 22;

struct defragStat {
  int32_t dataFragments = 0;
  int32_t dirBlocks = 0;
  int32_t indBlocks = 0;
};

// What the walk met that it could not do, reported at the end of a pass.
struct defragFailures {
  int32_t filesFailed = 0;     // files whose defragmentation ended with an error
  int32_t filesSkipped = 0;    // files held elsewhere (318)
  int32_t blocksFailed = 0;    // blocks whose move failed and was undone
  Errno firstError = E_OK;
};

class defragData {
 public:
  defragData(StripeGroup* sg, int sock);
  ~defragData();
  defragData(const defragData&) = delete;
  defragData& operator=(const defragData&) = delete;

  Errno defragInit();
  double diskProcessingPass(double target);
  bool isThisPass(int disk) const;
  defragDataPerDisk** getdPerDiskPP(int disk);
  double getDiskUtil(const freeInfoPerDisk* info, int disk) const;
  bool shownDisk(int d) const;
  bool processedDisk(int d) const;

  // The walk of one pass and its steps (DefragTraverse.cpp).
  Errno defragInodeTraversal();
  Errno defragInode(int ino, const uint8_t* dinode, int fragmFlag);
  int hasDiskBeingDefraged(const fsDiskAddr* a) const;
  void noteBlockFailure(Errno e);

  // The decision for one replica of a fragment (DefragAnalysis.cpp).
  int defragAnalysis(int d, int nSubblk, DiskAddr48& da, DiskAddr48& tda, long long* lsnOut);
  int check_analysis_return(int code) const;
  Errno da2blkMap(const DiskAddr48* da, unsigned& mask);

  // Reports (DefragReports.cpp).
  void takeFreeSpaceSnapshot(freeInfoPerDisk* info);
  void print_FSDefragStat(int mode, const char* title);
  void print_perdisk_info(const freeInfoPerDisk* after);
  void print_defragResults();
  void sortedDisks(int* order) const;
  bool figuresRow(int d);

  StripeGroup* sgP;
  int32_t sock;
  int32_t nInode = 0, nDisk = 0, nRegion = 0, nSubblkBlk = 0, nSecSubblk = 0, nByteSubblk = 0;
  int32_t bytesPerAllocSegment = 0, nInodesPerInodeBlock = 0, inodeSize = 0, nSecIndBlk = 0;
  int32_t nSubblkIndBlk = 0, nSegmentRegion = 0;
  LLOpenFile* inodeFileP = nullptr;
  bool ownsInodeFile = false;
  FsckDiskInfo* diskInfoP = nullptr;
  BlockSegmentCache* segCacheP = nullptr;
  InodeCache* inodeCacheP = nullptr;
  int32_t nInodeInUse = 0;
  freeInfoPerDisk* before = nullptr;
  freeInfoPerDisk* after = nullptr;
  defragDataPerDisk** perDisk = nullptr;
  int32_t nPerDisk = 0;
  int32_t bytesPerDirBlock = 0, bytesPerDataBlock = 0, bytesPerIndBlock = 0, nDAPerIndBlock = 0;
  int32_t nPass = -1, curPass = 0;
  int32_t* passTable = nullptr;
  int32_t curIno = 0, curInoFragm = 0;
  double minUtilAfter = 100.0;
  defragFailures failures;
};

// The defragmenter's placement of one block or indirect block: the new
// address, the replicas to copy to, those newly allocated and those to free.
Errno PrepareDefrag(const fsDiskAddr& old, fsDiskAddr& newAddr, fsDiskAddr& copyTo,
                    fsDiskAddr& allocated, fsDiskAddr& toFree, long long* lsnOut, defragData* dP);

void print_defragData(defragData* dP);
Errno startDefrag(StripeGroup* sgP, int sock, int flags, int targetPct);
Errno defragInfo(StripeGroup* sgP, int sock);
