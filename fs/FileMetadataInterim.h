// What a cached file's metadata asks of the parts of file metadata and of
// the metanode that are not built yet.  Interim (weak) until then: each says
// what it answers now.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenFile;
class FileMetadata;
struct vrfattrReasonCodeInfo;

// Registers the file-metadata log records (30-36, 39-41, 43) with their redo
// routines.  Interim: nothing is registered.
void registerFileLogRecords();
// Tries to make this node the file's metanode in mode (ww or xw) with the
// flags.  Interim: 0, nothing changes.
Errno tryToBecomeMnode(OpenFile* ofP, int mode, int flags);
// Fetches the inode header from the file's metanode into the metadata.
// Interim: 109 (the metanode service is not built).
Errno mnGetInode(OpenFile* ofP, FileMetadata* mdP);
// Copies the active file's inode into the previous snapshot.  Interim: 0.
Errno copyInodeToPrevSnapshot(FileMetadata* mdP);
// Grows the file's tree so that it addresses block lastBlock.  Interim:
// 109 (the tree's growth under logged updates is not built).
Errno intendModifyIndirect(FileMetadata* mdP, int64_t lastBlock);
// Declared with the class: FileMetadata::writeIndirect, the write of a
// dirty indirect block (interim: 109, so that a dirty block is kept), and
// FileMetadata::flushFile, the flush of a range of the file (interim: 0;
// without block descriptors only the inode can be dirty, and the callers
// write it themselves).

// The block map and space of a file's data blocks, for the block cache.
class fsDiskAddr;
class StripeGroup;
// Allocates nSubblocks for block blockNum of the file.  Interim: 109.
Errno allocDataBlock(FileMetadata* mdP, int64_t blockNum, int nSubblocks, fsDiskAddr* daP);
// Changes the block map entry of the block from *oldP (none: unchecked)
// to newDA.  Interim: 109.
Errno updateDataBlockDiskAddr(FileMetadata* mdP, int64_t blockNum, const fsDiskAddr* oldP,
                              const fsDiskAddr& newDA, int options);
// Frees an address once the log has passed lsn (-1: the deferred queue).
// Interim: 0, nothing is freed.
Errno deallocDiskAddr(FileMetadata* mdP, const fsDiskAddr& da, int64_t lsn, int flags);
// Records in the inode that a replica missed an update (8 data, 16
// metadata); 666 when it cannot (FileMetadata::logMissingUpdate).
Errno logMissingUpdate(FileMetadata* mdP, int whichFlags, int viaWriteInode);
// The repair plan of one block for the file-repair scan: the address the
// block must end with, the replicas that must get the data, spare space
// allocated for it and the replicas to free afterwards.  Interim: 109.
Errno PrepareRepair(StripeGroup* sgP, int repairFlags, int kind, const fsDiskAddr& cur,
                    int replication, int placement, fsDiskAddr* targetP,
                    fsDiskAddr* newReplicasP, fsDiskAddr* spareP, fsDiskAddr* oldReplicasP);
// Whether the plan's error ends the block's repair.  Interim: any error.
bool IsFatalRepairError(int repairFlags, Errno err);
// Records the file's allocations held in memory only (blocks assigned and
// not yet in the block map) in the online check's map.  Interim: 0,
// nothing recorded.
Errno openFileRecordIncoreAllocations(OpenFile* ofP);
// Sets the file's data and metadata replication factors (the four values
// of the request) and fills the reason record.  Interim: 109.
Errno fileChangeReplicationFactors(FileMetadata* mdP, int a, int b, int c, int d,
                                   vrfattrReasonCodeInfo* reasonsP);
// Repairs the file's blocks as flags say, with the inode lock held in
// lmHave; the mode held afterwards into *lmOutP.  Interim: 109.
Errno fileRepairFile(FileMetadata* mdP, int flags, int lmHave, int* lmOutP);
// Removes the file's extended attributes (the namespace operations').
// Interim: 0, the file has none.
Errno KVLClearXAttrs(OpenFile* ofP);
// Stamps the inode's times (InodeAttrs' ST_ bits) as changed now.
// Interim: nothing.
Errno fileStampTimes(FileMetadata* mdP, int which);
// Whether storage-network clients hold the file's blocks at present; a
// lease that ran out is torn down first.  Interim: no clients.
unsigned mevBlocksManagedOutside(OpenFile* ofP);
// Asks the file's metanode to force the inode flags (memory order); 235
// when there is no metanode.  Interim: 109, no metanode service yet.
Errno mnForceInodeFlags(OpenFile* ofP, uint32_t whichFlags);
