// Requests about one open or one cached file.  Size changes carry the
// superuser bits in place of the credential; a size beyond the largest file
// size signals the caller and fails before anything is sent, and counts and
// lengths that come from users are checked before they reach a mailbox.
#include "kernext/FileRequests.h"

#include <csignal>
#include <cstring>

#include "fs/names/AclAccess.h"
#include "fs/names/AclDataFile.h"
#include "fs/cache/FileRequestParms.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/Vinfo.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

// Close flag that tells the daemon the open was written through.
constexpr int CLOSE_WRITTEN = 0x2;

// Truncate and the range check both refuse through here, so a size over the limit has the same two
// effects in each: the calling thread gets SIGXFSZ and the request ends with E_FBIG. Call it only
// when refusing, since the signal cannot be taken back.
Errno fileTooBig()
{
  cxiSendSigThread(SIGXFSZ);
  return E_FBIG;
}

// A range from a user: negative values are refused, and its end is
// compared without overflowing.
Errno checkRangeEnd(long long offset, long long length)
{
  // This test must come first: with offset at least 0 the subtraction below cannot overflow,
  // whereas offset + length could wrap to a negative sum and pass.
  if (offset < 0 || length < 0)
    return E_INVAL;
  // With offset = max - 100, a length of 100 compares 100 > 100 and passes, while 101 is refused.
  // An offset beyond the largest size leaves a negative remainder, so even length 0 is refused.
  return length > cxiGetMaxFileSize() - offset ? fileTooBig() : Errno(E_OK);
}

// Clear and preallocate: one layout, clear's size check.
Errno rangeRequest(KernelOperation* kop, MailboxMsgType type, KARVVInfo* vinfo, int flags,
                   long long offset, long long length, ext_cred_t* cred, bool checkSize)
{
  // Both message types are filled through MBFClearFileParms, so their blocks must keep these
  // fields in the same places. The lambda captures this call's arguments by reference and
  // therefore has to run before runRequest returns.
  return runRequest<MBFClearFileParms>(kop, type, [&](KernelRequest&, MBFClearFileParms* p) {
    // The check runs inside the fill step, when a mailbox has already been taken. Returning its
    // error keeps the request from being sent, and runRequest gives the mailbox back.
    if (checkSize)
      if (Errno rc = checkRangeEnd(offset, length))
        return rc;
    p->oiP = vinfo->oiP;
    p->flags = flags;
    p->start = offset;
    p->length = length;
    p->quotaFlags = superuserBits(cred);
    return Errno(E_OK);
  });
}

}  // namespace

// A null kop->sgP counts as no objection to access times, but vfs must not be null. Context 3
// still updates, context 4 does not.
bool updatesAccessTime(KernelOperation* kop, zeltVfsData_t* vfs)
{
  return !(vfs->vfsFlags & VFS_READONLY) && !(kop->sgP && kop->sgP->noAtime) &&
         kop->context <= LAST_PLAIN_CONTEXT;
}

// The unnamed unsigned parameter is ignored. *oiP and fidP->gen change only when the answer
// carries result 0, so after a failure the caller still has its old values.
Errno kKVLOpen(KernelOperation* kop, FileUID* fidP, int flags, OpenInstance** oiP,
               ext_cred_t* cred, zeltVfsData_t* vfs, unsigned, unsigned openMode, void* cookie)
{
  auto fill = [&](KernelRequest& req, MBOpenFileParms* p) {
    p->sgP = kop->sgP;
    p->fileUID = *fidP;
    p->openFlags = flags;
    p->kernelP = cookie;
    // Any nonzero openMode becomes 1; the mode itself is not sent.
    p->openKind = openMode ? 1 : 0;
    return req.putCred(cred, &p->cred);
  };
  auto answer = [&](MBOpenFileParms* p) {
    if (p->result)
      return Errno(p->result);
    *oiP = p->oiP;
    // Only the generation is taken back; the other parts of *fidP stay as the caller gave them.
    fidP->gen = p->fileUID.gen;
    // A zero result with a null instance is tolerated: *oiP is then null and no flag is touched.
    if (OpenInstance* oi = p->oiP) {
      // The bit is written in both directions, because the instance may arrive with it in either
      // state.
      if (updatesAccessTime(kop, vfs))
        oi->flags |= OI_KERNEL_UPDATE_ATIME;
      else
        oi->flags &= uint8_t(~OI_KERNEL_UPDATE_ATIME);
    }
    return Errno(E_OK);
  };
  return runRequest<MBOpenFileParms>(kop, MBOpenFile, fill, answer);
}

// vinfoP->oiP must still point to a live instance: the fill step reads its flags as well as
// sending its address.
Errno kKVLClose(KernelOperation* kop, KARVVInfo* vinfoP, int flags)
{
  ASSERT(vinfoP != NULL);
  return runRequest<MBCloseFileParms>(kop, MBCloseFile, [&](KernelRequest&, MBCloseFileParms* p) {
    p->oiP = vinfoP->oiP;
    bool written = p->oiP->flags & OI_KERNEL_WRITTEN;
    // The caller's own CLOSE_WRITTEN bit is dropped and replaced by what the instance records.
    // Flags 0x7 on an instance not written through go out as 0x5, and 0x5 on a written one as 0x7.
    p->closeFlags = (flags & ~CLOSE_WRITTEN) | (written ? CLOSE_WRITTEN : 0);
    return Errno(E_OK);
  });
}

// The third parameter is ignored. With no answer step given, the result left in the block comes
// back unchanged, as for the other requests here that have only a fill step.
Errno kKVLSetBuffs(KernelOperation* kop, int value, int, KARVVInfo* vinfo)
{
  return runRequest<MBSetBuffgFileParms>(kop, MBSetBuffgFile,
                                         [&](KernelRequest&, MBSetBuffgFileParms* p) {
                                           p->oiP = vinfo->oiP;
                                           p->mode = value;
                                           return Errno(E_OK);
                                         });
}

Errno kKVLFtrunc(KernelOperation* kop, FileUID fid, KARVVInfo* vinfo, int flags,
                 long long newSize, ext_cred_t* cred, unsigned option, long long offset2)
{
  // A nonzero snapId is refused whatever the size, and ahead of the size check, so such a call
  // raises no signal. Both refusals come before runRequest and use no mailbox.
  if (fid.snapId != 0)
    return E_PERM;
  // A size equal to the largest one is still allowed.
  if (newSize > cxiGetMaxFileSize())
    return fileTooBig();
  return runRequest<MBFTruncFileParms>(kop, MBFTruncFile, [&](KernelRequest&, MBFTruncFileParms* p) {
    p->oiP = vinfo->oiP;
    p->flags = flags;
    p->newSize = newSize;
    // option and offset2 travel as checkSize and expectedSize; nothing here interprets them.
    p->checkSize = option;
    p->quotaFlags = superuserBits(cred);
    p->expectedSize = offset2;
    return Errno(E_OK);
  });
}

Errno kKVLClear(KernelOperation* kop, KARVVInfo* vinfo, int flags, long long offset,
                long long length, ext_cred_t* cred)
{
  return rangeRequest(kop, MBFClearFile, vinfo, flags, offset, length, cred, true);
}

// Passes checkSize as false: offset and length go out as they came, and neither E_INVAL nor
// SIGXFSZ arises on this side.
Errno kKVLPreAlloc(KernelOperation* kop, KARVVInfo* vinfo, int flags, long long offset,
                   long long length, ext_cred_t* cred)
{
  return rangeRequest(kop, MBFPreAlloc, vinfo, flags, offset, length, cred, false);
}

Errno kKVLExpandLastBlock(KernelOperation* kop, KARVVInfo* vinfo, long long newEnd,
                          ext_cred_t* cred)
{
  return runRequest<MBExpandLastBlockParms>(kop, MBExpandLastBlock,
                                            [&](KernelRequest&, MBExpandLastBlockParms* p) {
                                              p->oiP = vinfo->oiP;
                                              p->newSize = newEnd;
                                              p->quotaFlags = superuserBits(cred);
                                              return Errno(E_OK);
                                            });
}

// The file is named by kop->sgP and its FileUID, so no open instance is needed. The length goes
// out in the field called second.
Errno kKVLCopyDataOnWrite(KernelOperation* kop, FileUID fid, long long offset, long long length,
                          ext_cred_t* cred)
{
  return runRequest<MBCopyDataOnWriteParms>(kop, MBCopyDataOnWrite,
                                            [&](KernelRequest&, MBCopyDataOnWriteParms* p) {
                                              p->sgP = kop->sgP;
                                              p->fileUID = fid;
                                              p->start = offset;
                                              p->second = length;
                                              p->quotaFlags = superuserBits(cred);
                                              return Errno(E_OK);
                                            });
}

// Within kop->sgP the file is named by inode number alone; no generation is sent. The range is
// copied into the block by value.
Errno kKVLFsync(KernelOperation* kop, int inode, int syncFlags, const ByteRange& range,
                ext_cred_t* cred)
{
  return runRequest<MBFSyncFileParms>(kop, MBFSyncFile, [&](KernelRequest&, MBFSyncFileParms* p) {
    p->sgP = kop->sgP;
    p->inodeNum = inode;
    p->flags = syncFlags;
    p->range = range;
    p->quotaFlags = superuserBits(cred);
    return Errno(E_OK);
  });
}

Errno kKVLTossBuffers(KernelOperation* kop, OpenFile* of)
{
  return runRequest<MBTossBuffersParms>(kop, MBTossBuffers,
                                        [&](KernelRequest&, MBTossBuffersParms* p) {
                                          p->ofP = of;
                                          return Errno(E_OK);
                                        });
}

Errno kKVLDio(KernelOperation* kop, OpenFile* of, unsigned op, long long offset, unsigned len,
              char* buf, cxiXmem_t* xmem, unsigned* doneP)
{
  *doneP = 0;
  auto fill = [&](KernelRequest&, MBDioXmemParms* p) {
    p->ofP = of;
    p->flags = int32_t(op);
    p->offset = offset;
    p->length = len;
    p->bufferP = buf;
    p->xmem = *xmem;
    // Must point to the copy made just above, inside the block, and not to the caller's xmem.
    p->xmemP = &p->xmem;
    return Errno(E_OK);
  };
  // This step does not run when the send itself fails, which is why *doneP is zeroed at the start:
  // the caller then reads 0 and not a leftover value.
  auto answer = [&](MBDioXmemParms* p) {
    *doneP = p->done;   // also after a failure: what was moved
    return Errno(p->result);
  };
  return runRequest<MBDioXmemParms>(kop, MBDio, fill, answer);
}

Errno kKVLRetrieveDiskAddr(KernelOperation* kop, OpenFile* of, long long blockNum,
                           fsDiskAddr* addrP)
{
  auto fill = [&](KernelRequest&, MBRetrieveDiskAddrParms* p) {
    p->ofP = of;
    p->blockNum = blockNum;
    p->unused = addrP ? 0 : 1;   // no address wanted
    return Errno(E_OK);
  };
  auto answer = [&](MBRetrieveDiskAddrParms* p) {
    // The address is copied whatever the result, so a caller has to look at the return value
    // before using *addrP.
    if (addrP)
      *addrP = *reinterpret_cast<const fsDiskAddr*>(p->diskAddr);
    return Errno(p->result);
  };
  return runRequest<MBRetrieveDiskAddrParms>(kop, MBRetrieveDiskAddr, fill, answer);
}

// uid and gid are both sent whatever which holds, and the credential goes along whole, not just as
// superuser bits.
Errno kKVLChown(KernelOperation* kop, GenNum gen, OpenFile* of, int which, unsigned uid,
                unsigned gid, ext_cred_t* cred)
{
  return runRequest<MBChownParms>(kop, MBChown, [&](KernelRequest& req, MBChownParms* p) {
    p->sgP = kop->sgP;
    p->gen = gen;
    p->ofP = of;
    p->flags = which;
    p->uid = uid;
    p->gid = gid;
    return req.putCred(cred, &p->cred);
  });
}

Errno kKVLPutACL(KernelOperation* kop, GenNum gen, OpenFile* of, ACL* acl)
{
  uint32_t len;
  // Copied out rather than read through the pointer, so the record need not be aligned for a
  // 32-bit word. Since len is unsigned, a value with the top bit set fails the upper limit, which
  // keeps the later conversions to int in range.
  std::memcpy(&len, acl, sizeof len);
  // The length word bounds what is copied: it must name a whole record
  // that the ACL file can store.
  if (len < uint32_t(ACL_V1_HEADER) || len > uint32_t(MAX_STORED_ACL))
    return E_INVAL;
  return runRequest<MBPutACLInlineParms>(kop, MBPutACL, [&](KernelRequest& req,
                                                            MBPutACLInlineParms* p) {
    p->sgP = kop->sgP;
    p->gen = gen;
    p->ofP = of;
    p->unused = int32_t(len);
    Errno rc = E_OK;
    // A record that fits the block's own array travels inline and rc stays E_OK. A longer one
    // needs a buffer from the request; if that comes back null, the copy is skipped and rc carries
    // the reason.
    p->aclP = len <= sizeof p->acl ? p->acl : req.buffer(int(len), "kKVLPutACL buffer", &rc);
    if (p->aclP)
      std::memcpy(p->aclP, acl, len);
    return rc;
  });
}

Errno kKVLSetXAttr(KernelOperation* kop, OpenFile* of, int cmd, int n, unsigned flags,
                   unsigned char* ids, void* records, int option, ext_cred_t*)
{
  // n sizes both copies below, so it is bounded first; a negative n would turn into a huge size_t.
  if (n < 0 || n > MB_XATTR_MAX)
    return E_INVAL;
  return runRequest<MBSetXAttrParms>(kop, MBSetXAttr, [&](KernelRequest&, MBSetXAttrParms* p) {
    p->sgP = kop->sgP;
    p->ofP = of;
    p->bits = cmd;
    p->nAttrs = int16_t(n);
    // Only the low 16 bits of flags are sent.
    p->forceLog = int16_t(flags);
    // With n = 0 neither array is touched, so both pointers may be null. With n = 3, 3 bytes of
    // ids and 48 bytes of records are copied.
    if (n > 0) {
      std::memcpy(p->appIds, ids, size_t(n));
      std::memcpy(p->attrs, records, size_t(n) * MB_XATTR_RECORD_BYTES);
    }
    p->dmFlags = option;
    return Errno(E_OK);
  });
}

Errno kKVLSetVRfattr(KernelOperation* kop, KARVVInfo* vinfo, int w1, int w2, int w3, int w4,
                     int w5, vrfattrReasonCodeInfo* reasonP, ext_cred_t* cred)
{
  auto fill = [&](KernelRequest& req, MBSetVRfattrFileParms* p) {
    p->oiP = vinfo->oiP;
    // Gathered into an array so that one copy places them in order, w1 in args[0] through w5 in
    // args[4].
    const int words[5] = {w1, w2, w3, w4, w5};
    std::memcpy(p->args, words, sizeof words);
    p->quotaFlags = superuserBits(cred);
    return req.putCred(cred, &p->cred);
  };
  auto answer = [&](MBSetVRfattrFileParms* p) {
    // The caller's reason record is written only for a nonzero result, and a caller that does not
    // want it may pass null.
    if (p->result && reasonP)
      std::memcpy(reasonP, p->reasons, sizeof p->reasons);
    return Errno(p->result);
  };
  return runRequest<MBSetVRfattrFileParms>(kop, MBSetVRfattrFile, fill, answer);
}

// Only the pointer is sent, so the record has to stay valid for as long as the request uses it.
Errno kKVLRemoteRetry(KernelOperation* kop, void* retryRecord)
{
  return runRequest<MBRemoteRetryParms>(kop, MBRemoteRetry,
                                        [&](KernelRequest&, MBRemoteRetryParms* p) {
                                          p->retryP = retryRecord;
                                          return Errno(E_OK);
                                        });
}
