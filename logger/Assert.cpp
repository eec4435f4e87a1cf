// The assertion entry point.  Until the error log and tracebacks are in
// place it reports the expression on standard error and aborts.
#include "logger/Assert.h"

#include <cstdio>
#include <cstdlib>

void logAssertFailed(unsigned flags, const char* file, int line, int returnCode,
                     int reasonCode, int tag, const char* extraText,
                     const char* expression)
{
  std::fprintf(stderr, "*** Assert exp(%s) in line %d of file %s\n",
               expression ? expression : "", line, file ? file : "");
  if (extraText)
    std::fprintf(stderr, "%s\n", extraText);
  std::fflush(stderr);
  std::abort();
}
