// The format walk of the call-back connection (see the header).  Flags,
// widths, precisions, length modifiers and the asterisk take no argument;
// any other character inside a conversion makes the format invalid.
#include "cfgmgr/FormatWalk.h"

#include <cstring>

static FmtArgKind kindOf(char c, int longs)
{
  if (std::strchr("diouxX", c))
    return longs == 0 ? fmtInt : longs == 1 ? fmtLong : fmtLongLong;
  if (c == 'c')
    return fmtChar;
  if (std::strchr("efgEG", c))
    return fmtDouble;
  return fmtString;
}

FmtConversion nextConversion(const char** pos)
{
  const char* p = *pos;
  for (;;) {
    while (*p != '\0' && *p != '%')
      p++;
    if (*p == '\0') {
      *pos = p;
      return FmtConversion{fmtEnd, p, p};
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    const char* start = p++;
    int longs = 0;
    for (; *p != '\0' && std::strchr(FMT_SKIPPED_CHARS, *p); p++)
      if (*p == 'l')
        longs++;
    // The end of the format, a '%', or any other character where the
    // conversion belongs: "%n", "%1$d" and their kin would let the sender
    // choose what the formatting writes or reads.
    if (*p == '\0' || !std::strchr(FMT_CONVERSION_CHARS, *p)) {
      *pos = p;
      return FmtConversion{fmtInvalid, start, p};
    }
    *pos = p + 1;
    return FmtConversion{kindOf(*p, longs > 2 ? 2 : longs), start, p + 1};
  }
}
