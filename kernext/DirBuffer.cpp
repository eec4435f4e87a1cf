// The kernel's view of a directory block by pages.
#include "kernext/DirBuffer.h"

#include "logger/Assert.h"

void MapContiguousBuffer(char* buffer, int length, cxiDiscontiguousDirectoryBuffer_t* out)
{
  uintptr_t start = (uintptr_t)buffer;
  ASSERT(start % DIR_BUFFER_PAGE == 0 ||
         start / DIR_BUFFER_PAGE == (start + length - 1) / DIR_BUFFER_PAGE);
  ASSERT(length <= DIR_BUFFER_MAX_PAGES * DIR_BUFFER_PAGE);
  out->mappedLen = length;
  for (int i = 0; i * DIR_BUFFER_PAGE < length; i++) {
    out->pageAddrs[i] = buffer + i * DIR_BUFFER_PAGE;
    out->pageHandles[i] = 0;
  }
}

char* OffsetToPtr(const cxiDiscontiguousDirectoryBuffer_t* ddbP, int offset)
{
  ASSERT_TEXT(offset >= 0, "offset >= 0");
  ASSERT_TEXT(offset < ddbP->mappedLen, "offset < ddbP->mappedLen");
  return ddbP->pageAddrs[offset / DIR_BUFFER_PAGE] + offset % DIR_BUFFER_PAGE;
}
