// The module's memory pool.  On x86-64 a block header is 32 bytes and block
// sizes are carved in multiples of 8, so that every header and block stays
// naturally aligned whatever sizes were asked before.
#include "kernext/MemPool.h"

#include "kernext/KTrace.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"

#include <cstring>

// Hands out pinned kernel memory in blocks, keeping one class record per distinct requested size
// in a hash table. A request is met from its class's free list if that has a block, else by
// carving the newest chunk. The header in front of each block points back to its class, so a free
// needs no size and no lookup. Freed blocks stay with their class; chunks go back to the system in
// Cleanup. Init comes first, the first BlockAlloc builds the table and first chunk, and poolLock
// guards the lists afterwards.
MemPool pool;

// Takes no memory, but the mutex must exist before the first BlockAlloc. On a pool in use it would
// drop the chunk list without freeing it.
void MemPool::Init()
{
  poolList = nullptr;
  linkSize = int16_t(sizeof(freelistNode));
  poolSize = 131072;
  poolStatus = 0;
  sizetable = nullptr;
  sizetableLen = 0;
  allocated = 0;
  cxiBlockingMutexInit(&poolLock, BMN_POOL);
}

// Header plus the size rounded up to 8: with the 32-byte header, 13 bytes take 32 + 16 = 48.
int32_t MemPool::carvedSize(int32_t size) const
{
  return linkSize + ((size + 7) & ~7);
}

int MemPool::DoAllocation()
{
  sizetableLen = INITIAL_BUCKETS;
  sizetable = static_cast<sizetableNode**>(cxiMallocPinned(sizeof(void*) * sizetableLen));
  if (!sizetable)
    return -1;
  std::memset(sizetable, 0, sizeof(void*) * sizetableLen);
  int rc = AddPool();
  if (rc == 0) {
    allocated = 1;
  } else {
    cxiFreePinned(sizetable);
    sizetable = nullptr;
  }
  return rc;
}

int MemPool::AddPool()
{
  char* chunk = static_cast<char*>(cxiMallocPinned(poolSize));
  chunkNode* rec = static_cast<chunkNode*>(cxiMallocPinned(sizeof(chunkNode)));
  // Chunk and record are had together or not at all, so a failure leaves poolList as it was.
  if (!chunk || !rec) {
    if (chunk)
      cxiFreePinned(chunk);
    if (rec)
      cxiFreePinned(rec);
    return -1;
  }
  rec->freePos = chunk;
  rec->bytesLeft = poolSize;
  rec->next = poolList;
  poolList = rec;
  return 0;
}

void* MemPool::GetBlockFromPool(int32_t size, sizetableNode* cls)
{
  int32_t need = carvedSize(size);
  // Carving uses the head chunk alone; when a new one is put in front, the old chunk's remaining
  // bytes stay unused until Cleanup.
  if (poolList->bytesLeft < need)
    poolStatus = int16_t(AddPool());
  if (poolStatus != 0)
    return nullptr;
  freelistNode* h = reinterpret_cast<freelistNode*>(poolList->freePos);
  h->n_magic = MAGIC;
  h->next = nullptr;
  h->isfree = 0;
  h->owner = cls;
  poolList->freePos += need;
  poolList->bytesLeft -= need;
  return reinterpret_cast<char*>(h) + linkSize;
}

// The caller holds poolLock and has checked that the free list is not empty.
void* MemPool::DetachBlock(sizetableNode* cls)
{
  freelistNode* h = cls->freelist;
  h->isfree = 0;
  cls->freelist = h->next;
  return reinterpret_cast<char*>(h) + linkSize;
}

// Relinks the existing class records rather than copying them, so pointers to them, including the
// owner in block headers, stay valid. On failure the old table remains in use.
int MemPool::ExpandSizetable(int32_t n)
{
  sizetableNode** t = static_cast<sizetableNode**>(cxiMallocPinned(sizeof(void*) * n));
  if (!t)
    return -1;
  std::memset(t, 0, sizeof(void*) * n);
  for (int32_t b = 0; b < sizetableLen; b++) {
    sizetableNode* c = sizetable[b];
    while (c) {
      sizetableNode* next = c->next;
      int32_t nb = c->size % n;
      c->next = t[nb];
      t[nb] = c;
      c = next;
    }
  }
  cxiFreePinned(sizetable);
  sizetable = t;
  sizetableLen = n;
  return 0;
}

// Sizes that with their header do not fit one chunk, and negative sizes, are
// not served.
void* MemPool::BlockAlloc(int32_t size)
{
  // The 8 spare bytes cover the rounding: the largest size, 131072 - 32 - 8 = 131032, carves
  // 131064 and still fits an empty chunk.
  if (size < 0 || size > poolSize - linkSize - 8)
    return nullptr;
  if (!allocated && DoAllocation() != 0)
    return nullptr;
  cxiBlockingMutexAcquire(&poolLock);
  int32_t bucket = size % sizetableLen;
  int passed = 0;
  sizetableNode* cls = sizetable[bucket];
  while (cls && cls->size != size) {
    passed++;
    cls = cls->next;
  }
  // A walk past four or more classes doubles the table. The bucket is recomputed because the
  // length may have changed; cls stays good, and a failed expansion just leaves longer chains.
  if (passed > 3) {
    ExpandSizetable(2 * sizetableLen);
    bucket = size % sizetableLen;
  }
  void* block = nullptr;
  if (!cls) {
    cls = static_cast<sizetableNode*>(cxiMallocPinned(sizeof(sizetableNode)));
    if (cls) {
      cls->size = size;
      cls->freelist = nullptr;
      cls->next = sizetable[bucket];
      sizetable[bucket] = cls;
      block = GetBlockFromPool(size, cls);
    }
  } else if (cls->freelist) {
    block = DetachBlock(cls);
  } else {
    block = GetBlockFromPool(size, cls);
  }
  cxiBlockingMutexRelease(&poolLock);
  return block;
}

int MemPool::BlockFree(void* p)
{
  if (!p)
    return -1;
  freelistNode* lnk = reinterpret_cast<freelistNode*>(static_cast<char*>(p) - linkSize);
  ASSERT(lnk->n_magic == 0xffc59aad);
  ASSERT(!lnk->isfree);
  lnk->isfree = 1;
  cxiBlockingMutexAcquire(&poolLock);
  // The block returns to its exact size class, not to the chunk, so other sizes cannot reuse it.
  lnk->next = lnk->owner->freelist;
  lnk->owner->freelist = lnk;
  cxiBlockingMutexRelease(&poolLock);
  return 0;
}

void MemPool::ShowSizetable()
{
  if (!allocated)
    return;
  cxiBlockingMutexAcquire(&poolLock);
  for (int32_t b = 0; b < sizetableLen; b++) {
    int n = 0;
    for (sizetableNode* c = sizetable[b]; c; c = c->next)
      n++;
    char stars[8] = {};
    // At most four stars go into the zeroed 8-byte array, so the text stays terminated.
    const char* text = n > 4 ? "too many!" : static_cast<const char*>(std::memset(stars, '*', size_t(n)));
    KTRACE_STR(TRACE_MALLOC, 0, TRC_POOL_BUCKET, 1, 1, b, text);
  }
  cxiBlockingMutexRelease(&poolLock);
}

int MemPool::CheckConsistency()
{
  if (!allocated)
    return 0;
  int code = 0;
  if (linkSize <= 0 || poolSize <= linkSize || sizetableLen <= 0)
    code = 1;
  else if (!poolList)
    code = 2;
  for (chunkNode* c = poolList; code == 0 && c; c = c->next) {
    if (!c->freePos)
      code = 3;
    else if (c->bytesLeft < 0 || c->bytesLeft > poolSize)
      code = 4;
  }
  if (code == 0 && !sizetable)
    code = 5;
  for (int32_t b = 0; code == 0 && b < sizetableLen; b++)
    for (sizetableNode* cls = sizetable[b]; code == 0 && cls; cls = cls->next) {
      // Holds after an expansion too, since every class is rehashed with the new length.
      if (cls->size % sizetableLen != b) {
        code = 6;
        break;
      }
      for (freelistNode* f = cls->freelist; f; f = f->next) {
        if (f->n_magic != MAGIC) {
          code = 7;
          break;
        }
        if (f->isfree == 0) {
          code = 8;
          break;
        }
        if (f->owner != cls) {
          code = 9;
          break;
        }
      }
    }
  int rc = code ? -1 : 0;
  KTRACE(TRACE_MALLOC, 0, TRC_POOL_CHECK, 2, rc, code);
  return rc;
}

// Every block handed out becomes invalid here, and Init must run again before the pool is used, as
// the mutex is ended too.
void MemPool::Cleanup()
{
  for (chunkNode* c = poolList; c;) {
    chunkNode* next = c->next;
    // Steps back over the carved bytes to the chunk's start: with 130936 bytes left, 131072 -
    // 130936 = 136.
    cxiFreePinned(c->freePos - (poolSize - c->bytesLeft));
    cxiFreePinned(c);
    c = next;
  }
  poolList = nullptr;
  for (int32_t b = 0; sizetable && b < sizetableLen; b++)
    for (sizetableNode* cls = sizetable[b]; cls;) {
      sizetableNode* next = cls->next;
      cxiFreePinned(cls);
      cls = next;
    }
  cxiBlockingMutexTerm(&poolLock);
  if (sizetable)
    cxiFreePinned(sizetable);
  sizetable = nullptr;
  sizetableLen = 0;
  allocated = 0;
}
