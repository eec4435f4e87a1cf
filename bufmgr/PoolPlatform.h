// What the page pool asks of the platform: mapping and locking its memory
// at fixed addresses, pinning buffer memory for the kernel module's I/O,
// telling the module the pool's page budget, sleeping, and holding a
// buffer's owner across a steal.  The daemon's operations are in
// bufmgr/linux; tests install their own over ordinary memory.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class CacheObj;

// holdOwner's answers: held; its mutex busy (the buffer is not stolen now);
// not held but the steal may go on (the daemon is ending).
enum OwnerHold : int { ownerHeld = 1, ownerBusy = 0, ownerUnheld = 2 };

struct PoolPlatformOps {
  // Maps bytes of pool memory at exactly addr: 0 or an error.
  Errno (*mapPrivate)(uintptr_t addr, long bytes);
  // Locks (as each page is first touched) and unlocks: 0 or the errno.
  int (*lockMemory)(void* addr, long bytes);
  int (*unlockMemory)(void* addr, long bytes);
  // Kernel calls 44, 45 and 42.
  int (*pinKernelIOBuffer)(char* addr, int len, void** pinnedP);
  int (*unpinKernelIOBuffer)(void* pinned);
  int (*setNPagesAvailable)(int pages);
  // Ends the daemon when pool memory cannot be locked (never returns).
  void (*pinFailed)();
  void (*delayMs)(int ms, const char* reason);
  // Holds the owner of a buffer across its steal callback (the owner's
  // object mutex is taken inside, while the pool mutex is held): one of
  // the OwnerHold answers below; releaseOwner drops a hold taken.
  int (*holdOwner)(CacheObj* objP);
  void (*releaseOwner)(CacheObj* objP);
  // Starts the pool's helper thread (isHelper 1) or its one-shot
  // adjustment thread (0); returns the thread or none.
  void* (*startHelperThread)(unsigned int isHelper);
};

// The operations in use; the daemon's by default.
extern PoolPlatformOps* PoolPlatformP;
extern PoolPlatformOps LinuxPoolPlatform;
