// What a cached file's metadata asks of the other parts of file metadata
// and of the metanode.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenFile;
class FileMetadata;

// Tries to make this node the file's metanode in mode (ww or xw) with the
// flags.
Errno tryToBecomeMnode(OpenFile* ofP, int mode, int flags);
// Downgrades the file's metanode token for a revoke from reqNode, keeping
// the file known to the metanode when keep is 1.
Errno mnDowngrade(OpenFile* ofP, uint32_t reqNode, int keep);
// Fetches the inode header from the file's metanode into the metadata.
Errno mnGetInode(OpenFile* ofP, FileMetadata* mdP);
// Copies the file's inode into the previous snapshot (fs/meta/SnapCopyOnWrite.cpp).
Errno copyInodeToPrevSnapshot(FileMetadata* mdP);
// The block map and space of a file's data blocks, for the block cache.
class fsDiskAddr;
class StripeGroup;
// Records in the inode that a replica missed an update (8 data, 16
// metadata); 666 when it cannot (FileMetadata::logMissingUpdate).
Errno logMissingUpdate(FileMetadata* mdP, int whichFlags, int viaWriteInode);

// Sets inode flags (memory order) in memory and on disk at once; 0 or an
// error (FileMetadata::forceInodeFlags).
Errno forceInodeFlags(FileMetadata* mdP, int whichFlags, int viaWriteInode, int wholeInodeAllowed);
// Trims the file's block tree to its end of file (FileMetadata::fixIndirects).
Errno fixIndirects(FileMetadata* mdP);
// Asks the metanode for the contents of the level-1 block ibdP of the
// file (MetanodeIndRange.cpp).
class indBlockDesc;
Errno mnGetSubIndirectBlock(FileMetadata* mdP, indBlockDesc* ibdP);
// Queues a change of a data block's address for the file's metanode.
class fsDiskAddr;
Errno pushIndirectUpdate(FileMetadata* mdP, int64_t dataBlockNum, const fsDiskAddr& newDA,
                         int options);
// The metanode's side of a flush on another node: the queued address
// updates sent, the inode sent, and a sync of the file asked for (kind 1
// a directory, 3 another file).  The inode's size goes as far as this
// node's data is on disk, unless wholeSize (a flush that writes no data,
// for another node's view of the file; a growth the metanode must know
// before the new blocks' addresses).
Errno mnUpdateSomeDataBlockDiskAddrs(FileMetadata* mdP);
Errno mnPutInode(FileMetadata* mdP, bool wholeSize);
Errno mnFileSync(FileMetadata* mdP, int flags, int kind);
// A directory split's two new addresses asked of the file's metanode on
// another node; 235 when there is none.
Errno mnSendDoubleUpdate(OpenFile* ofP, int64_t block1, const fsDiskAddr& old1,
                         const fsDiskAddr& new1, int64_t block2, const fsDiskAddr& old2,
                         const fsDiskAddr& new2);
// Repairs the file's blocks as flags say, with the inode lock held in
// lmHave; the mode held afterwards into *lmOutP (FileRepairById.cpp).
Errno fileRepairFile(FileMetadata* mdP, int flags, int lmHave, int* lmOutP);
// Data management's destroy event of a file about to be destroyed
// (dm/DmDaemonEvents.cpp); always 0, the destruction goes on.
Errno dmGenerateDestroyEvent(FileMetadata* mdP);
// Data management's attribute event of a file whose change time the daemon
// set (dm/DmDaemonEvents.cpp); always 0, the change stands.
Errno dmGenerateAttributeEvent(FileMetadata* mdP);
// Removes the file's extended attributes (fs/names/XAttrFile.cpp).
Errno KVLClearXAttrs(OpenFile* ofP);
// Stamps the inode's times (InodeAttrs' ST_ bits) as changed now
// (FileTimes.cpp).
Errno fileStampTimes(FileMetadata* mdP, int which);
// Whether storage-network clients hold the file's blocks at present; a
// lease that ran out is torn down first.  None can hold them here (no
// shared-storage client reaches a node): 0.
unsigned mevBlocksManagedOutside(OpenFile* ofP);
// Asks the file's metanode to force the inode flags (memory order); 235
// when there is no metanode.
Errno mnForceInodeFlags(OpenFile* ofP, uint32_t whichFlags);
// Shrinks the file's last block to the subblocks it uses (the caller holds
// the flush flag and the block's range; FileShrink.cpp).
class FSOperation;
Errno shrinkLastBuffer(OpenFile* ofP, FSOperation* opP);
// Refreshes the disk addresses of a granted byte range from the file's
// metanode (MetanodeIndRange.cpp).
struct ByteRange;
Errno GetSomeDataBlockDiskAddrs(FileMetadata* mdP, const ByteRange& range);
// Whether a file's inode is in the newest snapshot before the metanode
// changes it for another node: 0, 238 when not, or the check's error
// (fs/meta/SnapCopyOnWrite.cpp).
Errno verifyInodeWasCopied(FileMetadata* mdP);
