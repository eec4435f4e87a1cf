// Option value validators (see the header).
#include "cfgmgr/OptionValidate.h"

#include <langinfo.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdOutput.h"
#include "logger/Assert.h"

// The common parse of the two integer validators, on 64-bit magnitudes with
// the given limit.
static Errno parseInt(const char* value, unsigned allowSuffix, unsigned checkRange,
                      unsigned long long limit, long long* out)
{
  const char* p = value;
  bool negative = false;
  if (*p == '-' || *p == '+')
    negative = *p++ == '-';
  size_t n = std::strlen(p);
  unsigned long long mult = 1;
  if (allowSuffix && n > 0) {
    char s = p[n - 1];
    mult = s == 'k' || s == 'K' ? 1024ULL
         : s == 'm' || s == 'M' ? 1048576ULL
         : s == 'g' || s == 'G' ? 1073741824ULL : 1;
    if (mult != 1)
      n--;
  }
  if (n == 0)
    return E_INVAL;
  Errno over = checkRange ? E_RANGE : E_INVAL;
  unsigned long long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!isdigit((unsigned char)p[i]))
      return E_INVAL;
    unsigned d = (unsigned)(p[i] - '0');
    if (v > (limit - d) / 10)
      return over;
    v = v * 10 + d;
  }
  if (v == 0 && negative)
    return E_INVAL;
  if (v > limit / mult)
    return over;
  v *= mult;
  *out = negative ? -(long long)v : (long long)v;
  return 0;
}

// parseInt, then the range check when it is asked for.
static Errno parseInRange(const char* value, unsigned allowSuffix, unsigned checkRange,
                          unsigned long long limit, long long low, long long high,
                          long long* out)
{
  Errno rc = parseInt(value, allowSuffix, checkRange, limit, out);
  if (rc == 0 && checkRange && (*out < low || *out > high))
    rc = E_RANGE;
  return rc;
}

Errno validate_and_cvt_int(int sock, const char* option, const char* value, int* result,
                           unsigned allowSuffix, unsigned checkRange, int low, int high,
                           unsigned printError)
{
  long long v = 0;
  Errno rc = parseInRange(value, allowSuffix, checkRange, 2147483647ULL, low, high, &v);
  if (rc == 0)
    *result = (int)v;
  else if (printError && rc == E_INVAL)
    printCLEM(sock, CLEM_BAD_VALUE, value, option);
  else if (printError)
    printCLEM(sock, CLEM_VALUE_RANGE, value, option, low, high);
  return rc;
}

Errno validate_and_cvt_int64(int sock, const char* option, const char* value,
                             long long* result, unsigned allowSuffix, unsigned checkRange,
                             long long low, long long high, unsigned printError)
{
  long long v = 0;
  Errno rc = parseInRange(value, allowSuffix, checkRange, 9223372036854775807ULL, low, high, &v);
  if (rc == 0)
    *result = v;
  else if (printError && rc == E_INVAL)
    printCLEM(sock, CLEM_BAD_VALUE, value, option);
  else if (printError)
    printCLEM(sock, CLEM_VALUE_RANGE64, value, option, low, high);
  return rc;
}

// Prints the choice error with the choices of ap (after choice1).
static void printChoices(int sock, const char* option, const char* value, const char* choice1,
                         ...)
{
  va_list ap;
  va_start(ap, choice1);
  if (option != nullptr)
    va_printCLEM(sock, CLEM_OPT_CHOICE_ERR, option, choice1, ap);
  else
    va_printCLEM(sock, CLEM_KWD_CHOICE_ERR, value, choice1, ap);
  va_end(ap);
}

Errno validate_and_cvt_str_choice(int sock, const char* option, const char* value, int* index,
                                  const char* choice1, ...)
{
  const char* c[11] = {choice1};
  int n = 1;
  va_list ap;
  va_start(ap, choice1);
  while (n < 11 && c[n - 1] != nullptr)
    c[n++] = va_arg(ap, const char*);
  va_end(ap);
  ASSERT(c[n - 1] == nullptr);   // at most ten choices
  for (int i = 0; c[i] != nullptr; i++) {
    if (strcasecmp(value, c[i]) == 0) {
      *index = i;
      return 0;
    }
  }
  *index = -1;
  printChoices(sock, option, value, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9],
               nullptr);
  return E_INVAL;
}

Errno validate_and_cvt_no_yes(int sock, const char* option, const char* value, int* result)
{
  char* no = nullptr;
  char* yes = nullptr;
  Errno rc = get_std_nls_str(sock, NOSTR, &no);
  if (rc == 0)
    rc = get_std_nls_str(sock, YESSTR, &yes);
  if (rc == 0) {
    if (no[0] != '\0' && strcasecmp(value, no) == 0)
      *result = 0;
    else if (yes[0] != '\0' && strcasecmp(value, yes) == 0)
      *result = 1;
    else if (strcasecmp(value, "no") == 0)
      *result = 0;
    else if (strcasecmp(value, "yes") == 0)
      *result = 1;
    else {
      // A locale without the words (the C locale) takes the English ones.
      eprintf(sock, 1, 32, "Value for option '%s' is incorrect.  Valid values are %s, %s.\n",
              option, no[0] != '\0' ? no : "no", yes[0] != '\0' ? yes : "yes");
      rc = E_INVAL;
    }
  }
  std::free(no);
  std::free(yes);
  return rc;
}

Errno dup_opt_chk(int sock, unsigned* seen, const char* option,
                  void (*usage)(int sock, char* arg), char* usageArg, int remaining)
{
  Errno rc = 0;
  if (*seen == 1) {
    printCLEM(sock, CLEM_DUP_OPTION, option);
    rc = E_INVAL;
  } else {
    *seen = 1;
    if (remaining != -1 && remaining <= 1) {
      printCLEM(sock, CLEM_VALUE_MISSING, option);
      rc = E_INVAL;
    }
  }
  if (rc != 0 && usage != nullptr)
    usage(sock, usageArg);
  return rc;
}
