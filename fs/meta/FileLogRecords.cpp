// Log-space reservations of a file's tree changes, and the inode's record
// address as they log it (see FileLogRecords.h).
#include "fs/meta/FileLogRecords.h"

// Books log space for a tree change and brackets the update of the block it touches. A reservation
// is counted by type once the log grants it, each append uses one, and releaseAll returns the
// rest: 3 reserved and 2 appended leave 1. With a null log, reserving and beginning succeed and do
// nothing.
Errno FileLogReservation::reserve(LogRecordType t, int n)
{
  if (n <= 0 || lfP == nullptr)
    return E_OK;
  Errno e = lfP->reserve(t, 0, n);
  if (e == E_OK)
    count[t] += n;
  return e;
}

void FileLogReservation::releaseAll()
{
  for (int t = 0; t <= MAX_LOG_RECORD_TYPE; t++) {
    // A positive count implies a log, because reserve counts nothing without one.
    if (count[t] > 0)
      lfP->releaseReservation((LogRecordType)t, 0, count[t]);
    // Makes a repeated call, such as the destructor's, release nothing.
    count[t] = 0;
  }
}

const RepDiskAddr* inodeRecAddr(FileMetadata* m) { return llRecAddrDiskAddr(&m->inodeDAm); }

int inodeRecSectors(FileMetadata* m) { return llRecAddrNSectors(&m->inodeDAm); }

Errno FileUpdate::beginInode(FileMetadata* m, unsigned noWait)
{
  if (lfP == nullptr)
    return E_OK;
  Errno e = lgP->beginUpdate(lfP, InodeBlock, &m->inodeDAm, nullptr, 0, noWait);
  // Stays false on failure, so end, cancel and the destructor skip a bracket that never began.
  open = e == E_OK;
  return e;
}

Errno FileUpdate::beginIndirect(FileMetadata* m, const RepDiskAddr* blockAddrP, unsigned noWait)
{
  if (lfP == nullptr)
    return E_OK;
  Errno e = lgP->beginUpdate(lfP, IndBlock, &m->inodeDAm, blockAddrP,
                             m->sgP()->sgDesc.sectorsPerIndBlock, noWait);
  open = e == E_OK;
  return e;
}

void FileUpdate::end(long long firstLsn, long long lastLsn, unsigned force)
{
  if (!open)
    return;
  lgP->endUpdate(firstLsn, lastLsn, force);
  open = false;
}

void FileUpdate::cancel()
{
  if (!open)
    return;
  lgP->cancelUpdate();
  open = false;
}
