// The metanode of a cached file: the one node that writes the file's inode
// and indirect blocks, and what the other nodes that use the file send it.
// The metanode token and its address (MetanodeToken.cpp), the service and
// its senders (MetanodeRpc.cpp), the inode exchange (MetanodeInode.cpp),
// the disk-address updates (MetanodeDiskAddr.cpp) and the change of role
// (MetanodeRole.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/MetanodeMsg.h"
#include "lockmgr/ByteRange.h"

class OpenFile;
class FileMetadata;
class StripeGroup;
class CacheObj;
class LkObj;

// --- The metanode token's address

// The recorded metanode while its node's failure-plus-panic count is the
// one recorded with it; -1 otherwise (and for -1, -3 and this node).
int32_t MnodeAddr(const OpenFile* ofP);
// Records a new metanode address; the object mutex is held (the recorder
// drops it around MetaNodeFailed when the old metanode is gone).
void updateMnodeAddrMutexHeld(OpenFile* ofP, int32_t newAddr);
void updateMnodeAddr(OpenFile* ofP, int32_t newAddr);
// The refused flag of the token (set when an attempt left this node
// without the role; cleared by any answer of the metanode but 235).
void mnClearRefused(OpenFile* ofP);

// The metanode token's revoke callback: a live metanode keeps its role
// against a ww request; an xw request ends it and records the requester.
Errno mnodeTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t reqNode, int reqFlags,
                       void* revokeP, unsigned argLen, int* newModeP, int* relinquishP);
void registerMnodeTokenRevoke();

// --- Sending

// How a request leaves this node: the RPC layer, replaceable in tests that
// route it to a metanode in the same process.  The reply's data is the
// caller's to free with vrcFreeReplyData.
typedef Errno (*MnSendFn)(int32_t dest, int msgType, const ByteWriter& body, VrcReply* reply);
extern MnSendFn mnSend;
// The sender's rules: no message to -1, -3 or this node (235); a failed
// node or a panicked metanode gives 235; other errors as they are.
Errno mnSendTo(int32_t dest, int msgType, const ByteWriter& body, VrcReply* reply);

// --- The service on the metanode

// Registers service 7; 0 or the registration's error.
Errno MNodeInit();
// The handlers' lookup: the file system by the key's id, the cached file,
// and this node as its metanode (completing the role when it was only
// becoming it); 235 when any of it fails.  *ofPP stays locked and its file
// system in use until mnUnlockMnode.
Errno lockMnodeByKey(OpenFile** ofPP, const FileKey& key);
void unlockMnode(OpenFile* ofP);

// --- The inode exchange (the metanode side of messages 0, 1, 6 and 7)

// Fills the reply of a get inode from the metanode's cached file.
Errno mhGetInode(FileMetadata* mdP, AuxGetInodeData* auxP, uint8_t image[INODE_IMAGE_LEN]);
// Before the metanode changes an inode for another node: a file older than
// the newest snapshot must have its inode copied there (the check's error,
// 0 when nothing is to check).
Errno mhCheckCopiedToSnapshot(FileMetadata* mdP);
// Merges a non-metanode's inode image; its size counts only when it is
// not smaller than the metanode's.
Errno mhPutInode(FileMetadata* mdP, int32_t requester, const uint8_t image[INODE_IMAGE_LEN],
                 AuxPutInodeData* replyP);
// A non-metanode's fetch of the inode from the metanode: the image and the
// reply's data, and the change count when the request left; the data is
// applied once the image is in the cache (the versions only when the role
// did not change hands meanwhile).
struct FetchedInode {
  uint8_t image[INODE_IMAGE_LEN];
  AuxGetInodeData aux;
  uint32_t changes = 0;
};
Errno mnFetchInode(OpenFile* ofP, FileMetadata* mdP, FetchedInode* fP);
void mnApplyFetched(FileMetadata* mdP, const FetchedInode& f);
// Merges a fetched image into a non-metanode's cached inode.
void mnUpdateInode(FileMetadata* mdP, const uint8_t image[INODE_IMAGE_LEN]);
Errno mhGetMtime(FileMetadata* mdP, MtimeAttrs* m);
// The kernel's attribute refresh on a non-metanode: 223 when this node is
// the metanode and its attributes are current.
Errno mnGetAttrSub(OpenFile* ofP);

// --- Disk-address updates (messages 3, 4 and 9)

// How far a size this node sends its metanode may reach: to the first
// block of its own from onDiskBelow on whose data is not on disk
// (INT64_MAX: all its data is on disk); the blocks below onDiskBelow the
// caller wrote after it read the size.  Were this node to fail, the
// metanode would keep a larger size over zeros where that data was to be;
// the flush that writes the rest sends the rest.
int64_t mnSizeOnDiskBound(FileMetadata* mdP, int64_t onDiskBelow);

// Forces the file system's log up to lsn (0: nothing to force), so that
// what a file allocated is durable before its addresses or its range leave
// this node.
Errno mnForceLog(StripeGroup* sg, int64_t lsn);

// Sends the queued updates as flags say (4 any pending, 16 also sent and
// not durable in range, with a flush there, 32 always and a flush).
Errno mnUpdateDataBlockDiskAddrs(FileMetadata* mdP, const ByteRange& range, int flags);
Errno mhUpdateDataBlockDiskAddrs(FileMetadata* mdP, int32_t requester, const UpdateDBDA& req,
                                 std::vector<IndirectUpdate>& updates);
Errno mhFileSync(FileMetadata* mdP, FileSyncReply* replyP);
Errno mhDoubleUpdateDiskAddr(OpenFile* ofP, const DoubleUpdParms& d);

// The chain of a non-metanode: dirty entries copied out in chain order;
// all dirty entries marked sent at the metanode's version; sent entries
// set back to dirty, or taken as synced; counts of what a send must carry.
// The chain mutex is held.
struct ChainCounts {
  int dirty = 0, dirtyInRange = 0, notDurable = 0, notDurableInRange = 0;
};
ChainCounts chainScan(FileMetadata* mdP, int64_t firstBlock, int64_t lastBlock);
// For each of a sequence of updates (their blocks in order), whether no
// later one names its block: an earlier address of a block is one that
// its node has replaced since, and is not entered.
std::vector<bool> lastOfItsBlock(const std::vector<int64_t>& blocks);
// A larger size and addresses taken together as the metanode (a peer's
// message, or this node's own queue at the change of role): the addresses
// up to the file's last block go in first, enter(lastBlock, false), so
// that a fragment that block had is replaced while it is still the last;
// then the size; then the addresses past it, enter(lastBlock, true).  The
// size taken first would leave the block's fragment count standing and
// count the fragment as a full block when its widened address replaced it.
Errno enterAroundSize(FileMetadata* mdP, int64_t size,
                      const std::function<Errno(int64_t lastBlock, bool pastIt)>& enter);
void chainCopyDirty(FileMetadata* mdP, std::vector<IndirectUpdate>* out);
void chainMarkSent(FileMetadata* mdP, uint64_t version);
void chainSentToDirty(FileMetadata* mdP);
void chainSentToSynced(FileMetadata* mdP);

// --- The change of role

Errno MetaNodeBegin(FileMetadata* mdP, int flags);
Errno MetaNodeFailed(FileMetadata* mdP);
// After the recorded metanode of a file failed or panicked: a reader keeps
// of its size only what is known to be on disk and fetches it again before
// its next read or attribute read.  Object mutex held.
void forgetFailedMetanodeSize(OpenFile* of);
// Every cached file of sg whose recorded metanode failed or panicked gives
// that address up now (MetaNodeFailed, then the above), and the kernel's
// attributes of the file go.
void mnNodeFailureOrPanic(StripeGroup* sg);
// The inode token's change-token callback: the token through the lock
// layer's default, then the inode this node needs for the new mode (the
// role of metanode for xw, else a fetch from the metanode when the cached
// state does not cover the mode).  The object mutex is held on entry and
// on return.
Errno inodeChangeToken(CacheObj* cP, LkObj* loP, int newMode, int Tflags, int* gotP);
// Its second half, with the token in hand in mode: the object mode
// becomes mode (or *gotP gets it) once the inode it needs is here.
Errno inodeForMode(OpenFile* of, LkObj* loP, int mode, int* gotP);
void registerInodeChangeToken();

// Whether the sender of a message writes its bodies most significant first.
bool mnSenderBig(const RpcContext* ctx);

// The file system a message names by its id, in use: 235 when it is not
// here or not mounted, 666 when it has panicked.  With openSuffices a file
// system open here but not mounted (the manager's, a command's) is used
// too: its files may have this node as their metanode.
Errno mnUseFileSystem(const uint8_t fsId[8], StripeGroup** sgPP, bool openSuffices = false);

// --- Indirect-block ranges (message 2)

class indBlockDesc;
// The metanode's side: the leaf block that holds the range, locked, the
// range's end cut to the inode's pointers for the inode's own block; 34
// past the file, 238 beyond the tree, 22 for a range outside one block.
Errno mhGetSubIndirectBlock(FileMetadata* mdP, SubIndirectBlock& sub, indBlockDesc** ibdPP,
                            long long* fileSizeP, int* subblocksP);
// A node that is not the metanode fetches one range of a cached leaf block
// (none cached: nothing to do); a whole block is only invalidated.  The
// inode lock is held.
Errno mnGetSubIndirectBlock(FileMetadata* mdP, SubIndirectBlock& sub);
// Puts this node's addresses not yet sent to the metanode over a fetched
// block; olderr the fetch's answer (238 and 34 become 0 once one applies).
Errno ApplyLocalUnsentUpdates(FileMetadata* mdP, indBlockDesc* ibdP, const SubIndirectBlock& sub,
                              Errno olderr);
