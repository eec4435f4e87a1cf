// Moving the replicas of this node's open log: after an I/O error on a
// replica's disk (the disk is reported failed and the replica replaced by
// a spare log file or dropped), and of its own accord when replicas lie on
// unfit disks, share a disk or a failure group, or are too few.  The
// manager learns of every change before the log uses the new addresses.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/meta/Inode.h"
#include "log/LogFile.h"
#include "logger/Assert.h"

namespace {

int diskOf(const DiskAddr48& da) { return int(da.getDiskNum()); }

}  // namespace

void LogFile::calcLogFileDiskAddrs(Inode* inode, DiskAddr48* lfd0P, DiskAddr48* partial0P,
                                   DiskAddr48* partial1P)
{
  int s, blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &s, &blockSize, &inodeSize, &direct);
  // The header lies in the first two blocks.
  DiskAddr48 blocks[LOG_PARTIAL_BUFFERS];
  for (int b = 0; b < LOG_PARTIAL_BUFFERS; b++)
    std::memcpy(blocks[b].bytes, inode->diskAddrs() + b * DISKADDR48_SIZE, DISKADDR48_SIZE);
  LogReplicaLayout layout;
  layout.sectorsPerBlock = blockSize / s;
  layout.inodeSectors = inodeSize / s;
  DiskAddr48 partial[LOG_PARTIAL_BUFFERS];
  placeSpecialSectors(layout, blocks, lfd0P, partial);
  *partial0P = partial[0];
  *partial1P = partial[1];
}

Errno LogFile::handleIOError(int r, Errno err, ErrorDetectedWhere where)
{
  if (sgLogPanicked(sgP))
    return E_PANIC;
  int disk = diskOf(inodeAddr.extract(r));
  if (!sgLogDiskUnavailable(sgP, disk)) {
    Errno rc = sgLogDiskFailed(sgP, disk, err);
    if (rc != E_OK) {
      sgLogPanic(sgP, rc);
      return E_PANIC;
    }
    err = E_DISK_UNAVAIL;
  }
  if (err != E_DISK_UNAVAIL)
    return err;
  return migrateLockHeld(where) == E_OK ? E_OK : E_DISK_UNAVAIL;
}

bool LogFile::unfitReplica(int r)
{
  int fg;
  LogDiskFitness f = sgLogDiskFitness(sgP, diskOf(inodeAddr.extract(r)), &fg);
  return f == logDiskUnfit || (f == logDiskNoMetadata && !migrateAcceptNoMetadata);
}

Errno LogFile::migrateLockHeld(ErrorDetectedWhere where)
{
  ASSERT_TEXT((state == lfOpenForAppend && (setTailInProgress || writebehindLogIOInProgress || migrateInProgress)) ||
                  state == lfInTransition,
              "(state == lfOpenForAppend && (setTailInProgress || writebehindLogIOInProgress || migrateInProgress)) || state == lfInTransition");
  ASSERT_TEXT(where >= inPrepareForIO && where <= inSetTail, "bad 'where' parameter in LogFile::migrateLockHeld");
  UpdateWhat what = where <= inWriteDescriptor ? UpdateWhat(where) : updateAndCopy;
  // Only a remote manager may make a log file while this log is held.
  unsigned create = where <= inWriteDescriptor && sgLogMgrIsRemote(sgP);
  Errno result = E_OK;
  for (;;) {
    int r = 0;
    while (r < nReplicas && !unfitReplica(r))
      r++;
    if (r == nReplicas)
      return result;
    DiskAddr48 old = inodeAddr.extract(r), spare;
    Errno rc = sgLogGetSpare(sgP, create, 1, 1, old, &spare);
    ASSERT_TEXT(rc != E_REPLICAS_CHANGED, "err != E_CONFIGCHANGE");
    if (rc != E_OK && nReplicas < 3) {
      int fg;
      if (sgLogDiskFitness(sgP, diskOf(old), &fg) == logDiskUnfit)
        return rc;
      // Only a disk without metadata: it may keep the replica.
      migrateAcceptNoMetadata = 1;
      result = E_OK;
      continue;
    }
    if (rc != E_OK || spare == DiskAddr48()) {
      if ((rc = removeReplica(r, what)) != E_OK)
        return rc;
      continue;
    }
    rc = migrateReplica(old, spare, what);
    if (rc != E_OK) {
      (void)sgLogReleaseSpare(sgP, spare);
      if (rc != E_SPARE_WRITE_FAILED)
        return rc;
    }
  }
}

// The first work of a voluntary migration: a replica on an unfit disk,
// two on one disk, two in one failure group (its index), or too few
// replicas (nReplicas); -1 when there is none.
int LogFile::findMigrateWork(bool* unfitP, bool* sameDiskP)
{
  *unfitP = *sameDiskP = false;
  for (int r = 0; r < nReplicas; r++)
    if (unfitReplica(r)) {
      *unfitP = true;
      return r;
    }
  for (int r = 1; r < nReplicas; r++)
    for (int k = 0; k < r; k++)
      if (diskOf(inodeAddr.extract(r)) == diskOf(inodeAddr.extract(k))) {
        *sameDiskP = true;
        return r;
      }
  int groups[MAX_DISKADDR_REPLICAS];
  for (int r = 0; r < nReplicas; r++) {
    sgLogDiskFitness(sgP, diskOf(inodeAddr.extract(r)), &groups[r]);
    if (groups[r] < 0)
      break;   // the check stops at a disk without a failure group
    for (int k = 0; k < r; k++)
      if (groups[k] == groups[r])
        return r;
  }
  return nReplicas < sgLogDefaultReplicas(sgP) ? nReplicas : -1;
}

Errno LogFile::migrate()
{
  acquire();
  while (migrateInProgress)
    migrateCond.wait(0, "wait for migrate in progress");
  migrateInProgress = 1;
  while (setTailInProgress || writebehindLogIOInProgress)
    noLogIOInProgressCond.wait(0, "wait for physical log I/O done for migrate");
  unsigned create = sgLogMgrIsRemote(sgP);
  Errno rc;
  for (;;) {
    bool unfit, sameDisk;
    int r = findMigrateWork(&unfit, &sameDisk);
    if (r < 0) {
      rc = E_OK;
      break;
    }
    bool add = r == nReplicas;
    DiskAddr48 old = add ? DiskAddr48() : inodeAddr.extract(r), spare;
    if (nReplicas <= sgLogDefaultReplicas(sgP) || nReplicas < 3) {
      rc = sgLogGetSpare(sgP, create, unfit || sameDisk, unfit, old, &spare);
      ASSERT_TEXT(rc != E_REPLICAS_CHANGED, "err != E_CONFIGCHANGE");
      int fg;
      if (rc != E_OK && !unfit) {
        rc = E_OK;
        break;
      }
      if (rc != E_OK && nReplicas < 3 && sgLogDiskFitness(sgP, diskOf(old), &fg) == logDiskUnfit)
        break;
      if (rc != E_OK) {
        migrateAcceptNoMetadata = 1;
        continue;
      }
    }
    if (spare == DiskAddr48()) {
      if (add) {
        rc = E_OK;   // nothing to add from
        break;
      }
      rc = removeReplica(r, updateAndCopy);
    } else if ((rc = migrateReplica(old, spare, updateAndCopy)) != E_OK) {
      (void)sgLogReleaseSpare(sgP, spare);
    }
    if (rc != E_OK && rc != E_REPLICAS_CHANGED && rc != E_SPARE_WRITE_FAILED)
      break;
  }
  migrateInProgress = 0;
  migrateCond.broadcast(E_OK);
  release();
  return rc;
}

// Copies nSectors from the log's current replicas to one disk address, in
// pieces of the migration buffer.
Errno LogFile::copySectors(const RepDiskAddr& from, const DiskAddr48& to, int nSectors)
{
  int piece = migBufferP->getDataLen() / sectorSize;
  for (int done = 0; done < nSectors; done += piece) {
    int n = nSectors - done < piece ? nSectors - done : piece;
    RepDiskAddr src = from;
    src.incSectorAddress(done);
    Errno rc = sgReadRepDA(sgP, src, n, *migBufferP, nullptr, nullptr);
    if (rc != E_OK)
      return rc;
    rc = sgWriteDA(sgP, plusSectors(to, done), n, *migBufferP);
    if (rc != E_OK)
      return rc == E_DISK_UNAVAIL ? E_SPARE_WRITE_FAILED : rc;
  }
  return E_OK;
}

// The live log onto a new replica: descriptors when the new one is older,
// the partial sectors, every extent's data, then this log's descriptor in
// both copies (the new replica standing at index r for the writes).
Errno LogFile::copyToReplica(const ReplicaPlace& to, int r)
{
  LogFileDescriptor theirs;
  Errno rc = sgReadDA(sgP, to.lfd0, 1, *lfdBufferP);
  if (rc == E_OK)
    rc = theirs.decode((const unsigned char*)lfdBufferP->getDataAddr(), sectorSize);
  if (rc != E_OK || theirs.tailLsn < desc.tailLsn)
    rc = copySectors(lfd0Addr, to.lfd0, LOGFILE_DESC_COPIES);
  for (int i = 0; i < LOG_PARTIAL_BUFFERS && rc == E_OK; i++)
    rc = copySectors(partialAddr[i], to.partial[i], 1);
  for (int e = 0; e < nExtents && rc == E_OK; e++)
    if (extents[e].nSectors > 0)
      rc = copySectors(extents[e].addr, plusSectors(to.blocks[e], to.layout.sectorsPerBlock - extents[e].nSectors),
                       extents[e].nSectors);
  if (rc != E_OK)
    return rc;
  RepDiskAddr saved = lfd0Addr;
  if (r < 0)
    lfd0Addr.append(to.lfd0);
  else
    lfd0Addr.replace(r, to.lfd0);
  int at = r < 0 ? lfd0Addr.nValidDiskAddrs - 1 : r;
  for (int c = 0; c < LOGFILE_DESC_COPIES && rc == E_OK; c++)
    rc = writeLogFileDescriptor(&desc, at, c);
  lfd0Addr = saved;
  return rc == E_DISK_UNAVAIL ? E_SPARE_WRITE_FAILED : rc;
}

Errno LogFile::migrateReplica(const DiskAddr48& oldDA, const DiskAddr48& newDA, UpdateWhat what)
{
  int r = -1;
  if (oldDA != DiskAddr48()) {
    ASSERT(sgLogItemSectors(sgP, oldDA) >= 0);
    while (++r < nReplicas && inodeAddr.extract(r) != oldDA) {
    }
    if (r == nReplicas)
      return E_REPLICAS_CHANGED;
  }
  int newSectors = sgLogItemSectors(sgP, newDA);
  ASSERT(newSectors >= 0);
  ReplicaPlace* place = nullptr;
  Errno rc = E_OK;
  if (what != updateFirstBlock) {
    int blockSize, inodeSize, direct;
    sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
    if (migBufferP == nullptr)
      migBufferP = newBuffer(sectorsPerBuffer * sectorSize, btLogData, 0, nullptr, 0);
    ASSERT_TEXT(migBufferP != nullptr, "migBufferP != __null");
    place = new ReplicaPlace;
    rc = sgReadDA(sgP, newDA, inodeSize / sectorSize, *migBufferP);
    if (rc == E_OK)
      rc = placeReplica(migBufferP->getDataAddr(), newDA, place);
    if (rc == E_OK && place->nBlocks < nExtents)
      rc = E_INVAL;
    if (rc == E_OK && what == updateAndCopy)
      rc = copyToReplica(*place, r);
  }
  if (rc == E_OK)
    rc = sgLogChangeGroup(sgP, oldDA, newDA);
  if (rc == E_OK) {
    if (r < 0)
      inodeAddr.append(newDA);
    else
      inodeAddr.replace(r, newDA);
    if (what != updateFirstBlock) {
      int at = r < 0 ? nReplicas : r;
      if (r < 0)
        nReplicas++;
      putReplica(at, *place, newSectors);
    }
    // Several replicas keep the tail in descriptor copy 0, which is the one
    // read back.
    if (nReplicas > 1)
      whichDesc = 0;
  }
  delete place;
  return rc;
}

Errno LogFile::removeReplica(int r, UpdateWhat what)
{
  Errno rc = sgLogChangeGroup(sgP, inodeAddr.extract(r), DiskAddr48());
  if (rc != E_OK)
    return rc;
  nReplicas--;
  inodeAddr.remove(r);
  if (what == updateFirstBlock)
    return E_OK;
  lfd0Addr.remove(r);
  for (RepDiskAddr& p : partialAddr)
    p.remove(r);
  for (int k = r; k + 1 < MAX_DISKADDR_REPLICAS; k++)
    dataSectors[k] = dataSectors[k + 1];
  for (int e = 0; e < nExtents; e++)
    extents[e].addr.remove(r);
  return E_OK;
}

// Replica r's places: replaced, or appended when r is the next one.
void LogFile::putReplica(int r, const ReplicaPlace& place, int nDataSectors)
{
  bool append = r >= lfd0Addr.nValidDiskAddrs;
  auto put = [&](RepDiskAddr& a, const DiskAddr48& da) {
    if (append)
      a.append(da);
    else
      a.replace(r, da);
  };
  put(lfd0Addr, place.lfd0);
  for (int i = 0; i < LOG_PARTIAL_BUFFERS; i++)
    put(partialAddr[i], place.partial[i]);
  dataSectors[r] = nDataSectors;
  int spb = place.layout.sectorsPerBlock;
  for (int e = 0; e < nExtents; e++) {
    ASSERT_TEXT(place.blocks[e] != *DiskAddr48::invalidDiskAddrP, "da != NULL_DISKADDR");
    extents[e].nSectors = place.layout.dataSectorsOfBlock(e);
    put(extents[e].addr, plusSectors(place.blocks[e], spb - extents[e].nSectors));
  }
}
