// Stand-ins of the module's file and buffer locking, until it is built.
#include "kernext/KernelBlocks.h"
#include "kernext/KernelLookup.h"

// Weak, so an ordinary definition linked into the module takes its place without a clash.
__attribute__((weak)) Errno lockBuffer(KernelOperation*, LocalFileId, LkObj::LockModeEnum, int,
                                       BufferReq*, int, BufferDesc**, cxiIOBufferAttachment_t*,
                                       unsigned int*)
{
  return E_NEEDS_FETCH;
}

__attribute__((weak)) Errno lockFile(KernelOperation*, OperationLockMode, FileUID,
                                     LkObj::LockModeEnum, OpenFile** ofPP, WhatLocked*, int)
{
  *ofPP = nullptr;
  // LookupFile turns this into E_NOTDIR; searchPermission passes it on unchanged.
  return E_NOENT;
}

__attribute__((weak)) Errno lockFileHeld(KernelOperation*, OpenFile*, FileUID, LkObj::LockModeEnum,
                                         int)
{
  // raiseToRf has set its mode to nl before calling, so on this error no inode lock is left to
  // release.
  return E_NOENT;
}

__attribute__((weak)) void unlockFile(OpenFile*, WhatLocked) {}

__attribute__((weak)) LkObj::LockModeEnum dmOpLockMode(KernelOperation*, OperationLockMode)
{
  // fastSearchMay tests the token against this mode; nl is also what lock_vfs_v checks under
  // LO_NOTOKENCHECK.
  return LockModes::nl;
}
