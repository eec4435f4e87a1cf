// The layer's OS inodes as the module sees them: the attribute record, the
// layer's part of a node, and the calls that create, reference, release and
// free OS inodes and keep their directory-cache entries.  The module gives
// the node's size and its two call-backs; the layer owns the OS inodes.
#pragma once

#include <cstdint>

// The OS attribute record, in the order the module fills it.
struct cxiVattr_t {
  int32_t va_type;
  uint32_t va_mode;
  uint32_t va_uid;
  uint32_t va_gid;
  uint32_t va_fsid[2];
  uint32_t va_serialno;     // the inode number the OS shows
  uint16_t va_nlink;
  uint16_t va_pad;
  uint32_t va_reserved;
  int64_t va_size;
  int32_t va_blocksize;
  int32_t va_blocks;        // 512-byte units
  uint32_t va_atime[2];
  uint32_t va_mtime[2];
  uint32_t va_ctime[2];
  uint32_t va_rdev[2];
  uint32_t va_xinfo[3];     // [0] the flag word
  int32_t va_aclInd;
  uint32_t va_gen;
};
// A time as the layer passes it.
struct cxiTimeStruc_t {
  uint32_t tv_sec;
  uint32_t tv_nsec;
};
constexpr uint32_t VA_LATEST_SNAPSHOT = 2;   // va_xinfo[0]: named by the latest-snapshot name
constexpr uint32_t VA_NO_NAMED_ATTRS = 4;    // va_xinfo[0]: the file has no attribute block

// The layer's part of a node; the module's node record extends it.
struct cxiNode_t {
  void* osNodeP;
  int32_t nType;            // 1 regular file, 2 directory, ...
  uint32_t nodeValidity;
  uint8_t volatileFlags;    // bit 1: a volatile directory
  int16_t releaseState;
  uint8_t destroyPending;   // set while the OS inode is torn down
};
constexpr int cxiVREG = 1, cxiVDIR = 2;
// The node type of a mode's type nibble.
inline int modeToNodeType(uint32_t mode)
{
  static constexpr int8_t types[16] = {0, 8, 4, 0, 2, 0, 3, 0, 1, 0, 5, 0, 6, 0, 0, 7};
  return types[(mode >> 12) & 0xF];
}
constexpr uint8_t VOLATILE_DIR = 0x2;

// The module's call-backs: initialise a new OS inode's node (0 or an errno),
// and tell whether a node is the one args names (1) or not (0).
typedef int (*cxiInodeReadFn)(void* vfs, cxiNode_t* node, uint32_t extIno, void* args);
typedef int (*cxiInodeFindFn)(cxiNode_t* node, uint32_t extIno, void* args);
void cxiRegisterNodeOps(cxiInodeReadFn readFn, cxiInodeFindFn findFn);

// Finds the OS inode of osVfs with extIno that the find call-back accepts,
// or creates one with a node of nodeSize bytes (zeroed) and runs the read
// call-back on it; on success both outputs are set, referenced.  0 or errno
// (12 without memory); a read failure frees the new inode.
int cxiNewOSNode(void* osVfs, cxiNode_t** nodePP, void** osNodePP, uint32_t extIno, int nodeSize,
                 void* args);
// Takes a reference on the node's OS inode: positive on success, 0 when the
// inode is being torn down.  The first argument is not used.
int cxiRefOSNode(void* unused, cxiNode_t* node, void* osNodeP, int count);
// Drops a reference; the last one hands the inode to the module's release
// (the function given by cxiSetReleaseFn) unless it is destroyed.
void cxiPutOSNode(void* osNodeP);
typedef void (*cxiReleaseFn)(void* osVfs, void* osNodeP);
void cxiSetReleaseFn(cxiReleaseFn fn);
// The OS is done with the inode: *canCacheP stays 1 when it may stay cached
// (it is cleared for a destroyed inode); *keepInTableP is not set by this
// layer.  0, or 16 while references remain.
int cxiInactiveOSNode(void* osVfs, cxiNode_t* node, void* osNodeP, int* canCacheP,
                      int* keepInTableP);
// Nonzero, with *osNodePP set, when nothing uses the node's OS inode.
int cxiCanUncacheOSNode(void* osVfs, cxiNode_t* node, void** osNodePP);
// Frees the OS inode (the node's memory goes with cxiFreeNodeMem).
void cxiFreeOSNode(void* osVfs, cxiNode_t* node, void* osNodeP);
void cxiFreeNodeMem(cxiNode_t* node);
void cxiDestroyOSNode(cxiNode_t* node);
// The node's last link is gone: its last reference goes to the module's
// inode deletion instead of its release.
void cxiNodeUnlinked(cxiNode_t* node);
void cxiSetOSNode(void* osVfs, cxiNode_t* node, const cxiVattr_t* va);
void cxiSetOSNodeType(cxiNode_t* node, uint32_t mode, uint64_t dev);
// Copies the fields that what selects (the module's statUpdateOSNode bits).
void cxiUpdateInode(cxiNode_t* node, const cxiVattr_t* va, int what);
// The layer's own reading of the node's OS inode: the mode, owner and group
// it holds, as the VFS reads its inode's (zeros for a node without one).
void cxiOSNodeOwnerMode(const cxiNode_t* node, uint32_t* modeP, uint32_t* uidP, uint32_t* gidP);
void cxiInvalidatePerm(cxiNode_t* node);
// Directory-cache entries: each call returns the entries that stayed busy
// (an inode opened through the kernel keeps its entry busy).  The pruning
// one has the kernel let go of the node's unused names.
int cxiInvalidateDCacheEntry(cxiNode_t* node);
int cxiInvalidateDCacheEntryNoPrune(cxiNode_t* node);
int cxiInvalidateNegDCacheEntries(cxiNode_t* node);
// A directory-cache entry under dirOsNodeP for osNodeP (null: a negative one).
void cxiAddOSNode(void* dirOsNodeP, void* osNodeP);
void* cxiGetNfsP(void* osNodeP);
// The module's mount record of an OS inode's file system (null once gone).
void* cxiGetPvP(void* osNodeP);
cxiNode_t* cxiGetNodeP(void* osNodeP);
void cxiDumpOSNode(cxiNode_t* node);
// The opens of an OS inode through the kernel, counted by the layer; a
// close is counted after it is answered.
void cxiCountOpen(void* osNodeP, int delta);
void cxiCountClose(void* osNodeP);
// Whether the OS has the node's file open: 1 while an open of it through
// the kernel lasts, else 0.
int cxiCheckOpen(cxiNode_t* node);
// Where a kernel serves the mount, the pruning invalidation has it let go
// of an OS inode's unused names through this function.
typedef void (*cxiPruneFn)(void* osVfs, void* osNodeP);
void cxiSetPruneFn(cxiPruneFn fn);
// The module no longer vouches for what the OS cached of the node: its
// attributes and names.  Where a kernel serves the mount it is told through
// this function; namesBelow asks instead for the names under a directory
// whose modes changed (1), or changed so that some may no longer search it
// (2: its names go before the change is answered).
void cxiNodeStale(cxiNode_t* node);
typedef void (*cxiStaleFn)(void* osVfs, void* osNodeP, int namesBelow);
void cxiSetStaleFn(cxiStaleFn fn);
// The node's attributes changed where no request of the kernel's asked for
// it (the daemon's own work on this node, a data-management call): where a
// kernel serves the mount, it drops the attributes it holds.
typedef void (*cxiAttrsStaleFn)(void* osVfs, void* osNodeP);
void cxiSetAttrsStaleFn(cxiAttrsStaleFn fn);

// The mount's root: the layer keeps the reference the module hands it (the
// first binding of osVfs; *heldP is cleared then) for the mount's life, and
// gives it back when the mount ends (cxiReleaseMountRoot).  0 or an errno.
int cxiSetMountInfo(void* osVfs, uint64_t deviceId, int passOn, void* rootOSNodeP, cxiNode_t* rootNode,
                    int* heldP, cxiNode_t* currentRoot);
void cxiReleaseMountRoot(void* osVfs);
// The module keeps the mount busy for the OS (pin 1), so that a plain
// unmount is refused, or no longer (0); the mount's end drops it.
void cxiPinMount(void* osVfs, int pin);

// What the layer knows of an OS inode, for tests and the mount code.
struct cxiOSNodeInfo {
  uint32_t extIno;
  int refs;
  int destroyed;
  int unlinked;           // its last link went: its end deletes the file
  int permCached;
  int dcacheEntries;      // positive entries under this directory
  int negEntries;         // negative entries under this directory
  uint32_t type;          // the mode given to cxiSetOSNodeType
  uint64_t rdev;
  cxiVattr_t attr;
  void* osVfs;            // the OS mount it belongs to
};
void cxiGetOSNodeInfo(void* osNodeP, cxiOSNodeInfo* infoP);
// OS inodes of osVfs alive in the layer.
int cxiCountOSNodes(void* osVfs);
