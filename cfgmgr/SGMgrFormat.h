// The file-system manager's messages of RPC service 2 (types 16-30) and
// service 17 (types 5-6) that the manager sends to the mounting nodes, and
// the 64-byte takeover answer.  Bodies are in the sender's byte order and
// are read and written field by field through CCReader and CCWriter.
#pragma once

#include <cstdint>

#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/SGMgrData.h"
#include "diskaddr/DiskAddr.h"

constexpr uint32_t SGM_SERVICE_WORD = 2 * 65536 + 1;
constexpr uint32_t SGM_MEV_SERVICE_WORD = 17 * 65536 + 1;
constexpr int SGM_MSG_TYPES = 31;

enum SGMgrMsgType : int {
  sgmMsgTestOp = 0,
  sgmMsgSGMount = 1,
  sgmMsgSGUmount = 2,
  sgmMsgSGGetSpareLogFile = 3,
  sgmMsgSGReleaseSpareLogFile = 4,
  sgmMsgSGChangeLogGroup = 5,
  sgmMsgSGDissolveLogGroup = 6,
  sgmMsgSGDiskFailed = 7,
  sgmMsgSGPanicLocal = 8,
  sgmMsgSGClientCmd = 9,
  sgmMsgSGGarbageCollectAcl = 10,
  sgmMsgSGQueryMountList = 11,
  sgmMsgExpandInodes = 12,
  sgmMsgMoveMetaInode = 14,
  sgmMsgRestoreFS = 15,
  sgmMsgSGDescUpdate = 16,
  sgmMsgSGReinitAllocMap = 17,
  sgmMsgExeTMPhase = 18,
  sgmMsgRepWriteWaitNInodeFlush = 20,
  sgmMsgQuiesceOps = 21,
  sgmMsgResumeOps = 22,
  sgmMsgSyncFS = 23,
  sgmMsgMigrateLogs = 24,
  sgmMsgSGTakeoverQuery = 25,
  sgmMsgManage = 26,
  sgmMsgQuiesce = 27,
  sgmMsgDispStatus = 28,
  sgmMsgSGPanicNotify = 29,
  sgmMsgSGDescUpdateCommit = 30,
};
enum SGMevMsgType : int {
  sgmMsgReqSGMevExport = 3,
  sgmMsgIsSGMevActive = 4,
  sgmMsgMevrolaExportOnOff = 5,
  sgmMsgMevrolaActiveQuery = 6,
};

// Flags of the appointment (message 26).
constexpr uint32_t SGM_MANAGE_CREATE = 1;
constexpr uint32_t SGM_MANAGE_TAKEOVER = 2;
constexpr uint32_t SGM_MANAGE_TAKEOVER_NOW = 4;

struct TakeoverQueryReply {
  static constexpr int Size = 64;
  uint32_t mountFlags = 0;
  int32_t logGroup = -1;
  DiskAddr96 spareLogDA;           // not swapped
  LLMigrateRange llMigrRange;
  int32_t panicState = 0;
  uint32_t mevExport = 0;

  void encode(CCWriter& w) const
  {
    w.u32(mountFlags);
    w.u32(uint32_t(logGroup));
    w.bytes(&spareLogDA, sizeof spareLogDA);
    w.u32(0);
    w.u64(uint64_t(llMigrRange.inodeNum));
    w.u32(uint32_t(llMigrRange.snapId));
    w.u32(0);
    w.u64(uint64_t(llMigrRange.fromBlock));
    w.u64(uint64_t(llMigrRange.toBlock));
    w.u32(uint32_t(panicState));
    w.u32(mevExport);
  }
  // False when the body is shorter than the answer.
  bool decode(const void* data, uint32_t len, bool big)
  {
    if (len < Size)
      return false;
    CCReader r(data, len, big);
    mountFlags = r.u32();
    logGroup = r.i32();
    r.bytes(&spareLogDA, sizeof spareLogDA);
    r.u32();
    llMigrRange.inodeNum = int64_t(r.u64());
    llMigrRange.snapId = r.i32();
    r.u32();
    llMigrRange.fromBlock = int64_t(r.u64());
    llMigrRange.toBlock = int64_t(r.u64());
    panicState = r.i32();
    mevExport = r.boolean();
    return true;
  }
};
static_assert(sizeof(DiskAddr96) == 12);
