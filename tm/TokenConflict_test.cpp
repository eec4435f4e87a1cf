// Conflict and upgrade rules, whole-object and byte-range, against the mode
// tables and the share-reservation bit rules.
#include <gtest/gtest.h>

#include "lockmgr/LockModes.h"
#include "tm/TokenConflict.h"

typedef LockModes LM;
typedef BRLockModes BR;

namespace {
const char* const names[] = {"nl", "ro", "wo", "rf", "wf", "ww", "wa", "rs", "xw", "lx"};

// Pairs that two nodes may hold at once, row by row.
const char* const compatibleWith[] = {
  "nl ro wo rf wf ww wa rs xw lx", "nl ro wo rf wf ww wa rs", "nl ro wo rf wf ww wa",
  "nl ro wo rf ww rs", "nl ro wo wf", "nl ro wo rf rs", "nl ro wo", "nl ro rf ww rs", "nl", "nl"};
// Modes that each mode is weaker than or equal to.
const char* const weakerOrEqualTo[] = {
  "nl ro wo rf wf ww wa rs xw lx", "ro wo rf wf ww wa rs xw lx", "wo wf wa xw lx",
  "rf ww wa rs xw lx", "wf wa xw lx", "ww wa xw lx", "wa xw lx", "rs xw lx", "xw lx", "lx"};

bool listed(const char* list, int m)
{
  std::string s = std::string(" ") + list + " ";
  return s.find(std::string(" ") + names[m] + " ") != std::string::npos;
}
}

TEST(TokenConflict, OrdinaryModesFollowTheTables)
{
  for (int a = 0; a < 10; a++)
    for (int b = 0; b < 10; b++) {
      SCOPED_TRACE(std::string(names[a]) + "/" + names[b]);
      EXPECT_EQ(IsConflict(a, b), listed(compatibleWith[a], b) ? 0 : 1);
      EXPECT_EQ(IsConflict(a, b), IsConflict(b, a));
      EXPECT_EQ(UpgradeTest(a, b), listed(weakerOrEqualTo[a], b) ? 0 : 1);
    }
  EXPECT_EQ(IsConflict(LM::ww, LM::ww), 1);
  EXPECT_EQ(IsConflict(LM::wa, LM::wa), 1);
  EXPECT_EQ(IsConflict(LM::ro, LM::ro), 0);
}

TEST(TokenConflict, ShareReservations)
{
  struct { int a, b, conflict; } cases[] = {
    {32 + 2 + 64, 16 + 64, 1},   // read, deny write-modify / write-modify access
    {32 + 4 + 64, 32 + 64, 1},   // read, deny read / read
    {96, 96, 0},                 // two read-only opens without deny bits
    {32 + 1 + 64, 32 + 2 + 64, 0},   // deny bits that meet no access
    {8 + 64, 1 + 64, 1},         // write-append against deny write-append
    {64, 127, 0},                // no access at all conflicts with nothing
    {32 + 64, LM::xw, 0},        // share rule applies when one mode is a share mode
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b));
    EXPECT_EQ(IsConflict(c.a, c.b), c.conflict);
    EXPECT_EQ(IsConflict(c.b, c.a), c.conflict);
  }
  EXPECT_EQ(UpgradeTest(96, 98), 0);
  EXPECT_EQ(UpgradeTest(98, 96), 1);
  for (int m = 64; m < 128; m++) EXPECT_EQ(UpgradeTest(m, m), 0);
}

TEST(TokenConflict, ByteRangeTable)
{
  int expect[3][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}};
  for (int a = 0; a < 3; a++)
    for (int b = 0; b < 3; b++) EXPECT_EQ(IsBRConflict(a, b), expect[a][b]);
}

TEST(TokenConflictDeath, ByteRangeModesOutsideNlToXw)
{
  EXPECT_DEATH(IsBRConflict(BR::sx, BR::ro), "mode1");
  EXPECT_DEATH(IsBRConflict(BR::ro, -1), "mode2");
}
