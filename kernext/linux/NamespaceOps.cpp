// The namespace changes of the module (see NamespaceOps.h): each checks its
// names, begins a changing operation, raises the pre-event, sends one
// request, raises the no-space and post-events, binds a new object and
// gives back the inode lock that the daemon handed over.
#include "kernext/linux/NamespaceOps.h"

#include <cstring>
#include <iterator>

#include "classes/basic/ErrnoMap.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelOperation.h"
#include "kernext/MountCatalog.h"
#include "kernext/NamespaceRequests.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// The limit counts bytes, not characters, and a name of exactly MAX_NAME_LEN bytes still passes.
bool tooLong(const char* name) { return std::strlen(name) > MAX_NAME_LEN; }
bool isDot(const char* name) { return std::strcmp(name, ".") == 0; }
bool isDotDot(const char* name) { return std::strcmp(name, "..") == 0; }
// The requests read the names and never change them.
char* req(const char* s) { return const_cast<char*>(s); }

// A changing operation on a usable mount, with the stripe group held.
Errno beginChange(KernelOperation* kop, zeltVfsData_t* vfs, bool declarePages)
{
  // The mount's use count and state are settled by kBegin, so this must succeed before any event
  // or request. Of the callers here, removeName alone passes declarePages as true; createInternal
  // asserts that its operation has no pages.
  Errno rc = kop->kBegin(vfs, KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS, declarePages ? 1 : -1, 1);
  if (rc == E_OK)
    ASSERT_TEXT(kop->sgP != nullptr, "dmSgP != __null");
  return rc;
}

// A namespace event, when enabled; the abort rule applies to its answer.
Errno namespaceEvent(KernelOperation* kop, zeltVfsData_t* vfs, int ev, zeltNode_t* first,
                     zeltNode_t* second, const char* name1, const char* name2, unsigned mode,
                     int opResult, unsigned* outModeP = nullptr, int ino = -1, int gen = -1)
{
  // A disabled event counts as success, so callers raise their events unconditionally and a mount
  // without data management goes straight on to its request.
  if (!dmEventEnabled(kop, ev))
    return E_OK;
  int appErr = 0;
  Errno rc = dmGenerateNamespaceEvent(ev, kop, 0, vfs, first, second, name1, name2, mode, &appErr,
                                      opResult, nullptr, outModeP, ino, gen);
  // An abort becomes the application's own code where dmAbortError accepts it. Other results pass
  // through unchanged, and any nonzero one stops the caller when this was a pre-event.
  return rc == E_DM_ABORTED ? dmAbortError(appErr) : rc;
}

// A request that may allocate failed for want of space: the no-space event,
// whose abort gives the application's code; otherwise the request's error.
Errno afterNoSpace(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* dirNode, Errno rc)
{
  // The code is mapped before it is compared, so a no-space error counts in either numbering.
  // Success also returns here, which lets callers pass each request's result through without
  // testing it first.
  if (PelorToOruErrno(rc) != E_NOSPC || !dmEventEnabled(kop, DM_EV_NOSPACE))
    return rc;
  int appErr = 0;
  // The application's code replaces the error only when it is nonzero and the mapping leaves it
  // unchanged. With any other answer to the event the caller still gets the original no-space
  // error.
  if (dmGenerateNospaceEvent(kop, vfs, dirNode, 0, &appErr) == E_DM_ABORTED && appErr != 0 &&
      PelorToOruErrno(appErr) == appErr)
    return Errno(appErr);
  return rc;
}

// The new object's node and OS inode, attached to the directory entry.
Errno bindNew(KernelOperation* kop, zeltVfsData_t* vfs, FileUID uid, OpenFile* of,
              void* dentryP, void** osNodePP, zeltNode_t** nodePP)
{
  // The attributes are read from the open file's metadata, so the request must have set it. Both
  // callers bind before they give back the handed-over inode lock.
  cxiVattr_t va;
  fileMetadataStat(&of->metadata, of, &va);
  Errno rc = zeltNode_t::findOrCreateLinux(kop, vfs, uid, of, &va, osNodePP, nodePP);
  // The directory entry is attached last, once an OS inode exists for it. Without an entry the
  // node is still found or created.
  if (rc == E_OK && dentryP != nullptr)
    cxiAddOSNode(dentryP, *osNodePP);
  return rc;
}

// Null means that the request handed no open file over, so there is no lock to give back. A caller
// starts with a null pointer for this reason.
void releaseHandedLock(OpenFile* of)
{
  if (of != nullptr)
    of->inodeLk.unlock_vfs(of, LockModes::ro);
}

int genOf(const FileUID& uid) { return (int)uid.gen.value(); }

// Mkdir and symlink: the daemon's request, then the binding of the new
// object when the caller asked for it.
template <class Request>
Errno makeObject(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* dirNode, int preEv,
                 const char* name, const char* name2, unsigned mode, void* dentryP,
                 void** osNodePP, zeltNode_t** nodePP, int64_t* inoP, Request request)
{
  // An error from the pre-event ends the operation before the daemon is asked, so nothing has been
  // made and no post-event follows.
  Errno rc = namespaceEvent(kop, vfs, preEv, dirNode, nullptr, name, name2, mode, 0);
  if (rc != E_OK)
    return rc;
  OpenFile* of = nullptr;
  FileUID uid{-1, GenNum(~0u), 0};
  // The no-space event comes between the request and the post-event, so the post-event reports the
  // code that the application may have put in place of the original error.
  rc = afterNoSpace(kop, vfs, dirNode, request(&of, &uid));
  bool ok = rc == E_OK;
  // The number of the post-event is taken as one above that of its pre-event, so a new caller must
  // pass an event for which this holds. It is raised for a failed request too, with the error as
  // its result and -1 for both inode number and generation.
  Errno post = namespaceEvent(kop, vfs, preEv + 1, dirNode, nullptr, name, name2, mode, rc,
                              nullptr, ok ? uid.inodeNum : -1, ok ? genOf(uid) : -1);
  if (rc == E_OK)
    rc = post;
  // A post-event error skips the binding although the daemon has made the object. A caller that
  // passes no osNodePP gets no binding and no inode number.
  if (rc == E_OK && osNodePP != nullptr) {
    ASSERT_TEXT(nodePP != nullptr, "gnPP != __null");
    ASSERT_TEXT(inoP != nullptr, "iNumP != __null");
    rc = bindNew(kop, vfs, uid, of, dentryP, osNodePP, nodePP);
    if (rc == E_OK)
      *inoP = uid.inodeNum;
  }
  // Reached after success, a failed request, a refused post-event or a failed binding, so the lock
  // is given back on each of these paths.
  releaseHandedLock(of);
  return rc;
}

}  // namespace

// The event number indexes the table unchecked and must lie within it. All four conditions must
// hold; clearing dmEventsAllowed silences the events of one operation without touching the others.
bool dmEventEnabled(KernelOperation* kop, int ev)
{
  return masterSupportedEvents[ev] != 0 && kop->dmEventsAllowed && kop->sgP != nullptr &&
         kop->sgP->dmapiEnabled;
}

// A code is accepted when it is nonzero and maps to itself. Zero, or a code that the mapping would
// change, gives E_DM_ABORTED instead.
Errno dmAbortError(int appErr)
{
  return appErr != 0 && PelorToOruErrno(appErr) == appErr ? Errno(appErr) : E_DM_ABORTED;
}

void getMountVersion(zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vinfoP)
{
  // One version counter per snapshot index; the active file system's is 0.
  int n = int(std::size(vfs->mountVersions));
  // With n counters, snapshot n + 1 uses slot 1, the same as snapshot 1, and snapshot n wraps to
  // slot 0. The slot is stored beside the version because the version means nothing without it.
  int index = node->fileId.snapId > 0 ? node->fileId.snapId % n : 0;
  vinfoP->openMountIndex = index;
  vinfoP->openMountVersion = vfs->mountVersions[index];
}

int zeltMkdir(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
              int64_t* inoP, void* dentryP, const char* name, unsigned mode, unsigned umask,
              ext_cred_t* cred)
{
  if (tooLong(name))
    return PelorToOruErrno(E_NAMETOOLONG);
  // Both names exist in every directory, so they are refused here before an operation is begun or
  // an event raised.
  if (isDot(name) || isDotDot(name))
    return PelorToOruErrno(E_EXIST);
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, false);
  if (rc != E_OK)
    return tracedErrno(rc, "mkdir", dirNode);
  // 0x4000 is the directory type bit. For mode 0777 and umask 022 the daemon gets 040777 with the
  // umask apart, while the events see the masked 040755.
  unsigned dirMode = mode | 0x4000;
  rc = makeObject(&kop, vfs, dirNode, DM_EV_CREATE, name, nullptr, dirMode & ~umask, dentryP,
                  osNodePP, nodePP, inoP, [&](OpenFile** ofP, FileUID* uidP) {
                    return kKVLMkdir(&kop, dirNode->fileId, req(name), dirMode, umask, cred, ofP,
                                     uidP);
                  });
  return tracedErrno(rc, "mkdir", dirNode);
}

int zeltSymlink(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
                int64_t* inoP, void* dentryP, const char* name, const char* target,
                ext_cred_t* cred)
{
  // The target has its own, separate limit; either length being exceeded gives the same error.
  if (tooLong(name) || std::strlen(target) > MAX_LINK_TARGET)
    return PelorToOruErrno(E_NAMETOOLONG);
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, false);
  if (rc != E_OK)
    return tracedErrno(rc, "symlink", dirNode);
  // The target travels as the second name of both events, and their mode is 0.
  rc = makeObject(&kop, vfs, dirNode, DM_EV_SYMLINK, name, target, 0, dentryP, osNodePP, nodePP,
                  inoP, [&](OpenFile** ofP, FileUID* uidP) {
                    return kKVLSymlink(&kop, dirNode->fileId, req(name), req(target), cred, ofP,
                                       uidP);
                  });
  return tracedErrno(rc, "symlink", dirNode);
}

// Shared by zeltCreate and zeltMknod, which must have begun the operation and checked the name's
// length. A null vinfoPP means that the object is made without being opened. The uid goes in as
// the caller's proposal and comes back as the new object's identity.
int createInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* dirNode,
                   void** osNodePP, zeltNode_t** nodePP, FileUID* uidP, int openFlags,
                   void* dentryP, const char* name, unsigned mode, unsigned umask,
                   KARVVInfo** vinfoPP, ext_cred_t* cred, uint64_t rdev)
{
  if (vinfoPP != nullptr)
    *vinfoPP = nullptr;
  // A mode without type bits means a regular file: 0644 becomes 0100644. A mode that already has a
  // type, as for a device, is kept.
  if ((mode & 0xF000) == 0)
    mode |= 0x8000;
  if (isDot(name) || isDotDot(name))
    return PelorToOruErrno(E_EXIST);
  if (dirNode->nType != cxiVDIR)
    return PelorToOruErrno(E_NOTDIR);
  Errno rc = namespaceEvent(kop, vfs, DM_EV_CREATE, dirNode, nullptr, name, nullptr,
                            mode & ~umask, 0);
  if (rc != E_OK)
    return tracedErrno(rc, "create", dirNode);
  ASSERT_TEXT(kop->nPages == 0, "kopP->getNPages() == 0");
  OpenFile* of = nullptr;
  OpenInstance* oi = nullptr;
  // An open instance is requested only when the caller wants the file opened.
  rc = kKVLCreate(kop, dirNode->fileId, req(name), openFlags, cred, mode, umask, rdev, &of,
                  vinfoPP != nullptr ? &oi : nullptr, uidP);
  rc = afterNoSpace(kop, vfs, dirNode, rc);
  bool ok = rc == E_OK;
  Errno post = namespaceEvent(kop, vfs, DM_EV_POSTCREATE, dirNode, nullptr, name, nullptr,
                              mode & ~umask, rc, nullptr, ok ? uidP->inodeNum : -1,
                              ok ? genOf(*uidP) : -1);
  if (rc == E_OK)
    rc = post;
  if (rc == E_OK) {
    rc = bindNew(kop, vfs, *uidP, of, dentryP, osNodePP, nodePP);
    kop->resetPageUsage();
  }
  // This tests the request's own result, not rc: a post-event or the binding may have failed
  // since, and the lock handed over by the successful request must still go back.
  if (ok)
    releaseHandedLock(of);
  // Reached only with the node bound, since the version and the open count need it. Without an
  // open instance the call still succeeds and *vinfoPP stays null.
  if (rc == E_OK && vinfoPP != nullptr && oi != nullptr) {
    auto* vi = static_cast<KARVVInfo*>(oi->vinfoP);
    ASSERT_TEXT(vi->oiP == oi, "oiP->vinfoP->oiP == oiP");
    getMountVersion(vfs, *nodePP, vi);
    vi->viInUse = 1;
    *vinfoPP = vi;
    // Atomic, since other threads may open or close the same node at this moment.
    __atomic_add_fetch(&(*nodePP)->openCount, 1, __ATOMIC_SEQ_CST);
  }
  // A failure from the request onwards leaves no half-filled result. The earlier returns skip this
  // block, so callers clear the node pointers beforehand.
  if (rc != E_OK) {
    *osNodePP = nullptr;
    *nodePP = nullptr;
    uidP->inodeNum = -1;
  }
  return tracedErrno(rc, "create", dirNode);
}

int zeltCreate(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
               int64_t* inoP, uint32_t gen, int openFlags, void* dentryP, const char* name,
               unsigned mode, unsigned umask, KARVVInfo** vinfoPP, ext_cred_t* cred)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  if (vinfoPP != nullptr)
    *vinfoPP = nullptr;
  // The daemon checks the name too; the kernel refuses it before any event.
  if (tooLong(name)) {
    *inoP = -1;
    return PelorToOruErrno(E_NAMETOOLONG);
  }
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, false);
  if (rc != E_OK) {
    *inoP = -1;
    return tracedErrno(rc, "create", dirNode);
  }
  // *inoP is both input and output: its value on entry, cut to 32 bits, and gen form the proposed
  // identity, and on return it holds the new inode number or -1.
  FileUID uid{(int32_t)*inoP, GenNum(gen), 0};
  int r = createInternal(&kop, vfs, dirNode, osNodePP, nodePP, &uid, openFlags, dentryP, name,
                         mode, umask, vinfoPP, cred, 0);
  *inoP = r == 0 ? uid.inodeNum : -1;
  return r;
}

int zeltMknod(zeltVfsData_t* vfs, zeltNode_t* dirNode, void** osNodePP, zeltNode_t** nodePP,
              int64_t* inoP, void* dentryP, const char* name, unsigned mode, unsigned umask,
              uint64_t rdev, ext_cred_t* cred)
{
  ASSERT_TEXT(osNodePP != nullptr, "vPP != __null");
  ASSERT_TEXT(nodePP != nullptr, "cnPP != __null");
  *osNodePP = nullptr;
  *nodePP = nullptr;
  *inoP = -1;
  if (tooLong(name))
    return PelorToOruErrno(E_NAMETOOLONG);
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, false);
  if (rc != E_OK)
    return tracedErrno(rc, "mknod", dirNode);
  FileUID uid{-1, GenNum(~0u), 0};
  // The null vinfoPP makes this a creation without an open, and rdev reaches the daemon unchanged.
  int r = createInternal(&kop, vfs, dirNode, osNodePP, nodePP, &uid, MKNOD_OPEN_FLAGS, dentryP,
                         name, mode, umask, nullptr, cred, rdev);
  if (r == 0) {
    // From here dmEventEnabled answers false for this operation, so its end raises no further
    // event through that test.
    kop.dmEventsAllowed = 0;
    *inoP = uid.inodeNum;
  }
  return r;
}

int zeltLink(zeltVfsData_t* vfs, zeltNode_t* fileNode, zeltNode_t* dirNode, void* dentryP,
             const char* name, ext_cred_t* cred)
{
  if (tooLong(name))
    return PelorToOruErrno(E_NAMETOOLONG);
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, false);
  if (rc != E_OK)
    return tracedErrno(rc, "link", fileNode);
  rc = namespaceEvent(&kop, vfs, DM_EV_LINK, dirNode, fileNode, name, nullptr, 0, 0);
  if (rc != E_OK)
    return tracedErrno(rc, "link", fileNode);
  OpenFile* of = nullptr;
  rc = kKVLLink(&kop, dirNode->fileId, req(name), fileNode->fileId, cred, &of);
  // The entry takes a reference of its own on the file's existing inode, before it is attached.
  // The request must have set the open file, whose flag is set atomically so that concurrent
  // changes to its other bits are kept.
  if (rc == E_OK && dentryP != nullptr) {
    __atomic_or_fetch(&of->cacheObjFlags, cofVfsReference, __ATOMIC_SEQ_CST);
    cxiRefOSNode(nullptr, fileNode, fileNode->osNodeP, 1);
    cxiAddOSNode(dentryP, fileNode->osNodeP);
  }
  rc = afterNoSpace(&kop, vfs, dirNode, rc);
  Errno post = namespaceEvent(&kop, vfs, DM_EV_POSTLINK, dirNode, fileNode, name, nullptr, 0, rc);
  if (rc == E_OK)
    rc = post;
  releaseHandedLock(of);
  return tracedErrno(rc, "link", fileNode);
}

namespace {

// Remove and rmdir once their names are checked: the remove events around
// the request, the mount's pages declared.
template <class Request>
Errno removeName(zeltVfsData_t* vfs, zeltNode_t* node, zeltNode_t* dirNode, const char* name,
                 Request request)
{
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, true);
  if (rc != E_OK)
    return rc;
  // The pre-event fills in the object's mode and the post-event passes it on, as the object may be
  // gone by then. It stays 0 when the pre-event is disabled.
  unsigned mode = 0;
  rc = namespaceEvent(&kop, vfs, DM_EV_REMOVE, dirNode, node, name, nullptr, 0, 0, &mode);
  if (rc != E_OK)
    return rc;
  rc = request(&kop);
  Errno post = namespaceEvent(&kop, vfs, DM_EV_POSTREMOVE, dirNode, nullptr, name, nullptr, mode,
                              rc);
  // The request's error wins over that of the post-event, which counts only after a successful
  // removal.
  return rc == E_OK ? post : rc;
}

}  // namespace

int zeltRemove(zeltVfsData_t* vfs, zeltNode_t* fileNode, zeltNode_t* dirNode, const char* name,
               ext_cred_t* cred)
{
  if (tooLong(name))
    return PelorToOruErrno(E_NAMETOOLONG);
  Errno rc = removeName(vfs, fileNode, dirNode, name, [&](KernelOperation* kop) {
    return RemoveFile(kop, vfs, fileNode, dirNode, req(name), cred);
  });
  return tracedErrno(rc, "remove", dirNode);
}

int zeltRmdir(zeltVfsData_t* vfs, zeltNode_t* node, zeltNode_t* parentNode, const char* name,
              ext_cred_t* cred)
{
  if (tooLong(name))
    return PelorToOruErrno(E_NAMETOOLONG);
  // The two special names give different errors here, while zeltMkdir answers E_EXIST for both.
  if (isDot(name))
    return PelorToOruErrno(E_INVAL);
  if (isDotDot(name))
    return PelorToOruErrno(E_EXIST);
  Errno rc = removeName(vfs, node, parentNode, name, [&](KernelOperation* kop) {
    return kKVLRmdir(kop, parentNode->fileId, req(name), node->fileId, cred);
  });
  return tracedErrno(rc, "rmdir", parentNode);
}

int zeltRename(zeltVfsData_t* vfs, zeltNode_t* srcNode, zeltNode_t* srcDirNode,
               const char* srcName, zeltNode_t* targetNode, zeltNode_t* targetDirNode,
               const char* targetName, ext_cred_t* cred)
{
  // Both names are checked here as for every other change.
  if (tooLong(srcName) || tooLong(targetName))
    return PelorToOruErrno(E_NAMETOOLONG);
  KernelOperation kop;
  Errno rc = beginChange(&kop, vfs, false);
  if (rc != E_OK)
    return tracedErrno(rc, "rename", srcNode);
  // The events name the two directories and the two names, not the nodes being moved or replaced.
  rc = namespaceEvent(&kop, vfs, DM_EV_RENAME, srcDirNode, targetDirNode, srcName, targetName, 0,
                      0);
  if (rc != E_OK)
    return tracedErrno(rc, "rename", srcNode);
  rc = RenameFile(&kop, srcNode, srcDirNode, req(srcName), targetNode, targetDirNode,
                  req(targetName), cred);
  // The no-space event names the source directory, even when the target directory is another one.
  rc = afterNoSpace(&kop, vfs, srcDirNode, rc);
  Errno post = namespaceEvent(&kop, vfs, DM_EV_POSTRENAME, srcDirNode, targetDirNode, srcName,
                              targetName, 0, rc);
  return tracedErrno(rc == E_OK ? post : rc, "rename", srcNode);
}
