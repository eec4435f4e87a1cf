// The module's node of a file that the OS knows as an inode, and the node
// cache: one hash table of the nodes of all mounts, so that the daemon's
// kernel calls find the OS inode of a file id without asking the OS.  The
// OS inodes themselves belong to the layer (platform/host/CxiNode.h).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/cache/OpenFileReq.h"
#include "fs/meta/Inode.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"

class KernelOperation;
class OpenFile;
class StripeGroup;
struct zeltVfsData_t;
struct ext_cred_t;
struct KARVVInfo;

constexpr int32_t SNAPID_SNAPLINK = -2;
constexpr uint32_t SNAPLINK_GEN = 0x1000000;
constexpr int32_t ROOT_INODE = 3;

// How a lookup reached a file: LookupDetails (fs/cache/OpenFileReq.h).

// nodeBits.
constexpr int NB_DESTROYED = 2;   // the OS inode was destroyed by invalidation
constexpr int NB_VISITED = 4;     // mark of a running table scan

// The what word of an invalidation.
constexpr int INV_VALID0 = 0x1, INV_VALID1 = 0x2;
constexpr int INV_DCACHE_PRUNE = 0x10000, INV_NEG_DCACHE = 0x20000, INV_DCACHE_NOPRUNE = 0x40000;
constexpr int INV_DESTROY = 0x80000, INV_DESTROY_IF_IDLE = 0x100000;
constexpr int INV_VOLATILE_REASONS = 0x3E00000;
constexpr int INV_ROOT_DIR = 0x1000000, INV_ALL_DIRS = 0x2000000;
// What a prune sheds.
constexpr int INV_PRUNE = 0x130003;

// The cache's counters (zeltNodeStats).
enum NodeStat {
  nsSearches = 0, nsChainSteps = 1, nsCreated = 2, nsCachedReleases = 4, nsLostReleases = 6,
  nsDestroyed = 8, nsFreed = 9, nNodeStats = 10
};
extern uint64_t zeltNodeStats[nNodeStats];

constexpr int NODE_HASH_MIN = 1023;
constexpr int NODE_HASH_LOCKS = 63;
constexpr int MTX_NODE = 5, MTX_NODE_HASH = 13;

struct zeltNode_t : cxiNode_t {
  uint32_t nodeBits;
  zeltNode_t* hashNext;
  zeltNode_t* hashPrev;
  cxiBlockingMutex_t nodeMutex;
  int32_t localFsId;
  FileUID fileId;
  int32_t dirHashLevel;
  LookupDetails lookupDetails;
  uint8_t mmapBits;
  cxiWaitEvent_t nodeEvent;
  int32_t openCount;        // the opens of the node (atomic)
  // Memory mapping (MemoryMap.cpp): the mappings counted, whether a write
  // mapping was seen since the mmap open, that open's record and mount, and
  // the credentials of the mapping that made it.
  int32_t readMapCount;
  int32_t writeMapCount;
  uint8_t writeMapSeen;
  KARVVInfo* mmapVinfoP;
  zeltVfsData_t* mmapVfsP;
  ext_cred_t* mmapCredP;

  bool isSnaplinkDir() const { return fileId.snapId == SNAPID_SNAPLINK; }

  static void classInit();
  static void classHashInit();
  static void classHashTerm();
  static Errno findButDontCreate(StripeGroup* sg, FileUID fid, void** osNodePP, zeltNode_t** nodePP);
  static Errno findOrCreateLinux(KernelOperation* ko, zeltVfsData_t* mount, FileUID fid,
                                 OpenFile* ofP, cxiVattr_t* vattrP, void** osNodePP,
                                 zeltNode_t** nodePP);
  static int readOSNode(zeltVfsData_t* mount, cxiNode_t* node, uint32_t extIno, void* args);
  static Errno findOrCreateWithAttrs(KernelOperation* ko, zeltVfsData_t* mount, FileUID fid,
                                     void** osNodePP, zeltNode_t** nodePP, LookupDetails* ldP);
  // The node of name in directory dirNode (KernelLookup.cpp).
  static Errno lookup(KernelOperation* ko, zeltVfsData_t* mount, zeltNode_t* dirNode,
                      void* dirOsNodeP, const char* name, const ext_cred_t* cred,
                      void** osNodePP, zeltNode_t** nodePP, unsigned* typeP);
  static Errno rele(KernelOperation* ko, zeltVfsData_t* mount, void* osNodeP);
  Errno remove(KernelOperation* ko, zeltVfsData_t* mount, void* osNodeP, int bucket,
               unsigned canCacheAllowed);
  void hRemove(int bucket);
  static Errno unCache(KernelOperation* ko, zeltVfsData_t* mount);
  static Errno dumpCache();
  static Errno invalidateOSNode(zeltNode_t* node, void* osNodeP, int what);
  static Errno invalidateOSNodeByUID(StripeGroup* sg, FileUID fid, int what);
  static Errno invalidateAllOSNode(int localFsId, int what, int limit, int* startBucketP);
  static void pruneOSNodes();
  static Errno invalidateVolatileOSNodes(int localFsId, int what);
  static void updateOSNode(OpenFile* ofP, int flag);
  Errno gnType(KernelOperation* ko);
  Errno getFullGeneration(KernelOperation* ko, zeltVfsData_t* mount, unsigned flags);
  Errno dmGetFullGeneration(KernelOperation* ko);
  Errno mmapLock(int waitMask, int setMask, unsigned* abortP);
  void mmapUnlock(int mask);
  // Whether any of the mask's mmap lock bits is set now.
  bool mmapBitsHeld(int mask);
};

// The table's size; 0 until the daemon sizes it.
extern int HashTabSize;
int nodeHashBucket(int localFsId, int inodeNum);

int zeltInodeRead(void* mount, cxiNode_t* node, uint32_t extIno, void* args);
int zeltInodeFindActor(cxiNode_t* node, uint32_t extIno, void* args);
int zeltGetSnapIdPair(cxiNode_t* node, unsigned* snapP, unsigned* rootSnapP);
// The layer's release of an OS inode: the node's rele.
void zeltReleaseOSNode(void* osVfs, void* osNodeP);
