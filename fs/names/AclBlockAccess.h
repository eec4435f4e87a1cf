// The ACL data file's blocks as its record code sees them: the file locked
// for an operation of the calling thread, and one cached block at a time,
// locked, read, extended and written through the block cache
// (AclBlockAccess.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class AclDataFile;

// One cached block of the ACL file, its buffer lock held in lockMode.
struct AclBlockRef {
  uint8_t* dataP = nullptr;
  void* bdP = nullptr;
  int lockMode = 0;
};

// The ACL file locked for an operation of this thread in mode (rf or wa),
// its last block number and its data bytes per block.  A second lock of the
// same thread nests inside the first and keeps its mode.
Errno aclLockFile(AclDataFile* aclP, int mode, int64_t* lastBlockP, int32_t* dataBytesP);
void aclUnlockFile(AclDataFile* aclP);
// A block of the file in mode (ro or xw), made valid; 22 for a block with
// neither data nor disk address.  Without a lock of the thread's, the file
// is locked (rf) for the read alone.
Errno aclAccessBlock(AclDataFile* aclP, int64_t block, int mode, AclBlockRef* refP);
// One more open of the locked file, which keeps it cached while the file
// system is open.
void aclKeepFileOpen(AclDataFile* aclP);
// The block after the last, made part of the file (xw).
Errno aclAppendBlock(AclDataFile* aclP, int64_t block, AclBlockRef* refP);
// Marks the block dirty and writes it; withFlushFlag: the thread holds the
// file's flush flag (aclHoldFlushFlag), so that the write commits the
// block's new address itself.
Errno aclWriteBlock(AclDataFile* aclP, AclBlockRef* refP, bool withFlushFlag = false);
// The locked file's flush flag, taken before any of its blocks.
void aclHoldFlushFlag(AclDataFile* aclP);
void aclDropFlushFlag(AclDataFile* aclP);
// Drops the cached block after a failed write, and releases its lock.
void aclDiscardBlock(AclDataFile* aclP, AclBlockRef* refP);
void aclReleaseBlock(AclDataFile* aclP, AclBlockRef* refP);
// The block fetch of a kernel request for an ACL block: the block valid,
// its descriptor locked ro for the requester.
class BufferDesc;
Errno aclFetchBuffer(AclDataFile* aclP, int64_t block, BufferDesc** bdPP);
