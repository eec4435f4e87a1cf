// The block fetch of the buffer table: the request that the kernel module
// lays in the segment when it finds a file block missing or needs it in a
// stronger lock mode, and the table's fetch operation that serves it on a
// daemon handler thread.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/BRLock.h"

class CacheObj;
class OpenFile;
class OpenInstance;
class SharedHashTab;

// Request kinds, each served under its own thread name.
enum BufferReqType : int32_t {
  brFileRead = 0,
  brRandomRead = 1,
  brFileWrite = 2,
  brRandomWrite = 3,
  brDirRead = 4,
  brSymlinkRead = 5,
  brAclBlock = 6,
  brXattrBlock = 7,
  nBufferReqTypes = 8
};

struct BufferReq {
  int32_t reqType;
  OpenInstance* oiP;          // kinds 0 and 2
  OpenFile* ofP;              // kinds 1, 3, 4, 5 and 7
  int64_t dataBlockNum;       // all ones: invalid
  int64_t fileOffset;         // kinds 0-3
  int32_t nBytes;             // kinds 0-3: the access's bytes in this block
  uint32_t quotaExempt;
};

// The table's fetch: the block valid in the cache, its lock held in mode
// for the requester.
Errno bufferHashTabFetch(SharedHashTab* htP, CacheObj* cP, unsigned short otype, int mode,
                         int flags, void* req, int len);

// The byte range a prefetch locks for itself.
struct PrefetchRange {
  ByteRange range{0, 0};
  int mode = BRLock::nl;
  void* handle = nullptr;
};
