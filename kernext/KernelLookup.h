// Name lookup in the module: a search that takes no lock of the directory,
// the search under the directory's inode lock, the attribute read of the
// found file under its inode lock, and the lookup entry that binds the
// child to its node and OS inode.  The daemon is asked only for a missing
// lock object, token or block.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "lockmgr/LkObj.h"

class KernelOperation;
struct ext_cred_t;
struct zeltVfsData_t;


// lockGetattr's flags.
constexpr int LG_EXCLUSIVE = 1, LG_RECENT_MTIME = 2, LG_COMPACT_OK = 4;
// Lock flags of the attribute read, of a directory's search and of a search
// permission check's directory lock.
constexpr int LF_GETATTR = 0x7000000, LF_GETATTR_RECENT = 0x8000000, LF_DIR_SEARCH = 0xA000000,
              LF_ACL_CHECK = 4;
// The search could not decide without locks.
constexpr Errno E_SEARCH_LOCKED = E_NEEDS_FETCH;
// Counted retries of a directory search before it locks the directory, and
// before it gives up.
constexpr int DIR_RETRIES_LOCK = 50, DIR_RETRIES_MAX = 52;
constexpr int FSERR_DIR_LEVELS = 206;


Errno lockInodeMG(KernelOperation* ko, OpenFile* ofP, LkObj::LockModeEnum mode, int lockFlags,
                  FileUID& fid, LookupDetails& ld);
// Whether the daemon's file cache holds the file in full (not only in the
// stat cache): a file it does not hold has no last close to finish.
bool fileCachedInFull(zeltVfsData_t* mount, const FileUID& fid);
Errno lockGetattr(KernelOperation* ko, zeltVfsData_t* mount, FileUID& fid, int flags,
                  LookupDetails& ld, WhatLocked& wl, OpenFile*& ofP, cxiVattr_t* vattrP);
Errno LookupFileFast(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                     void* dirOsNodeP, const char* name, const ext_cred_t* cred, FileUID* fidP,
                     unsigned* typeP, LookupDetails* ldP, unsigned* dirSeqP,
                     OpenFile** heldDirPP);
Errno LookupFile(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                 void* dirOsNodeP, const char* name, const ext_cred_t* cred, FileUID* fidP,
                 unsigned* typeP, LookupDetails* ldP, unsigned*, unsigned* dirSeqP,
                 OpenFile** heldDirPP);
Errno DirSearch(KernelOperation* ko, OpenFile* dirOfP, LkObj::LockModeEnum* modeP,
                zeltNode_t* dirNode, void* dirOsNodeP, const char* name, FileUID* fidP,
                unsigned* typeP, LookupDetails* ldP, unsigned* dirSeqP);
// The attributes of a node's file, also set into its OS inode.
Errno kKVLGetattr(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, unsigned a,
                  unsigned b, cxiVattr_t* va);
// The stale modification time of a file refreshed from its metanode; the
// caller holds the file's object mutex and has it back, except after 307.
Errno kKVLUpdateMtime(KernelOperation* kop, OpenFile* of, unsigned recent);
bool IamMnode(const OpenFile* of);
// The change counter of a directory's blocks.
inline unsigned dirChangeCount(const OpenFile* dirOfP)
{
  return __atomic_load_n(&dirOfP->brl.nXLocksOrRelinquishes, __ATOMIC_ACQUIRE);
}
