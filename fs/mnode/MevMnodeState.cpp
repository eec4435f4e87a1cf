// The shared-storage clients' per-file state on the metanode, in the form
// this system needs: no client of an outside shared-storage product can
// reach a node here (the controller's own requests are refused at service
// 17), so no file ever has such state and none can be made.
#include "fs/mnode/MevMnodeState.h"

#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"

// The state is made only for a client's request, and none is served.
Errno mevSetupMnodeState(OpenFile*) { return E_NOSYS; }

// A file has no state to lock (2, as for any file without one).
Errno lockMevMNodeState(OpenFile*) { return E_NOENT; }
void unlockMevMNodeState(OpenFile*) {}

// The three below are reached only with a state locked, which cannot be.
Errno mevUpdateMnodeState(OpenFile*, HiResTime, unsigned) { return E_NOSYS; }
Errno mevUnlockMnodeState(OpenFile*, unsigned*, FSOperation*, unsigned) { return E_NOSYS; }
Errno mevSetMnodeSizes(FSOperation*, OpenFile*, long long, long long, long long)
{
  return E_NOSYS;
}

// No client holds a map of the file, so its data is current for all.
Errno mevFlushFile(OpenFile*) { return E_OK; }
void doMevClearMNState(OpenFile*) {}

Errno repairMevFile(StripeGroup*, FileUID, short, repairMevFileAns&) { return E_NOSYS; }
bool fileRepairInProgress(OpenFile*) { return false; }

// No client allocates beyond a file's end or manages its blocks, so the
// allocated size is the file's own (a hyper-allocation flag on disk from
// elsewhere names no blocks this system can know of).
long long FileMetadata::mevRetrieveAllocSize(FSOperation*) { return inode.h.fileSize; }
unsigned mevBlocksManagedOutside(OpenFile*) { return 0; }
