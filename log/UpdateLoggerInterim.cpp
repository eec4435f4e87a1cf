// Interim entry point of the update loggers' wrap pass (declared in
// log/LogFile.h); weak, so that the update logger replaces it.  Until then
// no object is logged, so there is nothing to write.
#include "log/LogFile.h"

__attribute__((weak)) Errno UpdateLoggerLogWrapRtn(LogFile*, long long, char*, int helper)
{
  return helper ? E_LOG_HELPER_DONE : E_OK;
}
