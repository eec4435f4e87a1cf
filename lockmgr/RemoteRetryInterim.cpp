// Interim handler of the kernel's fcntl remote-retry request (declared in
// fs/KernelRequests.h); weak, so that the record-lock layer's definition
// replaces it.  Until then there is no remote lock to retry.
#include "fs/KernelRequests.h"

__attribute__((weak)) void HandleMBRemoteRetry(KernelMailbox*) {}
