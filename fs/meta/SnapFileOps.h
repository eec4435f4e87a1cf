// The per-file operations of a snapshot being deleted: what it owns of an
// inode is handed down to the next older snapshot, a whole block of its
// inode file where that is enough, else file by file.
#pragma once

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"

class StripeGroup;
class LLOpenFile;

// The block of the inode file cannot be handed down whole: push its files.
constexpr Errno E_FILE_MUST_BE_COPIED = 310;

// Hands what snapshot fileId.snapId owns of the inode down to prevSnapId;
// 0 when either inode file cannot be had.
Errno KVLPushSnapshotFile(StripeGroup* sgP, FileUID fileId, int prevSnapId);
// For the inode-file block holding inodeNum: 0 handed down (or nothing to
// do), 310, or an error.  prevFileP null: no older snapshot.
Errno KVLDeleteSnapshotBlock(int inodeNum, LLOpenFile* snapFileP, LLOpenFile* prevFileP);
// Pushes one file of a snapshot being deleted down to prevSnapId (-1
// none) and destroys it.
Errno KVLDeleteSnapshotFile(StripeGroup* sgP, FileUID fileId, int prevSnapId);
// Adds the bytes a snapshot's user file owns itself to both totals
// (SnapCount.cpp); other files add nothing.
Errno KVLCountSnapshotFile(StripeGroup* sgP, FileUID fileId, long long* dataBytesP,
                           long long* metaBytesP);
// Brings the active file system's inode back to snapshot snapFileId.snapId's
// version (SnapRestore.cpp): re-created from the snapshot's attributes and
// its blocks copied back, or only its access time when it did not change.
Errno KVLRestoreSnapshotFile(StripeGroup* sgP, FileUID snapFileId);
