// The control device's request codes: each code named once, inside the
// module's table, and the counter dump's names of the gaps and the ends.
#include "classes/basic/KxRequestCodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

TEST(KxRequestCodes, EachCodeIsNamedOnceAndFitsTheTable)
{
  std::set<unsigned> seen;
#define KX_REQUEST_SEEN(name, code, text) \
  EXPECT_TRUE(seen.insert(code).second) << #name; \
  EXPECT_LT(unsigned(code), KX_REQUEST_SLOTS) << #name; \
  EXPECT_STREQ(kxRequestName(code), text) << #name;
  KX_REQUEST_CODES(KX_REQUEST_SEEN)
#undef KX_REQUEST_SEEN
  // Everything from 1 to the last slot but the three gaps.
  EXPECT_EQ(seen.size(), size_t(KX_REQUEST_SLOTS - 1 - 3));
}

TEST(KxRequestCodes, TheDumpNamesTheEndsAndGapsAsTheCountersShowThem)
{
  const struct {
    unsigned code;
    const char* name;
  } cases[] = {
      {0, "UNUSED 0"},          {70, "unused"},
      {71, "unused"},           {114, "unused"},
      {13, "RegisterKARVSessionId "}, {91, "noOp"},
      {122, "FreeSharedMemorySwiz"},  {123, "??"},
      {4294967295u, "??"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(kxRequestName(c.code), c.name) << c.code;
  EXPECT_EQ(KX_LAST_COUNTED_CODE, 121u);
}
