// The format walk of the call-back connection (see the header).  Flags,
// widths, precisions and every other character of a conversion, the
// asterisk included, take no argument.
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
    for (;; p++) {
      if (*p == '\0' || *p == '%') {
        *pos = p;
        return FmtConversion{fmtInvalid, start, p};
      }
      if (*p == 'l')
        longs++;
      else if (std::strchr("diouxXcefgEGs", *p))
        break;
    }
    *pos = p + 1;
    return FmtConversion{kindOf(*p, longs > 2 ? 2 : longs), start, p + 1};
  }
}
