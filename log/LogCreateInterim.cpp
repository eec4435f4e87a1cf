// Interim creation and deletion of a log file on a mounted file system
// (declared in log/LogFile.h); weak, so that the log's creation on a
// mounted file system replaces them.  They need the metadata files'
// creation and the name operations: until then 109.
#include "fs/Inode.h"
#include "log/LogFile.h"

__attribute__((weak)) Errno LogFile::create(StripeGroup*, short, int, FileUID*, DiskAddr48*,
                                            int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno LogFile::destroy(StripeGroup*, FileUID) { return E_NOSYS; }
