// Token conflict rules: whether two whole-object or byte-range token modes
// can be held at once by different nodes, and whether a wanted mode goes
// beyond the held one.  Pure functions over constant tables; shared with
// the kernel module.
#pragma once

#include <cstdint>

// BRConflictTable[a][b]: byte-range modes nl, ro, xw that conflict.
extern const uint8_t BRConflictTable[3][3];

int IsConflict(int mode1, int mode2);
int IsBRConflict(int mode1, int mode2);
int UpgradeTest(int newMode, int heldMode);
