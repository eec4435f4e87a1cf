// Option value validators.  The command-line errors of the integer
// validator come with the command service's message table; until then it
// reports its result code only.
#include "cfgmgr/OptionValidate.h"

#include <strings.h>

#include <cstdarg>
#include <cstdint>

#include "cfgmgr/CmdOutput.h"

static const int64_t kIntLimit = 2147483647;

Errno validate_and_cvt_int(int fd, const char* option, const char* text, int* out,
                           unsigned int allowSuffix, unsigned int checkRange, int min,
                           int max, unsigned int printErrors)
{
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (*p < '0' || *p > '9')
    return E_INVAL;
  int64_t v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > kIntLimit) {
      overflow = true;
      v = kIntLimit + 1;
    }
  }
  if (allowSuffix && *p != '\0' && p[1] == '\0') {
    int64_t unit = *p == 'k' || *p == 'K' ? 1024
                 : *p == 'm' || *p == 'M' ? 1048576
                 : *p == 'g' || *p == 'G' ? 1073741824 : 0;
    if (unit != 0) {
      p++;
      v *= unit;
      if (v > kIntLimit)
        overflow = true;
    }
  }
  if (*p != '\0' || (negative && v == 0 && !overflow))
    return E_INVAL;
  if (overflow)
    return checkRange ? E_RANGE : E_INVAL;
  int value = static_cast<int>(negative ? -v : v);
  if (checkRange && (value < min || value > max))
    return E_RANGE;
  *out = value;
  return 0;
}

Errno validate_and_cvt_str_choice(int fd, const char* option, const char* text,
                                  int* choice, const char* first, ...)
{
  va_list ap;
  va_start(ap, first);
  int index = 0;
  for (const char* c = first; c != nullptr; c = va_arg(ap, const char*), index++) {
    if (strcasecmp(text, c) == 0) {
      va_end(ap);
      *choice = index;
      return 0;
    }
  }
  va_end(ap);
  *choice = -1;
  // The error lists every choice; walk them again for it.
  va_start(ap, first);
  const char* c[8] = {first};
  int n = 1;
  while (n < 7 && (c[n] = va_arg(ap, const char*)) != nullptr)
    n++;
  c[n] = nullptr;
  va_end(ap);
  printCLEM(fd, CLEM_KEYWORD_INCORRECT, text, c[0], c[1], c[2], c[3], c[4], c[5], c[6],
            c[7]);
  return E_INVAL;
}
