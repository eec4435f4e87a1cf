// Interim parts of file metadata and of the metanode (see the header);
// weak, so that their owners' definitions replace them.
#include "fs/meta/FileMetadataInterim.h"

#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileRepair.h"
#include "fs/names/FSOperation.h"
#include "fs/mnode/Metanode.h"

__attribute__((weak)) Errno openFileRecordIncoreAllocations(OpenFile*) { return E_OK; }

// No storage-network clients yet: no blocks beyond the size.
__attribute__((weak)) long long FileMetadata::mevRetrieveAllocSize(FSOperation*)
{
  return inode.h.fileSize;
}
__attribute__((weak)) unsigned mevBlocksManagedOutside(OpenFile*) { return 0; }
// The last block keeps its full size until the shrink is built.
__attribute__((weak)) Errno shrinkLastBuffer(OpenFile*, FSOperation*) { return E_OK; }
