// What a cached file's metadata asks of the parts of file metadata and of
// the metanode that are not built yet.  Interim (weak) until then: each says
// what it answers now.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenFile;
class FileMetadata;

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
