// The logged operations on one directory block: reserve, insert, query,
// delete and update of an entry, the ".." check, split, growth, overflow
// link, formatting a first block, the emptiness tests, unlogged emptying
// and rebuilding, and reading entries by index or all at once.  They keep
// the hash chains, the free list and nEntries consistent and place entries
// exactly where the caller's log record says.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fs/cache/BufferDesc.h"
#include "fs/names/Direct.h"
#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"
#include "classes/basic/ThreadNames.h"
#include "tasking/CurrentThreadName.h"
#include "tasking/Trace.h"

namespace {
constexpr uint32_t HOOK_DIR_SHORT_CHAINS = 0x0D140002;

const char* fsNameOf(StripeGroup* sgP) { return sgP != nullptr ? sgDirName(sgP) : nullptr; }
}  // namespace

// Takes the entry of name out of its chain; its place, 0 when absent.
int Direct::unlinkEntry(const char* name, int slot)
{
  // search also yields the predecessor in the chain. A prev of 0 means the entry heads its chain,
  // so the slot itself is redirected. The entry's bytes stay as they were; the caller turns them
  // into free space afterwards.
  int prev;
  int off = search(name, slot, &prev);
  if (off <= 0)
    return off;
  if (prev == 0)
    setSlotRef(slot, offsetToRef(entryNext(off)));
  else
    setEntryNext(prev, entryNext(off));
  put16(dirhdr::nEntries, nEntries() - 1);
  return off;
}

// First half of an insert: it finds a place with allocProbe, and dinsert later takes exactly that
// place. Place and remainder can therefore go into a log record before the block changes. The
// start handed back is a reference as stored in the block, not a byte offset.
Errno Direct::dreserve(const char* name, uint32_t folded, unsigned short* start, short* len,
                       short* rest, long long* overflow)
{
  int found = search(name, hashInternal(folded), nullptr);
  // A negative result is a damaged structure, not an absent name, so it must not be treated as
  // room to insert.
  if (found < 0)
    return otherDirBlockErrors(fsNameOf(sgP), DirErrBadHeader, inodeNum, snapId,
                               (unsigned)blockNum, 31, 0, 0);
  if (found != 0)
    return E_EXIST;
  int l = DEGeneric::entryLength((int)strlen(name), alignment());
  int off;
  // overflow is set only on this path, so a caller may read it only after E_FBIG.
  if (allocEntry(l, &off, rest, allocProbe, 0) == 0) {
    *overflow = getOverflow();
    return E_FBIG;
  }
  *start = (unsigned short)offsetToRef(off);
  *len = (short)l;
  return E_OK;
}

// Second half of an insert. The block must still be as dreserve saw it, because the place is taken
// as given and a different remainder fails the assertion.
Errno Direct::dinsert(const char* name, uint32_t folded, FileUID fid, unsigned mode,
                      unsigned short start, short restLen)
{
  int slot = hashInternal(folded);
  if (search(name, slot, nullptr) != 0)
    return E_EXIST;
  int l = DEGeneric::entryLength((int)strlen(name), alignment());
  int off;
  short rest;
  DirEntryRef ref = allocEntry(l, &off, &rest, allocAtPlace, start);
  ASSERT_TEXT(ref != 0 && rest == restLen, "dinsert at the prepared place");
  // Blocks of a format before DIR_FILE_TYPE_VERSION hold no file type, so mode 0 is stored there.
  DEGeneric::init(this, off, name, fid, formatVersion() < DIR_FILE_TYPE_VERSION ? 0 : mode,
                  getHashTreeLevel());
  insert(slot, off);
  return E_OK;
}

Errno Direct::dquery(const char* name, uint32_t folded, FileUID* fid, unsigned short* start,
                     short* len, short* total, long long* overflow)
{
  int off = search(name, hashInternal(folded), nullptr);
  if (off < 0)
    return otherDirBlockErrors(fsNameOf(sgP), DirErrBadHeader, inodeNum, snapId,
                               (unsigned)blockNum, 31, 0, 0);
  if (off == 0) {
    *overflow = getOverflow();
    return E_NOENT;
  }
  if (fid != nullptr)
    *fid = entryFileUID(off);
  *len = (short)entryLen(off);
  // With insertQueryOnly this works out the region that freeing the entry would give, merged with
  // its free neighbours. start and total describe that region, while len is the entry alone.
  freeEntry(off, *len, insertQueryOnly, start, total);
  return E_OK;
}

// Expects start and total from dquery on the same block state. The entry leaves its chain before
// its space is freed, so no chain leads into free space.
Errno Direct::ddelete(const char* name, uint32_t folded, unsigned short start, short total)
{
  int off = unlinkEntry(name, hashInternal(folded));
  if (off == 0)
    return E_NOENT;
  ASSERT(off > 0);
  unsigned short s;
  short t;
  freeEntry(off, entryLen(off), insertAtHead, &s, &t);
  ASSERT_TEXT(s == start && t == total, "ddelete of the prepared region");
  return E_OK;
}

Errno Direct::dupdate(const char* name, uint32_t folded, FileUID fid, unsigned mode,
                      unsigned short start, short total)
{
  int off = search(name, hashInternal(folded), nullptr);
  if (off == 0)
    return E_NOENT;
  ASSERT(off > 0);
  // start is the front of the merged free region, so it differs from the entry's own place when
  // free space lies before the entry. The entry then moves to the front by delete and insert. With
  // a total of 96 and an entry of 32, the insert must leave a remainder of 64. A start of 0 asks
  // for an overwrite in place.
  if (start != 0 && offsetToRef(off) != start) {
    short l = (short)entryLen(off);
    Errno rc = ddelete(name, folded, start, total);
    if (rc == E_OK)
      rc = dinsert(name, folded, fid, mode, start, (short)(total - l));
    return rc;
  }
  put32(off + dirent::inodeNum, ((uint32_t)fid.inodeNum & dirent::inodeMask) |
                                    dirTypeOfMode(mode) << dirent::typeShift);
  put16(off + dirent::genLow, (uint16_t)fid.gen.value());
  if (strcmp(name, "..") != 0) {
    // The level shares 16 bits with the chain link, so the link is masked out and written back;
    // losing it would cut off the rest of the chain.
    uint16_t v = get16(off + dirent::levelAndNext);
    put16(off + dirent::levelAndNext,
          (uint16_t)((v & dirent::nextMask) | getHashTreeLevel() << dirent::levelShift));
  }
  return E_OK;
}

Errno Direct::checkDotDot(FileUID parent, unsigned short* start, short* len)
{
  const char* fs = fsNameOf(sgP);
  int off = search("..", hashInternal(foldName("..")), nullptr);
  if (off <= 0)
    return otherDirBlockErrors(fs, DirErrNoDotDot, parent.inodeNum, (int)parent.gen.value(), 0,
                               0, 0, 0);
  if (entryInode(off) != parent.inodeNum)
    return otherDirBlockErrors(fs, DirErrInodeNumMismatch, parent.inodeNum, entryInode(off), 0,
                               0, 0, 0);
  // An entry keeps only the low 16 bits of a generation, so only those can be compared: a parent
  // generation of 0x10001 matches a stored 1.
  unsigned low = get16(off + dirent::genLow);
  if (low != (parent.gen.value() & 0xFFFF))
    return otherDirBlockErrors(fs, DirErrGenMismatch, parent.inodeNum, (int)parent.gen.value(),
                               low, 0, 0, 0);
  *start = (unsigned short)offsetToRef(off);
  *len = (short)entryLen(off);
  return E_OK;
}

// Drops the half of the entries that belongs to the other block of the split. Both blocks start
// with the same contents and are called with opposite options, so each entry survives in one of
// them.
void Direct::dsplit(DsplitOption how)
{
  int level = getHashTreeLevel() + 1;
  setHashTreeLevel(level);
  int T = hashTabOffset();
  for (int off = hdrSize(); off < T;) {
    if (isFree(off)) {
      off += freeLen(off);
      continue;
    }
    char name[DIR_MAX_NAME + 1];
    strcpy(name, entryName(off));
    uint32_t folded = foldName(name);
    // The new level adds one hash bit to the bucket number. Going from level 2 to 3 tests bit 2: a
    // hash ending in 101 has it set, so splitKeepLow deletes that entry and the other option keeps
    // it.
    unsigned bit = hashExternal(folded) >> (level - 1) & 1;
    if (bit != (how == splitKeepLow ? 1u : 0u)) {
      off += entryLen(off);
      continue;
    }
    unsigned short s;
    short l, t;
    long long o;
    Errno rc = dquery(name, folded, nullptr, &s, &l, &t, &o);
    ASSERT(rc == E_OK);
    rc = ddelete(name, folded, s, t);
    ASSERT(rc == E_OK);
    // The freed region may begin before off and reach past the entry, so the walk resumes at its
    // end. An entry at 256 of length 32, with 32 free bytes before and 48 after, gives a region at
    // 224 of 112 bytes, and the walk goes on at 336.
    off = refToOffset(s) + t;
  }
}

void Direct::dextend(int newSize)
{
  ASSERT(newSize <= layoutP->dirBlockSize && newSize % layoutP->sectorSize == 0);
  init(getBlockSize(), newSize);
}

void Direct::doverflow(long long overflowBlock) { put32(dirhdr::overflowBlockNum, (uint32_t)overflowBlock); }

// Formats a first block. A parent of DIR_BAD_INODE leaves it without a ".." entry.
void Direct::dmkdir(int size, FileUID parent)
{
  init(0, size);
  if (parent.inodeNum == DIR_BAD_INODE)
    return;
  int off;
  short rest;
  DirEntryRef ref = allocEntry(DEGeneric::entryLength(2, alignment()), &off, &rest,
                               allocFirstFit, 0);
  ASSERT(ref != 0);
  DEGeneric::init(this, off, "..", parent,
                  formatVersion() >= DIR_FILE_TYPE_VERSION ? DIR_S_IFDIR : 0, getHashTreeLevel());
  // Later searches for ".." go through hashInternal, so its hash has to lead to slot 0.
  insert(0, off);
}

// Returns 1 for a block with no entries or with ".." alone. A parentInode of -1 accepts any
// parent; otherwise a ".." naming another inode is reported and counts as not empty.
int Direct::dempty(DemptyOption how, int parentInode)
{
  if (how == emptyNoOverflow && getOverflow() != -1)
    return 0;
  if (nEntries() == 0)
    return 1;
  if (nEntries() != 1)
    return 0;
  int off = search("..", hashInternal(foldName("..")), nullptr);
  if (off <= 0)
    return 0;
  if (parentInode == -1 || entryInode(off) == parentInode)
    return 1;
  if (AssertOnStructureError && currentThreadName() != thnVrfsckCommand) {
    char text[128];
    snprintf(text, sizeof text,
             "Direct::dempty DirErrInodeNumMismatch inode %d not pointing to parentInodeNum %d",
             entryInode(off), parentInode);
    ASSERT_FAIL(text);
  }
  otherDirBlockErrors(fsNameOf(sgP), DirErrInodeNumMismatch, parentInode, entryInode(off), 0, 0,
                      0, 0);
  return 0;
}

Errno Direct::dbempty(int, long long, int, int)
{
  int T = hashTabOffset();
  int off = hdrSize();
  for (; off < T && isFree(off); off += freeLen(off)) {
    Errno rc = DEFree::check(this, off);
    if (rc != 0)
      return rc;
  }
  while (off < T) {
    if (isFree(off)) {
      Errno rc = DEFree::check(this, off);
      if (rc != 0)
        return rc;
      off += freeLen(off);
      continue;
    }
    if (DEGeneric::check(this, off) != 0)
      break;
    int l = entryLen(off);
    if (strcmp(entryName(off), "..") == 0) {
      off += l;
      continue;
    }
    // Entries are freed here without leaving their chains, so chains and nEntries are stale until
    // drebuild makes them anew.
    unsigned short s;
    short t;
    freeEntry(off, l, insertAtHead, &s, &t);
    off = refToOffset(s) + t;
  }
  return drebuild();
}

// Derives free list and chains again from the items as they lie in the block, trusting neither the
// old links nor the old count. On E_DIR_REBUILD the count and list head have already been reset,
// so the block must not be used as it stands.
Errno Direct::drebuild()
{
  put16(dirhdr::nEntries, 0);
  put16(dirhdr::freeListHead, 0);
  int T = hashTabOffset();
  for (int off = hdrSize(); off < T;) {
    bool free = isFree(off);
    if ((free ? DEFree::check(this, off) : DEGeneric::check(this, off)) != 0)
      return E_DIR_REBUILD;
    int l = itemLen(off);
    ASSERT(l % alignment() == 0 && l <= layoutP->sectorSize);
    // Appending during an ascending walk leaves the free list in offset order.
    if (free)
      linkFree(off, insertAtTail);
    off += l;
  }
  rehash();
  return E_OK;
}

Errno Direct::getEntry(int n, FileUID* fid, char* name)
{
  if (n >= nEntries())
    return E_INVAL;
  int count = 0;
  // Counts along the slots and their chains, so n is a position in hash order, not in block order.
  // The bound on count also ends the walk if a chain loops.
  for (int slot = 0; slot < nHashTabEntries(); slot++)
    for (int off = refToOffset(slotRef(slot)); off != 0 && count <= n; off = entryNext(off)) {
      if (off < hdrSize() || off >= hashTabOffset() || isFree(off))
        break;
      if (count++ < n)
        continue;
      if (fid != nullptr)
        *fid = entryFileUID(off);
      if (name != nullptr)
        strcpy(name, entryName(off));
      return E_OK;
    }
  TRACE_X(TRACE_FS, 1, HOOK_DIR_SHORT_CHAINS,
          "Direct::getEntry: inode %d block %lld chains hold %d of %d entries\n", inodeNum,
          (long long)blockNum, count, nEntries());
  return E_VALIDATE;
}

Errno Direct::getAllEntries(FileUID* out, int* count)
{
  int n = 0;
  int T = hashTabOffset();
  for (int off = hdrSize(); off < T; off += itemLen(off)) {
    if (isFree(off))
      continue;
    // out needs room for nEntries() items; this test comes before the store, so a block holding
    // more entries than it claims cannot overrun it.
    if (n == nEntries())
      return E_VALIDATE;
    out[n++] = entryFileUID(off);
  }
  *count = n;
  if (n < nEntries())
    return E_VALIDATE;
  return E_OK;
}

Errno Direct::deleteDirEntry(BufferDesc* bdP, const char* name)
{
  uint32_t folded = foldName(name);
  unsigned short start;
  short len, total;
  long long overflow;
  Errno e = dquery(name, folded, nullptr, &start, &len, &total, &overflow);
  if (e == E_OK)
    e = ddelete(name, folded, start, total);
  // The buffer is marked dirty only after a successful delete; a name not found leaves the block
  // unchanged.
  if (e == E_OK)
    bdP->markDirty();
  return e;
}
