// The namespace operations that add or remove a name and change a link
// count: hard link (Link.cpp), symbolic link and mkdir (NewName.cpp),
// remove and rmdir (Remove.cpp), rename (Rename.cpp), and the link-count
// record every one of them writes (ChangeNlink).  They follow
// the create's pattern: one lock table, lookup, one compound log record.
#pragma once

#include <vector>

#include "classes/basic/Errno.h"
#include "classes/basic/LogRecordTypes.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/Inode.h"
#include "fs/cache/KernelRequests.h"
#include "fs/names/LockTab.h"
#include "lockmgr/LockModes.h"

class OpenFile;
class StripeGroup;
struct ext_cred_t;

// A link count is 16 bits: an operation that would pass it gives 31.
constexpr int MAX_NLINK = 65535;
// Lock flags of the linked file and of a directory whose link count changes.
constexpr int LT_LINK_FILE_FLAGS = 0x9000000;
constexpr int LT_DIR_XW_FLAGS = 0xB000000;
// kernelUpdateOSNode flags after a link count changed.
constexpr int OSNODE_NLINK_FLAGS = 33;
// flags of the link, symlink and mkdir requests: an NFS server's, force the log.
constexpr int NAME_FORCE_LOG = 0x4;

// Sets the file's link count under record 42; the caller holds the inode
// lock exclusively and has begun an update on the file.
Errno ChangeNlink(OpenFile* ofP, int nlink, CompoundLogRecordKind kind, long long* lsnP);

// The kernel's requests' entry points are declared in KernelRequests.h;
// KVLRemove's null credential is the system's own call (no access check).
Errno KVLRemoveDirEntry(StripeGroup* sgP, FileUID dirFileId, const char* name);
// 0 when the directory may be removed, 17 when it holds names.
Errno checkDeleteDir(FSOperation* opP, OpenFile* dirOfP, int parentInodeNum);
// Compacts a directory block after a delete, in an operation of its own.
void mergeDir(StripeGroup* sgP, FileUID dirFileId, long long blockNum);

// Block 0 of a new file, written to disk at once (before any record names
// it): len bytes of data, the block shrunk to fit.  With addrP, the block's
// replicated address in its exported form.  Shared by symlink, mkdir and a
// restore's inode.
Errno writeNewFileBlock(FSOperation* opP, OpenFile* ofP, const char* data, int len,
                        std::vector<char>* addrP);
// A new directory's first block: the header, ".." naming parent (none when
// parent.inodeNum is DIR_BAD_INODE) and three hash slots, written as above.
Errno writeNewDirBlock(FSOperation* opP, OpenFile* ofP, FileUID parent, std::vector<char>* addrP);

// The sticky-directory rule: the super-user, the directory's owner or the
// file's owner may remove or replace a name in it.
bool stickyAllows(const OpenFile* dirOfP, const OpenFile* fileOfP, const ext_cred_t* credP);
// The lock-and-retry loop of the namespace operations: 41 upgrades the
// directory's lock and locks again, 240 takes the whole-directory range
// lock and repeats the step.
template <typename LockFn, typename StepFn>
Errno lockAndRetry(LockTab& lt, StripeGroup* sg, int dirIno, FSOperation& dirOp,
                   const DirLockMode& needed, LockFn lock, StepFn step)
{
  for (;;) {
    Errno e = lock();
    while (e == E_OK) {
      e = step();
      if (e != E_RANGE_RELOCK)
        break;
      e = dirOp.lockRange(BRLock::xw);
    }
    if (e != E_WOULDBLOCK)
      return e;
    if ((e = lt.upgradeLock(sg, dirIno, needed)) != E_OK)
      return e;
  }
}

// 0 when the directory of startOpP is not below movedInodeNum, 22 when it
// is, 41 when an ancestor was busy (it is then in ltP for the next lockAll).
Errno checkAncestors(int movedInodeNum, int srcDirInodeNum, StripeGroup* sgP, LockTab* ltP,
                     FSOperation* startOpP);
