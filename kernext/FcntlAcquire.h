// The module's side of an fcntl record lock request across the cluster:
// make sure this node holds the file's fcntl range token for the range and
// mode before the host's lock table is asked, waiting on a sleeper while
// the daemon fetches the token or another node's conflicting lock goes.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/KernelFileLock.h"
#include "kernext/RecLocks.h"
#include "lockmgr/ByteRange.h"

class KernelOperation;
class OpenFile;
struct zeltVfsData_t;

// Request flags of the fcntl range token request.
constexpr uint32_t FCNTL_REQ_ALWAYS = 0x2000, FCNTL_REQ_NOWAIT = 0x80, FCNTL_REQ_TEST = 0x800,
                   FCNTL_REQ_TAGGED = 0x100000;
// fcntlAcquire's answer: try the whole request again.
constexpr Errno FCNTL_RETRY = Errno(-1);
// A command above this carries a tag in its upper half.
constexpr int FCNTL_CMD_TAGGED = 0x7fff;

// What one attempt asks of the token; the granted mode comes back.
struct FcntlAcquireReq {
  WhatLocked* wlP;              // the file's lock: its inode lock is given up here
  OpenFile* ofP;
  void* advObjP;
  RecLockSleeper* sleeper;
  int mode;                     // BRLock nl, ro, xw
  uint32_t flags;
  int cmd;                      // 5, 6, 7
  ByteRange range;
  int tag;
};

// 0: the revoke lock is held and *grantedModeP says what was granted (below
// mode only for a test that another node's lock conflicts with, the
// sleeper then describing that lock); FCNTL_RETRY; else an error.
Errno fcntlAcquire(KernelOperation* kop, zeltVfsData_t* vfs, const FcntlAcquireReq& q,
                   char* grantedModeP, bool* haveRevokeLockP);
