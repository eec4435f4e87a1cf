// The module's ACL operations: reading a file's access or default ACL in
// its exported form (the base ACL of the file's mode followed by the stored
// entries), and checking, normalising and storing a new one.  Reads come
// straight from the ACL data file's blocks; stores go to the daemon.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/names/AclAccess.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"
#include "platform/host/Cxi.h"

class KernelOperation;
class OpenFile;
class StripeGroup;

// Kinds of a request's ACL (byte 6 of the header).
constexpr uint8_t ACL_KIND_ACCESS = 1, ACL_KIND_DEFAULT = 2, ACL_KIND_DROP_ACCESS = 252,
                  ACL_KIND_DROP_DEFAULT = 253, ACL_KIND_STORED = 254;
// A stored ACL of a version this module does not read: nothing to show.
constexpr Errno E_ACL_VERSION = 709;
// The largest exported ACL: the longest base ACL and the longest stored one.
constexpr int MAX_EXPORTED_ACL = 80 + 15360;

// Slots 43 and 44: the caller's buffer starts with an ACL header whose
// length word is the buffer's size (get) or the ACL's length (put).
int zeltGetAcl(zeltVfsData_t* vfs, zeltNode_t* node, int word, void* userBuf, ext_cred_t* cred);
int zeltPutAcl(zeltVfsData_t* vfs, zeltNode_t* node, int word, void* userBuf, ext_cred_t* cred);

// The file's ACL of reqAclType into buf (size bytes): 28 with the length
// needed in the buffer's first word when it is too small.  strict: a
// missing default ACL gives 2 instead of the base ACL of mode 0777.
Errno getVRAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, uint8_t* buf,
               int size, uint8_t reqAclType, unsigned* modeOut, unsigned strict);
// The image sections of the file's access and default ACL (the exported
// form) at the caller's address: 0 with length 0 when the file has none,
// 28 with the length needed when space is too small.  The inode is locked.
Errno getOpaqueExtendedAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                           OpenFile* of, char* address, int space, int* lengthP,
                           ext_cred_t* cred);
Errno getOpaqueDefaultAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                          OpenFile* of, char* address, int space, int* lengthP, ext_cred_t* cred);
// Pinned memory that goes back on every exit.
struct Pinned {
  void* p;
  explicit Pinned(size_t n) : p(cxiMallocPinned(n)) {}
  ~Pinned()
  {
    if (p != nullptr)
      cxiFreePinned(p);
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(p); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
};

// An image's ACL section, length bytes at the caller's address in the
// image's byte order (swapped: the other one), stored as the file's access
// or default ACL; 22 when it is not one of that kind.
Errno putOpaqueExtendedAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                           OpenFile* of, char* address, int length, ext_cred_t* cred,
                           unsigned swapped);
Errno putOpaqueDefaultAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                          OpenFile* of, char* address, int length, ext_cred_t* cred,
                          unsigned swapped);
// The file's ACL of an image without that section: kind 252 (access) or
// 253 (default) removes it.
Errno dropOpaqueAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                    uint8_t kind, ext_cred_t* cred);
// The same on a file whose inode is locked; exactly one of kAclP (kernel)
// and uAclP (caller's address) receives the ACL.
Errno getVRAclInternal(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, uint8_t reqAclType,
                       uint8_t* kAclP, char* uAclP, int space, int* lengthOut, unsigned* modeOut,
                       unsigned fallback);
// Sets, replaces or removes an ACL (kinds 1, 2, 252, 253); acl is changed
// in place into its stored form.
Errno setVRAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, uint8_t* acl,
               ext_cred_t* cred);
Errno setVRAclInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                       uint8_t* acl, ext_cred_t* cred);

// Checks an ACL in this node's order and rewrites it into its stored form:
// the owner, group, other and mask entries folded into the header, the
// named entries sorted.  22 for anything malformed, 12 without memory.
Errno verifyVRAcl(uint8_t* acl, StripeGroup* sg);

// The base ACL made from a mode and the stored ACL (null: none).
int calcBaseAclSize(const uint8_t* stored, int version);
Errno createBaseAcl(unsigned mode, const uint8_t* stored, uint8_t* dest, int space, int version,
                    unsigned extBits);

// The realm of a file's access ACL into *realmP, or null when it has none.
ext_id_t* getObjectRealm(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of,
                         ext_id_t* realmP);

// A stored ACL as RetrieveAcl shows it.
struct AclStoredView {
  int available;
  const uint8_t* aclP;
  bool otherOrder;
};
namespace AclLocalEndian {
// 0 with the ACL copied into dest in this node's order; -1 when it does not
// fit, does not lie within the view or cannot be converted.
int exportAcl(const AclStoredView& view, uint8_t* dest, unsigned space);
}  // namespace AclLocalEndian
