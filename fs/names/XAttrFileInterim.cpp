// Interim entry of the extended-attribute file's creation on the manager:
// until it is built no new file can be made, and the caller reports that.
#include "classes/basic/Errno.h"

class StripeGroup;

__attribute__((weak)) Errno KVLCreateXAttrFile(StripeGroup*, int* iNumP)
{
  *iNumP = -1;
  return E_NOSYS;
}

// Interim read of a file's attributes by inode number: no attribute layer
// keeps any yet, so none is found.
__attribute__((weak)) Errno getXAttrs(StripeGroup*, int, int, unsigned, int, int, ...)
{
  return E_NOSYS;
}
