// The directory operations of a namespace operation (see DirOps.h): bucket
// search by extendible hashing, lookups along overflow chains, room for new
// names, the prepare/log/apply steps, compaction and emptying.
#include "fs/names/DirOps.h"

#include <algorithm>
#include <cstring>

#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "logger/Assert.h"

namespace {

constexpr unsigned KX_TIMES_CHANGED = 0x20;
// The name is a snapshot's in the root directory.
constexpr Errno E_SNAP_NAME = 314;
// Inside prepInsertDir only: the lock was strengthened, start over.
constexpr Errno E_AGAIN_OUTER = -1;
constexpr unsigned KX_TIMES_AND_SIZE = 0x28;
// Overflow blocks keep their readdir offsets below 2^31.
constexpr long long MAX_READDIR_OFFSET = 1LL << 31;

// 32 or more bits are handled apart because shifting a 32-bit value that far is undefined.
// lowBits(0x2D, 3) is 5.
uint32_t lowBits(uint32_t h, int l) { return l >= 32 ? h : h & ((1u << l) - 1); }

FileUID entryFileUID(DirInodeNum word, GenNum gen)
{
  // The word is kept in big-endian order whatever the host, so it is converted before the type
  // code in the top bits is masked off.
  uint32_t w = getBE32(reinterpret_cast<const unsigned char*>(&word));
  return FileUID{(int)(w & dirent::inodeMask), gen, 0};
}

unsigned entryMode(DirInodeNum word)
{
  uint32_t w = getBE32(reinterpret_cast<const unsigned char*>(&word));
  return dirModeOfType(w >> dirent::typeShift);
}

}  // namespace

bool DirOperation::satisfies(DirLockMode have, DirLockMode need)
{
  using L = LockModes;
  // xw and wa meet any need. rf and wf meet just themselves, so holding wf does not count as rf,
  // and two equal modes outside this list do not match either.
  if (have == L::xw || have == L::wa)
    return true;
  return have == need && (need == L::rf || need == L::wf);
}

DirFileState DirOperation::state()
{
  DirFileState s{};
  Errno rc = dirFileState(opP, &s);
  ASSERT_TEXT(rc == E_OK && s.layoutP != nullptr, "fsOfP->getDirLayoutP() != NULL");
  return s;
}

// Asks for a stronger directory lock without waiting.
Errno DirOperation::strengthen(DirLockMode need, DirLockMode* neededModeP)
{
  *neededModeP = need;
  // The mode is stored before the attempt, so a caller that gets E_WOULDBLOCK knows which lock to
  // wait for before it starts again.
  return dirChangeLock(opP, need);
}

// On success the block is locked and *dirP points into its buffer, so *dirP is good until the
// block is released. On failure this call leaves no lock on it. An empty file is refused with
// E_NOTDIR like a file of another type.
Errno DirOperation::accessDir(int64_t blockNum, unsigned forWrite, Direct* dirP,
                              Buffer** spareBufPP)
{
  DirFileState s{};
  Errno rc = dirFileState(opP, &s);
  if (rc != E_OK)
    return rc;
  if (!s.isDirectory || s.fileSize == 0)
    return E_NOTDIR;
  char* data;
  int len;
  rc = dirAcquireBlock(opP, blockNum, forWrite, spareBufPP, &data, &len);
  if (rc != E_OK)
    return rc;
  ASSERT(data != nullptr);
  FileUID dir{s.fid.inodeNum, GenNum(GenNum::any), s.fid.snapId};
  rc = dirP->dinitContig(s.layoutP, s.sgP, dir, blockNum, data, len, 1);
  if (rc != E_OK)
    dirReleaseBlock(opP, blockNum, 0, 0);
  return rc;
}

// The bucket is found from the hash and the levels stored in the blocks, without a separate index.
// The first guess uses as many low hash bits as the last block number has: with L = 5 that is 3
// bits, so a hash ending in 111 gives 7, which is past the end, and one bit less gives 3. The
// blocks visited then correct the guess. The block is released again before returning, so the
// caller must lock it itself.
Errno DirOperation::accessHashBucket(uint32_t folded, int64_t* blockP, DirLockMode* neededModeP)
{
  uint32_t H = hashExternal(folded);
  for (;;) {
    DirFileState s = state();
    int64_t L = s.lastBlock;
    int l = std::min(bitLength((uint32_t)L), s.maxHashLevel);
    int64_t b = lowBits(H, l);
    if (b > L)
      b = lowBits(H, --l);
    bool fragment = s.lastBlockSubblocks != 0 && s.lastBlockSubblocks != s.subblocksPerFileBlock;
    if (fragment && !satisfies(s.lockmode, LockModes::rf)) {
      Errno rc = strengthen(LockModes::rf, neededModeP);
      if (rc != E_OK)
        return rc;
    }
    bool beyond = false;
    while (!beyond) {
      Direct dir;
      Errno rc = accessDir(b, 1, &dir);
      if (rc == E_OK) {
        int m = dir.getHashTreeLevel();
        // The block's own level decides: the name belongs here when its low m hash bits equal the
        // block number.
        if (lowBits(H, m) == b) {
          *blockP = b;
          dirReleaseBlock(opP, b, 1, 0);
          return E_OK;
        }
        // Otherwise the block was split more often than assumed, and its level tells how many bits
        // to use. If block 3 has level 3 and the hash ends in 111, the bucket is block 7.
        ASSERT_TEXT(m > l, "dir.getHashTreeLevel() > hashLevel");
        dirReleaseBlock(opP, b, 0, 0);
        l = m;
        b = lowBits(H, m);
        beyond = b > L;
      } else if (rc == E_HOLE) {
        // Block 0 holds the start of each directory, so a hole there is damage.
        if (b == 0)
          return E_VALIDATE;
        int64_t missing = b;
        // A missing block has not been split off yet, and its names are still in the block with
        // fewer bits. Dropping a zero bit gives the same number, so the loop goes on until it
        // changes: from 1 at level 3 (001) down to 0 at level 0.
        do {
          ASSERT_TEXT(l > 0, "hashLevel > 0");
          b = lowBits(H, --l);
        } while (b == missing);
      } else {
        return rc;
      }
    }
    // The bucket lies beyond the last block known here.
    if (satisfies(state().lockmode, LockModes::rf))
      return E_VALIDATE;
    Errno rc = strengthen(LockModes::rf, neededModeP);
    if (rc != E_OK)
      return rc;
  }
}

// With dudP the blocks are taken for writing, and on success the entry's block stays locked with
// its place recorded. Without dudP the block is released in either case. blockNum must be the
// bucket that accessHashBucket found.
Errno DirOperation::lookupDirEntry(const char* name, uint32_t folded, int64_t blockNum,
                                   FileUID* fidP, DirLockMode* neededModeP, DirUpdateDesc* dudP)
{
  ASSERT(state().lockmode != LockModes::nl);
  Errno rc;
  for (;;) {
    Direct dir;
    int64_t b = blockNum;
    rc = accessDir(b, dudP != nullptr, &dir);
    if (rc != E_OK)
      return rc;
    int64_t L = state().lastBlock;
    bool restart = false;
    for (int64_t count = 0;;) {
      long long ov;
      if (dudP != nullptr) {
        short len, total;
        rc = dir.dquery(name, folded, fidP, &dudP->areaStart, &len, &total, &ov);
        dudP->entryLen = len;
        dudP->areaLen = total;
      } else {
        unsigned type;
        FileUID f;
        rc = dir.dsearch(name, folded, fidP != nullptr ? fidP : &f, &type, &ov);
      }
      if (rc == E_OK && dudP != nullptr) {
        dudP->blockNum = b;
        dudP->bdP = dirBlockDesc(opP, b);
        dudP->hashTreeLevel = dir.getHashTreeLevel();
        return E_OK;
      }
      // One block of the chain is held at a time: this one goes before the next is locked.
      dirReleaseBlock(opP, b, 0, 0);
      if (rc != E_NOENT || ov == -1)
        break;
      // An overflow number past the known last block is treated as in accessHashBucket. After the
      // lock change the chain is walked again from blockNum, because no block was held meanwhile.
      if (ov > L) {
        if (satisfies(state().lockmode, LockModes::rf))
          return E_VALIDATE;
        rc = strengthen(LockModes::rf, neededModeP);
        if (rc != E_OK)
          return rc;
        restart = true;
        break;
      }
      // A chain cannot have more blocks than the directory, so a longer walk means it loops.
      if (count++ > L)
        return E_VALIDATE;
      b = ov;
      rc = accessDir(b, dudP != nullptr, &dir);
      if (rc != E_OK)
        return rc;
    }
    if (!restart)
      break;
  }
  if (rc != E_NOENT)
    return rc;
  DirFileState s = state();
  // Snapshot names are tried in the live root directory once the name is known to be absent, so a
  // real entry wins. E_SNAP_NAME is then returned with *fidP filled in, and callers must not take
  // it for a plain failure.
  if (s.fid.inodeNum == ROOT_DIR_INODE && s.fid.gen.value() == ROOT_DIR_GEN && s.fid.snapId == 0) {
    FileUID snap;
    Errno snapRc = dirLookupSnapName(opP, name, &snap);
    if (snapRc != E_OK)
      return snapRc;
    if (fidP != nullptr)
      *fidP = snap;
    return E_SNAP_NAME;
  }
  return E_NOENT;
}

// Grows block 0, a fragment below a full block, by one subblock.
Errno DirOperation::growFirstBlock(int64_t b, Direct* dirP, const DirFileState& s)
{
  int nSub = dirP->getBlockSize() / s.subblockSize;
  ASSERT_TEXT(dirP->getBlockSize() == nSub * s.subblockSize,
              "dir.getBlockSize() == nSubblocks * fsOfP->getSubblockSize()");
  // A 1536-byte block with 512-byte subblocks goes from 3 to 4 subblocks, 2048 bytes.
  int n = nSub + 1;
  ASSERT_TEXT(n <= s.subblocksPerFileBlock, "nSubblocks <= fsOfP->getSubblocksPerFileBlock()");
  char* data;
  int len;
  Errno rc = dirGrowFirstBlock(opP, n, &data, &len);
  if (rc != E_OK)
    return rc;
  FileUID dir{s.fid.inodeNum, GenNum(GenNum::any), s.fid.snapId};
  // The buffer is already longer than the layout in it, hence the last argument 0, unlike in
  // accessDir; dextend then brings the layout to the new length.
  dirP->dinitContig(s.layoutP, s.sgP, dir, b, data, len, 0);
  int newSize = n * s.subblockSize;
  dirP->dextend(newSize);
  ASSERT(newSize <= s.dataBytesPerFileBlock);
  ASSERT_TEXT(s.lastBlock == 0, "lastBlock == 0");
  dirFirstBlockGrown(opP, newSize);
  return E_OK;
}

// Splits *bP into newBlock, or chains overflow block newBlock to it; *bP
// becomes the block that now holds the name's bucket, set up in *dirP.
Errno DirOperation::addBlock(int64_t* bP, int64_t newBlock, bool overflow, uint32_t H,
                             Direct* dirP)
{
  DirFileState s = state();
  int64_t b = *bP;
  char* data;
  int len;
  Errno rc = dirNewBlock(opP, b, newBlock, overflow ? 0 : 1, &data, &len);
  if (rc != E_OK)
    return rc;
  FileUID dir{s.fid.inodeNum, GenNum(GenNum::any), s.fid.snapId};
  Direct nd;
  int64_t next;
  if (overflow) {
    dirP->doverflow(newBlock);
    nd.dinitContig(s.layoutP, s.sgP, dir, newBlock, data, len, 0);
    nd.dmkdir(s.layoutP->dirBlockSize, FileUID{DIR_BAD_INODE, GenNum(), 0});
    next = newBlock;
  } else {
    // Both blocks hold the same entries here, and each keeps its own half. With b = 1 going from
    // level 2 to 3 the new block is 5; a hash ending in 101 belongs to 5, one ending in 001 stays
    // in 1.
    dirP->dsplit(Direct::splitKeepLow);
    rc = nd.dinitContig(s.layoutP, s.sgP, dir, newBlock, data, len, 1);
    ASSERT(rc == E_OK);
    nd.dsplit(Direct::splitKeepHigh);
    next = lowBits(H, dirP->getHashTreeLevel());
  }
  // The blocks are changed: a failure from here on panics the file system.
  rc = dirCommitNewBlocks(opP, b, newBlock);
  if (rc != E_OK) {
    dirReleaseBlock(opP, b, 0, 0);
    dirReleaseBlock(opP, newBlock, 0, 0);
    dirPanic(opP, rc);
    return E_PANIC;
  }
  // One block stays locked, the one where the name goes next; the other is released so that the
  // caller has a single block to track.
  if (next != b) {
    dirReleaseBlock(opP, b, 0, 0);
    *dirP = nd;
  } else {
    dirReleaseBlock(opP, newBlock, 0, 0);
  }
  *bP = next;
  // The changed block is set up once more with the check on, so a bad split or overflow layout
  // stops here.
  rc = dirP->dinitContig(s.layoutP, s.sgP, dir, next, reinterpret_cast<char*>(dirP->dataP),
                         dirP->mappedLen, 1);
  ASSERT(rc == E_OK);
  return E_OK;
}

// The inner loop of prepInsertDir: room for the entry in *bP or in a block
// made for it.
Errno DirOperation::makeRoom(const char* name, uint32_t folded, int64_t* bP, Direct* dirP,
                             bool* lockedP, bool* flushFlagP, DirLockMode* neededModeP,
                             unsigned short* startP, short* lenP, short* restP)
{
  uint32_t H = hashExternal(folded);
  DirFileState s = state();
  int64_t L = s.lastBlock, limit = L + 1;
  int M = s.maxHashLevel;
  int steps = 0;
  for (;;) {
    long long ov;
    // E_FBIG alone means that this block lacks room; success and other errors end the search. On
    // success *bP names the block with the reserved area, which need not be the one the caller
    // passed in.
    Errno rc = dirP->dreserve(name, folded, startP, lenP, restP, &ov);
    if (rc != E_FBIG)
      return rc;
    // The flag is needed before blocks are added, and it is taken with no block held. *lockedP
    // records that the block has to be locked again.
    if (!*flushFlagP) {
      dirReleaseAllBlocks(opP);
      *lockedP = false;
      rc = dirAcquireFlushFlag(opP);
      if (rc != E_OK)
        return rc;
      *flushFlagP = true;
    }
    // The chain already has a further block: try that one before making another.
    if (ov != -1) {
      if (*lockedP)
        dirReleaseBlock(opP, *bP, 0, 0);
      *lockedP = false;
      if (ov > L) {
        if (satisfies(state().lockmode, LockModes::wf))
          return E_VALIDATE;
        if ((rc = strengthen(LockModes::wf, neededModeP)) != E_OK)
          return rc;
        L = state().lastBlock;
        limit = L + 1;
      }
      // steps counts the chain blocks visited; more than the directory has means the chain loops.
      if (++steps > limit)
        return E_VALIDATE;
      *bP = ov;
      if ((rc = accessDir(ov, 1, dirP)) != E_OK)
        return rc;
      *lockedP = true;
      continue;
    }
    if (!*lockedP) {
      if ((rc = accessDir(*bP, 1, dirP)) != E_OK)
        return rc;
      *lockedP = true;
    }
    s = state();
    // limit is 1 while block 0 is the only block. It grows subblock by subblock to full size
    // before any split, and after each step the reservation is tried again.
    if (limit == 1 && dirP->getBlockSize() < s.subblocksPerFileBlock * s.subblockSize) {
      if (!satisfies(s.lockmode, LockModes::wa)) {
        if ((rc = strengthen(LockModes::wa, neededModeP)) != E_OK)
          return rc;
        // The directory may have changed before wa was obtained, so the block is dropped and
        // prepInsertDir starts again from the bucket it was given. It keeps the flush flag over
        // the restart.
        dirReleaseBlock(opP, *bP, 0, 1);
        *lockedP = false;
        return E_AGAIN_OUTER;
      }
      if ((rc = growFirstBlock(*bP, dirP, s)) != E_OK)
        return rc;
      continue;
    }
    ASSERT(s.lastBlockSubblocks == 0 || s.lastBlockSubblocks == s.subblocksPerFileBlock);
    int l = dirP->getHashTreeLevel();
    // At the maximum level no further hash bit is available to split by, so the block gets an
    // overflow block instead.
    bool overflow = l >= M;
    int64_t N;
    if (overflow) {
      if (!satisfies(s.lockmode, LockModes::wa)) {
        if ((rc = strengthen(LockModes::wa, neededModeP)) != E_OK)
          return rc;
        L = state().lastBlock;
      }
      // Overflow blocks start at 2^M, leaving the lower numbers to hashed blocks: with M = 3 and L
      // = 5 the first is 8, and with L = 9 the next is 10.
      N = std::max(L + 1, (int64_t)1 << M);
      if (N >= s.layoutP->maxOverflow || s.layoutP->readdirOffset(N, 0, M, 0) >= MAX_READDIR_OFFSET)
        return E_FBIG;
    } else {
      // The split partner differs in the next hash bit: block 1 at level 2 gives 5. If N is not
      // past the last block it fills a hole and the size stays, so wa is not required.
      N = *bP + ((int64_t)1 << l);
      if (N > L && !satisfies(s.lockmode, LockModes::wa)) {
        if ((rc = strengthen(LockModes::wa, neededModeP)) != E_OK)
          return rc;
        L = state().lastBlock;
      }
    }
    if ((rc = addBlock(bP, N, overflow, H, dirP)) != E_OK)
      return rc;
    // The loop tries again in the block now holding the bucket. All entries may have landed on one
    // side of a split, so several rounds can be needed.
    L = state().lastBlock;
    limit = L + 1;
  }
}

// Makes room and commits the block's address, but inserts nothing: *dudP describes the area that
// logInsertDir records and applyInsertDir fills. On success the block stays locked unless
// releaseBuf is set. On failure the lock mode to wait for may be in *neededModeP.
Errno DirOperation::prepInsertDir(const char* name, uint32_t folded, int64_t blockNum,
                                  DirUpdateDesc* dudP, DirLockMode* neededModeP,
                                  unsigned releaseBuf)
{
  dudP->nameP = name;
  dudP->foldedName = folded;
  bool flushFlag = false, locked = false;
  int64_t b = blockNum;
  unsigned short start;
  short len, rest;
  Direct dir;
  Errno rc;
  do {
    b = blockNum;
    rc = accessDir(b, 1, &dir);
    locked = rc == E_OK;
    if (rc == E_OK)
      rc = makeRoom(name, folded, &b, &dir, &locked, &flushFlag, neededModeP, &start, &len, &rest);
  } while (rc == E_AGAIN_OUTER);
  if (rc == E_OK) {
    // This comes before the flush flag is released, because it is told whether the flag is held.
    rc = dirCommitBlockAddr(opP, b, flushFlag);
    if (rc == E_OK)
      dirSetTimes(opP, KX_TIMES_AND_SIZE, true);
  }
  if (flushFlag)
    dirReleaseFlushFlag(opP);
  if (rc != E_OK) {
    // After E_PANIC from addBlock both blocks are already released.
    if (locked && rc != E_PANIC)
      dirReleaseBlock(opP, b, 0, 1);
    return rc;
  }
  dudP->blockNum = b;
  dudP->bdP = dirBlockDesc(opP, b);
  dudP->hashTreeLevel = dir.getHashTreeLevel();
  dudP->areaStart = start;
  dudP->entryLen = len;
  // areaLen is the whole area and entryLen the part the entry takes: 32 with a rest of 16 gives
  // 48. The later steps get the rest back by subtraction.
  dudP->areaLen = (int16_t)(len + rest);
  if (releaseBuf)
    dirReleaseBlock(opP, b, 1, 0);
  return E_OK;
}

Errno DirOperation::logInsertDir(DirUpdateDesc* dudP, DirInodeNum entryWord, GenNum gen,
                                 CompoundLogRecordKind kind, int64_t* lsnP,
                                 DirUpdateDesc* otherP)
{
  DirFileState s = state();
  if (sgDirFormatVersion(s.sgP) < DIR_FILE_TYPE_VERSION) {
    // Older formats have no file type in the entry. It is cleared before the word is stored in
    // *dudP, so that the record and the later apply write the same word.
    uint32_t w = getBE32(reinterpret_cast<const unsigned char*>(&entryWord)) & dirent::inodeMask;
    putBE32(reinterpret_cast<unsigned char*>(&entryWord), w);
  }
  dudP->entryWord = entryWord;
  dudP->entryGen = gen;
  ASSERT_TEXT(dudP->blockNum >= 0, "dudP->bdP != __null");
  if (otherP != nullptr && otherP->blockNum == dudP->blockNum) {
    // A deletion in the same block: one area when the two touch within a
    // sector or overlap.
    int a = s.layoutP->alignment, sector = s.layoutP->sectorSize;
    // With alignment 8, an insert area of 32 bytes at unit 10 covers 80 to 112 and a deleted one
    // of 32 at unit 14 covers 112 to 144. They touch at 112, inside a sector, and become one area
    // of 64 bytes at unit 10. Areas that meet on a sector boundary stay apart, as no piece crosses
    // it.
    int s1 = dudP->areaStart * a, e1 = s1 + dudP->areaLen;
    int s2 = otherP->areaStart * a, e2 = s2 + otherP->areaLen;
    bool overlap = s1 < e2 && s2 < e1;
    bool touch = (e1 == s2 && e1 % sector != 0) || (e2 == s1 && e2 % sector != 0);
    if (overlap || touch) {
      int lo = std::min(s1, s2), hi = std::max(e1, e2);
      dudP->areaStart = (uint16_t)(lo / a);
      dudP->areaLen = (int16_t)(hi - lo);
      ASSERT_TEXT(dudP->areaLen <= sector, "dudP->areaLen <= secsize");
    }
  }
  RepDiskAddr blockDA, inodeDA;
  int nSectors, dirInode;
  LogFile* lfP = nullptr;
  Errno rc = dirLogTarget(opP, dudP->blockNum, &blockDA, &nSectors, &dirInode, &inodeDA, &lfP);
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(lfP != nullptr, "lfP != __null");
  int nameLen = (int)strlen(dudP->nameP);
  long long lsn = 0;
  // The size of the variable part is the name length rounded up to even: 5 becomes 6. The rest of
  // the area is logged, not its full length.
  rc = lfP->append(lrtDirEntryInsert, kind, 0, (nameLen + 1) & ~1, &lsn, "r24r222ggv", &blockDA,
                   nSectors, dirInode, &inodeDA, dudP->areaStart, dudP->areaLen - dudP->entryLen,
                   dudP->hashTreeLevel, (int)entryWord, (int)gen.raw, nameLen, dudP->nameP);
  *lsnP = lsn;
  return rc;
}

// Locks the prepared block of an apply: a failure panics the file system.
Errno DirOperation::applyAccess(DirUpdateDesc* dudP, Buffer** spareBufPP, Direct* dirP)
{
  Errno rc = accessDir(dudP->blockNum, 1, dirP, spareBufPP);
  if (rc != E_OK) {
    dirPanic(opP, rc);
    return E_PANIC;
  }
  return E_OK;
}

Errno DirOperation::applyInsertDir(DirUpdateDesc* dudP, Buffer** spareBufPP, unsigned useSpare)
{
  Direct dir;
  if (applyAccess(dudP, spareBufPP, &dir) != E_OK)
    return E_PANIC;
  // The level was recorded by the prepare step. A different one means the block was split or
  // merged since, and the reserved place can no longer be relied on.
  ASSERT_TEXT(dir.getHashTreeLevel() == dudP->hashTreeLevel,
              "dir.getHashTreeLevel() == dudP->hashTreeLevel");
  Errno rc = dir.dinsert(dudP->nameP, dudP->foldedName, entryFileUID(dudP->entryWord, dudP->entryGen),
                         entryMode(dudP->entryWord), dudP->areaStart,
                         (short)(dudP->areaLen - dudP->entryLen));
  ASSERT_TEXT(rc == E_OK, "err == E_OK");
  dirSetTimes(opP, KX_TIMES_CHANGED);
  dirMarkDirty(opP, dudP->blockNum);
  // This follows dirMarkDirty, because the release writes the buffer out just when it is dirty.
  return dirReleaseSpareBuffer(opP, dudP->blockNum, spareBufPP, useSpare);
}

// The lookup leaves the entry's block locked, and its address is committed before a record can
// name it. A snapshot's name comes back as E_SNAP_NAME, and nothing is prepared.
Errno DirOperation::prepDeleteDir(const char* name, uint32_t folded, int64_t blockNum,
                                  DirUpdateDesc* dudP, FileUID* fidP, DirLockMode* neededModeP,
                                  unsigned releaseBuf)
{
  dudP->nameP = name;
  dudP->foldedName = folded;
  Errno rc = lookupDirEntry(name, folded, blockNum, fidP, neededModeP, dudP);
  if (rc != E_OK)
    return rc;
  rc = dirCommitBlockAddr(opP, dudP->blockNum, 0);
  if (rc == E_OK && releaseBuf)
    dirReleaseBlock(opP, dudP->blockNum, 1, 0);
  return rc;
}

// Brings a prepared deletion up to date after other changes, such as a prepInsertDir that split
// the same block. Place, lengths and level are read anew; without this the delete record would
// describe an area the entry has left.
Errno DirOperation::adjustDeleteDir(DirUpdateDesc* dudP)
{
  Direct dir;
  Errno rc = accessDir(dudP->blockNum, 1, &dir);
  if (rc != E_OK)
    return rc;
  unsigned short start;
  short len, total;
  long long ov;
  rc = dir.dquery(dudP->nameP, dudP->foldedName, nullptr, &start, &len, &total, &ov);
  if (rc == E_NOENT) {
    // The block was split meanwhile: find the name's bucket again.
    dirReleaseBlock(opP, dudP->blockNum, 0, 0);
    int64_t b;
    DirLockMode needed;
    rc = accessHashBucket(dudP->foldedName, &b, &needed);
    // The caller must already hold a lock strong enough for the search, as there is no way to wait
    // for one here.
    ASSERT_TEXT(rc != E_WOULDBLOCK, "err != E_WOULDBLOCK");
    if (rc != E_OK)
      return rc;
    if ((rc = accessDir(b, 1, &dir)) != E_OK)
      return rc;
    dudP->blockNum = b;
    dudP->bdP = dirBlockDesc(opP, b);
    rc = dir.dquery(dudP->nameP, dudP->foldedName, nullptr, &start, &len, &total, &ov);
    ASSERT(rc == E_OK);
  }
  if (rc != E_OK) {
    dirReleaseBlock(opP, dudP->blockNum, 0, 0);
    return rc;
  }
  dudP->areaStart = start;
  dudP->entryLen = len;
  dudP->areaLen = total;
  dudP->hashTreeLevel = dir.getHashTreeLevel();
  dirReleaseBlock(opP, dudP->blockNum, 1, 0);
  return E_OK;
}

Errno DirOperation::logDeleteDir(DirUpdateDesc* dudP, CompoundLogRecordKind kind, int64_t* lsnP)
{
  ASSERT_TEXT(dudP->blockNum >= 0, "dudP->bdP != __null");
  RepDiskAddr blockDA, inodeDA;
  int nSectors, dirInode;
  LogFile* lfP = nullptr;
  Errno rc = dirLogTarget(opP, dudP->blockNum, &blockDA, &nSectors, &dirInode, &inodeDA, &lfP);
  if (rc == E_OK) {
    ASSERT_TEXT(lfP != nullptr, "lfP != __null");
    long long lsn = 0;
    // The record carries no name: the start and length of the area identify what is removed.
    rc = lfP->append(lrtDirEntryDelete, kind, 0, 0, &lsn, "r24r22", &blockDA, nSectors, dirInode,
                     &inodeDA, dudP->areaStart, dudP->areaLen);
    *lsnP = lsn;
  }
  ASSERT_TEXT(rc == E_OK || rc == E_PANIC, "err == E_PANIC");
  return rc;
}

Errno DirOperation::applyDeleteDir(DirUpdateDesc* dudP, unsigned* emptyP, Buffer** spareBufPP,
                                   unsigned useSpare)
{
  Direct dir;
  if (applyAccess(dudP, spareBufPP, &dir) != E_OK)
    return E_PANIC;
  // adjustDeleteDir renews this level, so a split in between does not trip the check if it ran.
  ASSERT_TEXT(dir.getHashTreeLevel() == dudP->hashTreeLevel,
              "dir.getHashTreeLevel() == dudP->hashTreeLevel");
  Errno rc = dir.ddelete(dudP->nameP, dudP->foldedName, dudP->areaStart, dudP->areaLen);
  ASSERT_TEXT(rc == E_OK, "err == E_OK");
  *emptyP = (unsigned)dir.dempty(Direct::emptyNoOverflow, -1);
  dirSetTimes(opP, KX_TIMES_CHANGED);
  dirMarkDirty(opP, dudP->blockNum);
  return dirReleaseSpareBuffer(opP, dudP->blockNum, spareBufPP, useSpare);
}

Errno DirOperation::prepChangeDotDot(FileUID oldParent, DirUpdateDesc* dudP, unsigned releaseBuf)
{
  // The entry \"..\" is in block 0, so no hash search is made. The level is entered as 0 whatever
  // the block's real level, and applyReplaceDir allows for that. entryWord first names the old
  // parent as a directory; since applyReplaceDir writes whatever the word holds, the new parent
  // must be in it by then.
  ASSERT_TEXT(oldParent.inodeNum != DIR_BAD_INODE, "fileId.inodeNum != ((InodeNumber)-1)");
  dudP->blockNum = 0;
  dudP->hashTreeLevel = 0;
  dudP->nameP = "..";
  dudP->foldedName = foldName("..");
  dudP->entryGen = GenNum();
  putBE32(reinterpret_cast<unsigned char*>(&dudP->entryWord),
          ((uint32_t)oldParent.inodeNum & dirent::inodeMask) | 2u << dirent::typeShift);
  Direct dir;
  Errno rc = accessDir(0, 1, &dir);
  if (rc != E_OK)
    return rc;
  dudP->bdP = dirBlockDesc(opP, 0);
  short len;
  // The old parent is compared as well, so a directory that has moved meanwhile is reported
  // instead of changed.
  rc = dir.checkDotDot(oldParent, &dudP->areaStart, &len);
  if (rc != E_OK) {
    dirReleaseBlock(opP, 0, 0, 0);
    return rc;
  }
  dudP->entryLen = len;
  dudP->areaLen = len;
  if (releaseBuf)
    dirReleaseBlock(opP, 0, 1, 0);
  return E_OK;
}

Errno DirOperation::applyReplaceDir(DirUpdateDesc* dudP, Buffer** spareBufPP, unsigned useSpare)
{
  Direct dir;
  if (applyAccess(dudP, spareBufPP, &dir) != E_OK)
    return E_PANIC;
  ASSERT_TEXT(dir.getHashTreeLevel() == dudP->hashTreeLevel ||
                  (dudP->hashTreeLevel == 0 && strcmp(dudP->nameP, "..") == 0),
              "dir.getHashTreeLevel() == dudP->hashTreeLevel || dudP->hashTreeLevel == 0 && "
              "strcmp(dudP->nameP, \"..\") == 0");
  Errno rc = dir.dupdate(dudP->nameP, dudP->foldedName, entryFileUID(dudP->entryWord, dudP->entryGen),
                         entryMode(dudP->entryWord), dudP->areaStart, dudP->areaLen);
  ASSERT_TEXT(rc == E_OK, "err == E_OK");
  dirSetTimes(opP, KX_TIMES_CHANGED);
  dirMarkDirty(opP, dudP->blockNum);
  return dirReleaseSpareBuffer(opP, dudP->blockNum, spareBufPP, useSpare);
}

// Joins empty buddies, level by level. Block 5 at level 3 has buddy 5 ^ 4 = 1; if both are empty
// at that level, 5 is freed and 1 drops to level 2, where its buddy is 3. It ends at the first
// block or buddy that is in use, or at level 0.
Errno DirOperation::compactDir(int64_t blockNum)
{
  for (int64_t b = blockNum;;) {
    Direct dir;
    Errno rc = accessDir(b, 1, &dir);
    if (rc != E_OK)
      return rc;
    int l = dir.getHashTreeLevel();
    if (!dir.dempty(Direct::emptyNoOverflow, -1) || l == 0) {
      dirReleaseBlock(opP, b, 1, 0);
      return E_OK;
    }
    int64_t buddy = b ^ ((int64_t)1 << (l - 1));
    dirReleaseBlock(opP, b, 1, 0);
    Direct bd;
    if ((rc = accessDir(buddy, 1, &bd)) != E_OK)
      return rc;
    int bl = bd.getHashTreeLevel();
    // A split gives both halves the same level, and later splits raise it, so a buddy below l is
    // damage. A buddy above l has been split further and cannot be joined yet.
    if (bl < l) {
      dirReleaseBlock(opP, buddy, 1, 0);
      return E_VALIDATE;
    }
    if (bl != l || !bd.dempty(Direct::emptyNoOverflow, -1)) {
      dirReleaseBlock(opP, buddy, 1, 0);
      return E_OK;
    }
    int64_t survivor = std::min(b, buddy), dead = std::max(b, buddy);
    Direct sv;
    if (survivor == buddy) {
      sv = bd;
    } else {
      dirReleaseBlock(opP, buddy, 1, 0);
      if ((rc = accessDir(survivor, 1, &sv)) != E_OK)
        return rc;
    }
    // The survivor's level goes down before the dead block is freed: a search that then finds the
    // dead block missing falls back to the survivor, which has to accept names with one bit less.
    sv.setHashTreeLevel(l - 1);
    rc = dirNewBlockAddr(opP, survivor);
    dirReleaseBlock(opP, survivor, 1, 0);
    if (rc != E_OK)
      return rc;
    if ((rc = dirFreeBlock(opP, dead)) != E_OK)
      return rc;
    b = survivor;
  }
}

Errno DirOperation::emptyDir()
{
  DirFileState s = state();
  if (s.inodeStatus == 0 || s.nlink == 0)
    return E_OK;
  // Every hashed block once, in bit-reversed order.
  for (int64_t b = 0;;) {
    Direct dir;
    Errno rc = accessDir(b, 1, &dir);
    if (rc != E_OK)
      return rc == E_HOLE ? E_VALIDATE : rc;
    int l = dir.getHashTreeLevel();
    rc = dir.dbempty(0, 0, 0, 0);
    dirMarkDirty(opP, b);
    dirReleaseBlock(opP, b, 0, 0);
    if (rc != E_OK)
      return E_VALIDATE;
    // Counting up in the reversed number steps through the buckets at their differing levels. With
    // block 0 at level 1 and blocks 1 and 3 at level 2 the order is 0, 1, 3: after 3 the count
    // reaches 4, which is 2^2, and the walk ends.
    uint32_t r = bitReverse((uint32_t)b, l) + 1;
    if (l == 0 || r >= (1u << l))
      break;
    b = bitReverse(r, l);
  }
  int64_t L = state().lastBlock;
  // Overflow blocks are numbered from 2^maxHashLevel and are not reached by the walk above. Holes
  // are normal here, while in the hashed part they count as damage.
  for (int64_t b = (int64_t)1 << s.maxHashLevel; b <= L; b++) {
    Direct dir;
    Errno rc = accessDir(b, 1, &dir);
    if (rc == E_HOLE)
      continue;
    if (rc != E_OK)
      return rc;
    rc = dir.dbempty(0, 0, 0, 0);
    dirMarkDirty(opP, b);
    dirReleaseBlock(opP, b, 0, 0);
    if (rc != E_OK)
      return E_VALIDATE;
  }
  return E_OK;
}
