// Interim parts of file metadata and of the metanode (see the header);
// weak, so that their owners' definitions replace them.
#include "fs/FileMetadataInterim.h"

#include "fs/FileMetadata.h"
#include "fs/FSOperation.h"

__attribute__((weak)) void registerFileLogRecords() {}
__attribute__((weak)) Errno tryToBecomeMnode(OpenFile*, int, int) { return E_OK; }
__attribute__((weak)) Errno mnGetInode(OpenFile*, FileMetadata*) { return E_NOSYS; }
__attribute__((weak)) Errno copyInodeToPrevSnapshot(FileMetadata*) { return E_OK; }
// Writing a file's indirect block comes with the file flush; until then a
// dirty block is never reported written, so that recycling keeps it.
__attribute__((weak)) Errno FileMetadata::writeIndirect(indBlockDesc*, unsigned) { return E_NOSYS; }
__attribute__((weak)) Errno FileMetadata::flushFile(int, int64_t, int64_t) { return E_OK; }
__attribute__((weak)) Errno intendModifyIndirect(FileMetadata*, int64_t) { return E_NOSYS; }
__attribute__((weak)) Errno allocDataBlock(FileMetadata*, int64_t, int, fsDiskAddr*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno updateDataBlockDiskAddr(FileMetadata*, int64_t, const fsDiskAddr*,
                                                    const fsDiskAddr&, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno deallocDiskAddr(FileMetadata*, const fsDiskAddr&, int64_t, int)
{
  return E_OK;
}
__attribute__((weak)) Errno PrepareRepair(StripeGroup*, int, int, const fsDiskAddr&, int, int,
                                          fsDiskAddr*, fsDiskAddr*, fsDiskAddr*, fsDiskAddr*)
{
  return E_NOSYS;
}
__attribute__((weak)) bool IsFatalRepairError(int, Errno err) { return err != E_OK; }
// Files of fixed-size records come with the record-oriented access path.
__attribute__((weak)) Errno initForRecOriented(OpenFile*, int, unsigned) { return E_NOSYS; }
__attribute__((weak)) Errno openFileRecordIncoreAllocations(OpenFile*) { return E_OK; }
__attribute__((weak)) Errno fileChangeReplicationFactors(FileMetadata*, int, int, int, int,
                                                         vrfattrReasonCodeInfo*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno fileRepairFile(FileMetadata*, int, int, int*) { return E_NOSYS; }
__attribute__((weak)) Errno KVLClearXAttrs(OpenFile*) { return E_OK; }
// The walk of the file's tree and its logged pointer changes come with the
// file's block addresses: until then no indirect block is found.
__attribute__((weak)) Errno FileMetadata::accessNextIndBlock(int, int64_t, int, indBlockDesc** ibdPP)
{
  *ibdPP = nullptr;
  return E_OK;
}
__attribute__((weak)) Errno FileMetadata::updateChildPointer(int, int64_t, const fsDiskAddr&)
{
  return E_NOSYS;
}
// Reading a data block's address comes with the file's block addresses.
__attribute__((weak)) Errno FileMetadata::getDataBlockDiskAddr(indBlockDesc*, int64_t, unsigned*,
                                                                fsDiskAddr*, int*)
{
  return E_NOSYS;
}
// No storage-network clients yet: no blocks beyond the size.
__attribute__((weak)) long long FileMetadata::mevRetrieveAllocSize(FSOperation*)
{
  return inode.h.fileSize;
}
__attribute__((weak)) Errno fileStampTimes(FileMetadata*, int) { return E_OK; }
__attribute__((weak)) unsigned mevBlocksManagedOutside(OpenFile*) { return 0; }
__attribute__((weak)) Errno FileMetadata::accessIndirectBlock(int64_t, int, indBlockDesc**)
{
  return E_NOSYS;
}
// The metanode's service forces the flags of a file it serves.
__attribute__((weak)) Errno mnForceInodeFlags(OpenFile*, uint32_t) { return E_NOSYS; }
