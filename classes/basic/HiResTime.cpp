// Arithmetic, comparison and text form of HiResTime.
#include "classes/basic/HiResTime.h"

#include <sys/time.h>

#include <cstdio>

#include "classes/basic/ByteOrder.h"
#include "logger/Assert.h"

// Keeps a time in two unsigned words and does its sums and differences in integers, so no
// nanosecond is lost to rounding. Sums go through the two-word constructor, whose normalise()
// carries surplus nanoseconds into the seconds, while subtracting one time from another borrows by
// hand and fills the words directly. Both expect normalised operands, which matters because the
// fields are public and can be written from outside. Comparisons between two times all rest on ==
// and <, which look at the words themselves.
const HiResTime realNever(0xFFFFFFFFu, 0u);
const HiResTime* HiResTime::neverP = &realNever;

// Repeated subtraction: a sum of two normalised values needs one step, and
// the two-word constructor accepts any nanosecond count.
void HiResTime::normalise()
{
  // Runs at most four times, because the largest 32-bit count, 4294967295, leaves 294967295 after
  // four subtractions.
  while (nanoseconds > nsPerSec - 1) {
    nanoseconds -= nsPerSec;
    seconds += 1;
  }
}

// An int argument means nanoseconds but a double means seconds: HiResTime(5) is {0, 5}, while
// HiResTime(5.0) is {5, 0}.
HiResTime::HiResTime(int nanosec) : seconds(0), nanoseconds(0)
{
  ASSERT(nanosec < 1000000000 && nanosec >= 0);
  nanoseconds = static_cast<unsigned int>(nanosec);
}

HiResTime::HiResTime(unsigned int s, unsigned int ns) : seconds(s), nanoseconds(ns)
{
  normalise();
}

// The fraction is rounded to the nearest nanosecond; a rounded fraction of
// one whole second carries into the seconds.
HiResTime::HiResTime(double d)
{
  long long whole = static_cast<long long>(d);
  seconds = static_cast<unsigned int>(whole);
  // Adding half a nanosecond before the truncating cast does the rounding. For 1.9999999996 the
  // fraction becomes 1.0000000001, the cast gives 1000000000, and normalise() turns {1,
  // 1000000000} into {2, 0}.
  nanoseconds = static_cast<unsigned int>(
      (d - static_cast<double>(whole) + 0.0000000005) * 1000000000.0);
  normalise();
}

HiResTime HiResTime::now()
{
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return HiResTime(static_cast<unsigned int>(tv.tv_sec),
                   static_cast<unsigned int>(tv.tv_usec) * 1000u);
}

HiResTime::operator double() const
{
  // A double has 53 significant bits, so large values lose nanoseconds: near 1.7 billion seconds
  // neighbouring doubles are about 238 ns apart.
  return seconds + nanoseconds / 1000000000.0;
}

HiResTime HiResTime::operator+(const HiResTime& rhs) const
{
  return HiResTime(seconds + rhs.seconds, nanoseconds + rhs.nanoseconds);
}

HiResTime HiResTime::operator+(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  return HiResTime(seconds, nanoseconds + rhs);
}

HiResTime& HiResTime::operator+=(const HiResTime& rhs)
{
  *this = *this + rhs;
  return *this;
}

HiResTime& HiResTime::operator+=(unsigned int rhs)
{
  ASSERT(rhs < 1000000000);
  *this = HiResTime(seconds, nanoseconds + rhs);
  return *this;
}

HiResTime HiResTime::operator-(const HiResTime& rhs) const
{
  HiResTime r;
  if (*this < rhs)
    return r;
  r.seconds = seconds - rhs.seconds;
  // Borrows one second when the nanoseconds fall short: {3, 100} - {1, 200} gives 1 second and 100
  // + 999999800 = 999999900 nanoseconds.
  if (nanoseconds < rhs.nanoseconds) {
    r.seconds -= 1;
    r.nanoseconds = nanoseconds + (nsPerSec - rhs.nanoseconds);
  } else {
    r.nanoseconds = nanoseconds - rhs.nanoseconds;
  }
  return r;
}

HiResTime HiResTime::operator-(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  ASSERT((*this) >= rhs);
  return *this - HiResTime(0u, rhs);
}

HiResTime& HiResTime::operator-=(const HiResTime& rhs)
{
  *this = *this - rhs;
  return *this;
}

HiResTime& HiResTime::operator-=(unsigned int rhs)
{
  ASSERT((*this) >= rhs);
  *this = *this - HiResTime(0u, rhs);
  return *this;
}

bool HiResTime::operator==(const HiResTime& rhs) const
{
  return seconds == rhs.seconds && nanoseconds == rhs.nanoseconds;
}

bool HiResTime::operator!=(const HiResTime& rhs) const
{
  return !(*this == rhs);
}

bool HiResTime::operator<(const HiResTime& rhs) const
{
  return seconds < rhs.seconds ||
         (seconds == rhs.seconds && nanoseconds < rhs.nanoseconds);
}

bool HiResTime::operator<=(const HiResTime& rhs) const
{
  return !(rhs < *this);
}

bool HiResTime::operator>(const HiResTime& rhs) const
{
  return rhs < *this;
}

bool HiResTime::operator>=(const HiResTime& rhs) const
{
  return !(*this < rhs);
}

bool HiResTime::operator==(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  return seconds == 0 && nanoseconds == rhs;
}

bool HiResTime::operator!=(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  return seconds != 0 || nanoseconds != rhs;
}

bool HiResTime::operator<(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  // Any nonzero seconds word is already at least one billion nanoseconds, more than rhs can be, so
  // {1, 4} < 5 is false.
  return seconds == 0 && nanoseconds < rhs;
}

bool HiResTime::operator<=(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  return seconds == 0 && nanoseconds <= rhs;
}

bool HiResTime::operator>(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  return seconds != 0 || nanoseconds > rhs;
}

bool HiResTime::operator>=(unsigned int rhs) const
{
  ASSERT(rhs < 1000000000);
  return seconds != 0 || nanoseconds >= rhs;
}

char* HiResTime::asString(char* buf, int bufSize) const
{
  ASSERT(bufSize >= 22);
  if (seconds == neverP->seconds && nanoseconds == neverP->nanoseconds)
    std::snprintf(buf, bufSize, "**NEVER**");
  else
    std::snprintf(buf, bufSize, "%u.%09d", seconds, static_cast<int>(nanoseconds));
  return buf;
}

// Both words are swapped before the constructor normalises; carrying on unswapped words would
// corrupt the value.
void cnvHiResTime(HiResTime* t)
{
  *t = HiResTime(byteSwap(t->seconds), byteSwap(t->nanoseconds));
}
