// Interim entry points of the file layer for the console's test
// subcommands (see the header); weak, so that the real ones replace them.
#include "fs/cache/FileTestInterim.h"
#include "fs/cache/FsMount.h"

__attribute__((weak)) Errno FileMetadataSetAttrs(CacheObj*, int, int, int, const char* const*,
                                                 const int*, const char* const*, const int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno FileMetadataGetAttrs(CacheObj*, int, int, const char* const*,
                                                 const int*, char* const*, int*)
{
  return E_NOSYS;
}
