// Interim answer of our portability layer to the module's remove (see
// kernext/MountCatalog.h); weak, so that the layer's open-entry lookup
// replaces it.  Until then no file counts as open in the OS.
#include "kernext/MountCatalog.h"

__attribute__((weak)) int cxiCheckOpen(zeltNode_t*) { return 0; }
