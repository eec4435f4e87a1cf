// What the file cache and the cached file object ask of the other parts of
// the file layer: the buffer descriptors, the per-mount
// file-system object, the operation context, the open-file RPC service and
// the destruction of an unlinked file at its last close.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenFile;
class OpenInstance;
class FileSystem;
class StripeGroup;
struct FileUID;

// The last close of an unlinked file: the operation's xw lock of the file
// and its release, the copy of its data into the previous snapshot, the
// destruction of its blocks and the freeing of its inode.  The lock, its
// release and the freeing are in fs/cache/FileOpenClose.cpp; the copy (move
// 1 hands the blocks over) in fs/meta/SnapCopyOnWrite.cpp.
Errno getFileLockForDestroy(OpenFile* ofP);
void releaseFileLockForDestroy(OpenFile* ofP);
Errno KVLCopyDataOnWrite(OpenFile* ofP, int flags, int64_t start, int64_t end);
Errno destroyFile(OpenFile* ofP);
// destroyedBefore: the inode was found deleted, the file destroyed by an
// earlier close; its number may belong to a new creation by now.
Errno deallocInode(OpenFile* ofP, bool destroyedBefore);
// Marks the kernel request being served as answered, so that the handler
// loop does not answer it again (fs/cache/KernelRequests.cpp).
void markThreadAnswered();
// The kernel's OS node of a cached file of sg: 16 while the kernel uses it
// (fs/cache/FileCache.cpp).
Errno kernelInvalidateOSNode(StripeGroup* sg, const FileUID& uid, int flags);
// Gives an open instance's owned buffers back and deactivates it, under
// its mutex (FileOpenClose.cpp).
void oiGiveBackBuffersAndDeactivate(OpenInstance* oiP);
// Tells the kernel module to refresh the file's OS inode (FileCache.cpp).
void kernelUpdateOSNode(OpenFile* ofP, int flags);
