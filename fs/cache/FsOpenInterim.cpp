// Interim parts of the opening of file systems and of the per-mount object
// (see the header); weak, so that their owners' definitions replace them.
#include "fs/cache/FsOpenInterim.h"
#include "fs/cache/FsMount.h"

__attribute__((weak)) void sgAllocMapsUseLog(BaseAllocMap*, SGInodeMap*, LogFile*) {}
