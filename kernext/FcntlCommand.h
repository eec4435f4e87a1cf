// One fcntl command on a locked file: its range from the caller's terms, the
// fcntl range token for it (FcntlAcquire.h), and the host's lock table,
// waiting on a sleeper while a local lock blocks F_SETLKW.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/ByteRange.h"
#include "platform/host/Cxi.h"

class KernelOperation;
class OpenFile;
struct WhatLocked;
struct zeltVfsData_t;

// The bytes lck names from the current offset and the file's size: 22 when
// none, or a negative or overflowing position.
Errno fcntlRange(const cxiFlock_t& lck, int64_t offset, int64_t size, ByteRange* rP);

// cmd is F_GETLK, F_SETLK or F_SETLKW, above 0x7fff with a tag in its upper
// half.  lck is the caller's description (F_GETLK's answer comes back in
// it); flP the lock in the host table's terms.  The system's own numbering.
Errno fcntlCommand(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, WhatLocked* wl,
                   void* advObjP, cxiFlock_t* flP, cxiFlock_t* lck, int cmd, int64_t offset,
                   unsigned long* retryIdOut);
