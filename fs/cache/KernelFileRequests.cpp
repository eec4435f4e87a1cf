// The handlers of the kernel's file requests that create, open, close,
// delete and name files, and those that set a file's attributes, owner,
// ACL and extended attributes.  Each checks its block, sets the thread's
// quota flags and calls the operation that owns the request.
#include <cstring>

#include "fs/cache/FileCache.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"

namespace {

// A credential that passes its check sets the thread's quota flags.
Errno takeCred(const MBCredArea& cred)
{
  Errno err = checkBlockCred(cred);
  // The flags are derived from credP only after the check has passed; on failure the thread's
  // flags stay as they were.
  if (err == E_OK)
    setThreadQuotaFlags(superuserBits(cred.credP));
  return err;
}

// The new file's inode lock, held xw by this thread, becomes the waiting
// kernel thread's ro hold.
void lockHandOff(OpenFile* ofP, int kernelTid)
{
  // Null when the operation failed or the kernel did not ask for the file, so callers need not
  // test for it.
  if (ofP == nullptr)
    return;
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  // The file's mutex is held across the transfer, which changes the owner of the hold from this
  // thread to kernelTid.
  ofP->inodeLk.xfer_lock_to_vfs(ofP, LkObj::xw, LkObj::ro, kernelTid);
  ofP->mutex.release();
}

// The file of a new open instance locked ro for the kernel thread, as a
// create that returns the file hands it; the instance is closed again when
// the lock cannot be had.
Errno lockInstanceFileForKernel(OpenInstance*& oiP, int kernelTid, OpenFile** ofPP)
{
  OpenFile* ofP = oiP->ofP;
  int got = LkObj::nl;
  Errno e = ofP->mutex.kAcquire();
  if (e == E_OK) {
    // The lock call reports the mode it obtained in got, and the transfer starts from that mode
    // rather than assuming ro.
    e = ofP->inodeLk.lock_pelor_m(ofP, LkObj::ro, &got, 0, 0);
    if (e == E_OK)
      ofP->inodeLk.xfer_lock_to_vfs(ofP, got, LkObj::ro, kernelTid);
    ofP->mutex.release();
  }
  // Covers a failed mutex and a failed lock alike. oiP is a reference, so clearing it also clears
  // the caller's pointer and the closed instance is never returned to the kernel.
  if (e != E_OK) {
    (void)KVLClose(oiP, 0);
    oiP = nullptr;
    return e;
  }
  *ofPP = ofP;
  return E_OK;
}

void fileCleanerHandOff(KernelMailbox* mbP)
{
  // Without a file hash table there is nothing to clean and the mailbox is left alone.
  if (FileHashTab* tabP = fileHashTab())
    tabP->becomeFileCleaner(mbP);
}

// Opens and deletes by UID report a closed file system as a missing file; other codes pass
// unchanged.
Errno closedAsMissing(Errno err) { return err == E_FS_CLOSED ? Errno(E_NOENT) : err; }

}  // namespace

void HandleMBOpenFile(KernelMailbox* mbP)
{
  MBOpenFileParms* p = mbP->parms<MBOpenFileParms>();
  // Cleared before the first check, so a refused request cannot leave an old pointer in the block.
  p->oiP = nullptr;
  if (requestRefused(READY_ONE, &p->result))
    return;
  if ((p->result = takeCred(p->cred)) != E_OK)
    return;
  OpenInstance* oiP = nullptr;
  Errno err = KVLOpen(p->sgP, &p->fileUID, p->openFlags, KVL_Open_Mode(p->openKind), p->cred.credP, p->kernelP,
                      &oiP, threadContext() > CTX_DATA_MANAGEMENT_ABOVE, 0, 0);
  p->result = closedAsMissing(err);
  // The instance is returned only with E_OK, tested on the untranslated code.
  p->oiP = err == E_OK ? oiP : nullptr;
  // The answer is complete in the block before the mailbox is passed on, so keep this call last.
  fileCleanerHandOff(mbP);
}

void HandleMBInodeDelete(KernelMailbox* mbP)
{
  MBInodeDeleteParms* p = mbP->parms<MBInodeDeleteParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  if ((p->result = takeCred(p->cred)) != E_OK)
    return;
  // Uses the same translation as the open: E_FS_CLOSED reaches the kernel as E_NOENT.
  p->result = closedAsMissing(KVLInodeDelete(p->sgP, &p->fileUID, 1, OpenOrdinary, p->cred.credP));
}

void HandleMBCloseFile(KernelMailbox* mbP)
{
  MBCloseFileParms* p = mbP->parms<MBCloseFileParms>();
  // Closing skips the readiness and credential checks that the other handlers make; only a null
  // instance is refused, with E_INVAL.
  p->result = p->oiP ? KVLClose(p->oiP, p->closeFlags) : Errno(E_INVAL);
}

void HandleMBCreateFile(KernelMailbox* mbP)
{
  MBCreateFileParms* p = mbP->parms<MBCreateFileParms>();
  p->ofP = nullptr;
  p->oiP = nullptr;
  // On refusal nameRequestAccepted has already stored the reason in result, so the handler just
  // returns and the quota flags stay untouched.
  if (!nameRequestAccepted(READY_ONE, p->name, p->cred, &p->result))
    return;
  setThreadQuotaFlags(superuserBits(p->cred.credP));
  OpenFile* ofP = nullptr;
  OpenInstance* oiP = nullptr;
  int rf = p->requestFlags;
  // The create returns either the locked file or an open instance; a kernel
  // that asks for both gets the instance's file, locked again for it.
  bool both = (rf & CR_RETURN_FILE) && (rf & CR_RETURN_INSTANCE);
  // When both are wanted, the create is asked for the instance alone and gets a null file pointer;
  // the file is taken from the instance afterwards.
  p->result = KVLCreate(p->sgP, p->dirUID, p->name, p->openFlags, p->cred.credP, 1, p->mode,
                        p->umask, p->rdev, &p->newUID,
                        (rf & CR_RETURN_FILE) && !both ? &ofP : nullptr,
                        (rf & CR_RETURN_INSTANCE) ? &oiP : nullptr, rf, 0, nullptr);
  // With both flags the helper locks the instance's file, and its error replaces the create's
  // E_OK. In the other cases ofP is the locked file or null, and the hand-off ignores null.
  if (p->result == E_OK && both)
    p->result = lockInstanceFileForKernel(oiP, p->kernelTid, &ofP);
  else
    lockHandOff(ofP, p->kernelTid);
  p->ofP = ofP;
  // Null here if the helper had to close the instance, so result, ofP and oiP agree.
  p->oiP = oiP;
  fileCleanerHandOff(mbP);
}

void HandleMBCreateMix(KernelMailbox* mbP)
{
  MBCreateMixParms* p = mbP->parms<MBCreateMixParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  // The name is checked only when there is one, and the first failing step leaves its own code in
  // result. Credentials come last, so a bad name changes no quota flags.
  if ((p->nameP && (p->result = checkBlockName(p->nameP, MB_NAME_BYTES)) != E_OK) ||
      (p->result = takeCred(p->cred)) != E_OK)
    return;
  // The presence of a name picks the operation: with one, a directory entry is made from attr;
  // without one, an inode, with the optional link text.
  if (p->nameP)
    p->result = KVLCreateDirEntry(p->sgP, p->dirUID, p->nameP, &p->attr);
  else
    p->result = KVLCreateInode(p->sgP, p->createFlags, 1, &p->attr, p->linkTextP, 0);
}

void HandleMBNoOp(KernelMailbox* mbP)
{
  MBNoOpParms* p = mbP->parms<MBNoOpParms>();
  // Does no work, so the result tells the kernel only whether requests are being accepted.
  if (!requestRefused(READY_ONE, &p->result))
    p->result = E_OK;
}

void HandleMBLinkFile(KernelMailbox* mbP)
{
  MBLinkFileParms* p = mbP->parms<MBLinkFileParms>();
  p->ofP = nullptr;
  if (!nameRequestAccepted(READY_ONE, p->name, p->cred, &p->result))
    return;
  setThreadQuotaFlags(superuserBits(p->cred.credP));
  OpenFile* ofP = nullptr;
  // The file pointer is passed only if CR_RETURN_FILE is set. Otherwise ofP stays null, the block
  // returns null and no lock is handed over.
  p->result = KVLLinkFile(p->sgP, p->dirUID, p->name, p->fileUID, p->cred.credP,
                          (p->requestFlags & CR_RETURN_FILE) ? &ofP : nullptr, p->requestFlags);
  p->ofP = ofP;
  lockHandOff(ofP, p->kernelTid);
}

void HandleMBMkdir(KernelMailbox* mbP)
{
  MBMkdirParms* p = mbP->parms<MBMkdirParms>();
  p->ofP = nullptr;
  if (!nameRequestAccepted(READY_ONE, p->name, p->cred, &p->result))
    return;
  setThreadQuotaFlags(superuserBits(p->cred.credP));
  OpenFile* ofP = nullptr;
  p->result = KVLMkdir(p->sgP, p->dirUID, p->name, 1, p->mode, p->umask, nullptr, &p->newUID,
                       (p->requestFlags & CR_RETURN_FILE) ? &ofP : nullptr, p->cred.credP,
                       p->requestFlags);
  // As for a link, the pointer is stored first and the hold is then moved to the waiting kernel
  // thread.
  p->ofP = ofP;
  lockHandOff(ofP, p->kernelTid);
}

void HandleMBRmdir(KernelMailbox* mbP)
{
  MBRmdirParms* p = mbP->parms<MBRmdirParms>();
  if (!nameRequestAccepted(READY_ONE, p->name, p->cred, &p->result))
    return;
  // The scope object lives to the end of the handler, so it covers the whole removal; it must be
  // made before KVLRmdir runs.
  KernelRemovalScope kernels(p->victimUID);
  p->result = KVLRmdir(p->sgP, p->dirUID, p->name, &p->victimUID.inodeNum, p->cred.credP, 0);
}

void HandleMBRename(KernelMailbox* mbP)
{
  MBRenameParms* p = mbP->parms<MBRenameParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  // Both names are checked before the credential, and the assignments in the chain keep the code
  // of whichever check failed first.
  if ((p->result = checkBlockName(p->srcName, MB_NAME_BYTES)) != E_OK ||
      (p->result = checkBlockName(p->dstName, MB_NAME_BYTES)) != E_OK ||
      (p->result = takeCred(p->cred)) != E_OK)
    return;
  // A target that the rename replaces is a removal of the kernel's own:
  // the kernel ends its node of it as an unlinked inode's.
  KernelRemovalScope kernels(p->dstUID);
  p->result = KVLRename(p->sgP, p->srcDirUID, p->srcName, p->srcUID.inodeNum, p->dstDirUID,
                        p->dstName, p->dstUID.inodeNum, LkObj::LockModeEnum(p->smbMode),
                        p->cred.credP);
}

// The name and, after its terminator, the link text share the inline area
// when both fit; otherwise the text lies in a buffer of its own.
static bool symlinkTextOk(const MBSymlinkParms* p)
{
  const char* area = p->nameAndText;
  const char* end = area + MB_SYMLINK_BYTES;
  const char* text = p->linkTextP;
  if (text == nullptr)
    return false;
  // Text outside the inline area has no layout to verify here; the test below applies only to text
  // that shares the area with the name.
  if (text < area || text >= end)
    return true;
  // With the name "ab" the terminator is at offset 2, so the text must start at offset 3 and have
  // its own terminator before the area ends. This keeps later string reads inside the area.
  return text == area + std::strlen(area) + 1 && std::memchr(text, 0, size_t(end - text));
}

void HandleMBSymlink(KernelMailbox* mbP)
{
  MBSymlinkParms* p = mbP->parms<MBSymlinkParms>();
  p->ofP = nullptr;
  if (requestRefused(READY_ONE, &p->result))
    return;
  const char* area = p->nameAndText;
  // Must come before symlinkTextOk, which runs strlen over this same name.
  if ((p->result = checkBlockName(area, MB_NAME_BYTES)) != E_OK)
    return;
  if (!symlinkTextOk(p)) {
    p->result = E_INVAL;
    return;
  }
  // Taken only after both strings are accepted, so a malformed request leaves the thread's quota
  // flags alone.
  if ((p->result = takeCred(p->cred)) != E_OK)
    return;
  OpenFile* ofP = nullptr;
  p->result = KVLSymlink(p->sgP, p->dirUID, area, p->linkTextP, &p->newUID,
                         (p->requestFlags & CR_RETURN_FILE) ? &ofP : nullptr, p->cred.credP,
                         p->requestFlags);
  p->ofP = ofP;
  lockHandOff(ofP, p->kernelTid);
}

void HandleMBSetBuffgFile(KernelMailbox* mbP)
{
  MBSetBuffgFileParms* p = mbP->parms<MBSetBuffgFileParms>();
  if (!requestRefused(READY_NONZERO, &p->result))
    p->result = KVLSetBuffg(p->oiP, p->mode);
}

void HandleMBSetVRfattrFile(KernelMailbox* mbP)
{
  MBSetVRfattrFileParms* p = mbP->parms<MBSetVRfattrFileParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  // Only checked, not passed through takeCred, because this request brings its own quota flags and
  // takeCred would set them from the credential.
  if ((p->result = checkBlockCred(p->cred)) != E_OK)
    return;
  setThreadQuotaFlags(p->quotaFlags);
  // Starts zeroed, so the copy below gives the kernel defined reason words even when the call
  // fails before filling them. The copy is made whatever the result.
  vrfattrReasonCodeInfo reasons{};
  p->result = KVLSetVRfattr(p->oiP, p->args[0], p->args[1], p->args[2], p->args[3], p->args[4],
                            p->cred.credP, &reasons);
  std::memcpy(p->reasons, reasons.words, sizeof p->reasons);
}

void HandleMBChown(KernelMailbox* mbP)
{
  MBChownParms* p = mbP->parms<MBChownParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  if ((p->result = takeCred(p->cred)) != E_OK)
    return;
  p->result = KVLChown(p->sgP, p->gen, p->ofP, p->flags, p->uid, p->gid, p->cred.credP);
}

void HandleMBPutACL(KernelMailbox* mbP)
{
  MBPutACLParms* p = mbP->parms<MBPutACLParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  // A missing ACL is answered here with E_INVAL and never reaches the operation.
  p->result = p->aclP ? KVLPutACL(p->sgP, p->gen, p->ofP, p->aclP) : Errno(E_INVAL);
}

void HandleMBSetXAttr(KernelMailbox* mbP)
{
  MBSetXAttrParms* p = mbP->parms<MBSetXAttrParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  // Zero attributes and exactly MB_XATTR_MAX are both accepted. The count is bounded here because
  // it tells the operation how many entries of the block's arrays to use.
  if (p->nAttrs < 0 || p->nAttrs > MB_XATTR_MAX) {
    p->result = E_INVAL;
    return;
  }
  // This handler takes no credential to derive flags from, so a fixed set is used.
  setThreadQuotaFlags(QUOTA_FLAGS_FIXED);
  p->result = KVLSetXAttr(p->sgP, p->ofP, p->bits, p->nAttrs, p->appIds, p->attrs, p->dmFlags,
                          unsigned(p->forceLog));
}

void HandleMBGetSnapDirMinSnapId(KernelMailbox* mbP)
{
  MBGetSnapDirMinSnapIdParms* p = mbP->parms<MBGetSnapDirMinSnapIdParms>();
  if (!requestRefused(READY_NONZERO, &p->result))
    p->result = KVLGetSnapDirMinSnapId(p->sgP, p->dir, &p->minSnapId);
}

void HandleMBCopyDataOnWrite(KernelMailbox* mbP)
{
  MBCopyDataOnWriteParms* p = mbP->parms<MBCopyDataOnWriteParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  // The quota flags come from the block, and are set before the copy because the operation runs on
  // this thread.
  setThreadQuotaFlags(p->quotaFlags);
  p->result = KVLCopyDataOnWrite(p->sgP, p->fileUID, 0, p->start, p->second);
}

void HandleMBIReadX(KernelMailbox* mbP)
{
  MBIReadXParms* p = mbP->parms<MBIReadXParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  // An empty read may come without a buffer: length 0 with a null pointer passes, while length 1
  // with null, or any negative length, is refused.
  if (p->bufLen < 0 || (p->bufLen > 0 && p->bufP == nullptr)) {
    p->result = E_INVAL;
    return;
  }
  long long pos = p->pos;
  p->result = KVLIReadX(p->sgP, p->fid, p->arg, p->limit, &pos, p->bufP, p->bufLen, &p->len);
  // The position is read and written through the local copy and returned even when the read fails.
  p->pos = pos;
}
