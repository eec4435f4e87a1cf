// The FUSE extended-attribute requests.  The two POSIX ACL names map to the
// module's ACL operations (slots 43 and 44), converted between Linux's
// attribute form of an ACL and the module's ACL record; the user., trusted.
// and security. names to the module's extended attributes
// (FuseXattrNames.cpp); other namespaces are refused as not supported.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/FuseXattr.h"

namespace host {

namespace {

constexpr char kAccessName[] = "system.posix_acl_access";
constexpr char kDefaultName[] = "system.posix_acl_default";

// Linux's attribute form of an ACL: a version word, then 8-byte entries.
constexpr uint32_t kXattrAclVersion = 2;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;
constexpr uint32_t kUndefinedId = 0xFFFFFFFF;

// The module's ACL record (version 1): a 24-byte header, then 8-byte
// entries {length, permission set, tag, id}.
constexpr int kHeader = 24, kEntry = 8;
constexpr uint8_t kKindAccess = 1, kKindDefault = 2, kKindDropAccess = 252,
                  kKindDropDefault = 253, kKindStored = 254;
constexpr uint8_t kTagOwner = 1, kTagGroup = 2, kTagOther = 3, kTagMask = 4, kTagUser = 5,
                  kTagNamedGroup = 6;
constexpr int kMaxExported = 80 + 15360;


// 1 for the access ACL, 2 for the default ACL, 0 for any other name.
int aclKindOf(const char* name)
{
  if (std::strcmp(name, kAccessName) == 0)
    return kKindAccess;
  if (std::strcmp(name, kDefaultName) == 0)
    return kKindDefault;
  return 0;
}

int callGetAcl(const Target& t, uint8_t kind, std::vector<uint8_t>* buf, ext_cred_t* cred)
{
  std::memset(buf->data(), 0, kHeader);
  putLE32(buf->data(), uint32_t(buf->size()));
  putLE16(buf->data() + 4, 1);
  (*buf)[6] = kind;
  return zeltSlot<zeltGetAclFunc>(ZELT_GET_ACL)(t.vfs, t.node, 0, buf->data(), cred);
}

uint16_t xattrTag(uint8_t tag)
{
  switch (tag) {
    case kTagOwner: return kUserObj;
    case kTagUser: return kUser;
    case kTagGroup: return kGroupObj;
    case kTagNamedGroup: return kGroup;
    case kTagMask: return kMask;
    case kTagOther: return kOther;
    default: return 0;
  }
}

}  // namespace

int createReplaceCheck(int flags, int have)
{
  if (have != 0 && have != ENODATA)
    return have;
  if ((flags & XATTR_CREATE) && have == 0)
    return EEXIST;
  if ((flags & XATTR_REPLACE) && have == ENODATA)
    return ENODATA;
  return 0;
}

int exportedToXattr(const uint8_t* acl, int len, std::vector<uint8_t>* out)
{
  if (len < kHeader || getLE32(acl) > uint32_t(len) || getLE16(acl + 4) != 1)
    return EIO;   // only version-1 records carry what Linux can show
  len = int(getLE32(acl));
  // Linux orders the entries by tag, then by id within a tag.
  struct E {
    uint16_t tag, perm;
    uint32_t id;
  };
  std::vector<E> entries;
  for (int off = kHeader; off + kEntry <= len;) {
    int elen = getLE16(acl + off);
    if (elen < kEntry || off + elen > len)
      return EIO;
    uint16_t tag = xattrTag(acl[off + 3]);
    if (tag == 0)
      return EOPNOTSUPP;   // identities of another realm have no Linux form
    bool named = tag == kUser || tag == kGroup;
    entries.push_back(E{tag, uint16_t(acl[off + 2] & 7), named ? getLE32(acl + off + 4) : kUndefinedId});
    off += elen;
  }
  std::vector<E> sorted;
  for (uint16_t tag : {kUserObj, kUser, kGroupObj, kGroup, kMask, kOther})
    for (const E& e : entries)
      if (e.tag == tag)
        sorted.push_back(e);
  out->assign(4 + sorted.size() * 8, 0);
  putLE32(out->data(), kXattrAclVersion);
  uint8_t* p = out->data() + 4;
  for (const E& e : sorted) {
    putLE16(p, e.tag);
    putLE16(p + 2, e.perm);
    putLE32(p + 4, e.id);
    p += 8;
  }
  return 0;
}

int xattrToRecord(const uint8_t* value, size_t size, uint8_t kind, std::vector<uint8_t>* out)
{
  if (size < 4 || (size - 4) % 8 != 0 || getLE32(value) != kXattrAclVersion)
    return EINVAL;
  size_t n = (size - 4) / 8;
  if (kHeader + n * kEntry > 15360)
    return EINVAL;
  out->assign(kHeader + n * kEntry, 0);
  uint8_t* acl = out->data();
  putLE32(acl, uint32_t(out->size()));
  putLE16(acl + 4, 1);
  acl[6] = kind;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* x = value + 4 + i * 8;
    uint16_t tag = getLE16(x), perm = getLE16(x + 2);
    uint8_t t;
    switch (tag) {
      case kUserObj: t = kTagOwner; break;
      case kUser: t = kTagUser; break;
      case kGroupObj: t = kTagGroup; break;
      case kGroup: t = kTagNamedGroup; break;
      case kMask: t = kTagMask; break;
      case kOther: t = kTagOther; break;
      default: return EINVAL;
    }
    if (perm & ~7u)
      return EINVAL;
    uint8_t* e = acl + kHeader + i * kEntry;
    putLE16(e, kEntry);
    e[2] = uint8_t(perm);
    e[3] = t;
    putLE32(e + 4, (t == kTagUser || t == kTagNamedGroup) ? getLE32(x + 4) : 0);
  }
  return 0;
}

namespace {

// The node of a request on an ACL name, and which ACL it names; the
// attribute names are served by namedTarget, others not at all.
bool aclTarget(fuse_req_t req, fuse_ino_t ino, const char* name, Target* t, int* kind,
               int goneErr = ENOENT)
{
  if (!target(req, ino, t, goneErr))
    return false;
  if ((*kind = aclKindOf(name)) == 0 && !isNamedAttr(name)) {
    fuse_reply_err(req, EOPNOTSUPP);
    return false;
  }
  return true;
}

// A value, or its size when the caller asks for that.
void replyValue(fuse_req_t req, const void* data, size_t len, size_t size)
{
  if (size == 0)
    fuse_reply_xattr(req, len);
  else if (size < len)
    fuse_reply_err(req, ERANGE);
  else
    fuse_reply_buf(req, static_cast<const char*>(data), len);
}

// The ACL of kind in Linux's form; ENODATA when the file has none.
int readAcl(const Target& t, uint8_t kind, std::vector<uint8_t>* value, ext_cred_t* cred)
{
  if (kind == kKindAccess && t.node->osNodeP != nullptr && knownBare(t.node->osNodeP))
    return ENODATA;
  std::vector<uint8_t> buf(kMaxExported);
  if (kind == kKindAccess) {
    // Only a stored access ACL is one; a file without it has its mode.
    std::vector<uint8_t> probe(kHeader);
    int rc = callGetAcl(t, kKindStored, &probe, cred);
    if (rc == ENOENT)
      return ENODATA;
    if (rc != 0 && rc != ENOSPC)
      return rc;
  }
  int rc = callGetAcl(t, kind, &buf, cred);
  if (rc == ENOENT || (rc == ENOTDIR && kind == kKindDefault))
    return ENODATA;
  if (rc != 0)
    return rc;
  return exportedToXattr(buf.data(), int(buf.size()), value);
}

// A file known bare answers its access ACL and its security and trusted
// names whoever asks, without the caller's supplementary groups, which
// Linux gives only through /proc (ls asks two such names of every file it
// lists); a user name keeps its read check, which needs them.
bool bareAnswer(const Target& t, const char* name, int kind)
{
  if (t.node->osNodeP == nullptr || !knownBare(t.node->osNodeP))
    return false;
  return kind == kKindAccess || (kind == 0 && std::strncmp(name, "user.", 5) != 0);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
  Target t;
  int kind;
  if (!aclTarget(req, ino, name, &t, &kind, ENODATA))
    return;
  RequestScope scope(req, bareAnswer(t, name, kind) ? RequestScope::withoutGroups
                                                    : RequestScope::withGroups);
  if (kind == 0) {
    std::vector<char> named;
    int rc = getNamedAttr(t.vfs, t.node, name, &named, scope.cred());
    if (rc != 0)
      fuse_reply_err(req, rc);
    else
      replyValue(req, named.data(), named.size(), size);
    return;
  }
  std::vector<uint8_t> value;
  int rc = readAcl(t, uint8_t(kind), &value, scope.cred());
  if (rc != 0)
    fuse_reply_err(req, toLinuxErr(rc));
  else
    replyValue(req, value.data(), value.size(), size);
}

// A new access ACL may change the mode, and the kernel keeps attributes
// for a while: they go.
void attrsChanged(fuse_req_t req, fuse_ino_t ino)
{
  fuse_lowlevel_notify_inval_inode(sessionOf(req)->se, ino, -1, 0);
}

int putAcl(const Target& t, std::vector<uint8_t>* acl, ext_cred_t* cred)
{
  int rc = zeltSlot<zeltPutAclFunc>(ZELT_PUT_ACL)(t.vfs, t.node, 0, acl->data(), cred);
  if (t.node->osNodeP != nullptr)
    forgetBare(t.node->osNodeP);
  return rc;
}

int dropAcl(const Target& t, uint8_t kind, ext_cred_t* cred)
{
  std::vector<uint8_t> acl(kHeader, 0);
  putLE32(acl.data(), kHeader);
  putLE16(acl.data() + 4, 1);
  acl[6] = kind == kKindAccess ? kKindDropAccess : kKindDropDefault;
  return putAcl(t, &acl, cred);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags)
{
  Target t;
  int kind;
  if (!aclTarget(req, ino, name, &t, &kind))
    return;
  RequestScope scope(req);
  if (kind == 0) {
    fuse_reply_err(req, setNamedAttr(t.vfs, t.node, name, value, size, flags, scope.cred()));
    return;
  }
  const auto* v = reinterpret_cast<const uint8_t*>(value);
  int rc = 0;
  if (flags & (XATTR_CREATE | XATTR_REPLACE)) {
    std::vector<uint8_t> now;
    rc = createReplaceCheck(flags, readAcl(t, uint8_t(kind), &now, scope.cred()));
  }
  std::vector<uint8_t> acl;
  if (rc == 0 && kind == kKindDefault && size == 4 && getLE32(v) == kXattrAclVersion)
    rc = dropAcl(t, kKindDefault, scope.cred());   // an empty default ACL is none
  else if (rc == 0 && (rc = xattrToRecord(v, size, uint8_t(kind), &acl)) == 0)
    rc = putAcl(t, &acl, scope.cred());
  if (rc == 0)
    attrsChanged(req, ino);
  fuse_reply_err(req, toLinuxErr(rc));
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name)
{
  Target t;
  int kind;
  if (!aclTarget(req, ino, name, &t, &kind))
    return;
  RequestScope scope(req);
  if (kind == 0) {
    fuse_reply_err(req, removeNamedAttr(t.vfs, t.node, name, scope.cred()));
    return;
  }
  // Removing an ACL the file does not have succeeds, as on Linux's own
  // file systems.
  int rc = dropAcl(t, uint8_t(kind), scope.cred());
  if (rc == 0)
    attrsChanged(req, ino);
  fuse_reply_err(req, toLinuxErr(rc));
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
  Target t;
  if (!target(req, ino, &t, 0)) {
    if (t.gone && size == 0)
      fuse_reply_xattr(req, 0);
    else if (t.gone)
      fuse_reply_buf(req, nullptr, 0);
    return;
  }
  RequestScope scope(req);
  std::string names;
  for (uint8_t kind : {kKindAccess, kKindDefault}) {
    std::vector<uint8_t> v;
    int rc = readAcl(t, kind, &v, scope.cred());
    if (rc == 0)
      names.append(kind == kKindAccess ? kAccessName : kDefaultName).push_back('\0');
    else if (rc != ENODATA) {
      fuse_reply_err(req, toLinuxErr(rc));
      return;
    }
  }
  if (int rc = listNamedAttrs(t.vfs, t.node, &names, scope.cred())) {
    fuse_reply_err(req, rc);
    return;
  }
  replyValue(req, names.data(), names.size(), size);
}

}  // namespace

void addXattrOperations(fuse_lowlevel_ops* ops)
{
  ops->getxattr = opGetxattr;
  ops->setxattr = opSetxattr;
  ops->removexattr = opRemovexattr;
  ops->listxattr = opListxattr;
}

}  // namespace host
