// The mount information of a file system: built on its manager from the
// manager's mount list (message 20), asked of the session manager, which
// knows the manager (message 19), from any node.
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "dm/Dm.h"
#include "dm/DmQueryFormat.h"
#include "dm/DmWire.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

void putVar(char* p, uint32_t off, uint32_t len)
{
  std::memcpy(p, &off, 4);
  std::memcpy(p + 4, &len, 4);
}

// On the manager: the number of mounting nodes and, when it fits, the
// record (mode 8, the file system's handle, its mount point and "/dev/"
// with its name).
Errno mountinfoOnMgr(StripeGroup* sg, uint64_t buflen, char* buf, uint64_t* rlenp, int* nodesp)
{
  std::vector<int32_t> dests(MAX_NODES);
  int n = 0;
  SGMgrData::of(sg)->getAllMountDests(dests.data(), &n);
  *nodesp = n;
  if (n == 0)
    return E_BADF;
  const char* mp = sg->mountPointP != nullptr ? sg->mountPointP : "";
  const char* name = sg->nameP != nullptr ? sg->nameP : "";
  uint32_t mpLen = (uint32_t)std::strlen(mp) + 1, devLen = 5 + (uint32_t)std::strlen(name) + 1;
  *rlenp = DM_MOUNT_RECORD + 16 + mpLen + devLen;
  if (buf == nullptr || *rlenp > buflen)
    return E_OK;
  std::memset(buf, 0, DM_MOUNT_RECORD);
  uint32_t mode = 8;
  std::memcpy(buf, &mode, 4);
  putVar(buf + 4, DM_MOUNT_RECORD, 16);
  putVar(buf + 20, DM_MOUNT_RECORD + 16, mpLen);
  putVar(buf + 28, DM_MOUNT_RECORD + 16 + mpLen, devLen);
  char* d = buf + DM_MOUNT_RECORD;
  std::memcpy(d, sg->uid.word, 8);
  std::memset(d + 8, 0xFF, 8);
  std::memcpy(d + 16, mp, mpLen);
  std::memcpy(d + 16 + mpLen, "/dev/", 5);
  std::memcpy(d + 16 + mpLen + 5, name, devLen - 5);
  return E_OK;
}

DmWriter mountinfoMsg(DiskUID fsId, uint64_t buflen)
{
  DmWriter w;
  w.uid(fsId);
  w.u64(buflen);
  return w;
}

// Message 19 or 20 and its reply: the length needed, the node count and,
// when it fits, the record.
Errno askMountinfo(int32_t to, int type, DiskUID fsId, uint64_t buflen, char* buf,
                   uint64_t* rlenp, int* nodesp)
{
  DmWriter w = mountinfoMsg(fsId, buflen);
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, type, 1, &to, &rep, w.len(), w.data(), -1);
  Errno e = dmReplyStatus(rep);
  if (e == E_OK) {
    DmReader r(rep.reply_data, rep.reply_len, false);
    *rlenp = r.u64();
    *nodesp = r.i32();
    if (!r.ok() || (buflen > 0 && buf != nullptr && *rlenp <= buflen &&
                    !r.bytes(buf, (uint32_t)*rlenp)))
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &rep);
  return e;
}

Errno replyMountinfo(RpcContext* ctx, uint64_t buflen, const char* rec, uint64_t rlen, int nodes)
{
  DmWriter w;
  w.u64(rlen);
  w.u32((uint32_t)nodes);
  if (rlen <= buflen)
    w.bytes(rec, (size_t)rlen);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

bool readMountinfoMsg(char* data, uint32_t len, bool big, DiskUID* fsIdP, uint64_t* buflenP)
{
  DmReader r(data, len, big);
  *fsIdP = r.uid();
  *buflenP = r.u64();
  return r.ok();
}

}  // namespace

Errno KVLdmGetMountinfo(dmFileHandle fsHandle, uint64_t buflen, char* buf, uint64_t* rlenp,
                        int* nodesp)
{
  *rlenp = 0;
  *nodesp = 0;
  int32_t cc = theClusterCfg ? theClusterCfg->ccMgr : -1;
  if (cc < 0)
    return E_DM_NO_CC;
  return askMountinfo(cc, ccMsgDmGetMountinfo, fsHandle.fsid, buflen, buf, rlenp, nodesp);
}

// Message 19 on the session manager: on to the file system's manager.
Errno dmHandleCCGetMountinfo(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  if (theClusterCfg == nullptr)
    return E_DM_NO_CC_OBJECT;
  DiskUID fsId;
  uint64_t buflen;
  if (!readMountinfoMsg(data, len, big, &fsId, &buflen))
    return E_INVAL;
  int32_t mgr = dmKnownSgMgr(fsId);
  if (mgr < 0)
    return E_BADF;
  buflen = std::min<uint64_t>(buflen, DM_MAX_MOUNTINFO);
  std::vector<char> rec((size_t)buflen + 1);
  uint64_t rlen = 0;
  int nodes = 0;
  Errno e = askMountinfo(mgr, sgmMsgDmGetMountinfo, fsId, buflen, rec.data(), &rlen, &nodes);
  return e != E_OK ? e : replyMountinfo(ctx, buflen, rec.data(), rlen, nodes);
}

// Message 20 on the file system's manager.
Errno dmHandleSgmGetMountinfo(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  DiskUID fsId;
  uint64_t buflen;
  if (!readMountinfoMsg(data, len, big, &fsId, &buflen))
    return E_INVAL;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsId, 0, 0, -1) != E_OK)
    return E_BADF;
  Errno e = E_NOT_MANAGER;
  uint64_t rlen = 0;
  int nodes = 0;
  buflen = std::min<uint64_t>(buflen, DM_MAX_MOUNTINFO);
  std::vector<char> rec((size_t)buflen + 1);
  if (SGMgrData::of(sg)->iAmMgr())
    e = mountinfoOnMgr(sg, buflen, rec.data(), &rlen, &nodes);
  sg->EndUse();
  return e != E_OK ? e : replyMountinfo(ctx, buflen, rec.data(), rlen, nodes);
}
