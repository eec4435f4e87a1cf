// The records of the quota service (service 12) and their conversion.  A
// payload travels in its sender's byte order; the receiver converts it in
// place when the sender's NodeChar says the order differs: 32- and 64-bit
// integers reversed, Booleans made 0 or 1, a sockaddr_in's family set to 2.
// Every record is packed with each field at a multiple of its size, so the
// structs below are the wire layout in this node's order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

struct NodeChar;

constexpr int QUOTA_SERVICE = 12;
constexpr uint32_t QUOTA_SERVICE_WORD = QUOTA_SERVICE << 16 | 1;
constexpr int QUOTA_MSG_TYPES = 28;

enum QuotaMsgType {
  quotaMsgRequestShare = 0, quotaMsgUpdateUsage, quotaMsgRelinquish, quotaMsgPrefetchShare,
  quotaMsgQueryMgr, quotaMsgEndClient, quotaMsgOn, quotaMsgOff, quotaMsgRevoke,
  quotaMsgWantUpdate, quotaMsgReplyPrefetch, quotaMsgSLExceeded, quotaMsgSLReleased,
  quotaMsgOnlineQuotacheck, quotaMsgSGOn, quotaMsgSGOff, quotaMsgSGList, quotaMsgSGReport,
  quotaMsgSGEdit, quotaMsgSGCheck, quotaMsgGetQuotaCheckPos, quotaMsgShadowUpdate,
  quotaMsgCheckQuotaOnOff, quotaMsgSyncClt, quotaMsgSGReplaceInodes, quotaMsgDefaultOnOff,
  quotaMsgSGDefaultOnOff, quotaMsgSGEditDefault,
};

struct QuotaShare {
  uint32_t quoId;
  int32_t type;
  int64_t blockShare;   // subblocks granted, asked for or given back
  int64_t blockUsage;   // usage change not yet reported
  int32_t inodeShare;
  int32_t inodeUsage;
};
static_assert(sizeof(QuotaShare) == 32 && offsetof(QuotaShare, inodeShare) == 24);

struct QuotaInfo {
  int64_t blockUsage;       // kilobytes in replies, bytes in edit requests
  int64_t blockHardLimit;
  int64_t blockSoftLimit;
  int64_t blockInDoubt;
  int32_t inodeUsage;
  int32_t inodeHardLimit;
  int32_t inodeSoftLimit;
  int32_t inodeInDoubt;
  int32_t quoId;
  int32_t entryType;
  int32_t blockGraceTime;   // root: the period in seconds; others: the end time
  int32_t inodeGraceTime;
};
static_assert(sizeof(QuotaInfo) == 64 && offsetof(QuotaInfo, quoId) == 48);

struct QCheckDiff {
  int32_t quoId;
  int32_t type;
  int64_t blocksCounted;
  int64_t blocksRecorded;
  int32_t inodesCounted;
  int32_t inodesRecorded;
};
static_assert(sizeof(QCheckDiff) == 32);

struct QuRevokeRequest {
  uint32_t quoId;
  int32_t type;
  uint32_t forced;    // Boolean: when false the client keeps a minimum share
  int32_t percent;    // of the uncharged share to give back
};
static_assert(sizeof(QuRevokeRequest) == 16);

struct FlagsQuOnOff { int32_t a, g, u, v; };
struct OnOffReply { Errno user, group; };
struct FlagsQuList { int32_t u, g, v, q, e, d; };
struct FlagsQuReport { int32_t u, g, v, e, a, q, n; };
struct RepReply {
  Errno userErr, groupErr;
  int32_t nUser, nGroup;
  uint32_t userOn, groupOn, userDefaultOn, groupDefaultOn;   // Booleans
};
struct FlagsQuEdit { int32_t u, g, p, t, d; };
struct FlagsDefClt { int32_t type; uint32_t on; };
struct FlagsDefQuOnOff { int32_t a, g, u, v, d; uint32_t on; };
struct StartQuotaCltReply {
  uint32_t enabled[2];        // Booleans, user and group
  uint32_t on[2];
  int32_t checkRegion;        // meaningful while checkRunning
  int32_t checkSegment;
  uint32_t checkRunning;
  int32_t checkPosition;
  uint32_t defaultOn[2];
};
struct CheckQuotaOnOffReply { uint32_t on[2], defaultOn[2]; };
struct onlineQuotacheckMsg { int32_t subcommand; };
static_assert(sizeof(FlagsQuOnOff) == 16 && sizeof(OnOffReply) == 8 && sizeof(FlagsQuList) == 24 &&
              sizeof(FlagsQuReport) == 28 && sizeof(RepReply) == 32 && sizeof(FlagsQuEdit) == 20 &&
              sizeof(FlagsDefClt) == 8 && sizeof(FlagsDefQuOnOff) == 24 &&
              sizeof(StartQuotaCltReply) == 40 && sizeof(CheckQuotaOnOffReply) == 16);

// Field layouts, one letter a field: '4' a 32-bit integer, '8' a 64-bit
// integer, 'b' a Boolean, 'a' a sockaddr_in (16 bytes).
namespace quotafmt {
constexpr const char* QuotaShareL = "4488 44";
constexpr const char* QuotaInfoL = "8888 44444444";
constexpr const char* QCheckDiffL = "4488 44";
constexpr const char* QuRevokeRequestL = "44b4";
constexpr const char* FlagsQuOnOffL = "4444";
constexpr const char* OnOffReplyL = "44";
constexpr const char* FlagsQuListL = "444444";
constexpr const char* FlagsQuReportL = "4444444";
constexpr const char* RepReplyL = "4444bbbb";
constexpr const char* FlagsQuEditL = "44444";
constexpr const char* FlagsDefCltL = "4b";
constexpr const char* FlagsDefQuOnOffL = "44444b";
constexpr const char* StartQuotaCltReplyL = "bbbb44b4bb";
constexpr const char* CheckQuotaOnOffReplyL = "bbbb";
constexpr const char* onlineQuotacheckMsgL = "4";
// The bytes a layout covers (spaces are ignored).
int layoutSize(const char* layout);
}  // namespace quotafmt

// One record converted in place by its layout; the Booleans are made 0 or 1.
void cnvRecord(uint8_t* p, const char* layout);
inline void cnvQuotaShare(QuotaShare* s) { cnvRecord((uint8_t*)s, quotafmt::QuotaShareL); }
inline void cnvQuotaInfo(QuotaInfo* q) { cnvRecord((uint8_t*)q, quotafmt::QuotaInfoL); }
inline void cnvQCheckDiff(QCheckDiff* d) { cnvRecord((uint8_t*)d, quotafmt::QCheckDiffL); }

// The request body of a message type (after the device name) or its reply,
// checked and converted: 22 when it is shorter than its type's minimum or a
// count does not fit, else 0 with the body in this node's order.  nc is the
// sender's; a body from a node of this node's order is left as it is.
Errno cnvQuotaRequest(int type, uint8_t* body, uint32_t len, const NodeChar* nc);
Errno cnvQuotaReply(int type, uint8_t* body, uint32_t len, const NodeChar* nc);

// The device name at the head of a request copied into name (at most 256
// characters kept, always terminated) and the body moved to the start of
// buf; *lenP becomes the body's length.  22 when the payload holds no
// terminating zero byte.
Errno takeQuotaRequestName(uint8_t* buf, uint32_t* lenP, char name[257]);
