// The mode tables checked against each other and against the rules they
// encode, and the lock word's counts, guard bits and text forms.
#include <gtest/gtest.h>

#include <string>

#include "lockmgr/LockModes.h"
#include "lockmgr/LockState.h"

namespace {

// Every bit of the word that belongs to mode m's field (a whole count, or
// the mode's bit).
uint64_t fieldOf(int m)
{
  return ls_update_table[m] * (lsHolderCount(ls_update_table[m], m) ? 0x1FF : 1);
}
constexpr uint64_t unusedBits = 0x07C0000000000000ull;   // bits 54-58

TEST(LockModeTables, OrderAndCompatibilityAreConsistent)
{
  for (int a = 0; a < 10; a++)
    for (int b = 0; b < 10; b++) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      EXPECT_EQ(lmCompatible[a][b], lmCompatible[b][a]);
      EXPECT_EQ(lmStrictlyStrongerOrEqual[a][b], lmStrictlyWeakerOrEqual[b][a]);
      if (a != b) {   // antisymmetric
        EXPECT_FALSE(lmStrictlyWeakerOrEqual[a][b] && lmStrictlyWeakerOrEqual[b][a]);
      }
      for (int c = 0; c < 10; c++) {   // transitive
        if (lmStrictlyWeakerOrEqual[a][b] && lmStrictlyWeakerOrEqual[b][c]) {
          EXPECT_TRUE(lmStrictlyWeakerOrEqual[a][c]);
        }
      }
      if (a < 9) {
        EXPECT_EQ(TokenPermits[a][b], b == 9 ? 1 : lmStrictlyStrongerOrEqual[a][b]);
      }
    }
  EXPECT_EQ(TokenPermits[0][9], 1);   // lx with no token at all
  EXPECT_FALSE(lmStrictlyWeakerOrEqual[2][3] || lmStrictlyWeakerOrEqual[3][2]);   // wo, rf
  EXPECT_FALSE(lmStrictlyWeakerOrEqual[5][2] || lmStrictlyWeakerOrEqual[2][5]);   // ww, wo
}

TEST(LockModeTables, ConflictMasksCoverExactlyTheIncompatibleModes)
{
  for (int m = 0; m < 10; m++) {
    SCOPED_TRACE(m);
    uint64_t want = 0;
    for (int o = 1; o < 10; o++)
      if (!lmCompatible[m][o])
        want |= fieldOf(o);
    // A counted mode's own guard bit is in its mask: a full count conflicts.
    uint64_t ownGuard = lsHolderCount(ls_update_table[m], m) ? ls_update_table[m] << 8 : 0;
    EXPECT_EQ(ConflictMask[m] & ~unusedBits, want | ownGuard);
    EXPECT_EQ(ConflictMaskNoOverflow[m], ConflictMask[m] & ~ownGuard);
    EXPECT_EQ(ConflictMask[m] & lsAcqPend, 0u);
    EXPECT_EQ(lmIsSemiExclusive[m], m == 5 || m == 6 || m == 8 || m == 9);
  }
}

TEST(LockModeTables, RevokeLockModeDrainsWhatTheDowngradeStrands)
{
  for (int held = 0; held < 9; held++)
    for (int nw = 0; nw < 9; nw++) {
      int r = RevokeLockMode[held][nw];
      SCOPED_TRACE(std::to_string(held) + "->" + std::to_string(nw));
      if (!lmStrictlyWeakerOrEqual[nw][held]) {
        EXPECT_EQ(r, -1);
        continue;
      }
      ASSERT_GE(r, 1);
      for (int m = 1; m < 9; m++) {
        if (TokenPermits[held][m] && !TokenPermits[nw][m]) {
          EXPECT_FALSE(lmCompatible[r][m]) << "mode " << m;
        }
      }
      EXPECT_TRUE(held != nw || r == LockModes::ro);
      EXPECT_TRUE(nw != 0 || held == 0 || r == LockModes::xw);
    }
}

TEST(LockModeTables, DowngradesAreWeakerAndCompatibleWithTheRequest)
{
  for (int type = 0; type < objTypeMax; type++) {
    RevokeDowngradeTable t = RevokeDowngradeMode[type];
    bool revocable = type == 2 || type == 3 || type == 4 || type == 6 || type == 10 || type == 11;
    EXPECT_EQ(t != nullptr, revocable) << type;
    if (!t)
      continue;
    for (int held = 0; held < 9; held++)
      for (int req = 0; req < 9; req++) {
        int d = t[held][req];
        if (d < 0)
          continue;
        SCOPED_TRACE(std::to_string(type) + ":" + std::to_string(held) + "," + std::to_string(req));
        EXPECT_TRUE(lmStrictlyWeakerOrEqual[d][held]);
        EXPECT_TRUE(lmCompatible[d][req]);
      }
  }
  EXPECT_EQ(RevokeDowngradeMode[10], RevokeDowngradeMode[11]);
  // The two cells where DMAPI and oplock differ.
  EXPECT_EQ(DmapiRevokeDowngradeMode[0][6], 0);
  EXPECT_EQ(OplockRevokeDowngradeMode[0][6], -1);
  EXPECT_EQ(DmapiRevokeDowngradeMode[8][1], 6);
  EXPECT_EQ(OplockRevokeDowngradeMode[8][1], 3);
}

TEST(LockState, TheGuardBitMakesThe257thHolderWait)
{
  for (int m : {1, 2, 3, 4, 7}) {
    SCOPED_TRACE(m);
    uint64_t s = 0;
    for (int i = 0; i < 255; i++)
      s += ls_update_table[m];
    EXPECT_EQ(s & ConflictMask[m], 0u);   // the 256th is granted
    s += ls_update_table[m];
    EXPECT_EQ(lsHolderCount(s, m), 256);
    EXPECT_NE(s & ConflictMask[m], 0u);               // the 257th waits
    EXPECT_EQ(s & ConflictMaskNoOverflow[m], 0u);     // but it is no real conflict
  }
  // ro beside ww/wa and the other shared modes, but not beside xw or lx.
  uint64_t s = ls_update_table[5] + ls_update_table[2] + ls_update_table[4];
  EXPECT_EQ(s & ConflictMask[1], 0u);
  EXPECT_NE((s + lsXwLock) & ConflictMask[1], 0u);
  EXPECT_NE(lsLxLock & ConflictMask[1], 0u);
  EXPECT_TRUE(lsModeHeld(lsWaLock, 6));
  EXPECT_FALSE(lsModeHeld(lsWaLock, 5));
}

TEST(LockState, TextForms)
{
  struct Case { uint64_t state; const char* text; } states[] = {
    {0, "[ (no locks) ]"},
    {lsAcqPend + 2 * ls_update_table[1], "[ acq ro: 2 ]"},
    {lsLxLock | lsXwLock | lsWaLock | lsWwLock, "[ lx xw wa ww ]"},
    {ls_update_table[1] + 2 * ls_update_table[2] + 3 * ls_update_table[3] +
         4 * ls_update_table[4] + 256 * ls_update_table[7], "[ ro: 1 rf: 3 wo: 2 wf: 4 rs: 256 ]"},
  };
  char buf[128];
  for (const Case& c : states)
    EXPECT_STREQ(lockStateToString(c.state, buf), c.text);
  EXPECT_STREQ(lockFlagsToString(0, buf), "[ ]");
  EXPECT_STREQ(lockFlagsToString(0x000F, buf), "[ dmn rvk pro frv ]");
  EXPECT_STREQ(lockFlagsToString(lfRevokeProcessing, buf), "[ pro ]");
}

TEST(ShareModes, AccessAgainstDeny)
{
  struct Case { int a, b; bool compatible; } cases[] = {
    {0x60 | 0x02, 0x50, false},   // access R deny M against access M
    {0x50, 0x60 | 0x02, false},
    {0x60, 0x60 | 0x01, true},    // deny A does not meet access R
    {0x48, 0x41, false},          // access A against deny A
    {0x60, 1, true},              // a plain mode beside a share mode
  };
  for (const Case& c : cases)
    EXPECT_EQ(lmModesCompatible(c.a, c.b), c.compatible) << std::hex << c.a << " " << c.b;
  EXPECT_TRUE(lmModeWeakerOrEqual(0x60, 0x62));
  EXPECT_FALSE(lmModeWeakerOrEqual(0x62, 0x60));
  EXPECT_TRUE(lmModeWeakerOrEqual(1, 8));
}

}  // namespace
