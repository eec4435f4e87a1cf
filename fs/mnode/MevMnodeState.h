// What the metanode's handlers of the storage-network clients' requests use
// of the clients' per-file state on the metanode: the record's fields they
// touch and the operations of the subsystem that owns it.  The operations
// are interim (weak, fs/mnode/MevMnodeStateInterim.cpp) until that subsystem is
// built: each says what it answers now.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "fs/meta/Inode.h"
#include "tasking/ThMutex.h"

class FSOperation;
class OpenFile;
class StripeGroup;

// Storage-network commands on a file, one at a time.
constexpr int MEV_CMD_ACTIVE_MAP = 2, MEV_CMD_SET_SIZES = 8, MEV_CMD_UNLOCK_MAP = 9;

// The clients' state of one file on its metanode (OpenFile::mevMNodeStateP).
struct MevMNodeState {
  bool mevMNStateLocked = false;
  int32_t mevMNStatePin = 0;
  bool busy = false;               // a command runs on the file
  int32_t command = 0;             // the command that runs
  bool beingCleared = false;
  ThMutex mutex;
  ThCond cond;
  explicit MevMNodeState(int mutexName, int condName) : mutex(mutexName), cond(&mutex, condName) {}
};
MevMNodeState* mevMNodeStateOf(OpenFile* ofP);

// The repair's answer to a client (30 bytes on the wire, 32 with padding).
struct repairMevFileAns {
  int64_t values[3] = {};
  int16_t shortValue = 0;
  Errno err = E_OK;
};

// Creates the file's state, pinned.  Interim: 109, no state can be made.
Errno mevSetupMnodeState(OpenFile* ofP);
// Locks the file's state; 2 when it has none.  Interim: 2.
Errno lockMevMNodeState(OpenFile* ofP);
void unlockMevMNodeState(OpenFile* ofP);
// Records a client's lease up to expiry.  Interim: 109.
Errno mevUpdateMnodeState(OpenFile* ofP, HiResTime expiry, unsigned flag);
// Ends a client's map; *resultP its result.  Interim: 109.
Errno mevUnlockMnodeState(OpenFile* ofP, unsigned* resultP, FSOperation* opP, unsigned flag);
// Takes a client's sizes.  Interim: 109.
Errno mevSetMnodeSizes(FSOperation* opP, OpenFile* ofP, long long size, long long allocated,
                       long long hyperAllocated);
// Makes the file's data current for the clients.  Interim: 0.
Errno mevFlushFile(OpenFile* ofP);
// Tears the file's state down.  Interim: nothing.
void doMevClearMNState(OpenFile* ofP);
// Repairs a client's file.  Interim: 109.
Errno repairMevFile(StripeGroup* sgP, FileUID fid, short options, repairMevFileAns& answer);
// Whether the file's replicas are being repaired.  Interim: false.
bool fileRepairInProgress(OpenFile* ofP);
