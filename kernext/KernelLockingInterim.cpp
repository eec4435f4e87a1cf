// Stand-ins of the module's file and buffer locking, until it is built.
#include "kernext/KernelBlocks.h"

__attribute__((weak)) Errno lockBuffer(KernelOperation*, LocalFileId, LkObj::LockModeEnum, int,
                                       BufferReq*, int, BufferDesc**, cxiIOBufferAttachment_t*,
                                       unsigned int*)
{
  return E_NEEDS_FETCH;
}
