// What a node asks of its file system's manager for descriptor-level
// changes: inode-file expansion, restore control and storage-network
// export, each through the request loop of the manager's senders; the
// manager runs its own requests directly.
#include <cstring>

#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ByteOrder.h"
#include "fs/cache/KernelRequests.h"
#include "logger/Assert.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int ExportFormatVersion = 700;
constexpr int ExpandFormatVersion = 7;

Errno expandHere(StripeGroup* sg, void* arg) { return sgExpandInodes(sg, *static_cast<int64_t*>(arg)); }

Errno restoreHere(StripeGroup* sg, void* arg)
{
  return SGMgrData::of(sg)->start_end_restore(*static_cast<const RestoreControl*>(arg));
}

Errno exportHere(StripeGroup* sg, void*) { return SGMgrData::of(sg)->bcastMevrolaExport(1, myNodeAddr); }

Errno activeHere(StripeGroup* sg, void* arg)
{
  return SGMgrData::of(sg)->bcastQueryMevrolaActive(static_cast<int*>(arg));
}

// A request that expects no reply data.
Errno emptyAnswer(VrcReply& r)
{
  ASSERT(r.reply_len == 0);
  vrcFreeReplyData(1, &r);
  return E_OK;
}

}  // namespace

// At the most inodes, a request with a least count still goes to the
// manager: its refusal comes once a growth that is still freeing inodes has
// ended.
Errno sgCheckAndAddInodes(StripeGroup* sg, int64_t inodeNum)
{
  const StripeGroupDesc& d = sg->sgDesc;
  if ((d.nInodes >= d.maxInodes && inodeNum < 0) || d.curFmtVersion < ExpandFormatVersion)
    return 1;
  CCWriter w;
  w.uid(sg->uid);
  w.u64(uint64_t(inodeNum));
  VrcReply r;
  Errno e = sgmSendToMgr(sg, sgmMsgExpandInodes, w.data(), w.len(), 0, expandHere, &inodeNum, &r);
  return e == E_OK && r.status == VrcReply::success ? emptyAnswer(r) : e;
}

Errno sgRestoreFS(StripeGroup* sg, const RestoreControl& rc)
{
  Errno e = (rc.flags & RestoreStart) ? sgOpenForRestore(sg) : E_OK;
  if (e != E_OK)
    return e;
  // The record travels in this node's byte order, the stripe id unchanged.
  CCWriter w;
  w.uid(sg->uid);
  w.u32(rc.flags);
  w.u32(rc.resIdVersion);
  w.u64(rc.resIdSnapId);
  w.uid(rc.resIdStripeId);
  w.u64(rc.resIdTime);
  VrcReply r;
  e = sgmSendToMgr(sg, sgmMsgRestoreFS, w.data(), w.len(), 0, restoreHere,
                   const_cast<RestoreControl*>(&rc), &r);
  return e == E_OK && r.status == VrcReply::success ? emptyAnswer(r) : e;
}

// The kernel's restore step (mailbox request 102): the record is in this
// node's byte order already.
Errno restoreFS(StripeGroup* sg, zelt_rcontrol* rcP)
{
  RestoreControl rc;
  rc.flags = rcP->flags;
  rc.resIdVersion = rcP->resIdVersion;
  rc.resIdSnapId = rcP->resIdSnapId;
  rc.resIdStripeId = rcP->resIdStripeId;
  rc.resIdTime = rcP->resIdTime;
  return sgRestoreFS(sg, rc);
}

Errno sgRequestMevrolaExport(StripeGroup* sg)
{
  if (sg->sgDesc.curFmtVersion < ExportFormatVersion)
    return E_NOT_FORMATTED;
  Errno e = sg->setMevrolaExport(1);
  if (e != E_OK)
    return e;
  CCWriter w;
  w.uid(sg->uid);
  VrcReply r;
  e = sgmSendToMgr(sg, sgmMsgReqSGMevExport, w.data(), w.len(), 0, exportHere, nullptr, &r, true);
  return e == E_OK && r.status == VrcReply::success ? emptyAnswer(r) : e;
}

Errno sgQueryMevrolaActive(StripeGroup* sg, int* active)
{
  *active = 0;
  if (sg->sgDesc.curFmtVersion < ExportFormatVersion)
    return E_OK;
  CCWriter w;
  w.uid(sg->uid);
  VrcReply r;
  r.status = VrcReply::prepared;
  Errno e = sgmSendToMgr(sg, sgmMsgIsSGMevActive, w.data(), w.len(), 0, activeHere, active, &r, true);
  if (e == E_OK && r.status == VrcReply::success) {
    if (r.reply_len < 4) {
      e = EBADMSG;
    } else {
      uint32_t v;
      std::memcpy(&v, r.reply_data, 4);
      *active = int(v);
    }
    vrcFreeReplyData(1, &r);
  }
  return e;
}
