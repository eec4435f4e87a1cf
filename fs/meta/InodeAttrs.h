// A cached file's attributes as the namespace operations, the write path
// and the kernel requests change them: times, owner, link count and size,
// with the rules that keep mtime moving forward, count the change for the
// next inode write and note that the file changed after the newest
// snapshot.  Times, size and last block are read and written under the
// atomic-variable lock, since the kernel module reads them in place.
#pragma once

#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

// A time as the inode record stores it: seconds, nanoseconds, big-endian.
struct InodeTimeValue {
  uint8_t be[8];
  static InodeTimeValue now();
  static InodeTimeValue of(const HiResTime& t);
  HiResTime get() const { return HiResTime(getBE32(be), getBE32(be + 4)); }
};

// A time of the cached header, host order.
struct AtomInodeTimeValue {
  uint32_t sec = 0;
  uint32_t nsec = 0;
  HiResTime get() const { return HiResTime(sec, nsec); }
  void set(const HiResTime& t)
  {
    sec = t.seconds;
    nsec = t.nanoseconds;
  }
  // The current time, stored under the atomic-variable lock.
  void now();
};

// A byte offset of a file, its block and the offset within the block.
struct FilePosition {
  int64_t offset = 0;
  int64_t block = 0;
  int32_t inBlock = 0;
  // pos must not be negative and the block size must be known.
  void setPosition(int64_t pos, int32_t dataBytesPerFileBlock);
  void setPosition(int64_t off, int64_t blk, int32_t inBlk)
  {
    offset = off;
    block = blk;
    inBlock = inBlk;
  }
};

// setTimes: which times, and how.
constexpr int ST_ATIME = 1, ST_MTIME = 2, ST_CTIME = 4;
constexpr int ST_ONLY_IF_LATER = 8;   // change a time only when the new one is later
constexpr int ST_NO_DIRTY = 16;       // do not mark the inode changed
// setOwn: what to keep.
constexpr int SO_KEEP_OWNER = 4, SO_KEEP_GROUP = 32;
// How long the clock may be seen going back before it is reported again.
constexpr uint32_t CLOCK_BACK_REPORT_INTERVAL = 86400;

// What the attribute rules need of the file system.
struct AttrFsState {
  int32_t latestSnapId = 0;          // the newest snapshot's id; 0 none
  bool noMtime = false;              // mounted nomtime (or mtime=0)
  bool dmAttrEvents = false;         // data management on, attribute events wanted
  uint32_t lastClockBackSec = 0;     // when the clock was last seen going back
};

// The attribute fields of a cached inode and their setters.  Every setter
// does nothing for a file of a snapshot.
class InodeAttrs {
 public:
  AttrFsState* fsP = nullptr;
  int32_t snapId = 0;
  AtomInodeTimeValue atime, mtime, ctime;
  uint8_t mtimeUpdate[4] = {};       // the second of the last mtime change, big-endian
  uint32_t uid = 0, gid = 0;
  uint16_t nlink = 0;
  int64_t fileSize = 0;
  int64_t lastDataBlock = -1;
  uint8_t atimeDirty = 0, mtimeDirty = 0;
  int32_t inodeDirtyCount = 0;
  uint32_t fileModifiedSnapId = 0;
  uint32_t committedFileModifiedSnapId = 0;
  int64_t fileModifiedSnapIdLsn = 0;
  bool copiedToPrevSnapshot = false;   // the inode is in the previous snapshot
  uint32_t attrEvents = 0;             // attribute events raised

  void setAtime(const HiResTime& t);
  void setMtime(const HiResTime& t);
  void setCtime(const HiResTime& t);
  void newCtime();
  void set_mtimeUpdate();
  // which: ST_* bits; t null means now.
  void setTimes(int which, const HiResTime* t);
  void setOwn(int flags, uint32_t newUid, uint32_t newGid);
  void setNlink(uint16_t n);
  bool setFileSizeIfBigger(int64_t size, int64_t lastBlock, unsigned markChanged);
  void getFileSizeAndLDB(int64_t& size, int64_t& lastBlock) const;
  void updateFileModifiedSnapId();

 private:
  bool active() const { return snapId == 0; }
  // The count of changes for the next inode write.
  void markChanged() { __atomic_add_fetch(&inodeDirtyCount, 1, __ATOMIC_ACQ_REL); }
  void attributeEvent();
};
