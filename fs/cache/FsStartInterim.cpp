// Interim parts of the file-system layer's start-up (see the header);
// weak, so that their owners' definitions replace them.
#include "fs/cache/FsStartInterim.h"

__attribute__((weak)) void inodePrefetchClassInit() {}
__attribute__((weak)) void inodeScanClassInit() {}
