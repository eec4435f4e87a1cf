// Parallel inode traversal: the file-system manager divides the inodes of
// every inode file into ranges of one inode-file block, hands them one at a
// time to workers on the chosen nodes (RPC service 9) and to its own worker,
// takes back the ranges of workers whose node fails, merges their results
// and prints the progress and the reports of unreadable blocks.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/meta/RepairFS.h"
#include "tasking/ThMutex.h"

class StripeGroup;

// One range of inodes of one inode file; owner -1 while not handed out.
struct InodeRange {
  int64_t StartInode = 0;
  int64_t EndInode = 0;     // exclusive
  int32_t snapId = -1;
  int32_t owner = -1;
  InodeRange* prev = this;
  InodeRange* next = this;
};

// A worker's range request that waits for a range (its reply comes later).
struct ParkedRequest {
  VrcMsgHeader hdr;
  NodeIncarnation inc;
  const NodeChar* nodeCharP = nullptr;
};

class InodeScanStat {
 public:
  static constexpr int MINWORKERS = 3;

  explicit InodeScanStat(StripeGroup* sg);
  ~InodeScanStat();
  InodeScanStat(const InodeScanStat&) = delete;
  InodeScanStat& operator=(const InodeScanStat&) = delete;

  Errno PITinitialize(ErrorDetails* errorDetails, int clientFd);
  // A range for node; 306 when the request was parked (requestP given).
  Errno getNewRange(int32_t node, const ParkedRequest* requestP, bool newWorker, int64_t* firstP,
                    int64_t* endP, int32_t* snapIdP);
  Errno DoneRange(int32_t node, int64_t first, int64_t end, int32_t snapId, Errno result,
                  const ErrorDetails& details);
  void HandleQueue();
  void PITAbort();
  void waitUntilEmpty();
  void handleNodeFailurePhase0();
  void PrintPercentage(bool final);
  void printIOErrors(const uint8_t* lists, uint32_t len, uint32_t nLists, bool big);

  StripeGroup* sgP;
  ThMutex mutex;
  int32_t workerCount = 0;
  int32_t inodesPerRange = 1;
  int32_t clientFd = -1;
  int32_t holdCount = 0;
  ParkedRequest waiting[MINWORKERS];
  int32_t nWaiting = 0;
  ErrorDetails* errorDetailsP = nullptr;
  Errno pitError = E_OK;
  int64_t finishedInodes = 0;
  int64_t TotInodes = 0;
  int64_t lastPrintTime = 0;
  int32_t lastPercent = 0;
  InodeRange ZeroRange;
  bool addressSearch = false;

 private:
  bool nodeUp(int32_t node) const;
  bool reclaimFailedLocked();
  void removeRange(InodeRange* r);
  void appendRange(int64_t first, int64_t end, int32_t snapId);
  bool takeFreeRange(int32_t node, int64_t* firstP, int64_t* endP, int32_t* snapIdP);
  bool allHandedOut() const;
};

void PIT_init();
// The whole traversal on the manager: the result is its error (0, 16 when
// one runs, 12, 666, or the first fatal repair error).
Errno ParallelInodeTraverse(StripeGroup* sg, int pitForWhat, int flags, const int32_t* nodes,
                            int nNodes, ErrorDetails* errorDetails, int clientFd,
                            const uint8_t* packet, int packetLen);
// The worker nodes a command names: 0 the other mounting nodes, 1 every
// other node of the cluster, 2 the list (a comma-separated list, or "-" to
// ask the user).
enum WhichNodes : int { PITMountNodes = 0, PITAllNodes = 1, PITNodeList = 2 };
Errno PIT_getNodes(StripeGroup* sg, int whichNodes, int* nNodesP, int32_t* nodes,
                   const char* nodeList, int clientFd);
Errno ParseNodeList(int clientFd, const char* nodeList, int32_t* nodes, int* nNodesP);
// 666 when the file system panicked, 116 when it is not mounted here or not
// open, else 0.
Errno verifyStripeGroup(StripeGroup* sg);
// A node failure's part for a traversal that runs on sg: the failed
// nodes' ranges go back to the others.
void pitNodeFailurePhase0(StripeGroup* sg);
