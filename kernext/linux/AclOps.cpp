// The module's ACL operations (see AclOps.h): the exported form built from
// the base ACL of the file's mode and its stored entries, and the check and
// normalisation of a new ACL before the daemon stores it.
#include "kernext/linux/AclOps.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ErrnoMap.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/Inode.h"
#include "fs/names/AclDataFile.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelOperation.h"
#include "kernext/linux/NodeOps.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int ENTRY = acl_entry::Size;
constexpr uint8_t TAG_OWNER = 1, TAG_GROUP = 2, TAG_OTHER = 3, TAG_MASK = 4, TAG_REALM_ID = 7,
                  TAG_ANON = 8;
// The three control flags are the bits of the group, other and mask entries' PERM_X8, and 2 + 4 +
// 8 gives ACLF_CONTROL_BITS, 0xE. ACLF_SETID is apart from them: it says that the ACL's mode word
// carries set-id bits to apply to the file.
constexpr uint32_t ACLF_SETID = 1, ACLF_CONTROL_BITS = 0xE;
constexpr uint32_t ACLF_GROUP_CONTROL = 2, ACLF_OTHER_CONTROL = 4, ACLF_MASK_CONTROL = 8;
constexpr uint8_t NO_MASK_V1 = 0x0F, NO_MASK_V2 = 0x3F;
constexpr int ADMIN_FORMAT_VERSION = 700;
constexpr int LF_GET_ACL = 0x8000000, LF_PUT_ACL = 0x9000000;
// In octal these are 07000 and 0777, so the two masks never overlap and a mode can take its set-id
// bits and its permission bits from an ACL in separate steps.
constexpr unsigned MODE_SETID_BITS = 0xE00, MODE_PERM_BITS = 0x1FF;


// Any version other than 2 gets the version 1 size, so a version read from an ACL has to be
// checked separately.
int headerSize(int version) { return version == 2 ? ACL_V2_HEADER : ACL_V1_HEADER; }
bool hasMask(const uint8_t* acl) { return acl != nullptr && (acl[acl_off::flag1] & ACL_MASK_PRESENT); }
bool isDir(const InodeHeader& h) { return (h.mode & S_TYPEMASK) == S_TYPEDIR; }
// A null credential is not the super-user, so it gets no shortcut past the rights check.
bool isSuperUser(const ext_cred_t* cred) { return cred != nullptr && cred->uid == 0; }

unsigned permsetOf(unsigned mode, unsigned ext, int who)
{
  unsigned p;
  modeToPermset(mode, ext, &p, who);
  return p;
}

void putEntry(uint8_t* p, unsigned perm, uint8_t tag)
{
  putHost16(p + acl_entry::len, ENTRY);
  p[acl_entry::permset] = (uint8_t)perm;
  p[acl_entry::type] = tag;
  putHost32(p + acl_entry::id, 0);
}

// Stamps a new change time on the inode and marks it dirty. The count is raised after the time is
// stored and with release order, so a reader that acquires the count also sees the new time.
void touchCtime(OpenFile* of)
{
  uint32_t sec, nsec;
  cxiGetTOD(&sec, &nsec);
  of->metadata.inode.h.ctime = InodeTime{sec, nsec};
  __atomic_add_fetch(&of->metadata.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
}

}  // namespace

// ---- the base ACL and the stored view

int calcBaseAclSize(const uint8_t* stored, int version)
{
  // The base ACL is a header with the owner, group and other entries, and a fourth entry when the
  // stored ACL has a mask.
  int size = headerSize(version) + 3 * ENTRY;
  return hasMask(stored) ? size + ENTRY : size;
}

// Rebuilds the entries that verifyVRAcl folds into the header and the mode. stored may be null for
// a file with a mode only; when it is not, it must be in this node's byte order and of the given
// version, because its realm is read at the version 2 offset. Nothing is written when the
// arguments or the space are refused.
Errno createBaseAcl(unsigned mode, const uint8_t* stored, uint8_t* dest, int space, int version,
                    unsigned extBits)
{
  if ((version != 1 && version != 2) || dest == nullptr)
    return E_INVAL;
  int size = calcBaseAclSize(stored, version);
  if (space < size)
    return E_INVAL;
  int h = headerSize(version);
  // Clearing the header first leaves zero in each field not set below, the kind in flag0 among
  // them, which getVRAclInternal fills in.
  std::memset(dest, 0, (size_t)h);
  putHost32(dest + acl_off::aclLength, (uint32_t)size);
  putHost16(dest + acl_off::version, (uint16_t)version);
  bool mask = hasMask(stored);
  uint32_t flags = stored != nullptr ? getHost32(stored + acl_off::flags) & ACLF_CONTROL_BITS : 0;
  dest[acl_off::flag1] = mask ? stored[acl_off::flag1] : version == 2 ? NO_MASK_V2 : NO_MASK_V1;
  // The file type bits are dropped here: a mode of 0100644 is exported as 0644.
  putHost32(dest + acl_off::mode, mode & 07777);
  putHost32(dest + acl_off::flags, flags);
  if (version == 2) {
    putHost32(dest + acl_off::extPerms, (extBits & 0777) << ACL_EXT_PERM_SHIFT);
    if (stored != nullptr)
      std::memcpy(dest + acl_off::realm, stored + acl_off::realm, sizeof(ext_id_t));
  }
  uint8_t* e = dest + h;
  // The owner entry gets PERM_X8 whatever the mode says; foldEntry refuses a version 2 owner entry
  // without it, so an exported ACL can be set again.
  putEntry(e, permsetOf(mode, extBits, PERM_OWNER) | PERM_X8, TAG_OWNER);
  // With a mask, the mode's group bits hold the mask and the group entry's own permissions sit in
  // flag1. For example, a group entry of r-x under a mask of r-- is stored as group bits r-- in
  // the mode and r-x in flag1, and comes back here as those two entries.
  unsigned group = mask ? stored[acl_off::flag1] & PERM_ALL
                        : permsetOf(mode, extBits, PERM_GROUP) |
                              ((flags & ACLF_GROUP_CONTROL) ? PERM_X8 : 0);
  putEntry(e + ENTRY, group, TAG_GROUP);
  putEntry(e + 2 * ENTRY,
           permsetOf(mode, extBits, PERM_OTHER) | ((flags & ACLF_OTHER_CONTROL) ? PERM_X8 : 0),
           TAG_OTHER);
  if (mask)
    putEntry(e + 3 * ENTRY,
             permsetOf(mode, extBits, PERM_GROUP) | ACL_MASK_PRESENT |
                 ((flags & ACLF_MASK_CONTROL) ? PERM_X8 : 0),
             TAG_MASK);
  return E_OK;
}

namespace {

// The length word is read in host order and swapped if the record was written in the other order:
// 64 then reads as 0x40000000 and is turned back to 64. At least four bytes must be present, which
// viewValid tests before it calls this.
uint32_t viewLength(const AclStoredView& v)
{
  uint32_t len = getHost32(v.aclP + acl_off::aclLength);
  return v.otherOrder ? __builtin_bswap32(len) : len;
}

// The order of the tests matters: the pointer and the four bytes of the length word are checked
// before the length is read. A record that claims more bytes than were retrieved is refused.
bool viewValid(const AclStoredView& v)
{
  return v.aclP != nullptr && v.available >= 4 && viewLength(v) <= (uint32_t)v.available;
}

AclStoredView viewOf(const KernelAclAccess& acc)
{
  return AclStoredView{acc.aclLen, acc.aclP, acc.aclSwap != 0};
}

}  // namespace

int AclLocalEndian::exportAcl(const AclStoredView& view, uint8_t* dest, unsigned space)
{
  if (!viewValid(view))
    return -1;
  uint32_t len = viewLength(view);
  // The record's own length is held against the destination before any byte moves, so a result of
  // -1 from here leaves dest untouched.
  if (dest == nullptr || len > space)
    return -1;
  if (!view.otherOrder) {
    std::memcpy(dest, view.aclP, len);
    return 0;
  }
  return byteSwapAcl(view.aclP, dest, (int)len) == E_OK ? 0 : -1;
}

// Returns realmP filled with the realm of the file's access ACL, or null when there is no ACL, it
// can't be retrieved, it is malformed or it is of version 1, which has no realm.
ext_id_t* getObjectRealm(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, ext_id_t* realmP)
{
  uint32_t index = of->metadata.inode.h.extendedAcl;
  if (index == 0)
    return nullptr;
  KernelAclAccess acc;
  if (RetrieveAcl(kop, vfs, index, &acc) != E_OK)
    return nullptr;
  AclStoredView v = viewOf(acc);
  ext_id_t* result = nullptr;
  // A damaged record has no realm to give: it is never trusted further.
  if (viewValid(v) && acc.aclLen >= ACL_V2_HEADER) {
    uint16_t version = getHost16(v.aclP + acl_off::version);
    if (v.otherOrder)
      version = __builtin_bswap16(version);
    if (version == 2) {
      // The realm is copied to the caller's memory because the retrieved record is given back by
      // ReleaseAcl before the return.
      std::memcpy(realmP, v.aclP + acl_off::realm, sizeof *realmP);
      if (v.otherOrder)
        byteSwapRealm(realmP);
      result = realmP;
    }
  }
  ReleaseAcl(&acc);
  return result;
}

// ---- reading

namespace {

// The stored ACL of index in this node's order, in pinned memory.
struct StoredCopy {
  // The struct owns mem and acl points into it, so each early return of a user frees the copy.
  // Copying the struct would free the memory twice.
  Pinned* mem = nullptr;
  uint8_t* acl = nullptr;
  int version = 1;
  int length = 0;
  ~StoredCopy() { delete mem; }
};

// Takes a private copy so that the retrieved record can be released at once. Each path after a
// successful RetrieveAcl must call ReleaseAcl exactly once, and v must not be used after that.
Errno copyStored(KernelOperation* kop, zeltVfsData_t* vfs, uint32_t index, StoredCopy* sc)
{
  KernelAclAccess acc;
  Errno rc = RetrieveAcl(kop, vfs, index, &acc);
  if (rc != E_OK)
    return rc;
  AclStoredView v = viewOf(acc);
  if (!viewValid(v)) {
    ReleaseAcl(&acc);
    return E_INVAL;
  }
  uint32_t len = viewLength(v);
  // The buffer holds at least a version 1 header even if the record claims less; such a short
  // record is then refused below without being copied.
  sc->mem = new Pinned(len < ACL_V1_HEADER ? ACL_V1_HEADER : len);
  if (sc->mem->p == nullptr) {
    ReleaseAcl(&acc);
    return E_NOMEM;
  }
  sc->acl = sc->mem->bytes();
  int x = len < (uint32_t)ACL_V1_HEADER ? -1 : AclLocalEndian::exportAcl(v, sc->acl, len);
  ReleaseAcl(&acc);
  if (x != 0)
    return E_INVAL;
  sc->length = (int)len;
  sc->version = getHost16(sc->acl + acl_off::version);
  // The version is tested before the length, since the header size depends on it. An unknown
  // version has its own error, which getVRAclInternal answers with a length of 0.
  if (sc->version != 1 && sc->version != 2)
    return E_ACL_VERSION;
  if (sc->length < headerSize(sc->version))
    return E_INVAL;
  return E_OK;
}

}  // namespace

// Builds the exported ACL from two pieces: the base ACL made from the mode and the stored header,
// then the stored named entries. Exactly one of kAclP and uAclP is given. For a user address the
// base is built in the work buffer and the entries are copied out straight from the stored copy.
Errno getVRAclInternal(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, uint8_t reqAclType,
                       uint8_t* kAclP, char* uAclP, int space, int* lengthOut, unsigned* modeOut,
                       unsigned fallback)
{
  ASSERT_TEXT((kAclP == nullptr) != (uAclP == nullptr), "kAclP xor uAclP");
  uint8_t work[160];
  if (kAclP == nullptr)
    kAclP = work;
  const InodeHeader& h = of->metadata.inode.h;
  uint32_t index;
  unsigned mode = h.mode;
  if (reqAclType == ACL_KIND_DEFAULT) {
    index = h.defaultAcl;
    if (index == 0) {
      // A directory without a default ACL is answered, if the caller accepts a fallback, with a
      // base ACL that grants everything to owner, group and other; otherwise with E_NOENT.
      mode = 0777;
      if (!fallback)
        return E_NOENT;
    }
  } else if (reqAclType == ACL_KIND_ACCESS || reqAclType == ACL_KIND_STORED) {
    index = h.extendedAcl;
    // The stored kind returns the ACL as it lies in the ACL file, without the base entries. Those
    // can only be rebuilt with the file's mode, so modeOut is required and is set even when there
    // is no ACL.
    if (reqAclType == ACL_KIND_STORED) {
      if (modeOut == nullptr)
        return E_INVAL;
      *modeOut = h.mode;
      if (index == 0)
        return E_NOENT;
    }
  } else {
    return E_INVAL;
  }
  StoredCopy sc;
  unsigned extBits = 0;
  if (index != 0) {
    Errno rc = copyStored(kop, vfs, index, &sc);
    if (rc == E_ACL_VERSION)
      *lengthOut = 0;
    if (rc != E_OK)
      return rc;
    if (sc.version == 2)
      extBits = (getHost32(sc.acl + acl_off::extPerms) >> ACL_EXT_PERM_SHIFT) & 0777;
    // A default ACL describes files yet to be created, so its permissions come from its own mode
    // word and not from the directory's mode.
    if (reqAclType == ACL_KIND_DEFAULT)
      mode = getHost32(sc.acl + acl_off::mode);
  }
  int base = 0;
  if (reqAclType != ACL_KIND_STORED) {
    base = calcBaseAclSize(sc.acl, index != 0 ? sc.version : 1);
    if (base <= space && base <= (int)sizeof work)
      (void)createBaseAcl(mode, sc.acl, kAclP, uAclP ? (int)sizeof work : space,
                          index != 0 ? sc.version : 1, extBits);
  }
  int hdr = index != 0 ? headerSize(sc.version) : 0;
  // The stored header is replaced by the base ACL, so it is subtracted. With a header of H bytes,
  // a mask and two named entries of E bytes, the base is H + 4E, the stored ACL H + 2E, and the
  // answer H + 6E.
  int len = index == 0 ? base : reqAclType == ACL_KIND_STORED ? sc.length
                                                               : base + sc.length - hdr;
  *lengthOut = len;
  // The needed length has already been reported at this point, so a caller that gets E_NOSPC can
  // come back with a larger buffer.
  if (len > space)
    return E_NOSPC;
  if (reqAclType == ACL_KIND_STORED) {
    return uAclP ? cxiCopyOut(sc.acl, uAclP, (size_t)sc.length)
                 : (std::memcpy(kAclP, sc.acl, (size_t)sc.length), E_OK);
  }
  // createBaseAcl wrote the length of the base alone; the exported length must also cover the
  // named entries that follow.
  putHost32(kAclP + acl_off::aclLength, (uint32_t)len);
  kAclP[acl_off::flag0] = reqAclType == ACL_KIND_DEFAULT ? ACL_KIND_DEFAULT : ACL_KIND_ACCESS;
  const uint8_t* entries = index != 0 ? sc.acl + hdr : nullptr;
  int nEntryBytes = index != 0 ? sc.length - hdr : 0;
  if (uAclP == nullptr) {
    if (nEntryBytes > 0)
      std::memcpy(kAclP + base, entries, (size_t)nEntryBytes);
    return E_OK;
  }
  Errno rc = cxiCopyOut(kAclP, uAclP, (size_t)base);
  if (rc == E_OK && nEntryBytes > 0)
    rc = cxiCopyOut(entries, uAclP + base, (size_t)nEntryBytes);
  return rc;
}

Errno getVRAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, uint8_t* buf,
               int size, uint8_t reqAclType, unsigned* modeOut, unsigned strict)
{
  if (node->isSnaplinkDir())
    return E_NOENT;   // no file, so no ACL: its mode says all
  Errno rc = kop->kBegin(vfs, KOP_MUST_BE_MOUNTED, 1, 1);
  if (rc != E_OK)
    return rc;
  OpenFile* of = nullptr;
  WhatLocked wl;
  rc = lockFile(kop, olmNone, node->fileId, LockModes::ro, &of, &wl, LF_GET_ACL);
  if (rc != E_OK)
    return rc;
  // Whether the node is a directory is judged from the inode under the lock. Both branches must
  // reach the unlockFile below.
  if (reqAclType == ACL_KIND_DEFAULT && !isDir(of->metadata.inode.h)) {
    rc = E_NOTDIR;
  } else {
    int len = 0;
    rc = getVRAclInternal(kop, vfs, of, reqAclType, buf, nullptr, size, &len, modeOut,
                          strict ? 0 : 1);
    // With too little space the first word of the buffer gives the length needed. A buffer that
    // can't hold even that word gets E_INVAL instead.
    if (rc == E_NOSPC) {
      if (size >= 4)
        putHost32(buf, (uint32_t)len);
      else
        rc = E_INVAL;
    }
  }
  unlockFile(of, wl);
  return rc;
}

namespace {

// Fetches an ACL for an image of the file. A file without an ACL of this kind is no error: the
// answer is E_OK with a length of 0.
Errno opaqueAcl(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, uint8_t kind,
                uint32_t index, char* address, int space, int* lengthP)
{
  *lengthP = 0;
  ASSERT_TEXT(of->metadata.isInodeHeaderValid(), "ofIsInodeValid()");
  if (index == 0)
    return E_OK;
  return getVRAclInternal(kop, vfs, of, kind, nullptr, address, space, lengthP, nullptr, 0);
}

}  // namespace

Errno getOpaqueExtendedAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t*, OpenFile* of,
                           char* address, int space, int* lengthP, ext_cred_t*)
{
  return opaqueAcl(kop, vfs, of, ACL_KIND_ACCESS, of->metadata.inode.h.extendedAcl, address,
                   space, lengthP);
}

Errno getOpaqueDefaultAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t*, OpenFile* of,
                          char* address, int space, int* lengthP, ext_cred_t*)
{
  return opaqueAcl(kop, vfs, of, ACL_KIND_DEFAULT, of->metadata.inode.h.defaultAcl, address,
                   space, lengthP);
}

namespace {

// An image's ACL section (length bytes at the caller's address) of kind
// becomes the file's ACL of that kind.
Errno putOpaqueAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   char* address, int length, ext_cred_t* cred, unsigned swapped, uint8_t kind)
{
  // Bounded before anything is taken: no ACL is longer than the longest
  // this module exports.
  if (length < ACL_V1_HEADER || length > MAX_EXPORTED_ACL)
    return E_INVAL;
  Pinned acl((size_t)length);
  if (acl.p == nullptr)
    return E_NOMEM;
  Errno rc = cxiCopyIn(address, acl.p, (size_t)length);
  if (rc != E_OK)
    return rc;
  // The length word is still in the image's byte order here, and the swap below needs it to know
  // how many bytes to convert. It may be shorter than the section but not longer, and the kind
  // must be that of the section.
  uint32_t len = getOrdered32(acl.bytes() + acl_off::aclLength, swapped != 0);
  if (len > (uint32_t)length || len < (uint32_t)ACL_V1_HEADER || acl.bytes()[acl_off::flag0] != kind)
    return E_INVAL;
  if (swapped && byteSwapAcl(acl.bytes(), acl.bytes(), (int)len) != E_OK)
    return E_INVAL;
  return setVRAclInternal(kop, vfs, node, of, acl.bytes(), cred);
}

}  // namespace

Errno putOpaqueExtendedAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                           OpenFile* of, char* address, int length, ext_cred_t* cred,
                           unsigned swapped)
{
  return putOpaqueAcl(kop, vfs, node, of, address, length, cred, swapped, ACL_KIND_ACCESS);
}

Errno putOpaqueDefaultAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                          OpenFile* of, char* address, int length, ext_cred_t* cred,
                          unsigned swapped)
{
  return putOpaqueAcl(kop, vfs, node, of, address, length, cred, swapped, ACL_KIND_DEFAULT);
}

// Goes through setVRAclInternal with a bare version 2 header, so that removing an ACL passes the
// same rights check as setting one. With a drop kind only the inode's index is cleared, and the
// header's contents are not examined further.
Errno dropOpaqueAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                    uint8_t kind, ext_cred_t* cred)
{
  Pinned acl(ACL_V2_HEADER);
  if (acl.p == nullptr)
    return E_NOMEM;
  std::memset(acl.p, 0, ACL_V2_HEADER);
  putHost32(acl.bytes() + acl_off::aclLength, ACL_V2_HEADER);
  putHost16(acl.bytes() + acl_off::version, 2);
  acl.bytes()[acl_off::flag0] = kind;
  return setVRAclInternal(kop, vfs, node, of, acl.bytes(), cred);
}

// The caller's buffer starts with a header that serves as the request: its length word is the size
// of the buffer and flag0 the kind wanted, 0 meaning the access ACL. The answer overwrites it.
int zeltGetAcl(zeltVfsData_t* vfs, zeltNode_t* node, int, void* userBuf, ext_cred_t*)
{
  uint8_t hdr[ACL_V1_HEADER];
  Errno rc = cxiCopyIn(userBuf, hdr, sizeof hdr);
  if (rc != E_OK)
    return PelorToOruErrno(rc);
  // The caller's buffer size bounds what is taken in and given back; no
  // answer is ever longer than the longest exported ACL.
  uint32_t given = getHost32(hdr + acl_off::aclLength);
  if (given < (uint32_t)ACL_V1_HEADER)
    return PelorToOruErrno(E_INVAL);
  int size = given > (uint32_t)MAX_EXPORTED_ACL ? MAX_EXPORTED_ACL : (int)given;
  uint8_t kind = hdr[acl_off::flag0] == 0 ? ACL_KIND_ACCESS : hdr[acl_off::flag0];
  if (kind != ACL_KIND_ACCESS && kind != ACL_KIND_DEFAULT && kind != ACL_KIND_STORED)
    return PelorToOruErrno(E_INVAL);
  Pinned buf((size_t)size);
  if (buf.p == nullptr)
    return PelorToOruErrno(E_NOMEM);
  std::memset(buf.p, 0, (size_t)size);
  KernelOperation kop;
  unsigned mode = 0;
  rc = getVRAcl(&kop, vfs, node, buf.bytes(), size, kind, &mode, 1);
  if (rc == E_OK || rc == E_NOSPC) {
    // Only the ACL's own length is copied back, not the whole buffer. After E_NOSPC just the four
    // bytes of the needed length go out, and the error is still returned.
    uint32_t out = getHost32(buf.bytes());
    size_t n = out < (uint32_t)size ? out : (size_t)size;
    if (rc == E_NOSPC)
      n = 4;
    Errno c = cxiCopyOut(buf.p, userBuf, n);
    if (c != E_OK)
      rc = c;
  }
  return PelorToOruErrno(rc);
}

// ---- checking a new ACL

namespace {

// One named entry while the ACL is checked: its copy and its sort key.
struct AceIndex {
  // Points into the working copy, not into the ACL being checked, since the sorted entries are
  // written over the latter.
  const uint8_t* entry;
  int len;
  uint32_t id;
  ext_id_t realm;
  AceIndex* next;
};

// Orders by id first and by the realm's bytes second. A plain entry has a zero realm, so user 500
// and user 500 of some realm are different keys, with the plain one first.
int compareKey(const AceIndex& a, const AceIndex& b)
{
  if (a.id != b.id)
    return a.id < b.id ? -1 : 1;
  return std::memcmp(a.realm.b, b.realm.b, sizeof a.realm.b);
}

}  // namespace

// Keeps the list in ascending order and refuses a key already in it. With 3 and 7 listed, a record
// for 5 stops at 7 and is linked through the next field of 3. The link pointer makes an insert at
// the head no special case.
Errno insertIndex(AceIndex** head, AceIndex* rec)
{
  AceIndex** at = head;
  while (*at != nullptr) {
    int c = compareKey(**at, *rec);
    if (c == 0)
      return E_INVAL;
    if (c > 0)
      break;
    at = &(*at)->next;
  }
  rec->next = *at;
  *at = rec;
  return E_OK;
}

namespace {

struct VerifyState {
  int version;
  // The mode and extended bits collect the owner and other permissions as entries are met. The
  // group's and the mask's wait in their own fields, because which of them goes into the mode is
  // known only after the last entry.
  unsigned mode = 0, ext = 0;
  uint32_t flags = 0;
  int seen[5] = {};             // tags 1-4 met
  unsigned groupPerm = 0, maskPerm = 0;
  bool adminElsewhere = false;
  int folded = 0;               // bytes of the tag 1-4 entries
  AceIndex* lists[3] = {};      // named users, named groups, the rest
  int counts[3] = {};
  AceIndex* pool;
  int used = 0;
};

Errno indexEntry(VerifyState& s, int list, uint8_t* e, int len, const uint8_t* realm)
{
  // The pool has no bound check here: verifyVRAcl sizes it for as many entries of the smallest
  // length as the ACL can hold.
  AceIndex* r = &s.pool[s.used++];
  r->entry = e;
  r->len = len;
  r->id = getHost32(e + acl_entry::id);
  std::memset(r->realm.b, 0, sizeof r->realm.b);
  if (realm != nullptr)
    std::memcpy(r->realm.b, realm, sizeof r->realm.b);
  r->next = nullptr;
  if (insertIndex(&s.lists[list], r) != E_OK)
    return E_INVAL;
  s.counts[list]++;
  return E_OK;
}

// Takes in one of the tag 1-4 entries, each allowed once. They are not stored as entries: their
// permissions end up in the header, and their PERM_X8 in the flags, except for the owner's.
Errno foldEntry(VerifyState& s, uint8_t tag, unsigned perm)
{
  if (s.seen[tag]++)
    return E_INVAL;
  switch (tag) {
    case TAG_OWNER:
      if (s.version == 2 && !(perm & PERM_X8))
        return E_INVAL;
      permsetToMode(perm & PERM_ALL, &s.mode, &s.ext, PERM_OWNER);
      break;
    case TAG_GROUP:
      s.groupPerm = perm & PERM_ALL;
      if (perm & PERM_X8)
        s.flags |= ACLF_GROUP_CONTROL;
      break;
    case TAG_OTHER:
      if (perm & PERM_X8)
        s.flags |= ACLF_OTHER_CONTROL;
      permsetToMode(perm & PERM_ALL, &s.mode, &s.ext, PERM_OTHER);
      break;
    default:
      s.maskPerm = (perm & PERM_ALL) | ACL_MASK_PRESENT;
      if (perm & PERM_X8)
        s.flags |= ACLF_MASK_CONTROL;
  }
  return E_OK;
}

// Sorts one entry by its tag: tags 1-4 are folded into the state, the others are put on one of the
// three lists. Realm entries need version 2 and a length that covers the realm, which is read from
// the entry.
Errno checkEntry(VerifyState& s, uint8_t* e, int len)
{
  unsigned perm = e[acl_entry::permset];
  uint8_t tag = e[acl_entry::type];
  if (s.version == 1 && tag != TAG_OWNER && (perm & PERM_X8))
    s.adminElsewhere = true;
  bool v2 = s.version == 2;
  switch (tag) {
    case TAG_OWNER:
    case TAG_GROUP:
    case TAG_OTHER:
    case TAG_MASK:
      s.folded += len;
      return foldEntry(s, tag, perm);
    case acl_entry::User:
    case acl_entry::Group:
      return indexEntry(s, tag == acl_entry::User ? 0 : 1, e, len, nullptr);
    case acl_entry::RealmUser:
    case acl_entry::RealmGroup:
      if (!v2 || len < acl_entry::RealmSize)
        return E_INVAL;
      return indexEntry(s, tag == acl_entry::RealmUser ? 0 : 1, e, len, e + acl_entry::realm);
    case TAG_REALM_ID:
      if (!v2 || len < acl_entry::RealmSize)
        return E_INVAL;
      // The id has no meaning for this tag and is cleared in the copy, so that it neither affects
      // the sort key nor gets stored.
      putHost32(e + acl_entry::id, 0);
      return indexEntry(s, 2, e, len, e + acl_entry::realm);
    case TAG_ANON:
      for (AceIndex* r = s.lists[2]; r != nullptr; r = r->next)
        if (r->entry[acl_entry::type] == TAG_ANON)
          return E_INVAL;
      if (!v2)
        return E_INVAL;
      // Its key is id 0 with a zero realm, which sorts ahead of entries with a nonzero realm in
      // the same list.
      putHost32(e + acl_entry::id, 0);
      return indexEntry(s, 2, e, len, nullptr);
    default:
      return E_INVAL;
  }
}

void writeStoredHeader(uint8_t* acl, const VerifyState& s, uint32_t length)
{
  unsigned mode = s.mode, ext = s.ext;
  bool mask = s.seen[TAG_MASK] != 0;
  // With a mask the mode's group bits take the mask's permissions and flag1 keeps the group's;
  // without one the group's go into the mode. createBaseAcl reads them back by the same rule.
  permsetToMode(mask ? s.maskPerm & PERM_ALL : s.groupPerm, &mode, &ext, PERM_GROUP);
  acl[acl_off::flag1] =
      mask ? (uint8_t)(s.groupPerm | ACL_MASK_PRESENT) : s.version == 2 ? NO_MASK_V2 : NO_MASK_V1;
  putHost32(acl + acl_off::mode, mode);
  putHost32(acl + acl_off::nUserEntries, (uint32_t)s.counts[0]);
  putHost32(acl + acl_off::nGroupEntries, (uint32_t)s.counts[1]);
  // The control bits are taken from the entries alone, whatever the incoming header claimed; only
  // ACLF_SETID is carried over from it.
  uint32_t flags = (getHost32(acl + acl_off::flags) & ACLF_SETID) | s.flags;
  putHost32(acl + acl_off::flags, flags);
  if (s.version == 2) {
    putHost32(acl + acl_off::extPerms, (ext & 0777) << ACL_EXT_PERM_SHIFT);
    putHost16(acl + acl_off::nOtherEntries, (uint16_t)s.counts[2]);
  }
  putHost32(acl + acl_off::aclLength, length);
}

}  // namespace

// Checks a new ACL and rewrites it in place to the stored form: header, named users, named groups,
// then the rest, each list sorted. The buffer must hold as many bytes as the length word says, in
// this node's byte order. On an error after the header tests the ACL is left as it was.
Errno verifyVRAcl(uint8_t* acl, StripeGroup* sg)
{
  int version = getHost16(acl + acl_off::version);
  uint8_t kind = acl[acl_off::flag0];
  if ((version != 1 && version != 2) || (kind != ACL_KIND_ACCESS && kind != ACL_KIND_DEFAULT))
    return E_INVAL;
  int H = headerSize(version);
  uint32_t length = getHost32(acl + acl_off::aclLength);
  if (length < (uint32_t)H || length > (uint32_t)MAX_STORED_ACL)
    return E_INVAL;
  // A bare header is valid and needs no owner, group or other entry; its mode and counts are set
  // to zero.
  if (length == (uint32_t)H) {
    putHost32(acl + acl_off::mode, 0);
    putHost32(acl + acl_off::nUserEntries, 0);
    putHost32(acl + acl_off::nGroupEntries, 0);
    acl[acl_off::flag1] = version == 2 ? NO_MASK_V2 : NO_MASK_V1;
    if (version == 2) {
      putHost32(acl + acl_off::extPerms, 0);
      putHost16(acl + acl_off::nOtherEntries, 0);
    }
    return E_OK;
  }
  // A copy to sort from, then one index record for each entry it can hold.
  int nMax = (int)(length - H) / ENTRY;
  // The index records follow the copy in the same allocation, so its size is rounded up to their
  // alignment: with an alignment of 8, 45 bytes take 48.
  size_t copyBytes = (length + alignof(AceIndex) - 1) & ~(alignof(AceIndex) - 1);
  Pinned mem(copyBytes + (size_t)nMax * sizeof(AceIndex));
  if (mem.p == nullptr)
    return E_NOMEM;
  uint8_t* copy = mem.bytes();
  std::memcpy(copy, acl, length);
  VerifyState s;
  s.version = version;
  s.pool = reinterpret_cast<AceIndex*>(copy + copyBytes);
  for (uint32_t off = (uint32_t)H; off < length;) {
    uint8_t* e = copy + off;
    // A whole minimal entry must remain before its length field is read. The minimum length below
    // also keeps the loop moving, since an entry of length 0 would never advance the offset.
    if (length - off < (uint32_t)ENTRY)
      return E_INVAL;
    int len = getHost16(e + acl_entry::len);
    if (len < ENTRY || off + (uint32_t)len > length)
      return E_INVAL;
    Errno rc = checkEntry(s, e, len);
    if (rc != E_OK)
      return rc;
    off += (uint32_t)len;
  }
  // Owner, group and other are required, and a named user or group also requires a mask. Entries
  // of the third list do not.
  bool named = s.counts[0] != 0 || s.counts[1] != 0;
  if (!s.seen[TAG_OWNER] || !s.seen[TAG_GROUP] || !s.seen[TAG_OTHER] ||
      (named && !s.seen[TAG_MASK]))
    return E_INVAL;
  // In a version 1 ACL, PERM_X8 on any entry but the owner's needs a file system format of at
  // least 700.
  if (version == 1 && s.adminElsewhere && sg->sgDesc.curFmtVersion < ADMIN_FORMAT_VERSION)
    return E_INVAL;
  uint8_t* out = acl + H;
  for (AceIndex* list : s.lists)
    for (AceIndex* r = list; r != nullptr; r = r->next) {
      std::memmove(out, r->entry, (size_t)r->len);
      out += r->len;
    }
  // The folded entries are no longer in the body, so their bytes come off the length: a header and
  // six entries of equal size, four of them folded, leave a header and two.
  writeStoredHeader(acl, s, length - (uint32_t)s.folded);
  return E_OK;
}

// ---- setting

namespace {

// Decides whether the caller may change the ACL. Beyond the realm rules, the caller needs the
// ACC_ADMIN right, judged by the mode when the file has no access ACL and by that ACL otherwise. A
// plain refusal is turned from E_ACCES into E_PERM.
Errno checkRights(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, uint8_t kind,
                  const ext_id_t& fileRealm, const ext_id_t& aclRealm, const ext_cred_t* cred)
{
  if (isSuperUser(cred))
    return E_OK;
  // A new access ACL must name the realm the file already has; an ACL of version 1 counts as
  // having the zero realm.
  if (kind == ACL_KIND_ACCESS && !(aclRealm == fileRealm))
    return E_PERM;
  if (kind == ACL_KIND_DROP_ACCESS && !fileRealm.isZero())
    return E_PERM;
  const InodeHeader& h = of->metadata.inode.h;
  Errno rc = h.extendedAcl == 0
                 ? IaccessNoAcl(h.mode, h.uid, h.gid, ACC_ADMIN, cred)
                 : IaccessAcl(kop, vfs, h.mode, h.uid, h.gid, h.extendedAcl, vfs->fsId,
                              (int)of->key.w[2], ACC_ADMIN, ACL_MASK_ADMIN, cred);
  return rc == E_ACCES ? E_PERM : rc;
}

void dropIndex(OpenFile* of, uint32_t* indexP)
{
  ASSERT_TEXT(of->inodeLk.get_obj_status() == LkObj::valid, "ofP->metadata.ofIsInodeValid()");
  // A file without the ACL keeps its change time, since nothing changes.
  if (*indexP != 0) {
    *indexP = 0;
    touchCtime(of);
  }
}

// The mode an access ACL carries into the file: its set-id bits when it
// says so, narrowed for a caller other than the super-user.
unsigned newModeOf(OpenFile* of, uint8_t* acl, const ext_cred_t* cred)
{
  const InodeHeader& h = of->metadata.inode.h;
  unsigned mode = h.mode;
  uint32_t flags = getHost32(acl + acl_off::flags);
  if (flags & ACLF_SETID) {
    mode = (mode & ~MODE_SETID_BITS) | (getHost32(acl + acl_off::mode) & MODE_SETID_BITS);
    // The flag is used up here, so the access ACL is stored without it.
    putHost32(acl + acl_off::flags, flags & ~ACLF_SETID);
  }
  // The narrowing covers the bits the file already had as well as those the ACL brought. A caller
  // other than the super-user loses the sticky bit on anything but a directory, and the
  // set-group-id bit when not a member of the file's group.
  if (!isSuperUser(cred)) {
    if (!isDir(h))
      mode &= ~S_ISVTX_BIT;
    static const ext_id_t zero{};
    if (!cxiIsGroupmember(h.gid, zero, cred))
      mode &= ~S_ISGID_BIT;
  }
  return mode | MODE_CHANGED;
}

bool isExtended(const uint8_t* acl, int version)
{
  if (version == 1)
    return (getHost32(acl + acl_off::flags) & ACLF_CONTROL_BITS) != 0;
  ext_id_t realm;
  std::memcpy(realm.b, acl + acl_off::realm, sizeof realm.b);
  return !realm.isZero() || (getHost32(acl + acl_off::extPerms) >> ACL_EXT_PERM_SHIFT) != 0;
}

}  // namespace

// Applies an ACL of either kind, or a drop, to a file whose inode the caller has locked for
// writing. The acl buffer is rewritten on the way.
Errno setVRAclInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                       uint8_t* acl, ext_cred_t* cred)
{
  ext_id_t fileRealm{}, aclRealm{};
  if (getObjectRealm(kop, vfs, of, &fileRealm) == nullptr)
    fileRealm = ext_id_t{};
  int version = getHost16(acl + acl_off::version);
  if (version == 2)
    std::memcpy(aclRealm.b, acl + acl_off::realm, sizeof aclRealm.b);
  uint8_t kind = acl[acl_off::flag0];
  Errno rc = checkRights(kop, vfs, of, kind, fileRealm, aclRealm, cred);
  if (rc != E_OK)
    return rc;
  InodeHeader& h = of->metadata.inode.h;
  unsigned newMode = 0;
  switch (kind) {
    case ACL_KIND_DEFAULT:
      if (!isDir(h))
        return E_NOTDIR;
      break;
    case ACL_KIND_ACCESS:
      // This has to come before verifyVRAcl, which overwrites the ACL's mode word with permissions
      // computed from the entries and would lose the set-id bits.
      newMode = newModeOf(of, acl, cred);
      break;
    case ACL_KIND_DROP_ACCESS:
    case ACL_KIND_DROP_DEFAULT:
      dropIndex(of, kind == ACL_KIND_DROP_ACCESS ? &h.extendedAcl : &h.defaultAcl);
      statUpdateOSNode(&of->metadata, of, node, SU_ACL);
      return E_OK;
    default:
      return E_INVAL;
  }
  if ((rc = verifyVRAcl(acl, kop->sgP)) != E_OK)
    return rc;
  // An access ACL with no named entries, no mask and nothing that isExtended counts is expressed
  // by the mode bits, so no ACL is stored and the inode's index is cleared.
  bool modeOnly = kind == ACL_KIND_ACCESS &&
                  getHost32(acl + acl_off::aclLength) == (uint32_t)headerSize(version) &&
                  !isExtended(acl, version) && !hasMask(acl);
  if (modeOnly)
    dropIndex(of, &h.extendedAcl);
  else if ((rc = kKVLPutACL(kop, node->fileId.gen, of, reinterpret_cast<ACL*>(acl))) != E_OK)
    return rc;
  if (kind == ACL_KIND_ACCESS) {
    // The mode changes only after the ACL is stored, so a failed store leaves it alone. A file of
    // mode 0644 given an ACL that amounts to 0640 keeps its upper bits and takes 0640 below them.
    newMode = (newMode & ~MODE_PERM_BITS) | (getHost32(acl + acl_off::mode) & MODE_PERM_BITS);
    // MODE_CHANGED is left out of the comparison, as newModeOf always sets it and an unchanged
    // mode would otherwise look new.
    if ((newMode & ~MODE_CHANGED) != (h.mode & ~MODE_CHANGED)) {
      h.mode = newMode | MODE_CHANGED;
      touchCtime(of);
    }
  }
  statUpdateOSNode(&of->metadata, of, node, SU_ACL | SU_MODE);
  return E_OK;
}

Errno setVRAcl(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, uint8_t* acl,
               ext_cred_t* cred)
{
  if (node->fileId.snapId != 0)
    return E_PERM;   // a snapshot's files never change
  Errno rc = kop->kBegin(vfs, KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS, 1, 1);
  if (rc != E_OK)
    return rc;
  OpenFile* of = nullptr;
  WhatLocked wl;
  // The exclusive write lock covers the rights check, the store and the mode change together, so
  // that no other holder sees the new ACL with the old mode.
  rc = lockFile(kop, olmWrite, node->fileId, LockModes::xw, &of, &wl, LF_PUT_ACL);
  if (rc != E_OK)
    return rc;
  rc = setVRAclInternal(kop, vfs, node, of, acl, cred);
  unlockFile(of, wl);
  return rc;
}

int zeltPutAcl(zeltVfsData_t* vfs, zeltNode_t* node, int, void* userBuf, ext_cred_t* cred)
{
  if (node->isSnaplinkDir())
    return PelorToOruErrno(E_ROFS);
  uint8_t hdr[ACL_V1_HEADER];
  Errno rc = cxiCopyIn(userBuf, hdr, sizeof hdr);
  if (rc != E_OK)
    return PelorToOruErrno(rc);
  // The ACL's own length word sizes the copy: it must hold its header and
  // no more than the ACL file stores.
  uint32_t len = getHost32(hdr + acl_off::aclLength);
  uint8_t kind = hdr[acl_off::flag0];
  bool drop = kind == ACL_KIND_DROP_ACCESS || kind == ACL_KIND_DROP_DEFAULT;
  if (len < (uint32_t)ACL_V1_HEADER || len > (uint32_t)MAX_STORED_ACL ||
      (!drop && getHost16(hdr + acl_off::version) == 2 && len < (uint32_t)ACL_V2_HEADER))
    return PelorToOruErrno(E_INVAL);
  Pinned acl(len);
  if (acl.p == nullptr)
    return PelorToOruErrno(E_NOMEM);
  if ((rc = cxiCopyIn(userBuf, acl.p, len)) != E_OK)
    return PelorToOruErrno(rc);
  KernelOperation kop;
  // The ACL is normalised in the pinned copy; the caller's buffer is not written back.
  return PelorToOruErrno(setVRAcl(&kop, vfs, node, acl.bytes(), cred));
}
