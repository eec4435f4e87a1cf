// The allocation manager's messages (service 8): the byte offsets of every
// request and reply part, the encoders that senders use, and the converters
// that check a received part's length and bring it into this node's byte
// order in place.  The handler is in AllocMgrService.cpp, the sender of
// reports in AllocMgrReport.cpp.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/ll/LLMsg.h"

constexpr int ALM_SERVICE = 8;
constexpr uint32_t ALM_SERVICE_WORD = ALM_SERVICE << 16 | 1;
constexpr int ALM_HANDLER_SLOTS = 6;

enum AlmMsgType { almMsgServerSegments = 0, almMsgOwnerDealloc = 1, almMsgDeallocFuncship = 2 };

namespace almmsg {

// Request header.
constexpr int hFsUID = 0, hWantSegment = 8, hForData = 12, hNSubblocks = 16, hSegIndex = 20,
              hNOWN = 24, hNSEGI = 28, hNICLI = 32, hNFI = 36, hLen = 40;
// freeInfoPerDisk.
constexpr int fiFull = 0, fiSub = 4, fiLen = 8;
// OWN part.
constexpr int ownS = 0, ownR = 4, ownOwner = 8, ownLen = 12;
// SEGI part; the request's carries wantedByOther where the reply's record
// carries offeredTo, and the reply's adds the two link words.
constexpr int sgS = 0, sgR = 4, sgSec = 8, sgNsec = 12, sgDFree = 16, sgMFree = 20, sgOwner = 24,
              sgState = 28, sgWanted = 32, sgOfferedTo = 32, sgLen = 36, ssiLen = 56;
// ICLI part.
constexpr int icS = 0, icR = 4, icFree = 8, icSec = 16, icNsec = 20, icLen = 24;
// AMreply.
constexpr int rGot = 0, rNOWN = 4, rFreeData = 8, rFreeMeta = 16, rFreeInodes = 24,
              rNumDisks = 32, rLen = 40;
// almMsgOwnerDealloc and its 12-byte elements.
constexpr int odHop = 8, odS = 12, odR = 16, odN = 20, odLen = 24;
constexpr int deDisk = 0, deN = 4, dePos = 8, deLen = 12;

// A request's counts, in this node's order after conversion.
struct Counts {
  int32_t nOWN, nSEGI, nICLI, nFI;
};

// The encoders write this node's byte order; every byte they do not set is
// zero.
void putHeader(uint8_t* p, const uint8_t* fsUID, int wantSegment, int forData, int nSubblocks,
               int segIndex, const Counts& c);
void putFI(uint8_t* p, const freeInfoPerDisk& fi);
void putOWN(uint8_t* p, int s, int r, int owner);
void putSEGI(uint8_t* p, int s, int r, const HiResTime& t, int dFree, int mFree, int owner,
             seg_state state, int word8);
void putICLI(uint8_t* p, int s, int r, int64_t freeInodes, const HiResTime& t);
void putReply(uint8_t* p, int got, int nOWN, int64_t freeData, int64_t freeMeta,
              int64_t freeInodes, int numDisks);
freeInfoPerDisk getFI(const uint8_t* p);
HiResTime getTime(const uint8_t* p, int off);

}  // namespace almmsg

// The converters: each checks the length it needs (22 when short), then
// swaps in place when the sender's byte order differs.  Whole-message
// converters also refuse counts that do not fit the message (22), so that
// the part converters can then walk it.
struct rpc_almMsgServerSegments : LLMsgView { Errno cnvmsg(almmsg::Counts* c); };
struct rpc_almMsgServerSegmentsFI : LLMsgView { Errno cnvmsg(); };
struct rpc_almMsgServerSegmentsOWN : LLMsgView { Errno cnvmsg(); };
struct rpc_almMsgServerSegmentsSEGI : LLMsgView { Errno cnvmsg(); };
struct rpc_almMsgServerSegmentsICLI : LLMsgView { Errno cnvmsg(); };
struct rpc_almReplyServerSegments : LLMsgView { Errno cnvmsg(); };
struct rpc_almReplyServerSegmentsOWN : LLMsgView { Errno cnvmsg(); };
struct rpc_almReplyServerSegmentsSEGI : LLMsgView { Errno cnvmsg(); };
struct rpc_almReplyServerSegmentsFI : LLMsgView { Errno cnvmsg(); };
struct rpc_almMsgOwnerDealloc : LLMsgView { Errno cnvmsg(); };

// Registers service 8; the registration's error.
Errno init_alm_comm();
Errno ALMHandleMsg(RpcContext* ctx, void* message);

// almMsgServerSegments on the manager once the sender and the gate let it
// in: the parts converted and applied, a segment chosen and the reply built
// in *replyP (delete[] by the caller).  22 for a malformed message or a
// segment outside the tables; the errors of initServerDataStructures.
Errno almServeSegments(AllocMgrServer* sv, const NodeChar* nc, int32_t sender, uint8_t* msg,
                       uint32_t len, uint8_t** replyP, uint32_t* replyLenP);

// A report to the file system's manager, found again while it changes:
// parts is the request in its pieces.  On success *replyP holds the reply
// (freed with vrcFreeReplyData) and *mgrNodeP the manager that sent it; 233
// when the manager failed, else the manager's error.
Errno almSendReport(StripeGroup* sgP, const struct iovec* parts, int nParts, VrcReply* replyP,
                    int32_t* mgrNodeP);
