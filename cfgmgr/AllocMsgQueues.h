// Allocation messages (RPC service 6): while an online check of the
// allocation maps runs, every node that allocates in a region checked
// elsewhere tells the checking node, so that the check does not count the
// space as lost.  The region-to-node table, the outgoing queue and the
// start, end, terminate and fake-sync handlers.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class StripeGroup;
struct RpcContext;
struct VrcReply;

// Message types of service 6.
enum FsckMsgType {
  FSCKMsgQueryMem = 0, FSCKMsgAllocBitmap = 1, FSCKMsgStartMsg = 2, FSCKMsgEndMsg = 3,
  FSCKMsgTerminate = 4, FSCKMsgDoneInode = 5, FSCKMsgAllocMsgs = 6, FSCKDoFakeSync = 7,
  FSCKQueryBeingCreated = 8, FSCKNMsgTypes = 9
};

// Wire layouts, all words in the sender's byte order after the
// file system's 8-byte id.
namespace amq {
constexpr int uid = 0, count = 8, hdrLen = 12;
constexpr int partFirst = 0, partLast = 4, partNode = 8, partLen = 12;
constexpr int msgSector = 0, msgDisk = 8, msgSubblocks = 12, msgLen = 16;
}  // namespace amq

// Regions first to last (inclusive) are checked by node.
struct fspart {
  int32_t firstRegion;
  int32_t lastRegion;
  int32_t node;
};

// The table of one check: which node checks which regions.
class AllocMsgDest {
 public:
  AllocMsgDest(int count, const fspart* parts, Errno* errP);
  ~AllocMsgDest() { clear(); }
  AllocMsgDest(const AllocMsgDest&) = delete;
  AllocMsgDest& operator=(const AllocMsgDest&) = delete;
  void clear();
  // The serialised form: the count, then the parts.
  int calcSize() const { return 4 + amq::partLen * count; }
  void copy(uint8_t* buffer) const;
  void dump() const;
  int32_t count = 0;
  fspart* parts = nullptr;
};

// One queued allocation.
struct allocMsg {
  int64_t sector;
  int32_t disk;
  uint8_t nSubblocks;
};

class AllocMsgQueues {
 public:
  static constexpr int MAX_MSG_QUEUE = 200;
  explicit AllocMsgQueues(StripeGroup* sg);

  // Registers service 6; at daemon start-up.
  static void init();
  Errno PutInQueue(int32_t node, int disk, int64_t sector, int nSubblocks);
  Errno Flush(int32_t node);
  Errno FlushAll();
  // Ends this node's reporting: the callbacks, the table and the queue.
  static void DoneAllocationMessages(StripeGroup* sg);
  // On the checking manager: every mounting node pushes its cached
  // allocations.  0, 5 when a node failed to, 12 without memory.
  static Errno FakeSyncAllNodes(StripeGroup* sg);

  static Errno StartMsgHandler(RpcContext* ctx, void* msg);
  static Errno EndMsgHandler(RpcContext* ctx, void* msg);
  static Errno TerminateMsgHandler(RpcContext* ctx, void* msg);
  static Errno AllocMsgHandler(RpcContext* ctx, void* msg);
  static Errno mhFakeSync(RpcContext* ctx, void* msg);

  struct Queue {
    ThMutex mutex{mtxAllocMsgQueue};
    int32_t toNode = -1;
    int32_t nMsgs = 0;
    allocMsg msgs[MAX_MSG_QUEUE] = {};
  };
  StripeGroup* sgP;
  Queue queue;

 private:
  Errno FlushQueue(Queue* qp);
};

// The checker's record of an allocation in a region it checks (the online
// checker, pfsck/).
Errno onlineAllocOccurred(int node, StripeGroup* sg, int disk, int block, int subblock,
                          int nSubblocks);
// The allocation callback of regions checked by another node.
void onlineAllocRmt(int node, StripeGroup* sg, int disk, int block, int subblock, int nSubblocks);

// Sends one batch of allocation messages (service 6, type 6) to node and
// waits for its answer; and the panic of a batch that could not be
// delivered.  Alone in their file, so that tests can play the checker.
void allocMsgSendBatch(StripeGroup* sg, int32_t node, const uint8_t* body, int len,
                       VrcReply* replyP);
void allocMsgPanic(StripeGroup* sg, Errno err);
