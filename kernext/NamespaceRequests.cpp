// The namespace requests: names and snapshot ids are checked before a
// mailbox is taken, the names, ids and credential go into the block, and
// the new file's id, cached file and open instance come back with the
// file's inode lock already handed to this thread by the daemon.
#include "kernext/NamespaceRequests.h"

#include <cstring>

#include "fs/cache/FileRequestParms.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

// The scan stops after MB_NAME_BYTES, so an overlong name costs no more than one field's length. A
// name of 255 bytes passes; one of 256 is refused.
bool nameTooLong(const char* name) { return strnlen(name, MB_NAME_BYTES) > MB_MAX_NAME_LEN; }

// Only after nameTooLong: the name and its zero fit the field.
void putName(char* field, const char* name) { std::memcpy(field, name, std::strlen(name) + 1); }

// A snapId of 0 is the live file system, and anything else counts as a snapshot. An id that stands
// for "no file" may carry snapId -1 and would count as one too, so the callers test directories
// and a link's target, but not the victim or rename file ids.
bool inSnapshot(const FileUID& uid) { return uid.snapId != 0; }

// The flags tell the daemon what to hand back: 1 for the cached file, 2 for the open instance, 3
// for both. Callers derive the two booleans from whether their output pointers are non-null.
int requestFlags(KernelOperation* kop, bool wantOpenFile, bool wantOpenInstance)
{
  int flags = (wantOpenFile ? CR_RETURN_FILE : 0) | (wantOpenInstance ? CR_RETURN_INSTANCE : 0);
  // sgP is tested first because an operation may have no file system bound; the thread's kind is
  // asked for only when the nfsSync option is on.
  if (kop->sgP && kop->sgP->nfsSync && cxiIsNFSThread())
    flags |= CR_NFS_CALLER;
  return flags;
}

// Our file-system record has no SMB share flag: only the caller's kind counts.
int32_t smbOpenMode() { return cxiIsSambaOrLockdThread() ? SMB_REMOVE_MODE : 0; }

// A string with its zero in a request buffer of its length plus 2.
char* copyToBuffer(KernelRequest& req, const char* s, const char* tag, Errno* rcP)
{
  // For "../there" n is 8: 10 bytes are requested and 9 are written, the zero included. The last
  // byte is left as it came.
  size_t n = std::strlen(s);
  char* bufP = static_cast<char*>(req.buffer(int(n + 2), tag, rcP));
  // On null the reason is in *rcP, which the fill functions return so that the request is not
  // sent.
  if (bufP)
    std::memcpy(bufP, s, n + 1);
  return bufP;
}

// Mkdir and symlink take the new file's id and cached file after any
// answer: the daemon leaves them null when it failed.
template <class T>
Errno newFileAnswer(T* p, OpenFile** ofP, FileUID* uidP)
{
  // Either output may be null when the caller does not want it. The outputs are stored before the
  // result is looked at, so a caller must go by the returned code.
  if (uidP)
    *uidP = p->newUID;
  if (ofP)
    *ofP = p->ofP;
  return p->result;
}

}  // namespace

// The length is checked before the snapshot, so an overlong name in a snapshot directory gives
// E_NAMETOOLONG. uidP must point to an id, since it is read for the request and written on
// success; ofP and oiP may be null.
Errno kKVLCreate(KernelOperation* kop, FileUID dir, char* name, int createFlags, ext_cred_t* cred,
                 unsigned mode, unsigned umask, unsigned long long rdev, OpenFile** ofP,
                 OpenInstance** oiP, FileUID* uidP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir))
    return E_PERM;
  // The lambdas capture by reference, which holds because runRequest waits for the reply before
  // this function's locals go away.
  auto fill = [&](KernelRequest& req, MBCreateFileParms* p) {
    p->sgP = kop->sgP;
    p->dirUID = dir;
    putName(p->name, name);
    p->requestFlags = requestFlags(kop, ofP != nullptr, oiP != nullptr);
    p->openFlags = createFlags;
    p->mode = mode;
    p->umask = umask;
    p->rdev = rdev;
    p->kernelTid = cxiGetThreadId();
    p->newUID = *uidP;   // in and out
    // The credential may need a buffer of its own. When none can be had, the error from here
    // becomes the request's result and nothing is sent.
    return req.putCred(cred, &p->cred);
  };
  auto answer = [&](MBCreateFileParms* p) {
    // An error such as 17 leaves before any output is touched, so the caller's id and pointers
    // keep their old values.
    if (p->result)
      return Errno(p->result);
    *uidP = p->newUID;
    if (ofP)
      *ofP = p->ofP;
    if (oiP)
      *oiP = p->oiP;
    return Errno(E_OK);
  };
  return runRequest<MBCreateFileParms>(kop, MBCreateFile, fill, answer);
}

// A directory gets no open instance, hence the fixed false for the second flag. Both outputs may
// be null.
Errno kKVLMkdir(KernelOperation* kop, FileUID parent, char* name, unsigned mode, unsigned umask,
                ext_cred_t* cred, OpenFile** ofP, FileUID* uidP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(parent))
    return E_PERM;
  auto fill = [&](KernelRequest& req, MBMkdirParms* p) {
    p->sgP = kop->sgP;
    p->dirUID = parent;
    putName(p->name, name);
    p->requestFlags = requestFlags(kop, ofP != nullptr, false);
    p->mode = mode;
    p->umask = umask;
    p->kernelTid = cxiGetThreadId();
    return req.putCred(cred, &p->cred);
  };
  return runRequest<MBMkdirParms>(kop, MBMkdir, fill,
                                  [&](MBMkdirParms* p) { return newFileAnswer(p, ofP, uidP); });
}

// The name and the link text share one field of the block when they fit; otherwise the text
// travels in a buffer. In both cases the daemon finds it through linkTextP.
Errno kKVLSymlink(KernelOperation* kop, FileUID dir, char* name, char* target, ext_cred_t* cred,
                  OpenFile** ofP, FileUID* uidP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir))
    return E_PERM;
  auto fill = [&](KernelRequest& req, MBSymlinkParms* p) {
    p->sgP = kop->sgP;
    p->dirUID = dir;
    p->requestFlags = requestFlags(kop, ofP != nullptr, false);
    p->kernelTid = cxiGetThreadId();
    putName(p->nameAndText, name);
    size_t nameBytes = std::strlen(name) + 1;
    size_t targetBytes = std::strlen(target) + 1;
    Errno rc = E_OK;
    // Both lengths include their zeros. With a 512-byte field, a 255-byte name and a 255-byte
    // target take 256 + 256 = 512 and fit; a target one byte longer makes 513 and goes to a
    // buffer.
    if (nameBytes + targetBytes <= sizeof p->nameAndText) {
      p->linkTextP = p->nameAndText + nameBytes;
      std::memcpy(p->linkTextP, target, targetBytes);
    } else if (!(p->linkTextP = copyToBuffer(req, target, "kKVLSymlink target", &rc))) {
      return rc;
    }
    return req.putCred(cred, &p->cred);
  };
  return runRequest<MBSymlinkParms>(kop, MBSymlink, fill,
                                    [&](MBSymlinkParms* p) { return newFileAnswer(p, ofP, uidP); });
}

Errno kKVLLink(KernelOperation* kop, FileUID dir, char* name, FileUID target, ext_cred_t* cred,
               OpenFile** ofP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  // The target is tested as well as the directory, because a new link also changes the target's
  // inode.
  if (inSnapshot(dir) || inSnapshot(target))
    return E_PERM;
  auto fill = [&](KernelRequest& req, MBLinkFileParms* p) {
    p->sgP = kop->sgP;
    p->dirUID = dir;
    putName(p->name, name);
    p->fileUID = target;
    p->requestFlags = requestFlags(kop, ofP != nullptr, false);
    p->kernelTid = cxiGetThreadId();
    return req.putCred(cred, &p->cred);
  };
  auto answer = [&](MBLinkFileParms* p) {
    // The cached file is stored whatever the result is, as for mkdir; there is no new id to take.
    if (ofP)
      *ofP = p->ofP;
    return Errno(p->result);
  };
  return runRequest<MBLinkFileParms>(kop, MBLinkFile, fill, answer);
}

Errno kKVLRmdir(KernelOperation* kop, FileUID parent, char* name, FileUID victim,
                ext_cred_t* cred)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(parent))
    return E_PERM;
  return runRequest<MBRmdirParms>(kop, MBRmdir, [&](KernelRequest& req, MBRmdirParms* p) {
    p->sgP = kop->sgP;
    p->dirUID = parent;
    putName(p->name, name);
    p->victimUID = victim;
    return req.putCred(cred, &p->cred);
  });
}

Errno kKVLRemove(KernelOperation* kop, FileUID dir, char* name, FileUID file, ext_cred_t* cred,
                 unsigned removeFlags)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir))
    return E_PERM;
  return runRequest<MBRemoveFileParms>(kop, MBRemoveFile,
                                       [&](KernelRequest& req, MBRemoveFileParms* p) {
                                         p->sgP = kop->sgP;
                                         p->dirUID = dir;
                                         putName(p->name, name);
                                         p->victimUID = file;
                                         p->noOplockCheck = removeFlags;
                                         // Nonzero removeFlags suppress the SMB mode even for a
                                         // Samba or lockd thread; with zero flags the caller's
                                         // kind decides.
                                         p->smbMode = removeFlags ? 0 : smbOpenMode();
                                         return req.putCred(cred, &p->cred);
                                       });
}

Errno kKVLRename(KernelOperation* kop, FileUID srcDir, char* srcName, FileUID srcFile,
                 FileUID dstDir, char* dstName, FileUID dstFile, ext_cred_t* cred)
{
  if (nameTooLong(srcName) || nameTooLong(dstName))
    return E_NAMETOOLONG;
  // dstFile is not tested: when the target name does not exist, its id may have a nonzero snapId,
  // and the rename must still go out.
  if (inSnapshot(srcDir) || inSnapshot(dstDir))
    return E_PERM;
  return runRequest<MBRenameParms>(kop, MBRename, [&](KernelRequest& req, MBRenameParms* p) {
    p->sgP = kop->sgP;
    p->srcDirUID = srcDir;
    putName(p->srcName, srcName);
    p->srcUID = srcFile;
    p->dstDirUID = dstDir;
    putName(p->dstName, dstName);
    p->dstUID = dstFile;
    p->smbMode = smbOpenMode();
    return req.putCred(cred, &p->cred);
  });
}

// The name goes into a buffer sized to it, so no field length limits it here. name and
// symlinkTarget may be null; attrs is copied and must not be.
Errno kKVLCreateMix(KernelOperation* kop, FileUID dir, char* name, int arg, ext_cred_t* cred,
                    const char* symlinkTarget, zelt_iattr* attrs)
{
  if (inSnapshot(dir))
    return E_PERM;
  auto fill = [&](KernelRequest& req, MBCreateMixParms* p) {
    p->sgP = kop->sgP;
    p->dirUID = dir;
    p->createFlags = arg;
    p->attr = *attrs;
    Errno rc = E_OK;
    // A null string leaves its pointer in the block unwritten, so the daemon's "none" depends on
    // the block being cleared before fill runs.
    if (name && !(p->nameP = copyToBuffer(req, name, "kKVLCreateMix name", &rc)))
      return rc;
    if (symlinkTarget &&
        !(p->linkTextP = copyToBuffer(req, symlinkTarget, "kKVLCreateMix symlink target", &rc)))
      return rc;
    return req.putCred(cred, &p->cred);
  };
  return runRequest<MBCreateMixParms>(kop, MBCreateMix, fill);
}

// The id alone names the file, so there is no name or snapshot check. When waiting, the daemon's
// result is returned; when queued, 0 says only that the request was handed over.
Errno kKVLInodeDelete(KernelOperation* kop, FileUID* file, unsigned async, ext_cred_t* cred,
                      zeltVfsData_t*)
{
  // A one-way request must not leave the daemon a credential buffer that
  // the module frees: a credential too big for the block is sent waiting.
  if (async && credBytes(cred->nGroups) > CRED_INLINE_BYTES)
    async = 0;
  auto fill = [&](KernelRequest& req, MBInodeDeleteParms* p) {
    p->sgP = kop->sgP;
    p->fileUID = *file;
    return req.putCred(cred, &p->cred);
  };
  if (!async)
    return runRequest<MBInodeDeleteParms>(kop, MBInodeDelete, fill);
  KernelRequest req;
  Errno rc = req.take(kop, MBInodeDeleteAsync);
  // The block may be touched only after take has succeeded, and the request is sent only after
  // fill has. An error at either step is returned without queueing anything.
  if (rc == E_OK)
    rc = fill(req, req.parms<MBInodeDeleteParms>());
  return rc ? rc : req.sendOneWay();
}
