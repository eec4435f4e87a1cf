// What opening, closing and the per-mount object ask of the parts of the
// file layer outside this directory: the allocation maps and the
// allocation manager, the operation context's check of
// the file system and the closing of open instances.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class LogFile;
class LLOpenFile;
class BaseAllocMap;
class SGInodeMap;
class AllocMgrServer;
class AclDataFile;
class OpenInstance;

// Why a deallocation queue is flushed: the fake sync and the close.
constexpr int ALLOC_FLUSH_FAKE_SYNC = 274;
constexpr int ALLOC_FLUSH_CLOSE = 546;
constexpr int ALLOC_FLUSH_SYNC = 4626;

// The block and inode allocation maps over the log and the inode file
// (FsOpenMaps.cpp).
Errno sgAllocMapCreate(StripeGroup* sg, LogFile* lfP, LLOpenFile* inodeFileP, BaseAllocMap** mapPP);
Errno sgInodeMapCreate(StripeGroup* sg, LogFile* lfP, LLOpenFile* inodeFileP,
                       BaseAllocMap* blockMapP, SGInodeMap** mapPP);
// The allocation messages of a running check (cfgmgr/AllocMsgQueues.cpp;
// without it, fs/AllocMsgDefaults.cpp: none): set up at the open, and what
// is queued for node sent before a segment of its regions is written.
Errno sgInitAllocMsgs(StripeGroup* sg);
Errno sgFlushAllocMsgs(StripeGroup* sg, int32_t node);
// The map's own file (inode 1 or 2).
LLOpenFile* sgAllocMapFile(BaseAllocMap* mapP);
LLOpenFile* sgInodeMapFile(SGInodeMap* mapP);
// The maps take this log for their updates (FsOpenMaps.cpp).
void sgAllocMapsUseLog(BaseAllocMap* blockMapP, SGInodeMap* inodeMapP, LogFile* lfP);
// The deallocation queue's flush (FsDeallocFlush.cpp), with the flush options
// of the caller.
Errno sgAllocMapFlushDeallocQueue(BaseAllocMap* mapP, int why);
// Drains the queue soon on a thread of its own, so that a file's freed
// space comes back at once without its remover waiting for the log.
void sgAllocMapKickDeallocQueue(BaseAllocMap* mapP);
// Flushes; relinquishes every region; whether all is written.
Errno sgAllocMapFlush(BaseAllocMap* mapP);
Errno sgInodeMapFlush(SGInodeMap* mapP);
void sgAllocMapsRelinquishAll(BaseAllocMap* blockMapP, SGInodeMap* inodeMapP);
bool sgAllocMapsClean(BaseAllocMap* blockMapP, SGInodeMap* inodeMapP);
void sgAllocMapDelete(BaseAllocMap* mapP);
void sgInodeMapDelete(SGInodeMap* mapP);
// The allocation manager's free-space view from the registration
// (fs/alloc/AllocMgrTables.cpp).
void almSetServerFreeInfoPerDisk(AllocMgrServer* almsvP, int64_t total0, int64_t total1, int count,
                                 const int64_t* perDisk);
// The manager's tables freed at a close (none when there is no manager
// object), and the object's end.
void almFreeServerState(AllocMgrServer* almsvP);
void allocMgrDestroy(AllocMgrServer* almsvP);
// Closes an open instance of a file being closed (OpenInstance::closeInst).
Errno closeInst(OpenInstance* oiP, int flags);
// The quota client and manager of the file system: ended, and whether
// both have.
void quotaEndFS(StripeGroup* sg);
bool quotaEnded(StripeGroup* sg);
bool sgIsActiveQuotaFile(StripeGroup* sg, int64_t inodeNum, int snapId);
// A new inode charged to its owner's and group's inode quota, and the
// charge credited back with a freed inode.
Errno sgAllocInodeQuota(StripeGroup* sg, int inodeNum, uint32_t uid, uint32_t gid);
void sgFreeInodeQuota(StripeGroup* sg, int inodeNum, uint32_t uid, uint32_t gid);
// The quota client's and the quota manager's sync of their files.
Errno quotaSyncClient(StripeGroup* sg);
Errno quotaSyncMgr(StripeGroup* sg);
// The key that names a file to the other nodes' open-file service
// (fs/cache/OpenFileService.cpp).
class OpenFile;
constexpr int FILE_KEY_BYTES = 24;
void fileKeyOf(OpenFile* ofP, uint8_t key[FILE_KEY_BYTES]);

// What opening asks of the file-system manager, defined by the manager's
// side (cfgmgr/SGMountRegister.cpp, cfgmgr/SGMountNeeds.cpp).
// The registration gives back whether a free-space summary came, its two
// totals, its count and the per-disk table (room for perDiskRoom entries).
struct SGMountFreeInfo {
  unsigned haveSummary;
  int64_t total[2];
  int32_t count;
  int64_t* perDiskP;
  int perDiskRoom;
};
// The registration of this node's open with the manager
// (StripeGroup::SGMount).
Errno sgMountRegister(StripeGroup* sg, unsigned readOnly, int why, unsigned wantLog,
                      unsigned isMount, SGMountFreeInfo* infoP, int cmdSock);
// Whether an open that is not a mount must still register: the stripe
// group lacks its descriptor, a log is wanted and this node has no log
// slot, or the manager's record is unknown outside single-node mode.
bool sgMountNeeded(StripeGroup* sg, unsigned wantLog);
// This node's log slot in the file system; -1 while none is assigned.
int sgMyLogSlot(StripeGroup* sg);
// Grows the inode file while free inodes run short: the inode allocation
// map's expansion (fs/alloc/InodeMapExpand.cpp) with wait a, forceMin b
// and minInode c.
Errno sgInodeMapExpand(SGInodeMap* mapP, int64_t a, int64_t b, int c);
