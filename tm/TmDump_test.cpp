// The token manager's dump topics: what each prints, a selection that
// matches no domain, request-option lines only for used options, and the
// first request rate of 0.
#include <gtest/gtest.h>

#include <string>

#include "tm/TmServerTestSupport.h"

namespace {
// Runs the dump topics on two fixture domains and checks the text they print. capture redirects
// the dump stream to a temporary file while the topic runs, then puts it back and returns the
// file's content. The order of the calls matters: the rate and the check for unused options come
// before the one request that changes the counters.
template <class F>
std::string capture(F f)
{
  FILE* out = tmpfile();
  tmDprintfSetStream(out);
  f();
  tmDprintfSetStream(nullptr);
  // The position after the last write is the length of the text, so it has to be taken before
  // rewind.
  std::string s(ftell(out), '\0');
  rewind(out);
  size_t n = fread(&s[0], 1, s.size(), out);
  s.resize(n);
  fclose(out);
  return s;
}
}  // namespace

TEST(TmDump, TopicsPrintDomainsTokensAndRates)
{
  TmServerFixture f(0x4001);
  TmServerFixture other(0x4002);
  std::string first = capture([] { tmDumpStats(true); });
  EXPECT_NE(first.find("     time   nTokens   nRanges nRequests    req/sec\n"), std::string::npos);
  // Holds only for the first tmDumpStats call in the process, because the earlier sample lives in
  // static variables.
  EXPECT_NE(first.find("     0.0000\n"), std::string::npos) << first;

  std::string quiet = capture([] { tmDomains(); });
  EXPECT_NE(quiet.find("Domain: fs4001 id: 00004001:5A5A5A5A, server: 0"), std::string::npos);
  EXPECT_EQ(quiet.find("       entry "), std::string::npos);   // no option used yet

  TmTestReq q;
  q.flags = CTM_A_MULTIACQUIRE | 1u << 24;
  q.prefSeq[1] = 1;
  // The option line and the token line expected below exist only once this request has been
  // granted.
  ASSERT_EQ(f.tell(q).head.result, 0);
  std::string all = capture([] { tmDump(true, "tokenmgr 00004001:5A5A5A5A"); });
  EXPECT_EQ(all.rfind("Token Manager: with locks\n", 0), 0u);
  EXPECT_NE(all.find("       entry   1 READ                           used       1 items cached       1\n"),
            std::string::npos)
    << all;
  EXPECT_NE(all.find("       type Mnode   hits       0 prefetches       0 revokes before use       0\n"),
            std::string::npos);
  EXPECT_NE(all.find("TokenID: majType 1 minType 7"), std::string::npos);
  EXPECT_EQ(all.find("Domain: fs4002"), std::string::npos);   // other domains not selected

  // A well-formed id that matches neither fixture: the heading still prints, but no domain does.
  std::string none = capture([] { tmDump(false, "tokenmgr 12345678:9ABCDEF0"); });
  EXPECT_EQ(none.rfind("Token Manager: without locks\n", 0), 0u);
  EXPECT_EQ(none.find("Domain:"), std::string::npos);
}
