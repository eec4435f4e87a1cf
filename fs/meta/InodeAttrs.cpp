// The attribute setters of a cached inode, the inode time values and the
// file position.
#include "fs/meta/InodeAttrs.h"

#include "classes/basic/Atomvar.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"

InodeTimeValue InodeTimeValue::of(const HiResTime& t)
{
  InodeTimeValue v;
  putBE32(v.be, t.seconds);
  putBE32(v.be + 4, t.nanoseconds);
  return v;
}

InodeTimeValue InodeTimeValue::now()
{
  return of(HiResTime::now());
}

void AtomInodeTimeValue::now()
{
  // The clock is read before the lock is taken, which keeps the locked part to the two stores.
  HiResTime t = HiResTime::now();
  AVLock l;
  set(t);
}

void FilePosition::setPosition(int64_t pos, int32_t dataBytesPerFileBlock)
{
  ASSERT(pos >= 0);
  ASSERT(dataBytesPerFileBlock > 0);
  offset = pos;
  // With 4096 data bytes a block, position 10000 is block 2, offset 1808.
  block = pos / dataBytesPerFileBlock;
  inBlock = (int32_t)(pos % dataBytesPerFileBlock);
}

void InodeAttrs::set_mtimeUpdate()
{
  putBE32(mtimeUpdate, HiResTime::now().seconds);
}

void InodeAttrs::attributeEvent()
{
  // Without a file system attached, no event is counted.
  if (fsP == nullptr || !fsP->dmAttrEvents)
    return;
  // Counted only: the cached file that holds these attributes knows its
  // inode and raises the event itself (fileStampTimes).
  attrEvents++;
}

void InodeAttrs::setAtime(const HiResTime& t)
{
  if (!active())
    return;
  {
    AVLock l;
    atime.set(t);
  }
  // An access time alone sets just this flag: it neither counts as an inode change nor moves the
  // snapshot id.
  atimeDirty = 1;
}

void InodeAttrs::setMtime(const HiResTime& t)
{
  if (!active())
    return;
  {
    AVLock l;
    // Stored as given, even if earlier; the rule that keeps mtime moving forward is applied in
    // setTimes.
    mtime.set(t);
  }
  markChanged();
  set_mtimeUpdate();
  mtimeDirty = 1;
  updateFileModifiedSnapId();
}

void InodeAttrs::setCtime(const HiResTime& t)
{
  if (!active())
    return;
  {
    AVLock l;
    ctime.set(t);
  }
  // Done after the lock is released, as the counter is atomic by itself.
  markChanged();
  updateFileModifiedSnapId();
  attributeEvent();
}

void InodeAttrs::newCtime()
{
  setCtime(HiResTime::now());
}

void InodeAttrs::setTimes(int which, const HiResTime* t)
{
  if (!active())
    return;
  // Remembered here and logged at the end, outside the atomic-variable lock.
  bool logClockBack = false;
  {
    AVLock l;
    HiResTime clock = HiResTime::now();
    HiResTime newTime = t != nullptr ? *t : clock;
    bool mtimeRule = fsP == nullptr || !fsP->noMtime;
    // A clock time never moves mtime back nor repeats it; an explicit time
    // (utimes of an archive's file) is stored as given.
    if (mtimeRule && (which & ST_MTIME) && t == nullptr && newTime <= mtime.get()) {
      // Reports at most once per interval for the whole file system, since the last report's
      // second is kept in fsP.
      if (fsP != nullptr && clock.seconds - fsP->lastClockBackSec > CLOCK_BACK_REPORT_INTERVAL) {
        fsP->lastClockBackSec = clock.seconds;
        logClockBack = true;
      }
      // The adjusted time also goes to atime and ctime when the same call sets them.
      newTime = mtime.get() + 1u;
    }
    // Compares with the time after the adjustment above. An equal time is dropped too, and a
    // cleared bit also skips the dirty marks and the event below.
    if (which & ST_ONLY_IF_LATER) {
      if ((which & ST_ATIME) && !(atime.get() < newTime))
        which &= ~ST_ATIME;
      if ((which & ST_MTIME) && !(mtime.get() < newTime))
        which &= ~ST_MTIME;
      if ((which & ST_CTIME) && !(ctime.get() < newTime))
        which &= ~ST_CTIME;
    }
    if (which & ST_ATIME)
      atime.set(newTime);
    if (which & ST_MTIME)
      mtime.set(newTime);
    if (which & ST_CTIME)
      ctime.set(newTime);
  }
  // ST_NO_DIRTY suppresses the marks, but a ctime change still raises its event below.
  if (!(which & ST_NO_DIRTY)) {
    if (which & ST_MTIME) {
      set_mtimeUpdate();
      mtimeDirty = 1;
    }
    if (which & (ST_MTIME | ST_CTIME)) {
      markChanged();
      updateFileModifiedSnapId();
    } else if (which & ST_ATIME) {
      // Reached only when atime changes by itself; otherwise the counted change already covers the
      // inode.
      atimeDirty = 1;
    }
  }
  if (which & ST_CTIME)
    attributeEvent();
  if (logClockBack)
    logGenIF(0, __FILE__, __LINE__, -1, 2, nullptr, "clock went back behind a file's mtime",
             logGetTag());
}

void InodeAttrs::setOwn(int flags, uint32_t newUid, uint32_t newGid)
{
  if (!active())
    return;
  if (!(flags & SO_KEEP_OWNER) && uid != newUid)
    uid = newUid;
  if (!(flags & SO_KEEP_GROUP) && gid != newGid)
    gid = newGid;
  // ctime moves even if both ids were kept or were already equal.
  newCtime();
}

void InodeAttrs::setNlink(uint16_t n)
{
  if (!active())
    return;
  nlink = n;
  newCtime();
}

bool InodeAttrs::setFileSizeIfBigger(int64_t size, int64_t lastBlock, unsigned markChangedToo)
{
  if (!active())
    return false;
  bool bigger;
  {
    AVLock l;
    // An equal size is not bigger: nothing is stored and the result is false.
    bigger = size > fileSize;
    if (bigger) {
      fileSize = size;
      // Stored in the same locked section as the size, so getFileSizeAndLDB cannot return a new
      // size with an old last block.
      lastDataBlock = lastBlock;
    }
  }
  if (bigger && markChangedToo) {
    markChanged();
    updateFileModifiedSnapId();
  }
  return bigger;
}

void InodeAttrs::getFileSizeAndLDB(int64_t& size, int64_t& lastBlock) const
{
  AVLock l;
  size = fileSize;
  lastBlock = lastDataBlock;
}

void InodeAttrs::updateFileModifiedSnapId()
{
  // No file system counts as no snapshot, id 0.
  int32_t latest = fsP != nullptr ? fsP->latestSnapId : 0;
  if (fileModifiedSnapId == (uint32_t)latest)
    return;
  // The field moves once between two inode writes, after the snapshot copy.
  ASSERT(fileModifiedSnapId == committedFileModifiedSnapId);
  // With the newest snapshot 5, a field and committed value of 3 pass and the field becomes 5; a
  // second call then returns early. The checks come before any store.
  ASSERT((int32_t)fileModifiedSnapId < latest);
  ASSERT(copiedToPrevSnapshot);
  fileModifiedSnapId = (uint32_t)latest;
  fileModifiedSnapIdLsn = 0;
  // Counts a change of its own, so a setter that has already called markChanged adds two when the
  // id moves.
  markChanged();
}
