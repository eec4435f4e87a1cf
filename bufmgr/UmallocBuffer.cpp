// Buffers whose data lies outside the page pool (the shared segment's
// storage pool or the pseudo-indirect subpool): made by the daemon and by
// the kernel module alike, and freed by either.  The module's delete gives
// the header back itself; the daemon's goes through the page pool.
#include "bufmgr/PageAllocator.h"
#include "logger/Assert.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/SharedSeg.h"

namespace {

// The segment's "Pseudo indirect blocks" subpool once the daemon has set it
// up, else null.
StorageSubpool* pseudoSubpool()
{
  SharedSeg* seg = SharedSegmentBase;
  if (seg == nullptr || seg->pseudoIndBlockSubpool.objSize == 0)
    return nullptr;
  return &seg->pseudoIndBlockSubpool;
}

}  // namespace

Buffer* newUMALLOCBuffer(int dataBytes, BufferType type)
{
  ASSERT(dataBytes > 0);
  PageAllocator* pa = PagePoolP;
  void* obj = nullptr;
  if (pa->bufferSubpool.spAllocE(&obj) != E_OK)
    return nullptr;
  Buffer* bufP = static_cast<Buffer*>(obj);
  bufP->flags = 0;
  bufP->init(1);
  void* data = nullptr;
  StorageSubpool* sub = pseudoSubpool();
  if (sub != nullptr && dataBytes == sub->objSize) {
    bufP->setMemArea(Buffer::memAreaSubpool);
    sub->spAllocE(&data);
  } else {
    bufP->setMemArea(Buffer::memAreaShAlloc);
    data = pa->bufferSubpool.poolP->shAlloc(dataBytes, 1, muFsBuffer, nullptr, "Buffer data");
  }
  if (data == nullptr) {
    pa->bufferSubpool.spFree(bufP);
    return nullptr;
  }
  if (isDataBufferType(type) && pa->mutex.kAcquire() == E_OK) {
    pa->numDataBuffers++;
    pa->mutex.release();
  }
  bufP->inUse = 1;
  bufP->iob.dataLen = dataBytes;
  bufP->iob.dataAddr = static_cast<char*>(data);
  bufP->setType(type);
  bufP->setMemState(Buffer::memAssigned);
  return bufP;
}

void Buffer::freeOutsideData()
{
  MemArea_t area = getMemArea();
  if (area == memAreaPagePool)
    return;
  if (iob.dataAddr != nullptr) {
    if (area == memAreaSubpool)
      SharedSegmentBase->pseudoIndBlockSubpool.spFree(iob.dataAddr);
    else
      PagePoolP->bufferSubpool.poolP->shFree(iob.dataAddr, muFsBuffer);
  }
  iob.dataLen = 0;
  setMemState(memUnassigned);
  iob.dataAddr = nullptr;
}

#ifdef KARV_KERNEL
void Buffer::operator delete(Buffer* bufP, std::destroying_delete_t)
{
  bufP->freeOutsideData();
  int count = --bufP->inUse;
  ASSERT_TEXT(count == 0, "count == 0");
  ASSERT(bufP->LRUQueue.isEmpty() && bufP->LRUSizeQueue.isEmpty());
  ASSERT(bufP->getMemoryDesc() == nullptr && bufP->getDataAddr() == nullptr);
  ASSERT(bufP->getIOUseCount() == 0);
  PageAllocator* pa = PagePoolP;   // the buffer's header came from it
  if (isDataBufferType(bufP->getType()) && pa->mutex.kAcquire() == E_OK) {
    pa->numDataBuffers--;
    pa->mutex.release();
  }
  bufP->init(1);
  pa->bufferSubpool.spFree(bufP);
}
#endif
