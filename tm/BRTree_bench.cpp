// Byte-range tree speed: insertion of many separate ranges, merging
// insertion, conflict walks and a batch insertion over many ranges.
#include <chrono>
#include <cstdio>

#include "tm/BRTree.h"

// Times tree operations in four phases and prints the cost of each in nanoseconds per range. The
// conflict walks and the batch insertion need the n separate ranges that the first phase leaves in
// the tree, so the order of phases matters; the merging run starts on an empty second tree.
typedef BRLockModes BR;

namespace {
double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void report(const char* what, int n, double seconds)
{
  std::printf("%-44s %8d ops %10.1f ns/op\n", what, n, seconds * 1e9 / n);
}
}

int main()
{
  const int n = 200000;
  BRTree t(0);
  int32_t counter = 0;
  double t0 = now();
  // Each range covers five bytes of a ten-byte stride, as [0, 4] and [10, 14], so none can merge.
  for (int i = 0; i < n; i++) t.btInsertRange((uint64_t)i * 10, (uint64_t)i * 10 + 4, BR::ro, i % 2, &counter);
  report("insert separate ranges", n, now() - t0);

  t0 = now();
  for (int i = 0; i < n; i++) {
    ServerPrefetchTraversalInfo_t ti = {BR::xw, 7, {(uint64_t)i * 10, (uint64_t)i * 10 + 2}, {{0, 0}}, nullptr};
    ti.tiConflict = 0;
    t.btTraverseConflict(ti.tiRequired.start, ti.tiRequired.end, btnCheckServerRange, &ti, 0);
  }
  report("conflict walk over one range", n, now() - t0);

  t0 = now();
  t.btInsertRange(0, (uint64_t)n * 10, BR::ro, 2, &counter);
  report("batch insert over every range (per range)", n, now() - t0);
  t.btDeleteAll(nullptr);

  BRTree m(0);
  t0 = now();
  for (int i = 0; i < n; i++) m.btInsertRange((uint64_t)i * 10, (uint64_t)i * 10 + 9, BR::ro, 1, nullptr);
  report("merging insert of touching ranges", n, now() - t0);
  std::printf("ranges left after merging: %u\n", m.btNRanges);
  m.btDeleteAll(nullptr);
  return 0;
}
