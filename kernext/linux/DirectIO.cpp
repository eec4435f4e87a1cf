// Direct I/O in the module: a request moved block by block between the
// caller's memory and the disks, past the buffer cache.  The step goes
// through a bounce buffer in the shared segment, so that the daemon, which
// cannot reach the host's request buffers, can do the steps the module
// cannot (holes, replicated writes, disks that are files or served disks).
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/DirectIOAlign.h"
#include "disk/Disk.h"
#include "disk/DiskIOParms.h"
#include "disk/DiskSched.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/IndBlock.h"
#include "kernext/FileRequests.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiUio.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int DIO_MAX_IOVECS = 1024;
constexpr int DIO_ALIGN = 512;
constexpr Errno E_DIO_DAEMON = 696;     // the daemon must do this step
constexpr Errno E_DIO_QUIESCING = 211;
constexpr int DIO_BUFFER_TYPE = 4;
constexpr int DRIVER_NSD = 3;

bool aligned(int64_t v) { return v % DIO_ALIGN == 0; }

// The descriptor's item of disk index i (the daemon's accessors are not
// built into the module).
const SGDiskData* itemOf(const StripeGroup* sg, int i) { return sg->sgDesc.diskDataPP[i]; }
int sectorSizeOf(const StripeGroup* sg) { return sg->sgDesc.sectorSize == -1 ? 512 : sg->sgDesc.sectorSize; }
// The disk states that the broken-address test reads, from the segment.
bool itemState(const StripeGroup* sg, int i, int* statusP, int* failureGroupP)
{
  if (i < 0 || i >= sg->sgDesc.nDiskDataItems || itemOf(sg, i) == nullptr)
    return false;
  *statusP = itemOf(sg, i)->status;
  *failureGroupP = itemOf(sg, i)->failureGroupId;
  return true;
}

}  // namespace

Errno DiskSched::dioStart()
{
  Errno e = mutex.kAcquire();
  if (e != E_OK)
    return e;
  if (ioState == ioQuiescing) {
    bool panicked = dP->sgP != nullptr && dP->sgP->panicked != 0;
    mutex.release();
    return panicked ? Errno(E_PANIC) : E_DIO_QUIESCING;
  }
  __atomic_add_fetch(&nDirectIO, 1, __ATOMIC_ACQ_REL);
  mutex.release();
  return E_OK;
}

void DiskSched::dioComplete()
{
  // The count comes down even when the mutex cannot be had (the daemon
  // going away): a quiesce must never wait for a transfer that ended.
  bool held = mutex.kAcquire() == E_OK;
  int32_t n = __atomic_sub_fetch(&nDirectIO, 1, __ATOMIC_ACQ_REL);
  ASSERT_TEXT(n >= 0, "dioInProgress >= 0");
  if (held) {
    if (n == 0)
      cond.broadcast(E_OK);
    mutex.release();
  }
}

Errno FileMetadata::kRetrieveDataBlockDiskAddr(KernelOperation* kop, int64_t blockNum,
                                               fsDiskAddr* daP)
{
  long long idx = blockNum / dataBlocksPerIndirectBlock;
  indBlockDesc* d = nullptr;
  unsigned created = 0;
  if (kGetIndirectDescriptor(1, idx, LO_NOFETCH, &d, &created) == E_OK) {
    if (!d->isValid() || d->bufferP == nullptr || d->bufferP->getDataAddr() == nullptr) {
      d->kUnlockInd();
      return kKVLRetrieveDiskAddr(kop, ofP, blockNum, daP);
    }
    bool pseudo = d == ind.pseudoIbdP;
    long long first = pseudo ? 0 : idx * dataBlocksPerIndirectBlock;
    if (pseudo && blockNum >= dataPtrsPerInode) {
      d->kUnlockInd();
      return E_HOLE;
    }
    if (daP != nullptr) {
      const StripeGroupDesc& sd = sgP()->sgDesc;
      int replicas = inode.h.maxDataReplicas();
      const auto* slots = reinterpret_cast<const DiskAddr48*>(d->data() + INDBLOCK_HEADER_SIZE);
      *daP = fsDiskAddr();
      daP->getFromArray(slots, (int)(blockNum - first), replicas, sd.diskAddrSize);
      bool real = daP->nValidDiskAddrs > 0 && !daP->isBroken();
      daP->setNSubblocks(real && !daP->isDITTO() ? subblocksPerFileBlock : 0);
      int64_t last = __atomic_load_n(&lastDataBlock, __ATOMIC_ACQUIRE);
      if (blockNum == last && real && inode.h.lastBlockSubblocks != 0)
        daP->setNSubblocks(inode.h.lastBlockSubblocks);
    }
    if (!d->hasSharedPoolBuffer())
      d->bufferP->setRecentlyUsed(1);
    d->kUnlockInd();
    return E_OK;
  }
  return kKVLRetrieveDiskAddr(kop, ofP, blockNum, daP);
}

// The replica walk of kDirectioFSDA: whether replica i may be used.
static bool dioEligible(StripeGroup* sg, const DiskAddr48& r, unsigned isRead, uint32_t wanted)
{
  int av = itemOf(sg, r.getDiskNum() - 1)->availability;
  if (!isRead)
    return av != DiskUnavailable;
  if (wanted == 0)
    return av == DiskOK;
  return av == DiskRecovering &&
         (uint32_t)itemOf(sg, r.getDiskNum() - 1)->failureConfigVersion == wanted;
}

Errno StripeGroup::kDirectioFSDA(const RepDiskAddr& rda, int nSectors, unsigned isRead, int,
                                 char* dataP, cxiXmem_t* xmemP, int, long long)
{
  if (rda.isBroken() || (rda.nValidDiskAddrs == 1 && rda.isDITTO()))
    return E_BROKEN_OR_DITTO;
  if (panicked != 0)
    return E_PANIC;
  ASSERT_TEXT(rda.nValidDiskAddrs <= 2, "nCopies <= 2");
  if (!isRead && rda.nValidDiskAddrs > 1)
    return E_DIO_DAEMON;
  uint32_t wanted = 0;
  if (isRead) {
    if (sgMutex.kAcquire() != E_OK)
      return E_DIO_DAEMON;
    for (int i = 0; i < rda.nValidDiskAddrs; i++) {
      int dn = rda.extract(i).getDiskNum();
      if (dn < 1 || dn > sgDesc.nDiskDataItems) {
        sgMutex.release();
        return E_BAD_DISK_INDEX;
      }
      const SGDiskData* item = itemOf(this, dn - 1);
      if (item->availability == DiskOK) {
        wanted = 0;
        break;
      }
      if ((uint32_t)item->failureConfigVersion > wanted)
        wanted = (uint32_t)item->failureConfigVersion;
    }
    sgMutex.release();
  }
  bool tried = false;
  int lastErr = 0;
  Disk* lastDisk = nullptr;
  for (int i = 0; i < rda.nValidDiskAddrs; i++) {
    DiskAddr48 r = rda.extract(i);
    if (!dioEligible(this, r, isRead, wanted))
      continue;
    Disk* d = diskP[r.getDiskNum() - 1];
    ASSERT(d != nullptr);
    lastDisk = d;
    if (!d->isOpen)
      continue;
    if (d->devType == 'Z')
      return E_DIO_DAEMON;
    uint32_t sector = r.getSector();
    if ((sector & 0x80000000u) != 0 || (long long)sector + nSectors - 1 >= d->size)
      return E_NXIO;
    if (!isRead && sector == 0)
      return E_WRITE_SECTOR0;
    Errno e = d->schedP->dioStart();
    if (e != E_OK)
      return e;
    int ss = d->sectorSize == -1 ? 512 : d->sectorSize;
    uint32_t dev[2] = {d->devId, d->devIdHigh};
    char* base = reinterpret_cast<char*>(xmemP->word0);
    int rc = cxiKDoIO(base, !isRead, dev, (long)sector, nSectors, ss, (int)(dataP - base));
    d->schedP->dioComplete();
    tried = true;
    if (isRead)
      d->schedP->nReads++;
    else
      d->schedP->nWrites++;
    if (rc == 0) {
      d->schedP->bytesTransferred[1] += (int64_t)ss * nSectors;
      return E_OK;
    }
    lastErr = -rc;
  }
  if (tried && lastErr == E_IO && lastDisk != nullptr && lastDisk->driverType == DRIVER_NSD)
    return E_DIO_DAEMON;
  return rda.chkBroken(this, itemState) ? Errno(E_BROKEN_OR_DITTO) : Errno(E_NO_REPLICA_WRITTEN);
}

Errno OpenFile::kDoDirectio(KernelOperation* kop, unsigned isRead, long long offset,
                            unsigned nBytes, char* addr, cxiXmem_t* xmemP, unsigned* doneP)
{
  *doneP = 0;
  const int64_t bs = metadata.dataBytesPerFileBlock;
  ASSERT(bs > 0);
  const int ss = sectorSizeOf(sgP);
  const int subblock = sgP->sgDesc.subblockSize;
  while (nBytes > 0) {
    if (nBytes % (unsigned)ss != 0)
      return E_INVAL;
    int64_t blockNum = offset / bs;
    int inBlock = (int)(offset % bs);
    fsDiskAddr da;
    if (metadata.kRetrieveDataBlockDiskAddr(kop, blockNum, &da) != E_OK)
      return E_DIO_DAEMON;
    if (!da.isBroken() && da.nValidDiskAddrs == 0)
      return E_DIO_DAEMON;
    const uint8_t* first = da.diskAddr[0].bytes;
    if ((first[0] & 0x80) != 0 && !(first[0] == 0xFF && first[1] == 0xFF))
      return E_HOLE;
    int allocated = da.getNSubblocks() * subblock;
    // Past the allocated part of the block nothing more moves here: the
    // caller finishes the request through the cache.
    if (inBlock >= allocated)
      return *doneP > 0 ? E_OK : Errno(E_HOLE);
    unsigned step = nBytes;
    if (step > (unsigned)(allocated - inBlock))
      step = (unsigned)(allocated - inBlock);
    RepDiskAddr at = da;
    at.incSectorAddress(inBlock / ss);
    Errno e = sgP->kDirectioFSDA(at, (int)(step / (unsigned)ss), isRead, DIO_BUFFER_TYPE,
                                 addr + *doneP, xmemP, metadata.inodeNum(), blockNum);
    if (e != E_OK)
      return e;
    offset += step;
    *doneP += step;
    nBytes -= step;
  }
  return E_OK;
}

Buffer* newDioBounce(int bytes, char** dataP)
{
  Buffer* b = newUMALLOCBuffer(bytes + int(DIRECT_IO_ALIGN), btData);
  if (b == nullptr)
    return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(b->getDataAddr());
  *dataP = reinterpret_cast<char*>((at + DIRECT_IO_ALIGN - 1) & ~uintptr_t(DIRECT_IO_ALIGN - 1));
  return b;
}

namespace {

// The copy of len bytes between the bounce and the request's memory at
// user, by the layer's request copy: the host's own buffers are copied in
// place, not through a caller's process (a system call and a page walk
// each step).
bool bounceCopy(const cxiUio_t* uioP, char* user, char* data, unsigned len, int direction)
{
  cxiIovec_t piece{user, len};
  cxiUio_t one{&piece, 1, 0, int32_t(len), uioP->uio_segflg};
  return cxiUXfer(data, int(len), direction, &one) == 0;
}

// One step of at most a block: the kernel's transfer, or the daemon's when
// the kernel cannot do it.  The bounce buffer carries the data both ways.
Errno dioStep(KernelOperation* kop, OpenFile* ofP, unsigned isRead, const cxiUio_t* uioP,
              unsigned len, char* data, unsigned* movedP)
{
  char* user = uioP->uio_iov->iov_base;
  if (!isRead && !bounceCopy(uioP, user, data, len, CXI_UIO_WRITE))
    return E_FAULT;
  cxiXmem_t xmem{reinterpret_cast<uintptr_t>(data)};
  Errno e = ofP->kDoDirectio(kop, isRead, uioP->uio_offset, len, data, &xmem, movedP);
  if (e == E_DIO_DAEMON)
    e = kKVLDio(kop, ofP, isRead, uioP->uio_offset, len, data, &xmem, movedP);
  if (isRead && *movedP > 0 && !bounceCopy(uioP, user, data, *movedP, CXI_UIO_READ))
    return E_FAULT;
  return e;
}

}  // namespace

Errno dioRdWr(KernelOperation* kop, KARVVInfo*, OpenFile* ofP, int rdwrOptions, cxiUio_t* uioP,
              int64_t fslim)
{
  unsigned isRead = (rdwrOptions & RDWR_READ) ? 1 : 0;
  if (uioP->uio_iovcnt > DIO_MAX_IOVECS || !aligned(uioP->uio_resid) ||
      !aligned(uioP->uio_offset))
    return E_INVAL;
  int64_t limit;
  if (isRead) {
    int64_t size = fileSizeOf(ofP);
    if (uioP->uio_offset >= size)
      return E_OK;
    limit = uioP->uio_resid > size - uioP->uio_offset ? size : uioP->uio_offset + uioP->uio_resid;
  } else {
    ASSERT(uioP->uio_offset < fslim);
    limit = uioP->uio_resid > fslim - uioP->uio_offset ? fslim : uioP->uio_offset + uioP->uio_resid;
  }
  int64_t left = limit - uioP->uio_offset;
  if (left <= 0)
    return E_OK;
  int blockSize = ofP->sgP->sgDesc.fullBlockSize;
  char* data = nullptr;
  Buffer* bounce = newDioBounce(left < blockSize ? (int)left : blockSize, &data);
  if (bounce == nullptr)
    return E_NOMEM;
  Errno e = E_OK;
  while (left > 0 && uioP->uio_iovcnt > 0 && e == E_OK) {
    cxiIovec_t* iov = uioP->uio_iov;
    // Only a caller's own pages are handed to the disks, and must be
    // aligned; the host's request buffers go through the bounce buffer.
    bool userPages = (uioP->uio_segflg & 0xFF) == UIO_USERSPACE;
    if ((userPages && !aligned((int64_t)(uintptr_t)iov->iov_base)) ||
        !aligned((int64_t)iov->iov_len)) {
      e = E_INVAL;
      break;
    }
    int64_t share = left < (int64_t)iov->iov_len ? left : (int64_t)iov->iov_len;
    while (share > 0) {
      unsigned step = share < blockSize ? (unsigned)share : (unsigned)blockSize;
      unsigned moved = 0;
      e = dioStep(kop, ofP, isRead, uioP, step, data, &moved);
      iov->iov_base += moved;
      iov->iov_len -= moved;
      uioP->uio_resid -= (int32_t)moved;
      uioP->uio_offset += moved;
      left -= moved;
      share -= moved;
      // A step that moves nothing would be taken again without end.
      if (e == E_OK && moved == 0)
        e = E_HOLE;
      if (e != E_OK)
        break;
    }
    if (e != E_OK)
      break;
    if (iov->iov_len == 0) {
      uioP->uio_iov++;
      uioP->uio_iovcnt--;
    } else {
      ASSERT_TEXT(left == 0, "nBytes == 0");
    }
  }
  delete bounce;
  return e;
}
