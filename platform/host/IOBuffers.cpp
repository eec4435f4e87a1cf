// The layer's attachments and mappings of I/O buffers for the module.
#include "platform/host/CxiIOBuffer.h"

#include <atomic>
#include <cstring>

#include "bufmgr/Buffer.h"

namespace {
// Attaches to and maps I/O buffers whose data is already addressable here, so a mapping is just a
// pointer into that data and only cxiKXfer copies. The count covers the attachments of all buffers
// together.
std::atomic<int> attached{0};

bool inRange(const cxiIOBuffer_t* iob, int offset, int len)
{
  // Summed in 64 bits, since offset 2147483647 with len 1 would overflow an int.
  return offset >= 0 && len >= 0 && (int64_t)offset + len <= iob->dataLen;
}
}  // namespace

void cxiAttachIOBuffer(cxiIOBuffer_t* iob, cxiIOBufferAttachment_t* attachP)
{
  attachP->iobP = iob;
  attached++;
}

void cxiDetachIOBuffer(cxiIOBuffer_t*, cxiIOBufferAttachment_t* attachP)
{
  // Detaching twice is harmless: the cleared pointer keeps the count from dropping again.
  if (attachP->iobP == nullptr)
    return;
  attachP->iobP = nullptr;
  attached--;
}

int cxiKXfer(cxiIOBuffer_t* iob, int offset, int len, void* buf)
{
  if (!inRange(iob, offset, len))
    return 22;
  std::memcpy(buf, iob->dataAddr + offset, (size_t)len);
  return 0;
}

int cxiMapContiguousRO(cxiIOBuffer_t* iob, const cxiIOBufferAttachment_t*, int offset, int len,
                       cxiMapState_t* mapP)
{
  if (!inRange(iob, offset, len))
    return 22;
  mapP->addr = iob->dataAddr + offset;
  mapP->len = len;
  return 0;
}

void cxiUnmapContiguousRO(cxiIOBuffer_t*, cxiMapState_t* mapP)
{
  mapP->addr = nullptr;
  mapP->len = 0;
}

int cxiAttachedIOBuffers() { return attached; }
