// Lock and token modes of whole objects and byte ranges, and the constant
// mode tables that the lock layer, the token manager and the kernel module
// share unchanged.  The lock layer's LkObj and BRLock take their mode
// enumerations from the two structs here (LkObj::LockModeEnum,
// BRLock::BRLockMode).
#pragma once

#include <cstdint>

struct LockModes {
  // Whole-object modes 0-9; 64-127 are the SMB share-reservation modes.
  enum LockModeEnum : int {
    nl = 0, ro = 1, wo = 2, rf = 3, wf = 4, ww = 5, wa = 6, rs = 7, xw = 8, lx = 9,
    nModes = 10,
    firstShareMode = 64, lastShareMode = 127
  };
  // Share-reservation bits: bit 6 marks the mode; each deny bit lies three
  // places below the access bit it denies.
  enum : int {
    smbShareMode = 64,
    smbReadAccess = 32, smbWriteModifyAccess = 16, smbWriteAppendAccess = 8,
    smbDenyRead = 4, smbDenyWriteModify = 2, smbDenyWriteAppend = 1
  };
};

struct BRLockModes {
  // Byte-range modes; sx is a mode of the local lock layer only.
  enum BRLockMode : int { nl = 0, ro = 1, xw = 2, sx = 3 };
};

// lmCompatible[a][b]: two nodes may hold a and b at once.  Symmetric;
// columns 10-15 are false.
inline constexpr uint8_t lmCompatible[10][16] = {
  /* nl */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  /* ro */ {1, 1, 1, 1, 1, 1, 1, 1, 0, 0},
  /* wo */ {1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
  /* rf */ {1, 1, 1, 1, 0, 1, 0, 1, 0, 0},
  /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
  /* ww */ {1, 1, 1, 1, 0, 0, 0, 1, 0, 0},
  /* wa */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
  /* rs */ {1, 1, 0, 1, 0, 1, 0, 1, 0, 0},
  /* xw */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  /* lx */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// lmStrictlyWeakerOrEqual[a][b]: a is weaker than or equal to b (a partial
// order: wo and rf, or ww and wo, are not comparable).
inline constexpr uint8_t lmStrictlyWeakerOrEqual[10][16] = {
  /* nl */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  /* ro */ {0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  /* wo */ {0, 0, 1, 0, 1, 0, 1, 0, 1, 1},
  /* rf */ {0, 0, 0, 1, 0, 1, 1, 1, 1, 1},
  /* wf */ {0, 0, 0, 0, 1, 0, 1, 0, 1, 1},
  /* ww */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 1},
  /* wa */ {0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
  /* rs */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 1},
  /* xw */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
  /* lx */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
};
