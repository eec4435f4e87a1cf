// The trace of internal failures answered as EIO: each kind is first once,
// also when many threads meet it at the same moment, and a full table
// traces nothing more rather than overwriting a kind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/EioTrace.h"

TEST(EioTrace, EachKindIsFirstOnceAcrossThreads)
{
  constexpr int kKinds = 16, kThreads = 8;
  const char* ops[] = {"race-a", "race-b"};
  std::atomic<int> firsts[2][kKinds] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      for (int o = 0; o < 2; o++)
        for (int k = 0; k < kKinds; k++)
          if (firstEioOfKind(ops[o], 200 + k))
            firsts[o][k]++;
    });
  go = true;
  for (std::thread& th : threads)
    th.join();
  for (int o = 0; o < 2; o++)
    for (int k = 0; k < kKinds; k++)
      EXPECT_EQ(firsts[o][k].load(), 1) << ops[o] << " " << 200 + k;
}

TEST(EioTrace, AFullTableTracesNoNewKind)
{
  std::vector<std::string> names;
  for (int i = 0; i < kEioKinds; i++)
    names.push_back("fill-" + std::to_string(i));
  for (const std::string& n : names)
    (void)firstEioOfKind(n.c_str(), 214);
  EXPECT_FALSE(firstEioOfKind("one-more", 214));
  EXPECT_FALSE(firstEioOfKind("fill-0", 214));
}
