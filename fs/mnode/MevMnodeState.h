// What the metanode's handlers of the storage-network clients' requests use
// of the clients' per-file state on the metanode: the record's fields they
// touch and the operations on it.  No shared-storage client can reach a node
// of this system, so no file has such state: each operation says what it
// answers (fs/mnode/MevMnodeState.cpp).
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

// Creates the file's state, pinned.  None can be made: 38.
Errno mevSetupMnodeState(OpenFile* ofP);
// Locks the file's state; 2 when it has none.  None exists: 2.
Errno lockMevMNodeState(OpenFile* ofP);
void unlockMevMNodeState(OpenFile* ofP);
// Records a client's lease up to expiry: 38.
Errno mevUpdateMnodeState(OpenFile* ofP, HiResTime expiry, unsigned flag);
// Ends a client's map; *resultP its result: 38.
Errno mevUnlockMnodeState(OpenFile* ofP, unsigned* resultP, FSOperation* opP, unsigned flag);
// Takes a client's sizes: 38.
Errno mevSetMnodeSizes(FSOperation* opP, OpenFile* ofP, long long size, long long allocated,
                       long long hyperAllocated);
// Makes the file's data current for the clients: 0.
Errno mevFlushFile(OpenFile* ofP);
// Tears the file's state down: none to tear.
void doMevClearMNState(OpenFile* ofP);
// Repairs a client's file: 38.
Errno repairMevFile(StripeGroup* sgP, FileUID fid, short options, repairMevFileAns& answer);
// Whether the file's replicas are being repaired for a client: never.
bool fileRepairInProgress(OpenFile* ofP);
