// Interim repair of the two allocation map files for the repair scan (weak,
// so that the maps' own repair replaces it): the files are left as they are.
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"

__attribute__((weak)) Errno SGAllocMap::repairFile(int, unsigned*, unsigned*, int) { return E_OK; }
__attribute__((weak)) Errno SGInodeMap::repairFile(int, unsigned*, unsigned*, int) { return E_OK; }
