// The state the passes of a check run share: the rebuilt maps, the
// duplicate-fragment list and the map-file caches, made with the run,
// set up for each pass over the regions, and shipped between the nodes
// of a shared check.
#include <new>

#include "fs/cache/FileLayerCalls.h"
#include "logger/Assert.h"
#include "pfsck/DupFrag.h"
#include "pfsck/FsckBitmap.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/FsckSegCache.h"
#include "pfsck/fsck.h"
#include "stripe/StripeGroup.h"

// Builds, resets and frees the maps, the duplicate list and the segment caches that the passes of
// a run reach through its members. buildPassState comes first and freePassState last; between them
// initPassMaps sets the regions and inodes of a pass and reinitPassState empties the list and
// caches. A build that fails leaves what it had made in the members, where freePassState finds and
// deletes it. In a shared check the export and import calls carry the maps and the list between
// nodes, and buildPassState makes no segment caches on a participant.
Errno Fsck::buildPassState(int online, int readOnly)
{
  Errno e = E_OK;
  subblockMapP = new (std::nothrow) FsckSubblockMap(regionsPerPass, sgP, diskInfoP, &e);
  if (subblockMapP == nullptr || e != E_OK)
    return subblockMapP == nullptr ? E_NOMEM : e;
  inodeMapP = new (std::nothrow) FsckInodeMap(nInodes > 0 ? nInodes : 1, sgP, &e);
  if (inodeMapP == nullptr || e != E_OK)
    return inodeMapP == nullptr ? E_NOMEM : e;
  dupFragListP = new (std::nothrow) DupFragList(sgP, &e);
  if (dupFragListP == nullptr || e != E_OK)
    return dupFragListP == nullptr ? E_NOMEM : e;
  (void)online;
  (void)readOnly;
  if (isParticipant())
    return E_OK;
  return rebuildSegmentCaches();
}

// Deletes the caches without flushing them, so changes still wanted on disk must be written with
// flushCache first. The pointers are cleared because rebuildSegmentCaches and freePassState may
// both come here again.
void Fsck::dropSegmentCaches()
{
  delete blockSegCacheP;
  delete inodeSegCacheP;
  blockSegCacheP = nullptr;
  inodeSegCacheP = nullptr;
}

Errno Fsck::rebuildSegmentCaches()
{
  dropSegmentCaches();
  const unsigned online = (flags & OptOnline) != 0;
  const unsigned readOnly = (flags & OptNo) != 0;
  LLOpenFile* inodeFile = inode0[0].fileP;
  // With neither an inode file nor a mounted file system there is nothing to open the map files
  // through; both caches stay null and this still counts as success, so users of the caches must
  // test the pointers.
  if (inodeFile == nullptr && sgP->getFsP() == nullptr)
    return E_OK;
  Errno e = E_OK;
  blockSegCacheP = new (std::nothrow) BlockSegmentCache(sgP, diskInfoP, inodeFile, online, readOnly, &e);
  if (blockSegCacheP == nullptr || e != E_OK) {
    // The constructor reports failure through e and still leaves an object, so it is deleted here
    // and the member never keeps a half-made cache.
    delete blockSegCacheP;
    blockSegCacheP = nullptr;
    return e != E_OK ? e : E_NOMEM;
  }
  // An online run gets no inode segment cache.
  if (online)
    return E_OK;
  inodeSegCacheP = new (std::nothrow) InodeSegmentCache(sgP, inodeFile, 0, readOnly, &e);
  if (inodeSegCacheP == nullptr || e != E_OK) {
    delete inodeSegCacheP;
    inodeSegCacheP = nullptr;
    return e != E_OK ? e : E_NOMEM;
  }
  return E_OK;
}

void Fsck::freePassState()
{
  dropSegmentCaches();
  delete subblockMapP;
  delete inodeMapP;
  delete dupFragListP;
  subblockMapP = nullptr;
  inodeMapP = nullptr;
  dupFragListP = nullptr;
}

// Starts the list and the caches afresh. drop() also clears the modified mark, so a cached block
// that was changed but not flushed is forgotten, not written.
void Fsck::reinitPassState()
{
  if (dupFragListP != nullptr)
    dupFragListP->reinit();
  if (blockSegCacheP != nullptr)
    blockSegCacheP->drop();
  if (inodeSegCacheP != nullptr)
    inodeSegCacheP->drop();
}

Errno Fsck::initPassMaps(int lowRegion, int highRegion, int startInode, int endInode,
                         unsigned markReserved)
{
  if (subblockMapP == nullptr || inodeMapP == nullptr)
    return E_NOMEM;
  // Both ranges include their ends: regions 8 to 15 are 15 - 8 + 1 = 8 regions and fit only if
  // regionsPerPass is at least 8.
  if (highRegion - lowRegion + 1 > regionsPerPass || endInode - startInode + 1 > nInodes)
    return E_INVAL;
  subblockMapP->init(lowRegion, highRegion, markReserved);
  inodeMapP->init(startInode, endInode);
  // Set only for the pass whose range starts at region 0.
  firstRegionPass = lowRegion == 0 ? 1 : 0;
  return E_OK;
}

int Fsck::markFrag(int disk, int region, int subblock, int nSubblocks)
{
  // Disk numbers run from 1 to nDisks. A fragment on a disk outside that range or on a deleted
  // disk is passed over with 0, before the map is touched.
  if (subblockMapP == nullptr || disk < 1 || disk > nDisks || diskInfoP->isDiskDeleted(disk))
    return 0;
  return subblockMapP->markFrag(disk, region, subblock, nSubblocks);
}

int Fsck::dupFragCount() { return dupFragListP != nullptr ? dupFragListP->count() : 0; }
int Fsck::dupFragOverflow() { return dupFragListP != nullptr && dupFragListP->isOverflow(); }

void Fsck::clearDupFragRefCounts()
{
  if (dupFragListP != nullptr)
    dupFragListP->clearRefs();
}

void Fsck::freezeDupFrags(int on)
{
  if (dupFragListP != nullptr)
    dupFragListP->setFrozen(on);
}

void Fsck::excludeRegions(int lowRegion, int highRegion, int on)
{
  // Turning the exclusion off passes -1 for both ends in place of a range.
  if (subblockMapP != nullptr)
    subblockMapP->excludeRegions(on ? lowRegion : -1, on ? highRegion : -1);
}

Errno Fsck::exportDupFrags(int room, int* lengthP, char* buf)
{
  *lengthP = 0;
  // Without a list the export succeeds with length 0, whereas the import below answers E_INVAL, as
  // it has nowhere to put the entries.
  return dupFragListP != nullptr ? dupFragListP->Export(room, lengthP, buf) : E_OK;
}

Errno Fsck::importDupFrags(const NodeChar* sender, int length, const char* buf)
{
  return dupFragListP != nullptr ? dupFragListP->import(sender, length, buf) : E_INVAL;
}

int Fsck::inodeMapIsEmpty() { return inodeMapP == nullptr || inodeMapP->nInUse() == 0; }
int Fsck::subblockMapIsEmpty() { return subblockMapP == nullptr || subblockMapP->getNSet() == 0; }

Errno Fsck::exportInodeMap(int64_t start, int64_t, int room, int* lengthP, char* buf,
                           int64_t* endP)
{
  // The map counts inodes in int while the caller's end is 64 bits wide, so the last inode
  // exported goes through a local. It starts at -1.
  int last = -1;
  Errno e = inodeMapP->Export(int(start), &last, room, lengthP, buf);
  *endP = last;
  return e;
}

Errno Fsck::importInodeMap(const NodeChar* sender, int64_t start, int64_t end, int length,
                           const char* buf)
{
  return inodeMapP->import(sender, int(start), int(end), length, buf);
}

Errno Fsck::exportSubblockMap(int start, int, int room, int* lengthP, char* buf, int* endP)
{
  return subblockMapP->Export(start, endP, room, lengthP, buf);
}

Errno Fsck::importSubblockMap(const NodeChar* sender, int start, int end, int length,
                              const char* buf)
{
  // The duplicate list goes along with the sender's map so that the import can work with both.
  return subblockMapP->import(sender, start, end, length, buf, dupFragListP);
}
