// How many of a session's FUSE workers read its device, and when a worker
// that answered goes back to it or may wait aside.  The workers' threads,
// their lock and the waits aside are the mount service's (MountService.cpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace host {

// The steady clock, in nanoseconds.
int64_t steadyNanos();

class DeviceReaders {
 public:
  // least: the readers kept on the device however quiet it is; asideAfter:
  // how long the readers must have sufficed before one may go aside.
  DeviceReaders(int least, int64_t asideAfter);

  // One more worker reads the device (a new one, or one called back).
  void addReader() { idle_++; }
  // A reader took a request: true when it was the last one, so that another
  // is to be called to the device.
  bool took();
  // Called with the workers' lock held when the device is found without a
  // reader (a request took the last one): no reader was to spare.
  void ranOut(int64_t now) { lastRanOut_.store(now, std::memory_order_relaxed); }
  int readers() const { return idle_; }

  // A worker answered its request.  true: it counts as a reader again;
  // false: readers may be to spare, which the caller checks again with
  // toSpare under the workers' lock, so that setting it aside never crosses
  // a call of another reader.  othersBusy is set either way.
  bool answered(int64_t now, int* othersBusy);
  // Under the workers' lock: true, the worker goes aside; false, it was
  // counted as a reader again.
  bool goAside(int othersBusy, int64_t now);

 private:
  bool toSpare(int othersBusy, int64_t now) const;

  const int least_;
  const int64_t asideAfter_;
  std::atomic<int> idle_{0};   // the workers reading the device or about to
  std::atomic<int> busy_{0};   // the workers serving a request
  std::atomic<int64_t> lastRanOut_;
};

}  // namespace host
