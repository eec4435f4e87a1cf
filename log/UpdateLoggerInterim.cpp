// Interim answers of the update logger to the metadata files and indirect
// blocks (see log/UpdateLoggerInterim.h); weak, so that the calls into the
// update logger's own objects replace them.
#include "log/LogFile.h"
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
__attribute__((weak)) Errno ulLLMigrateRtn(LogFile*, Buffer*, long long* lsnP)
{
  *lsnP = 0;
  return E_OK;
}
__attribute__((weak)) long long ulDoneLsn(UpdateLogger*) { return 0; }
