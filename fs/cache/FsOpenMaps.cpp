// The allocation maps of an opened file system as the open and the close
// use them: the block map (SGAllocMap) and the inode map (SGInodeMap) built
// over the log and the inode file, their files, flushes, release and end.
#include <new>

#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"

namespace {

// The per-mount object keeps the block map by its base; an opened file
// system's block map is always an SGAllocMap.
SGAllocMap* blockMapOf(BaseAllocMap* mapP) { return static_cast<SGAllocMap*>(mapP); }

}  // namespace

Errno sgAllocMapCreate(StripeGroup* sg, LogFile* lfP, LLOpenFile* inodeFileP, BaseAllocMap** mapPP)
{
  *mapPP = nullptr;
  Errno e = E_OK;
  auto* m = new (std::nothrow) SGAllocMap(sg, lfP, inodeFileP, &e);
  if (m == nullptr)
    return E_NOMEM;
  if (e != E_OK) {
    delete m;
    return e;
  }
  *mapPP = m;
  return E_OK;
}

Errno sgInodeMapCreate(StripeGroup* sg, LogFile* lfP, LLOpenFile* inodeFileP,
                       BaseAllocMap* blockMapP, SGInodeMap** mapPP)
{
  return SGInodeMap::newSGInodeMap(sg, lfP, inodeFileP, blockMapP, mapPP);
}

LLOpenFile* sgAllocMapFile(BaseAllocMap* mapP)
{
  return mapP != nullptr ? blockMapOf(mapP)->allocFileP : nullptr;
}

LLOpenFile* sgInodeMapFile(SGInodeMap* mapP) { return mapP != nullptr ? mapP->llFileP : nullptr; }

// Maps built by an open without a log (read only, or before this node had
// a log slot) log their changes from now on.
void sgAllocMapsUseLog(BaseAllocMap* blockMapP, SGInodeMap* inodeMapP, LogFile* lfP)
{
  if (blockMapP != nullptr)
    blockMapOf(blockMapP)->lfP = lfP;
  if (inodeMapP != nullptr)
    inodeMapP->lfP = lfP;
}

Errno sgAllocMapFlush(BaseAllocMap* mapP)
{
  return mapP != nullptr ? blockMapOf(mapP)->flush() : E_OK;
}

Errno sgInodeMapFlush(SGInodeMap* mapP) { return mapP != nullptr ? mapP->flushIAlloc() : E_OK; }

void sgAllocMapsRelinquishAll(BaseAllocMap* blockMapP, SGInodeMap* inodeMapP)
{
  if (blockMapP != nullptr)
    (void)blockMapOf(blockMapP)->relinquishAll();
  if (inodeMapP != nullptr)
    (void)inodeMapP->relinquishAll();
}

bool sgAllocMapsClean(BaseAllocMap* blockMapP, SGInodeMap* inodeMapP)
{
  return (blockMapP == nullptr || blockMapOf(blockMapP)->isClean()) &&
         (inodeMapP == nullptr || inodeMapP->isClean());
}

void sgAllocMapDelete(BaseAllocMap* mapP) { delete blockMapOf(mapP); }

void sgInodeMapDelete(SGInodeMap* mapP) { delete mapP; }
