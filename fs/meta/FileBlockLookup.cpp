// The block access's calls on a file's block map.  Alone in their file so
// that a test program can put its own in place.
#include "fs/meta/FileMetadata.h"
#include "fs/cache/OpenFile.h"

Errno retrieveDataBlockDiskAddr(FileMetadata* mdP, int64_t blockNum, unsigned* dittoP,
                                fsDiskAddr* daP)
{
  return mdP->retrieveDataBlockDiskAddr(blockNum, dittoP, daP, nullptr);
}

Errno doubleUpdateDiskAddr(OpenFile* ofP, int64_t block1, const fsDiskAddr& old1,
                           const fsDiskAddr& new1, int64_t block2, const fsDiskAddr& old2,
                           const fsDiskAddr& new2, int64_t* lsnP)
{
  long long lsn = 0;
  Errno e = FileMetadata::doubleUpdateDiskAddr(ofP, block1, old1, new1, ofP, block2, old2, new2,
                                               &lsn);
  *lsnP = lsn;
  return e;
}
