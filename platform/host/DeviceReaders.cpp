// The reader count of a session's FUSE device (see DeviceReaders.h).  A
// worker that answered often comes back a moment after the next request
// took the reader left, so a rule judging each answer alone would set one
// worker aside and call another back about every request; readers go aside
// only once the device has had enough of them for a while.
#include "platform/host/DeviceReaders.h"

#include <algorithm>
#include <climits>
#include <ctime>

namespace host {

int64_t steadyNanos()
{
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

DeviceReaders::DeviceReaders(int least, int64_t asideAfter)
    : least_(least), asideAfter_(asideAfter), lastRanOut_(INT64_MIN / 2)
{
}

bool DeviceReaders::took()
{
  busy_++;
  return --idle_ == 0;
}

// Enough readers that as many callers as are busy now find one at once
// next time, and the readers have not run out lately.
bool DeviceReaders::toSpare(int othersBusy, int64_t now) const
{
  return idle_ >= std::max(least_, othersBusy + 2) &&
         now - lastRanOut_.load(std::memory_order_relaxed) >= asideAfter_;
}

bool DeviceReaders::answered(int64_t now, int* othersBusy)
{
  *othersBusy = --busy_;
  // Another reader is never wrong, so the common case takes no lock.
  if (toSpare(*othersBusy, now))
    return false;
  idle_++;
  return true;
}

bool DeviceReaders::goAside(int othersBusy, int64_t now)
{
  if (toSpare(othersBusy, now))
    return true;
  idle_++;
  return false;
}

}  // namespace host
