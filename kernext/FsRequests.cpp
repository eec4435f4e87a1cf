// The kernel's whole-file-system requests (see FsRequests.h).  The mount's
// two texts travel in one shared buffer, since the daemon reads them at the
// addresses the request carries.
#include "kernext/FsRequests.h"

#include <cstring>

#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "logger/Assert.h"

namespace {

constexpr int kRootDirInode = 3;

// The common pattern with the block's result word: read takes the answer
// out of a block that succeeded.
template <typename Parms, typename Fill, typename Read>
Errno request(KernelOperation* kop, MailboxMsgType type, Fill fill, Read read)
{
  return runRequest<Parms>(
      kop, type,
      [&](KernelRequest&, Parms* p) {
        fill(p);
        return Errno(E_OK);
      },
      [&](Parms* p) {
        Errno rc = p->result;
        if (rc == E_OK)
          read(p);
        return rc;
      });
}

template <typename Parms, typename Fill>
Errno request(KernelOperation* kop, MailboxMsgType type, Fill fill)
{
  return request<Parms>(kop, type, fill, [](Parms*) {});
}

}  // namespace

Errno kKVLMount(MailboxMsgType type, const char* name, const char* options, int helperPid,
                unsigned mountId, unsigned mountFlags)
{
  ASSERT(type == MBMountBegin || type == MBMountEnd);
  // No operation: the mount is not known to the module yet.
  size_t nameLen = std::strlen(name), optLen = std::strlen(options);
  return runRequest<MBMountParms>(nullptr, type, [&](KernelRequest& req, MBMountParms* p) {
    Errno rc = E_OK;
    char* textP = static_cast<char*>(
        req.buffer(int(nameLen + optLen + 2), "kKVLMount name-opt", &rc));
    if (!textP)
      return rc;
    std::memcpy(textP, name, nameLen + 1);
    std::memcpy(textP + nameLen + 1, options, optLen + 1);
    p->mountId = mountId;
    p->mountFlags = mountFlags;
    p->nameP = textP;
    p->optionsP = textP + nameLen + 1;
    p->helperPid = helperPid;
    return Errno(E_OK);
  });
}

Errno kKVLUnmount(KernelOperation* kop, unsigned mountId, unsigned force)
{
  kop->releaseSG();
  return request<MBUnmountParms>(kop, MBUnmount, [&](MBUnmountParms* p) {
    p->mountId = mountId;
    p->force = force;
  });
}

Errno kKVLSyncFS(KernelOperation* kop, unsigned flags)
{
  KernelMailbox* mbP = nullptr;
  // At most three syncs are outstanding; a further one is dropped (41).
  Errno rc = KernelMailbox::getFree(kop, MBKernelSync, 0, &mbP);
  if (rc)
    return rc;
  mbP->msgType = MBSyncFS;
  mbP->parms<MBSyncFSParms>()->flags = flags;
  rc = mbP->sendToDaemon();
  if (rc)
    mbP->kFree();
  return rc;
}

Errno kKVLSyncOneFS(KernelOperation* kop, StripeGroup* sg, const zelt_rcontrol* rc)
{
  // The mailbox is taken without the operation.
  return request<MBSyncOneFSParms>(nullptr, MBSyncOneFS, [&](MBSyncOneFSParms* p) {
    p->sgP = sg;
    p->rc = *rc;
  });
}

Errno kKVLGetInodeBlock(KernelOperation* kop, int snapId, long long scanId, long long blockNum,
                        Buffer** bufP, int* countP)
{
  return request<MBGetInodeBlockParms>(
      kop, MBGetInodeBlock,
      [&](MBGetInodeBlockParms* p) {
        p->sgP = kop->sgP;
        p->snapId = snapId;
        p->scanId = scanId;
        p->blockNum = blockNum;
      },
      [&](MBGetInodeBlockParms* p) {
        *bufP = p->bufP;
        *countP = p->count;
      });
}

Errno kKVLFreeInodeBlock(KernelOperation* kop, Buffer* buf)
{
  return request<MBFreeInodeBlockParms>(kop, MBFreeInodeBlock,
                                        [&](MBFreeInodeBlockParms* p) { p->bufP = buf; });
}

Errno kKVLIReadX(KernelOperation* kop, FileUID fid, int arg, long long limit, long long* posP,
                 void* buf, int bufLen, int* lenP)
{
  *lenP = 0;
  return request<MBIReadXParms>(
      kop, MBIReadX,
      [&](MBIReadXParms* p) {
        p->sgP = kop->sgP;
        p->fid = fid;
        p->arg = arg;
        p->limit = limit;
        p->pos = *posP;
        p->bufP = buf;
        p->bufLen = bufLen;
      },
      [&](MBIReadXParms* p) {
        *posP = p->pos;
        *lenP = p->len;
      });
}

Errno kKVLGetSnapDirMinSnapId(KernelOperation* kop, FileUID dir, int* minP)
{
  if (dir.inodeNum == kRootDirInode) {
    *minP = 0;
    return E_OK;
  }
  return request<MBGetSnapDirMinSnapIdParms>(
      kop, MBGetSnapDirMinSnapId,
      [&](MBGetSnapDirMinSnapIdParms* p) {
        p->sgP = kop->sgP;
        p->dir = dir;
      },
      [&](MBGetSnapDirMinSnapIdParms* p) { *minP = p->minSnapId; });
}

Errno kKVLNoOp(KernelOperation* kop, FileUID fid)
{
  return request<MBNoOpParms>(kop, MBNoOp, [&](MBNoOpParms* p) {
    p->sgP = kop->sgP;
    p->fid = fid;
  });
}

Errno testFsRequest(KernelOperation* kop, long what, long arg)
{
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(TEST_FS_SG);
  kop->sgP = sg;   // named only, never pinned: the operation holds nothing
  FileUID fid{int32_t(arg), GenNum(1), 0};
  Errno rc = E_INVAL;
  int value = 0, len = 0;
  long long pos = 10;
  Buffer* buf = nullptr;
  zelt_rcontrol rcontrol{};
  switch (what) {
    case 0: rc = kKVLSyncFS(kop, unsigned(arg)); break;
    case 1: rc = kKVLNoOp(kop, fid); break;
    case 2:
      rc = kKVLGetSnapDirMinSnapId(kop, fid, &value);
      value += 1000;
      break;
    case 3:
      rc = kKVLGetInodeBlock(kop, 1, 7, arg, &buf, &value);
      if (rc == E_OK)
        rc = kKVLFreeInodeBlock(kop, buf);
      value += 1000;
      break;
    case 4:
      rc = kKVLIReadX(kop, fid, 5, 99, &pos, reinterpret_cast<void*>(0x2000), 64, &len);
      value = int(pos) * 1000 + len;
      break;
    case 5:
      rcontrol.flags = uint32_t(arg);
      rcontrol.resIdTime = 77;
      rc = kKVLSyncOneFS(kop, sg, &rcontrol);
      break;
  }
  kop->sgP = nullptr;
  return rc == E_OK && value ? value : rc;
}
