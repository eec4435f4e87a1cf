// The records of data management that the daemon, the module and the
// data-management client share in memory: tokens, handles, event types,
// session records, the data-management block of the shared segment, the
// event boxes, the mailbox parameter blocks and the argument vector of
// control-device call 102.  No virtual operations: the module includes it.
#pragma once

#include <cstdint>

#include "classes/basic/DiskUID.h"
#include "tasking/Mailbox.h"

// 128-bit scalar (a token): the making node's number, then a sequence number.
struct dm_scalar128 {
  uint64_t high;
  uint64_t low;
  bool operator==(const dm_scalar128& o) const { return high == o.high && low == o.low; }
  bool operator!=(const dm_scalar128& o) const { return !(*this == o); }
};
constexpr dm_scalar128 _dmNoToken = {0, 0};
constexpr dm_scalar128 _dmInvalidToken = {0, 1};

typedef uint64_t dm_sessid_t;
typedef uint32_t dmEventList;   // bit t-1 stands for event type t

// The daemon's file handle: file-system id, inode number, generation (kept in
// disk byte order), padding.
struct dmFileHandle {
  DiskUID fsid;
  uint64_t inode;
  uint32_t gen;
  uint32_t pad;
  bool isGlobal() const { return fsid.word[0] == 0 && fsid.word[1] == 0 && inode == 0 && gen == ~0u; }
  bool isFsHandle() const { return (fsid.word[0] | fsid.word[1]) != 0 && inode == 0 && gen == ~0u; }
  bool isInvalid() const { return inode == ~0ull && gen == ~0u; }
  // The handle an event carries where it names no file.
  static dmFileHandle invalid() { return dmFileHandle{DiskUID{}, ~0ull, ~0u, 0}; }
};
static_assert(sizeof(dmFileHandle) == 24);

enum dm_eventtype_t : int32_t {
  DM_EVENT_INVALID = 0, DM_EVENT_CLOSE = 1, DM_EVENT_MOUNT = 2, DM_EVENT_PREUNMOUNT = 3,
  DM_EVENT_UNMOUNT = 4, DM_EVENT_NOSPACE = 5, DM_EVENT_DEBUT = 6, DM_EVENT_CREATE = 7,
  DM_EVENT_POSTCREATE = 8, DM_EVENT_REMOVE = 9, DM_EVENT_POSTREMOVE = 10, DM_EVENT_RENAME = 11,
  DM_EVENT_POSTRENAME = 12, DM_EVENT_SYMLINK = 13, DM_EVENT_POSTSYMLINK = 14,
  DM_EVENT_LINK = 15, DM_EVENT_POSTLINK = 16, DM_EVENT_READ = 17, DM_EVENT_WRITE = 18,
  DM_EVENT_TRUNCATE = 19, DM_EVENT_ATTRIBUTE = 20, DM_EVENT_CANCEL = 21, DM_EVENT_DESTROY = 22,
  DM_EVENT_USER = 23, DM_EVENT_MAX = 24
};
// Names as the dumps print them ("INVALID" ... "USER").
extern const char EventStrings[DM_EVENT_MAX][12];
// One byte per type: 1 for the synchronous types.
constexpr uint8_t isSyncEvent[DM_EVENT_MAX] = {0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1,
                                               0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1};
// Whether an event of the type with the token waits for an answer.
inline bool isSync(int type, dm_scalar128 token)
{
  if (type == DM_EVENT_USER)
    return token != _dmInvalidToken && (token.low & 1) == 0;
  return type > 0 && type < DM_EVENT_MAX && isSyncEvent[type];
}
enum dmEventKind : int32_t { ekNone = 0, ekNamesp, ekMount, ekData, ekCancel, ekDestroy, ekUser };
dmEventKind dmKindOf(int type);

// The access rights of an event's token on a file.
enum dm_right_t : uint32_t { DM_RIGHT_NULL = 0, DM_RIGHT_SHARED = 1, DM_RIGHT_EXCL = 2 };

enum dm_response_t : int32_t {
  DM_RESP_INVALID = 0, DM_RESP_CONTINUE = 1, DM_RESP_ABORT = 2, DM_RESP_DONTCARE = 3
};
constexpr uint32_t DM_EV_WAIT = 1;   // get-events flag: wait for an event

// Session statuses ("valid" ... "recovering").
enum dmSessionStatus : int32_t {
  dmsValid = 0, dmsDeleted = 1, dmsCreated = 2, dmsDown = 3, dmsFailed = 4, dmsRecover = 5,
  dmsResuming = 6, dmsRecovering = 7, dmsAny = 8
};
constexpr int DM_SESSINFO_LEN = 260;

struct dmSessionLocator {
  dm_sessid_t sid;
  int32_t node;
  uint32_t pad;
};
static_assert(sizeof(dmSessionLocator) == 16);

// One entry of a node's known-session list (also a wire record).
struct dmSessionLocatorAndInfo {
  dm_sessid_t sid;
  int32_t node;
  char partialInfo[12];
  int32_t cleanupTicks;
  uint32_t unused1;
  void* cachedTokensP;   // this node's cached-rights record, local only
};
static_assert(sizeof(dmSessionLocatorAndInfo) == 40);

// A session as the session manager and a restarted node exchange it.
struct dmRecoverySessInfo {
  dm_sessid_t sid;
  char info[DM_SESSINFO_LEN];
  uint32_t regForMount;
  int32_t cleanupTicks;
  int32_t status;
};
static_assert(sizeof(dmRecoverySessInfo) == 280);

// The module's record of one session (kernel calls 103-105).
struct dmList {
  dm_sessid_t sid;
  uint32_t regForMount;
  char partialInfo[12];
  int32_t cleanupTicks;
  int32_t status;
  uint8_t kept[16];
};
static_assert(sizeof(dmList) == 48);
constexpr int DM_MAX_KX_SESSIONS = 256;
// Call 105: 1 replaces the list, 8 updates the clean-up ticks of the listed
// sessions, 2 adds the listed sessions or updates them whole.
constexpr unsigned DM_UPDATE_REPLACE = 1, DM_UPDATE_MERGE = 2, DM_UPDATE_TICKS = 8;

// The event-box statuses, changed only by compare-and-swap.
enum dmEventboxStatus : int32_t {
  inTransit = 0, eventPosted = 1, awaitingReply = 2, replyReceived = 3, busyRetry = 4,
  busyAbandon = 5, timeoutExpired = 6, failedRepost = 7, failedQuit = 8
};
constexpr int DM_MAX_EVENT_RETRIES = 2;

// The data-management block of the shared segment (reached through the
// segment's dmState[0]): the node's one sequence, the tick pairs of the
// time-outs, the mount-disposition wait and the orphan boxes.
struct DmSharedBlock {
  StaticThMutex seqMutex;            // "DMAPI unique sequence number mutex"
  uint64_t lastSeq64;
  uint32_t lastSeq32;
  int32_t ownNodeNo;
  int32_t eventTicks, eventPeriod;       // milliseconds
  int32_t sessFailTicks, sessFailPeriod; // seconds, and below
  int32_t mountTicks, mountPeriod;
  int32_t cleanupTicks, cleanupPeriod;
  int32_t orphanTicks, orphanPeriod;
  volatile int32_t dmWaitFlag;       // 1 until a session registers for mount events
  volatile int32_t pendingMounts;
  Mailbox* orphanHeadP;              // orphan boxes, linked through nextWaitingP
  volatile uint32_t counters[16];    // see DmCounter
};
enum DmCounter {
  dmcSyncAllocOk, dmcSyncAllocFail, dmcGenSync, dmcGenAsync, dmcPendingAsync, dmcFailed,
  dmcRetries, dmcOrphansTotal, dmcOrphansPending, dmcActiveResponse, dmcActiveRecovery,
  dmcActiveOrphan, dmcFreeWaiters
};
DmSharedBlock* dmShared();   // null while data management is not set up

// The next unique number after last at time of day sec (seconds), of the
// parity asked (0 odd, 1 even, 2 either); under the sequence mutex.  The
// module draws its tokens from the same words with the same rule.
inline uint64_t dmSeqNext64(uint64_t last, uint64_t sec, int parity)
{
  uint64_t v = sec > (last >> 32) ? sec << 32 : last + 1;
  return (parity == 0 && !(v & 1)) || (parity == 1 && (v & 1)) ? v + 1 : v;
}
inline uint32_t dmSeqNext32(uint32_t last, uint32_t sec, int parity)
{
  uint32_t v = sec > last ? sec : last + 1;
  return (parity == 0 && !(v & 1)) || (parity == 1 && (v & 1)) ? v + 1 : v;
}

// The event box: mailbox header, then what the module and the daemon share.
// The element words follow in the wire-side form of the kind.
struct dmEventElementHdr {
  int32_t type;
  dm_scalar128 token;
  dm_scalar128 sequence;
  int32_t originNodeNo;
};
struct dmNamespFields {   // namespace events (and close, attribute)
  uint32_t mode;
  dmFileHandle handle1, handle2;
  int32_t retcode;
  uint32_t name1Len, name2Len;
};
struct dmMountFields {
  uint32_t mode;
  dmFileHandle handle1, handle2, rootHandle;
  uint32_t name1Len, name2Len;
};
struct dmDataFields {
  dmFileHandle handle;
  int64_t offset;
  uint64_t length;
};
struct dmUserFields {      // user events: the message follows as the variable data
  uint32_t dataLen;
};
struct MBdmEventbox : public KernelMailbox {
  volatile int32_t status;           // dmEventboxStatus
  int32_t doTimeout;
  int32_t timeoutCounter;
  int32_t doRecovery;
  int32_t recoveryTimeoutCounter;
  int32_t doOrphanTimeout;
  int32_t orphanTimeoutCounter;
  dm_scalar128 eventToken;
  int32_t eventType;
  dmSessionLocator session;
  DiskUID fsid;
  int32_t repost;
  int32_t response;
  int32_t dmrc;
  dmEventElementHdr elem;
  union {
    dmNamespFields ns;
    dmMountFields mt;
    dmDataFields de;
    dmUserFields ue;
  } u;
  char* varDataP;                    // names or message, in the shared segment
};
constexpr MailboxMsgType MBdmDataEventASync = 68, MBdmNamespEventASync = 70,
                         MBdmCancelEvent = 71, MBdmUserEventASync = 74;
constexpr int DM_MAX_NAMESP_VARDATA = 255 + 1024 + 2;
constexpr int DM_MAX_MOUNT_VARDATA = 2 * 1024 + 2;
constexpr int DM_MAX_USER_VARDATA = 4096;   // a user event's message

// Mailbox types of the session and event calls, and their blocks.
constexpr MailboxMsgType MBdmCreateSession = 48, MBdmDestroySession = 49, MBdmSetDisp = 50,
                         MBdmGetAllDisp = 54, MBdmGetAllSessions = 55,
                         MBdmRespondEvent = 58, MBdmGetEvents = 60, MBdmFindEventmsg = 61,
                         MBdmCreateUserevent = 62, MBdmGetAllTokens = 64,
                         MBdmMoveEvent = 97, MBdmGetSessLocAndInfo = 100;
struct MBdmCreateSessionParm {
  dm_sessid_t oldSid;
  uint32_t keepInfo;
  dm_sessid_t newSid;
  uint32_t registered;
  char info[DM_SESSINFO_LEN];
  Errno result;
};
struct MBdmDestroySessionParm {
  dm_sessid_t sid;
  Errno result;
};
struct MBdmSetDispParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dmEventList events;
  dm_scalar128 token;
  uint32_t sessionKnown;
  Errno result;
};
struct MBdmGetAllDispParm {
  dm_sessid_t sid;
  uint64_t buflen;
  char* bufP;
  uint64_t rlen;
  Errno result;
};
struct MBdmGetAllSessionsParm {
  uint32_t capacity;
  dm_sessid_t* bufP;
  uint32_t number;
  Errno result;
};
struct MBdmRespondEventParm {
  dm_sessid_t sid;
  dm_scalar128 token;
  int32_t response;
  int32_t reterror;
  Errno result;
};
// The undo word of a get-events request: the events of the buffer did not
// reach the caller (back to the queue), or did (asynchronous ones go).
constexpr uint32_t DM_UNDO_GIVE_BACK = 1, DM_UNDO_DELIVERED = 2;
// Every record of a get-events buffer has at least its header: the link,
// the event type and the token (at 12).
constexpr uint32_t DM_GETEVENTS_HEADER_LEN = 56;
struct MBdmGetEventsParm {
  dm_sessid_t sid;
  uint32_t maxmsgs;
  uint32_t flags;
  uint32_t buflen;
  uint32_t undo;
  char* bufP;
  uint32_t rlen;
  Errno result;
};
struct MBdmFindEventmsgParm {
  dm_sessid_t sid;
  dm_scalar128 token;
  uint32_t buflen;
  char* bufP;
  uint32_t rlen;
  Errno result;
};
struct MBdmGetAllTokensParm {
  uint32_t capacity;
  dm_sessid_t sid;
  dm_scalar128* bufP;
  uint32_t number;
  Errno result;
};
struct MBdmCreateUsereventParm {
  dm_sessid_t sid;
  char* msgP;          // in the shared segment
  uint32_t msglen;
  dm_scalar128 token;  // out
  Errno result;
};
struct MBdmMoveEventParm {
  dm_sessid_t srcSid;
  dm_sessid_t dstSid;
  dm_scalar128 token;
  dm_scalar128 newToken;   // out
  Errno result;
};
struct MBdmGetSessLocAndInfoParm {
  dm_sessid_t sid;
  dmSessionLocatorAndInfo loc;
  Errno result;
};

// Control-device call 102: the function code and the address of this
// argument vector in the caller's memory.  Numbers and addresses by the
// function (dm/client/DmClient.h says which word is which); a call that
// fails answers -1 with the error number.
struct dmApiArgs {
  int64_t a[8];
};
enum dmApiFunction : int32_t {
  DMF_CREATE_SESSION = 3, DMF_CREATE_USEREVENT = 4, DMF_DESTROY_SESSION = 5,
  DMF_FIND_EVENTMSG = 8, DMF_GET_ALLOCINFO = 9, DMF_GET_BULKALL = 10, DMF_GET_BULKATTR = 11,
  DMF_GET_DIRATTRS = 14, DMF_GET_DMATTR = 15, DMF_GET_EVENTLIST = 16, DMF_GET_EVENTS = 17,
  DMF_GET_MOUNTINFO = 19, DMF_GET_REGION = 20, DMF_GETALL_DISP = 21, DMF_GETALL_DMATTR = 22,
  DMF_GETALL_SESSIONS = 24, DMF_GETALL_TOKENS = 25, DMF_MOVE_EVENT = 40,
  DMF_PATH_TO_FSHANDLE = 45, DMF_PATH_TO_HANDLE = 46, DMF_PROBE_HOLE = 47, DMF_PUNCH_HOLE = 48,
  DMF_QUERY_SESSION = 50, DMF_READ_INVIS = 51, DMF_REMOVE_DMATTR = 53, DMF_RESPOND_EVENT = 55,
  DMF_SEND_MSG = 56, DMF_SET_DISP = 57, DMF_SET_DMATTR = 58, DMF_SET_EVENTLIST = 59,
  DMF_SET_FILEATTR = 60, DMF_SET_REGION = 62, DMF_SET_RETURN_ON_DESTROY = 63,
  DMF_SYNC_BY_HANDLE = 65, DMF_WRITE_INVIS = 67, DMF_LAST = 67,
  DMF_DOWNGRADE_RIGHT = 6, DMF_QUERY_RIGHT = 49, DMF_RELEASE_RIGHT = 52, DMF_REQUEST_RIGHT = 54,
  DMF_UPGRADE_RIGHT = 66
};
// dm_send_msg's kinds of message: the caller waits for the answer of a
// synchronous one.
constexpr int DM_MSGTYPE_SYNC = 1, DM_MSGTYPE_ASYNC = 2;
// The most one invisible read or write moves.
constexpr int64_t DM_MAX_INVIS_IO = 1 << 20;
constexpr uint32_t DM_MAX_GETEVENTS_BUF = 1 << 20;
constexpr uint32_t DM_MAX_SESSION_IDS = 4096;

// The errors of data management.
constexpr Errno E_DM_NOT_READY = Errno(116);    // a request before the daemon is ready
constexpr Errno E_DM_NO_CC_OBJECT = Errno(125); // no cluster configuration on this node
constexpr Errno E_DM_NO_CC = Errno(668);        // no configuration manager to send to
constexpr Errno E_DM_BAD_TOKEN = Errno(675);
constexpr Errno E_DM_BAD_EVENT = Errno(676);
constexpr Errno E_DM_BAD_ORIGIN = Errno(677);
