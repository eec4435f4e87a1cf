// The module's operations on single files of a mounted file system: lookup
// (slot 37), attributes (30), attribute changes (19), access checks (31),
// and the release (36) and deletion (13) of the nodes behind OS inodes.
// The layer calls them through zelt_ops for the requester.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"
#include "platform/host/CxiNode.h"

class KernelOperation;
struct ext_cred_t;

// zeltAccess's wanted-access bits beyond read, write and search: the
// administration right (a mode or ACL change) and two bits passed on.
constexpr unsigned ACC_ADMIN = 8, ACC_VALID_BITS = 0x3F;
// The ACL access mask of the administration right.
constexpr unsigned ACL_MASK_ADMIN = 0x40000;
// Lock flags of the access check and of the mode and owner changes.
constexpr int LF_ACCESS = 0x8000000, LF_ATTR_CHANGE = 0x9000000;
// The mode word's flag of a changed mode or set-id bit.
constexpr uint32_t MODE_CHANGED = 0x2000000;
constexpr uint32_t S_ISUID_BIT = 0x800, S_ISGID_BIT = 0x400, S_ISVTX_BIT = 0x200;
// The owner-change flags the daemon gets from an NFS server thread on an
// "nfssync" mount.
constexpr int CHOWN_NFS_SYNC = 0x190;
// The longest name of a directory entry.
constexpr int MAX_NAME_LEN = 255;

int zeltLookup(zeltVfsData_t* vfs, void* dirOsNodeP, zeltNode_t* dirNode, void* dentryP,
               const char* name, void** osNodePP, zeltNode_t** nodePP, int64_t* inoP,
               cxiVattr_t* vattrP, unsigned* flagsP, ext_cred_t* cred);
int zeltGetattr(zeltVfsData_t* vfs, zeltNode_t* node, cxiVattr_t* va, int flags);
// Command 32's first argument points to the new 64-bit size; the time
// commands' three arguments point to the access, modification and change
// times (cxiTimeStruc_t, null: not given); command 2's are the new owner,
// group and the owner-change flags.
int zeltSetattr(zeltVfsData_t* vfs, zeltNode_t* node, int cmd, long arg1, long arg2, long arg3,
                ext_cred_t* cred);
int zeltAccess(zeltVfsData_t* vfs, zeltNode_t* node, unsigned wanted, int who, ext_cred_t* cred);
int zeltInodeDelete(zeltVfsData_t* vfs, zeltNode_t* node, int noWait, ext_cred_t* cred);
int zeltRele(zeltVfsData_t* vfs, zeltNode_t* node, void* osNodeP, int ctx);

// Whether the file system has a quota client that must see owner changes
// (the quota manager's).
bool quotaClientActive(StripeGroup* sg);
