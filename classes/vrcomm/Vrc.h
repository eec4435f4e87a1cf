// The RPC layer between daemons as its users see it: node characteristics,
// incarnations, reply records, handler tables and contexts, payload buffers,
// and the calls that register services, send requests and answer them.
// Wire records are in VrcFormat.h; connections in TcpConn.h.
//
// From the layers above it takes the services' handler tables
// (vrcRegisterService) and the node table's answers, which the cluster
// configuration installs when it creates the table (NodeTableCalls.h); a
// break of a connection asks them with the connection's mutex held.  Locks,
// outermost first: the connection table's, then a connection's; the pending
// table's, then a message record's.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/VrcFormat.h"

// What a receiver must know of a sending node.
struct NodeChar {
  uint32_t version;
  uint32_t charNumber;     // low 16 bits of the handshake's characteristics
  uint32_t bigEndian;      // 1: the node's headers and payloads are swapped
  uint32_t osKind;         // 1 Linux, 0 the Oru operating system
};
extern const NodeChar myNodeChar;           // {700, 32, 0, 1}
constexpr NodeChar initialNodeChar = {0, 32, 0, 1};

// A node with its failure count when the incarnation was taken.
struct NodeIncarnation {
  int32_t node = -1;
  uint32_t failureCount = 0;
  void init(int32_t n);
  bool hasFailed() const;
};

constexpr int32_t NO_NODE = -1;             // a destination of all ones
extern int32_t myNodeAddr;                  // -3 before start-up
extern NodeIncarnation myNodeIncarnation;
extern int32_t partnerNodeAddr;
extern int IamBigBrother;         // two-node operation: this node has the lower address

struct VrcReply {
  enum VrcMsgStatus : int32_t {
    prepared = 0, pending = 1, send_failed = 2, recv_failed = 3, internal_error = 4,
    handler_error = 5, success = 6, node_failed = 7, ver_mismatch = 8,
  };
  int32_t status = prepared;
  Errno err = 0;
  uint32_t reply_len = 0;
  void* reply_data = nullptr;
  const NodeChar* nodeCharP = nullptr;
};
const char* vrcStatus2Name(int32_t status);

// Handler flags.
constexpr uint32_t VRC_HANDLE_DIRECTLY = 1;
constexpr uint32_t VRC_TO_FAILED_NODES = 2;
constexpr uint32_t VRC_BEFORE_ENABLE = 4;

struct RpcContext {
  const VrcMsgHeader* msgP;
  const NodeIncarnation* incarnationP;
  const NodeChar* nodeCharP;
  int replied;
};

typedef Errno (*VrcHandler)(RpcContext* ctx, void* data);
struct VrcMsgDesc {
  VrcHandler handler;
  const char* name;
  uint32_t flags;
};

// The payload buffer of a received message.  While it points into a
// requester's own reply buffer it pins that requester's record (pinP), so
// the requester does not return and free the buffer while bytes still go
// there.
class MsgRecord;
class MsgDataBuf {
 public:
  MsgDataBuf() = default;
  ~MsgDataBuf();
  MsgDataBuf(const MsgDataBuf&) = delete;
  MsgDataBuf& operator=(const MsgDataBuf&) = delete;

  void allocBuf(const VrcMsgHeader& hdr);
  void setdataP(void* p);
  void* dataP = nullptr;
  bool toBeFreed = false;
  MsgRecord* pinP = nullptr;
  // Ends the pin on the requester's record (at most once).
  void unpin();
};

// Receive classes.
constexpr int N_RCV_CLASSES = 215;
constexpr int MAX_RCV_CLASS = 214;

Errno vrcRegisterService(int service, int version, int typeCount, const VrcMsgDesc* table);
// Whether services can be registered yet (the layer's tables exist).
bool vrcServicesReady();
const char* vrcMsgName(int service, int type);
int vrcClassify(const VrcMsgHeader& hdr);
uint32_t vrcGetMsgHandlerFlags(int service, int type);
uint32_t vrcGetMsgHandlerFlags(const VrcMsgHeader& hdr);
// Dispatch: in a receive worker, and in the receiver thread (0: consumed).
void vrcHandleMsg(const VrcMsgHeader& hdr, MsgDataBuf& data, const NodeIncarnation& inc,
                  const NodeChar* nc);
Errno vrcHandleMsgDirectly(const VrcMsgHeader& hdr, MsgDataBuf& data,
                           const NodeIncarnation& inc, const NodeChar* nc);
// Start-up of the layer and the start of message handling.
Errno vrcInitialize();
Errno vrcEnableReceive();

// Sends: the service word is service * 65536 + version; items are pairs of
// (int length, const void* pointer) ending with -1; -2 v sets the lowest
// peer version, -3 v the version bound.  Each returns the failure count.
int vrcSendVa(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
              VrcReply* replies, ...);
// The receivers may pull up to srcLen bytes of srcAddr with vrcGetData.
int vrcSendWithSrcAddr(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                       VrcReply* replies, const void* srcAddr, uint32_t srcLen, ...);
int vrcSendWithReplyBuf(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                        VrcReply* replies, const void* srcAddr, uint32_t srcLen, ...);
int vrcResendVa(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                VrcReply* replies, ...);
void vrcSendReplyVa(RpcContext* ctx, ...);
void vrcErrorReply(RpcContext* ctx, Errno err, int internal);
Errno vrcGetData(const VrcMsgHeader* hdr, uint32_t length, void* buf);
void vrcFreeReplyData(int n, VrcReply* replies);
void vrcNodeFailed(int32_t node);
void vrcNodeRecovered(int32_t node);
void vrcDump();

// How bytes leave this node: llc_send_msg, replaceable in tests of the
// layer without connections.
typedef Errno (*VrcTransportFn)(int32_t node, const struct iovec* iov, int iovcnt,
                                uint32_t lowVer, uint32_t bound);
extern VrcTransportFn vrcTransport;
// Data items at or above this address are copied before sending.
extern uintptr_t VrcKernelBoundary;

// The reply slot and filing of answers (receiver side of the pending table).
Errno PendMsgTab_HandleReply(const VrcMsgHeader& hdr, MsgDataBuf& data,
                             const NodeIncarnation& inc, const NodeChar* nc);
void PendMsgTab_HandleFailure(int32_t node, int32_t status, Errno err);
// The get-data handler (type 252).
Errno vrcGetDataHandler(RpcContext* ctx, void* data);
// Creates the service register and pending table (vrcInitialize steps 6-7
// without the communication start-up).
Errno vrcInitTables();
