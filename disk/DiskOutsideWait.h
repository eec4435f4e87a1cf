// The calling thread's outside-wait text (and the disk it waits for) while
// it waits for a device or a command of the disk layer, for the display of
// waiting threads.
#pragma once

#include "tasking/Thread.h"

struct DiskOutsideWait {
  Thread* thP = Thread::currentThP();
  explicit DiskOutsideWait(const char* text, const char* disk = nullptr)
  {
    if (thP) {
      thP->outsideWaitText = text;
      thP->outsideWaitDisk = disk;
      thP->waitStart = HiResTime::now();
    }
  }
  ~DiskOutsideWait()
  {
    if (thP)
      thP->outsideWaitText = nullptr, thP->outsideWaitDisk = nullptr;
  }
  DiskOutsideWait(const DiskOutsideWait&) = delete;
  DiskOutsideWait& operator=(const DiskOutsideWait&) = delete;
};
