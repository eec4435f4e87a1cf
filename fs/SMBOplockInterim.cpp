// Interim parts of the files' SMB share and oplock locks (declared in
// fs/LockTab.h); weak, so that their owner's definitions replace them.
// Until then no client holds an oplock: every open may go on at once.
#include "fs/LockTab.h"

__attribute__((weak)) Errno oplockOpenNonBlockingM(OpenInstance*, int)
{
  return E_OK;
}
__attribute__((weak)) Errno oplockOpenM(OpenInstance*, int)
{
  return E_OK;
}
// No node maps files through this layer yet.
#include "fs/FileClear.h"
__attribute__((weak)) Errno KVLIsFileMapped(OpenFile*, unsigned* mapped)
{
  *mapped = 0;
  return E_OK;
}
