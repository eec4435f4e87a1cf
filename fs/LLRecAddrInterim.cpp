// Interim entry points of the low-level metadata files' cached record
// addresses for the update logger (declared in log/UpdateLogger.h); weak, so
// that the low-level files replace them.  Until then a record address names
// no sectors and never migrates.
#include "log/UpdateLogger.h"

__attribute__((weak)) const RepDiskAddr* llRecAddrDiskAddr(LLCachedRecAddr*)
{
  return RepDiskAddr::nullRepDA;
}
__attribute__((weak)) int llRecAddrNSectors(LLCachedRecAddr*) { return 0; }
__attribute__((weak)) bool llRecAddrIsMigrating(LLCachedRecAddr*) { return false; }
__attribute__((weak)) void llRecAddrWaitForMigrate(LLCachedRecAddr*) {}
