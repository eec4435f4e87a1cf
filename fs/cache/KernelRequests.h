// The daemon's side of the file layer's kernel requests: the registration
// of their handlers with the mailbox layer, the checks every handler makes
// of its parameter block, and the operations of other parts of the file
// layer that the handlers call.
#pragma once

#include <cstdint>

#include "cfgmgr/PendingVfsMount.h"
#include "classes/basic/Errno.h"
#include "fs/names/Create.h"
#include "fs/names/FileClear.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FsMount.h"
#include "fs/meta/Inode.h"
#include "fs/cache/KernelRequestParms.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/LkObj.h"

class StripeGroup;
class OpenFile;
class OpenInstance;
class Buffer;
class FSOperation;
class KernelMailbox;
struct VrcReply;

// --- The registrations

// One row of the registration table.
struct KernelRequestEntry {
  MailboxMsgType type;
  void (*handler)(KernelMailbox* mbP);
  int partSize;                // the block's size as peers count it (44-byte header)
  int bodySize;                // our block after the header
  MailboxAllocType allocClass;
  int threadName;
  MailboxMsgDisposition disposition;
  int readyTest;               // READY_NONE, READY_ONE or READY_NONZERO
};
// Results of the handlers.
constexpr Errno E_DAEMON_NOT_READY = 116;   // the daemon is not (or no longer) ready
constexpr Errno E_FS_CLOSED = 208;          // the file system was closed under the request
constexpr int READY_NONE = 0, READY_ONE = 1, READY_NONZERO = 2;
constexpr int MB_PART_HEADER = 44;

const KernelRequestEntry* kernelRequestTable(int* countP);

// --- What the handlers share

// Whether the segment's ready word passes a registration's test.
bool kernelRequestReady(int readyTest);
// A request that fails its ready test answers 116 in *resultP.
bool requestRefused(int readyTest, Errno* resultP);
// 0 when the name holds its terminator within its array and is not empty,
// else 22.
Errno checkBlockName(const char* name, int bytes);
// 22 for a missing credential, or an inline one whose group count runs
// past the inline area; else 0.
Errno checkBlockCred(const MBCredArea& cred);
// A request naming one entry that passes its ready test and its name and
// credential checks; else false, with the answer in *resultP.
bool nameRequestAccepted(int readyTest, const char* name, const MBCredArea& cred,
                         Errno* resultP);
void setThreadQuotaFlags(uint32_t flags);
// The kernel operation's context of the request being served (0 none).
uint32_t threadContext();
constexpr uint32_t CTX_DATA_MANAGEMENT_ABOVE = 3;   // contexts above: data-management callers
constexpr uint32_t QUOTA_FLAGS_FIXED = 3;

// --- The name operations (open, create, close, clear and the restore
// creations are in Create.h, FileOpenClose.h and FileClear.h; these are
// built in Link.cpp, NewName.cpp, Remove.cpp and Rename.cpp)

Errno KVLLinkFile(StripeGroup* sgP, FileUID dirFileId, char* name, FileUID fileId,
                  ext_cred_t* credP, OpenFile** ofPP, int flags);
Errno KVLMkdir(StripeGroup* sgP, FileUID dirFileId, char* name, int fileStatus, unsigned int mode,
               unsigned int umask, void* devData, FileUID* newFileIdP, OpenFile** ofPP,
               ext_cred_t* credP, int flags);
Errno KVLSymlink(StripeGroup* sgP, FileUID dirFileId, const char* name, char* linkText,
                 FileUID* newFileIdP, OpenFile** ofPP, ext_cred_t* credP, int flags);
Errno KVLRmdir(StripeGroup* sgP, FileUID parentFileId, char* name, int* dirInodeP,
               ext_cred_t* credP, unsigned int invalidateFlag);
Errno KVLRename(StripeGroup* sgP, FileUID srcDirFileId, char* srcName, int srcInodeNum,
                FileUID dstDirFileId, char* dstName, int dstInodeNum,
                LkObj::LockModeEnum smbMode, ext_cred_t* credP);
Errno KVLRemove(StripeGroup* sgP, FileUID dirFileId, const char* name, int removeKind,
                FileUID* fileIdP, LkObj::LockModeEnum smbMode, unsigned int noOplockCheck,
                ext_cred_t* credP);

// --- Ranges, attributes, ACLs, ownership, quota and snapshots

Errno KVLChown(StripeGroup* sgP, uint32_t gen, OpenFile* ofP, int flags, uint32_t newUid,
               uint32_t newGid, ext_cred_t* credP);
Errno KVLPutACL(StripeGroup* sgP, uint32_t gen, OpenFile* ofP, void* aclP);
Errno KVLSetXAttr(StripeGroup* sgP, OpenFile* ofP, int bits, int n, uint8_t* appIds,
                  void* attrs, int dmFlags, unsigned int forceLog);
Errno KVLGetSnapDirMinSnapId(StripeGroup* sgP, FileUID dir, int* minSnapIdP);
Errno KVLCopyDataOnWrite(StripeGroup* sgP, FileUID fileId, int flags, long long start,
                         long long second);
Errno KVLIReadX(StripeGroup* sgP, FileUID fileId, int prevSnapId, long long startOffset,
                long long* offsetP, void* deltaBuf, int deltaSize, int* nDeltasP);
// The restore request of a file system (the restore-control record).
Errno restoreFS(StripeGroup* sgP, zelt_rcontrol* rcP);
// Drops the file's cached blocks for the kernel.
Errno tossBuffers(OpenFile* ofP);

// --- Metanode and data shipping (subsystem 12)

Errno KVLAcquireBRT(OpenFile* ofP, const ByteRange& required, const ByteRange& desired,
                    BRLock::BRLockMode mode);
Errno KVLRelinquishBRT(OpenFile* ofP, const ByteRange& range, BRLock::BRLockMode mode,
                       int flags);
Errno KVLExpandLastBlock(OpenInstance* oiP, long long blockToExpand);
// The metanode's attributes of the file brought to this node.
Errno mnGetAttrSub(OpenFile* ofP);

class MNodeMgr {
 public:
  // A snapshot's file has a metanode token of its own (snapId).
  static Errno queryMNodeAddr(StripeGroup* sgP, int inodeNum, int32_t* addrP, int snapId = 0);
  static Errno sendDSMNMsg(int32_t* nodeP, unsigned svcVersion, unsigned short msgType,
                           VrcReply* replyP, int len1, const void* data1, int len2,
                           const void* data2);
  static Errno sendSimpleDSMNMsg(int32_t* nodeP, unsigned svcVersion, unsigned short msgType,
                                 VrcReply* replyP, int len1, const void* data1, int len2,
                                 const void* data2);
  // The metanode's handlers of the forwarded file operations and of the
  // indirect-block ranges (messages 2, 8, 10-12 and 14-17).
  static Errno mhGetSubIndirectBlock(struct RpcContext* ctx, void* data);
  static Errno mhRepairFile(struct RpcContext* ctx, void* data);
  static Errno mhFTruncFile(struct RpcContext* ctx, void* data);
  static Errno mhFClearFile(struct RpcContext* ctx, void* data);
  static Errno mhRemoveFile(struct RpcContext* ctx, void* data);
  static Errno mhMevMNActiveMap(struct RpcContext* ctx, void* data);
  static Errno mhMevMNUnlockMap(struct RpcContext* ctx, void* data);
  static Errno mhMevMNSetFileSizes(struct RpcContext* ctx, void* data);
  static Errno mhMevRepairFile(struct RpcContext* ctx, void* data);
  // Asks the metanode at node to repair the file's replicas with the
  // options; *resultP the repair's result flag.  235 for no metanode.
  static Errno RepairFile(int32_t node, int options, unsigned* resultP, const ObjKey& key,
                          GenNum gen);
  // Asks the metanode at node for a range of a leaf indirect block and
  // fills the range of the local block localP with it (34: the block
  // becomes an empty one); the metanode's size, last subblocks, flush
  // version and synched size come back.
  static Errno GetSubIndirectBlock(int32_t node, const ObjKey& key, OpenFile* ofP,
                                   struct SubIndirectBlock& sub, char* localP,
                                   long long* fileSizeP, int* subblocksP,
                                   uint64_t* flushVersionP, uint64_t* synchedSizeP);
  // The storage-network requests' sender: one part, as sendDSMNMsg.
  static Errno sendMevMNMsg(int32_t* nodeP, unsigned svcVersion, unsigned short msgType,
                            VrcReply* replyP, int len1, const void* data1);
  // Asks the metanode at node to repair a storage-network client's file.
  static Errno mevRepairFile(int32_t node, const ObjKey& key, GenNum gen, short options,
                             struct repairMevFileAns& answer);
};

// --- Mounting (fs/cache/FsMount.h, cfgmgr/PendingVfsMount.h)

// Fails the next mount requests with 10 once armed ("MBMountFail").
class TriggerPoint;
extern TriggerPoint MBMountFailTP;

// --- The inode scans of the kernel

// (fs/cache/InodeScan.h)
class InodeScanInstance;

// --- Handlers (also run by the tests)

void HandleMBOpenFile(KernelMailbox* mbP);
void HandleMBInodeDelete(KernelMailbox* mbP);
void HandleMBGetInodeBlock(KernelMailbox* mbP);
void HandleMBFreeInodeBlock(KernelMailbox* mbP);
void HandleMBCloseFile(KernelMailbox* mbP);
void HandleMBCreateFile(KernelMailbox* mbP);
void HandleMBCreateMix(KernelMailbox* mbP);
void HandleMBNoOp(KernelMailbox* mbP);
void HandleMBLinkFile(KernelMailbox* mbP);
void HandleMBMkdir(KernelMailbox* mbP);
void HandleMBRmdir(KernelMailbox* mbP);
void HandleMBRename(KernelMailbox* mbP);
void HandleMBRemoveFile(KernelMailbox* mbP);
void HandleMBFClearFile(KernelMailbox* mbP);
void HandleMBFPreAlloc(KernelMailbox* mbP);
void HandleMBFSyncFile(KernelMailbox* mbP);
void HandleMBFTruncFile(KernelMailbox* mbP);
void HandleMBSymlink(KernelMailbox* mbP);
void HandleMBSetBuffgFile(KernelMailbox* mbP);
void HandleMBSetVRfattrFile(KernelMailbox* mbP);
void HandleMBChown(KernelMailbox* mbP);
void HandleMBSync(KernelMailbox* mbP);
void HandleMBSyncOne(KernelMailbox* mbP);
void HandleMBMount(KernelMailbox* mbP);
void HandleMBUnmount(KernelMailbox* mbP);
void HandleMBByteRange(KernelMailbox* mbP);
void HandleMBAcquireBRT(KernelMailbox* mbP);
void HandleMBRelinquishBRT(KernelMailbox* mbP);
void HandleMBExpandLastBlock(KernelMailbox* mbP);
void HandleMBRemoteRetry(KernelMailbox* mbP);
void HandleMBNull(KernelMailbox* mbP);
void HandleMBPutACL(KernelMailbox* mbP);
void HandleMBupdateMtime(KernelMailbox* mbP);
void HandleMBSetXAttr(KernelMailbox* mbP);
void HandleMBIsFileMapped(KernelMailbox* mbP);
void HandleMBDaemonToDie(KernelMailbox* mbP);
void HandleMBReduceStorageUse(KernelMailbox* mbP);
void HandleMBDio(KernelMailbox* mbP);
void HandleMBTossBuffers(KernelMailbox* mbP);
void HandleMBGetSnapDirMinSnapId(KernelMailbox* mbP);
void HandleMBMalloc(KernelMailbox* mbP);
void HandleMBCopyDataOnWrite(KernelMailbox* mbP);
void HandleMBIReadX(KernelMailbox* mbP);
void HandleMBRetrieveDiskAddr(KernelMailbox* mbP);
