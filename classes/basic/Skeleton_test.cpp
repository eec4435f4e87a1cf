// Checks that the build's shared pieces link: the catalogue falls back to
// the default text and a failed assertion ends the process.
#include <gtest/gtest.h>

#include "classes/basic/Errno.h"
#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"

TEST(Catalogue, DefaultTextWithoutCatalogue)
{
  EXPECT_STREQ(CatGets(18, 1, "default"), "default");
}

TEST(AssertDeathTest, FailedAssertionAborts)
{
  int x = 1;
  EXPECT_DEATH(ASSERT(x == 2), "Assert exp\\(x == 2\\)");
}
