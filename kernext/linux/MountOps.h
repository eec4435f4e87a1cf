// The module's file-system-level operations of the operations table: mount
// (slot 1), statistics (2), sync (3), uncache (40), the two unmount phases
// (41, 42) and the readiness probe (47), over the mount record and the
// catalogue of kernext/MountRecord.h.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/MountRecord.h"
#include "platform/host/Cxi.h"

class KernelOperation;
class StripeGroup;
class StripeGroupDesc;

extern int MountIdCounter;   // next mount id, initially 100

int zeltMount(void* osVfsP, int pageSize, const char* fsName, const char* devName,
              const char* options, zeltVfsData_t** vfsPP, void** rootPP, int64_t* rootInoP,
              zeltVfsData_t* earlierP, int helperPid, int mountId, int readOnly, int flag);
int zeltStatfs(zeltVfsData_t* vfsP, cxiStatfs_t* statP);
int zeltSyncfs(zeltVfsData_t* vfsP);
void zeltUncache(zeltVfsData_t* vfsP);
int zeltUnmount(zeltVfsData_t* vfsP, int force);
void zeltFinishUnmount(zeltVfsData_t* vfsP);
int zeltReady();

// The module's bounded string copy: up to and including the source's zero
// but at most n bytes, zero-filled after an early end, unterminated when the
// source has n or more characters.
char* cxiStrncpy(char* dest, const char* src, int n);
int kxDebugHook(int command);

// What the allocation manager of a file system keeps for the statistics:
// the free subblocks (its free data space plus this node's local activity)
// when it has a server, and the free inodes (the inodes never allocated are
// added by the caller) when it also has the inode allocation map.
struct StatfsAllocView {
  bool hasServer = false;
  int64_t freeSubblocks = 0;
  bool hasInodeMap = false;
  int64_t freeInodes = 0;   // total_free_inodes + local_inode_activity
};
// Asks the allocation manager for fresh free figures at the daemon's next
// exchange when those at hand are old: true when they are and the caller
// may wait for them (sgFiguresCame, with the count of reports put in
// *reportsP).  A node's figures are then the manager's of a moment ago with
// its own changes since, on every node alike.
bool sgAskFigures(StripeGroup* sg, int32_t* reportsP);
bool sgFiguresCame(StripeGroup* sg, int32_t reports);
// Reads the free figures; 0, or an error when it cannot say.
Errno sgStatfsView(StripeGroup* sg, StatfsAllocView* viewP);
// The counts of the statistics record from the file system's descriptor and
// the allocation view (the free figures limited to the totals).
void statfsCounts(const StripeGroupDesc& desc, const StatfsAllocView& view, cxiStatfs_t* statP);

// Words of the shared segment at base (0: none mapped).
int segMaxBlockSize(uint64_t base);
bool segIsReady(uint64_t base);

// The kernel nodes and OS inodes of the mount that are not in use go.
Errno zeltNode_unCache(KernelOperation* kop, zeltVfsData_t* vfsP);
