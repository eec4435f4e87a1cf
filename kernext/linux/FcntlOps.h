// The module's fcntl operations of the operations table.
#pragma once

// Removes every record lock on the advisory-lock object advObjP that an
// owner other than the caller holds; 0.
int zeltFcntlReset(void* advObjP, int pid);

#include <cstdint>

#include "platform/host/Cxi.h"

class KernelOperation;
struct ext_cred_t;
struct zeltNode_t;
struct zeltVfsData_t;

// An fcntl command (F_GETLK, F_SETLK, F_SETLKW; above 0x7fff with a tag in
// its upper half) on the node's record locks: lck in the caller's terms
// (whence, start, length), flP the lock the host's table applies and where
// F_GETLK's answer goes.  The system's own error numbering.
int zeltFcntl(KernelOperation* kop, zeltVfsData_t* vfs, void* vP, void* advObjP, cxiFlock_t* flP,
              zeltNode_t* node, int64_t offset, cxiFlock_t* lck, int cmd,
              cxiFcntlRetry_t retryFcn, unsigned long* retryIdOut, ext_cred_t* cred);
