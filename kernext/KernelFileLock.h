// The kernel's locking of files and file blocks for its file operations:
// find the daemon's cached object, lock it in the wanted mode, and have the
// daemon fetch it when the cache is not enough.  WhatLocked tells a caller
// what unlockFile has to undo.
#pragma once

#include <cstdint>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/BufferFetch.h"
#include "fs/cache/OpenFile.h"
#include "platform/host/CxiIOBuffer.h"
#include "lockmgr/CompactOpenFile.h"

class GlobalFS;
class KernelOperation;

// lockBuffer: lock the block only, whatever its data.
constexpr int LO_LOCKONLY = 0x00010000;
// A block fetched by the daemon is still unusable for the request.
constexpr Errno E_FETCHED_UNUSABLE = 46;

// What a file lock holds: the file (a hold) and the two lock modes taken.
struct WhatLocked {
  uint8_t held = 0;
  uint8_t dmLockMode = 0;
  uint8_t inodeLockMode = 0;
  uint8_t unused = 0;
  bool isClean() const { return held == 0 && dmLockMode == 0 && inodeLockMode == 0 && unused == 0; }
};
static_assert(sizeof(WhatLocked) == 4, "passed by value as one word");

// A file as the module names it locally: {(snapshot id mod 65536) << 16 |
// local file-system id, inode number}.
struct LocalFileId {
  uint32_t word0;
  uint32_t word1;
};

// One more in a statistics counter of the shared file-cache state, while a
// daemon is registered.
void countFileCacheStat(int32_t GlobalFS::*counter);

// The DMAPI lock mode the operation needs; nl when its file system has no
// DMAPI.
LkObj::LockModeEnum dmOpLockMode(KernelOperation* kop, OperationLockMode olm);

// Asks for the lines that the inode lock's grant and release write under
// the file's object mutex (the lock object, its type's and the file cache's
// counters), which the other readers of the file wrote last: called just
// before the mutex is taken, so that the section does not miss on each of
// them in turn while the others wait.
void warmFileLock(OpenFile* ofP);

// The inode lock of a held file; the caller holds the object mutex, and
// holds it again on return unless the result is 307.
Errno lockFileHeldM(KernelOperation* kop, OpenFile* ofP, FileUID fileId, LkObj::LockModeEnum lm,
                    int flags);
// The same inside the file's object mutex.
Errno lockFileHeld(KernelOperation* kop, OpenFile* ofP, FileUID fileId, LkObj::LockModeEnum lm,
                   int flags);
// Finds, holds and locks a file; on success the object mutex is released.
// On failure nothing stays held or locked.
Errno lockFile(KernelOperation* kop, OperationLockMode olm, FileUID fileId,
               LkObj::LockModeEnum lm, OpenFile** ofPP, WhatLocked* wlP, int flags);
// As lockFile, taking lmTry when that needs no wait and lm otherwise.  With
// a record that already holds the file (and no modes), *ofPP is the file
// and the caller holds its object mutex.
Errno lockFile2(KernelOperation* kop, OperationLockMode olm, FileUID fileId,
                LkObj::LockModeEnum lmTry, LkObj::LockModeEnum lm, OpenFile** ofPP,
                WhatLocked* wlP, int flags);
void unlockFile(OpenFile* ofP, WhatLocked whatLocked);
// Changes the held inode lock mode *held to wanted; where that cannot be
// done in place the lock is given up and taken again, and the result is 11
// so that the caller checks again what it cached under the lock.
Errno upgradeFileLock(KernelOperation* kop, OpenFile* ofP, FileUID fileId,
                      LkObj::LockModeEnum* held, LkObj::LockModeEnum wanted, int flags);

// Finds, holds and locks one block of a file and attaches its data for
// copying; *fromCacheP is 1 when no daemon fetch was needed.  The block
// keeps the hold of its lock until LkObj::unlock_vfs.
Errno lockBuffer(KernelOperation* kop, LocalFileId fileId, LkObj::LockModeEnum lm, int flags,
                 BufferReq* brP, int nSubblocksNeeded, BufferDesc** bdPP,
                 cxiIOBufferAttachment_t* attachP, unsigned int* fromCacheP);
