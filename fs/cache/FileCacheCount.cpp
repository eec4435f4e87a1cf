// The file cache's counters in GlobalFS, which daemon and kernel module
// change alike by compare-and-swap without a lock: the effective limits and
// the admission of one more cached file.  Built into both.
#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "lockmgr/CacheObj.h"
#include "tasking/SharedSeg.h"

namespace {

// Bytes of kernel state that a file held by an operation may add.
constexpr int64_t HELD_FILE_EXTRA_BYTES = 4096;

int32_t load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
int32_t add(int32_t* v, int32_t d) { return __atomic_fetch_add(v, d, __ATOMIC_ACQ_REL); }

}  // namespace

GlobalFS* gblFS()
{
  SharedSeg* s = lockSegment();
  return s != nullptr ? (GlobalFS*)s->fsGlobalsP : nullptr;
}

int GlobalFS::getEffFileCacheLimit() const
{
  int l = load(openFiles) + load(filesHeldByOps) + MIN_FILES_TO_CACHE;
  return l > cacheLimit ? l : cacheLimit;
}

int GlobalFS::getEffFileCacheMemLimit() const
{
  int64_t m = (int64_t)(load(filesHeldByOps) + MIN_FILES_TO_CACHE) *
                  (openFileMemSize + HELD_FILE_EXTRA_BYTES) +
              load(openFileMemUsed);
  return m > fileCacheMem ? (int)m : fileCacheMem;
}

bool IsOverFileCacheLimit()
{
  GlobalFS* g = gblFS();
  return load(g->cachedFiles) > g->getEffFileCacheLimit() ||
         load(g->fileCacheMemUsed) > g->getEffFileCacheMemLimit();
}

void IncrementCacheUse(int charge)
{
  GlobalFS* g = gblFS();
  add(&g->cachedFiles, 1);
  add(&g->fileCacheMemUsed, charge);
}

void DecrementCacheUse(int charge)
{
  GlobalFS* g = gblFS();
  add(&g->cachedFiles, -1);
  add(&g->fileCacheMemUsed, -charge);
}

bool CheckLimitsAndIncrementCacheUse(int charge)
{
  GlobalFS* g = gblFS();
  int L = g->getEffFileCacheLimit();
  int M = g->getEffFileCacheMemLimit();
  if (load(g->cachedFiles) >= L || load(g->fileCacheMemUsed) > M)
    return false;
  if (add(&g->cachedFiles, 1) >= L) {
    add(&g->cachedFiles, -1);
    return false;
  }
  if (add(&g->fileCacheMemUsed, charge) < M)
    return true;
  add(&g->fileCacheMemUsed, -charge);
  add(&g->cachedFiles, -1);
  return false;
}
