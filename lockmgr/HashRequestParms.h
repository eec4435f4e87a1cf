// Parameter blocks of the kernel's shared-hash requests (mailbox types 20
// look up and hold, 18 fetch, 21 acquire an oplock token, 35 release),
// written and read in place by the kernel module and the daemon.  Each is
// the body that follows the mailbox header.
#pragma once

#include <cstdint>

#include "lockmgr/CacheObj.h"
#include "tasking/Mailbox.h"

enum HashRequestType { mbHashFetch = 18, mbHashLookup = 20, mbHashAcquireToken = 21,
                       mbHashRelease = 35 };
constexpr int HashFetchArgsMax = 80;

struct MBHashLookupParms {
  StripeGroup* sgP;          // in: the file system the object belongs to
  uint16_t obj_class;        // in
  uint16_t reserved;
  ObjKey key;                // in
  int32_t result;            // out: Errno
  CacheObj* cP;              // out: the object, held for the kernel
};

struct MBHashFetchParms {
  CacheObj* cP;              // in: held by the kernel
  uint16_t obj_type;         // in
  int16_t lockMode;          // in: mode to hand over (nl: none)
  int32_t flags;             // in: passed on unchanged
  int32_t kernelTid;         // in: the kernel thread the lock goes to
  int32_t argLen;            // in: at most HashFetchArgsMax
  uint8_t args[HashFetchArgsMax];   // in: class-specific
  int32_t result;            // out: Errno
};

struct MBHashReleaseParms {
  CacheObj* cP;              // in: the object whose hold is dropped
};

// Registered sizes: the 44-byte header and the body, whose pointers are
// wider here than the 32-bit fields the sizes 76, 148 and 48 were made for.
constexpr int MBHashLookupSize = 44 + (int)sizeof(MBHashLookupParms);
constexpr int MBHashFetchSize = 44 + (int)sizeof(MBHashFetchParms);
constexpr int MBHashReleaseSize = 44 + (int)sizeof(MBHashReleaseParms);

#ifndef KARV_KERNEL
void HandleMBHashLookup(MBHashLookupParms* mbP);
void HandleMBHashFetch(MBHashFetchParms* mbP);
void HandleMBHashAcquireToken(MBHashFetchParms* mbP);
void HandleMBHashRelease(MBHashReleaseParms* mbP);
// The file layer's acquire of a file's oplock token for the kernel, which
// it registers at start-up (none: the request answers 38).
typedef Errno (*OplockTokenAcquireFn)(CacheObj* cP, int tmWant, int Tflags);
void registerOplockTokenAcquire(OplockTokenAcquireFn fn);
#endif
