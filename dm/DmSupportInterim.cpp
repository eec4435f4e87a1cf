// Interim answer of the data-management layer to a file system being
// opened (weak, so that the layer's definition replaces it): this daemon
// has no data-management support yet.
#include "fs/cache/FsMount.h"
#include "fs/names/XAttrFile.h"
#include "stripe/SGDescReplica.h"

__attribute__((weak)) bool dmapiSupported() { return false; }
__attribute__((weak)) Errno dmWaitForMountDisposition(StripeGroup*, int) { return E_OK; }
__attribute__((weak)) Errno dmReleaseRightsOnUnmount(StripeGroup*) { return E_OK; }
// No data-management attributes to keep yet.
__attribute__((weak)) Errno dmSetOpaqueAttrs(OpenFile*, int, int) { return E_OK; }
