// Interim entry points of the file layer for the console's test
// subcommands (see the header); weak, so that the real ones replace them.
#include "fs/cache/FileTestInterim.h"
#include "fs/cache/FsMount.h"

namespace {
int inodePrefetchDepth = 0;
}

__attribute__((weak)) int getInodePrefetchDepth() { return inodePrefetchDepth; }
__attribute__((weak)) void setInodePrefetchDepth(int depth) { inodePrefetchDepth = depth; }
__attribute__((weak)) void InodeScanSetPrefetch(int, int) {}
__attribute__((weak)) void InodeScanDumpAll() {}
__attribute__((weak)) void stopAllInodePrefetchesForSG(StripeGroup*) {}
