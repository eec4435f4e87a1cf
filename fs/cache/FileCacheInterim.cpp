// Interim parts of the file cache's neighbours (see the header); weak, so
// that their owners' definitions replace them.
#include "fs/cache/FileCacheInterim.h"

#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataInterim.h"

__attribute__((weak)) void oiGiveBackBuffersAndDeactivate(OpenInstance*) {}
__attribute__((weak)) void kernelUpdateOSNode(OpenFile*, int) {}
