// Data management's opaque attributes of a file, until they are built: the
// least that succeeds.
#include "fs/names/XAttrFile.h"

// Interim: no data-management attributes are kept yet; 0.
__attribute__((weak)) Errno dmSetOpaqueAttrs(OpenFile*, int, int)
{
  return E_OK;
}
