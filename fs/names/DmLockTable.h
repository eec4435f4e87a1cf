// The DMAPI lock mode that a file operation takes, by the calling thread's
// operation context and the operation lock mode.  Daemon and kernel module
// share the table (DmLockTable.cpp is built into both).
#pragma once

#include <cstdint>

// The DMAPI lock mode to take, by the thread's operation context (0-8) and
// the operation lock mode; inv marks a combination that must not occur.
constexpr int N_DM_CONTEXTS = 9;
constexpr int DM_LOCK_INV = -1;
constexpr int N_OP_LOCK_MODES = 3;
extern const int8_t reqDmLockTable[N_DM_CONTEXTS][N_OP_LOCK_MODES];
