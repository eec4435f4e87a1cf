// Access decisions of the module: from the cached inode's mode, owner and
// group, or from the file's ACL read straight from the ACL data file's block
// in the daemon's buffer pool and evaluated while that block stays locked.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/names/AclAccess.h"
#include "platform/host/CxiIOBuffer.h"

class BufferDesc;
class KernelOperation;
struct zeltVfsData_t;

// The ACL data file's inode.
constexpr int ACL_FILE_INODE = 4;

// An ACL mapped from its block, which stays locked ro until ReleaseAcl.
struct KernelAclAccess {
  int32_t aclLen = 0;
  const uint8_t* aclP = nullptr;
  int32_t aclSwap = 0;
  BufferDesc* aclBdP = nullptr;
  cxiIOBufferAttachment_t aclAttachment{};
  cxiMapState_t aclMapping{};
  int32_t aclFlag = 0;
};

// 0 granted or 13 denied.
Errno IaccessNoAcl(unsigned mode, unsigned uid, unsigned gid, unsigned amode,
                   const ext_cred_t* cred);
// 0, 13, 22 for a malformed stored ACL, or RetrieveAcl's error.  The 64-bit
// word and the inode number take no part in the decision.
Errno IaccessAcl(KernelOperation* ko, zeltVfsData_t* mount, unsigned mode, unsigned uid,
                 unsigned gid, unsigned aclIndex, unsigned long long sgWord, int inodeNum,
                 unsigned amode, unsigned flag, const ext_cred_t* cred);
// 0 with the ACL mapped and its block locked; 214 for a record that fails
// its checks; or the block lock's or the mapping's error.  Nothing stays
// held on any error.
Errno RetrieveAcl(KernelOperation* ko, zeltVfsData_t* mount, unsigned aclIndex,
                  KernelAclAccess* acc);
void ReleaseAcl(KernelAclAccess* acc);
