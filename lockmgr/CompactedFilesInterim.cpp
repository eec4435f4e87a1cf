// What the traversal of token domains asks of the kernel and of the file
// table for compacted files, until they arrive: the kernel keeps no OS node
// for a compacted file (so it is never in use), and no expansion exists.
#include "lockmgr/TokenDomains.h"

int invalidateVFSReference(BaseCacheObj*, int) { return 0; }

Errno expandCompactedInto(SharedHashTab*, BaseCacheObj*, CacheObj*) { return E_NOSYS; }
