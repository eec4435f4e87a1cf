// What the kernel module's file requests add to the file layer's parameter
// blocks (fs/cache/KernelRequestParms.h): the inline copies that the daemon reads
// through the block's pointers, the record-lock retry's block, and the
// limits the module checks before a request is sent.
#pragma once

#include <cstdint>

#include "disk/DiskIOParms.h"
#include "fs/cache/KernelRequestParms.h"

constexpr int MB_MAX_NAME_LEN = MB_NAME_BYTES - 1;
constexpr int MB_XATTR_RECORD_BYTES = MB_XATTR_LIST_BYTES / MB_XATTR_MAX;
constexpr int MB_ACL_INLINE_BYTES = 216;
// The SMB share-reservation mode that remove and rename take for SMB callers.
constexpr int32_t SMB_REMOVE_MODE = 120;

// Put ACL: an ACL of up to 216 bytes travels in the block, aclP pointing at
// it; the length goes in the word the daemon does not read.
struct MBPutACLInlineParms : MBPutACLParms {
  alignas(8) uint8_t acl[MB_ACL_INLINE_BYTES];
};

// Direct I/O: the caller's descriptor travels in the block, xmemP pointing
// at it, since the daemon cannot read the module's memory.
struct MBDioXmemParms : MBDioParms {
  cxiXmem_t xmem;
};

// The record-lock retry (type 37): the retry record's address.
struct MBRemoteRetryParms {
  void* retryP;
  Errno result;
};

// What an fcntl range request asks of the file's fcntl range token: the
// range (both required and desired), and the 16 bytes that the token's
// acquire carries to the revoking nodes.
struct ByteRangeData {
  ByteRange range;
};
struct AcquireData {
  uint8_t bytes[16];
};
