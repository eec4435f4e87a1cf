// The block cache's calls on a file's block addresses.  Alone in their file
// so that a test program can put its own in place.
#include "fs/meta/FileMetadata.h"

Errno allocDataBlock(FileMetadata* mdP, int64_t blockNum, int nSubblocks, fsDiskAddr* daP)
{
  return mdP->allocDataBlock(blockNum, nSubblocks, daP);
}

Errno updateDataBlockDiskAddr(FileMetadata* mdP, int64_t blockNum, const fsDiskAddr* oldP,
                              const fsDiskAddr& newDA, int options)
{
  return mdP->updateDataBlockDiskAddr(blockNum, oldP, newDA, options, nullptr);
}

Errno deallocDiskAddr(FileMetadata* mdP, const fsDiskAddr& da, int64_t lsn, int flags)
{
  return mdP->deallocDiskAddr(da, lsn, flags);
}

Errno intendModifyIndirect(FileMetadata* mdP, int64_t blockNum)
{
  return mdP->intendModifyIndirect(blockNum, 0);
}
