// A data-shipping episode on the file's metanode: created by the first
// start hint, counted hint by hint, begun by a vote, a query for writers
// outside data shipping and the begin message, told to the other nodes
// that use the file, and ended by the last stop hint or aborted.  Every
// send is made with the file's mutex released and the state kept locked.
#include <algorithm>
#include <cstring>

#include "classes/basic/DiskUID.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/Metanode.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

constexpr Errno E_BCAST_FAILED = 111;
constexpr int MAX_HOLDERS = 8192;   // every node of the largest cluster

std::vector<int32_t> participantNodes(const DataShipMetaNodeState* m)
{
  std::vector<int32_t> v;
  for (int i = 0; i < m->nParticipants; i++)
    v.push_back(m->participants[i].node);
  return v;
}

DsChgModeInfo modeInfo(OpenFile* ofP, const DataShipMetaNodeState* m, unsigned interrupted,
                       Errno err)
{
  DsChgModeInfo c;
  c.f = dsFileIdOf(ofP);
  c.dsId = m->mnDataShipID;
  c.mode = m->mode;
  c.interrupted = interrupted;
  c.err = err;
  if (m->mode == inDataShippingMode && m->mnDSAgentMappingP != nullptr) {
    c.partitionSize = m->mnDSAgentMappingP->dsPartitionSize;
    for (int i = 0; i < m->mnDSAgentMappingP->nDSMapSlots; i++)
      c.agents.push_back(m->mnDSAgentMappingP->dsAgentListP[i].value());
  }
  c.openFlags = m->openFlags;
  return c;
}

Errno sendToParticipants(OpenFile* ofP, int type, const DsChgModeInfo& c, bool nodeFailureCounts)
{
  ByteWriter w(std::endian::native == std::endian::big);
  dsPutChgMode(w, type, c);
  return dsBroadcast(ofP, type, participantNodes(dsMNState(ofP)), w, true, nodeFailureCounts);
}

void freeState(OpenFile* ofP)
{
  DataShipMetaNodeState* m = dsMNState(ofP);
  if (m == nullptr)
    return;
  freeDataShipMapping(m->mnDSAgentMappingP);
  delete m;
  ofP->dsMNStateP = nullptr;
  ofP->dsCond.broadcast(0);
}

std::vector<int32_t> tokenHolders(LkObj& lk, Errno* eP)
{
  std::vector<int32_t> v(MAX_HOLDERS);
  int n = 0;
  *eP = lk.getTokenDests(reinterpret_cast<uint32_t*>(v.data()), &n, 0);
  v.resize(*eP == E_OK ? (size_t)n : 0);
  return v;
}

// The other nodes that use the file learn the episode's mode; with
// interrupted they answer and mark their instances stale.
void bcastDSModeChange(OpenFile* ofP, unsigned interrupted, Errno err)
{
  DataShipMetaNodeState* m = dsMNState(ofP);
  Errno e = E_OK;
  std::vector<int32_t> dests =
      tokenHolders(interrupted ? static_cast<LkObj&>(ofP->mnodeLk) : ofP->inodeLk, &e);
  dests.erase(std::remove_if(dests.begin(), dests.end(),
                             [&](int32_t n) { return m->find(n) != nullptr || n == myNodeAddr; }),
              dests.end());
  if (e == E_OK && !dests.empty()) {
    ByteWriter w(std::endian::native == std::endian::big);
    dsPutChgMode(w, dsUpdateMode, modeInfo(ofP, m, interrupted, err));
    e = dsBroadcast(ofP, dsUpdateMode, dests, w, interrupted != 0, false);
  }
  if (e != E_OK)
    ofP->sgP->SGPanic(__FILE__, __LINE__, e, err, 0);
}

Errno dsLookForWriters(OpenFile* ofP)
{
  ASSERT_TEXT(mnodeStatusIs(ofP, 0x2 | 0x4), "mnodeStatusIs(0x2 | 0x4)");
  Errno e = E_OK;
  std::vector<int32_t> dests = tokenHolders(ofP->mnodeLk, &e);
  if (e != E_OK || dests.empty())
    return e;
  DsChgModeInfo c;
  c.f = dsFileIdOf(ofP);
  c.dsId = dsMNState(ofP)->mnDataShipID;
  c.mode = dsMNState(ofP)->mode;
  ByteWriter w(std::endian::native == std::endian::big);
  dsPutChgMode(w, dsQueryWriters, c);
  return dsBroadcast(ofP, dsQueryWriters, dests, w, true, false);
}

// The map when the hints named none: a block per partition, a slot per
// participant; an appending episode is served by the metanode alone.
Errno makeDefaultMap(OpenFile* ofP, DataShipMetaNodeState* m)
{
  std::vector<int32_t> agents;
  if (m->openFlags & DS_O_APPEND) {
    agents.push_back(myNodeAddr);
  } else {
    agents = participantNodes(m);
    for (int i = 0; i < m->nParticipants; i++)
      m->participants[i].agent = 1;
  }
  m->mnDSAgentMappingP = newDataShipMapping(ofP->metadata.dataBytesPerFileBlock,
                                            (int)agents.size(), agents.data());
  return m->mnDSAgentMappingP != nullptr ? E_OK : E_NOMEM;
}

}  // namespace

Errno dsBroadcast(OpenFile* ofP, int type, const std::vector<int32_t>& dests,
                  const ByteWriter& body, bool wantReply, bool nodeFailureCounts)
{
  if (dests.empty())
    return E_OK;
  std::vector<VrcReply> replies(dests.size());
  ofP->mutex.release();
  vrcSendVa(DS_SERVICE_WORD, type, (int)dests.size(), dests.data(),
            wantReply ? replies.data() : nullptr, body.len(), body.data(), -1);
  ofP->mutex.acquire();
  Errno e = E_OK;
  for (const VrcReply& r : replies) {
    if (!wantReply || e != E_OK || r.status == VrcReply::success)
      continue;
    if (r.status == VrcReply::node_failed)
      e = nodeFailureCounts ? E_NODE_FAILED : E_OK;
    else if (r.status == VrcReply::handler_error && r.err != E_OK)
      e = nodeFailureCounts || type == dsQueryWriters ? r.err : E_BCAST_FAILED;
    else
      e = E_BCAST_FAILED;
  }
  if (wantReply)
    vrcFreeReplyData((int)replies.size(), replies.data());
  return e;
}

Errno dsSetupMnodeState(OpenFile* ofP, uint32_t openFlags, int32_t nInstances,
                        int32_t partitionSize, int nAgents, const int32_t* agents,
                        uint64_t* idP)
{
  *idP = 0;
  lockDSMNodeState(ofP);
  if (DataShipMetaNodeState* cur = dsMNState(ofP)) {
    // Another start hint of this node created it meanwhile.
    *idP = cur->mode == enteringP1DataShipping ? cur->mnDataShipID : 0;
    unlockDSMNodeState(ofP);
    return *idP != 0 ? E_OK : E_INVAL;
  }
  if (ofP->dsOFState.dsMode != notDataShipping) {
    unlockDSMNodeState(ofP);
    return E_INVAL;
  }
  auto* m = new DataShipMetaNodeState;
  m->dsMNStateLocked = 1;
  m->dsNumInstances = m->nHintsRemaining = m->totalHints = nInstances;
  m->mode = enteringP1DataShipping;
  m->openFlags = openFlags;
  DiskUID uid;
  Errno e = DiskUID::generate(&uid);
  std::memcpy(&m->mnDataShipID, &uid, 8);
  if (e == E_OK && nAgents > 0) {
    if (openFlags & DS_O_APPEND) {
      e = E_INVAL;
    } else if ((m->mnDSAgentMappingP = newDataShipMapping(partitionSize, nAgents, agents)) ==
               nullptr) {
      e = E_NOMEM;
    } else {
      std::vector<int32_t> sorted(agents, agents + nAgents);
      std::sort(sorted.begin(), sorted.end());
      for (int32_t a : sorted)
        if (m->add(a, ofP->sgP->getNodeFailurePlusSGPanicCount(a), 1) == nullptr)
          e = E_INVAL;
    }
  }
  if (e != E_OK) {
    freeDataShipMapping(m->mnDSAgentMappingP);
    delete m;
    unlockDSMNodeState(ofP);
    return e;
  }
  ofP->dsMNStateP = m;
  DataShipOpenFileState& s = ofP->dsOFState;
  s.openFlags = (int32_t)openFlags;
  s.dataShipID = m->mnDataShipID;
  s.word6 = myNodeAddr;
  s.word7 = (int32_t)ofP->sgP->getNodeFailurePlusSGPanicCount(myNodeAddr);
  s.dsMode = enteringP1DataShipping;
  *idP = m->mnDataShipID;
  unlockDSMNodeState(ofP);
  return E_OK;
}

Errno addDataShipInst(OpenFile* ofP, int32_t sender, const DsHintRequest& h)
{
  DataShipMetaNodeState* m = dsMNState(ofP);
  const DataShipMapping* map = m->mnDSAgentMappingP;
  if ((h.openFlags & DS_O_APPEND) != (m->openFlags & DS_O_APPEND) ||
      h.nInstances != m->dsNumInstances || m->nHintsRemaining <= 0)
    return E_INVAL;
  if ((int)h.agents.size() != (map ? map->nDSMapSlots : 0) ||
      (map != nullptr && h.partitionSize != map->dsPartitionSize))
    return E_INVAL;
  for (size_t i = 0; i < h.agents.size(); i++)
    if (h.agents[i] != map->dsAgentListP[i].value())
      return E_INVAL;
  DsParticipant* p = m->add(sender, ofP->sgP->getNodeFailurePlusSGPanicCount(sender), 0);
  if (p == nullptr)
    return E_INVAL;
  p->hints++;
  m->nHintsRemaining--;
  return E_OK;
}

Errno initiateDS(OpenFile* ofP)
{
  DataShipMetaNodeState* m = dsMNState(ofP);
  m->mode = enteringP2DataShipping;
  Errno e = sendToParticipants(ofP, dsVoteBegin, modeInfo(ofP, m, 0, 0), true);
  if (e == E_OK)
    e = dsLookForWriters(ofP);
  if (e == E_OK && m->mnDSAgentMappingP == nullptr)
    e = makeDefaultMap(ofP, m);
  if (e == E_OK) {
    m->mode = inDataShippingMode;
    e = sendToParticipants(ofP, dsBegin, modeInfo(ofP, m, 0, 0), true);
  }
  TRACE_X(TRACE_DS, 1, 0x30C12001, "initiateDS: inode %d err %d\n", ofP->metadata.inodeNum(), e);
  if (e == E_OK)
    bcastDSModeChange(ofP, 0, 0);
  else
    doDSAbortM(ofP, 0, e);
  return e;
}

Errno stopDS(OpenFile* ofP)
{
  DataShipMetaNodeState* m = dsMNState(ofP);
  m->mode = exitingDataShipping;
  Errno e = sendToParticipants(ofP, dsFlushEnd, modeInfo(ofP, m, 0, 0), true);
  // This node writes the file's metadata: its own flush makes the episode's
  // writes durable before anyone goes back to direct access.
  ofP->mutex.release();
  Errno fe = ofP->metadata.flushFile(0, 0, -1);
  ofP->mutex.acquire();
  if (e == E_OK)
    e = fe;
  m->mode = notDataShipping;
  DsChgModeInfo c = modeInfo(ofP, m, e != E_OK, e);
  sendToParticipants(ofP, dsEnd, c, false);
  bcastDSModeChange(ofP, e != E_OK, e);
  if (m->find(myNodeAddr) == nullptr && ofP->dsOFState.dsMode != notDataShipping)
    processDSChangeMode(ofP, notDataShipping, nullptr, nullptr);
  freeState(ofP);
  return E_OK;
}

void doDSAbortM(OpenFile* ofP, unsigned interrupted, Errno err)
{
  DataShipMetaNodeState* m = dsMNState(ofP);
  if (m == nullptr)
    return;
  m->mode = notDataShipping;
  DsChgModeInfo c = modeInfo(ofP, m, interrupted, err);
  c.partitionSize = 0;
  c.agents.clear();
  Errno e = sendToParticipants(ofP, dsAbort, c, false);
  bcastDSModeChange(ofP, interrupted, err);
  // The metanode's own cached state goes back too when it took no part.
  if (ofP->dsOFState.dsMode != notDataShipping && ofP->dsOFState.dataShipID == m->mnDataShipID)
    processDSChangeMode(ofP, notDataShipping, nullptr, nullptr);
  freeState(ofP);
  if (e != E_OK)
    ofP->sgP->SGPanic(__FILE__, __LINE__, e, err, 0);
}

void dsFillInodeReply(OpenFile* ofP, int32_t* modeP, uint8_t id[8], int32_t* partP,
                      std::vector<int32_t>* agentsP)
{
  ofP->mutex.acquire();
  const DataShipOpenFileState& s = ofP->dsOFState;
  *modeP = s.dsMode;
  std::memcpy(id, &s.dataShipID, 8);
  *partP = 0;
  agentsP->clear();
  if (s.dsMode == inDataShippingMode && s.dsAgentMapP != nullptr) {
    const auto* map = static_cast<const DataShipMapping*>(s.dsAgentMapP);
    *partP = map->dsPartitionSize;
    for (int i = 0; i < map->nDSMapSlots; i++)
      agentsP->push_back(map->dsAgentListP[i].value());
  }
  ofP->mutex.release();
}

void dsJoinFromInodeReply(OpenFile* ofP, int32_t mode, const uint8_t id[8], int32_t part,
                          const std::vector<int32_t>& agents)
{
  if (mode <= notDataShipping || mode > exitingDataShipping)
    return;
  // The inode may be read under the file's mutex: taken only when free.
  bool take = !ofP->mutex.isLockedBySelf();
  if (take)
    ofP->mutex.acquire();
  DataShipOpenFileState& s = ofP->dsOFState;
  uint64_t ep = 0;
  std::memcpy(&ep, id, 8);
  OpenInstance* detached = nullptr;
  if (s.dsMode == notDataShipping && (mode != inDataShippingMode || (!agents.empty() && part > 0))) {
    s.dataShipID = ep;
    s.word6 = MnodeAddr(ofP);
    s.word7 = (int32_t)ofP->sgP->getNodeFailurePlusSGPanicCount(s.word6);
    DataShipMapping tmp{part, (int32_t)agents.size(), nullptr};
    std::vector<NodeAddr> list;
    for (int32_t a : agents)
      list.push_back(NodeAddr(a));
    tmp.dsAgentListP = list.data();
    if (processDSChangeMode(ofP, mode, mode == inDataShippingMode ? &tmp : nullptr, &detached) !=
        E_OK)
      s.init();
  }
  if (take)
    ofP->mutex.release();
  closeDetachedAgent(detached);
}
