// The kernel's view of a directory block by pages, the layer's mapping of
// a buffer's pages, and the module's set-up of a directory block over them.
#include "kernext/DirBuffer.h"

#include "bufmgr/Buffer.h"
#include "fs/names/Direct.h"
#include "fs/ll/FSError.h"
#include "logger/Assert.h"
#include "platform/host/CxiIOBuffer.h"

namespace {

// The 4096-byte steps of one contiguous mapping as the block's pages.
void describePages(char* buffer, int length, cxiDiscontiguousDirectoryBuffer_t* out)
{
  out->mappedLen = length;
  for (int i = 0; i * DIR_BUFFER_PAGE < length; i++) {
    out->pageAddrs[i] = buffer + i * DIR_BUFFER_PAGE;
    out->pageHandles[i] = 0;
  }
}

}  // namespace

void MapContiguousBuffer(char* buffer, int length, cxiDiscontiguousDirectoryBuffer_t* out)
{
  uintptr_t start = (uintptr_t)buffer;
  ASSERT(start % DIR_BUFFER_PAGE == 0 ||
         start / DIR_BUFFER_PAGE == (start + length - 1) / DIR_BUFFER_PAGE);
  ASSERT(length <= DIR_BUFFER_MAX_PAGES * DIR_BUFFER_PAGE);
  describePages(buffer, length, out);
}

char* OffsetToPtr(const cxiDiscontiguousDirectoryBuffer_t* ddbP, int offset)
{
  ASSERT_TEXT(offset >= 0, "offset >= 0");
  ASSERT_TEXT(offset < ddbP->mappedLen, "offset < ddbP->mappedLen");
  return ddbP->pageAddrs[offset / DIR_BUFFER_PAGE] + offset % DIR_BUFFER_PAGE;
}

Errno cxiMapDiscontiguousRW(cxiIOBuffer_t* iob, const cxiIOBufferAttachment_t* attachP,
                            cxiDiscontiguousDirectoryBuffer_t* ddbP)
{
  if (attachP == nullptr || attachP->iobP != iob || iob->dataAddr == nullptr ||
      iob->dataLen <= 0 || iob->dataLen > DIR_BUFFER_MAX_PAGES * DIR_BUFFER_PAGE)
    return E_INVAL;
  describePages(iob->dataAddr, iob->dataLen, ddbP);
  return E_OK;
}

void cxiUnmapDiscontiguousRW(cxiIOBuffer_t*, cxiDiscontiguousDirectoryBuffer_t* ddbP)
{
  ddbP->mappedLen = 0;
}

Errno Direct::dinitDiscontig(DirLayout* l, StripeGroup* sg, FileUID dir, int block,
                             cxiIOBuffer_t* iob, const cxiIOBufferAttachment_t* attachP,
                             unsigned check)
{
  cxiDiscontiguousDirectoryBuffer_t ddb;
  Errno e = cxiMapDiscontiguousRW(iob, attachP, &ddb);
  if (e != E_OK)
    return e;
  ASSERT(ddb.mappedLen > 0);
  // The pages lie in order at one address (see cxiMapDiscontiguousRW), so
  // the block is read as one contiguous view.
  char* start = OffsetToPtr(&ddb, 0);
  e = dinitContig(l, sg, dir, block, start, ddb.mappedLen, 0);
  if (e != E_OK || !check)
    return e;
  Errno code = mappedLen < DIRBLOCK_HEADER_SIZE ? 2 : checkHeader();
  if (code == 0)
    return E_OK;
  invalidDirBlock(sg != nullptr ? sgDirName(sg) : NULL_SG_NAME, dir, block, hdrP, mappedLen, 0,
                  code);
  cxiUnmapDiscontiguousRW(iob, &ddb);
  dataP = hdrP = nullptr;
  return E_VALIDATE;
}
