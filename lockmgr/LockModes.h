// Lock and token modes of whole objects and byte ranges, and the constant
// mode tables that the lock layer, the token manager and the kernel module
// share unchanged (one definition each, compiled into the daemon and the
// module alike).  The lock layer's LkObj and BRLock take their mode
// enumerations from the two structs here (LkObj::LockModeEnum,
// BRLock::BRLockMode).  The layout of the 64-bit local lock word that these
// tables act on is in lockmgr/LockState.h.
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

// lmStrictlyStrongerOrEqual[a][b]: a is stronger than or equal to b; the
// transpose of lmStrictlyWeakerOrEqual.
inline constexpr uint8_t lmStrictlyStrongerOrEqual[10][16] = {
  /* nl */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  /* ro */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
  /* wo */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
  /* rf */ {1, 1, 0, 1, 0, 0, 0, 0, 0, 0},
  /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 0},
  /* ww */ {1, 1, 0, 1, 0, 1, 0, 0, 0, 0},
  /* wa */ {1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
  /* rs */ {1, 1, 0, 1, 0, 0, 0, 1, 0, 0},
  /* xw */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
  /* lx */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// TokenPermits[t][m]: a node holding the token in mode t (nl-xw) may grant
// the local lock mode m without the token server.  lx needs no token.
inline constexpr uint8_t TokenPermits[9][16] = {
  /* nl */ {1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
  /* ro */ {1, 1, 0, 0, 0, 0, 0, 0, 0, 1},
  /* wo */ {1, 1, 1, 0, 0, 0, 0, 0, 0, 1},
  /* rf */ {1, 1, 0, 1, 0, 0, 0, 0, 0, 1},
  /* wf */ {1, 1, 1, 0, 1, 0, 0, 0, 0, 1},
  /* ww */ {1, 1, 0, 1, 0, 1, 0, 0, 0, 1},
  /* wa */ {1, 1, 1, 1, 1, 1, 1, 0, 0, 1},
  /* rs */ {1, 1, 0, 1, 0, 0, 0, 1, 0, 1},
  /* xw */ {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// Semi-exclusive modes record their holder as the lock object's writer.
inline constexpr uint8_t lmIsSemiExclusive[10] = {0, 0, 0, 0, 0, 1, 1, 0, 1, 1};

// The local lock mode a thread takes while a token held in mode [held] is
// downgraded to [new]: it drains exactly the local holders the downgrade
// would strand.  -1 where the pair cannot occur.
inline constexpr int32_t RevokeLockMode[9][9] = {
  /* nl */ { 1, -1, -1, -1, -1, -1, -1, -1, -1},
  /* ro */ { 8,  1, -1, -1, -1, -1, -1, -1, -1},
  /* wo */ { 8,  7,  1, -1, -1, -1, -1, -1, -1},
  /* rf */ { 8,  4, -1,  1, -1, -1, -1, -1, -1},
  /* wf */ { 8,  7,  3, -1,  1, -1, -1, -1, -1},
  /* ww */ { 8,  4, -1,  4, -1,  1, -1, -1, -1},
  /* wa */ { 8,  8,  6,  8,  4,  7,  1, -1, -1},
  /* rs */ { 8,  4, -1,  2, -1, -1, -1,  1, -1},
  /* xw */ { 8,  8,  6,  8,  4,  8,  2,  8,  1},
};

// Revoke downgrade tables [held][requested]: the mode this node keeps when
// another node asks for `requested`.  -1 where the type never holds or is
// never asked for that mode.
inline constexpr int32_t InodeRevokeDowngradeMode[9][9] = {
  /* nl */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
  /* ro */ {1, 1, 1, 1, 1, 1, 1, 1, 0},
  /* wo */ {2, 2, 2, 2, 2, 2, 2, 1, 0},
  /* rf */ {3, 3, 3, 3, 1, 3, 1, 3, 0},
  /* wf */ {4, 4, 4, 2, 4, 1, 2, 1, 0},
  /* ww */ {5, 5, 5, 5, 1, 1, 1, 1, 0},
  /* wa */ {6, 6, 6, 3, 4, 1, 2, 3, 0},
  /* rs */ {7, 7, 3, 7, 1, 1, 1, 7, 0},
  /* xw */ {8, 6, 6, 7, 4, 1, 2, 7, 0},
};
#define X_ -1
inline constexpr int32_t MnodeRevokeDowngradeMode[9][9] = {
  /* nl */ {0,  0, X_, X_, X_,  0, X_, X_,  0},
  /* ro */ {1,  1, X_, X_, X_,  1, X_, X_,  0},
  /* wo */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* rf */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* wf */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* ww */ {5,  5, X_, X_, X_,  1, X_, X_,  0},
  /* wa */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* rs */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* xw */ {8,  5, X_, X_, X_,  1, X_, X_,  0},
};
inline constexpr int32_t DmapiRevokeDowngradeMode[9][9] = {
  /* nl */ {0,  0, X_,  0,  0, X_,  0, X_,  0},
  /* ro */ {1,  1, X_,  1,  1, X_,  1, X_,  0},
  /* wo */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* rf */ {3,  3, X_,  3,  1, X_,  1, X_,  0},
  /* wf */ {4,  4, X_,  1,  4, X_,  1, X_,  0},
  /* ww */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* wa */ {6,  6, X_,  3,  4, X_,  1, X_,  0},
  /* rs */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* xw */ {8,  6, X_,  3,  4, X_,  1, X_,  0},
};
inline constexpr int32_t OplockRevokeDowngradeMode[9][9] = {
  /* nl */ {0,  0, X_,  0,  0, X_, X_, X_,  0},
  /* ro */ {1,  1, X_,  1,  1, X_,  1, X_,  0},
  /* wo */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* rf */ {3,  3, X_,  3,  1, X_,  1, X_,  0},
  /* wf */ {4,  4, X_,  1,  4, X_,  1, X_,  0},
  /* ww */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* wa */ {6,  6, X_,  3,  4, X_,  1, X_,  0},
  /* rs */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* xw */ {8,  3, X_,  3,  4, X_,  1, X_,  0},
};
inline constexpr int32_t AllocRevokeDowngradeMode[9][9] = {
  /* nl */ {0,  0, X_, X_, X_, X_, X_, X_,  0},
  /* ro */ {1,  1, X_, X_, X_, X_, X_, X_,  0},
  /* wo */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* rf */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* wf */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* ww */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* wa */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* rs */ {X_, X_, X_, X_, X_, X_, X_, X_, X_},
  /* xw */ {8,  1, X_, X_, X_, X_, X_, X_,  0},
};
#undef X_

// Object types of lock objects, the index of the per-type tables.
enum ObjType : int {
  otNone = 0, otTest = 1, otInode = 2, otMnode = 3, otDMAPI = 4, otSMBOpen = 5,
  otSMBOpLk = 6, otBR = 7, otFcntl = 8, otData = 9, otAlloc = 10,
  otInodeAlloc = 11, otIndBlock = 12
};
constexpr int objTypeMax = 13;
constexpr int objTypeBR = 7;

// The downgrade table of each object type whose token can be revoked; null
// for the others.
using RevokeDowngradeTable = const int32_t (*)[9];
inline constexpr RevokeDowngradeTable RevokeDowngradeMode[objTypeMax] = {
  nullptr, nullptr, InodeRevokeDowngradeMode, MnodeRevokeDowngradeMode,
  DmapiRevokeDowngradeMode, nullptr, OplockRevokeDowngradeMode, nullptr, nullptr,
  nullptr, AllocRevokeDowngradeMode, AllocRevokeDowngradeMode, nullptr
};

// The reason under which a thread waits for a conflicting local lock, by
// the mode it wants.
struct LockWaitReason {
  int code;
  const char* text;
};
inline constexpr LockWaitReason wait_reason_tab[10] = {
  {4112, "impossible lock wait case"}, {4113, "waiting for RO lock"},
  {4114, "waiting for WO lock"},       {4115, "waiting for RF lock"},
  {4116, "waiting for WF lock"},       {4117, "waiting for WW lock"},
  {4118, "waiting for WA lock"},       {4119, "waiting for RS lock"},
  {4120, "waiting for XW lock"},       {4121, "waiting for LX lock"},
};

// Share-reservation modes: compatible when neither's access bits meet the
// other's deny bits; a is weaker or equal when its bits lie within b's.
inline bool lmIsShareMode(int m) { return (m & LockModes::smbShareMode) != 0; }
inline bool lmShareCompatible(int a, int b)
{
  return ((a >> 3) & (b & 7)) == 0 && ((b >> 3) & (a & 7)) == 0;
}
inline bool lmModesCompatible(int a, int b)
{
  if (lmIsShareMode(a) || lmIsShareMode(b))
    return lmShareCompatible(a, b);
  return lmCompatible[a][b] != 0;
}
inline bool lmModeWeakerOrEqual(int a, int b)
{
  if (lmIsShareMode(a) || lmIsShareMode(b))
    return (a | b) == b;
  return lmStrictlyWeakerOrEqual[a][b] != 0;
}
// The modes under which a holder of a file's inode lock may change the inode.
inline bool lmAllowsInodeChange(int m)
{
  return m == LockModes::wo || m == LockModes::wf || m == LockModes::ww || m == LockModes::wa ||
         m == LockModes::xw || m == LockModes::lx;
}
