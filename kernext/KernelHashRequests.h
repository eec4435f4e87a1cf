// The kernel's shared-hash requests to the daemon (mailbox types 20, 18, 21
// and 35) and the way they reach it.
#pragma once

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"

Errno kShHashLookup(StripeGroup* sgP, unsigned short objClass, const ObjKey& key, CacheObj** cPP);
Errno kShHashFetch(void* kop, CacheObj* cP, unsigned short objType, short lockMode, int flags,
                   void* params, int paramLen);
Errno kShHashAcquireToken(CacheObj* cP, unsigned short objType, short mode, int flags);
Errno kShHashRelease(CacheObj* cP);

// Sends one request of class MBKernelWorker with its parameter block (the
// body after the mailbox header) and, when wait is set, sleeps until the
// daemon's reply has filled the block; 307 when the daemon is gone.
Errno kSendHashRequest(void* kop, int msgType, void* parms, int parmLen, int wait);

// The daemon's revoke mutex in the shared segment (control-device call 19).
extern void* KernelRevokeMutexP;
