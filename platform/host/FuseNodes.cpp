// The FUSE requests on names and attributes: lookup and forget, getattr,
// setattr, access and the namespace changes.  A node id names one file: an
// OS inode with the generation of its file (FUSE_ROOT_ID the root's); each
// entry the kernel is given holds one reference of the OS inode until the
// kernel forgets it, and an id whose file another of its inode number
// replaced answers as a removed file (a directory that another node moved
// may have a second id, see countLookup).  The module checks every permission,
// so the layer asks it what the VFS would ask before a change.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "classes/basic/EioTrace.h"
#include "classes/basic/ErrnoMap.h"
#include "platform/host/CxiMmap.h"
#include "platform/host/FuseNodes.h"
#include "platform/host/FuseNotify.h"
#include "platform/host/FuseRequests.h"
#include "tasking/Mailbox.h"

namespace host {

void* osNodeOf(HostSession* s, fuse_ino_t ino, bool* goneP)
{
  std::lock_guard<std::mutex> g(s->nodesLock);
  auto it = s->nodes.find(ino);
  if (it == s->nodes.end())
    return nullptr;
  if (goneP != nullptr)
    *goneP = it->second.gone;
  return it->second.os;
}

cxiNode_t* nodeOf(HostSession* s, fuse_ino_t ino, bool* goneP)
{
  if (ino == FUSE_ROOT_ID)
    return s->rootNode;
  bool gone = false;
  void* os = osNodeOf(s, ino, &gone);
  if (goneP != nullptr)
    *goneP = gone;
  return os != nullptr && !gone ? cxiGetNodeP(os) : nullptr;
}

cxiNode_t* heldNodeOf(HostSession* s, fuse_ino_t ino)
{
  if (ino == FUSE_ROOT_ID)
    return s->rootNode;
  void* os = osNodeOf(s, ino);
  return os != nullptr ? cxiGetNodeP(os) : nullptr;
}

bool goneAttrs(HostSession* s, fuse_ino_t ino, struct stat* st)
{
  std::lock_guard<std::mutex> g(s->nodesLock);
  auto it = s->nodes.find(ino);
  if (it == s->nodes.end() || !it->second.gone)
    return false;
  *st = it->second.attr;
  st->st_nlink = 0;
  return true;
}

fuse_ino_t kernelId(HostSession* s, void* osNodeP)
{
  if (s->rootNode != nullptr && s->rootNode->osNodeP == osNodeP)
    return FUSE_ROOT_ID;
  std::lock_guard<std::mutex> g(s->nodesLock);
  auto it = s->current.find(osNodeP);
  return it != s->current.end() ? it->second : 0;
}

// A file of another generation than the one the kernel holds of the OS
// inode gets an id of its own, and the earlier file is gone: the kernel
// keeps a removed directory that a process is in apart from the new one.
// A directory given apart keeps its earlier id too, for the name the kernel
// still holds of it.
fuse_ino_t countLookup(HostSession* s, void* osNodeP, const fuse_entry_param& e, bool apart)
{
  std::lock_guard<std::mutex> g(s->nodesLock);
  fuse_ino_t& id = s->current[osNodeP];
  auto it = id != 0 ? s->nodes.find(id) : s->nodes.end();
  if (it != s->nodes.end() && (it->second.gen != e.generation || apart)) {
    it->second.gone = it->second.gen != e.generation;
    it = s->nodes.end();
  }
  if (it == s->nodes.end()) {
    id = ++s->lastId;
    it = s->nodes.emplace(id, KernelNode{osNodeP, e.generation, 0, false, {}}).first;
  }
  it->second.lookups++;
  it->second.attr = e.attr;
  return id;
}

void toStat(const cxiVattr_t& va, struct stat* st)
{
  *st = {};
  st->st_ino = va.va_serialno;   // the number users see; the node id is the kernel's
  st->st_mode = va.va_mode & 0xFFFF;
  st->st_nlink = va.va_nlink;
  st->st_uid = va.va_uid;
  st->st_gid = va.va_gid;
  st->st_size = va.va_size;
  st->st_blksize = va.va_blocksize;
  st->st_blocks = va.va_blocks;
  st->st_atim = {time_t(va.va_atime[0]), long(va.va_atime[1])};
  st->st_mtim = {time_t(va.va_mtime[0]), long(va.va_mtime[1])};
  st->st_ctim = {time_t(va.va_ctime[0]), long(va.va_ctime[1])};
  st->st_rdev = va.va_rdev[0];   // 8-bit major and minor, as Linux reads them
}

// The module's results are Linux's numbers already: its operations pass
// their codes through PelorToOruErrno, whose classic numbers are Linux's.
// The table of the other operating system (OruToLinuxErrno) is for numbers
// from a node of that system, never for these.  What is left: a code of the
// system's own that reached the boundary unconverted, and the internal
// ENOSYS of a part not built yet.
int toLinuxErr(int rc)
{
  if (rc >= 0 && rc < 200)
    return rc == E_NOSYS ? ENOSYS : rc;
  rc = PelorToOruErrno(rc);
  return rc >= 0 && rc < 200 ? rc : EIO;
}

int toLinuxErr(int rc, const char* op, const cxiNode_t* node)
{
  int err = toLinuxErr(rc);
  if (err != EIO || rc == EIO || !firstEioOfKind(op, rc))
    return err;
  cxiOSNodeInfo info{};
  if (node != nullptr && node->osNodeP != nullptr)
    cxiGetOSNodeInfo(node->osNodeP, &info);
  std::fprintf(stderr, "karvhost: %s of inode %u failed with internal code %d, answered as EIO"
               " (logged once for each operation and code)\n", op, info.extIno, rc);
  std::fflush(stderr);
  return err;
}

int getattrOf(void* vfs, cxiNode_t* node, struct stat* st, uint64_t* genP)
{
  cxiVattr_t va{};
  void* os = node->osNodeP;
  if (os != nullptr)
    beginBareLook(os);
  int rc = zeltSlot<zeltGetattrFunc>(ZELT_GETATTR)(vfs, node, &va, 0);
  if (os != nullptr)
    endBareLook(os, rc == 0 && (va.va_xinfo[0] & VA_NO_NAMED_ATTRS) && va.va_aclInd == 0);
  if (rc == 0)
    toStat(va, st);
  if (rc == 0 && genP != nullptr)
    *genP = va.va_gen;
  return rc;
}

int entryAttrs(void* vfs, cxiNode_t* node, fuse_entry_param* e)
{
  return getattrOf(vfs, node, &e->attr, &e->generation);
}

void replyEntry(fuse_req_t req, HostSession* s, void* vfs, void* osNodeP, cxiNode_t* node,
                const NameOf& name)
{
  fuse_entry_param e{};
  int rc = entryAttrs(vfs, node, &e);
  if (rc != 0) {
    cxiPutOSNode(osNodeP);
    fuse_reply_err(req, toLinuxErr(rc, "entry attributes", node));
    return;
  }
  // The kernel keeps what it is given until the module invalidates the node
  // or the timeout runs out.
  setEntryTimeouts(&e, vfs, name.dirNode);
  fuse_ino_t held = S_ISDIR(e.attr.st_mode) ? kernelId(s, osNodeP) : 0;
  e.ino = countLookup(s, osNodeP, e, held != 0 && dropMovedNames(s, name.dir, held));
  expireIfInvalidated(&e, osNodeP, name.attrsSince);
  rememberName(s, name.dir, name.name, e.ino, S_ISDIR(e.attr.st_mode));
  if (fuse_reply_entry(req, &e) != 0)
    forgetNode(s, e.ino, 1);
  recheckName(s, name.dir, name.name, name.since, S_ISDIR(e.attr.st_mode));
}

// The kernel's names of a forgotten id go after its entry: the id is
// never given again, so no later lookup's names can meet them.
void forgetNode(HostSession* s, fuse_ino_t ino, uint64_t n)
{
  void* os;
  bool last;
  {
    std::lock_guard<std::mutex> g(s->nodesLock);
    auto it = s->nodes.find(ino);
    if (it == s->nodes.end())
      return;
    os = it->second.os;
    n = n < it->second.lookups ? n : it->second.lookups;
    last = (it->second.lookups -= n) == 0;
    if (last) {
      auto c = s->current.find(os);
      if (c != s->current.end() && c->second == ino)
        s->current.erase(c);
      s->nodes.erase(it);
    }
  }
  if (last)
    forgetNames(s, ino);
  while (n-- > 0)
    cxiPutOSNode(os);
}

void dropSessionNodes(HostSession* s)
{
  std::unordered_map<fuse_ino_t, KernelNode> left;
  {
    std::lock_guard<std::mutex> g(s->nodesLock);
    left.swap(s->nodes);
    s->current.clear();
  }
  for (auto& [id, kn] : left)
    while (kn.lookups-- > 0)
      cxiPutOSNode(kn.os);
  s->rootNode = nullptr;
}

namespace {

// A directory that another node removed since this kernel looked it up
// answers a lookup in it with ENOTDIR; a local file system answers ENOENT
// for a name in a removed directory.
int lookupResult(const cxiNode_t* dir, int rc)
{
  return rc == ENOTDIR && dir->nType == cxiVDIR ? ENOENT : rc;
}

}  // namespace

// A child of a directory, referenced, for a change that names it: 0 or the
// module's error.
int lookupChild(void* vfs, cxiNode_t* dir, const char* name, ext_cred_t* cred, void** osNodePP,
                cxiNode_t** nodePP)
{
  int64_t ino = -1;
  unsigned flags = 0;
  return lookupResult(dir, zeltSlot<zeltLookupFunc>(ZELT_LOOKUP)(vfs, dir->osNodeP, dir,
                                                                 nullptr, name, osNodePP, nodePP,
                                                                 &ino, nullptr, &flags, cred));
}

// What the VFS asks before a name is made or taken away in a directory:
// write and search permission.
int mayChangeIn(void* vfs, cxiNode_t* dir, ext_cred_t* cred)
{
  return zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, dir, CXI_ACCESS_WRITE | CXI_ACCESS_SEARCH, 0, cred);
}

namespace {

bool inGroup(const ext_cred_t* cred, uint32_t gid)
{
  const uint32_t* end = cred->groups + cred->nGroups;
  return cred->gid == gid || std::find(cred->groups, end, gid) != end;
}

}  // namespace

int killPrivs(void* vfs, cxiNode_t* node, const ext_cred_t* cred)
{
  if (cred->uid == 0 || node->nType != cxiVREG)
    return 0;
  uint32_t mode, uid, gid;
  cxiOSNodeOwnerMode(node, &mode, &uid, &gid);
  unsigned kill = mode & S_ISUID;
  if ((mode & S_ISGID) && ((mode & S_IXGRP) || !inGroup(cred, gid)))
    kill |= S_ISGID;
  if (kill == 0)
    return 0;
  // The change is the system's, not the writer's, who may not own the file.
  ext_cred_t system{0, 0, 0, 0, {0}};
  int rc = zeltSlot<zeltSetattrFunc>(ZELT_SETATTR)(vfs, node, CXI_SETATTR_MODE,
                                                   long(mode & 07777 & ~kill), 0, 0, &system);
  // No reply carries the new mode to the kernel, which would otherwise show
  // the bits, and honour them at an exec, until its attributes time out.
  if (rc == 0)
    cxiNodeStale(node);
  return rc;
}

bool target(fuse_req_t req, fuse_ino_t ino, Target* t, int goneErr)
{
  t->s = sessionOf(req);
  t->vfs = mountOf(t->s);
  t->gone = false;
  t->node = t->vfs != nullptr ? nodeOf(t->s, ino, &t->gone) : nullptr;
  if (t->node != nullptr)
    return true;
  if (t->vfs == nullptr || !t->gone || goneErr != 0)
    fuse_reply_err(req, t->vfs == nullptr ? ENOTCONN : t->gone ? goneErr : ESTALE);
  return false;
}

namespace {

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
  Target t;
  if (!target(req, parent, &t, ENOENT))
    return;
  RequestScope scope(req);
  void* os = nullptr;
  cxiNode_t* node = nullptr;
  int64_t ino = -1;
  unsigned flags = 0;
  uint64_t since = invalidations(t.s), attrsSince = attrInvalidations();
  int rc = zeltSlot<zeltLookupFunc>(ZELT_LOOKUP)(t.vfs, t.node->osNodeP, t.node, t.node->osNodeP,
                                                 name, &os, &node, &ino, nullptr, &flags,
                                                 scope.cred());
  if (rc != 0) {
    fuse_reply_err(req, lookupResult(t.node, toLinuxErr(rc, "lookup", t.node)));
    return;
  }
  replyEntry(req, t.s, t.vfs, os, node, NameOf{parent, t.node, name, since, attrsSince});
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
  if (ino != FUSE_ROOT_ID)
    forgetNode(sessionOf(req), ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
  for (size_t i = 0; i < count; i++)
    if (forgets[i].ino != FUSE_ROOT_ID)
      forgetNode(sessionOf(req), forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
  Target t;
  struct stat st;
  // A file gone shows what it was, without links, as a removed one does
  // to a process still in it.
  if (!target(req, ino, &t, 0)) {
    if (t.gone && goneAttrs(t.s, ino, &st))
      fuse_reply_attr(req, &st, kAttrTimeout);
    else if (t.gone)
      fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req, RequestScope::withoutGroups);
  int rc = getattrOf(t.vfs, t.node, &st);
  if (rc != 0)
    fuse_reply_err(req, toLinuxErr(rc, "getattr", t.node));
  else
    fuse_reply_attr(req, &st, kAttrTimeout);
}

// A time the record cannot hold, refused as the module would refuse the
// caller first: only its owner or root may give times.
int timeOutOfRange(void* vfs, cxiNode_t* node, const ext_cred_t* cred)
{
  struct stat st;
  int rc = getattrOf(vfs, node, &st);
  if (rc == 0)
    rc = cred->uid != 0 && cred->uid != st.st_uid ? EPERM : EOVERFLOW;
  return rc;
}

// The module's time command of a setattr: all three times now, or the times
// given (a time asked to be now is read here).  The command that stores
// times unchecked is never made for a user.
int setTimes(void* vfs, cxiNode_t* node, const struct stat* attr, int toSet, ext_cred_t* cred)
{
  constexpr int both = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME;
  constexpr int bothNow = FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
  if ((toSet & both) == both && (toSet & bothNow) == bothNow)
    return zeltSlot<zeltSetattrFunc>(ZELT_SETATTR)(vfs, node, CXI_SETATTR_TIMES_NOW, 0, 0, 0, cred);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The attribute record holds seconds in 32 bits: a time before 1970 or
  // from 2106 on is refused, not stored as another.
  bool fits = true;
  auto pick = [&](int set, int setNow, const struct timespec& given, cxiTimeStruc_t* out) {
    if (!(toSet & set))
      return static_cast<cxiTimeStruc_t*>(nullptr);
    const struct timespec& t = (toSet & setNow) ? now : given;
    fits = fits && t.tv_sec >= 0 && uint64_t(t.tv_sec) <= UINT32_MAX;
    *out = cxiTimeStruc_t{uint32_t(t.tv_sec), uint32_t(t.tv_nsec)};
    return out;
  };
  cxiTimeStruc_t a, m;
  cxiTimeStruc_t* aP = pick(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr->st_atim, &a);
  cxiTimeStruc_t* mP = pick(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim, &m);
  if (!fits)
    return timeOutOfRange(vfs, node, cred);
  return zeltSlot<zeltSetattrFunc>(ZELT_SETATTR)(vfs, node, CXI_SETATTR_TIMES_GIVEN, long(aP), long(mP),
                                                 0, cred);
}

// A size change: truncate(2) by name needs write permission, which an
// open for writing (ftruncate, fi given) already had; like a write, it takes
// the set-id bits away.
int setSize(void* vfs, cxiNode_t* node, off_t size, bool byName, ext_cred_t* cred)
{
  int rc = byName ? zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, CXI_ACCESS_WRITE, 0, cred) : 0;
  if (rc == 0)
    rc = killPrivs(vfs, node, cred);
  int64_t newSize = size;
  if (rc == 0)
    rc = zeltSlot<zeltSetattrFunc>(ZELT_SETATTR)(vfs, node, CXI_SETATTR_SIZE, long(&newSize), 0, 0,
                                                 cred);
  return rc;
}

// The kernel takes the set-id bits away for a truncation or a hole punch
// as a mode of its own: the current one less some of them, in the size
// change's request or alone.  They are the system's to take (killPrivs),
// not a mode change of the caller's, who may not own the file; alone, the
// caller must be one who may write the file, and so take them anyway.
// Other modes are the caller's own.  *kernelsP tells which; 0 or the
// module's error.
int kernelsKill(void* vfs, cxiNode_t* node, const struct stat* attr, int toSet,
                ext_cred_t* cred, bool* kernelsP)
{
  *kernelsP = false;
  uint32_t mode, uid, gid;
  cxiOSNodeOwnerMode(node, &mode, &uid, &gid);
  unsigned asked = attr->st_mode & 07777, now = mode & 07777, setId = S_ISUID | S_ISGID;
  if (!(toSet & FUSE_SET_ATTR_MODE) || (asked & ~setId) != (now & ~setId) ||
      (asked & setId & ~now) != 0)
    return 0;
  if (toSet & FUSE_SET_ATTR_SIZE) {
    *kernelsP = true;
    return 0;
  }
  if (asked == now || cred->uid == 0 || cred->uid == uid ||
      zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, CXI_ACCESS_WRITE, 0, cred) != 0)
    return 0;
  *kernelsP = true;
  return killPrivs(vfs, node, cred);
}

int setattrSteps(void* vfs, cxiNode_t* node, const struct stat* attr, int toSet, bool byName,
                 ext_cred_t* cred)
{
  auto setattr = zeltSlot<zeltSetattrFunc>(ZELT_SETATTR);
  bool kernels = false;
  int rc = kernelsKill(vfs, node, attr, toSet, cred, &kernels);
  if (rc != 0)
    return rc;
  if (kernels)
    toSet &= ~FUSE_SET_ATTR_MODE;
  if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    int keep = (toSet & FUSE_SET_ATTR_UID ? 0 : CXI_CHOWN_KEEP_OWNER) |
               (toSet & FUSE_SET_ATTR_GID ? 0 : CXI_CHOWN_KEEP_GROUP);
    rc = setattr(vfs, node, CXI_SETATTR_OWNER, long(attr->st_uid), long(attr->st_gid), keep, cred);
  }
  if (rc == 0 && (toSet & FUSE_SET_ATTR_MODE))
    rc = setattr(vfs, node, CXI_SETATTR_MODE, long(attr->st_mode & 07777), 0, 0, cred);
  if (rc == 0 && (toSet & FUSE_SET_ATTR_SIZE))
    rc = setSize(vfs, node, attr->st_size, byName, cred);
  if (rc == 0 && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)))
    rc = setTimes(vfs, node, attr, toSet, cred);
  return rc;
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi)
{
  Target t;
  if (!target(req, ino, &t))
    return;
  RequestScope scope(req);
  // The kernel holds the node's write-backs back until a truncation is
  // answered, and a drop of its pages waits for them: to the drop the
  // truncation is a transfer of the node, which may wait for a token.
  void* os = t.node->osNodeP;
  bool truncation = (toSet & FUSE_SET_ATTR_SIZE) && os != nullptr;
  if (truncation)
    cxiBeginPageTransfer(os);
  int rc = setattrSteps(t.vfs, t.node, attr, toSet, fi == nullptr, scope.cred());
  struct stat st;
  if (rc == 0)
    rc = getattrOf(t.vfs, t.node, &st);
  if (rc != 0)
    fuse_reply_err(req, toLinuxErr(rc, "setattr", t.node));
  else
    fuse_reply_attr(req, &st, kAttrTimeout);
  if (truncation)
    cxiEndPageTransfer(os);
}

void opAccess(fuse_req_t req, fuse_ino_t ino, int mask)
{
  Target t;
  if (!target(req, ino, &t))
    return;
  RequestScope scope(req);
  unsigned wanted = unsigned(mask) & (CXI_ACCESS_READ | CXI_ACCESS_WRITE | CXI_ACCESS_SEARCH);
  int rc = zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(t.vfs, t.node, wanted, 0, scope.cred());
  // Root runs only a file that someone may run, as the VFS rules.
  if (rc == 0 && (wanted & CXI_ACCESS_SEARCH) && scope.cred()->uid == 0 &&
      t.node->nType != cxiVDIR) {
    uint32_t mode, uid, gid;
    cxiOSNodeOwnerMode(t.node, &mode, &uid, &gid);
    rc = (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0 : EACCES;
  }
  fuse_reply_err(req, toLinuxErr(rc, "access", t.node));
}

// A new object's entry, after the module made it (rc its result).
void replyNew(fuse_req_t req, const Target& t, int rc, void* os, cxiNode_t* node,
              const NameOf& name)
{
  if (rc != 0)
    fuse_reply_err(req, toLinuxErr(rc, "make", t.node));
  else
    replyEntry(req, t.s, t.vfs, os, node, name);
}

// A new object that make has the module create in parent, after the VFS's
// permission check, replied as an entry.
template <class Make>
void makeIn(fuse_req_t req, fuse_ino_t parent, const char* name, Make make)
{
  Target t;
  if (!target(req, parent, &t, ENOENT))
    return;
  RequestScope scope(req);
  void* os = nullptr;
  cxiNode_t* node = nullptr;
  int64_t ino = -1;
  uint64_t since = invalidations(t.s), attrsSince = attrInvalidations();
  int rc = mayChangeIn(t.vfs, t.node, scope.cred());
  if (rc == 0)
    rc = make(t, scope.cred(), &os, &node, &ino);
  replyNew(req, t, rc, os, node, NameOf{parent, t.node, name, since, attrsSince});
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
  makeIn(req, parent, name, [&](const Target& t, ext_cred_t* cred, void** os, cxiNode_t** node,
                          int64_t* ino) {
    return zeltSlot<zeltMkdirFunc>(ZELT_MKDIR)(t.vfs, t.node, os, node, ino, t.node->osNodeP,
                                               name, mode & 07777, fuse_req_ctx(req)->umask,
                                               cred);
  });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev)
{
  makeIn(req, parent, name, [&](const Target& t, ext_cred_t* cred, void** os, cxiNode_t** node,
                          int64_t* ino) {
    return zeltSlot<zeltMknodFunc>(ZELT_MKNOD)(t.vfs, t.node, os, node, ino, t.node->osNodeP,
                                               name, mode, fuse_req_ctx(req)->umask, rdev, cred);
  });
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name)
{
  makeIn(req, parent, name, [&](const Target& t, ext_cred_t* cred, void** os, cxiNode_t** node,
                          int64_t* ino) {
    return zeltSlot<zeltSymlinkFunc>(ZELT_SYMLINK)(t.vfs, t.node, os, node, ino,
                                                   t.node->osNodeP, name, link, cred);
  });
}

// With fs.protected_hardlinks set, the VFS lets a caller link only a file
// it owns, or a regular file without set-id bits that count which it may
// read and write.
bool hardlinksProtected()
{
  FILE* f = std::fopen("/proc/sys/fs/protected_hardlinks", "r");
  int on = 0;
  if (f != nullptr) {
    on = std::fgetc(f) == '1';
    std::fclose(f);
  }
  return on;
}

int mayLink(void* vfs, cxiNode_t* node, ext_cred_t* cred)
{
  if (cred->uid == 0 || !hardlinksProtected())
    return 0;
  struct stat st;
  int rc = getattrOf(vfs, node, &st);
  if (rc != 0 || st.st_uid == cred->uid)
    return rc;
  bool safe = S_ISREG(st.st_mode) && !(st.st_mode & S_ISUID) &&
              (st.st_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
              zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(vfs, node, CXI_ACCESS_READ | CXI_ACCESS_WRITE,
                                                    0, cred) == 0;
  return safe ? 0 : EPERM;
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName)
{
  Target t, dir;
  if (!target(req, ino, &t, ENOENT) || !target(req, newParent, &dir, ENOENT))
    return;
  RequestScope scope(req);
  uint64_t since = invalidations(t.s), attrsSince = attrInvalidations();
  int rc = mayLink(t.vfs, t.node, scope.cred());
  if (rc == 0)
    rc = mayChangeIn(t.vfs, dir.node, scope.cred());
  // With the directory entry given, the module takes the entry's reference.
  if (rc == 0)
    rc = zeltSlot<zeltLinkFunc>(ZELT_LINK)(t.vfs, t.node, dir.node, dir.node->osNodeP, newName,
                                           scope.cred());
  replyNew(req, t, rc, t.node->osNodeP, t.node,
           NameOf{newParent, dir.node, newName, since, attrsSince});
}

// A node whose last link a change took away: its end deletes the file.
void noteIfUnlinked(void* vfs, cxiNode_t* node)
{
  cxiVattr_t va{};
  if (zeltSlot<zeltGetattrFunc>(ZELT_GETATTR)(vfs, node, &va, 0) == 0 && va.va_nlink == 0)
    cxiNodeUnlinked(node);
}

}  // namespace

// The kernel drops the child's link and attributes itself when the removal
// is answered, so the daemon's update of them is the request's own.  The
// daemon leaves a node whose last link the request took to be ended here,
// also when the answer is a later failure (a data-management event's).
int removeChild(void* vfs, cxiNode_t* dir, const char* name, ext_cred_t* cred, int slot)
{
  void* os = nullptr;
  cxiNode_t* node = nullptr;
  int rc = mayChangeIn(vfs, dir, cred);
  if (rc == 0)
    rc = lookupChild(vfs, dir, name, cred, &os, &node);
  if (rc != 0)
    return rc;
  // The kernel refuses an unlink of a directory itself, but its entry may
  // still show the file that another node has since replaced by one.
  if (slot == ZELT_REMOVE && node->nType == cxiVDIR) {
    cxiPutOSNode(os);
    return EISDIR;
  }
  beginNodeRequest(os);
  rc = zeltSlot<zeltRemoveFunc>(slot)(vfs, node, dir, name, cred);
  noteIfUnlinked(vfs, node);
  endNodeRequest(os, rc == 0);
  cxiPutOSNode(os);
  return rc;
}

namespace {

// Unlink and rmdir: the child is looked up for its node.
void removeName(fuse_req_t req, fuse_ino_t parent, const char* name, int slot)
{
  Target t;
  if (!target(req, parent, &t, ENOENT))
    return;
  RequestScope scope(req);
  int rc = removeChild(t.vfs, t.node, name, scope.cred(), slot);
  fuse_reply_err(req, toLinuxErr(rc, slot == ZELT_REMOVE ? "unlink" : "rmdir", t.node));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
  removeName(req, parent, name, ZELT_REMOVE);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
  removeName(req, parent, name, ZELT_RMDIR);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags)
{
  Target src, dst;
  if (!target(req, parent, &src, ENOENT) || !target(req, newParent, &dst, ENOENT))
    return;
  if (flags != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  RequestScope scope(req);
  void *srcOs = nullptr, *dstOs = nullptr;
  cxiNode_t *srcNode = nullptr, *dstNode = nullptr;
  int rc = mayChangeIn(src.vfs, src.node, scope.cred());
  if (rc == 0)
    rc = mayChangeIn(src.vfs, dst.node, scope.cred());
  if (rc == 0)
    rc = lookupChild(src.vfs, src.node, name, scope.cred(), &srcOs, &srcNode);
  // A directory that moves to another parent has its ".." rewritten.
  if (rc == 0 && parent != newParent && srcNode->nType == cxiVDIR)
    rc = zeltSlot<zeltAccessFunc>(ZELT_ACCESS)(src.vfs, srcNode, CXI_ACCESS_WRITE, 0, scope.cred());
  if (rc == 0) {
    // No target yet is the usual case; any other failure is the rename's.
    int trc = lookupChild(src.vfs, dst.node, newName, scope.cred(), &dstOs, &dstNode);
    if (trc != 0 && toLinuxErr(trc, "rename's target lookup", dst.node) != ENOENT)
      rc = trc;
  }
  if (rc == 0)
    rc = zeltSlot<zeltRenameFunc>(ZELT_RENAME)(src.vfs, srcNode, src.node, name, dstNode,
                                               dst.node, newName, scope.cred());
  // A replaced target may have lost its last link, also when the answer is
  // a later failure (a data-management event's): the daemon leaves its
  // node to be ended here.
  if (dstNode != nullptr && dstNode != srcNode)
    noteIfUnlinked(src.vfs, dstNode);
  fuse_ino_t moved = rc == 0 ? kernelId(src.s, srcOs) : 0;
  if (moved != 0)
    renameName(src.s, parent, name, newParent, newName, moved, srcNode->nType == cxiVDIR);
  if (srcOs != nullptr)
    cxiPutOSNode(srcOs);
  if (dstOs != nullptr)
    cxiPutOSNode(dstOs);
  fuse_reply_err(req, toLinuxErr(rc, "rename", src.node));
}

}  // namespace

void addNodeOperations(fuse_lowlevel_ops* ops)
{
  ops->lookup = opLookup;
  ops->forget = opForget;
  ops->forget_multi = opForgetMulti;
  ops->getattr = opGetattr;
  ops->setattr = opSetattr;
  ops->access = opAccess;
  ops->mkdir = opMkdir;
  ops->mknod = opMknod;
  ops->symlink = opSymlink;
  ops->link = opLink;
  ops->unlink = opUnlink;
  ops->rmdir = opRmdir;
  ops->rename = opRename;
}

}  // namespace host
