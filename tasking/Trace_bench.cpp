// Cost of trace points: a disabled point (one byte load and compare), and
// enabled binary and text records written to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tasking/Trace.h"

namespace {
// Times trace points by calling a lambda n times and dividing the steady-clock time by n, so loop
// and call overhead are part of each figure. The class level is switched between the runs to
// measure the disabled point first, then the three record kinds.
template <typename F>
double nsPerCall(long n, F f)
{
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++)
    f(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}
}  // namespace

int main()
{
  // Set directly, so records pass through the normal write path but are discarded by the kernel.
  TraceDevHandle = open("/dev/null", O_WRONLY);
  TraceFlagsP[TRACE_FS] = 0;
  double off = nsPerCall(100000000, [](long i) { TRACE_S(TRACE_FS, 3, 0x1234, 2, 250, (int)i, 7); });
  // Level 10 is above the points' 3, so each call below builds and writes a record.
  TraceFlagsP[TRACE_FS] = 10;
  double words = nsPerCall(1000000, [](long i) { TRACE_S(TRACE_FS, 3, 0x1234, 2, 250, (int)i, 7); });
  double str = nsPerCall(1000000, [](long i) { TRACE_S(TRACE_FS, 3, 0x1235, 1, 1, (int)i, "a string of some length"); });
  double text = nsPerCall(1000000, [](long i) { TRACE_X(TRACE_FS, 3, 0x1236, "pass %ld of %s", i, "x"); });
  std::printf("disabled trace point   %8.2f ns\n", off);
  std::printf("2-word record          %8.1f ns\n", words);
  std::printf("word + string record   %8.1f ns\n", str);
  std::printf("text record            %8.1f ns\n", text);
  return 0;
}
