// A file prepared for a data-management call (the token's right, the file
// system pinned, the file locked and its inode read), the allocation
// information of a file (which byte ranges from an offset have disk blocks,
// resident, and which are holes, as 24-byte extents) and its sync.
#include <cstring>

#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "dm/DmQueryFormat.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/FSOperation.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

Errno dmPrepareFile(dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h, dm_right_t needed,
                    const DmLockAs& as, unsigned shipped, DmPreparedFile* pf, DmShipCall* ship)
{
  if (!shipped && token != _dmNoToken) {
    Errno e = CheckTokenAccessRight(sid, token, h, needed);
    if (e != E_OK)
      return e;
  }
  const Errno noFs = shipped ? E_NO_MNODE : E_BADF;
  if (h.inode == 0 || h.inode >= (uint64_t)DM_BULK_MAX_INODE)
    return E_BADF;
  if (StripeGroupCfg::useStripeGroup(&pf->sg, nullptr, &h.fsid, 0, 0, -1) != E_OK)
    return noFs;
  Errno e = as.needOpen && !pf->sg->isOpen ? noFs : E_OK;
  if (e == E_OK) {
    e = dmLockOrShip(pf, h, as, shipped, ship);
    if (ship != nullptr && ship->sent) {
      dmReleaseFile(pf);
      return e;
    }
    if (e != E_OK && !shipped)
      e = (as.lockFlags & LO_NONBLOCK) ? E_AGAIN : E_BADF;
  }
  if (e == E_OK && pf->of->metadata.getInode(GenNum(h.gen), 0, nullptr) != E_OK)
    e = E_BADF;
  if (e == E_OK && (pf->of->metadata.inode.h.status() != USERFILE ||
                    dmIsReservedFile(pf->sg, (int64_t)h.inode)))
    e = as.notUserFile;
  if (e != E_OK)
    dmReleaseFile(pf);
  return e;
}

void dmReleaseFile(DmPreparedFile* pf)
{
  pf->op.relAllLocks();
  pf->of = nullptr;
  if (pf->sg != nullptr)
    pf->sg->EndUse();
  pf->sg = nullptr;
}

namespace {

enum : uint32_t { DM_EXTENT_RES = 1, DM_EXTENT_HOLE = 2 };

void putExtent(dm_extent* x, uint32_t type, int64_t off, int64_t len)
{
  *x = dm_extent{};
  x->type = type;
  x->offset = off;
  x->length = (uint64_t)len;
}

// The metanode's answer to a shipped query: the new offset, the count and
// the extents; more than were asked for is a bad reply.
Errno readShippedExtents(const DmShipCall& ship, int64_t* offp, dm_extent* extents,
                         uint32_t nelem, uint32_t* nelemp)
{
  DmReader r(ship.reply.data(), (uint32_t)ship.reply.size(), false);
  int64_t off = (int64_t)r.u64();
  uint32_t n = r.u32();
  if (!r.ok() || n > nelem)
    return E_INVAL;
  for (uint32_t i = 0; i < n; i++) {
    dm_extent x{};
    x.type = r.u32();
    (void)r.u32();
    x.offset = (int64_t)r.u64();
    x.length = r.u64();
    extents[i] = x;
  }
  if (!r.ok())
    return E_INVAL;
  *offp = off;
  *nelemp = n;
  return E_OK;
}

}  // namespace

// Blocks of one kind, one after another, make one extent; the first starts
// at the offset, and the one that reaches the file size ends there.
Errno dmGetMultindAllocinfo(FileMetadata* md, int64_t* offp, dm_extent* extents, uint32_t nelem,
                            uint32_t* nelemp)
{
  *nelemp = 0;
  const int64_t size = __atomic_load_n(&md->inode.h.fileSize, __ATOMIC_RELAXED);
  const int64_t bs = md->dataBytesPerFileBlock;
  ASSERT(bs > 0);
  int64_t off = *offp;
  if (off < 0)
    return E_INVAL;
  if (off >= size) {
    *offp = 0;
    return E_OK;
  }
  uint32_t n = 0;
  int64_t start = off;
  uint32_t kind = 0;
  for (int64_t b = off / bs; n < nelem; b++) {
    int64_t blockEnd = (b + 1) * bs;
    uint32_t k = DM_EXTENT_HOLE;
    if (b * bs < size) {
      fsDiskAddr da;
      Errno e = md->retrieveDataBlockDiskAddr(b, nullptr, &da, nullptr);
      if (e != E_OK) {
        *nelemp = n;
        return e;
      }
      k = da.isOK() ? DM_EXTENT_RES : DM_EXTENT_HOLE;
    }
    if (kind != 0 && k != kind) {
      putExtent(&extents[n++], kind, start, b * bs - start);
      start = b * bs;
    }
    kind = k;
    if (blockEnd >= size) {
      if (n < nelem) {
        putExtent(&extents[n++], kind, start, size - start);
        start = 0;
      }
      break;
    }
  }
  *offp = n == nelem && start != 0 ? start : 0;
  *nelemp = n;
  return E_OK;
}

Errno KVLdmGetAllocinfo(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token, int64_t* offp,
                        dm_extent* extents, uint32_t nelem, uint32_t* nelemp, unsigned shipped)
{
  *nelemp = 0;
  DmShipCall ship(DMF_GET_ALLOCINFO, sid, token, handle);
  ship.record.u64((uint64_t)*offp);
  ship.record.u32(nelem);
  ship.close();
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_SHARED,
                          DmLockAs{olmRead, LkObj::xw, true, E_INVAL}, shipped, &pf, &ship);
  if (e == E_OK && ship.sent)
    return readShippedExtents(ship, offp, extents, nelem, nelemp);
  if (e != E_OK)
    return e;
  // Data written but not yet on disk gets its blocks first.
  e = pf.of->metadata.flushFile(0, 0, INT64_MAX);
  if (e == E_OK)
    e = dmGetMultindAllocinfo(&pf.of->metadata, offp, extents, nelem, nelemp);
  dmReleaseFile(&pf);
  return e;
}

Errno KVLdmSyncByHandle(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle)
{
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_EXCL,
                          DmLockAs{olmWrite, LkObj::rf, false, E_BADF}, 0, &pf);
  if (e != E_OK)
    return e;
  e = pf.of->metadata.flushFile(0, 0, INT64_MAX);
  dmReleaseFile(&pf);
  return e;
}
