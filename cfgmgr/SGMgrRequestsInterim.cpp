// The kernel's restore request of a file system (declared in
// fs/cache/KernelRequests.h); the restore control's definition replaces it.
#include "fs/cache/KernelRequests.h"

__attribute__((weak)) Errno restoreFS(StripeGroup*, zelt_rcontrol*) { return E_NOSYS; }
