// Payloads of the configuration-manager service (RPC service 1).  Every
// field travels in the sender's byte order; a receiver swaps the numbers
// when the sender's characteristics say it is big-endian.  Booleans are
// normalised to 0 or 1, unique ids, names and texts stay as they are.
// Each decode checks the record's minimum length and fails with 22.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/vrcomm/VrcFormat.h"

// Message numbers of service 1.
enum CCMsgType : int {
  ccMsgPing = 0, ccMsgQuerySGMgr = 1, ccMsgResignSGMgr = 2, ccMsgTakeoverQuery = 3,
  ccMsgNoMgr = 4, ccMsgListAllSGMgr = 5, ccMsgGetAllSGNames = 6, ccMsgSGMgrRecovered = 7,
  ccMsgUpdateSgId = 8, ccMsgNewHomeForSg = 9, ccMsgNewHomeLocate = 10, ccMsgCfgClientCmd = 11,
  ccMsgSetSgStats = 12, ccMsgSendSgStats = 13, ccMsgQXRemote = 14, ccMsgUpdateHTInfo = 15,
  ccMsgDiskLease = 16, ccMsgChangeDiskLease = 17, ccMsgQueryMevrolaExport = 20,
  ccMsgSetMevrolaExport = 21, ccMsgSetmaxFeatureLevelAllowed = 23, ccMsgAssert = 24,
  ccMsgJoinRequest = 25, ccMsgFailureNotify = 26, ccMsgGroupChange = 27, CC_MSG_COUNT = 28,
};

// A reader over a received payload in the sender's byte order, with the
// configuration messages' own fields: a boolean is always least
// significant first, a disk id travels as its bytes.
class CCReader : public ByteReader {
 public:
  CCReader(const void* data, uint32_t len, bool big) : ByteReader(data, len, big) {}
  uint32_t boolean()
  {
    unsigned char b[4];
    return bytes(b, 4) && getLE32(b) != 0;
  }
  DiskUID uid()
  {
    DiskUID u{};
    bytes(u.word, 8);
    return u;
  }
  const char* name() { return cstr(); }
};

// A writer in this node's byte order (little-endian).
class CCWriter : public ByteWriter {
 public:
  CCWriter() : ByteWriter(false) {}
  void uid(const DiskUID& u) { bytes(u.word, 8); }
  void name(const char* t) { cstr(t); }
};

// The token load of one file system, as its manager reports it (40 bytes).
struct SgNewHomeStats {
  DiskUID uid;
  int64_t tmSpace;
  int64_t freeSpace;
  int32_t tmRequests;
  int32_t cpuUsage;
  int32_t totalTmRequests;
  uint32_t unused;
  static constexpr uint32_t SIZE = 40;
  void encode(CCWriter& w) const
  {
    w.uid(uid);
    w.u64((uint64_t)tmSpace);
    w.u64((uint64_t)freeSpace);
    w.u32((uint32_t)tmRequests);
    w.u32((uint32_t)cpuUsage);
    w.u32((uint32_t)totalTmRequests);
    w.u32(unused);
  }
  static SgNewHomeStats decode(CCReader& r)
  {
    SgNewHomeStats s;
    s.uid = r.uid();
    s.tmSpace = (int64_t)r.u64();
    s.freeSpace = (int64_t)r.u64();
    s.tmRequests = r.i32();
    s.cpuUsage = r.i32();
    s.totalTmRequests = r.i32();
    r.bytes(&s.unused, 4);
    return s;
  }
};

// The token-manager load of one node (32 bytes).
struct newHomeStats {
  int64_t freeTokenSpace;
  int32_t percentFree;
  int32_t tmTime;
  int32_t tokenRequests;
  int32_t grade;
  int64_t totalTokenSpace;
  static constexpr uint32_t SIZE = 32;
  void encode(CCWriter& w) const
  {
    w.u64((uint64_t)freeTokenSpace);
    w.u32((uint32_t)percentFree);
    w.u32((uint32_t)tmTime);
    w.u32((uint32_t)tokenRequests);
    w.u32((uint32_t)grade);
    w.u64((uint64_t)totalTokenSpace);
  }
  static newHomeStats decode(CCReader& r)
  {
    newHomeStats s;
    s.freeTokenSpace = (int64_t)r.u64();
    s.percentFree = r.i32();
    s.tmTime = r.i32();
    s.tokenRequests = r.i32();
    s.grade = r.i32();
    s.totalTokenSpace = (int64_t)r.u64();
    return s;
  }
};

// Minimum payload lengths of the records.
namespace CCMin {
constexpr uint32_t QuerySGMgr = 5, ReplyNode = 4, ResignSGMgr = 9, TakeoverQuery = 4,
                   TakeoverSgEntry = 13, NoMgr = 13, ListAllSGMgr = 25, DmDisp = 384,
                   NewHomeLocate = 4, CfgClientCmd = 36, SetSgStats = 72, Boolean = 4,
                   Int32 = 4, Assert = 18;
}

// {Boolean, name}: the manager query.
struct ccMsgQuerySGMgrRec {
  uint32_t appoint;
  const char* name;
};
inline Errno decodeQuerySGMgr(const void* d, uint32_t len, bool big, ccMsgQuerySGMgrRec* r)
{
  if (len < CCMin::QuerySGMgr)
    return E_INVAL;
  CCReader rd(d, len, big);
  r->appoint = rd.boolean();
  r->name = rd.name();
  return r->name ? E_OK : E_INVAL;
}

// {Boolean choose-new, Errno reason, name}: a resignation.
struct ccMsgResignSGMgrRec {
  uint32_t chooseNew;
  Errno reason;
  const char* name;
};
inline Errno decodeResignSGMgr(const void* d, uint32_t len, bool big, ccMsgResignSGMgrRec* r)
{
  if (len < CCMin::ResignSGMgr)
    return E_INVAL;
  CCReader rd(d, len, big);
  r->chooseNew = rd.boolean();
  r->reason = rd.i32();
  r->name = rd.name();
  return r->name ? E_OK : E_INVAL;
}

// {Boolean, previous manager, Errno reason, name}: a file system without manager.
struct ccMsgNoMgrRec {
  uint32_t flag;
  int32_t prevMgr;
  Errno reason;
  const char* name;
};
inline void encodeNoMgr(CCWriter& w, uint32_t flag, int32_t prev, Errno reason, const char* name)
{
  w.u32(flag != 0);
  w.u32((uint32_t)prev);
  w.u32((uint32_t)reason);
  w.name(name);
}
inline Errno decodeNoMgr(const void* d, uint32_t len, bool big, ccMsgNoMgrRec* r)
{
  if (len < CCMin::NoMgr)
    return E_INVAL;
  CCReader rd(d, len, big);
  r->flag = rd.boolean();
  r->prevMgr = rd.i32();
  r->reason = rd.i32();
  r->name = rd.name();
  return r->name ? E_OK : E_INVAL;
}

// One file system of a takeover reply: {name, unique id, manager}, then
// {Boolean dispositions follow, 384 bytes when set}.
struct ccTakeoverSgEntry {
  const char* name;
  DiskUID uid;
  int32_t mgr;
  uint32_t hasDisp;
  uint8_t disp[384];
};
inline void encodeTakeoverSgEntry(CCWriter& w, const char* name, DiskUID uid, int32_t mgr,
                                  const void* disp)
{
  w.name(name);
  w.uid(uid);
  w.u32((uint32_t)mgr);
  w.u32(disp != nullptr);
  if (disp)
    w.bytes(disp, 384);
}
inline Errno decodeTakeoverSgEntry(CCReader& rd, ccTakeoverSgEntry* e)
{
  e->name = rd.name();
  if (e->name == nullptr || !rd.has(16))
    return E_INVAL;
  e->uid = rd.uid();
  e->mgr = rd.i32();
  e->hasDisp = rd.boolean();
  if (e->hasDisp) {
    if (!rd.has(384))
      return E_INVAL;
    rd.bytes(e->disp, 384);
  }
  return E_OK;
}

// The remote assertion: {flags (bit 0 no reply), a, b, line, file, text}.
struct ccMsgAssertRec {
  uint32_t flags;
  int32_t a, b;
  uint32_t line;
  const char* file;
  const char* text;
};
inline void encodeAssert(CCWriter& w, uint32_t flags, int a, int b, unsigned line,
                         const char* file, const char* text)
{
  w.u32(flags);
  w.u32((uint32_t)a);
  w.u32((uint32_t)b);
  w.u32(line);
  w.name(file);
  w.name(text);
}
inline Errno decodeAssert(const void* d, uint32_t len, bool big, ccMsgAssertRec* r)
{
  if (len < CCMin::Assert)
    return E_INVAL;
  CCReader rd(d, len, big);
  r->flags = rd.u32();
  r->a = rd.i32();
  r->b = rd.i32();
  r->line = rd.u32();
  r->file = rd.name();
  r->text = r->file ? rd.name() : nullptr;
  return r->text ? E_OK : E_INVAL;
}

// The forwarded command request (the command service's InitMessage): the
// 8-byte queue header {type, command code, pid, session id}, the reply
// queue id, the program's listener address, the connection value and the
// file-system or device name at offset 32.
struct ccMsgCfgClientCmdRec {
  uint8_t commandCode;
  int32_t replyQueue;
  sockaddr_in listener;
  int32_t connValue;
  const char* name;
};
inline Errno decodeCfgClientCmd(const void* d, uint32_t len, bool big, ccMsgCfgClientCmdRec* r)
{
  if (len < CCMin::CfgClientCmd)
    return E_INVAL;
  CCReader rd(d, len, big);
  uint8_t hdr[8];
  rd.bytes(hdr, 8);
  r->commandCode = hdr[1];
  r->replyQueue = rd.i32();
  rd.bytes(&r->listener, 16);
  r->listener.sin_family = AF_INET;   // port and address stay in network order
  r->connValue = rd.i32();
  r->name = rd.name();
  return r->name ? E_OK : E_INVAL;
}

// Converts a forwarded command request in place into this node's order:
// the queue header's pid and session id, the reply queue id and the
// program's pid are swapped for a big-endian sender; the listener's family
// becomes AF_INET in host order, its port and address stay in network order.
inline void cnvInitMessage(uint8_t* p, bool big)
{
  if (big) {
    putOrdered16(p + 2, getOrdered16(p + 2, true), false);
    for (int off : {4, 8, 28})
      putOrdered32(p + off, getOrdered32(p + off, true), false);
  }
  uint16_t family = AF_INET;
  memcpy(p + 12, &family, 2);
}

// A 32-bit value reply or request (Booleans normalised).
inline Errno decodeInt32(const void* d, uint32_t len, bool big, int32_t* v)
{
  if (len < 4)
    return E_INVAL;
  CCReader rd(d, len, big);
  *v = rd.i32();
  return E_OK;
}
inline Errno decodeBoolean(const void* d, uint32_t len, uint32_t* v)
{
  if (len < 4)
    return E_INVAL;
  CCReader rd(d, len, false);
  *v = rd.boolean();
  return E_OK;
}
