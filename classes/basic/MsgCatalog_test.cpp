// The catalogue: default texts without a catalogue, catalogue texts when
// one is installed, and the yes/no fall-backs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "classes/basic/MsgCatalog.h"

TEST(Catalogue, DefaultTextWithoutCatalogue)
{
  CleanupPelorNLS();
  EXPECT_STREQ(CatGets(18, 1, "default"), "default");
}

namespace {

// A catalogue made from the message source lines, at a path of its own.
struct TestCatalogue {
  std::string src, cat;
  explicit TestCatalogue(const char* lines)
  {
    std::string base = "/tmp/karv_cat_" + std::to_string(getpid());
    src = base + ".msg";
    cat = base + ".cat";
    FILE* f = std::fopen(src.c_str(), "w");
    if (f != nullptr) {
      std::fputs(lines, f);
      std::fclose(f);
    }
    ok = std::system(("gencat " + cat + " " + src).c_str()) == 0;
    chmod(cat.c_str(), 0644);
  }
  ~TestCatalogue()
  {
    unlink(src.c_str());
    unlink(cat.c_str());
  }
  bool ok = false;
};

// Runs body in a child as an ordinary user (NLSPATH counts for it only);
// the child's exit status is the number of failed checks.
int asOrdinaryUser(int (*body)(const char* cat), const char* cat)
{
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    _exit(body(cat));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

int readsTheCatalogue(const char* cat)
{
  // NLSPATH names the file itself; %N would expand to "karv.cat".
  setenv("NLSPATH", cat, 1);
  InitPelorNLS();
  int failed = CatHandle == (nl_catd)0;
  errno = 77;
  failed += std::strcmp(CatGets(18, 4, "all"), "alles") != 0;
  failed += errno != 77;
  failed += std::strcmp(CatGets(18, 5, "fallback"), "fallback") != 0;
  failed += std::strcmp(CatGets(12, 4, "other set"), "other set") != 0;
  // A text whose conversions are not the built-in one's is not used.
  failed += std::strcmp(CatGets(18, 6, "%d files in %s\n"), "%d Dateien in %s\n") != 0;
  failed += std::strcmp(CatGets(18, 7, "%d files in %s\n"), "%d files in %s\n") != 0;
  failed += std::strcmp(CatGets(18, 8, "%d files\n"), "%d files\n") != 0;
  failed += CleanupPelorNLS() != 0;
  failed += std::strcmp(CatGets(18, 4, "all"), "all") != 0;
  return failed;
}

const char kLines[] =
    "$set 18\n4 alles\n6 %d Dateien in %s\\n\n7 %s Dateien in %n%s\\n\n8 %d %s Dateien\\n\n";

}  // namespace

TEST(Catalogue, InstalledCatalogueWinsWhenItsConversionsMatch)
{
  TestCatalogue c(kLines);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(asOrdinaryUser(readsTheCatalogue, c.cat.c_str()), 0);
}

TEST(Catalogue, RootTakesNoCataloguePathFromTheEnvironment)
{
  ASSERT_EQ(geteuid(), 0u) << "run as root";
  TestCatalogue c(kLines);
  ASSERT_TRUE(c.ok);
  setenv("NLSPATH", c.cat.c_str(), 1);
  InitPelorNLS();
  EXPECT_STREQ(CatGets(18, 4, "all"), "all");
  EXPECT_STREQ(getenv("NLSPATH"), c.cat.c_str()) << "the environment stays as it was";
  CleanupPelorNLS();
  unsetenv("NLSPATH");
}

TEST(Catalogue, ConversionsCompareByWhatTheyTake)
{
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"%s: %d\n", "%s -- %d", true},      {"%-10s %5.2f%%", "%s %f", true},
               {"%*d", "%d", false},                 {"%s", "%s %s", false},
               {"%ld", "%d", false},                 {"no conversion", "100%% sure", true},
               {"%s", "%n", false},                  {"%1$s %2$d", "%s %d", false},
               {"%.*s", "%*s", true},                {"%s", "%", false}};
  for (const Case& c : cases) EXPECT_EQ(SameConversions(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(Catalogue, YesNoInCLocale)
{
  EXPECT_STRNE(new_nl_langinfo(YESSTR), "");
  EXPECT_STRNE(new_nl_langinfo(NOSTR), "");
  EXPECT_STREQ(new_nl_langinfo(CODESET), nl_langinfo(CODESET));
}
