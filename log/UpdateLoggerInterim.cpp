// Interim update-logger answers (see log/UpdateLoggerInterim.h and
// log/LogFile.h); weak, so that the update logger's own definitions
// replace them.  Until then no object is logged, so a wrap has nothing to
// write.
#include "log/LogFile.h"
#include "log/UpdateLoggerInterim.h"

__attribute__((weak)) Errno UpdateLoggerLogWrapRtn(LogFile*, long long, char*, int helper)
{
  return helper ? E_LOG_HELPER_DONE : E_OK;
}
__attribute__((weak)) Errno ulBeginUpdate(UpdateLogger*, LogFile*, int, const RepDiskAddr*, int)
{
  return E_OK;
}
__attribute__((weak)) void ulEndUpdate(UpdateLogger*, long long, long long, unsigned) {}
__attribute__((weak)) Errno ulBeginWrite(UpdateLogger*, LogFile*, int, int, unsigned,
                                         const RepDiskAddr*, int)
{
  return E_OK;
}
__attribute__((weak)) Errno ulEndWrite(UpdateLogger*, Errno writeErr, unsigned) { return writeErr; }
__attribute__((weak)) Errno ulDoneUpdate(UpdateLogger*, unsigned) { return E_OK; }
__attribute__((weak)) void ulCleanup(UpdateLogger*, unsigned) {}
__attribute__((weak)) Errno ulLLMigrateRtn(LogFile*, Buffer*, long long* lsnP)
{
  *lsnP = 0;
  return E_OK;
}
