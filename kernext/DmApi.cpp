// Control-device call 102, the entry of the data-management calls: the
// function code and the address of the caller's argument vector
// (dmApiArgs, dm/DmFormat.h).  Each function checks its arguments, copies
// buffers through the shared segment, sends its mailbox request and copies
// the results back.  Only the super-user may call: a session's
// dispositions hold up other users' operations.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "classes/basic/ErrnoMap.h"
#include "dm/DmFormat.h"
#include "dm/DmQueryFormat.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelRequest.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountCatalog.h"
#include "kernext/MountRecord.h"
#include "kernext/KernelNode.h"
#include "kernext/NfsOpenCache.h"
#include "kernext/TruncOps.h"
#include "stripe/StripeGroup.h"
#include "kernext/linux/DirOps.h"
#include "kernext/linux/NamespaceOps.h"
#include "tasking/Mailbox.h"
#include "platform/host/CxiNode.h"
#include "platform/host/CxiUio.h"
#include "platform/host/Cxi.h"

namespace {

void* uaddr(int64_t a) { return reinterpret_cast<void*>(a); }

int out(const void* v, int64_t addr, size_t n)
{
  return cxiCopyOut(v, uaddr(addr), n) == 0 ? E_OK : E_FAULT;
}

// The 16-byte handle an application holds, or the global handle (address
// -3, length 0), as the daemon's handle.
Errno handleIn(int64_t addr, int64_t len, dmFileHandle* h)
{
  *h = dmFileHandle{};
  if (addr == -3 && len == 0) {
    h->gen = ~0u;
    return E_OK;
  }
  unsigned char b[16];
  if (len != 16)
    return E_INVAL;
  if (cxiCopyIn(uaddr(addr), b, 16) != 0)
    return E_FAULT;
  std::memcpy(h->fsid.word, b, 8);
  h->inode = (uint64_t)b[8] << 24 | (uint64_t)b[9] << 16 | (uint64_t)b[10] << 8 | b[11];
  std::memcpy(&h->gen, b + 12, 4);
  return E_OK;
}

// The data-management calls' requests carry their operation context.
constexpr cxiContext_t DM_CALL_CONTEXT = 4;
// The open modes of an invisible read and write, and its I/O kind (the
// system's own I/O, which raises no event and changes no time).
constexpr int RW_MOD_READ = 1, RW_MOD_WRITE = 2;
constexpr int IO_KIND_INVISIBLE = 4;

template <class T, class Fill, class Answer>
Errno call(MailboxMsgType type, Fill fill, Answer answer)
{
  KernelOperation kop;
  kop.context = DM_CALL_CONTEXT;
  return runRequest<T>(&kop, type, fill, answer);
}

// A mount whose file system has data-management rights held is kept busy
// for the OS, which then refuses a plain unmount as it refuses one of a
// mount in use: the rights pin the file system (a forced unmount ends the
// mount and releases them).
void refreshRightPins()
{
  KernelOperation kop;
  kop.mapDaemonSeg();
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v; v = v->next) {
    auto* sg = static_cast<StripeGroup*>(v->sgPtr);
    const bool mounted = (v->vfsFlags & (VFS_MOUNTED | VFS_UNMOUNTING)) == VFS_MOUNTED;
    const bool held = mounted && sg != nullptr && sg->dmapiEnabled &&
                      __atomic_load_n(&sg->nDmapiAccessRights, __ATOMIC_SEQ_CST) > 0;
    cxiPinMount(v->osVfsP, held ? 1 : 0);
  }
  karv_mounts_unlock();
}

Errno createSession(const dmApiArgs& a)
{
  char info[DM_SESSINFO_LEN] = {};
  size_t n = 0;
  // DMAPI's limit of a session's information is 256 bytes.
  if (cxiCopyInstr(uaddr(a.a[1]), info, 257, &n) != 0)
    return n >= 257 ? E_2BIG : E_FAULT;
  dm_sessid_t sid = 0;
  Errno rc = call<MBdmCreateSessionParm>(
      MBdmCreateSession,
      [&](KernelRequest&, MBdmCreateSessionParm* p) -> Errno {
        p->oldSid = (dm_sessid_t)a.a[0];
        std::memcpy(p->info, info, sizeof info);
        return E_OK;
      },
      [&](MBdmCreateSessionParm* p) -> Errno {
        sid = p->newSid;
        return Errno(p->result);
      });
  return rc ? rc : out(&sid, a.a[2], sizeof sid);
}

Errno destroySession(const dmApiArgs& a)
{
  return call<MBdmDestroySessionParm>(
      MBdmDestroySession,
      [&](KernelRequest&, MBdmDestroySessionParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        return E_OK;
      },
      [](MBdmDestroySessionParm* p) -> Errno { return Errno(p->result); });
}

Errno getallSessions(const dmApiArgs& a)
{
  if (a.a[0] < 0 || a.a[0] > DM_MAX_SESSION_IDS)
    return E_INVAL;
  uint32_t cap = (uint32_t)a.a[0], n = 0;
  dm_sessid_t* buf = nullptr;
  Errno rc = call<MBdmGetAllSessionsParm>(
      MBdmGetAllSessions,
      [&](KernelRequest& req, MBdmGetAllSessionsParm* p) -> Errno {
        Errno e = E_OK;
        if (cap > 0 && (buf = static_cast<dm_sessid_t*>(req.buffer(cap * 8, "dmSessIds", &e))) == nullptr)
          return e;
        p->capacity = cap;
        p->bufP = buf;
        return E_OK;
      },
      [&](MBdmGetAllSessionsParm* p) -> Errno {
        n = p->number;
        if (p->result == E_OK && n <= cap && n > 0 && out(buf, a.a[1], n * 8u) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  if (rc == E_OK || rc == E_2BIG) {
    Errno e = out(&n, a.a[2], sizeof n);
    if (e == E_OK && n > cap)
      rc = E_2BIG;
    else if (e != E_OK)
      rc = e;
  }
  return rc;
}

Errno setDisp(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleIn(a.a[1], a.a[2], &h);
  if (rc)
    return rc;
  // Dispositions are set for a file system or, for mount events, globally.
  if (!h.isGlobal() && !h.isFsHandle())
    return E_INVAL;
  dmEventList ev = (dmEventList)a.a[3];
  if (ev & ~((1u << (DM_EVENT_MAX - 1)) - 1))
    return E_INVAL;
  return call<MBdmSetDispParm>(
      MBdmSetDisp,
      [&](KernelRequest&, MBdmSetDispParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        p->handle = h;
        p->events = ev;
        p->token = {(uint64_t)a.a[4], (uint64_t)a.a[5]};
        return E_OK;
      },
      [](MBdmSetDispParm* p) -> Errno { return Errno(p->result); });
}

void undoGetEvents(dm_sessid_t sid, char* buf, uint32_t len, uint32_t how);

// A buffer of the application, through a shared buffer of the request.
template <class P, class Fill>
Errno withBuffer(MailboxMsgType type, uint32_t buflen, int64_t bufAddr, int64_t rlenAddr,
                 size_t rlenSize, Fill fill)
{
  if (buflen > DM_MAX_GETEVENTS_BUF)
    buflen = DM_MAX_GETEVENTS_BUF;
  char* buf = nullptr;
  uint64_t rlen = 0;
  bool rlenOut = false;
  Errno rc = call<P>(
      type,
      [&](KernelRequest& req, P* p) -> Errno {
        Errno e = E_OK;
        if (buflen > 0 && (buf = static_cast<char*>(req.buffer((int)buflen, "dmApiBuf", &e))) == nullptr)
          return e;
        fill(p, buf, buflen);
        return E_OK;
      },
      [&](P* p) -> Errno {
        rlen = p->rlen;
        if (p->result != E_OK || rlen > buflen || rlen == 0)
          return Errno(p->result);
        // The events fetched reached the caller, or go back to the queue
        // (a caller killed while it waited no longer takes them).
        Errno e = out(buf, bufAddr, rlen);
        if (e == E_OK)
          e = cxiCopyOut(&rlen, uaddr(rlenAddr), rlenSize) == 0 ? E_OK : E_FAULT;
        rlenOut = true;
        if (type == MBdmGetEvents)
          undoGetEvents(p->sid, buf, (uint32_t)rlen, e == E_OK ? DM_UNDO_DELIVERED : DM_UNDO_GIVE_BACK);
        return e;
      });
  if (rc == E_OK && !rlenOut) {
    rc = cxiCopyOut(&rlen, uaddr(rlenAddr), rlenSize) == 0 ? E_OK : E_FAULT;
    if (rc == E_OK && rlen > buflen)
      rc = E_2BIG;
  }
  return rc;
}

// Events that could not reach the application (it is gone, or its buffer
// is bad) go back to the session's queue for the next caller.
void undoGetEvents(dm_sessid_t sid, char* buf, uint32_t len, uint32_t how)
{
  call<MBdmGetEventsParm>(
      MBdmGetEvents,
      [&](KernelRequest&, MBdmGetEventsParm* p) -> Errno {
        p->sid = sid;
        p->undo = how;
        p->bufP = buf;
        p->buflen = len;
        return E_OK;
      },
      [](MBdmGetEventsParm* p) { return Errno(p->result); });
}

Errno getEvents(const dmApiArgs& a)
{
  dm_sessid_t sid = (dm_sessid_t)a.a[0];
  return withBuffer<MBdmGetEventsParm>(
      MBdmGetEvents, (uint32_t)a.a[3], a.a[4], a.a[5], 4,
      [&](MBdmGetEventsParm* p, char* buf, uint32_t len) {
        p->sid = sid;
        p->maxmsgs = (uint32_t)a.a[1];
        p->flags = (uint32_t)a.a[2];
        p->buflen = len;
        p->bufP = buf;
      });
}

Errno getallDisp(const dmApiArgs& a)
{
  return withBuffer<MBdmGetAllDispParm>(
      MBdmGetAllDisp, (uint32_t)a.a[1], a.a[2], a.a[3], 8,
      [&](MBdmGetAllDispParm* p, char* buf, uint32_t len) {
        p->sid = (dm_sessid_t)a.a[0];
        p->buflen = len;
        p->bufP = buf;
      });
}

Errno findEventmsg(const dmApiArgs& a)
{
  return withBuffer<MBdmFindEventmsgParm>(
      MBdmFindEventmsg, (uint32_t)a.a[3], a.a[4], a.a[5], 4,
      [&](MBdmFindEventmsgParm* p, char* buf, uint32_t len) {
        p->sid = (dm_sessid_t)a.a[0];
        p->token = {(uint64_t)a.a[1], (uint64_t)a.a[2]};
        p->buflen = len;
        p->bufP = buf;
      });
}

Errno respondEvent(const dmApiArgs& a)
{
  int response = (int)a.a[3];
  if (response < DM_RESP_CONTINUE || response > DM_RESP_DONTCARE)
    return E_INVAL;
  return call<MBdmRespondEventParm>(
      MBdmRespondEvent,
      [&](KernelRequest&, MBdmRespondEventParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        p->token = {(uint64_t)a.a[1], (uint64_t)a.a[2]};
        p->response = response;
        // The application's error is a Linux number.
        p->reterror = (int)LinuxToOruErrno(Errno((int)a.a[4]));
        return E_OK;
      },
      [](MBdmRespondEventParm* p) -> Errno { return Errno(p->result); });
}

Errno getallTokens(const dmApiArgs& a)
{
  if (a.a[1] < 0 || a.a[1] > 65536)
    return E_INVAL;
  uint32_t cap = (uint32_t)a.a[1], n = 0;
  dm_scalar128* buf = nullptr;
  Errno rc = call<MBdmGetAllTokensParm>(
      MBdmGetAllTokens,
      [&](KernelRequest& req, MBdmGetAllTokensParm* p) -> Errno {
        Errno e = E_OK;
        if (cap > 0 &&
            (buf = static_cast<dm_scalar128*>(req.buffer((int)cap * 16, "dmTokens", &e))) == nullptr)
          return e;
        p->sid = (dm_sessid_t)a.a[0];
        p->capacity = cap;
        p->bufP = buf;
        return E_OK;
      },
      [&](MBdmGetAllTokensParm* p) -> Errno {
        n = p->number;
        uint32_t k = n < cap ? n : cap;
        if (p->result == E_OK && k > 0 && out(buf, a.a[2], k * 16u) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  if (rc == E_OK) {
    rc = out(&n, a.a[3], sizeof n);
    if (rc == E_OK && n > cap)
      rc = E_2BIG;
  }
  return rc;
}

// A message of the caller in a shared buffer of the request; at most a
// user event's limit.
Errno messageIn(KernelRequest& req, int64_t addr, uint32_t len, char** bufP)
{
  *bufP = nullptr;
  if (len == 0)
    return E_OK;
  Errno e = E_OK;
  if ((*bufP = static_cast<char*>(req.buffer((int)len, "dmUserMsg", &e))) == nullptr)
    return e;
  return cxiCopyIn(uaddr(addr), *bufP, len) == 0 ? E_OK : E_FAULT;
}

// words: 0 session, 1 length, 2 message, 3 where the token goes.
Errno createUserevent(const dmApiArgs& a)
{
  if (a.a[1] < 0 || a.a[1] > DM_MAX_USER_VARDATA)
    return E_2BIG;
  const uint32_t len = (uint32_t)a.a[1];
  dm_scalar128 token{};
  Errno rc = call<MBdmCreateUsereventParm>(
      MBdmCreateUserevent,
      [&](KernelRequest& req, MBdmCreateUsereventParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        p->msglen = len;
        return messageIn(req, a.a[2], len, &p->msgP);
      },
      [&](MBdmCreateUsereventParm* p) -> Errno {
        token = p->token;
        return Errno(p->result);
      });
  return rc ? rc : out(&token, a.a[3], sizeof token);
}

// words: 0 source session, 1-2 token, 3 target session, 4 where the
// token goes (the event keeps its token).
Errno moveEvent(const dmApiArgs& a)
{
  dm_scalar128 token{};
  Errno rc = call<MBdmMoveEventParm>(
      MBdmMoveEvent,
      [&](KernelRequest&, MBdmMoveEventParm* p) -> Errno {
        p->srcSid = (dm_sessid_t)a.a[0];
        p->token = {(uint64_t)a.a[1], (uint64_t)a.a[2]};
        p->dstSid = (dm_sessid_t)a.a[3];
        return E_OK;
      },
      [&](MBdmMoveEventParm* p) -> Errno {
        token = p->newToken;
        return Errno(p->result);
      });
  return rc ? rc : out(&token, a.a[4], sizeof token);
}

// words: 0 target session, 1 DM_MSGTYPE_SYNC or _ASYNC, 2 length, 3
// message.  The session's node comes from the sessions this node knows; a
// synchronous message returns with the answer (an abort gives the
// answer's error).
Errno sendMsg(const dmApiArgs& a)
{
  const int kind = (int)a.a[1];
  if (kind != DM_MSGTYPE_SYNC && kind != DM_MSGTYPE_ASYNC)
    return E_INVAL;
  if (a.a[2] < 0 || a.a[2] > DM_MAX_USER_VARDATA)
    return E_2BIG;
  const uint32_t len = (uint32_t)a.a[2];
  char msg[DM_MAX_USER_VARDATA];
  if (len > 0 && cxiCopyIn(uaddr(a.a[3]), msg, len) != 0)
    return E_FAULT;
  dmSessionLocatorAndInfo where{};
  Errno rc = call<MBdmGetSessLocAndInfoParm>(
      MBdmGetSessLocAndInfo,
      [&](KernelRequest&, MBdmGetSessLocAndInfoParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        return E_OK;
      },
      [&](MBdmGetSessLocAndInfoParm* p) -> Errno {
        where = p->loc;
        return Errno(p->result);
      });
  if (rc != E_OK)
    return rc;
  if (where.sid == 0 || where.node < 0)
    return E_INVAL;
  int appErr = 0;
  rc = dmSendUserEvent({where.sid, where.node, 0}, kind == DM_MSGTYPE_SYNC, msg, len, &appErr);
  if (rc == E_DM_ABORTED)
    return appErr != 0 && PelorToOruErrno(appErr) == appErr ? Errno(appErr) : E_DM_ABORTED;
  return rc;
}

// The served mount of a file system named as its device (at the caller's
// address).
Errno vfsOfDevice(int64_t nameAddr, zeltVfsData_t** vfsPP)
{
  char name[256];
  size_t n = 0;
  if (cxiCopyInstr(uaddr(nameAddr), name, sizeof name, &n) != 0)
    return n >= sizeof name ? E_NAMETOOLONG : E_FAULT;
  const char* base = std::strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
  Errno rc = getVfsBySgName(base, vfsPP);
  return rc == E_NOENT ? E_INVAL : rc;
}

// The handle of a mounted file system named as its device (the client
// finds the device of a path in the mount table).
Errno pathToFshandle(const dmApiArgs& a)
{
  zeltVfsData_t* vfs = nullptr;
  Errno rc = vfsOfDevice(a.a[0], &vfs);
  if (rc)
    return rc;
  unsigned char h[16];
  std::memcpy(h, &vfs->uniqueId, 8);
  std::memset(h + 8, 0, 4);
  std::memset(h + 12, 0xFF, 4);
  uint32_t len = 16;
  rc = out(h, a.a[1], 16);
  return rc ? rc : out(&len, a.a[2], sizeof len);
}

// A file-system scan (dm_get_bulkattr, and dm_get_bulkall with an
// attribute name): the records, the cookie to go on from and their length.
// A buffer too small for the first record is E2BIG.
struct BulkArgs {
  int64_t hanp, hlen, mask, attrname, locp, buflen, bufp, rlenp;
};

template <class P>
Errno bulkScan(const BulkArgs& b, MailboxMsgType type)
{
  dmFileHandle h;
  Errno rc = handleIn(b.hanp, b.hlen, &h);
  if (rc)
    return rc;
  if (!h.isFsHandle())
    return E_INVAL;
  char name[8] = {};
  int64_t loc = 0;
  if (cxiCopyIn(uaddr(b.locp), &loc, sizeof loc) != 0 ||
      (b.attrname != 0 && cxiCopyIn(uaddr(b.attrname), name, sizeof name) != 0))
    return E_FAULT;
  uint32_t buflen = b.buflen < 0 ? 0 : (uint32_t)std::min<int64_t>(b.buflen, DM_MAX_QUERY_BUF);
  char* buf = nullptr;
  uint32_t rlen = 0;
  rc = call<P>(
      type,
      [&](KernelRequest& req, P* p) -> Errno {
        Errno e = E_OK;
        if (buflen > 0 && (buf = static_cast<char*>(req.buffer((int)buflen, "dmBulkBuf", &e))) == nullptr)
          return e;
        p->handle = h;
        p->mask = (uint32_t)b.mask;
        if constexpr (std::is_same_v<P, MBdmGetBulkallParm>)
          std::memcpy(p->attrname, name, sizeof name);
        p->loc = loc;
        p->bufP = buf;
        p->buflen = buflen;
        return E_OK;
      },
      [&](P* p) -> Errno {
        rlen = p->rlen <= buflen ? p->rlen : 0;
        loc = p->loc;
        if (rlen > 0 && out(buf, b.bufp, rlen) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  if (rc == E_OK)
    rc = out(&loc, b.locp, sizeof loc);
  if (rc == E_OK)
    rc = out(&rlen, b.rlenp, sizeof rlen);
  if (rc == E_OK && rlen == 0 && loc != 0)
    rc = E_2BIG;
  return rc;
}

Errno getBulkattr(const dmApiArgs& a)
{
  return bulkScan<MBdmGetBulkattrParm>({a.a[0], a.a[1], a.a[2], 0, a.a[3], a.a[4], a.a[5], a.a[6]},
                                       MBdmGetBulkattr);
}

Errno getBulkall(const dmApiArgs& a)
{
  if (a.a[3] == 0)
    return E_INVAL;
  return bulkScan<MBdmGetBulkallParm>({a.a[0], a.a[1], a.a[2], a.a[3], a.a[4], a.a[5], a.a[6], a.a[7]},
                                      MBdmGetBulkall);
}

// The node of a handle's file, from this node's cache or else made from
// the file's inode.  The OS node's
// reference is the caller's to give back.
Errno nodeOfHandle(const dmFileHandle& h, zeltVfsData_t** vfsPP, zeltNode_t** nodePP,
                   void** osNodePP)
{
  uint64_t uid;
  std::memcpy(&uid, h.fsid.word, 8);
  if (h.isFsHandle() || h.isGlobal() || h.inode >= (uint64_t)DM_BULK_MAX_INODE)
    return E_INVAL;
  Errno rc = getVfsBySgUid(uid, vfsPP, nullptr);
  if (rc != E_OK)
    return rc == E_NOENT ? E_INVAL : rc;
  auto* sg = static_cast<StripeGroup*>((*vfsPP)->sgPtr);
  if (sg == nullptr)
    return E_INVAL;
  FileUID fid{(int32_t)h.inode, GenNum(h.gen), SNAPID_ROOT};
  rc = zeltNode_t::findButDontCreate(sg, fid, osNodePP, nodePP);
  if (rc == E_NOENT) {
    // Not cached here (a handle taken on another node, or a node the
    // cache let go): made from the file's inode, as a lookup makes it.
    // The inode's generation is checked there, so a removed or reused
    // file fails as stale.
    KernelOperation kop;
    rc = kop.kBegin(*vfsPP, KOP_MUST_BE_MOUNTED, -1, DM_CALL_CONTEXT);
    if (rc == E_OK)
      rc = zeltNode_t::findOrCreateWithAttrs(&kop, *vfsPP, fid, osNodePP, nodePP, nullptr);
    if (rc == E_OK && *nodePP == nullptr)
      rc = E_STALE;
    if (rc != E_OK)
      return rc == E_NOENT ? E_STALE : rc;
  }
  if (rc == E_OK && h.gen != GenNum::any && !genMatches(h.gen, (*nodePP)->fileId.gen)) {
    cxiPutOSNode(*osNodePP);
    rc = E_STALE;
  }
  return rc;
}

// The handle of a file given by its file system (device name) and inode
// number, with the file's generation.
Errno pathToHandle(const dmApiArgs& a)
{
  zeltVfsData_t* vfs = nullptr;
  Errno rc = vfsOfDevice(a.a[0], &vfs);
  if (rc)
    return rc;
  dmFileHandle h{};
  std::memcpy(h.fsid.word, &vfs->uniqueId, 8);
  h.inode = (uint64_t)a.a[1];
  h.gen = GenNum::any;
  zeltNode_t* node = nullptr;
  void* os = nullptr;
  if ((rc = nodeOfHandle(h, &vfs, &node, &os)) != E_OK)
    return rc;
  KernelOperation kop;
  rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, DM_CALL_CONTEXT);
  if (rc == E_OK)
    rc = node->dmGetFullGeneration(&kop);
  h.gen = node->fileId.gen.raw;
  cxiPutOSNode(os);
  if (rc != E_OK)
    return rc;
  unsigned char b[16];
  std::memcpy(b, h.fsid.word, 8);
  putOrdered32(b + 8, (uint32_t)h.inode, true);
  std::memcpy(b + 12, &h.gen, 4);
  uint32_t len = 16;
  rc = out(b, a.a[2], 16);
  return rc ? rc : out(&len, a.a[3], sizeof len);
}

// The entries of a directory in the form the daemon reads (inode, next
// cookie, record length, type, name); "." and ".." are not files of the
// directory and are left out.
struct DirEntries {
  char* buf;
  int cap;
  int used = 0;
  int64_t lastCookie = 0;
};

int fillDmEntry(void* arg, const char* name, int len, int64_t cookie, uint32_t ino, unsigned type)
{
  auto* d = static_cast<DirEntries*>(arg);
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
    return 0;
  int rec = (DM_DIRENT_NAME + len + 1 + 7) & ~7;
  if (d->used + rec > d->cap)
    return -1;
  char* e = d->buf + d->used;
  uint32_t next = (uint32_t)cookie;
  uint16_t reclen = (uint16_t)rec;
  std::memcpy(e, &ino, 4);
  std::memcpy(e + 4, &next, 4);
  std::memcpy(e + 8, &reclen, 2);
  e[10] = (char)type;
  std::memcpy(e + DM_DIRENT_NAME, name, (size_t)len);
  e[DM_DIRENT_NAME + len] = 0;
  d->used += rec;
  d->lastCookie = cookie;
  return 0;
}

constexpr int DM_DIRENTS_BUF = 32768;
// The module's directory listing is slot 32 of the operations table it
// fills at load (the listing lives in the layer above this one).
constexpr int ZELT_READDIR_SLOT = 32;
constexpr int ZELT_GETATTR_SLOT = 30;
typedef int (*ReaddirOp)(zeltVfsData_t*, zeltNode_t*, void*, zeltFillDir_t, int64_t*, int);
static_assert(DM_DIR_END == READDIR_END);

Errno getDirattrs(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleIn(a.a[0], a.a[1], &h);
  if (rc)
    return rc;
  int64_t loc = 0;
  if (cxiCopyIn(uaddr(a.a[3]), &loc, sizeof loc) != 0)
    return E_FAULT;
  if (loc == DM_BULK_START)
    loc = READDIR_START;
  if (loc < 0 || loc > READDIR_END)
    return E_INVAL;
  zeltVfsData_t* vfs = nullptr;
  zeltNode_t* dir = nullptr;
  void* os = nullptr;
  if ((rc = nodeOfHandle(h, &vfs, &dir, &os)) != E_OK)
    return rc;
  DirEntries ents{new char[DM_DIRENTS_BUF], DM_DIRENTS_BUF};
  int64_t cookie = loc;
  auto readdir = reinterpret_cast<ReaddirOp>(zelt_ops[ZELT_READDIR_SLOT]);
  int r = dir->nType != cxiVDIR ? E_NOTDIR
          : readdir == nullptr  ? E_NOSYS
                                : readdir(vfs, dir, &ents, fillDmEntry, &cookie, DM_CALL_CONTEXT);
  cxiPutOSNode(os);
  // A refused entry (no room) ends this part of the listing.
  rc = r < 0 ? E_OK : Errno(r);
  uint32_t buflen = a.a[4] < 0 ? 0 : (uint32_t)std::min<int64_t>(a.a[4], DM_MAX_QUERY_BUF);
  char* buf = nullptr;
  uint32_t rlen = 0;
  if (rc == E_OK && ents.used == 0)
    loc = READDIR_END;
  else if (rc == E_OK)
    rc = call<MBdmGetDirAttrsParm>(
        MBdmGetDirAttrs,
        [&](KernelRequest& req, MBdmGetDirAttrsParm* p) -> Errno {
          Errno e = E_OK;
          char* entP = static_cast<char*>(req.buffer(ents.used, "dmDirEnts", &e));
          if (entP == nullptr ||
              (buflen > 0 && (buf = static_cast<char*>(req.buffer((int)buflen, "dmBulkBuf", &e))) == nullptr))
            return e;
          std::memcpy(entP, ents.buf, (size_t)ents.used);
          p->mask = (uint32_t)a.a[2];
          p->loc = loc;
          p->entriesP = entP;
          p->entriesLen = ents.used;
          p->buflen = buflen;
          p->fsid = h.fsid;
          p->dirInode = (uint32_t)h.inode;
          p->bufP = buf;
          return E_OK;
        },
        [&](MBdmGetDirAttrsParm* p) -> Errno {
          rlen = p->rlen <= buflen ? p->rlen : 0;
          loc = p->loc;
          // Every entry taken, and the listing was whole: the end.
          if (p->result == E_OK && r == 0 && loc == ents.lastCookie)
            loc = READDIR_END;
          if (rlen > 0 && out(buf, a.a[5], rlen) != E_OK)
            return E_FAULT;
          return Errno(p->result);
        });
  delete[] ents.buf;
  if (rc == E_OK)
    rc = out(&loc, a.a[3], sizeof loc);
  if (rc == E_OK)
    rc = out(&rlen, a.a[6], sizeof rlen);
  if (rc == E_OK && rlen == 0 && loc != READDIR_END)
    rc = E_2BIG;
  return rc;
}

// The handle at words 1 and 2: the global handle names no file or file
// system here, and a call on a file takes no file-system handle.
Errno handleArg(const dmApiArgs& a, bool fileOnly, dmFileHandle* h)
{
  Errno rc = handleIn(a.a[1], a.a[2], h);
  if (rc == E_OK && (h->isGlobal() || (fileOnly && h->isFsHandle())))
    rc = E_INVAL;
  return rc;
}

// The event list of a file system (or, to read, of a file): set and get.
Errno setEventlist(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleArg(a, false, &h);
  if (rc)
    return rc;
  if (a.a[6] < 1 || a.a[6] > DM_EVENT_MAX)
    return E_INVAL;
  // Only the types below maxevent are taken (bit t - 1 stands for type t).
  dmEventList ev = (dmEventList)a.a[5] & ((1u << (a.a[6] - 1)) - 1);
  return call<MBdmSetEventlistParm>(
      MBdmSetEventlist,
      [&](KernelRequest&, MBdmSetEventlistParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        p->handle = h;
        p->events = ev;
        p->token = {(uint64_t)a.a[3], (uint64_t)a.a[4]};
        return E_OK;
      },
      [](MBdmSetEventlistParm* p) -> Errno { return Errno(p->result); });
}

Errno getEventlist(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleArg(a, false, &h);
  if (rc)
    return rc;
  dmEventList ev = 0;
  uint32_t n = 0;
  rc = call<MBdmGetEventlistParm>(
      MBdmGetEventlist,
      [&](KernelRequest&, MBdmGetEventlistParm* p) -> Errno {
        p->sid = (dm_sessid_t)a.a[0];
        p->handle = h;
        p->token = {(uint64_t)a.a[3], (uint64_t)a.a[4]};
        return E_OK;
      },
      [&](MBdmGetEventlistParm* p) -> Errno {
        ev = p->events;
        n = p->nelem;
        return Errno(p->result);
      });
  if (rc == E_OK)
    rc = out(&ev, a.a[5], sizeof ev);
  return rc == E_OK ? out(&n, a.a[6], sizeof n) : rc;
}

// The mount record of a file system, collected on its manager: the
// length it needs (nothing copied when the buffer is shorter) and the
// number of mounting nodes.
Errno getMountinfo(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleArg(a, false, &h);
  if (rc)
    return rc;
  if (!h.isFsHandle())
    return E_INVAL;
  uint64_t buflen = a.a[3] < 0 ? 0 : std::min<uint64_t>((uint64_t)a.a[3], DM_MAX_MOUNTINFO);
  char* buf = nullptr;
  uint64_t rlen = 0;
  int32_t nodes = 0;
  rc = call<MBdmGetMountinfoParm>(
      MBdmGetMountinfo,
      [&](KernelRequest& req, MBdmGetMountinfoParm* p) -> Errno {
        Errno e = E_OK;
        if (buflen > 0 && (buf = static_cast<char*>(req.buffer((int)buflen, "dmMountinfo", &e))) == nullptr)
          return e;
        p->handle = h;
        p->buflen = buflen;
        p->bufP = buf;
        return E_OK;
      },
      [&](MBdmGetMountinfoParm* p) -> Errno {
        rlen = p->rlen;
        nodes = p->nodes;
        if (p->result == E_OK && rlen <= buflen && rlen > 0 && out(buf, a.a[4], rlen) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  if (rc == E_OK)
    rc = out(&rlen, a.a[5], sizeof rlen);
  if (rc == E_OK)
    rc = out(&nodes, a.a[6], sizeof nodes);
  if (rc == E_OK && rlen > (uint64_t)std::max<int64_t>(a.a[3], 0))
    rc = E_2BIG;
  return rc;
}

// A file's dirty data written.
Errno syncByHandle(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleArg(a, true, &h);
  if (rc)
    return rc;
  return call<MBdmSyncByHandleParm>(
      MBdmSyncByHandle,
      [&](KernelRequest&, MBdmSyncByHandleParm* p) -> Errno {
        p->handle = h;
        p->sid = (dm_sessid_t)a.a[0];
        p->token = {(uint64_t)a.a[3], (uint64_t)a.a[4]};
        return E_OK;
      },
      [](MBdmSyncByHandleParm* p) -> Errno { return Errno(p->result); });
}

// The allocation of a file from an offset: up to nelem extents and the
// offset to go on from (0 after the last).
Errno getAllocinfo(const dmApiArgs& a)
{
  dmFileHandle h;
  Errno rc = handleArg(a, true, &h);
  if (rc)
    return rc;
  int64_t off = 0;
  dm_scalar128 token;
  if (cxiCopyIn(uaddr(a.a[4]), &off, sizeof off) != 0 ||
      cxiCopyIn(uaddr(a.a[3]), &token, sizeof token) != 0)
    return E_FAULT;
  if (a.a[5] < 0 || off < 0)
    return E_INVAL;
  uint32_t cap = (uint32_t)std::min<int64_t>(a.a[5], DM_MAX_EXTENTS), n = 0;
  dm_extent* ext = nullptr;
  rc = call<MBdmGetAllocinfoParm>(
      MBdmGetAllocinfo,
      [&](KernelRequest& req, MBdmGetAllocinfoParm* p) -> Errno {
        Errno e = E_OK;
        if (cap > 0 &&
            (ext = static_cast<dm_extent*>(req.buffer((int)cap * 24, "dmExtents", &e))) == nullptr)
          return e;
        p->sid = (dm_sessid_t)a.a[0];
        p->handle = h;
        p->token = token;
        p->offset = off;
        p->extentsP = ext;
        p->nelem = cap;
        return E_OK;
      },
      [&](MBdmGetAllocinfoParm* p) -> Errno {
        n = p->nelemRet <= cap ? p->nelemRet : 0;
        off = p->offset;
        if (p->result == E_OK && n > 0 && out(ext, a.a[6], n * 24u) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  if (rc == E_OK)
    rc = out(&off, a.a[4], sizeof off);
  return rc == E_OK ? out(&n, a.a[7], sizeof n) : rc;
}

// The token a call names, read from the caller's memory (word 3).
Errno tokenArg(const dmApiArgs& a, dm_scalar128* t)
{
  return cxiCopyIn(uaddr(a.a[3]), t, sizeof *t) == 0 ? E_OK : E_FAULT;
}

// The handle and token of a call on one file (words 1-3).
Errno fileArgs(const dmApiArgs& a, dmFileHandle* h, dm_scalar128* t)
{
  Errno rc = handleArg(a, true, h);
  return rc ? rc : tokenArg(a, t);
}

Errno nameArg(int64_t addr, char name[8])
{
  return cxiCopyIn(uaddr(addr), name, 8) == 0 ? E_OK : E_FAULT;
}

// The handle, token and attribute name (word nameWord) of a call.
Errno attrArgs(const dmApiArgs& a, int nameWord, dmFileHandle* h, dm_scalar128* t, char name[8])
{
  Errno rc = fileArgs(a, h, t);
  return rc ? rc : nameArg(a.a[nameWord], name);
}

// The length a call answers goes out with success and with E2BIG (the
// length a buffer needs).
Errno lengthOut(Errno rc, uint64_t rlen, int64_t addr)
{
  if (rc != E_OK && rc != E_2BIG)
    return rc;
  Errno o = out(&rlen, addr, sizeof rlen);
  return o ? o : rc;
}

// words: 4 name, 5 set-dtime flag, 6 value length, 7 value.
Errno setDmattr(const dmApiArgs& a)
{
  dmFileHandle h;
  dm_scalar128 t;
  char name[8];
  if (Errno rc = attrArgs(a, 4, &h, &t, name))
    return rc;
  // The attribute layer's limit, with its error.
  if (a.a[6] < 0 || a.a[6] > (int64_t)DM_MAX_ATTR_VALUE)
    return E_INVAL;
  const uint32_t len = (uint32_t)a.a[6];
  return call<MBdmSetDmattrParm>(
      MBdmSetDmattr,
      [&](KernelRequest& req, MBdmSetDmattrParm* p) -> Errno {
        Errno e = E_OK;
        char* v = nullptr;
        if (len > 0 && (v = static_cast<char*>(req.buffer((int)len, "dmAttrValue", &e))) == nullptr)
          return e;
        if (len > 0 && cxiCopyIn(uaddr(a.a[7]), v, len) != 0)
          return E_FAULT;
        *p = MBdmSetDmattrParm{(dm_sessid_t)a.a[0], t, h, {}, v, len, (int32_t)a.a[5], E_OK};
        std::memcpy(p->name, name, 8);
        return E_OK;
      },
      [](MBdmSetDmattrParm* p) -> Errno { return Errno(p->result); });
}

// words: 4 set-dtime flag, 5 name.
Errno removeDmattr(const dmApiArgs& a)
{
  dmFileHandle h;
  dm_scalar128 t;
  char name[8];
  if (Errno rc = attrArgs(a, 5, &h, &t, name))
    return rc;
  return call<MBdmSetDmattrParm>(
      MBdmRemoveDmattr,
      [&](KernelRequest&, MBdmSetDmattrParm* p) -> Errno {
        *p = MBdmSetDmattrParm{(dm_sessid_t)a.a[0], t, h, {}, nullptr, 0, (int32_t)a.a[4], E_OK};
        std::memcpy(p->name, name, 8);
        return E_OK;
      },
      [](MBdmSetDmattrParm* p) -> Errno { return Errno(p->result); });
}

// words: 4 name, 5 buffer length, 6 buffer, 7 returned length (size_t).
Errno getDmattr(const dmApiArgs& a)
{
  dmFileHandle h;
  dm_scalar128 t;
  char name[8];
  if (Errno rc = attrArgs(a, 4, &h, &t, name))
    return rc;
  if (a.a[5] < 0)
    return E_INVAL;
  // No value is longer: a larger buffer only holds it.
  const uint32_t cap = (uint32_t)std::min<int64_t>(a.a[5], DM_MAX_ATTR_VALUE);
  char* buf = nullptr;
  uint64_t rlen = 0;
  Errno rc = call<MBdmGetDmattrParm>(
      MBdmGetDmattr,
      [&](KernelRequest& req, MBdmGetDmattrParm* p) -> Errno {
        Errno e = E_OK;
        if (cap > 0 && (buf = static_cast<char*>(req.buffer((int)cap, "dmAttrValue", &e))) == nullptr)
          return e;
        *p = MBdmGetDmattrParm{(dm_sessid_t)a.a[0], t, h, {}, cap, buf, 0, E_OK};
        std::memcpy(p->name, name, 8);
        return E_OK;
      },
      [&](MBdmGetDmattrParm* p) -> Errno {
        rlen = p->rlen;
        if (p->result == E_OK && rlen > 0 && (rlen > cap || out(buf, a.a[6], rlen) != E_OK))
          return E_FAULT;
        return Errno(p->result);
      });
  return lengthOut(rc, rlen, a.a[7]);
}

// words: 4 buffer length, 5 buffer, 6 returned length (size_t).
constexpr int64_t DM_MAX_ATTRLIST = 256 * 1024;
Errno getallDmattr(const dmApiArgs& a)
{
  dmFileHandle h;
  dm_scalar128 t;
  Errno rc = fileArgs(a, &h, &t);
  if (rc)
    return rc;
  if (a.a[4] < 0)
    return E_INVAL;
  const uint32_t cap = (uint32_t)std::min<int64_t>(a.a[4], DM_MAX_ATTRLIST);
  char* buf = nullptr;
  uint64_t rlen = 0;
  rc = call<MBdmGetAllDmattrParm>(
      MBdmGetAllDmattr,
      [&](KernelRequest& req, MBdmGetAllDmattrParm* p) -> Errno {
        Errno e = E_OK;
        if (cap > 0 && (buf = static_cast<char*>(req.buffer((int)cap, "dmAttrList", &e))) == nullptr)
          return e;
        *p = MBdmGetAllDmattrParm{(dm_sessid_t)a.a[0], t, h, cap, buf, 0, E_OK};
        return E_OK;
      },
      [&](MBdmGetAllDmattrParm* p) -> Errno {
        rlen = p->rlen;
        if (p->result == E_OK && rlen > 0 && out(buf, a.a[5], std::min<uint64_t>(rlen, cap)) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  return lengthOut(rc, rlen, a.a[6]);
}

// words: 4 number of regions, 5 the regions, 6 the exact flag (set) or
// the number of regions the file has (get).
Errno regionCall(const dmApiArgs& a, bool set)
{
  dmFileHandle h;
  dm_scalar128 t;
  Errno rc = fileArgs(a, &h, &t);
  if (rc)
    return rc;
  if (a.a[4] < 0 || (set && a.a[4] > (int64_t)DM_MAX_REGIONS))
    return a.a[4] < 0 ? E_INVAL : E_2BIG;
  const uint32_t n = (uint32_t)std::min<int64_t>(a.a[4], DM_MAX_REGIONS);
  dm_region* r = nullptr;
  uint32_t answer = 0;
  rc = call<MBdmRegionParm>(
      set ? MBdmSetRegion : MBdmGetRegion,
      [&](KernelRequest& req, MBdmRegionParm* p) -> Errno {
        Errno e = E_OK;
        const int bytes = (int)(n * sizeof(dm_region));
        if (n > 0 && (r = static_cast<dm_region*>(req.buffer(bytes, "dmRegions", &e))) == nullptr)
          return e;
        if (set && n > 0 && cxiCopyIn(uaddr(a.a[5]), r, (size_t)bytes) != 0)
          return E_FAULT;
        *p = MBdmRegionParm{(dm_sessid_t)a.a[0], h, t, n, r, E_OK, 0};
        return E_OK;
      },
      [&](MBdmRegionParm* p) -> Errno {
        answer = p->out;
        if (!set && p->result == E_OK && answer > 0 && answer <= n &&
            out(r, a.a[5], answer * sizeof(dm_region)) != E_OK)
          return E_FAULT;
        return Errno(p->result);
      });
  if (rc)
    return rc;
  rc = out(&answer, a.a[6], sizeof answer);
  // A buffer too small for the file's regions: the number it needs.
  return rc == E_OK && !set && answer > n ? E_2BIG : rc;
}

// words: 4 mask, 5 the attributes (dm_fileattr64).
Errno setFileattr(const dmApiArgs& a)
{
  dmFileHandle h;
  dm_scalar128 t;
  dm_fileattr64 fa;
  Errno rc = fileArgs(a, &h, &t);
  if (rc)
    return rc;
  if (cxiCopyIn(uaddr(a.a[5]), &fa, sizeof fa) != 0)
    return E_FAULT;
  return call<MBdmSetFileattrParm>(
      MBdmSetFileattr,
      [&](KernelRequest&, MBdmSetFileattrParm* p) -> Errno {
        *p = MBdmSetFileattrParm{(dm_sessid_t)a.a[0], h, t, fa, (uint32_t)a.a[4], E_OK};
        return E_OK;
      },
      [](MBdmSetFileattrParm* p) -> Errno { return Errno(p->result); });
}

// The attribute a file system's destroy events carry (enable 1), or none.
Errno setReturnOnDestroy(const dmApiArgs& a)
{
  dmFileHandle h;
  char name[8];
  Errno rc = handleArg(a, false, &h);
  if (rc == E_OK && !h.isFsHandle())
    rc = E_INVAL;
  if (rc == E_OK && (a.a[5] < 0 || a.a[5] > 1))
    rc = E_INVAL;
  if (rc == E_OK)
    rc = nameArg(a.a[4], name);
  if (rc)
    return rc;
  return call<MBdmSetReturnOnDestroyParm>(
      MBdmSetReturnOnDestroy,
      [&](KernelRequest&, MBdmSetReturnOnDestroyParm* p) -> Errno {
        *p = MBdmSetReturnOnDestroyParm{(dm_sessid_t)a.a[0], h, {}, (uint32_t)a.a[5], E_OK};
        std::memcpy(p->name, name, 8);
        return E_OK;
      },
      [](MBdmSetReturnOnDestroyParm* p) -> Errno { return Errno(p->result); });
}

// Whether the token holds the right on the file (DM_NO_TOKEN: no check).
Errno checkRight(const dmApiArgs& a, const dmFileHandle& h, dm_scalar128 t, dm_right_t right)
{
  if (t == _dmNoToken)
    return E_OK;
  return call<MBdmCheckAccessRightParm>(
      MBdmCheckAccessRight,
      [&](KernelRequest&, MBdmCheckAccessRightParm* p) -> Errno {
        *p = MBdmCheckAccessRightParm{(dm_sessid_t)a.a[0], t, h, right, E_OK};
        return E_OK;
      },
      [](MBdmCheckAccessRightParm* p) -> Errno { return Errno(p->result); });
}

// The rights of an event's token on a file: a request (word 4 flags, 5
// the right), and release, upgrade, downgrade and query (word 4 where the
// right goes).
Errno requestRight(const dmApiArgs& a)
{
  dmFileHandle h;
  dm_scalar128 t;
  Errno rc = fileArgs(a, &h, &t);
  if (rc)
    return rc;
  if (a.a[5] != DM_RIGHT_SHARED && a.a[5] != DM_RIGHT_EXCL)
    return E_INVAL;
  return call<MBdmRequestRightParm>(
      MBdmRequestRight,
      [&](KernelRequest&, MBdmRequestRightParm* p) -> Errno {
        *p = MBdmRequestRightParm{(dm_sessid_t)a.a[0], h, t, (dm_right_t)a.a[5],
                                  (uint32_t)a.a[4], E_OK};
        return E_OK;
      },
      [](MBdmRequestRightParm* p) -> Errno { return Errno(p->result); });
}

Errno rightCall(const dmApiArgs& a, MailboxMsgType type)
{
  dmFileHandle h;
  dm_scalar128 t;
  Errno rc = fileArgs(a, &h, &t);
  if (rc)
    return rc;
  dm_right_t right = DM_RIGHT_NULL;
  rc = call<MBdmRightParm>(
      type,
      [&](KernelRequest&, MBdmRightParm* p) -> Errno {
        *p = MBdmRightParm{(dm_sessid_t)a.a[0], h, t, E_OK, DM_RIGHT_NULL};
        return E_OK;
      },
      [&](MBdmRightParm* p) -> Errno {
        right = p->right;
        return Errno(p->result);
      });
  if (rc == E_OK && type == MBdmQueryRight)
    rc = out(&right, a.a[4], sizeof right);
  return rc;
}

// The file of a handle as a regular file: its mount, node and OS node
// (the OS node's reference the caller's to give back).
Errno regularFileOf(const dmFileHandle& h, zeltVfsData_t** vfsPP, zeltNode_t** nodePP,
                    void** osPP)
{
  Errno rc = nodeOfHandle(h, vfsPP, nodePP, osPP);
  if (rc == E_OK && (*nodePP)->nType != cxiVREG) {
    cxiPutOSNode(*osPP);
    rc = E_INVAL;
  }
  return rc;
}

// The regular file a call on a range acts on (words offWord and
// offWord + 1 the range's offset and length), with the token's right on
// it checked; the OS node's reference the caller's to give back.
struct RangeFile {
  zeltVfsData_t* vfs = nullptr;
  zeltNode_t* node = nullptr;
  void* os = nullptr;
};
Errno rangeFileOf(const dmApiArgs& a, int offWord, dm_right_t right, RangeFile* f)
{
  dmFileHandle h;
  dm_scalar128 t;
  Errno rc = fileArgs(a, &h, &t);
  if (rc != E_OK)
    return rc;
  if (a.a[offWord] < 0 || a.a[offWord + 1] < 0)
    return E_INVAL;
  if ((rc = checkRight(a, h, t, right)) != E_OK)
    return rc;
  return regularFileOf(h, &f->vfs, &f->node, &f->os);
}

// Invisible I/O: a read or write of a regular file that raises no data
// event and leaves its times alone, through the open cache of file
// servers.  words: 4 flags, 5 offset, 6 length, 7 buffer; *doneP the
// bytes moved.
Errno invisibleIo(const dmApiArgs& a, bool write, int64_t* doneP)
{
  *doneP = 0;
  RangeFile f;
  Errno rc = rangeFileOf(a, 5, write ? DM_RIGHT_EXCL : DM_RIGHT_SHARED, &f);
  if (rc != E_OK)
    return rc;
  zeltVfsData_t* vfs = f.vfs;
  zeltNode_t* node = f.node;
  void* os = f.os;
  KARVVInfo* vi = nullptr;
  int access = write ? 3 : 1;
  if ((rc = (Errno)zeltGetNFS(os, &vi, &access)) == E_OK) {
    const int64_t len = std::min<int64_t>(a.a[6], DM_MAX_INVIS_IO);
    cxiIovec_t iov{reinterpret_cast<char*>(a.a[7]), (size_t)len};
    cxiUio_t uio{&iov, 1, a.a[5], (int32_t)len, UIO_USERSPACE | IO_KIND_INVISIBLE << 8};
    alignas(8) char credArea[CRED_INLINE_BYTES] = {};   // the super-user's
    auto* cred = reinterpret_cast<ext_cred_t*>(credArea);
    // Through the operation table, as the layer's file servers call it.
    auto transfer = reinterpret_cast<zeltRdWrFunc>(zelt_ops[write ? ZELT_WRITE : ZELT_READ]);
    rc = (Errno)transfer(vfs, node, write ? RW_MOD_WRITE : RW_MOD_READ, &uio, vi, nullptr, nullptr,
                         cred, 0);
    *doneP = len - uio.uio_resid;
    zeltReleaseNFS(os);
  }
  cxiPutOSNode(os);
  return rc;
}

// The part of [off, off + len) whose blocks a punch gives up: whole
// blocks, or from the first whole block to the end of the file when the
// range reaches it (*rlenP 0 then: the last block goes however short).
// A range inside the file that holds no whole block leaves no hole.
Errno holeRange(int64_t off, int64_t len, int64_t size, int64_t bs, int64_t* roffP,
                int64_t* rlenP)
{
  if (off < 0 || len < 0 || bs <= 0 || off > INT64_MAX - len)
    return E_INVAL;
  const int64_t roff = (off + bs - 1) / bs * bs;
  if (len == 0 || off + len >= size) {
    *roffP = roff;
    *rlenP = 0;
    return E_OK;
  }
  const int64_t end = (off + len) / bs * bs;
  if (end <= roff)
    return E_INVAL;
  *roffP = roff;
  *rlenP = end - roff;
  return E_OK;
}

// words: 4 offset, 5 length, 6 where the hole's offset goes, 7 its length.
Errno probeHole(const dmApiArgs& a)
{
  RangeFile f;
  Errno rc = rangeFileOf(a, 4, DM_RIGHT_SHARED, &f);
  if (rc != E_OK)
    return rc;
  cxiVattr_t va{};
  // Through the operation table, as the layer asks a file's attributes.
  typedef int (*GetattrOp)(zeltVfsData_t*, zeltNode_t*, cxiVattr_t*, int);
  rc = (Errno)reinterpret_cast<GetattrOp>(zelt_ops[ZELT_GETATTR_SLOT])(f.vfs, f.node, &va, 0);
  cxiPutOSNode(f.os);
  int64_t roff = 0, rlen = 0;
  if (rc == E_OK)
    rc = holeRange(a.a[4], a.a[5], va.va_size, va.va_blocksize, &roff, &rlen);
  if (rc == E_OK)
    rc = out(&roff, a.a[6], sizeof roff);
  return rc == E_OK ? out(&rlen, a.a[7], sizeof rlen) : rc;
}

// A range cleared through the open cache of file servers: its whole
// blocks give up their space, partial ones read as zeros; length 0 runs
// to the end of the file.  words: 4 offset, 5 length.
Errno punchHole(const dmApiArgs& a)
{
  RangeFile f;
  Errno rc = rangeFileOf(a, 4, DM_RIGHT_EXCL, &f);
  if (rc != E_OK)
    return rc;
  KARVVInfo* vi = nullptr;
  int access = 2;
  if ((rc = (Errno)zeltGetNFS(f.os, &vi, &access)) == E_OK) {
    alignas(8) char credArea[CRED_INLINE_BYTES] = {};   // the super-user's
    KernelOperation kop;
    rc = kop.kBegin(f.vfs, KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS, 1, DM_CALL_CONTEXT);
    if (rc == E_OK)
      rc = fclearInternal(&kop, f.vfs, f.node, RW_MOD_WRITE, a.a[4], a.a[5], vi,
                          reinterpret_cast<ext_cred_t*>(credArea));
    zeltReleaseNFS(f.os);
  }
  cxiPutOSNode(f.os);
  return rc;
}

int errnoOf(Errno e)
{
  return (int)OruToLinuxErrno(PelorToOruErrno((int)e));
}

}  // namespace

Errno dmGetFileRegions(const dmFileHandle& h, dm_region* regions, uint32_t* nP)
{
  *nP = 0;
  dm_region* r = nullptr;
  return call<MBdmRegionParm>(
      MBdmGetRegion,
      [&](KernelRequest& req, MBdmRegionParm* p) -> Errno {
        Errno e = E_OK;
        const int bytes = (int)(DM_MAX_REGIONS * sizeof(dm_region));
        if ((r = static_cast<dm_region*>(req.buffer(bytes, "dmRegions", &e))) == nullptr)
          return e;
        *p = MBdmRegionParm{0, h, _dmNoToken, DM_MAX_REGIONS, r, E_OK, 0};
        return E_OK;
      },
      [&](MBdmRegionParm* p) -> Errno {
        if (p->result == E_OK && p->out <= DM_MAX_REGIONS) {
          std::memcpy(regions, r, p->out * sizeof(dm_region));
          *nP = p->out;
        }
        return Errno(p->result);
      });
}

int kxDmApiCall(long function, long argsP)
{
  if (!kxIsRoot()) {
    cxiSetErrno(E_PERM);
    return -1;
  }
  dmApiArgs a;
  if (cxiCopyIn(reinterpret_cast<void*>(argsP), &a, sizeof a) != 0) {
    cxiSetErrno(E_FAULT);
    return -1;
  }
  Errno rc;
  switch (function) {
    case DMF_CREATE_SESSION: rc = createSession(a); break;
    case DMF_DESTROY_SESSION: rc = destroySession(a); break;
    case DMF_GETALL_SESSIONS: rc = getallSessions(a); break;
    case DMF_SET_DISP: rc = setDisp(a); break;
    case DMF_GETALL_DISP: rc = getallDisp(a); break;
    case DMF_GET_EVENTS: rc = getEvents(a); break;
    case DMF_FIND_EVENTMSG: rc = findEventmsg(a); break;
    case DMF_RESPOND_EVENT:
      rc = respondEvent(a);
      refreshRightPins();   // the answer gives the event's rights up
      break;
    case DMF_GETALL_TOKENS: rc = getallTokens(a); break;
    case DMF_CREATE_USEREVENT: rc = createUserevent(a); break;
    case DMF_MOVE_EVENT: rc = moveEvent(a); break;
    case DMF_SEND_MSG: rc = sendMsg(a); break;
    case DMF_PATH_TO_FSHANDLE: rc = pathToFshandle(a); break;
    case DMF_GET_BULKATTR: rc = getBulkattr(a); break;
    case DMF_GET_BULKALL: rc = getBulkall(a); break;
    case DMF_GET_DIRATTRS: rc = getDirattrs(a); break;
    case DMF_GET_ALLOCINFO: rc = getAllocinfo(a); break;
    case DMF_SET_EVENTLIST: rc = setEventlist(a); break;
    case DMF_SYNC_BY_HANDLE: rc = syncByHandle(a); break;
    case DMF_GET_MOUNTINFO: rc = getMountinfo(a); break;
    case DMF_GET_EVENTLIST: rc = getEventlist(a); break;
    case DMF_PATH_TO_HANDLE: rc = pathToHandle(a); break;
    case DMF_SET_DMATTR: rc = setDmattr(a); break;
    case DMF_REMOVE_DMATTR: rc = removeDmattr(a); break;
    case DMF_GET_DMATTR: rc = getDmattr(a); break;
    case DMF_GETALL_DMATTR: rc = getallDmattr(a); break;
    case DMF_SET_REGION: rc = regionCall(a, true); break;
    case DMF_SET_FILEATTR: rc = setFileattr(a); break;
    case DMF_SET_RETURN_ON_DESTROY: rc = setReturnOnDestroy(a); break;
    case DMF_REQUEST_RIGHT:
      rc = requestRight(a);
      refreshRightPins();
      break;
    case DMF_RELEASE_RIGHT:
      rc = rightCall(a, MBdmReleaseRight);
      refreshRightPins();
      break;
    case DMF_UPGRADE_RIGHT: rc = rightCall(a, MBdmUpgradeRight); break;
    case DMF_DOWNGRADE_RIGHT: rc = rightCall(a, MBdmDowngradeRight); break;
    case DMF_QUERY_RIGHT: rc = rightCall(a, MBdmQueryRight); break;
    case DMF_GET_REGION: rc = regionCall(a, false); break;
    case DMF_READ_INVIS:
    case DMF_WRITE_INVIS: {
      int64_t done = 0;
      rc = invisibleIo(a, function == DMF_WRITE_INVIS, &done);
      if (rc == E_OK)
        return (int)done;
      break;
    }
    case DMF_PROBE_HOLE: rc = probeHole(a); break;
    case DMF_PUNCH_HOLE: rc = punchHole(a); break;
    default: rc = function >= 1 && function <= DMF_LAST ? E_NOSYS : E_INVAL; break;
  }
  if (rc == E_OK)
    return 0;
  cxiSetErrno(errnoOf(rc));
  return -1;
}
