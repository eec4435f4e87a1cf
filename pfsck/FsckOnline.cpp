// The online check's hooks: the allocation reports that mounting nodes
// send while a range of regions is scanned, marked in the run's rebuilt
// map, and the broadcasts that start and end the reporting.
#include <cstring>
#include <new>

#include "cfgmgr/AllocMsgQueues.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/InodeTransit.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "logger/Assert.h"
#include "pfsck/fsck.h"
#include "stripe/StripeGroup.h"

namespace {

// A scan of regions opens the reporting with bcastAllocCheckBegin, which sets the local
// destination for reports, starts the local allocation map's messages and then tells the other
// mounting nodes. While reporting is on, onlineAllocOccurred takes an allocation to the run held
// by the manager, where markFrag enters it in the rebuilt map. One of the two ending broadcasts
// has to follow, since endReports is what removes the destination and clears allocCheckActive.
constexpr int MaxDests = 1024;

// Sends body to every other mounting node; 111 when a node that did not
// fail missed it.
Errno toMountingNodes(SGMgrData* mgr, int type, const void* body, int len)
{
  auto* dests = new (std::nothrow) int32_t[MaxDests];
  auto* replies = new (std::nothrow) VrcReply[MaxDests];
  Errno e = dests == nullptr || replies == nullptr ? E_NOMEM : E_OK;
  int n = 0;
  if (e == E_OK) {
    // The mutex covers only the copying of the node list; it is released before the send, which
    // waits for replies.
    mgr->mountListMutex.acquire();
    mgr->getMountDests(dests, &n);
    mgr->mountListMutex.release();
    // Drops this node from the list in place, which works because j never passes i: with own
    // address 5, {3, 5, 9} becomes {3, 9} and n becomes 2.
    int j = 0;
    for (int i = 0; i < n; i++)
      if (dests[i] != myNodeAddr)
        dests[j++] = dests[i];
    n = j;
  }
  // With no other node mounting, nothing is sent and the result is E_OK.
  if (e == E_OK && n > 0) {
    vrcSendVa(ALLOC_MSG_SERVICE_WORD, type, n, dests, replies, len, body, -1);
    // A node that failed counts as answered; a different status than that or success turns the
    // result into 111.
    for (int i = 0; i < n; i++)
      if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
        e = 111;
    vrcFreeReplyData(n, replies);
  }
  delete[] dests;
  delete[] replies;
  return e;
}

SGAllocMap* allocMapOf(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  return fs != nullptr ? static_cast<SGAllocMap*>(fs->blockAllocMapP) : nullptr;
}

}  // namespace

Errno onlineAllocOccurred(int, StripeGroup* sg, int disk, int region, int subblock, int nSubblocks)
{
  if (sg == nullptr)
    return E_NOT_MANAGER;
  SGMgrData* mgr = SGMgrData::of(sg);
  if (mgr == nullptr || !mgr->iAmMgr())
    return E_NOT_MANAGER;
  // The reference is held while the fragments are marked and must be given back with
  // putFsckReference.
  Fsck* f = mgr->getFsckReference();
  if (f == nullptr)
    return E_NOT_MANAGER;
  f->onlineAlloc(disk, region, subblock, nSubblocks);
  mgr->putFsckReference(f);
  return E_OK;
}

int Fsck::onlineAlloc(int disk, int region, int subblock, int nSubblocks)
{
  return markFrag(disk, region, subblock, nSubblocks);
}

Errno Fsck::bcastAllocCheckBegin(int lowRegion, int highRegion)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  fspart part{lowRegion, highRegion, myNodeAddr};
  Errno e = E_OK;
  auto* dest = new (std::nothrow) AllocMsgDest(1, &part, &e);
  if (dest == nullptr)
    return E_NOMEM;
  if (e != E_OK) {
    delete dest;
    return e;
  }
  ASSERT(mgr->stopAllocMsg == 0);
  // A destination left from an earlier range is replaced here, so at most one is owned by the
  // manager data.
  delete static_cast<AllocMsgDest*>(mgr->allocMsgDestP);
  mgr->allocMsgDestP = dest;
  allocCheckActive = 1;
  if (allocMapOf(sgP) != nullptr)
    e = sgP->InitAllocMsgs();
  // 24 bytes: the 8-byte uid, then four 32-bit words holding the count 1, the low region, the high
  // region and this node's address.
  uint8_t body[12 + 12];
  std::memcpy(body, &sgP->uid, 8);
  int32_t words[4] = {1, lowRegion, highRegion, myNodeAddr};
  std::memcpy(body + 8, words, sizeof words);
  if (e == E_OK)
    e = toMountingNodes(mgr, FSCKMsgStartMsg, body, int(sizeof body));
  if (e == E_OK && sgP->getFsP() != nullptr)
    sgP->getFsP()->recordIncoreAllocations();
  return e;
}

namespace {
Errno endReports(Fsck* f, int type, const void* body, int len)
{
  StripeGroup* sg = f->sgP;
  SGMgrData* mgr = SGMgrData::of(sg);
  // The local map stops reporting before the destination is deleted.
  if (SGAllocMap* map = allocMapOf(sg))
    map->allocMapCheckEnd();
  delete static_cast<AllocMsgDest*>(mgr->allocMsgDestP);
  mgr->allocMsgDestP = nullptr;
  f->allocCheckActive = 0;
  return toMountingNodes(mgr, type, body, len);
}
}  // namespace

Errno Fsck::bcastAllocCheckEnd()
{
  return endReports(this, FSCKMsgEndMsg, &sgP->uid, 8);
}

Errno Fsck::bcastAllocCheckTerminate(unsigned reason)
{
  uint8_t body[12];
  std::memcpy(body, &sgP->uid, 8);
  std::memcpy(body + 8, &reason, 4);
  return endReports(this, FSCKMsgTerminate, body, int(sizeof body));
}
