// The sync's call for inodes: the inode allocation map grown on the
// manager while free inodes run short.  Alone in its file, so that tests of
// the sync can count the calls.
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FsOpenCalls.h"

namespace {
constexpr Errno E_CANNOT_GROW = 1;   // as the expansion answers it
}  // namespace

Errno sgInodeMapExpand(SGInodeMap* mapP, int64_t wait, int64_t forceMin, int minInode)
{
  Errno e = mapP->Expand(unsigned(wait), unsigned(forceMin), minInode);
  // A file system at its maximum, or with inodes enough, has nothing to grow.
  return e == E_CANNOT_GROW ? E_OK : e;
}
