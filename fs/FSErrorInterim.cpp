// Interim file-system error records (declared in disk/DiskFS.h), until the
// metadata-validation layer writes them: nothing is recorded.
#include "disk/DiskFS.h"

__attribute__((weak)) void LogFSError(int, const char*, const char*, ...) {}
