// A file prepared for a data-management call on the node where the call
// arrives (the token's right checked, the file system pinned, the file
// locked, its inode read), and the calls that work on one file.
#pragma once

#include "dm/DmQueryFormat.h"
#include "fs/cache/OpenFile.h"
#include "fs/names/FSOperation.h"

class FileMetadata;

// How a call locks its file: operation lock mode, inode token mode, whether
// the file system must be open here, and the error for a file that is not
// a user file (or is a reserved one).
struct DmLockAs {
  OperationLockMode olm;
  int tokenMode;
  bool needOpen;
  Errno notUserFile;
  int lockFlags = 0;   // LO_NONBLOCK: a conflict fails at once
};
struct DmPreparedFile {
  StripeGroup* sg = nullptr;
  FSOperation op;
  OpenFile* of = nullptr;
};
// 0 with the file locked, or the call's error with nothing held; shipped:
// the call came from another node (no right check; a file system that is
// not here is 235, so that the sender tries again).
Errno dmPrepareFile(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h, dm_right_t needed,
                    const DmLockAs& as, unsigned shipped, DmPreparedFile* pf);
void dmReleaseFile(DmPreparedFile* pf);

// Allocation information and sync (DmAllocInfo.cpp).
Errno KVLdmSyncByHandle(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle);
Errno KVLdmGetAllocinfo(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token, int64_t* offp,
                        dm_extent* extents, uint32_t nelem, uint32_t* nelemp, unsigned shipped);
Errno dmGetMultindAllocinfo(FileMetadata* md, int64_t* offp, dm_extent* extents, uint32_t nelem,
                            uint32_t* nelemp);
