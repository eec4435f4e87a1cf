// The lock and token modes of whole-object locks (LockModeEnum) and the modes
// of byte-range locks (BRLockMode).  The lock-object classes take them in as
// bases, so that LkObj::ro and BRLock::xw name the modes.
#pragma once

struct LkMode {
  enum LockModeEnum : int {
    nl = 0,  // no lock, no token
    ro = 1,
    wo = 2,
    rf = 3,
    wf = 4,
    ww = 5,  // semi-exclusive
    wa = 6,  // semi-exclusive
    rs = 7,
    xw = 8,  // semi-exclusive; the strongest token mode
    lx = 9,  // local exclusive: a lock mode only, never a token mode
    // SMB share-reservation modes: bit 0x40 plus access bits R 0x20, M 0x10,
    // A 0x08 and deny bits R 0x04, M 0x02, A 0x01.
    firstShareMode = 64,
    lastShareMode = 127,
  };
};

struct BRMode {
  enum BRLockMode : int {
    nl = 0,
    ro = 1,
    xw = 2,
    sx = 3,
  };
};
