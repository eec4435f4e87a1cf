// What the stripe-group layer asks of the file layer when a file system's
// last use ends and when its disks change.  Interim until the file layer is
// built: each says below what it answers now.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;
class FileSystem;
class SharedHashTab;

// The two halves of closing the file system for file access.  Interim: 0.
Errno KVLCloseFSPrepare(StripeGroup* sg);
Errno KVLCloseFSFinish(StripeGroup* sg);
// Resets the allocation-manager server of an open file system.  Interim: 0.
Errno resetAllocMgrServer(FileSystem* fsP);
// The file system's files-to-cache percentage, -1 when it holds none.  Interim: -1.
int fsFilesToCachePct(FileSystem* fsP);
// The reserved metadata file inodeNum (0 inode file, 1 block allocation map,
// 2 inode allocation map) of an open file system.  Interim: none.
class LLOpenFile;
LLOpenFile* fsReservedFile(FileSystem* fsP, int inodeNum);
