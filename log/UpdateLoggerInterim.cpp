// Interim update-logger answers (see the header); weak, so that the update
// logger's own definitions replace them.
#include "log/UpdateLoggerInterim.h"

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
__attribute__((weak)) Errno logForceTo(LogFile*, long long) { return E_OK; }
