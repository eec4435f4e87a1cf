// The readers of a session's FUSE device under the request patterns of a
// single caller: a write at a time, whose answering worker comes back after
// the next request took the reader left, and a removal, whose forget comes
// with the next removal.  The workers are modelled as the mount service
// runs them: a request that takes the last reader calls another back (or
// starts one), and a worker that answered may go aside.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "platform/host/DeviceReaders.h"

namespace {

constexpr int64_t kSecond = 1000000000;

struct Pool {
  host::DeviceReaders readers{2, kSecond};
  int64_t now = 0;
  int started = 1, parked = 0, calls = 0, asides = 0;

  Pool() { readers.addReader(); }
  void take()
  {
    if (!readers.took())
      return;
    readers.ranOut(now);
    calls++;
    if (parked > 0)
      parked--;
    else
      started++;
    readers.addReader();
  }
  void answer()
  {
    int othersBusy = 0;
    if (!readers.answered(now, &othersBusy) && readers.goAside(othersBusy, now)) {
      parked++;
      asides++;
    }
  }
};

// One write at a time: the worker that answered write n - 1 is back on
// the device before or after write n takes a reader, as it happens.
void oneWrite(Pool& p, bool backFirst)
{
  if (backFirst)
    p.answer();
  p.take();
  if (!backFirst)
    p.answer();
}

// rm: the answer of unlink n brings its forget and unlink n + 1 at once,
// taken before or after that worker is back; the forget ends first.
void oneRemoval(Pool& p, bool backFirst)
{
  if (backFirst)
    p.answer();
  p.take();
  p.take();
  if (!backFirst)
    p.answer();
  p.answer();
}

TEST(DeviceReaders, AStreamOfOneCallersRequestsNeitherSetsWorkersAsideNorCallsThemBack)
{
  struct Case {
    const char* pattern;
    std::function<void(Pool&, bool)> step;
    int64_t every;   // ns between steps
  };
  const Case cases[] = {
      {"writes", oneWrite, 40000},
      {"removals", oneRemoval, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Pool p;
    p.take();   // the first request, answered in the first step
    uint32_t order = 12345;
    int steps = int(3 * kSecond / c.every);
    for (int i = 0; i < steps; i++, p.now += c.every) {
      order = order * 1103515245 + 12345;
      c.step(p, (order >> 16) & 1);
    }
    // Workers start until the pattern finds a reader every time; at most
    // one goes aside and comes back per second after that.
    EXPECT_LE(p.started, 4);
    EXPECT_LE(p.calls, 3 + 3);
    EXPECT_LE(p.asides, 3);
  }
}

TEST(DeviceReaders, WorkersABurstNeededGoAsideOnceOneCallerIsLeft)
{
  Pool p;
  for (int i = 0; i < 8; i++)
    p.take();
  for (int i = 0; i < 7; i++)   // the last one is answered in the first step
    p.answer();
  EXPECT_EQ(p.started, 9);
  EXPECT_EQ(p.asides, 0) << "the readers ran out just now";
  EXPECT_EQ(p.readers.readers(), 8);
  // A second of single requests later the device keeps what they need.
  for (int i = 0; i < 30000; i++, p.now += 40000)
    oneWrite(p, i % 3 == 0);
  EXPECT_GE(p.readers.readers(), 2);
  EXPECT_LE(p.readers.readers(), 3);
  EXPECT_GE(p.asides, 6);
}

}  // namespace
