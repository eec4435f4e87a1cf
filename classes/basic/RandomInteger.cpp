// The random-number seed and lock.
#include "classes/basic/RandomInteger.h"

#include <sys/time.h>

#include <cstdlib>

// Guards the C library's random() with one mutex; classInit must run before the first
// lockedRandom, since it initialises the mutex and seeds the generator.
StaticThMutex RandomInteger::mutex;

unsigned int RandomInteger::seedOf(unsigned int sec, unsigned int usec)
{
  // With usec below 1000000 the product fits in 32 bits and the shift leaves at most 30517, so
  // only the low 15 bits of sec change.
  return ((usec * 1000u) >> 15) ^ sec;
}

void RandomInteger::classInit()
{
  mutex.init(mtxRandomInteger);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  srandom(seedOf(static_cast<unsigned int>(tv.tv_sec), static_cast<unsigned int>(tv.tv_usec)));
}

long RandomInteger::lockedRandom()
{
  mutex.acquire();
  long r = random();
  mutex.release();
  return r;
}
