// The DMAPI lock table of file operations, one definition for the daemon's
// operations and the kernel module's file locking.
#include "fs/names/DmLockTable.h"

#include "lockmgr/LockModes.h"

namespace {
constexpr int8_t nl = LockModes::nl, ro = LockModes::ro, rf = LockModes::rf,
                 wf = LockModes::wf, xw = LockModes::xw, inv = DM_LOCK_INV;
}  // namespace

const int8_t reqDmLockTable[N_DM_CONTEXTS][N_OP_LOCK_MODES] = {
    {inv, inv, inv}, {nl, ro, rf}, {nl, nl, nl}, {nl, ro, rf}, {nl, nl, nl},
    {nl, nl, nl},    {nl, ro, rf}, {inv, inv, inv}, {nl, wf, xw},
};
