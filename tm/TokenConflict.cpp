// Token conflict rules (see TokenConflict.h).  Ordinary whole-object modes
// use the lock layer's tables; share-reservation modes (bit 64) compare
// access bits against the other mode's deny bits.
#include "tm/TokenConflict.h"

#include "lockmgr/LockModes.h"
#include "logger/Assert.h"

const uint8_t BRConflictTable[3][3] = {
  /* nl */ {0, 0, 0},
  /* ro */ {0, 0, 1},
  /* xw */ {0, 1, 1},
};

static inline bool isShareMode(int m) { return (m & LockModes::smbShareMode) != 0; }

int IsConflict(int mode1, int mode2)
{
  if (isShareMode(mode1) || isShareMode(mode2))
    return (((mode1 >> 3) & mode2 & 7) != 0 || ((mode2 >> 3) & mode1 & 7) != 0) ? 1 : 0;
  return lmCompatible[mode1][mode2] ? 0 : 1;
}

int IsBRConflict(int mode1, int mode2)
{
  ASSERT((unsigned)mode1 >= BRLockModes::nl && (unsigned)mode1 <= BRLockModes::xw);
  ASSERT((unsigned)mode2 >= BRLockModes::nl && (unsigned)mode2 <= BRLockModes::xw);
  return BRConflictTable[mode1][mode2];
}

int UpgradeTest(int newMode, int heldMode)
{
  if (isShareMode(newMode) || isShareMode(heldMode))
    return ((newMode | heldMode) != heldMode) ? 1 : 0;
  return lmStrictlyWeakerOrEqual[newMode][heldMode] ? 0 : 1;
}
