// Interim file-layer answers for the stripe-group layer (see the header);
// weak, so that the file layer's own definitions replace them.
#include "fs/cache/FileLayerInterim.h"

__attribute__((weak)) int fsFilesToCachePct(FileSystem*) { return -1; }
__attribute__((weak)) int fsPeriodicSyncCount() { return 0; }
