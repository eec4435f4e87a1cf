// Service 14, data management between daemons: its message numbers and the
// reader and writer of its fields (every field in the sender's byte order,
// a disk id as its bytes, a token as two 64-bit halves, a handle as its
// file-system id, 64-bit inode and 32-bit generation with its padding).
#pragma once

#include "cfgmgr/CCMsgFormat.h"
#include "dm/DmFormat.h"

constexpr int DM_SERVICE = 14;
constexpr uint32_t DM_SERVICE_WORD = 14 * 65536 + 1;
enum DmMsgType {
  ccMsgDmCreateSession = 0, ccMsgDmDestroySession = 1, ccMsgDmSetDisp = 2,
  ccMsgDmSetMountDisp = 3, sgmMsgDmSetDisp = 4, mountMsgDmSetDisp = 5,
  sgmMsgDmSetSGEventlist = 6, ccMsgDmGetAllDisp = 7, ccMsgDmGetAllSessions = 8,
  dmMsgDmRespondEvent = 9, ccMsgDmGetSessByFlag = 10, dmMsgPostEvent = 11,
  sgmMsgDmSetAttrname = 12, mountMsgDmSetAttrname = 13, ccMsgDmSetOrGetEventlist = 14,
  ccMsgDmSetReturnOnDestroy = 15, dmMsgRecoverEvents = 16, dmMsgAbortRecovery = 17,
  dmMsgBcastMountDisp = 18, ccMsgDmGetMountinfo = 19, sgmMsgDmGetMountinfo = 20,
  dmMsgGetAccessRights = 21, dmMsgDataShip = 22, dmMsgUpdateAccessRight = 23,
  dmMsgCheckFileOpen = 24, DM_MSG_COUNT = 25
};

class DmReader : public CCReader {
 public:
  DmReader(const void* d, uint32_t len, bool big) : CCReader(d, len, big) {}
  dm_scalar128 token()
  {
    dm_scalar128 t;
    t.high = u64();
    t.low = u64();
    return t;
  }
  dmFileHandle handle()
  {
    dmFileHandle h{};
    h.fsid = uid();
    h.inode = u64();
    h.gen = u32();
    h.pad = u32();
    return h;
  }
  dmSessionLocatorAndInfo locInfo()
  {
    dmSessionLocatorAndInfo l{};
    l.sid = u64();
    l.node = i32();
    bytes(l.partialInfo, 12);
    l.cleanupTicks = i32();
    skip(12);
    return l;
  }
};

class DmWriter : public CCWriter {
 public:
  void token(const dm_scalar128& t)
  {
    u64(t.high);
    u64(t.low);
  }
  void handle(const dmFileHandle& h)
  {
    uid(h.fsid);
    u64(h.inode);
    u32(h.gen);
    u32(0);
  }
  void locInfo(const dmSessionLocatorAndInfo& l)
  {
    u64(l.sid);
    u32((uint32_t)l.node);
    bytes(l.partialInfo, 12);
    u32((uint32_t)l.cleanupTicks);
    static const char zero[12] = {};
    bytes(zero, 12);
  }
};

// Sends a message to every other node and to this one, and waits; the
// replies are not examined.
void dmSendToAllNodes(int type, const DmWriter& w);
