// The command service's echo of a command on the console: a caller's words
// cannot make lines of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdService.h"

TEST(CommandEcho, ControlCharactersOfTheCallersWordsAreEscaped)
{
  struct Case {
    std::string word, shown;
  } cases[] = {{"fs1", "fs1"},
               {"fs1\nMon Dec 28 08:00:00 2026: Command: vrdelfs fs2", "fs1\\x0AMon Dec 28 08:00:00 2026: Command: vrdelfs fs2"},
               {"a\rb\tc\x1b[2J\x7f", "a\\x0Db\\x09c\\x1B[2J\\x7F"},
               {"d\\x0A \xc3\xa9", "d\\x0A \xc3\xa9"}};
  for (const Case& c : cases) {
    char* argv[] = {const_cast<char*>("vrlssnapshot"), const_cast<char*>(c.word.c_str())};
    char* line = buildCommandLine(argv, 2);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), "vrlssnapshot " + c.shown);
    std::free(line);
  }
}
