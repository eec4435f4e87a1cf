// A file prepared for a data-management call on the node where the call
// arrives (the token's right checked, the file system pinned, the file
// locked, its inode read), and the calls that work on one file.
#pragma once

#include <vector>

#include "dm/DmQueryFormat.h"
#include "dm/DmWire.h"
#include "fs/cache/OpenFile.h"
#include "fs/names/FSOperation.h"

class FileMetadata;
struct RpcContext;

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
// A call that must run on the file's metanode, as message 22 carries it
// there (DmDataShip.cpp): its function code and record (the session,
// token and handle first, the caller's operation context last, then the
// data that rides behind the record), and what the metanode answered.
struct DmShipCall {
  DmShipCall(uint32_t fn, dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h);
  // The record's own fields are written: the context follows them.
  void close();
  uint32_t function;
  DmWriter record;
  bool sent = false;   // the call ended on the shipping path: result and reply stand
  int unnamed = 0;     // attempts that found no other metanode
  Errno result = E_OK;
  std::vector<char> reply;
};

// 0 with the file locked, or the call's error with nothing held; shipped:
// the call came from another node (no right check; a file system that is
// not here is 235, so that the sender tries again).  With ship, a call that
// must run on the metanode is sent there: ship->sent, nothing held, and
// the metanode's result returned.
Errno dmPrepareFile(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h, dm_right_t needed,
                    const DmLockAs& as, unsigned shipped, DmPreparedFile* pf,
                    DmShipCall* ship = nullptr);
void dmReleaseFile(DmPreparedFile* pf);
// The locking step of the preparation, with the sending of message 22
// whenever the lock layer answers that the metanode must run the call.
Errno dmLockOrShip(DmPreparedFile* pf, const dmFileHandle& h, const DmLockAs& as,
                   unsigned shipped, DmShipCall* ship);
Errno dmHandleDataShipFunction(RpcContext* ctx, char* data, uint32_t len, bool big);

// Allocation information and sync (DmAllocInfo.cpp).
Errno KVLdmSyncByHandle(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle);
Errno KVLdmGetAllocinfo(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token, int64_t* offp,
                        dm_extent* extents, uint32_t nelem, uint32_t* nelemp, unsigned shipped);
Errno dmGetMultindAllocinfo(FileMetadata* md, int64_t* offp, dm_extent* extents, uint32_t nelem,
                            uint32_t* nelemp);
