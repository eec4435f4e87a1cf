// A cached file's metadata: construction, reset, invalidation and clean-up,
// the conversions between the cached header and the on-disk image, and the
// dirty state.  Reading and writing the inode is FileInodeIO.cpp, the
// file's indirect blocks FileIndBlocks.cpp.
#include "fs/meta/FileMetadata.h"

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/Atomvar.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/StripeGroup.h"

// Sets up, invalidates and tears down the metadata of a cached file, and converts its header to
// and from the on-disk inode. classInit prepares the I/O buffer and its mutex, which are shared by
// the whole process. A new object starts with its header marked not valid. Tear-down runs through
// clean, which gives back allocators, directory layout and update records and then asserts that
// nothing is left. The dirty state is spread over several counters and flags that fileDirty
// combines.
Buffer* InodeIOBufP = nullptr;
StorageSubpool* FileMetadata::diskAddrBuffP = nullptr;
StaticThMutex InodeIOBufMutex;

const char* const fileDirtyDetailNames[N_FILE_DIRTY_DETAILS] = {
    "inodeDirty", "loggedUpdates", "indDirty", "indUpdates", "dataDirty", "dataStale"};

namespace {

constexpr int INODE_IO_BUF_SIZE = 4096;
constexpr int ACL_DATA_FILE_INODE = INODENUM_ACLDATA_FILE;

bool isDirMode(uint32_t mode) { return (mode & S_TYPEMASK) == S_TYPEDIR; }
bool isLinkMode(uint32_t mode) { return (mode & S_TYPEMASK) == S_TYPELNK; }

}  // namespace

// The header is imported first because the mode it brings decides how the pointer area is read:
// three 32-bit words for a device, two disk addresses otherwise. Zeroing keeps bytes of an earlier
// inode out of the rest.
void CachedInodeHeader::copyToInodeHeader(const Inode& rec)
{
  importInodeHeader(rec.bytes(), &h);
  std::memset(ptrArea, 0, sizeof ptrArea);
  if (isDeviceMode(h.mode))
    std::memcpy(ptrArea, rec.diskAddrs(), 3 * sizeof(uint32_t));
  else
    std::memcpy(ptrArea, rec.diskAddrs(), 2 * DISKADDR48_SIZE);
}

// copyToInodeHeader takes no lock itself; this variant holds the AVLock for the whole copy.
void CachedInodeHeader::importFromInode(const Inode& rec)
{
  AVLock av;
  copyToInodeHeader(rec);
}

FileMetadata::FileMetadata(OpenFile* owner)
    : ofP(owner),
      inodeLogger(&FileMetadata::writeInodeForLogWrap, this, cvInodeUpdateLoggerInstanceCondVar),
      chainMutex(mtxIndirectUpdateChain)
{
  // Has to come before setStatus, or it would wipe the not-valid mark.
  std::memset(static_cast<void*>(&inode), 0, sizeof inode);
  inode.h.setStatus(HEADER_NOT_VALID_STATUS);
  ind.init(nullptr, &owner->mutex, 0, owner);
  // Lets the indirect block list count its dirty buffers in this object, where fileDirty looks.
  ind.dirtyCountP = &dirtyIndBufs;
  ind.writeIndirect = [](void* fileP, indBlockDesc* d, unsigned reserved) {
    return ((OpenFile*)fileP)->metadata.writeIndirect(d, reserved);
  };
  resetDerived();
  dataAllocP = _MetadataAllocP = nullptr;
  _MetadataAllocOwnerP = nullptr;
  indirectUpdateChainP = indirectUpdateChainTailP = nullptr;
  indAccessFlag = 0;
  indAccessHolder = 0;
  dirLayoutP = nullptr;
}

FileMetadata::~FileMetadata() { clean(); }

Errno FileMetadata::classInit()
{
  InodeIOBufMutex.init(mtxInodeIOBuffer);
  // A repeated call keeps the existing buffer instead of allocating another.
  if (InodeIOBufP == nullptr)
    InodeIOBufP = newBuffer(INODE_IO_BUF_SIZE, btInode, 0, nullptr, 0);
  ASSERT_TEXT(InodeIOBufP != nullptr, "InodeIOBufP != NULL");
  registerFileLogRecords();
  return E_OK;
}


// The flag is added to the status, so its other bits survive. invalidateInodePtrs, by contrast,
// leaves the status and version alone and gives up only the chunks and the completeness mark.
void FileMetadata::invalidateInodeHeader()
{
  inode.h.setStatus(inode.h.status() | HEADER_NOT_VALID_STATUS);
  inode.h.objectVersion = 0;
  returnChunks();
  inode.hdrComplete = 0;
}

void FileMetadata::invalidateInodeGeneration() { inode.h.generation.raw = GenNum::any; }

void FileMetadata::invalidateInodePtrs()
{
  returnChunks();
  inode.hdrComplete = KEPT_NOTHING;
}

// A block's allocation may run beside this (a write through another open
// of the file): it holds the data allocator out of the file meanwhile, and a
// borrowed metadata allocator is its borrower's to give back.
void FileMetadata::clearFileAllocators()
{
  restrictedAllocationDisk = -1;
  // The exchange hands the pointer to one caller only, so two concurrent clears cannot both free
  // the same allocator.
  FileAllocator* a = __atomic_exchange_n(&dataAllocP, nullptr, __ATOMIC_ACQ_REL);
  if (a != nullptr)
    freeDataAllocator(sgP(), a);
  if (_MetadataAllocOwnerP == nullptr)
    _MetadataAllocP = nullptr;
}

void FileMetadata::cleanFileAllocators()
{
  if (dataAllocP != nullptr)
    cleanFileAllocator(dataAllocP);
}

void FileMetadata::dropDirLayout()
{
  StripeGroup* sg = ofP->sgP;
  // The layout may be the stripe group's own, shared by other files, and then only the pointer is
  // dropped. Any other layout belongs to this file and is freed.
  if (dirLayoutP != nullptr && (sg == nullptr || dirLayoutP != sg->dirLayoutP))
    shFree(dirLayoutP, muGeneral);
  dirLayoutP = nullptr;
}

// Releases resources only while the file is cached, but the assertions run either way, so a file
// that is not cached must already hold nothing. Without a panic, an update record that is not
// fully synced stays on the chain and trips the assertion on it; writes must be finished before
// this is called.
void FileMetadata::clean()
{
  StripeGroup* sg = ofP->sgP;
  if (ofP->cached) {
    discardIndirects();
    inodeLogger.cleanup(sgIsPanicked(sg));
    clearFileAllocators();
    dropDirLayout();
    ipState.reset();
    chainMutex.acquire();
    cleanIndirectUpdates();
    chainMutex.release();
    mtimeUpdate = 0;
    loggedUpdatesPresent = 0;
    inodeDAm.setToNULL();
  }
  ASSERT(ind.list.isEmpty());
  ASSERT(ind.pseudoIbdP == nullptr);
  ASSERT(indAccessFlag == 0);
  ASSERT(indirectUpdateChainP == nullptr);
  ASSERT(dataAllocP == nullptr);
  ASSERT(!(_MetadataAllocP != nullptr && _MetadataAllocOwnerP != nullptr));
}

// Needs chainMutex. Written entries older than flushVersion become synced, and a record is freed
// once all its entries are. With flushVersion 8, a written entry of sequence 7 is synced, while
// one of sequence 8 keeps its record on the chain.
void FileMetadata::cleanIndirectUpdates()
{
  ASSERT(chainMutex.isLockedBySelfOrEnded());
  bool panicked = sgIsPanicked(ofP->sgP);
  IndUpdateRecord** linkP = &indirectUpdateChainP;
  IndUpdateRecord* lastKept = nullptr;
  while (*linkP != nullptr) {
    IndUpdateRecord* r = *linkP;
    int kept = 0;
    for (int i = 0; i < r->count; i++) {
      IndUpdateEntry& e = r->entries[i];
      if (e.status == IU_WRITTEN && (uint64_t)e.seq < flushVersion)
        e.status = IU_SYNCED;
      else
        ASSERT(e.status == IU_PENDING || e.status == IU_WRITTEN || e.status == IU_SYNCED);
      if (e.status != IU_SYNCED)
        kept++;
    }
    // After a panic every record goes, synced or not, so that clean finds the chain empty.
    if (kept == 0 || panicked) {
      *linkP = r->nextP;
      shFree(r, muGeneral);
      continue;
    }
    lastKept = r;
    linkP = &r->nextP;
  }
  // The old tail may have been freed, so it is set to the last survivor, or to null for an empty
  // chain.
  indirectUpdateChainTailP = lastKept;
  if (indirectUpdateChainP == nullptr)
    dirtyIndirectUpdates = 0;
}

// A nonzero avpHeld says the caller already holds AVP, which is then neither acquired nor released
// here. The pointer area must follow the same device test as copyToInodeHeader, or a device number
// would be written as disk addresses.
void FileMetadata::copyInodeHeader(Inode* rec, unsigned avpHeld) const
{
  if (!avpHeld && AVP != nullptr)
    AVP->acquire();
  exportInodeHeader(inode.h, rec->bytes());
  if (!avpHeld && AVP != nullptr)
    AVP->release();
  if (isDeviceMode(inode.h.mode))
    std::memcpy(rec->diskAddrs(), inode.ptrArea, 3 * sizeof(uint32_t));
  else
    std::memcpy(rec->diskAddrs(), inode.ptrArea, 2 * DISKADDR48_SIZE);
}

// The counters are loaded one after another, so the answer is no single snapshot of a file that is
// changing.
bool FileMetadata::fileDirty() const
{
  auto ld = [](const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); };
  return ld(inodeDirtyCount) || ld(dirtyIndBufs) || ld(dirtyDataBufs) || ld(staleDataBufs) ||
         loggedUpdatesPresent || dirtyIndirectUpdates;
}

// Adds one per kind of dirt, not the amount: a file with 5 dirty data buffers raises its slot by
// 1. Counts accumulate over files, so the caller zeroes them first. The order of states must match
// fileDirtyDetailNames.
void FileMetadata::fileDirtyDetails(int32_t counts[N_FILE_DIRTY_DETAILS]) const
{
  const uint32_t states[N_FILE_DIRTY_DETAILS] = {
      __atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE), loggedUpdatesPresent,
      __atomic_load_n(&dirtyIndBufs, __ATOMIC_ACQUIRE), dirtyIndirectUpdates,
      __atomic_load_n(&dirtyDataBufs, __ATOMIC_ACQUIRE),
      __atomic_load_n(&staleDataBufs, __ATOMIC_ACQUIRE)};
  for (int i = 0; i < N_FILE_DIRTY_DETAILS; i++)
    if (states[i] != 0)
      __atomic_add_fetch(&counts[i], 1, __ATOMIC_ACQ_REL);
}

// A restricted allocation disk also counts as metadata, until clearFileAllocators resets it to -1.
// The descriptor is consulted last, and only with a stripe group and a positive inode number.
bool FileMetadata::isMetadataFile() const
{
  if (isDirMode(inode.h.mode) || isLinkMode(inode.h.mode) || inodeNum() == ACL_DATA_FILE_INODE ||
      restrictedAllocationDisk != -1)
    return true;
  return sgP() != nullptr && inodeNum() > 0 && isDescriptorMetadataFile(sgP()->sgDesc, inodeNum());
}
