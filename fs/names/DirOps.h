// The directory operations of a namespace operation: finding the block of a
// name by extendible hashing, looking a name up along a block's overflow
// chain, making room for a new name (growing the first block, splitting a
// block, adding an overflow block), the prepare, log and apply steps of an
// insert, a delete and a rewrite of "..", the compaction of empty buddy
// blocks and the emptying of a directory.  DirOperation works on the
// directory that its operation context has locked; the blocks and the
// directory's state come through the entry points declared at the end.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/GenNum.h"
#include "classes/basic/LogRecordTypes.h"
#include "fs/names/Direct.h"
#include "lockmgr/LockModes.h"

class FSOperation;
class BufferDesc;
class OpenFile;
class Buffer;
class TriggerPoint;

// Fault-injection points that the namespace operations fire (registered
// with the directory records, DirRecovery.cpp).
extern TriggerPoint tpLinkForceAndKill, tpSymlinkForceAndKill, tpMkdirForceAndKill,
    tpRmdirForceAndKill, tpRemoveForceAndKill, tpRemoveForceFlushAndKill, tpRenameForceAndKill,
    tpSymlinkFail, tpUseSpare, tpTestCompoundLogRecords;

typedef uint32_t DirInodeNum;   // an entry's first word, in disk byte order
typedef LockModes::LockModeEnum DirLockMode;

// One prepared change of one directory block, carried from prepare through
// log to apply.
struct DirUpdateDesc {
  int64_t blockNum = -1;
  BufferDesc* bdP = nullptr;
  int32_t hashTreeLevel = -1;
  const char* nameP = nullptr;
  uint32_t foldedName = 0;
  DirInodeNum entryWord = 0xFFFFFFFF;
  GenNum entryGen;
  uint16_t areaStart = 0xFFFF;   // units
  int16_t areaLen = -1;          // bytes: the free piece used, or the region freed
  int16_t entryLen = -1;

  // The prepared block locked again (lx, xw range) with valid contents,
  // after the caller took its other locks; 0 without a block.
  Errno lockBufDesc(FSOperation* opP);
  // The logged updates of a change (DirUpdateDesc.cpp): the block's, the
  // changed file's inode and the directory's inode; 116 from a begin asks
  // for a wait for the record's migration and another try.
  Errno beginUpdate();
  Errno beginDirUpdate();
  Errno beginInodeUpdate(OpenFile* ofP);
  Errno beginUpdates(OpenFile* fileOfP, unsigned alsoDir);
  void endUpdate(int64_t firstLsn, int64_t lastLsn);
  void endUpdates(int64_t firstLsn, int64_t lastLsn, OpenFile* fileOfP, unsigned alsoDir);
  void cancelUpdate();
  void cancelUpdates(OpenFile* fileOfP, unsigned alsoDir);
  // Close an update without a record: the block's, a file's inode's.
  void endDirUpdate();
  void endInodeUpdate(OpenFile* ofP);
};

// What the operations read of the directory the operation has locked.
struct DirFileState {
  StripeGroup* sgP;
  DirLayout* layoutP;         // the file's directory layout
  FileUID fid;
  bool isDirectory;
  int64_t fileSize;
  int64_t lastBlock;          // last data block number
  int maxHashLevel;           // dirMaxHashLevel
  int lastBlockSubblocks;     // 0: a full block
  int subblocksPerFileBlock;
  int subblockSize;
  int64_t dataBytesPerFileBlock;
  int inodeStatus;
  int nlink;
  DirLockMode lockmode;       // the operation's lock on the directory
};

// Looks one name up in the directory dir, taking and releasing the
// directory's lock itself; 20 when dir is not a directory (DirLookup.cpp).
Errno lookupFile(FileUID dir, const char* name, StripeGroup* sg, FileUID* outP);
// The same under the lock the operation holds on its directory, which it
// converts when the directory asks for a stronger one.
Errno lookupLocked(FSOperation* op, const char* name, FileUID* outP);
// The checker's "lost+found" of the root directory that rootOp holds,
// made (mode 0700) when it is missing: the making takes the root's locks
// itself, so rootOp's are given up first (LostFound.cpp).
Errno findOrCreateLostAndFound(StripeGroup* sg, int snapId, FSOperation* rootOp, FileUID* lfP);

class DirOperation {
 public:
  explicit DirOperation(FSOperation* op) : opP(op) {}

  Errno accessDir(int64_t blockNum, unsigned forWrite, Direct* dirP, Buffer** spareBufPP = nullptr);
  Errno accessHashBucket(uint32_t folded, int64_t* blockP, DirLockMode* neededModeP);
  Errno lookupDirEntry(const char* name, uint32_t folded, int64_t blockNum, FileUID* fidP,
                       DirLockMode* neededModeP, DirUpdateDesc* dudP);
  Errno prepInsertDir(const char* name, uint32_t folded, int64_t blockNum, DirUpdateDesc* dudP,
                      DirLockMode* neededModeP, unsigned releaseBuf);
  Errno logInsertDir(DirUpdateDesc* dudP, DirInodeNum entryWord, GenNum gen,
                     CompoundLogRecordKind kind, int64_t* lsnP, DirUpdateDesc* otherP);
  Errno applyInsertDir(DirUpdateDesc* dudP, Buffer** spareBufPP, unsigned useSpare);
  Errno prepDeleteDir(const char* name, uint32_t folded, int64_t blockNum, DirUpdateDesc* dudP,
                      FileUID* fidP, DirLockMode* neededModeP, unsigned releaseBuf);
  Errno adjustDeleteDir(DirUpdateDesc* dudP);
  Errno logDeleteDir(DirUpdateDesc* dudP, CompoundLogRecordKind kind, int64_t* lsnP);
  Errno applyDeleteDir(DirUpdateDesc* dudP, unsigned* emptyP, Buffer** spareBufPP,
                       unsigned useSpare);
  Errno prepChangeDotDot(FileUID oldParent, DirUpdateDesc* dudP, unsigned releaseBuf);
  Errno logReplaceDir(DirUpdateDesc* dudP, DirInodeNum entryWord, GenNum gen,
                      CompoundLogRecordKind kind, int64_t* lsnP, DirUpdateDesc* otherP)
  {
    return logInsertDir(dudP, entryWord, gen, kind, lsnP, otherP);
  }
  Errno applyReplaceDir(DirUpdateDesc* dudP, Buffer** spareBufPP, unsigned useSpare);
  Errno compactDir(int64_t blockNum);
  Errno emptyDir();
  // The checker's repair: the orphan linked into the locked "lost+found"
  // under its inode number, without a log record (DirLookup.cpp).
  Errno insertOrphan(FileUID orphan, unsigned isDir, StripeGroup* sg, FileUID lostFound);

  // The modes that satisfy a need: rf by rf, wa, xw; wf by wf, wa, xw; wa
  // by wa, xw.
  static bool satisfies(DirLockMode have, DirLockMode need);

 private:
  DirFileState state();
  Errno strengthen(DirLockMode need, DirLockMode* neededModeP);
  Errno applyAccess(DirUpdateDesc* dudP, Buffer** spareBufPP, Direct* dirP);
  Errno makeRoom(const char* name, uint32_t folded, int64_t* bP, Direct* dirP, bool* lockedP,
                 bool* flushFlagP, DirLockMode* neededModeP, unsigned short* startP,
                 short* lenP, short* restP);
  Errno addBlock(int64_t* bP, int64_t newBlock, bool overflow, uint32_t hash, Direct* dirP);
  Errno growFirstBlock(int64_t b, Direct* dirP, const DirFileState& s);

  FSOperation* opP;
};

// --- What the directory operations ask of the operation context and the
// file cache.

// The locked directory's state; 38 when no file is locked.
Errno dirFileState(FSOperation* opP, DirFileState* stateP);
// Converts the directory lock to mode without waiting: 0, or 41 when that
// would wait.
Errno dirChangeLock(FSOperation* opP, DirLockMode mode);
// Locks block b (lx; an xw byte-range token for writers, ro for readers)
// with valid contents, a caller's spare buffer attached when it has none:
// its data and usable length; 238 for a block without address.
Errno dirAcquireBlock(FSOperation* opP, int64_t b, unsigned forWrite, Buffer** spareBufPP,
                      char** dataPP, int* lenP);
// Drops the buffer lock of block b, keeping its byte range when keepRange;
// giveSurplus returns a surplus disk address first.
void dirReleaseBlock(FSOperation* opP, int64_t b, unsigned keepRange, unsigned giveSurplus);
// Drops every buffer lock of the operation, keeping the ranges.
void dirReleaseAllBlocks(FSOperation* opP);
// The directory's flush flag.
Errno dirAcquireFlushFlag(FSOperation* opP);
void dirReleaseFlushFlag(FSOperation* opP);
// Gives locked block 0 a fragment of n subblocks and a buffer that size:
// its data and length.
Errno dirGrowFirstBlock(FSOperation* opP, int n, char** dataPP, int* lenP);
// After block 0 grew to newSize bytes: the buffer's valid lengths, the
// file size and last block, the inode and the buffer dirty.
void dirFirstBlockGrown(FSOperation* opP, int newSize);
// Gives locked block b a new full-block address and locks newBlock (240
// unless the whole directory's range is held) as a full block: a copy of
// b's contents, or zeros; marks b dirty.
Errno dirNewBlock(FSOperation* opP, int64_t b, int64_t newBlock, unsigned copyOfB, char** dataPP,
                  int* lenP);
// Writes b and newBlock to their new addresses and commits both in the
// directory's inode (through its metanode).
Errno dirCommitNewBlocks(FSOperation* opP, int64_t b, int64_t newBlock);
// Commits block b's changed address when it is not committed yet (the
// metanode writes it, or the directory file is flushed).
Errno dirCommitBlockAddr(FSOperation* opP, int64_t b, unsigned haveFlushFlag);
// Gives locked block b a new full-block address and marks it dirty.
Errno dirNewBlockAddr(FSOperation* opP, int64_t b);
// Frees unlocked block dead (written first) and trims trailing holes off
// the directory file.
Errno dirFreeBlock(FSOperation* opP, int64_t dead);
void dirMarkDirty(FSOperation* opP, int64_t b);
// The directory's modification and change times, and the kernel told with
// the given update flags.
void dirSetTimes(FSOperation* opP, unsigned kernelFlags, bool applyFollows = false);
void dirPanic(FSOperation* opP, Errno rc);
// The log of record 17 and 18: the block's assigned address and sectors,
// the directory's inode number and inode address, the file system's log.
Errno dirLogTarget(FSOperation* opP, int64_t b, RepDiskAddr* blockDA, int* nSectors,
                   int* dirInode, RepDiskAddr* inodeDA, LogFile** lfPP);
// The latest-snapshot entry of the root directory: 0 with the newest
// snapshot's root, else 2 (fs/names/SnapNames.cpp).
Errno dirLookupSnapName(FSOperation* opP, const char* name, FileUID* fidP);
// The descriptor of a block the operation holds locked; none when it holds
// none.
BufferDesc* dirBlockDesc(FSOperation* opP, int64_t b);
// After an apply with a spare buffer that went into the block (useSpare):
// the block written when dirty (666 when that fails: the file system is
// panicked) and its buffer handed back through *spareBufPP.
Errno dirReleaseSpareBuffer(FSOperation* opP, int64_t b, Buffer** spareBufPP, unsigned useSpare);
