// The revoke callbacks of a cached file's inode token (object type 2) and
// DMAPI token (type 4), registered by the file layer's start-up.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class CacheObj;
class LkObj;

// Another node serves the file by data shipping; the token stays.
constexpr Errno E_DATA_SHIPPING = 254;
// Outside file-sharing clients hold the file; the token stays.
constexpr Errno E_MEVROLA_LOCK = 318;

// What the inode token's revoke gave back with it (its relinquish flags).
constexpr int RELINQ_WHOLE_FILE = 1, RELINQ_INODE_ONLY = 2, RELINQ_RANGES = 3,
              RELINQ_RANGES_DOWNGRADE = 4, RELINQ_WHOLE_FILE_KEEP_DMAPI = 5;

// Entered and left with the object mutex held; *newModeP is the mode the
// revoke leaves.
Errno inodeTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t reqNode, int reqFlags,
                       void* revokeP, unsigned argLen, int* newModeP, int* relinquishP);
Errno dmapiTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t reqNode, int reqFlags,
                       void* revokeP, unsigned argLen, int* newModeP, int* relinquishP);
void registerFileRevokeCallbacks();
