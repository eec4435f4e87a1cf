// The block writers' record of a replica that missed an update.  Alone in
// its file so that a test program can put its own in place.
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"

Errno logMissingUpdate(FileMetadata* mdP, int whichFlags, int viaWriteInode)
{
  return mdP->logMissingUpdate((uint32_t)whichFlags, viaWriteInode);
}
