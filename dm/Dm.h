// The daemon's side of data management: the frame (start-up, sequence
// numbers, service 14), the sessions of this node and of the session
// manager, the dispositions, the event queues and the event boxes.  The
// records shared with the module are in dm/DmFormat.h.
#pragma once

#include "dm/DmFormat.h"

struct RpcContext;
class StripeGroup;
class FileMetadata;
class dmEventElement;
struct dmDisp;

// Frame (DmFrame.cpp).
Errno dmGenUniqueSeqNum64(uint64_t* seqP, int parity);   // parity 0 odd, 1 even, 2 either
Errno dmGenUniqueSeqNum32(uint32_t* seqP, int parity);
Errno dmGenTokenId(dm_scalar128* tokenP, int parity);
// The tick pair of a time-out (kind: 0 event, 1 session failure, 2 mount,
// 3 orphan, 4 clean-up); enabled says whether data management is on.
void dmDeriveTicks(int kind, int timeout, bool enabled, int32_t* ticksP, int32_t* periodP);
// The control command changed a configurable time-out: its pair again.
void dmTimeoutChanged();
Errno dmHandleMsg(RpcContext* ctx, void* data);
bool dmDaemonReady(bool orStarting);
bool dmEnabledHere();
// The node number of a node address in the node table, -1 when unknown.
int dmNodeNoOf(int32_t node);

// The calling thread works in the given operation context while this
// lives (DmContextScope.cpp): a right's lock, a call shipped from another node.
class Thread;
class DmContextScope {
 public:
  explicit DmContextScope(int context);
  ~DmContextScope();
  DmContextScope(const DmContextScope&) = delete;
  DmContextScope& operator=(const DmContextScope&) = delete;

 private:
  Thread* th_;
  uintptr_t saved_ = 0;
};

// Sessions at this node (DmSessions.cpp).
Errno KVLdmCreateSession(dm_sessid_t oldId, char* info, unsigned keepInfo, dm_sessid_t* newId,
                         unsigned* registered);
Errno KVLdmDestroySession(dm_sessid_t id);
Errno KVLdmGetAllSessions(dm_sessid_t* ids, unsigned capacity, unsigned* number);
Errno KVLdmGetSessLocAndInfo(dm_sessid_t id, dmSessionLocatorAndInfo* out);
Errno AddEventToSessionNodeQueue(dm_sessid_t id, unsigned resend, dmEventElement* elem,
                                 const char* data, int32_t sender, int status);
void dmHandleSessionCleanupTimeoutTick();
Errno dmHandleAbortRecovery(RpcContext* ctx, char* data, uint32_t len, bool big);
Errno dmGetSessRecoveryInfo();
// Sets the registered-for-mount flag of a local session.
Errno dmLocalSetMountDisp(dm_sessid_t id, unsigned reg);
void dmSessionsDump();

// The session manager and its clients (DmSessionMgr.cpp).
Errno dmAddSession(char* info, unsigned keepInfo, dm_sessid_t* newId, dm_sessid_t oldId,
                   unsigned* registered, unsigned* resumed);
Errno dmRemoveSession(dm_sessid_t id);
Errno dmSetDisp(dm_sessid_t id, DiskUID fsid, dmEventList* events);
Errno dmSetMountDisp(dm_sessid_t id, unsigned reg);
Errno dmGetAllDisp(dm_sessid_t id, char* buf, uint64_t len, uint64_t* total);
Errno dmGetAllSessions(dm_sessid_t* ids, unsigned capacity, unsigned* count);
Errno CCHandleDmapiMsg(RpcContext* ctx, char* data);
Errno SGMHandleDmapiMsg(RpcContext* ctx, char* data);
void handleSessionMgrCleanupTimeoutTick();
// A node went down or failed: the session manager's records and every
// node's known-session entries start their countdown; boxes of its sessions
// start their session-failure time-out.
void dmNodeFailed(int32_t node);
void dmRecoveryResendEvents(dm_sessid_t id, int32_t node);
void dmActivateClientEventRecovery(int mode, dm_sessid_t id, int32_t node, DiskUID fsid);
void dmSessionMgrDump();

// Dispositions (DmDisp.cpp).
void dmDispUpdate(dmDisp* d, dm_sessid_t id, int32_t node, dmEventList events);
dmEventList dmDispEventsForSid(const dmDisp* d, dm_sessid_t id);
bool dmDispRemoveSess(dmDisp* d, dm_sessid_t id);
bool dmDispChangeNode(dmDisp* d, dm_sessid_t id, int32_t node);
Errno KVLdmSetDisp(dm_sessid_t id, dmFileHandle* h, dmEventList* events, dm_scalar128 token,
                   unsigned sessionKnown);
Errno KVLdmGetAllDisp(dm_sessid_t id, char* buf, uint64_t buflen, uint64_t* rlen);
// On a file system's manager: stores a new table and pushes it to the
// mounting nodes; on a mounting node: stores it.
Errno dmUpdateSgmgrDisp(StripeGroup* sg, const dmDisp* d);
// Message type to every node that mounts the file system but this one; the
// answers change nothing (DmDisp.cpp).
class SGMgrData;
class DmWriter;
void dmSendToMountNodes(SGMgrData* m, int type, const DmWriter& w);
// The file system of fsId when it is open here (a use to end), else null
// (DmEventList.cpp).
StripeGroup* dmOpenSgHere(DiskUID fsId);
// The file system's manager as this node's manager data finds it, asked
// again after the error prev of an attempt (DmEventList.cpp).
Errno dmSgMgrOf(SGMgrData* m, Errno prev, int32_t* mgrP);
// Whether a manager's answer is final: only a failed node or one that is no
// longer the manager sends the request on to the manager found next.
inline bool dmManagerAnswered(Errno e) { return e != E_NODE_FAILED && e != E_NOT_MANAGER; }
void dmSetDispOf(StripeGroup* sg, const dmDisp* d);
Errno dmUpdateRegForMountList(int isSet, int num, const dmSessionLocatorAndInfo* list,
                              unsigned removeSess);
Errno SendNewMountDisp(int registered, int total, const dmSessionLocatorAndInfo* list,
                       unsigned removeSess);
void dmKnownSessionsDump();

// Event queues (DmEventQueue.cpp).
Errno dmHandlePostEventMsg(RpcContext* ctx, char* data, uint32_t len, bool big);
Errno KVLdmGetEvents(dm_sessid_t id, unsigned maxmsgs, unsigned flags, unsigned buflen, char* buf,
                     unsigned* rlen);
// how: DM_UNDO_GIVE_BACK or DM_UNDO_DELIVERED; the records lie in buflen.
Errno KVLdmUndoGetEvents(dm_sessid_t id, char* buf, uint32_t buflen, unsigned how);
Errno KVLdmFindEventmsg(dm_sessid_t id, unsigned buflen, char* buf, unsigned* rlen,
                        dm_scalar128 token);
Errno KVLdmRespondEvent(dm_sessid_t id, dm_scalar128 token, int response, int reterror);
Errno KVLdmGetAllTokens(dm_scalar128* buf, dm_sessid_t id, unsigned nelem, unsigned* nelemp);
// A user event outstanding in the session at once (DmUserEvents.cpp), and
// an outstanding event moved to another session of this node.
Errno KVLdmCreateUserevent(dm_sessid_t id, const char* msg, uint32_t msglen, dm_scalar128* token);
Errno KVLdmMoveEvent(dm_sessid_t src, dm_scalar128 token, dm_sessid_t dst, dm_scalar128* rtoken);

// Event boxes (DmEventBox.cpp, DmEventRecovery.cpp).
struct RespondEventStruct {
  dm_scalar128 token;
  int32_t response;
  int32_t dmrc;
  int32_t respondStatus;   // 0 answered, 1 re-post, 2 quit
};
Errno DmDeliverResponseToClient(const RespondEventStruct* r);
int sendEventMsgToSessionNode(dmEventElement* e, const char* buf, int buflen,
                              dmSessionLocator loc, unsigned repost);
struct EventRecoveryStruct {
  int32_t mode;
  dm_sessid_t sid;
  int32_t node;
  DiskUID fsid;
};
Errno DmHandleEventRecovery(const EventRecoveryStruct* r);
Errno DmHandleEventWaitTimeout(bool isTimeout, bool isRecovery, bool isOrphan);
void dmTimeoutWatchdog(void*);
void dmDumpEventboxSystem(unsigned lock);
void RegisterDmEventBoxes();

// Event lists of file systems (DmEventList.cpp) and of files (DmFileEvents.cpp).
// The attribute a destroy event of the file system carries, enable 1; 0
// turns it off (DmReturnOnDestroy.cpp).
Errno KVLdmSetReturnOnDestroy(dm_sessid_t sid, dmFileHandle fsHandle, const char name[8],
                              uint32_t enable);
Errno dmHandleSetAttrname(RpcContext* ctx, char* data, uint32_t len, bool big);
// The value of a file's attribute of application id 1, or of an opaque one,
// into buf (buflen bytes); its length in *rlenp (DmAttrs.cpp).
Errno dmGetOneAttr(FileMetadata* md, const char* name, uint32_t* rlenp, uint32_t buflen,
                   char* buf);
Errno KVLdmSetSGEventlist(dm_sessid_t sid, DiskUID fsId, dmEventList* listP, dm_scalar128 token);
Errno KVLdmGetSGEventlist(dm_sessid_t sid, DiskUID fsId, dmEventList* listP, dm_scalar128 token,
                          uint32_t* nelemp);
Errno KVLdmSetFEEventlist(dm_sessid_t sid, dmFileHandle handle, dmEventList* listP,
                          dm_scalar128 token, unsigned shipped);
Errno KVLdmGetFEEventlist(dm_sessid_t sid, dmFileHandle handle, dmEventList* listP,
                          dm_scalar128 token, uint32_t* nelemp);
// A reply's outcome (233 for a node that failed), and the manager that the
// session manager knows for a file system (-1: none).
struct VrcReply;
Errno dmReplyStatus(const VrcReply& rep);
int32_t dmKnownSgMgr(DiskUID fsId);
Errno dmHandleSetSGEventlist(RpcContext* ctx, char* data, uint32_t len, bool big);
Errno dmHandleSetOrGetEventlist(RpcContext* ctx, char* data, uint32_t len, bool big);

// Data-management attributes and managed regions of a file (DmAttrs.cpp);
// shipped: the call came from another node.
struct dm_region;
Errno KVLdmSetDmattr(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, const char* name,
                     const char* buf, uint32_t buflen, int setdtime, unsigned shipped);
Errno KVLdmGetDmattr(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, const char* name,
                     char* buf, uint32_t buflen, uint32_t* rlenp);
Errno KVLdmGetAllDmattr(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token, uint32_t buflen,
                        char* buf, uint32_t* rlenp);
Errno KVLdmSetRegion(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, uint32_t nelem,
                     const dm_region* regions, uint32_t* exactflagp, unsigned shipped);
Errno KVLdmGetRegion(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, uint32_t nelem,
                     dm_region* regions, uint32_t* nelemp);

struct dm_fileattr64;
Errno KVLdmSetFileattr(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token,
                       const dm_fileattr64& attr, uint32_t mask, unsigned shipped);

// Mount information (DmMountInfo.cpp).
Errno KVLdmGetMountinfo(dmFileHandle fsHandle, uint64_t buflen, char* buf, uint64_t* rlenp,
                        int* nodesp);
Errno dmHandleCCGetMountinfo(RpcContext* ctx, char* data, uint32_t len, bool big);
Errno dmHandleSgmGetMountinfo(RpcContext* ctx, char* data, uint32_t len, bool big);

// Bulk status queries (DmBulk.cpp).  attrname null: dm_get_bulkattr, else
// the 8-byte name of the attribute that dm_get_bulkall adds to each record.
Errno KVLdmGetBulk(dmFileHandle fsHandle, uint32_t mask, int64_t* locp, const char* attrname,
                   char* buf, uint32_t buflen, uint32_t* rlenp);
Errno KVLdmGetDirAttrs(uint32_t mask, int64_t* locp, DiskUID fsId, uint32_t dirInode,
                       const char* entries, int entriesLen, char* buf, uint32_t buflen,
                       uint32_t* rlenp);
class Inode;
Errno dmGetFileMetadataForBulk(int inode, Inode* inodeP, StripeGroup* sg, uint32_t mask,
                               const char* attrname, uint32_t change, uint32_t* lenP,
                               char* out, const char* name, uint32_t nameLen);
// A file's effective list from its inode's summary byte (and the attribute
// "eventlist" when the list is kept there); hasState: whether a list was
// ever set for it.
Errno dmEffectiveEventList(StripeGroup* sg, int inode, uint8_t summary, dmEventList* listP,
                           uint32_t* hasState);
Errno dmGetFEventListForBulk(int inode, Inode* inodeP, StripeGroup* sg, dmEventList* listP,
                             uint32_t* hasState);
Errno dmGetOneAttrForBulk(int inode, Inode* inodeP, StripeGroup* sg, const char* name,
                          uint32_t* rlenp, uint32_t buflen, char* buf);
// The metadata files a data-management call never shows or touches (the
// ACL data, extended-attribute and quota files).
bool dmIsReservedFile(const StripeGroup* sg, int64_t inode);
// The last close of a file on this node: the close event when no other
// node has it open (DmDaemonEvents.cpp), and message 24's answer.
class OpenFile;
Errno KVLdmCloseEvent(OpenFile* of);
Errno dmHandleCheckFileOpen(RpcContext* ctx, char* data, uint32_t len, bool big);
// 0 when the token holds at least `needed` on the file (DmRights.cpp).
Errno CheckTokenAccessRight(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h,
                            dm_right_t needed);
// The 2-bit code of opaque attribute 1 or 2 in an inode record, and whether
// an 8-byte name is one of the two ("_ZELTQA1", "_ZELTQA2").
int dmOpaqueCode(const uint8_t* inodeRec, int which);
bool dmIsOpaqueName(const char* name, int* whichP);
// The extended-attribute layer's read of n keys of appId of a file given by
// inode number, with no cached file: n groups {const char* key, int key
// length, char* buffer, int* length (in: the buffer's size; out: the
// value's length, -1 when absent)}.
Errno getXAttrs(StripeGroup* sg, int inode, int snapId, unsigned hasAttrs, int appId, int n, ...);
