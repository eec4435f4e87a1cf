// Interim answers of the prefetch workers and of the per-mount file system
// to the block cache's lists (see the header); weak, so that their owners'
// definitions replace them.
#include "fs/PrefetchInterim.h"

__attribute__((weak)) void wakePrefetchWorkerM() {}
__attribute__((weak)) void rescheduleInstanceM(OpenInstance*) {}
__attribute__((weak)) void addTotalBuffersInUse(FileSystem*, int) {}
