// Token storage (see TmStorage.h): blocks of the token-manager pool and
// objects of the token manager's subpools, from the daemon's shared segment
// when it has one, else from the process heap with the same accounting.
#include "tm/TmStorage.h"

#include <atomic>
#include <cstdlib>

#include "logger/Assert.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/SharedSeg.h"
#include "tm/BRTree.h"
#include "tm/BRTreeNode.h"
#include "tm/ClientNodeList.h"
#include "tm/HolderSet.h"
#include "tm/Token.h"

namespace {

constexpr int TM_POOL_ID = 3;
constexpr int UNPINNED_POOL_ID = 2;

// The three tables are indexed by TmSubpoolId, so their order must follow the enum: spHolderBitmap
// is 4 and finds its size, name and use at index 4.
const int objSizes[nTmSubpools] = {
  sizeof(BRTree), sizeof(BRTree), sizeof(BRTreeNode), sizeof(BRTreeNode),
  sizeof(HolderBitmap), sizeof(HolderList), sizeof(ClientNode), sizeof(SuperToken)};
const char* const subpoolNames[nTmSubpools] = {
  "ServerBRTree", "ClientBRTree", "ServerBRTreeNode", "ClientBRTreeNode",
  "HolderBitmap", "HolderList", "ClientNode", "SuperToken"};
const MallocUse subpoolUses[nTmSubpools] = {
  muTmByteRanges, muTmClientRanges, muTmByteRanges, muTmClientRanges,
  muTmBitmapSubpool, muTmBitmapSubpool, muTmTokenSubpool, muTmTokenSubpool};

bool isClientSubpool(TmSubpoolId id) { return id == spClientBRTree || id == spClientBRTreeNode; }

// Settled by TMInit: the segment's pools when the daemon has them.
bool segmentStore = false;
StorageSubpool subpools[nTmSubpools];

// Allocation and free both choose their branch by this flag, so it must not change while a block
// is out: a heap block would then be handed to the segment's pool.
bool useSegment() { return segmentStore; }

// The heap form.
std::atomic<long> poolLimit{-1};
std::atomic<long> poolInUse{0};
std::atomic<long> poolAllocs{0};
std::atomic<long> poolInUseBy[NumMallocUses];
std::atomic<long> subLimit[nTmSubpools] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<long> subInUse[nTmSubpools];

// A heap block keeps its size in front so that the free can account for it.
struct PoolHdr {
  size_t bytes;
  // Picks the poolInUseBy counter at the free, so the heap form subtracts where it added, whatever
  // use the caller passes then.
  size_t use;
};

}  // namespace

void tmStorageInit()
{
  // With only one of the two pools present, the subpools of the other would have nothing to carve
  // from, so everything then stays on the heap.
  segmentStore = tmSegmentPool(false) != nullptr && tmSegmentPool(true) != nullptr;
  if (!segmentStore)
    return;
  for (int i = 0; i < nTmSubpools; i++)
    subpools[i].spInit(objSizes[i], subpoolNames[i], tmSegmentPool(isClientSubpool((TmSubpoolId)i)),
                       subpoolUses[i]);
}

StoragePool* tmSegmentPool(bool client)
{
  SharedSeg* seg = SharedSegmentBase;
  if (!SharedSegmentValid || seg == nullptr)
    return nullptr;
  StoragePool* p = client ? &seg->unpinnedMallocPool : &seg->tmMallocPool;
  // The id tells a pool that has been set up from one that has not: in a zeroed segment poolId is
  // 0 and matches neither 3 nor 2.
  return p->poolId == (client ? UNPINNED_POOL_ID : TM_POOL_ID) ? p : nullptr;
}

void* tmPoolAlloc(size_t bytes, int duration, MallocUse use, Errno* errP, const char* name)
{
  if (useSegment()) {
    // Checked before the size is narrowed to the int that shAlloc is given.
    if (bytes > (size_t)MaxPoolRequest) {
      *errP = E_NOMEM;
      return nullptr;
    }
    void* p = tmSegmentPool(false)->shAlloc((int)bytes, (MallocDuration)duration, use, errP, name);
    if (p != nullptr)
      poolAllocs++;
    return p;
  }
  long lim = poolLimit.load();
  // The limit covers the bytes asked for, without their headers: at a limit of 1000 with 900 in
  // use, 100 more pass and 101 are refused.
  if (lim >= 0 && poolInUse.load() + (long)bytes > lim) {
    *errP = E_NOMEM;
    return nullptr;
  }
  PoolHdr* h = (PoolHdr*)std::malloc(sizeof(PoolHdr) + bytes);
  if (h == nullptr) {
    *errP = E_NOMEM;
    return nullptr;
  }
  h->bytes = bytes;
  h->use = (size_t)use;
  poolInUse += bytes;
  poolInUseBy[use] += bytes;
  poolAllocs++;
  *errP = 0;
  // The caller gets the address just past the header, and tmPoolFree steps back by one PoolHdr to
  // find it.
  return h + 1;
}

void tmPoolFree(void* p, MallocUse use)
{
  if (p == nullptr)
    return;
  if (useSegment()) {
    tmSegmentPool(false)->shFree(p, use);
    return;
  }
  PoolHdr* h = (PoolHdr*)p - 1;
  poolInUse -= h->bytes;
  poolInUseBy[h->use] -= h->bytes;
  std::free(h);
}

void tmPoolSetLimit(long bytes) { poolLimit = bytes; }

long tmPoolBytesInUse()
{
  // The heap form leaves subpool objects out of this figure, as they are counted in subInUse
  // alone; in the segment the server side's subpools draw on this same pool.
  return useSegment() ? tmSegmentPool(false)->bytesInUse : poolInUse.load();
}

long tmPoolBytesInUseBy(MallocUse use)
{
  return useSegment() ? tmSegmentPool(false)->bytesInUseBy[use] : poolInUseBy[use].load();
}

long tmPoolAllocCount() { return poolAllocs; }

Errno tmSubpoolAllocE(TmSubpoolId id, size_t size, void** objPP)
{
  ASSERT(id >= 0 && id < nTmSubpools);
  if (useSegment()) {
    // In the segment an object has the fixed size of the table, so the caller's size only has to
    // fit; the heap form allocates exactly that size.
    ASSERT(size <= (size_t)objSizes[id]);
    return subpools[id].spAllocE(objPP) == E_OK ? E_OK : E_NOMEM;
  }
  long lim = subLimit[id].load();
  // A limit of 2 lets two objects out and refuses a third until one is freed; 0 refuses every
  // request.
  if (lim >= 0 && subInUse[id].load() >= lim) {
    *objPP = nullptr;
    return E_NOMEM;
  }
  void* p = std::calloc(1, size);
  if (p == nullptr) {
    *objPP = nullptr;
    return E_NOMEM;
  }
  subInUse[id]++;
  *objPP = p;
  return 0;
}

void tmSubpoolFree(TmSubpoolId id, void* p)
{
  if (p == nullptr)
    return;
  if (useSegment()) {
    subpools[id].spFree(p);
    return;
  }
  subInUse[id]--;
  std::free(p);
}

void tmSubpoolSetLimit(TmSubpoolId id, long nObjects)
{
  if (useSegment()) {
    subpools[id].spSetLimit(nObjects < 0 ? 0 : (int)nObjects);
    return;
  }
  subLimit[id] = nObjects;
}

void tmSubpoolResetStats()
{
  if (!useSegment())
    return;
  for (StorageSubpool& s : subpools)
    s.spResetStats();
}

long tmSubpoolInUse(TmSubpoolId id)
{
  return useSegment() ? subpools[id].inUse : subInUse[id].load();
}

long tmSubpoolTotal(TmSubpoolId id)
{
  if (useSegment())
    return subpools[id].nTotal;
  // Heap objects are counted as if carved from chunks of the pool.
  long perChunk = objSizes[id] < SubpoolChunkBytes ? SubpoolChunkBytes / objSizes[id] : 1;
  long inUse = subInUse[id].load();
  // Rounds up to whole chunks: at 10 objects per chunk, 11 in use give (11 + 9) / 10 * 10 = 20,
  // and none in use give 0. The heap figure falls again as objects are freed.
  return (inUse + perChunk - 1) / perChunk * perChunk;
}

int tmSubpoolObjSize(TmSubpoolId id) { return objSizes[id]; }
