// Interim parts of file metadata and of the metanode (see the header);
// weak, so that their owners' definitions replace them.
#include "fs/FileMetadataInterim.h"

#include "fs/FileMetadata.h"
#include "fs/FSOperation.h"

__attribute__((weak)) Errno tryToBecomeMnode(OpenFile*, int, int) { return E_OK; }
__attribute__((weak)) Errno mnGetInode(OpenFile*, FileMetadata*) { return E_NOSYS; }
__attribute__((weak)) Errno copyInodeToPrevSnapshot(FileMetadata*) { return E_OK; }
__attribute__((weak)) Errno logMissingUpdate(FileMetadata*, int, int) { return E_OK; }
__attribute__((weak)) Errno PrepareRepair(StripeGroup*, int, int, const fsDiskAddr&, int, int,
                                          fsDiskAddr*, fsDiskAddr*, fsDiskAddr*, fsDiskAddr*)
{
  return E_NOSYS;
}
__attribute__((weak)) bool IsFatalRepairError(int, Errno err) { return err != E_OK; }
// Files of fixed-size records come with the record-oriented access path.
__attribute__((weak)) Errno initForRecOriented(OpenFile*, int, unsigned) { return E_NOSYS; }
__attribute__((weak)) Errno forceInodeFlags(FileMetadata*, int, int, int) { return E_OK; }
__attribute__((weak)) Errno fixIndirects(FileMetadata*) { return E_OK; }
__attribute__((weak)) Errno flushAllBuffers(OpenFile*, int, int64_t, int64_t) { return E_OK; }
__attribute__((weak)) Errno mnGetSubIndirectBlock(FileMetadata*, indBlockDesc*) { return E_NOSYS; }
__attribute__((weak)) Errno pushIndirectUpdate(FileMetadata*, int64_t, const fsDiskAddr&, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno mnUpdateSomeDataBlockDiskAddrs(FileMetadata*) { return E_NOSYS; }
__attribute__((weak)) Errno mnPutInode(FileMetadata*) { return E_NOSYS; }
__attribute__((weak)) Errno mnFileSync(FileMetadata*, int, int) { return E_NOSYS; }
__attribute__((weak)) Errno openFileRecordIncoreAllocations(OpenFile*) { return E_OK; }
__attribute__((weak)) Errno fileRepairFile(FileMetadata*, int, int, int*) { return E_NOSYS; }

// Until the inode flags are built, a new inode keeps the flags it was read
// with (a deleted inode has none).
__attribute__((weak)) void FileMetadata::clearInodeFlags() {}
