// Writing a file's bytes into a cached block: choosing the buffer, reading
// only the sectors the write does not cover, new space for a block that
// needs it, the lazy zero-fill, and marking the block dirty (see
// BufferDesc.h).
#include <cstring>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Zeroes what a write of nSubblocks would put on disk beyond the initialized bytes, but never past
// the valid range. With 8192-byte subblocks, 2 of them and 10000 bytes initialized, it clears
// 10000 to 16384; a second call finds nothing to do.
void BufferDesc::prepareToWriteBuffer(int nSubblocks)
{
  int end = nSubblocks * subblockSize();
  int validEnd = blockOffset + bufferOffset + validBufferLength;
  if (validEnd < end)
    end = validEnd;
  if (end > initializedDataLength) {
    zeroRange(initializedDataLength, end);
    initializedDataLength = end;
  }
}

// Copies len bytes to the position and moves the position on; a null source writes zeros. The
// range must already lie in the valid part of the buffer, which modifyBuffer arranges. Offsets in
// the position count from the start of the block, so blockOffset is subtracted to find the place
// in a small buffer.
void BufferDesc::copyToBuffer(FilePosition* posP, const char* source, int len)
{
  ASSERT_TEXT(posP->dataBlockOffset >= blockOffset + bufferOffset,
              "posP->dataBlockOffset >= blockOffset + bufferOffset");
  ASSERT_TEXT(posP->dataBlockOffset + len <= blockOffset + bufferOffset + validBufferLength,
              "posP->dataBlockOffset + sourceLen <= blockOffset + bufferOffset + validBufferLength");
  char* to = data() + (posP->dataBlockOffset - blockOffset);
  if (source != nullptr)
    std::memcpy(to, source, size_t(len));
  else
    std::memset(to, 0, size_t(len));
  posP->offset += len;
  posP->dataBlockOffset += len;
  if (posP->dataBlockOffset > initializedDataLength)
    initializedDataLength = posP->dataBlockOffset;
}

// Makes the buffer cover the write, gets disk space if the block has too little, zeroes any gap,
// and then marks the block dirty and copies. The range must be non-empty and stay within one
// block. With MB_FETCH it stops before the dirty mark and the copy, leaving the position
// unchanged.
Errno BufferDesc::modifyBuffer(FSOperation* opP, const char* source, int len, FilePosition* posP,
                               int flags)
{
  FileMetadata& md = ofP->metadata;
  int ss = sectorSize();
  int sbs = subblockSize();
  int fbs = fileBlockSize();
  int start = posP->dataBlockOffset;
  int end = start + len;
  ASSERT(len > 0 && end <= md.dataBytesPerFileBlock);
  ASSERT(md.isInodeHeaderValid());
  // True when the block has no address or its space ends before the write does: 2 subblocks of
  // 8192 bytes hold 16384, so a write ending at 20000 needs new space.
  bool needAlloc = assigned.isNULL() || assigned.getNSubblocks() * sbs < end;
  int validStart = blockOffset + bufferOffset;
  int validEnd = validStart + validBufferLength;
  // New space is a full block (getNewDataBlock(0)), all of which a write
  // puts on disk: valid bytes short of it would leave the rest undefined
  // there, so such a buffer takes the way that makes the whole block valid.
  bool fast = dataValid && start >= validStart && end <= validEnd && !synchedStale &&
              (!needAlloc || (validStart == 0 && validBufferLength >= fbs));
  // What to restore when the new space cannot be had.
  int32_t oldBlockOffset = blockOffset, oldBufferOffset = bufferOffset,
          oldValidLength = validBufferLength, oldInit = initializedDataLength;
  uint8_t oldValid = dataValid;
  if (!fast) {
    const fsDiskAddr& cur = currentAddr();
    if (cur.isBroken())
      return E_IO;
    int disk = onDiskSize();
    bool dirty = isDirty();
    // A small buffer holds only the sectors the write touches. That suits a short write to
    // existing space whose address is settled; a block that needs new space must be valid as a
    // whole.
    bool small = !(dirty && (flags & MB_DIRTY_NO_SMALL)) && len <= SMALL_BUFFER_SUBBLOCKS * sbs &&
                 !(addrDirty && !synchedStale) && !needAlloc && !isPhantomAddr(cur) &&
                 !(dirty && decisionsSinceSmallUse() <= SMALL_BUFFER_DECISIONS) &&
                 !(flags & MB_FULL_BUFFER);
    // The small buffer replaces the present contents, so dirty bytes must reach the disk first. If
    // they cannot, the full buffer is used and they stay in it.
    if (small && dataValid && dirty && flushBuffer(0) != E_OK)
      small = false;
    int size = fbs;
    if (small) {
      smallBufferUse = (int32_t)++BuffAccessCount;
      dataValid = 0;
      bufferOffset = 0;
      blockOffset = sectorRoundDown(start, ss);
      // With 512-byte sectors, a write from 700 to 1700 gives blockOffset 512 and a size of 1536,
      // which covers 512 to 2048.
      size = sectorRoundUp(end - blockOffset, ss);
    } else {
      smallBufferUse = (int32_t)BuffAccessCount;
      if (!dataValid)
        blockOffset = 0;
    }
    Errno e = getDatabuf(size, bufTypeForFile());
    if (e != E_OK)
      return e;
    if (!dataValid) {
      // The former contents are gone, so a later failure to get new space must not restore the
      // valid flag.
      oldValid = 0;
      bufferOffset = 0;
      validBufferLength = size;
      if (!small)
        blockOffset = 0;
      initializedDataLength = 0;
      if (disk > 0) {
        if (small) {
          int bufEnd = blockOffset + size;
          if (start > blockOffset && blockOffset < disk)
            e = readBuffer(opP, blockOffset, ss, 0);
          int last = sectorRoundDown(end, ss);
          // Only the edge sectors are read, since the write replaces everything between them. For
          // 700 to 1700 these are the sectors at 512 and 1536; for 700 to 800 both ends share the
          // sector at 512, and the second read is skipped.
          if (e == E_OK && end < disk && end < bufEnd && !(start > blockOffset && last == blockOffset))
            e = readBuffer(opP, last, ss, last - blockOffset);
          initializedDataLength = bufEnd < disk ? bufEnd : disk;
        } else if (!(start == 0 && end >= disk)) {
          e = readBuffer(opP, 0, disk, 0);
          initializedDataLength = disk;
        }
        if (e != E_OK) {
          blockOffset = validBufferLength = 0;
          return e;
        }
      }
    } else if (disk == 0) {
      // Nothing is on disk yet, so the part before the valid bytes is zeros and the whole buffer
      // can be called valid without a read.
      zeroRange(0, validStart);
      bufferOffset = 0;
      validBufferLength = size;
    } else {
      validStart = bufferOffset;   // a full buffer: blockOffset is 0
      validEnd = validStart + validBufferLength;
      const int keptEnd = validEnd;   // in the block, whatever buffer held it before
      // The valid bytes must stay one unbroken range, so a gap between them and the write is read
      // in. With valid bytes up to 4096 and a write starting at 6000, 512-byte sectors give a read
      // of 4096 to 6144, cut at the end of the disk data.
      if (end < validStart) {
        int from = sectorRoundDown(end, ss);
        e = readBuffer(opP, from, validStart - from, from);
      } else if (validEnd < start && validEnd < disk) {
        int to = sectorRoundUp(start, ss);
        if (to > disk)
          to = disk;
        e = readBuffer(opP, validEnd, to - validEnd, validEnd);
        if (e == E_OK && to > initializedDataLength)
          initializedDataLength = to;
      }
      if (e == E_OK && (start < validStart || needAlloc)) {
        // A write that starts on a sector boundary can itself be the new start of the valid range.
        // Otherwise, or when new space will take the full block, the front is read from offset 0,
        // stopping before valid bytes that may be newer than the disk.
        if (start % ss == 0 && !needAlloc) {
          validStart = start;
        } else {
          if (start > 0 && validStart > 0) {
            int to = validStart < start ? validStart : sectorRoundUp(start, ss);
            e = readBuffer(opP, 0, to, 0);
          }
          validStart = 0;
        }
      }
      validEnd = validEnd > end ? validEnd : end;
      if (e == E_OK && (end > keptEnd || needAlloc)) {
        if (end % ss == 0 && !needAlloc) {
          validEnd = end;
        } else {
          // Compared with the end before the write was added, because bytes the write has yet to
          // supply are not in the buffer. With 4096 kept and a write ending at 5000, the read
          // starts at sector 4608 and runs to the end of the disk data.
          int ve = keptEnd;
          if (end < disk && ve < disk) {
            int from = end > ve ? sectorRoundDown(end, ss) : ve;
            e = readBuffer(opP, from, disk - from, from);
            if (e == E_OK && disk > initializedDataLength)
              initializedDataLength = disk;
          }
          validEnd = bufferLength();
        }
      }
      if (e != E_OK)
        return e;
      bufferOffset = validStart;
      validBufferLength = validEnd - validStart;
    }
    smallBufferUse = (int32_t)BuffAccessCount;
    ASSERT_TEXT(validBufferLength > 0 && validBufferLength % ss == 0, "sizeToGet > 0");
    dataValid = 1;
    ofP->dioFlushNeeded = 1;
    lk.status = LkObj::valid;
  }
  if (needAlloc) {
    int oldCount = assigned.getNSubblocks();
    Errno e = getNewDataBlock(0);
    if (e != E_OK) {
      // Without new space the block goes back to the range it had on entry, so that later writes
      // of it stay within its old address.
      blockOffset = oldBlockOffset;
      bufferOffset = oldBufferOffset;
      validBufferLength = oldValidLength;
      initializedDataLength = oldInit;
      dataValid = oldValid;
      return e;
    }
    int64_t last = __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE);
    // Only the file's last block may be shorter than a full one, so only its new length is
    // recorded as the fragment size.
    if (assigned.getNSubblocks() != oldCount && bufferdataBlockNum >= last) {
      md.fragmentSubblocks = (int16_t)assigned.getNSubblocks();
      md.fragmentChanged |= oldCount > 0 ? 1u : 0u;
    }
  }
  // A write past the initialized bytes must not expose old memory: with 4096 initialized and a
  // start of 6000, the bytes 4096 to 6000 are cleared.
  if (start > initializedDataLength) {
    zeroRange(initializedDataLength, start);
    initializedDataLength = start;
  }
  if (flags & MB_FETCH)
    return E_OK;
  markDirty();
  if (!(flags & MB_NO_MTIME))
    md.mtimeDirty = 1;
  copyToBuffer(posP, source, len);
  // Released after the block's new space and dirty state: a reader of the
  // size that then looks at the blocks finds every one the size covers.
  if (posP->offset > md.inode.h.fileSize)
    __atomic_store_n(&md.inode.h.fileSize, posP->offset, __ATOMIC_RELEASE);
  // Compared before the step below moves a full block's position on; afterwards the file would
  // seem to have one block more than was written.
  if (posP->blockNum > md.lastDataBlock)
    __atomic_store_n(&md.lastDataBlock, posP->blockNum, __ATOMIC_RELEASE);
  if (posP->dataBlockOffset == md.dataBytesPerFileBlock) {
    posP->blockNum++;
    posP->dataBlockOffset = 0;
  }
  return E_OK;
}
