// Interim cache operation of the kernel's requests (declared in
// fs/cache/KernelRequests.h); weak, so that its owner's definition
// replaces it.
#include "fs/cache/KernelRequests.h"

__attribute__((weak)) Errno tossBuffers(OpenFile*) { return E_OK; }
