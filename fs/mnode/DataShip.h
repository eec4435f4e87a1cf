// Data shipping in the daemon: the metanode's state of an episode, the
// records of RPC service 4 with their bounded decoders, the mode changes
// every node applies, the agents' shipped reads and writes, and the kernel
// requests that start, stop, abort and carry them.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/mnode/DataShipMapping.h"
#include "lockmgr/CacheObj.h"

class OpenFile;
class OpenInstance;
class StripeGroup;

// The service and its message types.
constexpr int DS_SERVICE = 4;
constexpr uint32_t DS_SERVICE_WORD = 0x40001;
enum DsMsgType : int {
  dsReadData = 0, dsWriteData = 1, dsMNStartHint = 2, dsMNStopHint = 3, dsVoteBegin = 4,
  dsBegin = 5, dsEnd = 6, dsFlushEnd = 7, dsAbort = 8, dsQueryWriters = 9, dsUpdateMode = 10,
  dsMsgPrefetch = 11, DS_MSG_TYPES = 12
};

// A file's mode on a node, and the roles of open instances.
enum DataShippingMode : int32_t {
  notDataShipping = 0, enteringP1DataShipping = 1, enteringP2DataShipping = 2,
  inDataShippingMode = 3, exitingDataShipping = 4
};
constexpr int32_t dsNonDS = 0, dsClient = 1, dsAgent = 2;
const char* dsModeName(int32_t mode);
const char* dsRoleName(int32_t role);

// Result codes of data shipping.
constexpr Errno E_DS_WRITERS = 1;          // writers outside data shipping
constexpr Errno E_DS_NOT_IN_EPISODE = 250; // not (or no longer) in that episode here
constexpr int DS_MAX_NODES = 1024;         // participants and broadcast tables
constexpr uint32_t DS_O_APPEND = 0x400;
constexpr int DS_RW_HDR = 104, DS_RW_REPLY = 24, DS_CHG_MODE = 56;
constexpr int DS_PREFETCH_MSG = 40;         // file, episode, block
constexpr int DS_BUF_HDR = 112;            // a transfer buffer's header: 8 + DS_RW_HDR

struct DsFileId {
  uint8_t fsId[8] = {};
  int64_t inodeNum = 0;
  uint32_t gen = 0;
  int32_t snapId = 0;
};
struct DsHintRequest {
  DsFileId f;
  int32_t nInstances = 0;
  uint32_t openFlags = 0;
  int32_t partitionSize = 0;
  std::vector<int32_t> agents;
};
struct DsChgModeInfo {
  DsFileId f;
  uint64_t dsId = 0;
  int32_t mode = 0;
  uint32_t interrupted = 0;
  Errno err = 0;
  int32_t partitionSize = 0;
  std::vector<int32_t> agents;     // begin and update-mode only
  uint32_t openFlags = 0;          // the vote only
};
struct DsRWRequest {
  DsFileId f;
  uint64_t dsId = 0;
  int32_t op = 0;                  // 0 read, 1 write, 2 append
  uint32_t append = 0;
  int64_t offset = 0;
  int32_t bufLen = 0;
  int32_t appendLen = 0;
  int64_t partition = 0;
  int32_t nPrefetch = 0;
  int64_t prefetch[4] = {};
};
struct DsRWReply {
  int32_t nBytesXfered = 0;
  int64_t appendOffset = 0;
};

// Encoders write in this node's byte order; decoders read in the sender's
// and refuse (false) a body shorter than its record, a count that does not
// fit, or one beyond the tables.  An episode id is never converted.
void dsPut(ByteWriter& w, const DsFileId& f);
bool dsGet(ByteReader& r, DsFileId* f);
void dsPutHint(ByteWriter& w, const DsHintRequest& h);
bool dsGetHint(ByteReader& r, DsHintRequest* h);
// kind: dsVoteBegin adds the open flags, dsBegin and dsUpdateMode the map.
void dsPutChgMode(ByteWriter& w, int kind, const DsChgModeInfo& m);
bool dsGetChgMode(ByteReader& r, int kind, DsChgModeInfo* m);
void dsPutRW(unsigned char out[DS_RW_HDR], const DsRWRequest& q);
bool dsGetRW(ByteReader& r, DsRWRequest* q);
void dsPutReply(unsigned char out[DS_RW_REPLY], const DsRWReply& a);
bool dsGetReply(ByteReader& r, DsRWReply* a);
void dsPutPrefetch(unsigned char out[DS_PREFETCH_MSG], const DsFileId& f, uint64_t dsId, int64_t blk);
bool dsGetPrefetch(ByteReader& r, DsFileId* f, uint64_t* dsId, int64_t* blk);
void dsPutId(ByteWriter& w, uint64_t id);
uint64_t dsGetId(ByteReader& r);
bool dsSenderBig(const RpcContext* ctx);

// The metanode's state of one episode (daemon memory; OpenFile::dsMNStateP).
struct DsParticipant {
  int32_t node;
  uint32_t failCount;
  int32_t hints;
  int32_t agent;
};
struct DataShipMetaNodeState {
  int32_t dsMNStateLocked = 0;
  int32_t dsNumInstances = 0;
  int32_t nHintsRemaining = 0;
  int32_t totalHints = 0;
  int32_t nParticipants = 0;
  DsParticipant participants[DS_MAX_NODES];
  uint64_t mnDataShipID = 0;
  int32_t mode = 0;
  DataShipMapping* mnDSAgentMappingP = nullptr;
  uint32_t openFlags = 0;
  DsParticipant* find(int32_t node);
  // The node's entry, added when new; null when the table is full.
  DsParticipant* add(int32_t node, uint32_t failCount, int agent);
  void dump() const;
};

// A map in the shared segment (null when the pool is full); freed with its list.
DataShipMapping* newDataShipMapping(int32_t partitionSize, int nSlots, const int32_t* agents);
void freeDataShipMapping(DataShipMapping* mapP);
void dumpDataShipMapping(const DataShipMapping* mapP);
void dumpDataShipFileState(const OpenFile* ofP);

// The metanode state's lock: the file's mutex held on return, the state
// (when there is one) locked.
void lockDSMNodeState(OpenFile* ofP);
void unlockDSMNodeState(OpenFile* ofP);
DataShipMetaNodeState* dsMNState(const OpenFile* ofP);

// The file found by file system and inode number, held, its state locked.
Errno LockDSMNodeState(OpenFile** ofPP, StripeGroup* sg, const DsFileId& f);
void UnlockDSMNodeState(OpenFile* ofP);

// A node's mode change for the file; the file's mutex is held.  An agent
// instance that the change detaches is handed back in *detachedP for the
// caller to close once the mutex is released (closeDetachedAgent).
Errno processDSChangeMode(OpenFile* ofP, int32_t mode, const DataShipMapping* mapP,
                          OpenInstance** detachedP);
void closeDetachedAgent(OpenInstance* oiP);

// Metanode side, with the state locked and the file's mutex held.
Errno dsSetupMnodeState(OpenFile* ofP, uint32_t openFlags, int32_t nInstances,
                        int32_t partitionSize, int nAgents, const int32_t* agents,
                        uint64_t* idP);
Errno addDataShipInst(OpenFile* ofP, int32_t sender, const DsHintRequest& h);
Errno initiateDS(OpenFile* ofP);
Errno stopDS(OpenFile* ofP);
void doDSAbortM(OpenFile* ofP, unsigned interrupted, Errno err);
// What a node reading the inode from the metanode learns of a running episode.
void dsFillInodeReply(OpenFile* ofP, int32_t* modeP, uint8_t id[8], int32_t* partP,
                      std::vector<int32_t>* agentsP);
void dsJoinFromInodeReply(OpenFile* ofP, int32_t mode, const uint8_t id[8], int32_t part,
                          const std::vector<int32_t>& agents);

// The file system and the file of a message, found; 116 when not mounted.
Errno dsUseFileSystem(const DsFileId& f, StripeGroup** sgPP);
// The file of a message held and locally locked exclusive (every
// participant's mode changes are serialised by it); released by dsUnlockFile.
Errno dsLockFile(StripeGroup* sg, const DsFileId& f, OpenFile** ofPP, int* gotP);
void dsUnlockFile(OpenFile* ofP, int got);
DsFileId dsFileIdOf(const OpenFile* ofP);
// The file's key in the file table of sg.
ObjKey dsFileKey(StripeGroup* sg, const DsFileId& f);
int32_t dsCoordinatorOf(const OpenFile* ofP);

// Broadcast of a message to nodes, the file's mutex released around it;
// the first failed reply's error (node failures only with countNodeFailed).
Errno dsBroadcast(OpenFile* ofP, int type, const std::vector<int32_t>& dests,
                  const ByteWriter& body, bool wantReply, bool countNodeFailed);

// The handlers of service 4.
Errno mhReadData(RpcContext* ctx, void* data);
Errno mhWriteData(RpcContext* ctx, void* data);
Errno mhMNStartDSHint(RpcContext* ctx, void* data);
Errno mhMNStopDSHint(RpcContext* ctx, void* data);
Errno mhDSVote(RpcContext* ctx, void* data);
Errno mhBeginDS(RpcContext* ctx, void* data);
Errno mhEndDS(RpcContext* ctx, void* data);
Errno mhFlushEndDS(RpcContext* ctx, void* data);
Errno mhAbortDS(RpcContext* ctx, void* data);
Errno mhDSQueryWriters(RpcContext* ctx, void* data);
Errno mhDSUpdateMode(RpcContext* ctx, void* data);
Errno mhDSPrefetch(RpcContext* ctx, void* data);

// The agent's work on one request (also called directly when this node is
// the agent of a kernel's transfer); reply data follow the header in out.
Errno dsAgentRead(const DsRWRequest& q, int32_t sender, DsRWReply* a, char* out);
Errno dsAgentWrite(const DsRWRequest& q, int32_t sender, const char* data, DsRWReply* a);
Errno dsAgentPrefetch(const DsFileId& f, uint64_t dsId, int64_t blk);

// Node failure or panic: episodes of sg whose coordinator or agent failed.
void dsNodeFailureOrPanic(StripeGroup* sg);
