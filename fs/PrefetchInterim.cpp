// Interim answers of the prefetch workers and of the per-mount file system
// to the block cache's lists (see the header); weak, so that their owners'
// definitions replace them.
#include "fs/PrefetchInterim.h"
#include "fs/FsMount.h"

__attribute__((weak)) void wakePrefetchWorkerM() {}
__attribute__((weak)) void rescheduleInstanceM(OpenInstance*) {}
__attribute__((weak)) void addTotalBuffersInUse(FileSystem*, int) {}
__attribute__((weak)) void stealFromInactiveInstancesM(FileSystem*) {}
__attribute__((weak)) int instanceBufferLimitM(OpenInstance*) { return 0; }
__attribute__((weak)) bool instanceReadsWholeBlocksM(OpenInstance*) { return false; }
__attribute__((weak)) void reexamineEofIneligibleM(OpenInstance*, int64_t) {}
__attribute__((weak)) void reexamineHoleIneligibleM(OpenInstance*, BufferDesc*) {}
__attribute__((weak)) void abandonInstanceM(OpenInstance*) {}
__attribute__((weak)) bool prefetchIsStaleM(OpenInstance*, int) { return false; }
__attribute__((weak)) bool prefetchInPastM(OpenInstance*, int64_t) { return false; }
__attribute__((weak)) void prefetchAtEofM(OpenInstance*, int64_t, int64_t) {}
__attribute__((weak)) void prefetchAtHoleM(OpenInstance*, int64_t, int64_t) {}
__attribute__((weak)) int prefetchBRLFlagM(OpenInstance*) { return 0; }
__attribute__((weak)) void stopAllInodePrefetchesForSG(StripeGroup*) {}
