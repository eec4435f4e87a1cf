// Linux's user., trusted. and security. attributes as the module's extended
// attributes: each namespace an application id, the name after its prefix
// the key.  The module's attribute commands run on the node itself (no
// open of it); Linux's rules on who may read and change which
// namespace, and its error numbers, are kept here.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/names/XAttrFormat.h"
#include "kernext/FattrRecords.h"
#include "kernext/linux/XAttrImages.h"
#include "tasking/Mailbox.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseRequests.h"
#include "platform/host/FuseXattr.h"

namespace host {

namespace {

struct Namespace {
  const char* prefix;
  int appId;
};
constexpr Namespace kNamespaces[] = {
    {"user.", XATTR_APP_USER}, {"trusted.", XATTR_APP_TRUSTED}, {"security.", XATTR_APP_SECURITY}};

const std::string kCapabilityKey = "capability";   // security.capability
constexpr int kDaemonNoRoom = 7;       // the block or the namespace's space is full
constexpr int kImageSpace = 2 * 16 * 1024 + 2 * (80 + 15360) + 64;

const Namespace* namespaceOf(const char* name)
{
  for (const Namespace& n : kNamespaces)
    if (std::strncmp(name, n.prefix, std::strlen(n.prefix)) == 0)
      return &n;
  return nullptr;
}

bool isRoot(ext_cred_t* cred) { return cred->uid == 0; }

// The node's mode, owner and type as the OS inode has them.
struct NodeFacts {
  uint32_t mode = 0, uid = 0, gid = 0;
  bool regOrDir() const { return S_ISREG(mode) || S_ISDIR(mode); }
};
NodeFacts factsOf(cxiNode_t* node)
{
  NodeFacts f;
  cxiOSNodeOwnerMode(node, &f.mode, &f.uid, &f.gid);
  return f;
}

// One attribute command on the node, with no open of it: a change then
// checks the caller's write permission.
int fattr(void* vfs, cxiNode_t* node, int code, void* arg, ext_cred_t* cred)
{
  int rc = zeltSlot<zeltFattrFunc>(ZELT_FATTR)(vfs, node, nullptr, 0, code, arg, nullptr, cred);
  return rc == kDaemonNoRoom ? ENOSPC : toLinuxErr(rc);
}

// The value of one attribute; ENODATA when the file has none.
int readValue(void* vfs, cxiNode_t* node, int appId, const std::string& key,
              std::vector<char>* value, ext_cred_t* cred)
{
  // A bare file has none (ls asks two names of every file it lists).
  if (node->osNodeP != nullptr && knownBare(node->osNodeP))
    return ENODATA;
  value->assign(XATTR_MAX_VALUE, 0);
  vrxattr rec{const_cast<char*>(key.data()), int32_t(key.size()), value->data(), XATTR_MAX_VALUE};
  vrxattrs req{appId, 1, &rec};
  int rc = fattr(vfs, node, GET_XATTR, &req, cred);
  if (rc != 0)
    return rc;
  if (rec.valueLen < 0)
    return ENODATA;
  value->resize(size_t(rec.valueLen));
  return 0;
}

// What Linux checks before a program reads or changes an attribute of
// this namespace.
int mayAccess(void* vfs, cxiNode_t* node, const Namespace& ns, bool change, ext_cred_t* cred)
{
  // Only files and directories are opened for their attributes here.
  if (!factsOf(node).regOrDir())
    return change ? EPERM : ENODATA;
  if (ns.appId == XATTR_APP_TRUSTED && !isRoot(cred))
    return change ? EPERM : ENODATA;
  if (ns.appId == XATTR_APP_SECURITY)
    return change && !isRoot(cred) ? EPERM : 0;
  if (ns.appId != XATTR_APP_USER)
    return 0;
  NodeFacts f = factsOf(node);
  // In a sticky directory only its owner changes its attributes.
  if (change && S_ISDIR(f.mode) && (f.mode & S_ISVTX) && f.uid != cred->uid && !isRoot(cred))
    return EPERM;
  if (change)
    return 0;   // the module checks write permission with the change
  return toLinuxErr(zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, CXI_ACCESS_READ, 0, cred));
}

// The namespace and key of a name; EINVAL for an empty key.
int parseName(const char* name, const Namespace** nsP, std::string* key)
{
  *nsP = namespaceOf(name);
  if (*nsP == nullptr)
    return EOPNOTSUPP;
  key->assign(name + std::strlen((*nsP)->prefix));
  if (key->empty())
    return EINVAL;
  return key->size() > size_t(XATTR_MAX_KEY) ? ERANGE : 0;
}

int storeValue(void* vfs, cxiNode_t* node, int appId, const std::string& key, const char* value,
               int valueLen, ext_cred_t* cred)
{
  vrxattr rec{const_cast<char*>(key.data()), int32_t(key.size()), const_cast<char*>(value),
              valueLen};
  vrxattrs req{appId, 1, &rec};
  return fattr(vfs, node, SET_XATTR, &req, cred);
}

// The names of the image's attribute section that this caller may see.
void namesOfImage(const uint8_t* img, int size, bool root, std::string* names)
{
  if (size < OPAQUE_ATTR_HDR)
    return;
  bool swap = getLE32(img) == OPAQUE_ATTR_MAGIC_SWAPPED;
  if (!swap && getLE32(img) != OPAQUE_ATTR_MAGIC)
    return;
  int total = int(getOrdered32(img + 8, swap)), at = getOrdered16(img + 6, swap);
  total = total < size ? total : size;
  while (at + OPAQUE_SEC_HDR <= total) {
    int type = int(getOrdered32(img + at, swap)), len = int(getOrdered32(img + at + 4, swap));
    if (len < OPAQUE_SEC_HDR || at + len > total)
      return;
    if (type == SEC_XATTRS && len >= OPAQUE_SEC_HDR + EXT_XATTR_HDR) {
      const uint8_t* e = img + at + OPAQUE_SEC_HDR + EXT_XATTR_HDR;
      const uint8_t* end = img + at + len;
      while (e + 4 <= end && e[0] != 0) {
        int k = e[0], app = e[1];
        int v = xattrGetValueLen(reinterpret_cast<const char*>(e) + xattrValueLenOffset(k), swap);
        for (const Namespace& n : kNamespaces)
          if (n.appId == app && (root || app != XATTR_APP_TRUSTED))
            names->append(n.prefix).append(reinterpret_cast<const char*>(e) + 2, size_t(k)).push_back('\0');
        e += xattrEntrySize(k, v);
      }
    }
    at += len;
  }
}

}  // namespace

bool isNamedAttr(const char* name) { return namespaceOf(name) != nullptr; }

int getNamedAttr(void* vfs, cxiNode_t* node, const char* name, std::vector<char>* value,
                 ext_cred_t* cred)
{
  const Namespace* ns;
  std::string key;
  int rc = parseName(name, &ns, &key);
  if (rc == 0)
    rc = mayAccess(vfs, node, *ns, false, cred);
  if (rc == 0)
    rc = readValue(vfs, node, ns->appId, key, value, cred);
  return rc;
}

int setNamedAttr(void* vfs, cxiNode_t* node, const char* name, const char* value, size_t size,
                 int flags, ext_cred_t* cred)
{
  const Namespace* ns = nullptr;
  std::string key;
  int rc = parseName(name, &ns, &key);
  if (rc == 0 && value == nullptr && size > 0)
    rc = EINVAL;
  if (rc == 0 && size > size_t(XATTR_MAX_VALUE))
    rc = EINVAL;   // larger than this file system keeps
  if (rc == 0)
    rc = mayAccess(vfs, node, *ns, true, cred);
  if (rc == 0 && (flags & (XATTR_CREATE | XATTR_REPLACE))) {
    std::vector<char> now;
    rc = createReplaceCheck(flags, readValue(vfs, node, ns->appId, key, &now, cred));
  }
  if (rc == 0)
    rc = storeValue(vfs, node, ns->appId, key, size > 0 ? value : "", int(size), cred);
  if (ns != nullptr && ns->appId == XATTR_APP_SECURITY)
    forgetCapability(node->osNodeP);
  forgetBare(node->osNodeP);
  return rc;
}

int dropCapability(void* vfs, cxiNode_t* node)
{
  void* os = node->osNodeP;
  if (node->nType != cxiVREG || knownWithoutCapability(os))
    return 0;
  // The change is the system's, not the writer's.
  ext_cred_t system{0, 0, 0, 0, {0}};
  beginCapabilityLook(os);
  std::vector<char> value;
  int rc = readValue(vfs, node, XATTR_APP_SECURITY, kCapabilityKey, &value, &system);
  if (rc == 0)
    rc = storeValue(vfs, node, XATTR_APP_SECURITY, kCapabilityKey, nullptr, -1, &system);
  endCapabilityLook(os, rc == 0 || rc == ENODATA);
  return rc == ENODATA ? 0 : rc;
}

int removeNamedAttr(void* vfs, cxiNode_t* node, const char* name, ext_cred_t* cred)
{
  const Namespace* ns;
  std::string key;
  int rc = parseName(name, &ns, &key);
  // The kernel takes a file's capability away before a truncation, in the
  // truncating caller's name (a program's own removal it lets through only
  // with the capability to set capabilities): whoever may write the file
  // may have it removed, as the system.
  ext_cred_t system{0, 0, 0, 0, {0}};
  if (rc == 0 && ns->appId == XATTR_APP_SECURITY && key == kCapabilityKey && !isRoot(cred) &&
      node->nType == cxiVREG) {
    if (zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, CXI_ACCESS_WRITE, 0, cred) != 0)
      return EPERM;   // as for any other security. attribute
    cred = &system;
  }
  if (rc == 0)
    rc = mayAccess(vfs, node, *ns, true, cred);
  // Removing an attribute the file does not have is ENODATA, as on Linux's
  // own file systems.
  std::vector<char> now;
  if (rc == 0)
    rc = readValue(vfs, node, ns->appId, key, &now, cred);
  if (rc == 0)
    rc = storeValue(vfs, node, ns->appId, key, nullptr, -1, cred);
  return rc;
}

int listNamedAttrs(void* vfs, cxiNode_t* node, std::string* names, ext_cred_t* cred)
{
  if (!factsOf(node).regOrDir())
    return 0;
  std::vector<uint8_t> img(kImageSpace);
  int32_t size = 0;
  xattrsparms parms{0, reinterpret_cast<char*>(img.data()), int32_t(img.size()), &size};
  int rc = fattr(vfs, node, GET_ALL_ATTRS, &parms, cred);
  if (rc != 0)
    return rc;
  namesOfImage(img.data(), size, isRoot(cred), names);
  return 0;
}

}  // namespace host
