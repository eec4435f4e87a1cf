// One directory opened and locked for the checker through the daemon's
// namespace machinery: its blocks as directory views, entry deletion
// without a log record, its link count, and the release that drops the
// cached file so that a later pass reads it afresh.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/names/Direct.h"
#include "fs/names/FSOperation.h"

class BufferDesc;
class OpenFile;
class StripeGroup;

class FsckDir {
 public:
  FsckDir() = default;
  ~FsckDir() { close(); }
  FsckDir(const FsckDir&) = delete;
  FsckDir& operator=(const FsckDir&) = delete;

  // Opens and locks {iNum, gen (GenNum::any for any), snapId}; with
  // inodeP, hands it the inode image as the checker read it.
  Errno open(StripeGroup* sg, int iNum, uint32_t gen, int snapId, const uint8_t* inodeP);
  bool isOpen() const { return ofP != nullptr; }
  // Block b as a view; 238 when it has no address.
  Errno access(int64_t b, Direct* d);
  void release(int64_t b);
  void markDirty(int64_t b);
  void releaseAll();
  // The entry name leaves block b (held through access); the block is
  // marked dirty.
  Errno deleteEntry(int64_t b, Direct* d, const char* name);
  // Deletes the first entry naming iNum in a block of the directory's own
  // (from block 0 on); 2 when none names it.
  Errno deleteFirstNaming(int iNum);
  // Whether block b has an address of its own (not missing, broken or
  // inherited).
  bool hasOwnBlock(int64_t b);
  // Whether block b holds entries: its own, or those of a more recent
  // version that a snapshot's directory inherits.
  bool hasEntries(int64_t b);
  int64_t lastBlock() const;
  int maxHashLevel() const;
  int blockSize() const;
  int nlink() const;
  FileUID fid() const;
  Errno flush();
  // Releases every lock; drop: the cached file goes too.
  void close(unsigned drop = 1);

  FSOperation op;
  OpenFile* ofP = nullptr;

 private:
  BufferDesc* blockDesc(int64_t b);
};

// The ".." entry of a view: 0 with its target.
Errno dotdotOf(Direct* d, FileUID* parentP);
