// What the stripe-group layer asks of the file layer when a file system's
// last use ends, when its disks change and when it opens snapshot inode
// files.
//
// The file layer registers with the stripe group, in fsRegisterSGHooks, the
// two steps of a last use's close and its part of another node's failure
// (data shipping, then the metanodes), which runs after the manager's
// handler of that kind; it takes no hook from the layers above it.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;
class FileSystem;
class SharedHashTab;
class LLOpenFile;
class BaseAllocMap;

// The two halves of closing the file system for file access (FsOpen.cpp).
Errno KVLCloseFSPrepare(StripeGroup* sg);
Errno KVLCloseFSFinish(StripeGroup* sg);
// Registers them as the first two steps of a file system's teardown after
// its last use, and the data shipping's and the metanodes' part of another
// node's failure or panic.
void fsRegisterSGHooks();
// Resets the allocation-manager server of an open file system, its tables
// to be refreshed before their next use.
Errno resetAllocMgrServer(FileSystem* fsP);
// The file-cache share its token server last gave the file system, -1
// when it has no token domain (FileSystem.cpp).
int fsFilesToCachePct(FileSystem* fsP);
// The per-mount object's block allocation map; null while the file system
// is not open for file access (FileSystem.cpp).
BaseAllocMap* fsBlockAllocMapP(FileSystem* fsP);
// The open file of reserved inode 0, 1 or 2 (the inode file, the block and
// the inode allocation map) of an open file system; null while the file
// system has none (FileSystem.cpp).
LLOpenFile* fsReservedFile(FileSystem* fsP, int inodeNum);
// The per-mount object's open-file list (FileSystem.cpp).
class OpenFile;
void fsAddOpenFile(FileSystem* fsP, OpenFile* ofP);
void fsRemoveOpenFile(FileSystem* fsP, OpenFile* ofP);
