// Whether a file system has a quota client on this node: then the daemon
// makes its owner changes, which move the file's quota charge (see
// kernext/linux/NodeOps.h).  Built into the module, which asks it.
#include "kernext/linux/NodeOps.h"
#include "stripe/StripeGroup.h"

bool quotaClientActive(StripeGroup* sg)
{
  return sg != nullptr && sg->quotaClientP != nullptr;
}
