// The region allocators of the storage pools: pieces of shared memory from
// the kernel module for the unpinned pool, and the low end of one contiguous
// private range for the token-manager pool.
#include <cstring>

#include "pagemgr/StoragePool.h"
#ifndef KARV_KERNEL
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#endif

char* BaseStoragePoolAllocator::assignFromPool(int bytes, int* lenP)
{
  if (kind == ContigAllocatorKind)
    return static_cast<ContigStoragePoolAllocator*>(this)->assignFromContigPool(
        bytes, lenP);
  return static_cast<DiscontigStoragePoolAllocator*>(this)
      ->assignFromDiscontigPool(bytes, lenP);
}

char* DiscontigStoragePoolAllocator::assignFromDiscontigPool(int bytes, int* lenP)
{
  *lenP = 0;
#ifdef KARV_KERNEL
  // Only the daemon maps pieces; the module asks it to (kKVLMalloc).
  (void)bytes;
  return nullptr;
#else
  int need = (bytes + 1023) & ~1023;
  int rest = absoluteMaxBytes - totalBytesAssigned;
  if (rest < need)
    return nullptr;
  // Pieces of up to 1 MB while that much is left; every piece is a mapping.
  int len = rest < 1048576 ? rest : 1048576;
  if (len < need)
    len = need;
  len &= ~1023;
  cxiMemoryMapping_t mapping;
  InitMemoryMapping(&mapping);
  mapping.size = len / 1024;
  if (allocSharedPiece(&mapping) != E_OK || mapping.address == 0)
    return nullptr;
  char* piece = reinterpret_cast<char*>(mapping.address);
  totalBytesAssigned += len;
  std::memset(piece, 0, len);
  *lenP = len;
  return piece;
#endif
}

void ContigStoragePoolAllocator::initContigPool(char* base, long length, int attr)
{
  kind = ContigAllocatorKind;
  totalBytesAssigned = 0;
  attrWord = attr;
  nextVirtAddrP = reinterpret_cast<char*>(((uintptr_t)base + 4095) & ~(uintptr_t)4095);
  absoluteMaxBytes = (int32_t)((length - (nextVirtAddrP - base)) & ~4095L);
  virtAddrLimitP = nextVirtAddrP + absoluteMaxBytes;
}

char* ContigStoragePoolAllocator::assignFromContigPool(int bytes, int* lenP)
{
  int len = (bytes + 131071) & ~131071;
  // A piece that would end exactly at the limit is refused.
  if (nextVirtAddrP + len >= virtAddrLimitP) {
    *lenP = 0;
    return nullptr;
  }
  char* piece = nextVirtAddrP;
  nextVirtAddrP += len;
  totalBytesAssigned += len;
  *lenP = len;
  return piece;
}

#ifndef KARV_KERNEL
void BaseStoragePoolAllocator::dumpPool()
{
  dprintf(kind == ContigAllocatorKind ? "\n  ContigStoragePoolAllocator:\n"
                                      : "\n  DiscontigStoragePoolAllocator:\n");
  dprintf("    absoluteMaxBytes %d totalBytesAssigned %d\n", absoluteMaxBytes,
          totalBytesAssigned);
  if (kind == ContigAllocatorKind) {
    auto* c = static_cast<ContigStoragePoolAllocator*>(this);
    unsigned long next = (unsigned long)c->nextVirtAddrP;
    unsigned long limit = (unsigned long)c->virtAddrLimitP;
    dprintf("    nextVirtAddrP 0x%lX (0x%lX) virtAddrLimitP 0x%lX (0x%lX)\n",
            next, next, limit, limit);
  }
}
#endif
