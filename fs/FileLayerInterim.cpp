// Interim file-layer answers for the stripe-group layer (see the header);
// weak, so that the file layer's own definitions replace them.
#include "fs/FileLayerInterim.h"

__attribute__((weak)) Errno KVLCloseFSPrepare(StripeGroup*) { return E_OK; }
__attribute__((weak)) Errno KVLCloseFSFinish(StripeGroup*) { return E_OK; }
__attribute__((weak)) Errno resetAllocMgrServer(FileSystem*) { return E_OK; }
__attribute__((weak)) int fsFilesToCachePct(FileSystem*) { return -1; }
__attribute__((weak)) BaseAllocMap* fsBlockAllocMapP(FileSystem*) { return nullptr; }
__attribute__((weak)) LLOpenFile* fsReservedFile(FileSystem*, int) { return nullptr; }
