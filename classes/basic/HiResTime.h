// HiResTime: the daemon's one time value, a point in time or an interval in
// whole seconds (wrapping modulo 2^32) and nanoseconds.  Every constructor
// and operator yields a normalised value (nanoseconds below one billion).
// An unsigned-int operand is a number of nanoseconds below one billion.
#pragma once

class HiResTime {
 public:
  static constexpr unsigned int nsPerSec = 1000000000;

  unsigned int seconds;
  unsigned int nanoseconds;

  // The time that never comes: compare against *neverP for "no deadline".
  static const HiResTime* neverP;

  HiResTime() : seconds(0), nanoseconds(0) {}
  explicit HiResTime(int nanosec);
  HiResTime(unsigned int s, unsigned int ns);
  explicit HiResTime(double d);

  // The current time of day (microsecond resolution).
  static HiResTime now();

  operator double() const;

  HiResTime operator+(const HiResTime& rhs) const;
  HiResTime operator+(unsigned int rhs) const;
  HiResTime& operator+=(const HiResTime& rhs);
  HiResTime& operator+=(unsigned int rhs);
  // Subtracting a later time gives {0, 0}; subtracting more nanoseconds
  // than the value holds is an assertion failure.
  HiResTime operator-(const HiResTime& rhs) const;
  HiResTime operator-(unsigned int rhs) const;
  HiResTime& operator-=(const HiResTime& rhs);
  HiResTime& operator-=(unsigned int rhs);

  bool operator==(const HiResTime& rhs) const;
  bool operator!=(const HiResTime& rhs) const;
  bool operator<(const HiResTime& rhs) const;
  bool operator<=(const HiResTime& rhs) const;
  bool operator>(const HiResTime& rhs) const;
  bool operator>=(const HiResTime& rhs) const;

  bool operator==(unsigned int rhs) const;
  bool operator!=(unsigned int rhs) const;
  bool operator<(unsigned int rhs) const;
  bool operator<=(unsigned int rhs) const;
  bool operator>(unsigned int rhs) const;
  bool operator>=(unsigned int rhs) const;

  // "**NEVER**" for the never value, else "%u.%09d"; bufSize must be at
  // least 22.  Returns buf.
  char* asString(char* buf, int bufSize) const;

 private:
  void normalise();
};

// The never value {0xFFFFFFFF, 0}.
extern const HiResTime realNever;

// Converts a time value received from a peer of the other byte order.
void cnvHiResTime(HiResTime* t);
