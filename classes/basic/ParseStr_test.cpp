// The small string routines of the command parsers: lists cut in place,
// options by whole name, tokens and the device prefix.
#include "classes/basic/ParseStr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Feeds small texts to the string routines and compares what comes back, both the pointers
// returned and the characters written. The list splitter, the token reader and the prefix remover
// take writable text, so each of their inputs is first copied from its literal into a std::string.
// The option search takes a constant list and is given the literal itself.
TEST(ParseStr, ParseListSplitsInPlace)
{
  struct Case { const char* text; int max; std::vector<std::string> items; };
  Case cases[] = {
      {"a:b:", 7, {"a", "b"}},
      {"a:b:c", 2, {"a", "b"}},
      {"a::c", 7, {"a", "", "c"}},
      {"abc", 7, {"abc"}},
      {"a:b", 0, {}},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    // Eight slots suffice because no case passes a max above 7.
    char* items[8];
    int n = parseList(s.data(), ':', c.max, items);
    // A wrong count ends the test here, before the loop could read pointers that were not set.
    ASSERT_EQ(n, static_cast<int>(c.items.size())) << c.text;
    for (int i = 0; i < n; i++)
      EXPECT_EQ(items[i], c.items[i]) << c.text;
  }
}

TEST(ParseStr, ParseOptionsFindsTheWholeName)
{
  // "ab" stands before "a", so matching only the start of a name would return the wrong entry.
  const char* opts = "ab=1,a=2,flag,long=12345";
  char value[8];
  for (const char* name : {"a", "a="}) {
    const char* p = parseOptions(opts, name, value, sizeof value);
    EXPECT_STREQ(p, "a=2,flag,long=12345");
    EXPECT_STREQ(value, "2");
  }
  EXPECT_STREQ(parseOptions(opts, "flag", value, sizeof value), "flag,long=12345");
  EXPECT_STREQ(value, "");
  // A length of 4 leaves room for three characters and the NUL, so 12345 is cut to 123.
  parseOptions(opts, "long", value, 4);
  EXPECT_STREQ(value, "123");
  // "b" occurs only as the end of "ab", which must not count as a match.
  EXPECT_EQ(parseOptions(opts, "b", value, sizeof value), nullptr);
  EXPECT_EQ(parseOptions("x,", "y", value, sizeof value), nullptr);
  EXPECT_EQ(parseOptions("", "a", value, sizeof value), nullptr);
  EXPECT_EQ(parseOptions(opts, "=", value, sizeof value), nullptr);
}

TEST(ParseStr, NextTokenAndDevicePrefix)
{
  std::string s = "  foo,\tbar";
  char* cursor = s.data();
  EXPECT_STREQ(nextToken(&cursor, ","), "foo");
  EXPECT_STREQ(nextToken(&cursor, ","), "bar");
  // At the end of the text the token is an empty string, not null.
  EXPECT_STREQ(nextToken(&cursor, ","), "");

  EXPECT_EQ(bypassDevPrefix(nullptr), nullptr);
  struct { const char* in; const char* out; } cases[] = {
      {"sdb", "sdb"}, {"/dev/sdb1", "sdb1"}, {"/dev//sdb1", "sdb1"},
      {"/dev/nbd0", "/dev/nbd0"}, {"/dev/", "/dev/"}, {"/home/x1", "/home/x1"},
  };
  for (auto& c : cases) {
    std::string t = c.in;
    EXPECT_STREQ(bypassDevPrefix(t.data()), c.out) << c.in;
  }
}
