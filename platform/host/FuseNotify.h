// What the kernel caches of a served mount, and how it is told that it went
// stale (FuseNotify.cpp): names and attributes are given with a timeout,
// the names given are kept, and a node the module invalidates (a token
// lost, a change on another node) has its attributes and names invalidated.
#pragma once

#include "platform/host/FuseRequests.h"

namespace host {

// How long the kernel keeps an entry's name and its attributes.
constexpr double kAttrTimeout = 10.0;
constexpr double kEntryTimeout = 10.0;

// The timeouts of an entry named under parent: the kernel checks no search
// permission on a name it keeps, so names are kept only under a directory
// that every user may search.
void setEntryTimeouts(fuse_entry_param* e, void* vfs, cxiNode_t* parent);
// The kernel was given the name under parent of node id child, a directory
// or not.
void rememberName(HostSession* s, fuse_ino_t parent, const char* name, fuse_ino_t child, bool dir);
// The kernel moved its name of child from parent to newParent (a rename of
// its own was answered).
void renameName(HostSession* s, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                const char* newName, fuse_ino_t child, bool dir);
// The kernel is to be given directory dir (its node id) under parent.  It
// holds one name of a directory, and moves the one it held under another
// parent (another node moved the directory) only when it can take its
// rename lock, which a rename of its own holds while it looks its names up:
// that rename would answer ESTALE, and again when it tries again.  So the
// kernel first lets go of its unused names of dir and of all it holds below
// it (a prune, which takes no lock a request may hold).  True when it still
// has the inode: a name of it is still in use (a name it keeps below, as it
// keeps those it was told are not there, a working directory, an open
// file), and the entry is to be given under a node id of its own.
bool dropMovedNames(HostSession* s, fuse_ino_t parent, fuse_ino_t dir);
// A count of the session's invalidations.  An entry the module answered
// while one ran may be stale and the kernel may take it in only after the
// invalidation: a request takes the count before it asks the module, and
// after its reply has the name invalidated again if the count moved (the
// kernel invalidates it once it holds it).  A directory's name is expired
// instead, as on every notice of it.
uint64_t invalidations(HostSession* s);
void recheckName(HostSession* s, fuse_ino_t parent, const char* name, uint64_t since, bool dir);
// The kernel sent a request on node id id, so it has the id's inode now: an
// attributes notice that it refused for want of the inode goes at once.
void sendOwedNotice(HostSession* s, fuse_ino_t id);
// A count of the invalidations of attributes, every session's.  An entry
// of the OS inode's file whose node id is counted (countLookup) is given
// with no attribute timeout when the module invalidated the node since the
// count attrsSince, taken before it was asked: the notice may have gone
// before the id could be told of it.
uint64_t attrInvalidations();
void expireIfInvalidated(fuse_entry_param* e, void* osNodeP, uint64_t attrsSince);
// The kernel forgot node id child, with every name of it and, a directory,
// every name under it, kept or still to invalidate.
void forgetNames(HostSession* s, fuse_ino_t child);
// The length of the kernel's page range first..last of a flush (last -1:
// to the end), 0 for one that runs to the end.
off_t pageRangeLength(int64_t first, int64_t last);
// The kernel's unused names of the OS inode's file go, on a served mount.
void pruneServedNode(void* osVfs, void* osNodeP);

// The session's invalidations run from its mount until after its loop
// ended (names are invalidated on a thread of their own: the kernel takes
// the directory's lock for it, which a request may hold meanwhile).
void startKernelNames(HostSession* s);
void stopKernelNames(HostSession* s);

}  // namespace host
