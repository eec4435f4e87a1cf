// A node's client record of one cached allocation segment: whether this
// node owns it, its free space on data and on metadata disks as far as the
// node knows, and whether that changed since the last report to the
// allocation manager.  It lives inside its AllocSegment.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"

class AllocSegment;
class AllocMgrServer;
class SGAllocMap;
struct deallocFuncshipElement;
struct DeallocChainBlock;

// Flags of a report to the allocation manager.
constexpr int almWantSegment = 1;
constexpr int almHoldsMapMutex = 2;
constexpr int almForData = 4;
constexpr int almReportAnyway = 8;
// Reports the changed client records, the free-space deltas and the
// owners asked for; with almWantSegment the segment offered is left in
// the manager object's currentSeg.
Errno allocMgrSegmentsInfo(SGAllocMap* amP, int segIndex, int nSubblocks, int flags);
// Sends almMsgOwnerDealloc with the frees of segment (s, r) to the
// segment's owner and waits; the reply's status and error in *replyP.
struct VrcReply;
Errno almSendOwnerDealloc(AllocMgrServer* sv, int32_t target, int s, int r,
                          const deallocFuncshipElement* elements, int n, VrcReply* replyP);

enum seg_state : int32_t { UNKNOWN = 0, OWNED = 1, TO_TRY = 2, OTHER = 3 };
const char* state_to_string(seg_state s);

struct client_segment_info {
  AllocSegment* segP = nullptr;
  HiResTime time;
  int32_t dFree = -1;
  int32_t mFree = -1;
  int32_t owner = -1;
  int32_t modified = 0;
  seg_state state = UNKNOWN;
  client_segment_info* next = nullptr;
  client_segment_info* prev = nullptr;
  int32_t inOwnList = 0;
  int32_t wantedByOther = 0;
  int32_t tryForData = 0;
};

class AllocMgr {
 public:
  AllocMgr();
  ~AllocMgr();
  AllocMgr(const AllocMgr&) = delete;
  AllocMgr& operator=(const AllocMgr&) = delete;

  Errno init(AllocSegment* segP);
  // The segment's contents were just read; notOwner when this node does
  // not hold its token in the owning mode.
  Errno initClient(unsigned notOwner);
  // subblocks taken on the disk (negative when freed).
  Errno updateClient(int subblocks, int diskIndex, unsigned holdsMutex);
  // The segment's token now is newMode, after a node asked for requestedMode.
  void updateOwnership(int newMode, unsigned holdsMutex, int requestedMode);
  char* printCSI(const char* prefix, char* buffer) const;   // 256 bytes
  void dump() const;

  AllocMgrServer* server() const;

  // Queues one free for the segment's owner (or this node); 12 when no
  // chain block can be had even after the chains were drained.
  Errno pushDeallocFuncshipChain(short diskIndex, int position, int nSubblocks);
  // Frees the elements in this segment in batches; the first error of a
  // batch or of an element (a disk index of -1 after the free marks one
  // not done unless its disk was skipped).
  Errno deallocLocal(deallocFuncshipElement* elements, int n, int hop);
  // Moves the chain's elements, newest block first, into out (room for
  // nSegDeallocFuncship); the chain is then empty.  The caller holds both
  // mutexes.
  int takeChain(deallocFuncshipElement* out);
  void printChain() const;
  // The segment leaves its map: off the owned list, no manager any more.
  void detach();

  AllocSegment* segP = nullptr;
  AllocMgrServer** almSlotP = nullptr;   // where the mount keeps the manager object
  client_segment_info csi;
  DeallocChainBlock* deallocChainP = nullptr;   // newest block first
  int32_t nSegDeallocFuncship = 0;
  ThMutex clientMutex{mtxAlmClientMutex};

 private:
  void requeue(const deallocFuncshipElement* elements, int n);
  bool diskHoldsData(int diskIndex) const;
  bool diskHoldsMetadata(int diskIndex) const;
};
