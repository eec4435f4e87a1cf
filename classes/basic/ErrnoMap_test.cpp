// Error-number conversions in both directions, the system-code table and
// the language-information items.
#include <gtest/gtest.h>

#include "classes/basic/ErrnoMap.h"

// Checks the error-number and item conversions against fixed pairs of input and expected output.
// Three of the tests walk a table of such pairs, and their failure messages name the input, so a
// wrong row can be told from the output; the other two check single values.
struct ErrnoCase {
  Errno in;
  Errno out;
};

TEST(ErrnoMap, InternalToLinux)
{
  // The rows 45 to 35 and 35 to 42 show that a number must be converted once only: a second pass
  // would turn 45 into 42.
  const ErrnoCase cases[] = {
      {0, 0},     {34, 34},   {35, 42},   {44, 51},   {45, 35},   {46, 125},
      {51, 51},   {58, 89},   {78, 110},  {88, 122},  {89, 89},   {92, 92},
      {93, 66},   {94, 94},   {108, 108}, {109, 38},  {128, 52},  {156, 124},
      {157, 157}, {199, 199}, {200, 200}, {307, 307}, {-1, -1},   {-5000, -5000},
  };
  for (const ErrnoCase& c : cases)
    EXPECT_EQ(OruToLinuxErrno(c.in), c.out) << "internal " << c.in;
}

TEST(ErrnoMap, LinuxToInternal)
{
  // Both 69 and 138 give 138, so the internal number alone cannot tell which Linux error it came
  // from.
  const ErrnoCase cases[] = {
      {0, 0},     {34, 34},   {35, 45},   {42, 35},   {58, 58},   {89, 58},
      {110, 78},  {125, 46},  {69, 138},  {137, 124}, {138, 138}, {199, 199},
      {200, 200}, {-1, -1},
  };
  for (const ErrnoCase& c : cases)
    EXPECT_EQ(LinuxToOruErrno(c.in), c.out) << "linux " << c.in;
}

// Each table is applied in its own direction: some values come back, some
// do not.
TEST(ErrnoMap, TablesAreNotInverses)
{
  EXPECT_EQ(LinuxToOruErrno(OruToLinuxErrno(46)), 46);
  EXPECT_EQ(LinuxToOruErrno(OruToLinuxErrno(78)), 78);
  // Linux 58 stays 58 on the way in, but internal 58 becomes 89 on the way out.
  EXPECT_EQ(OruToLinuxErrno(LinuxToOruErrno(58)), 89);
}

TEST(ErrnoMap, SystemCodesToClassic)
{
  const ErrnoCase cases[] = {
      {246, 0},  {210, 1},   {711, 1},  {214, 5},   {715, 5},   {223, 11},
      {204, 12}, {305, 12},  {207, 16}, {202, 22},  {710, 22},  {692, 23},
      {254, 26}, {213, 28},  {679, 46}, {236, 48},  {304, 110}, {235, 112},
      {307, 116}, {666, 116}, {686, 116},
      // listed as unchanged, and values the table does not name
      {201, 201}, {209, 209}, {237, 237}, {245, 245}, {200, 200}, {5, 5},
      {0, 0},    {-3, -3},   {9999, 9999},
  };
  for (const ErrnoCase& c : cases)
    EXPECT_EQ(PelorToOruErrno(c.in), c.out) << "code " << c.in;
}

TEST(ErrnoMap, LanguageInformationItems)
{
  EXPECT_EQ(LinuxToOruNlsVal(0x50002), 46);
  EXPECT_EQ(LinuxToOruNlsVal(0x50003), 47);
  // An item that already has its internal number passes through unchanged.
  EXPECT_EQ(LinuxToOruNlsVal(46), 46);
  EXPECT_EQ(OruToLinuxNlsVal(46), 0x50002);
  EXPECT_EQ(OruToLinuxNlsVal(47), 0x50003);
  EXPECT_EQ(OruToLinuxNlsVal(0x50002), 0x50002);
}
