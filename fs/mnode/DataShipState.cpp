// Data-shipping state: the agent map in the shared segment, the metanode
// state's lock, finding a message's file, the dumps, and the mode change
// that every node applies to its cached file.
#include <cstring>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/WaitReasons.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchBudget.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/Metanode.h"
#include "fs/mnode/MetanodeMsg.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"

namespace {
constexpr int DUR_SEGMENT = 3;

const char* idText(uint64_t id, char* buf, int n)
{
  DiskUID u;
  std::memcpy(&u, &id, 8);
  // An id without a text form prints as an empty string. The result is the caller's buf and lives
  // no longer than that.
  if (u.asString(buf, n) != 0)
    buf[0] = 0;
  return buf;
}
}  // namespace

const char* dsModeName(int32_t mode)
{
  // Indexed by the mode's value, so a new mode needs its name at the same place and the bound
  // below raised.
  static const char* const names[] = {"notDS", "enteringP1", "enteringP2", "inDS", "exiting"};
  return mode >= 0 && mode <= 4 ? names[mode] : "unknown";
}

const char* dsRoleName(int32_t role)
{
  static const char* const names[] = {"nonDS", "dsClient", "dsAgent"};
  return role >= 0 && role <= 2 ? names[role] : "unknown";
}

// Copies agents into the segment, so the caller keeps its own array; the result is given back
// through freeDataShipMapping. With a partition size of 1048576 and 3 slots, offset 5242880 lies
// in partition 5 and belongs to slot 5 mod 3 = 2. Returns null when either allocation fails, with
// nothing left allocated.
DataShipMapping* newDataShipMapping(int32_t partitionSize, int nSlots, const int32_t* agents)
{
  Errno e = E_OK;
  auto* m = static_cast<DataShipMapping*>(shAlloc(int(sizeof(DataShipMapping)), DUR_SEGMENT, 0, &e,
                                                  "DataShipMapping"));
  if (m == nullptr)
    return nullptr;
  m->dsPartitionSize = partitionSize;
  m->nDSMapSlots = nSlots;
  m->dsAgentListP = static_cast<NodeAddr*>(
      shAlloc(int(sizeof(NodeAddr)) * nSlots, DUR_SEGMENT, 0, &e, "DataShipMapping dsAgentList"));
  if (m->dsAgentListP == nullptr) {
    shFree(m, 0);
    return nullptr;
  }
  for (int i = 0; i < nSlots; i++)
    m->dsAgentListP[i] = NodeAddr(agents[i]);
  return m;
}

void freeDataShipMapping(DataShipMapping* mapP)
{
  if (mapP == nullptr)
    return;
  // The list goes first, since its address is read from the mapping. Both blocks come from
  // separate allocations.
  shFree(mapP->dsAgentListP, 0);
  shFree(mapP, 0);
}

void dumpDataShipMapping(const DataShipMapping* m)
{
  dprintf("    dsPartitionSize %d\n    nDSMapSlots %d", m->dsPartitionSize, m->nDSMapSlots);
  for (int i = 0; i < m->nDSMapSlots; i++)
    dprintf("%s  [%d] %s", i % 4 == 0 ? "\n    " : "", i,
            NodeAddr::tostringx(m->dsAgentListP[i]));
  dprintf("\n");
}

void DataShipMetaNodeState::dump() const
{
  char id[32];
  dprintf("  Data shipping metanode state:\n    mnDataShipID %s\n", idText(mnDataShipID, id, 32));
  dprintf("    dsNumInstances %d nHintsRemaining %d totalHints %d\n", dsNumInstances,
          nHintsRemaining, totalHints);
  dprintf("    participating nodes (%d nodes):", nParticipants);
  for (int i = 0; i < nParticipants; i++) {
    const DsParticipant& p = participants[i];
    // Four entries to a line. A participant with failCount 2, 3 hints and the agent flag prints as
    // its address followed by ":2 3 a"; a plain client ends in "c".
    dprintf("%s  %s:%d %d %c", i % 4 == 0 ? "\n    " : "", NodeAddr::tostringx(NodeAddr(p.node)),
            int(p.failCount), p.hints, p.agent ? 'a' : 'c');
  }
  dprintf("\n    mnDSAgentMappingP:\n");
  if (mnDSAgentMappingP != nullptr)
    dumpDataShipMapping(mnDSAgentMappingP);
}

// Takes no lock itself, neither the file's mutex nor the metanode state's, so the values printed
// need not belong together if the file is in use.
void dumpDataShipFileState(const OpenFile* ofP)
{
  const DataShipOpenFileState& s = ofP->dsOFState;
  char id[32];
  dprintf("  OpenFile data shipping state:\n    dsMode '%s',     dataShipID %s\n",
          dsModeName(s.dsMode), idText(s.dataShipID, id, 32));
  dprintf("    dsInterrupted %d open flags 0x%X\n", s.dsInterrupted, unsigned(s.openFlags));
  if (s.dsAgentMapP != nullptr) {
    dprintf("    dsAgentMapP:\n");
    dumpDataShipMapping(static_cast<const DataShipMapping*>(s.dsAgentMapP));
  }
  if (s.dsAgentOiP != nullptr)
    dprintf("    dsAgentOiP 0x%lX (0x%lX)\n", (unsigned long)s.dsAgentOiP,
            (unsigned long)static_cast<OpenInstance*>(s.dsAgentOiP)->hold);
  if (const DataShipMetaNodeState* m = dsMNState(ofP))
    m->dump();
}

DsParticipant* DataShipMetaNodeState::find(int32_t node)
{
  for (int i = 0; i < nParticipants; i++)
    if (participants[i].node == node)
      return &participants[i];
  return nullptr;
}

// A node already in the table is returned as it stands: the failCount and agent passed in are then
// ignored, and a caller that wants them changed must set them. A new entry starts with 0 hints.
// Null means the table is full.
DsParticipant* DataShipMetaNodeState::add(int32_t node, uint32_t failCount, int agent)
{
  if (DsParticipant* p = find(node))
    return p;
  if (nParticipants >= DS_MAX_NODES)
    return nullptr;
  participants[nParticipants] = DsParticipant{node, failCount, 0, agent};
  return &participants[nParticipants++];
}

DataShipMetaNodeState* dsMNState(const OpenFile* ofP)
{
  return static_cast<DataShipMetaNodeState*>(ofP->dsMNStateP);
}

// Returns with ofP->mutex held and, if the file has a metanode state, with its dsMNStateLocked
// set. The flag keeps other lockers out even while the holder gives up the mutex for a time. A
// file without a state is no error, so callers have to test dsMNState themselves.
void lockDSMNodeState(OpenFile* ofP)
{
  ofP->mutex.acquire();
  // dsCond is also broadcast by processDSChangeMode, so waking up does not mean that the lock is
  // free. The state's pointer is fetched again on each turn because it may have gone or been
  // replaced during the wait.
  while (dsMNState(ofP) != nullptr && dsMNState(ofP)->dsMNStateLocked)
    ofP->dsCond.wait(wrWaitingToLockDataShipMetaNodeState, "waiting to lock DataShipMetaNodeState");
  if (DataShipMetaNodeState* m = dsMNState(ofP))
    m->dsMNStateLocked = 1;
}

// Must be entered with ofP->mutex held, which it releases. The flag is cleared under the mutex
// before the broadcast, so a woken waiter finds it free.
void unlockDSMNodeState(OpenFile* ofP)
{
  if (DataShipMetaNodeState* m = dsMNState(ofP)) {
    ASSERT_TEXT(m->dsMNStateLocked, "dsMNStateP->dsMNStateLocked");
    m->dsMNStateLocked = 0;
  }
  ofP->dsCond.broadcast(0);
  ofP->mutex.release();
}

int32_t dsCoordinatorOf(const OpenFile* ofP) { return ofP->dsOFState.word6; }

// On success the caller owns one use of the file system and ends it with EndUse. Whatever the
// reason for failure, the caller sees E_NOT_MOUNTED and a null *sgPP.
Errno dsUseFileSystem(const DsFileId& f, StripeGroup** sgPP)
{
  *sgPP = nullptr;
  DiskUID uid;
  std::memcpy(&uid, f.fsId, sizeof uid);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK)
    return E_NOT_MOUNTED;
  if (!sg->isMounted() || sg->getFsP() == nullptr) {
    // The use was already taken above, so it has to be ended before leaving.
    sg->EndUse();
    return E_NOT_MOUNTED;
  }
  *sgPP = sg;
  return E_OK;
}

// The generation is not part of the key: two ids that differ only in gen find the same cached
// file.
ObjKey dsFileKey(StripeGroup* sg, const DsFileId& f)
{
  FileKey k;
  std::memcpy(k.fsId, sg->uidBytes(), 8);
  k.inodeNum = (uint64_t)f.inodeNum;
  k.snapId = (uint32_t)f.snapId;
  return k.objKey();
}

// On success the file is held and its inode lock taken in the mode left in *gotP, but its mutex is
// free; dsUnlockFile undoes both. On failure nothing stays held and *ofPP is null.
Errno dsLockFile(StripeGroup* sg, const DsFileId& f, OpenFile** ofPP, int* gotP)
{
  *ofPP = nullptr;
  *gotP = LkObj::nl;
  CacheObj* c = nullptr;
  if (fileHashTab()->lookupAndHold(&c, dsFileKey(sg, f), sg, 0) != E_OK) {
    // An agent that never opened the file caches it now, its inode read.
    FSOperation op;
    OpenFile* made = nullptr;
    FileUID u{(int32_t)f.inodeNum, GenNum(f.gen), f.snapId};
    Errno e = op.CheckSGUse(sg);
    if (e == E_OK)
      e = op.createLockedFile(sg, u, olmNone, LkObj::ro, &made, nullptr, 0);
    if (e == E_OK)
      e = made->metadata.getInode(GenNum(GenNum::any), 0, nullptr);
    // Runs on failure too, so locks taken on the way are dropped in either case. The file is then
    // looked up again, to get the hold and the mutex that the code below expects.
    op.relAllLocks();
    if (e == E_OK)
      e = fileHashTab()->lookupAndHold(&c, dsFileKey(sg, f), sg, 0);
    if (e != E_OK)
      return e == E_NOENT ? E_NOENT : e;
  }
  auto* of = static_cast<OpenFile*>(c);   // held, its mutex held
  // An object still in the hash table may no longer be cached; it counts as a missing file and its
  // inode lock is not tried.
  Errno e = of->cached ? of->inodeLk.lock_pelor_m(of, LkObj::xw, gotP, LF_NOTOKEN | LF_NOLX, 0)
                       : Errno(E_NOENT);
  if (e != E_OK) {
    of->cacheObjReleM();
    return e;
  }
  // Only the mutex is released; the hold stays, and with it the pointer given to the caller.
  of->mutex.release();
  *ofPP = of;
  return E_OK;
}

void dsUnlockFile(OpenFile* ofP, int got)
{
  if (got != LkObj::nl)
    ofP->inodeLk.unlock_pelor(ofP, got);
  // cacheObjReleM wants the mutex held and gives it up along with the hold, so no release follows.
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

Errno LockDSMNodeState(OpenFile** ofPP, StripeGroup* sg, const DsFileId& f)
{
  *ofPP = nullptr;
  CacheObj* c = nullptr;
  Errno e = fileHashTab()->lookupAndHold(&c, dsFileKey(sg, f), sg, 0);
  if (e != E_OK)
    return E_NO_MNODE;
  auto* of = static_cast<OpenFile*>(c);
  // lockDSMNodeState acquires this mutex itself, so it must be free here. The hold from the lookup
  // keeps the file in place in between.
  of->mutex.release();
  lockDSMNodeState(of);
  *ofPP = of;
  return E_OK;
}

void UnlockDSMNodeState(OpenFile* ofP)
{
  unlockDSMNodeState(ofP);
  // unlockDSMNodeState has released the mutex; it is taken again only to drop the hold from
  // LockDSMNodeState.
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

// Takes what processDSChangeMode left in its detachedP; null, when no agent instance was detached,
// is accepted.
void closeDetachedAgent(OpenInstance* oiP)
{
  if (oiP == nullptr)
    return;
  (void)oiP->closeInst(oiP->openFlags);
  (void)oiP->deleteOpenInstance();
}

namespace {

// The file's instances change to the prefetch of data shipping: the agent
// instance reads ahead what its clients name.  An instance whose fetch
// threads are still at work keeps its prefetch as it is, and the episode
// runs without reading ahead.
void startAgentPrefetch(OpenFile* ofP)
{
  ThMutex& m = gblFS()->prefetchListMutex;
  m.acquire();
  // Buffer ownership is broken before the instances are looked at, and also when the switch below
  // is then skipped.
  for (auto* bdP = static_cast<BufferDesc*>(ofP->firstBufP); bdP != nullptr;
       bdP = bdP->nextBgOnOpenFileP)
    bdP->breakInstanceOwnershipM(0);
  auto* agentP = static_cast<OpenInstance*>(ofP->dsOFState.dsAgentOiP);
  // Each instance must be quiet: an active one without prefetched, write-behind or fetch-thread
  // buffers and waiting threads, an inactive one on no list. An agent instance that already has
  // the accDSAgent pattern also blocks the switch, so it is not set up twice.
  bool idle = agentP == nullptr || (!agentP->active && agentP->pre.accPattern != accDSAgent);
  for (OpenInstance* oiP = ofP->firstoiP; oiP != nullptr; oiP = oiP->nextP)
    idle = idle && (oiP->active ? oiP->nPrefetchedBuffers == 0 && oiP->nWritebehindBuffers == 0 &&
                                      oiP->nWaitingFetchThreads == 0 &&
                                      oiP->nBuffersAssignedToFetchThreads == 0 &&
                                      oiP->nBuffersClaimedByFetchThreads == 0
                                : oiP->whichInstList == noInstList);
  if (idle)
    ofP->initPrefetchForDataShippingM();
  m.release();
}

void stopAgentPrefetch(OpenFile* ofP)
{
  ThMutex& m = gblFS()->prefetchListMutex;
  m.acquire();
  ofP->termPrefetchForDataShippingM();
  m.release();
}

}  // namespace

// Entered and left with ofP->mutex held. The caller keeps mapP, which is needed only for
// inDataShippingMode. If *detachedP is set, the caller has to close that instance, for which
// closeDetachedAgent serves.
Errno processDSChangeMode(OpenFile* ofP, int32_t mode, const DataShipMapping* mapP,
                          OpenInstance** detachedP)
{
  DataShipOpenFileState& s = ofP->dsOFState;
  auto freeMap = [&]() {
    freeDataShipMapping(static_cast<DataShipMapping*>(s.dsAgentMapP));
    s.dsAgentMapP = nullptr;
  };
  auto detach = [&]() {
    if (s.dsAgentOiP != nullptr && detachedP != nullptr)
      *detachedP = static_cast<OpenInstance*>(s.dsAgentOiP);
    s.dsAgentOiP = nullptr;
  };
  Errno e = E_OK;
  switch (mode) {
    case notDataShipping: {
      // Prefetching ends while the agent instance and the mode are still recorded; the lines after
      // this one clear them.
      if (s.dsMode == inDataShippingMode || s.dsMode == exitingDataShipping)
        stopAgentPrefetch(ofP);
      detach();
      freeMap();
      s.init();
      break;
    }
    case enteringP1DataShipping:
      freeMap();
      s.dsMode = mode;
      break;
    case enteringP2DataShipping:
      freeMap();
      detach();
      s.dsMode = mode;
      break;
    case inDataShippingMode: {
      // A repeated begin keeps the map and the agent instance as they are.
      if (s.dsMode == inDataShippingMode)
        break;
      ASSERT_TEXT(s.dsAgentMapP == nullptr, "dsOFState.dsAgentMapP == NULL");
      ASSERT_TEXT(mapP != nullptr, "dsMapP != NULL");
      std::vector<int32_t> agents((size_t)mapP->nDSMapSlots);
      bool isAgent = false;
      for (int i = 0; i < mapP->nDSMapSlots; i++) {
        agents[(size_t)i] = mapP->dsAgentListP[i].value();
        isAgent |= agents[(size_t)i] == myNodeAddr;
      }
      // The copy is made before the agent instance, so a failure here has nothing to undo, and a
      // failure of NewOpenInstance only has to free the copy. Either way the mode and the map stay
      // unchanged.
      DataShipMapping* copy =
          newDataShipMapping(mapP->dsPartitionSize, mapP->nDSMapSlots, agents.data());
      if (copy == nullptr)
        return E_NOMEM;
      OpenInstance* agentP = nullptr;
      if (isAgent && s.dsAgentOiP == nullptr) {
        // The agent's own instance keeps the file cached here while it serves.
        ofP->mutex.release();
        e = NewOpenInstance(&agentP, ofP, 0);
        // The mutex was given up around NewOpenInstance, so the change to inDataShippingMode is
        // not one unbroken step under it.
        ofP->mutex.acquire();
        if (e != E_OK) {
          freeDataShipMapping(copy);
          return e;
        }
        agentP->dsOIState.dsInstanceType = dsAgent;
        agentP->dsOIState.localDataShipID = s.dataShipID;
        agentP->openFlags = 0x2;
        s.dsAgentOiP = agentP;
      }
      // Map and mode are set together under the mutex, so a reader holding it that sees
      // inDataShippingMode also finds a map.
      s.dsAgentMapP = copy;
      s.dsMode = inDataShippingMode;
      startAgentPrefetch(ofP);
      break;
    }
    case exitingDataShipping:
      freeMap();
      s.dsMode = mode;
      break;
    default:
      ASSERT_TEXT(false, "unexpected data shipping mode in processDSChangeMode");
  }
  ofP->dsCond.broadcast(0);
  return e;
}
