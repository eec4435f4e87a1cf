// The inode scans of a check shared among nodes over RPC service 3: the
// manager cuts a pass into steps, hands them to participants and works
// some itself; each participant sends back what its steps found, one
// sender at a time, and the manager merges it into its own run.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "pfsck/ParallelWork.h"
#include "pfsck/fsck.h"

// Lays out the messages, the shared-check object and the handlers through which a manager and its
// participants split a scan. ParallelFsck builds on ParallelWork, which tracks who holds which
// step, and adds a queue of nodes waiting to send and a list of what has been received per step.
// Results travel as a fixed header followed by parts that it describes by length and offset.
struct RpcContext;
struct NodeChar;
struct VrcReply;

enum PfsckMsgType { PFSCK_START = 0, PFSCK_GETSTEP = 1, PFSCK_WORKINFO = 2, PFSCK_STOP = 3 };
constexpr int PFSCK_SERVICE = 3;
// The service number sits above the low 16 bits and a 1 sits in them: 3 * 65536 + 1 = 196609.
constexpr uint32_t PFSCK_SERVICE_WORD = PFSCK_SERVICE * 65536 + 1;
constexpr int PfsckMaxNodes = 1024;

// PFSCK_START, after the device name and its zero.
struct pfsckStartMsg {
  // Length is kept by hand, so a new field means changing it together with encode and decode.
  static constexpr int Length = 32;
  CheckPhase phase;
  int32_t mgrNode;
  int32_t lowRegion, highRegion;
  uint32_t flags;
  int32_t nThreads;
  int32_t inodesPerStep;
  int32_t dupFragLength;
  void encode(char* p) const;
  void decode(const char* p, bool swap);
};

// PFSCK_GETSTEP request and reply.
struct pfsckStepMsg {
  static constexpr int Length = 48;
  uint8_t sgId[8];
  CheckPhase phase;
  Errno err;
  int32_t lowRegion, highRegion;
  int32_t step;
  int64_t startInode, endInode;
  void encode(char* p) const;
  void decode(const char* p, const NodeChar* sender);
};

// PFSCK_WORKINFO: the header; the parts' offsets count from its end.
struct pfsckWorkInfoMsg {
  static constexpr int Length = 96;
  // One message type carries the whole exchange, and msgType tells its stages apart, with a value
  // of its own for the last piece of data.
  enum : uint32_t { Request = 1, GoAhead = 2, Wait = 3, Data = 4, LastData = 5 };
  uint8_t sgID[8];
  uint32_t msgType;
  CheckPhase phase;
  int32_t step;
  int32_t repStatsLength, repStatsOffset;
  int32_t dupFragLength, dupFragOffset;
  int32_t problemListLength, problemListOffset;
  int32_t statsLength, statsOffset;
  int64_t inodeMapStartInode, inodeMapEndInode;
  int32_t inodeMapLength, inodeMapOffset;
  int32_t subblockStartRegion, subblockEndRegion;
  int32_t subblockMapLength, subblockMapOffset;
  void clearParts();
  void encode(char* p) const;
  void decode(const char* p, bool swap);
  void dump(int fd) const;
};

struct pfsckWorkInfoReceived {
  // Each part has its own bit, so one word can record any mix for a step: repStats with inodeMap
  // gives 1 + 16 = 17.
  enum : uint32_t { repStats = 1, dupFrags = 2, problemList = 4, stats = 8, inodeMap = 16,
                    subblockMap = 32 };
  int32_t step;
  uint32_t flags;
  int32_t startInode, endInode;
  int32_t startRegion, endRegion;
  pfsckWorkInfoReceived* next;
  void dump(int fd) const;
};

class ParallelFsck : public ParallelWork {
 public:
  // A constructor returns nothing, so errP is the way to hand an Errno to the caller.
  ParallelFsck(Fsck* fsckP, StripeGroup* sgP, Errno* errP);
  ~ParallelFsck();

  Errno doCheckRegions(CheckPhase phase, int lowRegion, int highRegion, int nInodes,
                       int inodesPerBlock, int flags, int nThreads, int nNodes, int32_t* nodes);
  Errno clientCheckRegions(const NodeChar* mgrChar, CheckPhase phase, int32_t mgrNode,
                           int lowRegion, int highRegion, int dupFragLength, const char* dupFrags);
  Errno clientWorkInfoSend(CheckPhase phase, int step, int lowRegion, int highRegion,
                           int startInode, int endInode, int32_t mgrNode);
  Errno serverWorkInfoReceive(const NodeChar* sender, const pfsckWorkInfoMsg* msg,
                              const char* data, int dataLen);
  Errno getStepMH(RpcContext* ctx, const pfsckStepMsg& req);
  Errno workInfoMH(RpcContext* ctx, const pfsckWorkInfoMsg& msg, const char* data, int dataLen);
  void doStop();
  void stopRequest();
  void wakeSender();
  void handleNodeFailurePhase0(int32_t mgr);

  void waitToSendQueue(int32_t node);
  int32_t waitToSendDequeue(int32_t node);
  void informNextWaiter();
  void cleanFailedWaiters();
  pfsckWorkInfoReceived* receivedQueue(int step);
  void receivedDequeue(int step);
  // Hides ParallelWork::dump, which is not virtual, so a call through a ParallelWork pointer
  // prints only the dispenser's state.
  void dump(int fd);
  // Shares whole inode blocks among the nNodes participants plus one. 1000 inodes at 32 per block
  // fill 32 blocks; with 3 participants that makes 4 steps of 8 blocks, or 256 inodes, and the
  // last step ends early at inode 999. No inodes give 0 steps and 0 inodes per step.
  static int stepsOf(int nInodes, int inodesPerBlock, int nNodes, int* inodesPerStepP);

  StripeGroup* sgP;
  Fsck* fsckP;
  char* msgData = nullptr;
  int32_t msgDataLength = 0;
  CheckPhase phase = Inodes;
  int32_t lowRegion = -1, highRegion = -1;
  int32_t inodesPerStep = 0;
  // Starts at -1, which is no node, the same mark ParallelWorkItem uses for a step nobody holds.
  int32_t nodeInfoIntransit = -1;
  int32_t waitIndex = -1;
  int32_t* waitToSend = nullptr;
  int32_t* nodes = nullptr;
  int32_t nNodes = 0;
  pfsckWorkInfoReceived* received = nullptr;

 private:
  void stepRange(int step, int64_t* startP, int64_t* endP) const;
  Errno managerLoop(CheckPhase phase);
  Errno sendGetStep(int32_t mgrNode, pfsckStepMsg* msg);
  // The kind of answer comes back through replyType, apart from the Errno, so the two must be
  // looked at separately.
  Errno sendWorkInfo(int32_t mgrNode, pfsckWorkInfoMsg* hdr, int dataLen, uint32_t* replyType);
  Errno mergeMaps(const NodeChar* sender, const pfsckWorkInfoMsg* m, const char* data, int dataLen,
                  pfsckWorkInfoReceived* r);
  void printStep(int msgNo, const char* text, int32_t node, int step);
};

// The four handlers share one signature and receive the request untyped, so each has to read data
// as its own message type.
Errno pfsckStartMH(RpcContext* ctx, void* data);
Errno pfsckGetStepMH(RpcContext* ctx, void* data);
Errno pfsckWorkInfoMH(RpcContext* ctx, void* data);
Errno pfsckStopMH(RpcContext* ctx, void* data);
void pfsckWorkerThreadH(void* arg);
