// The namespace requests: names and snapshot ids are checked before a
// mailbox is taken, the names, ids and credential go into the block, and
// the new file's id, cached file and open instance come back with the
// file's inode lock already handed to this thread by the daemon.
#include "kernext/NamespaceRequests.h"

#include <cstring>

#include "fs/FileRequestParms.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

bool nameTooLong(const char* name) { return strnlen(name, MB_NAME_BYTES) > MB_MAX_NAME_LEN; }

// Only after nameTooLong: the name and its zero fit the field.
void putName(char* field, const char* name) { std::memcpy(field, name, std::strlen(name) + 1); }

bool inSnapshot(const FileUID& uid) { return uid.snapId != 0; }

int requestFlags(KernelOperation* kop, bool wantOpenFile, bool wantOpenInstance)
{
  int flags = (wantOpenFile ? NS_WANT_OPENFILE : 0) | (wantOpenInstance ? NS_WANT_OPENINSTANCE : 0);
  if (kop->sgP && kop->sgP->nfsSync && cxiIsNFSThread())
    flags |= NS_NFS_SYNC;
  return flags;
}

// Our file-system record has no SMB share flag: only the caller's kind counts.
int32_t smbOpenMode() { return cxiIsSambaOrLockdThread() ? SMB_REMOVE_MODE : 0; }

// Takes the mailbox, clears the block and packs the credential.
template <class T>
Errno begin(KernelRequest& req, KernelOperation* kop, MailboxMsgType type, ext_cred_t* cred,
            T** pP)
{
  Errno rc = req.take(kop, type);
  if (rc)
    return rc;
  *pP = req.parms<T>();
  return req.putCred(cred, &(*pP)->cred);
}

// A string with its zero in a request buffer of its length plus 2.
char* copyToBuffer(KernelRequest& req, const char* s, const char* tag, Errno* rcP)
{
  size_t n = std::strlen(s);
  char* bufP = static_cast<char*>(req.buffer(int(n + 2), tag, rcP));
  if (bufP)
    std::memcpy(bufP, s, n + 1);
  return bufP;
}

}  // namespace

Errno kKVLCreate(KernelOperation* kop, FileUID dir, char* name, int createFlags, ext_cred_t* cred,
                 unsigned mode, unsigned umask, unsigned long long rdev, OpenFile** ofP,
                 OpenInstance** oiP, FileUID* uidP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir))
    return E_PERM;
  KernelRequest req;
  MBCreateFileParms* p;
  Errno rc = begin(req, kop, MBCreateFile, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->dirUID = dir;
  putName(p->name, name);
  p->requestFlags = requestFlags(kop, ofP != nullptr, oiP != nullptr);
  p->createFlags = createFlags;
  p->mode = mode;
  p->umask = umask;
  p->rdev = rdev;
  p->kernelTid = cxiGetThreadId();
  p->fileUID = *uidP;
  rc = req.send();
  if (rc == E_OK)
    rc = p->result;
  if (rc)
    return rc;
  *uidP = p->fileUID;
  if (ofP)
    *ofP = p->ofP;
  if (oiP)
    *oiP = p->oiP;
  return E_OK;
}

Errno kKVLMkdir(KernelOperation* kop, FileUID parent, char* name, unsigned mode, unsigned umask,
                ext_cred_t* cred, OpenFile** ofP, FileUID* uidP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(parent))
    return E_PERM;
  KernelRequest req;
  MBMkdirParms* p;
  Errno rc = begin(req, kop, MBMkdir, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->parentUID = parent;
  putName(p->name, name);
  p->requestFlags = requestFlags(kop, ofP != nullptr, false);
  p->mode = mode;
  p->umask = umask;
  p->kernelTid = cxiGetThreadId();
  rc = req.send();
  if (rc)
    return rc;
  if (uidP)
    *uidP = p->newUID;
  if (ofP)
    *ofP = p->ofP;
  return p->result;
}

Errno kKVLSymlink(KernelOperation* kop, FileUID dir, char* name, char* target, ext_cred_t* cred,
                  OpenFile** ofP, FileUID* uidP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir))
    return E_PERM;
  KernelRequest req;
  MBSymlinkParms* p;
  Errno rc = begin(req, kop, MBSymlink, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->dirUID = dir;
  p->requestFlags = requestFlags(kop, ofP != nullptr, false);
  p->kernelTid = cxiGetThreadId();
  putName(p->text, name);
  size_t nameBytes = std::strlen(name) + 1;
  size_t targetBytes = std::strlen(target) + 1;
  if (nameBytes + targetBytes <= sizeof p->text) {
    p->targetP = p->text + nameBytes;
    std::memcpy(p->targetP, target, targetBytes);
  } else {
    p->targetP = copyToBuffer(req, target, "kKVLSymlink target", &rc);
    if (!p->targetP)
      return rc;
  }
  rc = req.send();
  if (rc)
    return rc;
  if (uidP)
    *uidP = p->newUID;
  if (ofP)
    *ofP = p->ofP;
  return p->result;
}

Errno kKVLLink(KernelOperation* kop, FileUID dir, char* name, FileUID target, ext_cred_t* cred,
               OpenFile** ofP)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir) || inSnapshot(target))
    return E_PERM;
  KernelRequest req;
  MBLinkFileParms* p;
  Errno rc = begin(req, kop, MBLinkFile, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->dirUID = dir;
  putName(p->name, name);
  p->targetUID = target;
  p->requestFlags = requestFlags(kop, ofP != nullptr, false);
  p->kernelTid = cxiGetThreadId();
  rc = req.send();
  if (rc)
    return rc;
  if (ofP)
    *ofP = p->ofP;
  return p->result;
}

Errno kKVLRmdir(KernelOperation* kop, FileUID parent, char* name, FileUID victim,
                ext_cred_t* cred)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(parent))
    return E_PERM;
  KernelRequest req;
  MBRmdirParms* p;
  Errno rc = begin(req, kop, MBRmdir, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->parentUID = parent;
  putName(p->name, name);
  p->victimUID = victim;
  rc = req.send();
  return rc ? rc : p->result;
}

Errno kKVLRemove(KernelOperation* kop, FileUID dir, char* name, FileUID file, ext_cred_t* cred,
                 unsigned removeFlags)
{
  if (nameTooLong(name))
    return E_NAMETOOLONG;
  if (inSnapshot(dir))
    return E_PERM;
  KernelRequest req;
  MBRemoveFileParms* p;
  Errno rc = begin(req, kop, MBRemoveFile, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->dirUID = dir;
  putName(p->name, name);
  p->fileUID = file;
  p->removeFlags = int32_t(removeFlags);
  p->smbMode = removeFlags ? 0 : smbOpenMode();
  rc = req.send();
  return rc ? rc : p->result;
}

Errno kKVLRename(KernelOperation* kop, FileUID srcDir, char* srcName, FileUID srcFile,
                 FileUID dstDir, char* dstName, FileUID dstFile, ext_cred_t* cred)
{
  if (nameTooLong(srcName) || nameTooLong(dstName))
    return E_NAMETOOLONG;
  if (inSnapshot(srcDir) || inSnapshot(dstDir))
    return E_PERM;
  KernelRequest req;
  MBRenameParms* p;
  Errno rc = begin(req, kop, MBRename, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->srcDirUID = srcDir;
  putName(p->srcName, srcName);
  p->srcFileUID = srcFile;
  p->dstDirUID = dstDir;
  putName(p->dstName, dstName);
  p->dstFileUID = dstFile;
  p->smbMode = smbOpenMode();
  rc = req.send();
  return rc ? rc : p->result;
}

Errno kKVLCreateMix(KernelOperation* kop, FileUID dir, char* name, int arg, ext_cred_t* cred,
                    const char* symlinkTarget, zelt_iattr* attrs)
{
  if (inSnapshot(dir))
    return E_PERM;
  KernelRequest req;
  MBCreateMixParms* p;
  Errno rc = begin(req, kop, MBCreateMix, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->dirUID = dir;
  p->arg = arg;
  p->attrs = *attrs;
  if (name && !(p->nameP = copyToBuffer(req, name, "kKVLCreateMix name", &rc)))
    return rc;
  if (symlinkTarget &&
      !(p->symlinkTargetP = copyToBuffer(req, symlinkTarget, "kKVLCreateMix symlink target", &rc)))
    return rc;
  rc = req.send();
  return rc ? rc : p->result;
}

Errno kKVLInodeDelete(KernelOperation* kop, FileUID* file, unsigned async, ext_cred_t* cred,
                      zeltVfsData_t*)
{
  // A one-way request must not leave the daemon a credential buffer that
  // the module frees: a credential too big for the block is sent waiting.
  if (async && credBytes(cred->nGroups) > CRED_INLINE_BYTES)
    async = 0;
  KernelRequest req;
  MBInodeDeleteParms* p;
  Errno rc = begin(req, kop, async ? MBInodeDeleteAsync : MBInodeDeleteSync, cred, &p);
  if (rc)
    return rc;
  p->sgP = kop->sgP;
  p->fileUID = *file;
  if (async)
    return req.sendOneWay();
  rc = req.send();
  return rc ? rc : p->result;
}
