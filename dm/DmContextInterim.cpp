// Interim part of the data-management interface's daemon side: the
// calling thread's operation context.  Weak, so that the thread state that
// records it replaces it; until then every thread serves unknownOp (0).
#include "fs/names/FSOperation.h"

__attribute__((weak)) int dmThreadContext()
{
  return 0;
}
