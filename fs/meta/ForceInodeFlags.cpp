// The allocators' and writers' way of setting inode flags at once.  Alone
// in its file so that a test program can put its own in place.
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"

Errno forceInodeFlags(FileMetadata* mdP, int whichFlags, int viaWriteInode, int wholeInodeAllowed)
{
  return mdP->forceInodeFlags((uint32_t)whichFlags, viaWriteInode, wholeInodeAllowed);
}
