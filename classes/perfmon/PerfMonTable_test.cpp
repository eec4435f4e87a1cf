// Counter tables: chaining, reuse of released entries, the version count,
// and releases that must change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classes/basic/MutexNames.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "classes/perfmon/PerfMonTable.h"
#include "tasking/DebugOutput.h"

// The unpinned pool, as plain memory for the tests.
static bool poolEmpty = false;
void* shAlloc(int minBytes, int, int, Errno* errP, const char*)
{
  if (poolEmpty) {
    *errP = 12;
    return nullptr;
  }
  return calloc(1, (size_t)minBytes);
}
void shFree(void* p, int) { free(p); }

namespace {

std::string displayed()
{
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  FILE* old = setDumpStream(f);
  PerfMonTable::display();
  setDumpStream(old);
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

TEST(PerfMonTable, ChainsReusesAndCountsVersions)
{
  static PerfMonTable first(1);
  EXPECT_EQ(PerfMonTable::family.version, 1);
  PerfMonEntry* e[65];
  for (int i = 0; i < 65; i++) {
    perfMonValue v{};
    v.i32 = i;
    e[i] = PerfMonTable::addPerfMonItem(("c" + std::to_string(i)).c_str(), pmInt32, v);
    ASSERT_NE(e[i], nullptr);
  }
  // 65 registrations and the second table's construction.
  EXPECT_EQ(PerfMonTable::family.version, 1 + 65 + 1);
  ASSERT_NE(first.next, nullptr);
  EXPECT_EQ(e[64], &first.next->entries[0]);

  PerfMonTable::deletePerfMonItem(e[0]);
  PerfMonTable::deletePerfMonItem(e[0]);     // a second release changes nothing
  PerfMonTable::deletePerfMonItem(nullptr);
  EXPECT_EQ(PerfMonTable::family.version, 68);
  perfMonValue v{};
  v.i64 = (5LL << 32) | 7;
  PerfMonEntry* again = PerfMonTable::addPerfMonItem("big", pmInt64, v);
  EXPECT_EQ(again, &first.entries[0]);
  perfMonValue w{};
  EXPECT_NE(PerfMonTable::addPerfMonItem("other", pmInt32, w), again);   // not shared
  std::string text = displayed();
  EXPECT_NE(text.find("    slot 0: Int64 5:000000007 Version 1 Name big\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("    slot 1: Int32 1 Version 0 Name c1\n"), std::string::npos);
  EXPECT_NE(text.find("\n  New Table\n"), std::string::npos);
}

TEST(MBPerfMonTable, NoTableSpaceGivesNullAndCountsTheFailure)
{
  static MBPerfMonTable first(1);
  perfMonValue v{};
  for (int i = 0; i < PERFMON_TABLE_ENTRIES; i++)
    ASSERT_NE(MBPerfMonTable::addPerfMonItem("x", pmDouble, v), nullptr);
  poolEmpty = true;
  int fails = MBPerfMonTable::family.numFails;
  EXPECT_EQ(MBPerfMonTable::addPerfMonItem("y", pmDouble, v), nullptr);
  EXPECT_EQ(MBPerfMonTable::family.numFails, fails + 1);
  poolEmpty = false;
}

// Programs without the daemon's start-up register counters from several
// threads before any table is built: the family's mutex is built once and
// every counter gets an entry of its own.
TEST(PerfMonTable, ThreadsRegisteringBeforeAnyTableGetEntriesOfTheirOwn)
{
  static PerfMonFamily fresh{{}, mtxPerfmonTableUpdate, "PerfMonTable", "PerfMonItem name",
                             nullptr, nullptr, 0, 0, false, false};
  constexpr int THREADS = 8, EACH = 40;
  std::vector<PerfMonEntry*> got[THREADS];
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; t++)
    ts.emplace_back([t, &got] {
      perfMonValue v{};
      for (int i = 0; i < EACH; i++)
        got[t].push_back(PerfMonTableBase::add(fresh, "n", pmInt32, v));
    });
  for (auto& t : ts)
    t.join();
  std::set<PerfMonEntry*> all;
  for (auto& g : got)
    for (PerfMonEntry* e : g) {
      ASSERT_NE(e, nullptr);
      all.insert(e);
    }
  EXPECT_EQ(all.size(), size_t(THREADS * EACH));
}

}  // namespace
