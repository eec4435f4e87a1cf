// Low-level metadata files: the inode file, the allocation map files, the
// ACL data file, snapshot inode files and log files, each a file of
// fixed-size records handled apart from the file layer.  An LLOpenFile holds
// the file's inode image, its geometry, its own tree of indirect blocks
// (whose top, the pseudo block, holds the inode's live pointers), its block
// allocator, its cached record addresses and its node-local record locks.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "classes/basic/HiResTime.h"
#include "fs/ll/BlockValidate.h"
#include "diskaddr/DiskAddr.h"
#include "fs/meta/IndBlock.h"
#include "fs/ll/LLMsg.h"
#include "fs/meta/Inode.h"
#include "tasking/ThMutex.h"

class BaseAllocMap;
class Buffer;
class FileAllocator;
class LLOpenFile;
class StripeGroup;
class StripeGroupDesc;

typedef uint32_t LLRecNum_t;
constexpr Errno E_SNAPFILE_UNAVAIL = 228;   // a snapshot's inode file cannot be had
constexpr Errno E_MIGRATE_RACED = 130;      // a range lock request lost to another
constexpr uint32_t LL_NODE_NONE = 0xFFFFFFFF;

// Flags of the tree walks.
constexpr int LLACC_MAKEVALID = 1;
constexpr int LLACC_EXTEND = 2;
constexpr int LLACC_NOWAIT = 16;

enum GbaOption { gbaWait = 0, gbaNoWait = 1 };

// Options of readBlock.
constexpr int LLREAD_LOCK = 1;
constexpr int LLREAD_INODE_VALIDATE = 2;
constexpr int LLREAD_FROM_NEWER = 4;        // a snapshot's hole: read the newer version
constexpr int LLREAD_FOR_OLDER_SNAP = 8;    // inodes for an older snapshot: pointers to ditto

// One changed pointer of an indirect block.
struct LLAddrUpdate {
  int32_t index;
  RepDiskAddr da;
};

// An indirect-block update: the changes of the tree that a sender records
// (one entry) and a receiver holds (up to 16 entries), in host form.
struct LLMsgIndBlockUpdate {
  DiskUID uid;
  int32_t snapId;
  int32_t inodeNum;
  int64_t nFullBlocks;
  int32_t indirectionLevel;
  int32_t indLevel;         // -1: none recorded
  int64_t indIndex;
  int32_t nUpdates;
  LLAddrUpdate update[LL_MAX_IND_UPDATES];
};

// The inode state of a repaired file, as its message gives it.
struct LLMsgInodeStatUpdate {
  uint8_t flags;            // llmsg::isExposed, isIllReplicated, isUnbalanced
  uint16_t currentMetadataReplicas;
  uint16_t currentDataReplicas;
};

// A failure update's fixed part: the level-1 block whose pointers follow.
struct LLMsgFailureUpdate {
  int64_t indIndex;
  int32_t nUpdates;
  int32_t inodeSize;
};

// How readAndValidateBlock checks the records of a block.
struct LLValidateDesc {
  int nRecords;
  int recordSize;
  BlockValidator validate;
  void* arg;
};

// The cached disk address of one record, attached to its file.
class LLCachedRecAddr {
 public:
  LLOpenFile* llfP = nullptr;
  int32_t recordNum = 0;
  RepDiskAddr recDA;
  uint16_t nSec = 0;
  uint16_t oobu = 0;
  LLCachedRecAddr* nextP = nullptr;
  LLCachedRecAddr* prevP = nullptr;

  LLCachedRecAddr() = default;
  ~LLCachedRecAddr();
  LLCachedRecAddr(const LLCachedRecAddr&) = delete;
  LLCachedRecAddr& operator=(const LLCachedRecAddr&) = delete;

  const RepDiskAddr& getDiskAddr() const { return recDA; }
  Errno attach(LLOpenFile* fileP);
  void detach();
  void setToNULL();
  bool isMigrating() const;
  void waitForMigrate() const;
  uint32_t getOutOfBandUpdateCookie() const;
};

// A few blocks given back once the pointer changes that dropped them are on
// disk, so that no block on disk ever points at a freed block.
struct LLFreeBatch {
  static constexpr int capacity = 32;
  fsDiskAddr da[capacity];
  int n = 0;
  bool full() const { return n == capacity; }
  void add(const fsDiskAddr& a) { da[n++] = a; }
};

// The record check of a metadata file's repair: its records that hold
// data, and the check of one record with its argument.
struct LLRepairHelpers {
  int nRecords;
  BlockValidator validate;
  void* arg;
};

class LLOpenFile {
 public:
  StripeGroup* sgP;
  StripeGroupDesc* sgDescP;
  int32_t inodeNum;
  int32_t snapId;
  Buffer* inodeBufP;
  uint8_t* inodeP;              // the data of inodeBufP
  uint16_t maxDataReplicas;
  uint16_t maxMetaReplicas;
  UpdateLogger updateLogger;    // logs writes of the inode
  LLCachedRecAddr cachedRec;
  RepDiskAddr llInode0DA;
  int32_t dataBytesPerFileBlock;
  int32_t subblocksPerFileBlock;
  int32_t sectorsPerFileBlock;
  int32_t dataPtrsPerInode;
  int32_t indPtrsPerInode;
  int32_t dataBlocksPerIndirectBlock;
  int32_t indPtrsPerIndirectBlock;
  int32_t freeInode0BlockAtClose;
  IndBlockOwner ind;            // key word 1, descriptor list, counts, pseudo block
  ThMutex indListMutex;         // "LL file ind block desc list mutex"
  ThMutex indCacheMutex;        // "LL indirect cache"
  ThMutex appendTruncMutex;     // "LL append/trunc"
  LLOpenFile* inode0FileP;
  FileAllocator* metadataAllocP;
  BaseAllocMap* baseAllocP;
  long long lastAllocLsn;
  LLCachedRecAddr* cachedRecAddrListP;
  int64_t migratingBlockBgn, migratingBlockEnd;
  int32_t recordSize;
  int32_t recordSectors;
  int32_t recordsPerBlock;
  uint32_t lockRangeNode;
  uint32_t lockSetNode;
  LLRecNum_t lockFrom, lockTo;
  int32_t lockSetSize;
  LLRecNum_t* lockSetP;
  ThMutex rangeLockMutex;       // "LL range lock"
  ThCond rangeLockCond;
  int32_t N_read, N_write, WantLock, WantUpdate;
  uint32_t asyncUpdateTick;
  uint32_t lastMigrateUpdateTick, lastOutOfBandUpdateTick;
  HiResTime migrateUpdateLingerTime;
  int64_t inodeBlockCopyPending;

  LLOpenFile(StripeGroup* sgP, LLOpenFile* inode0FileP, Errno* errP);
  ~LLOpenFile();
  LLOpenFile(const LLOpenFile&) = delete;
  LLOpenFile& operator=(const LLOpenFile&) = delete;
  static void* operator new(size_t n);
  static void operator delete(void* p);

  Inode inode() const { return Inode(inodeP); }

  // Geometry.
  static int effBlockSize(int subblockSize, int subblocksPerFileBlock);
  static int nRecordsPerBlock(const StripeGroupDesc* d, int subblocksPerFileBlock, int recSize);
  static int maxRecordSize(int subblockSize, int sectorSize, int subblocksPerFileBlock, int nRecords);
  static int nBlocks(const StripeGroupDesc* d, int subblocksPerFileBlock, int recSize, int nRecords);

  // Creating, opening and writing (the inode and indirect blocks).
  Errno create(int inodeNum, int snapId, BaseAllocMap* allocP, int subblocksPerFileBlock,
               int currentReplicas, int maxReplicas, int indirectionLevel, int restrictedDisk);
  Errno open(int inodeNum, int snapId, int recSize, const RepDiskAddr& inode0DA);
  Errno useAllocator(BaseAllocMap* allocP);
  Errno writeInode(unsigned reserved);
  Errno writeIndirect(indBlockDesc* ibdP, unsigned reserved);
  Errno flushIndirect(indBlockDesc* ibdP, unsigned reserved = 0);
  Errno sync();
  void getInode(uint8_t* outP);
  // The file's state through dprintf, as the file of reserved inode n.
  void dump(int n);
  void initIndCache();

  // Blocks.
  Errno append(Buffer* bufP, RepDiskAddr* daP);
  Errno trunc();
  Errno destroy();
  Errno getBlockAddr(long long blockNum, RepDiskAddr* daP, GbaOption opt);
  Errno getBlockAddrs(long long firstBlock, long long* ibIndexP, int count, LLAddrUpdate* out);
  Errno putBlockAddr(long long blockNum, const RepDiskAddr& da, LLMsgIndBlockUpdate* msgP);
  Errno clearBlockAddr(long long blockNum, const RepDiskAddr& da, LLFreeBatch* freed);
  Errno writeBlock(long long blockNum, Buffer* bufP);
  // Prints on the command connection every pointer of the file that the
  // current file-identification search matches (three arguments unused).
  Errno traverseIndBlock(int whatToFix, unsigned*, unsigned*, int fd);
  // Repairs where the file's blocks lie for the repair scan, on the
  // manager (LLRepair.cpp): *inodeFlagsOk cleared when the inode's repair
  // state could not be written, *lostP set when a block's data are lost.
  Errno repairFile(int whatToFix, LLRepairHelpers* helpers, unsigned* inodeFlagsOk,
                   unsigned* lostP, int fd);
  Errno readBlock(long long blockNum, Buffer* bufP, int options, BlockValidator validate,
                  void* arg);

  // The tree.
  // What the shared indirect-block routines need of this file.
  IndBlockFileShape indShape() const;
  Errno makePseudoIndirect(int level, GenNum gen, int fill);
  Errno getIndirectDescriptor(int level, long long index, int flags, indBlockDesc** ibdPP,
                              bool* createdP);
  Errno accessIndirectBlock(long long blockNum, int flags, indBlockDesc** ibdPP,
                            LLMsgIndBlockUpdate* msgP);
  Errno accessParentIndBlock(int parentLevel, long long childIndex, int flags,
                             indBlockDesc** ibdPP, LLMsgIndBlockUpdate* msgP);
  Errno createIndirectBlock(int level, long long index, fsDiskAddr* daP);
  Errno increaseIndirectionLevel(LLMsgIndBlockUpdate* msgP);
  Errno makeIndBufferValid(indBlockDesc* ibdP);
  Errno allocIndirect(fsDiskAddr* daP);
  Errno getIndirectBuffer(indBlockDesc* ibdP, int init, int real);
  Errno flushIndirects();
  void getDataBlockDiskAddr(indBlockDesc* ibdP, long long blockNum, RepDiskAddr* daP);
  void discardIndirects();
  Errno fixIndirects(LLFreeBatch* freed);
  Errno accessNextIndBlock(int level, long long start, int step, indBlockDesc** ibdPP);
  Errno updateChildPointer(int level, long long index, const RepDiskAddr& da);
  void deleteIndirectBlock(indBlockDesc* ibdP);
  // Gives the batch's blocks back after the file's pointers are on disk.
  Errno releaseFreed(LLFreeBatch* freed);
  int ifan(int level) const;
  long long treeCapacity() const;

  // Records.
  Errno readLockAcquire();
  Errno readLockRelease();
  Errno readRecord(int recNo, Buffer* bufP, int bufOffset, int readLen,
                   Errno (*validate)(const char*, void*), void* arg, LLCachedRecAddr* recdaP);
  Errno writeRecord(int recNo, Buffer* bufP, int writeLen, LLCachedRecAddr* recdaP,
                    UpdateLogger* loggerP, DiskBlockType what, unsigned reserved);
  Errno setCachedRecAddr(int recNo, int len, unsigned tick, LLCachedRecAddr* recdaP);
  // An address found elsewhere (with its tick); 201 when the file's blocks
  // moved after it was taken.
  Errno kSetCachedRecAddr(int recNo, int len, const RepDiskAddr& recordDA, unsigned tick,
                          LLCachedRecAddr* recdaP);
  // An inode of this inode file; a snapshot's holes are read from newer
  // versions.
  Errno readInodeRecord(int inode, Buffer* bufP, int bufOffset, unsigned validate,
                        LLCachedRecAddr* recdaP);
  // Inodes copied from a newer version made fit for an older snapshot.
  void clearInodeIndirectPtrs(uint8_t* block, int n);

  // Snapshot copy of inode blocks.  The requesting side runs the manager's
  // side here on the file-system manager, else asks the manager.
  Errno copyBlockToSnapshot(long long inode);
  Errno moveBlockToSnapshot(long long inode, LLOpenFile* dstP);
  Errno checkInodeAddrAtSGMgr(int inode);
  // The manager's side.
  Errno copyInodeBlock(long long inode);
  Errno moveInodeBlock(long long inode, LLOpenFile* dstP);
  // 0 when the inode's block is here (or lies past the file's end, with a
  // NULL address), 238 when it is a hole.
  Errno checkInodeAddr(long long inode, RepDiskAddr* daP);
  // On a snapshot's inode file: 0 when it or a newer snapshot holds block
  // b, 238 when only the active file system does.
  Errno wasBlockCopied(long long b);
  void recordPosition(int recNo, long long* blockP, int* sectorOffsetP) const;
  // Reads a whole block from one copy and repairs each bad record in
  // memory from another copy; 214 when some stay bad, 218 when all do.
  Errno readAndValidateBlock(RepDiskAddr rda, Buffer* bufP, void* descP);

  // Node-local record locks.
  void writeLockAcquire(LLRecNum_t recFrom, LLRecNum_t recTo);
  void writeLockRelease();
  void updateLockAcquire();
  void updateLockRelease();
  // 12 when the set's record numbers cannot be allocated.
  Errno LocalLock(uint32_t node, int setSize, const LLRecNum_t* setP, bool migrating);
  void LocalUnlock(uint32_t node, int setSize, const LLRecNum_t* setP, bool outOfBandUpdates);
  // Marks the range's blocks migrating and has their pending updates
  // written (range-lock mutex held; released and taken again inside); 130
  // when another request took the range meanwhile.
  Errno prepareMigrate(uint32_t node, LLRecNum_t recFrom, LLRecNum_t recTo);
  void waitForMigrate(long long blockNum);
  bool getLLMigrateRange(long long* bgn, long long* end);

  // The metadata-file RPC service and its update messages.
  static Errno Init();
  static Errno mhMetadataUpdate(RpcContext* ctx, char* msg);
  static Errno mhLockRangeOrSet(RpcContext* ctx, char* msg);
  static Errno mhQueryLlLock(RpcContext* ctx, char* msg);
  void indBlockUpdate(const NodeIncarnation& sender, LLMsgIndBlockUpdate* m);
  void inodeStatUpdate(const NodeIncarnation& sender, LLMsgInodeStatUpdate* m);
  void failureUpdate(const NodeIncarnation& sender, LLMsgFailureUpdate* m, uint8_t* image,
                     LLAddrUpdate* updates);
  // Range-lock mutex and update lock held.
  void updateCachedRecAddrs(int64_t indIndex, int nUpdates, LLAddrUpdate* updates);
  // On the manager: reads the inode again, rebuilds the caches and sends
  // them to the other nodes; with update, also the final addresses of
  // blocks blkFrom..blkTo-1 of a migration that its manager left unfinished.
  Errno updateOrInvalidateMetadata(bool update, int64_t blkFrom, int64_t blkTo);
  // Syncs the file and tells the mounting nodes and this one of a changed
  // data-block pointer and of the higher-level change recorded in *msgP.
  Errno sendIndBlockUpdate(long long blockNum, const RepDiskAddr& da, LLMsgIndBlockUpdate* msgP);

  // Cluster record locks, on the manager.
  Errno LockSet(int setSize, LLRecNum_t* setP, bool migrate);
  Errno UnlockSet(int setSize, LLRecNum_t* setP, bool outOfBandUpdates);
  // Drops this node's copy of a set lock for the manager mgr; 231 when mgr
  // is not the current manager.
  Errno ClearSetLock(const NodeIncarnation& mgr);

 private:
  friend class LLFileRepair;
  bool takeLeftOverBlock(long long blockNum, int nCopies, fsDiskAddr* fsdaP);
  Errno rereadInode();
  Errno refreshInode();
  Errno applyMetadataUpdate(const NodeIncarnation& sender, int type, LLMsgView body,
                            StripeGroup* sgP, bool* heldP);
  Errno receiveIndBlockUpdate(const NodeIncarnation& sender, LLMsgView body);
  Errno receiveFailureUpdate(const NodeIncarnation& sender, LLMsgView body);
  void storeUpdates(const LLMsgIndBlockUpdate* m);
  void settleRangeLock(int64_t indIndex, int nUpdates, LLAddrUpdate* updates);
  Errno refreshMetadata(bool update, int64_t blkFrom, int64_t blkTo, int32_t* dests,
                        VrcReply* replies, LLAddrUpdate** recordsP);
  Errno sendIndEntry(int32_t* dests, int nDests, VrcReply* replies, const LLMsgIndBlockUpdate& m);
  Errno lockOnce(int setSize, LLRecNum_t* setP, bool migrate, int32_t* dests, VrcReply* replies,
                 bool* retryP);
  Errno sendLockMsg(int op, int setSize, const LLRecNum_t* setP, bool migrate, bool oob,
                    int32_t* dests, int nDests, VrcReply* replies, bool* nodeFailedP);
  Errno queryLlLock();
  Errno installLockState(const uint8_t* p);
  Errno handleLockRequest(const NodeIncarnation& sender, const uint8_t* p, int nRecords);
  int sectorSize() const;
  Errno lookupForRead(long long b, bool locked, RepDiskAddr* daP);
  Errno lookupForUpdate(long long b, RepDiskAddr* daP, bool* lockedP);
  Errno askManager(int msgType, long long inode, LLOpenFile* dstP);
  Errno storeUpdate(long long b, const RepDiskAddr& da);
  Errno storeCopy(long long b, Buffer* bufP);
  int nInodeSlots() const;
  int nIndSlots() const;
  int allocStrictness() const;
  bool copyUsable(const DiskAddr48& copy, uint32_t latestFailureConfig) const;
  Errno storePointer(indBlockDesc* ibdP, int ptrnum, int n, const RepDiskAddr& da, bool* changed);
  bool blockHeldByRecordLock(LLRecNum_t recFrom, LLRecNum_t recTo) const;
  Errno dropIndirect(indBlockDesc* ibdP, int level, LLFreeBatch* freed);
};

// The open metadata file of a mounted file system (null when not open);
// callers hold the stripe group's metadata mutex.
LLOpenFile* InodeToOpenFile(StripeGroup* sgP, int inodeNum, int snapId);
// Whether who is the file system's current manager and has not failed.
bool llIsCurrentMgr(StripeGroup* sgP, const NodeIncarnation& who);
// Whether a file named by a message is one that messages may name.
bool llValidFileId(int64_t inodeNum, int32_t snapId);

bool isInLockSet(int recNum, int setSize, const unsigned* set);
bool intersectsLockSet(int from, int to, int setSize, const unsigned* set);

