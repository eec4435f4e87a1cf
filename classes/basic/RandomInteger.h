// Random numbers come from the platform's random(), seeded once at start-up;
// callers hold RandomInteger::mutex around each call.
#pragma once

#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"

class RandomInteger {
 public:
  static StaticThMutex mutex;

  // Once at start-up: initialises the mutex and seeds random() from the
  // time of day.
  static void classInit();
  // The seed made from the seconds and microseconds of the time of day.
  static unsigned int seedOf(unsigned int sec, unsigned int usec);
  // One draw of random() with the mutex held.
  static long lockedRandom();
};
