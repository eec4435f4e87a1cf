// The catalogue: default texts without a catalogue, catalogue texts when
// one is installed, and the yes/no fall-backs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "classes/basic/MsgCatalog.h"

TEST(Catalogue, DefaultTextWithoutCatalogue)
{
  CleanupPelorNLS();
  EXPECT_STREQ(CatGets(18, 1, "default"), "default");
}

TEST(Catalogue, InstalledCatalogueWinsAndMissingMessageFallsBack)
{
  std::string dir = "/tmp/karv_cat_" + std::to_string(getpid());
  std::string src = dir + ".msg", cat = dir + ".cat";
  FILE* f = std::fopen(src.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "$set 18\n4 alles\n");
  std::fclose(f);
  ASSERT_EQ(std::system(("gencat " + cat + " " + src).c_str()), 0);
  // NLSPATH names the file itself; %N would expand to "karv.cat".
  setenv("NLSPATH", cat.c_str(), 1);
  InitPelorNLS();
  ASSERT_NE(CatHandle, (nl_catd)0);
  errno = 77;
  EXPECT_STREQ(CatGets(18, 4, "all"), "alles");
  EXPECT_EQ(errno, 77);
  EXPECT_STREQ(CatGets(18, 5, "fallback"), "fallback");
  EXPECT_STREQ(CatGets(12, 4, "other set"), "other set");
  EXPECT_EQ(CleanupPelorNLS(), 0);
  EXPECT_STREQ(CatGets(18, 4, "all"), "all");
  unsetenv("NLSPATH");
  unlink(src.c_str());
  unlink(cat.c_str());
}

TEST(Catalogue, YesNoInCLocale)
{
  EXPECT_STRNE(new_nl_langinfo(YESSTR), "");
  EXPECT_STRNE(new_nl_langinfo(NOSTR), "");
  EXPECT_STREQ(new_nl_langinfo(CODESET), nl_langinfo(CODESET));
}
