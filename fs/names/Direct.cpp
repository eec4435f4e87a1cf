// The directory block format: name folding and the two hashes, readdir
// offsets, the directory layout, and the primitives of Direct on one block:
// formatting and growing, free space, the in-block hash chains, lookup and
// the checks of a block's invariants.  The logged and redo operations build
// on these (DirUpdate.cpp, DirRecovery.cpp).
#include "fs/names/Direct.h"

#include <algorithm>
#include <cstring>

#include "classes/basic/BitOps.h"
#include "fs/ll/FSError.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Trace.h"

namespace {

constexpr uint32_t EXT_HASH_MUL = 0x9E4167B9;
constexpr uint32_t EXT_HASH_ADD = 0x1EC20000;
constexpr uint32_t INT_HASH_MUL = 0x6A55B593;
constexpr uint32_t INT_HASH_SUB = 0x0A6A0000;
constexpr int PAGE = 4096;
// The hash table is sized for names of this length on average.
constexpr int AVG_NAME_LEN = 12;
// Smallest readdir slot bits.
constexpr int MIN_SLOT_SHIFT = 9;

int roundUp(int n, int a) { return (n + a - 1) / a * a; }
int log2Floor(uint32_t x) { return bitLength(x) - 1; }

}  // namespace

// Adds up the name as big-endian 32-bit words, the last one padded with zero bytes, with overflow
// wrapping: "abcde" gives 0x61626364 + 0x65000000 = 0xC6626364. Different names can fold to the
// same sum (swapping two four-byte groups is enough), so a hash match proves nothing and search
// still compares the names.
uint32_t foldName(const char* name)
{
  uint32_t sum = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  int n = (int)strnlen(name, DIR_MAX_NAME);
  for (int i = 0; i < n; i += 4) {
    uint32_t w = 0;
    for (int k = 0; k < 4; k++)
      w = w << 8 | (i + k < n ? p[i + k] : 0);
    sum += w;
  }
  return sum;
}

uint32_t bitReverse(uint32_t x, int bits) { return bits == 0 ? 0 : reverseBits(x, bits); }

int bitLength(uint32_t x) { return 32 - CNTLZ32(x); }

// The reversal puts the top bits of the product, which depend on all the lower input bits, into
// the low bits of the result.
uint32_t hashExternal(uint32_t folded)
{
  return reverseBits(folded * EXT_HASH_MUL + EXT_HASH_ADD, 32);
}

// Modes other than the three known kinds become type 0, which dirModeOfType turns back into mode
// 0, so a type of 0 tells a reader nothing about the file.
unsigned dirTypeOfMode(unsigned mode)
{
  switch (mode & 0xF000) {
    case DIR_S_IFREG: return 1;
    case DIR_S_IFDIR: return 2;
    case DIR_S_IFLNK: return 3;
    default: return 0;
  }
}

unsigned dirModeOfType(unsigned type)
{
  static const unsigned modes[4] = {0, DIR_S_IFREG, DIR_S_IFDIR, DIR_S_IFLNK};
  // The mask matters because dsearchUnreported passes the entry word shifted by 29, which still
  // holds bit 31 above the two type bits.
  return modes[type & 3];
}

// ---------------------------------------------------------------- layout

void DirLayout::init(StripeGroupDesc* desc, int dirBlockSubblocks)
{
  sectorSize = desc->metadataAtomicSectorSize;
  dirBlockSize = dirBlockSubblocks * desc->subblockSize;
  pages = (dirBlockSize + PAGE - 1) / PAGE;
  alignShift = desc->dirAlignmentShift;
  alignment = 1 << alignShift;
  // In two's complement the negative of a power of two clears the low bits: alignment 16 gives a
  // mask that rounds an offset down to a multiple of 16.
  alignMask = -alignment;
  // A slot holds a reference in alignment units. Up to 256 units the largest reference is 255 and
  // fits one byte; a block of 8192 with alignment 16 has 512 units and needs two-byte slots.
  hashTabType = dirBlockSize / alignment > 256 ? 1 : 0;
  // Enough bits to number each alignment unit of the block, but at least 9. calcMaxHashLevel
  // repeats this formula and the two must stay equal.
  slotShift = std::max(MIN_SLOT_SHIFT, log2Floor(dirBlockSize) - alignShift);
  maxOverflow = (1 << (30 - slotShift)) - 1;
}

Errno dirLayoutInit(void* dirLayout, StripeGroupDesc* desc, int subblocksPerDirBlock)
{
  static_cast<DirLayout*>(dirLayout)->init(desc, subblocksPerDirBlock);
  return E_OK;
}

long long DirLayout::readdirOffset(long long b, int level, int maxLevel, int slot) const
{
  ASSERT(slot < (1 << slotShift));
  if (b < (1LL << maxLevel)) {
    // Bit reversal makes offsets survive a split in order. With maxLevel 2 and slotShift 9, block
    // 1 at level 1 starts at 3 << 10 = 3072; at level 2 it starts at 5 << 9 = 2560 and its
    // sibling, block 3, at 7 << 9 = 3584, one on each side of the old place.
    uint32_t r = bitReverse((uint32_t)b, level);
    if (b == 0)
      slot += READDIR_BLOCK0_SKIP;
    uint32_t off = ((2 * r + 1) << (maxLevel + slotShift - level)) + (uint32_t)slot;
    return (long long)off;
  }
  // Blocks from 2^maxLevel up lie in plain block order above the hashed ones. With maxLevel 2 and
  // slotShift 9, block 4 starts at 8 << 9 = 4096, just past block 3's last slot at 3584 + 511 =
  // 4095.
  return ((b + (1LL << maxLevel)) << slotShift) + slot;
}

void Direct::dformat(StripeGroupDesc* desc)
{
  int sub = desc->subblockSize;
  // Falls back to the last table entry when no entry reaches a page; otherwise the first one that
  // does is taken.
  int chosen = FileBlockSizes[MAX_FILE_BLOCK_SIZES - 1];
  for (int k = 0; k < MAX_FILE_BLOCK_SIZES; k++)
    if ((long)FileBlockSizes[k] * sub >= PAGE) {
      chosen = FileBlockSizes[k];
      break;
    }
  long block = (long)chosen * sub;
  // Each branch keeps the block at 2048 alignment units or fewer: 8192 / 16 = 512, 65536 / 32 =
  // 2048, and 131072 gets shift 6. An entry's chain link has only 11 bits, so a smaller alignment
  // for large blocks would produce references that do not fit.
  int shift;
  if (block <= 8192)
    shift = 4;
  else if (block <= 65536)
    shift = 5;
  else
    for (shift = 6; (1L << (shift + 11)) < block; shift++) {}
  desc->subblocksPerDirBlock = chosen;
  desc->dirAlignmentShift = shift;
}

int calcMaxHashLevel(StripeGroupDesc* desc, int dirBlockSubblocks, long long maxBlocks)
{
  int s = std::max(MIN_SLOT_SHIFT,
                   log2Floor((uint32_t)(dirBlockSubblocks * desc->subblockSize)) -
                       desc->dirAlignmentShift);
  // Caps the level so that readdir offsets stay in range: with s = 9 and more than 2^21 blocks the
  // level is 20. Below the cap the hashed blocks take at most half of maxBlocks: 1000 has bit
  // length 10, giving level 8 and 256 blocks.
  if ((1LL << (30 - s)) < maxBlocks)
    return 29 - s;
  return bitLength((uint32_t)maxBlocks) - 2;
}

// ---------------------------------------------------------------- errors

Errno otherDirBlockErrors(const char* fsName, DirError err, int v1, int v2, unsigned v3,
                          unsigned v4, unsigned v5, unsigned v6)
{
  LogFSError(FSErrDirBlock, fsName != nullptr ? fsName : NULL_SG_NAME, "4 4 4 4444", (int)err,
             v1, v2, v3, v4, v5, v6);
  return E_VALIDATE;
}

Errno dirHeaderCode(const unsigned char* b, const DirLayout& l)
{
  int size = getBE16(b + dirhdr::size);
  int nEntries = getBE16(b + dirhdr::nEntries);
  int nHash = getBE16(b + dirhdr::nHashTabEntries);
  int hashTabRef = getBE16(b + dirhdr::hashTabRef);
  int head = getBE16(b + dirhdr::freeListHead);
  // The header's length rounded up to whole units, the first reference an item can have. It must
  // match hdrSize().
  int hdrRef = ((DIRBLOCK_HEADER_SIZE + l.alignment - 1) & l.alignMask) >> l.alignShift;
  if (getBE32(b + dirhdr::magic) != DIRBLOCK_MAGIC)
    return 1;
  if ((long)size << l.alignShift > l.dirBlockSize)
    return 2;
  if (hashTabRef <= hdrRef || hashTabRef + ((nHash << l.hashTabType) >> l.alignShift) > size)
    return 3;
  // Even the shortest entry, with a one-byte name, takes this many bytes, so a larger count cannot
  // fit between header and hash table.
  if (nEntries > ((hashTabRef - hdrRef) << l.alignShift) / DEGeneric::entryLength(1, l.alignment))
    return 5;
  // Reference 0 means an empty free list; any other head must lie in the item area.
  if ((head != 0 && head < hdrRef) || head >= hashTabRef)
    return 7;
  return 0;
}

// ---------------------------------------------------------------- entries

int DEGeneric::entryLength(int nameLen, int alignment)
{
  // Eight fixed bytes, the name, a NUL and the length byte make nameLen + 10. An entry of a single
  // unit has length byte 0, which doubles as the NUL, so with alignment 16 a 7-byte name still
  // fits in 16 bytes, while an 8-byte name needs 18 and takes 32.
  return nameLen + 9 <= alignment ? alignment : roundUp(nameLen + 10, alignment);
}

int Direct::entryNameLen(int off) const
{
  // Bounds the scan by the mapped bytes, so a name that lost its NUL cannot lead the read past the
  // buffer.
  int room = std::min(DIR_MAX_NAME, mappedLen - off - dirent::name);
  return room <= 0 ? 0 : (int)strnlen(entryName(off), room);
}

int Direct::entryLen(int off) const
{
  // Computed from the name and not from the stored length byte; DEGeneric::check compares the two.
  return DEGeneric::entryLength(entryNameLen(off), alignment());
}

void DEGeneric::init(Direct* d, int off, const char* name, FileUID fid, unsigned mode,
                     int level)
{
  int n = (int)strlen(name);
  ASSERT(n >= 1 && n <= DIR_MAX_NAME);
  int len = entryLength(n, d->alignment());
  unsigned char* p = d->at(off);
  // at() tests just the one offset it is given, so asking for the last byte checks the whole entry
  // against the buffer.
  ASSERT(d->at(off + len - 1) != nullptr);
  uint32_t word = (uint32_t)fid.inodeNum & dirent::inodeMask;
  if (d->formatVersion() >= DIR_FILE_TYPE_VERSION)
    word |= dirTypeOfMode(mode) << dirent::typeShift;
  putBE32(p + dirent::inodeNum, word);
  // The entry keeps only the low 16 bits of the generation, and entryFileUID can give back no more
  // than that.
  putBE16(p + dirent::genLow, (uint16_t)fid.gen.value());
  putBE16(p + dirent::levelAndNext, (uint16_t)(level << dirent::levelShift));
  // The name, its NUL and the padding up to the length byte.
  memset(p + dirent::name, 0, len - 1 - dirent::name);
  // The last byte is left alone, since allocEntry stores the length there. For a name that fills a
  // one-unit entry that byte, 0, is also the terminator.
  memcpy(p + dirent::name, name, n);
}

FileUID Direct::entryFileUID(int off) const
{
  FileUID f;
  f.inodeNum = entryInode(off);
  f.gen = GenNum::of(get16(off + dirent::genLow));
  // Entries store no snapshot id; it comes from the directory the view was set up for.
  f.snapId = snapId;
  return f;
}

Errno DEGeneric::check(const Direct* d, int off)
{
  if (off < d->hdrSize())
    return 101;
  // The place is tested before the bytes are read, as at() asserts on an offset outside the
  // buffer.
  if (off >= d->hashTabOffset())
    return 102;
  const unsigned char* p = d->at(off);
  if (d->isFree(off))
    return 103;
  if (p[dirent::name] == 0)
    return 107;
  int len = d->entryLen(off);
  if (len > d->layoutP->sectorSize)
    return 104;
  if (off + len > d->mappedLen || ((d->at(off)[len - 1] + 1) << d->layoutP->alignShift) != len)
    return 105;
  // No item may cross a sector boundary. freeEntry relies on this when it treats a sector's start
  // as a place with no neighbour before it.
  if (off / d->layoutP->sectorSize != (off + len - 1) / d->layoutP->sectorSize)
    return 106;
  return 0;
}

Errno DEFree::check(const Direct* d, int off)
{
  if (off < d->hdrSize())
    return 201;
  if (off >= d->hashTabOffset())
    return 202;
  if (!d->isFree(off))
    return 203;
  int len = d->freeLen(off);
  if (len > d->layoutP->sectorSize)
    return 204;
  // The length is kept at both ends of a piece, and a difference means one of them was
  // overwritten.
  if (off + len > d->mappedLen || d->at(off)[len - 1] != d->at(off)[dirfree::lenByte])
    return 205;
  if (off / d->layoutP->sectorSize != (off + len - 1) / d->layoutP->sectorSize)
    return 206;
  return 0;
}

// ---------------------------------------------------------------- the view

unsigned char* Direct::at(int off) const
{
  ASSERT(off >= 0 && off < mappedLen);
  return dataP + off;
}

int Direct::formatVersion() const
{
  // A view without a stripe group uses the first version that records file types.
  return sgP == nullptr ? DIR_FILE_TYPE_VERSION : sgDirFormatVersion(sgP);
}

Errno Direct::dinitContig(DirLayout* l, StripeGroup* sg, FileUID dir, long long block,
                          char* data, int len, unsigned doCheck)
{
  layoutP = l;
  sgP = sg;
  inodeNum = dir.inodeNum;
  snapId = dir.snapId;
  blockNum = block;
  mappedLen = std::max(1, std::min(len, l->dirBlockSize));
  dataP = reinterpret_cast<unsigned char*>(data);
  hdrP = dataP;
  // A caller that is about to format the block with init must pass 0, because a header without the
  // magic number fails the check.
  if (!doCheck)
    return E_OK;
  // With fewer bytes than a header the fields cannot be read at all, so this is reported as a size
  // fault, code 2.
  Errno code = mappedLen < DIRBLOCK_HEADER_SIZE ? 2 : checkHeader();
  if (code == 0)
    return E_OK;
  return invalidDirBlock(sg != nullptr ? sgDirName(sg) : NULL_SG_NAME, dir, (int)blockNum, hdrP,
                         mappedLen, 0, code);
}

Errno invalidDirBlock(const char* name, FileUID fid, int block, const unsigned char* header,
                      int headerLen, int x, int reason)
{
  TRACE_X(TRACE_FS, 1, HOOK_DIR_BAD_HEADER,
          "invalidDirBlock: inode %d snap %d block %d bad header %d\n", fid.inodeNum, fid.snapId,
          block, reason);
  // Only whole words inside headerLen are copied and the others stay zero: a headerLen of 10 logs
  // two words.
  uint32_t w[5] = {};
  for (int i = 0; i < 5 && (i + 1) * 4 <= headerLen; i++)
    w[i] = getBE32(header + 4 * i);
  LogFSError(FSErrDirBlock, name, "4 4 4 4 4 4 44444", (int)DirErrBadHeader, fid.inodeNum,
             fid.snapId, block, x, reason, w[0], w[1], w[2], w[3], w[4]);
  return E_VALIDATE;
}

Errno Direct::checkHeader() const
{
  Errno code = dirHeaderCode(hdrP, *layoutP);
  // A block larger than the buffer that holds it cannot be walked.
  if (code == 0 && getBlockSize() > mappedLen)
    code = 2;
  return code;
}

// ---------------------------------------------------------------- format

void Direct::init(int oldSize, int newSize)
{
  const DirLayout& l = *layoutP;
  ASSERT(newSize > 0 && newSize <= l.dirBlockSize && newSize > oldSize);
  ASSERT(newSize % l.sectorSize == 0);
  int e = DEGeneric::entryLength(AVG_NAME_LEN, l.alignment);
  int w = slotWidth();
  // Estimates how many average entries fit, counting one slot for each, then takes the next power
  // of two above that. For 8192 bytes, alignment 16 and two-byte slots, an entry is 32 bytes, n is
  // 240, and the table gets 256 slots in 512 bytes at offset 7680.
  int n = (newSize - hdrSize() + e + w - 1) / (e + w);
  int tabBytes = (1 << bitLength((uint32_t)n)) * w;
  int T = (newSize - tabBytes) & l.alignMask;
  int nSlots = (newSize - T) / w;
  ASSERT_TEXT(T / PAGE == (newSize - 1) / PAGE, "hash table within one page");
  if (oldSize > 0) {
    ASSERT(oldSize == getBlockSize());
    // The old table's place has to be read before the header is rewritten below.
    int oldT = hashTabOffset();
    ASSERT(T >= oldT);
    int entries = nEntries();
    put16(dirhdr::size, offsetToRef(newSize));
    put16(dirhdr::nHashTabEntries, nSlots);
    put16(dirhdr::hashTabRef, offsetToRef(T));
    ASSERT(newSize <= mappedLen);
    // The space between the old table and the new one becomes free pieces first, because rehash
    // walks the items up to the new T and needs a valid item at each step. Rehashing is needed
    // since an entry's slot depends on the number of slots.
    freeBlock(oldT, T);
    rehash();
    ASSERT(nEntries() == entries);
    return;
  }
  // Zeroing the header also empties the free list, which linkFree needs to see before freeBlock
  // adds the first piece.
  memset(hdrP, 0, DIRBLOCK_HEADER_SIZE);
  put16(dirhdr::size, offsetToRef(newSize));
  put16(dirhdr::nHashTabEntries, nSlots);
  put16(dirhdr::hashTabRef, offsetToRef(T));
  put32(dirhdr::magic, DIRBLOCK_MAGIC);
  hdrP[dirhdr::alignShift] = (unsigned char)l.alignShift;
  put32(dirhdr::overflowBlockNum, DIR_NO_OVERFLOW);
  freeBlock(hdrSize(), T);
  memset(at(T), 0, newSize - T);
}

int Direct::slotRef(int slot) const
{
  int off = hashTabOffset() + slot * slotWidth();
  return slotWidth() == 1 ? *at(off) : get16(off);
}

void Direct::setSlotRef(int slot, int ref)
{
  int off = hashTabOffset() + slot * slotWidth();
  if (slotWidth() == 1)
    *at(off) = (unsigned char)ref;
  else
    put16(off, (uint16_t)ref);
}

int Direct::hashInternal(uint32_t folded) const
{
  uint32_t n = (uint32_t)nHashTabEntries();
  uint32_t t = folded * INT_HASH_MUL - INT_HASH_SUB;
  // Takes the top bitLength(n) - 1 bits of t: for n = 256 the shift is 24 and the slot is 0 to
  // 255. For n = 1 the shift is 32, which is defined only because t is widened to 64 bits.
  uint32_t s = (uint32_t)((uint64_t)t >> (33 - bitLength(n)));
  return (int)(s < n ? s : s % n);
}

void Direct::setEntryNext(int off, int nextOff)
{
  uint16_t v = get16(off + dirent::levelAndNext);
  // The level shares this halfword with the link, so its top five bits are carried over.
  put16(off + dirent::levelAndNext, (uint16_t)((v & ~dirent::nextMask) | offsetToRef(nextOff)));
}

void Direct::insert(int slot, int offset)
{
  // The new entry becomes the head of its chain. Its link is written first, as the old head is
  // known only from the slot that the next line overwrites.
  setEntryNext(offset, refToOffset(slotRef(slot)));
  setSlotRef(slot, offsetToRef(offset));
  put16(dirhdr::nEntries, nEntries() + 1);
}

// Rebuilds the chains from the names alone, leaving entries and free list in place. The entry
// count restarts at 0 because insert counts each entry again.
void Direct::rehash()
{
  int T = hashTabOffset();
  memset(at(T), 0, nHashTabEntries() * slotWidth());
  put16(dirhdr::nEntries, 0);
  for (int off = hdrSize(); off < T; off += itemLen(off))
    if (!isFree(off))
      insert(slotOfEntry(off), off);
}

// ---------------------------------------------------------------- lookup

int Direct::search(const char* name, int slot, int* prevP) const
{
  int prev = 0;
  // A chain can be no longer than the block's entry count, so this also ends the walk on a chain
  // that loops. Damage gives -1, distinct from 0 for a name that is not there.
  int limit = nEntries();
  for (int off = refToOffset(slotRef(slot)); off != 0; off = entryNext(off)) {
    // A chain that leaves the item area, meets a free piece or runs longer
    // than the block's entries is a damaged block, not a lookup result.
    if (off < hdrSize() || off >= hashTabOffset() || isFree(off) || limit-- <= 0) {
      if (prevP != nullptr)
        *prevP = -1;
      return -1;
    }
    // One byte more than the longest name, so that the NUL takes part and a prefix does not match.
    if (strncmp(entryName(off), name, DIR_MAX_NAME + 1) == 0) {
      if (prevP != nullptr)
        *prevP = prev;
      return off;
    }
    prev = off;
  }
  if (prevP != nullptr)
    *prevP = 0;
  return 0;
}

Errno Direct::dsearch(const char* name, uint32_t folded, FileUID* fid, unsigned* type,
                      long long* overflow) const
{
  Errno e = dsearchUnreported(name, folded, fid, type, overflow);
  if (e == E_VALIDATE)
    return otherDirBlockErrors(sgP != nullptr ? sgDirName(sgP) : nullptr, DirErrBadHeader,
                               inodeNum, snapId, (unsigned)blockNum, 31, 0, 0);
  return e;
}

Errno Direct::dsearchUnreported(const char* name, uint32_t folded, FileUID* fid, unsigned* type,
                                long long* overflow) const
{
  int off = search(name, hashInternal(folded), nullptr);
  if (off < 0)
    return E_VALIDATE;
  if (off == 0) {
    // When the name is absent the caller gets the block's overflow block to search next, or -1
    // when there is none, since DIR_NO_OVERFLOW reads back as -1. A hit sets -1 too.
    if (overflow != nullptr)
      *overflow = getOverflow();
    return E_NOENT;
  }
  if (fid != nullptr) {
    *fid = entryFileUID(off);
    if (inodeNum == ROOT_DIR_INODE && strcmp(name, "..") == 0)
      fid->snapId = 0;
  }
  if (type != nullptr)
    *type = dirModeOfType(entryWord(off) >> dirent::typeShift);
  if (overflow != nullptr)
    *overflow = -1;
  return E_OK;
}

// ---------------------------------------------------------------- free space

void Direct::setFreeLen(int off, int len)
{
  // freeLen reads the first copy going forward; freeEntry reads the last byte when it looks back
  // from the following item. In an 8-byte piece both are the same byte.
  unsigned char b = (unsigned char)(offsetToRef(len) - 1);
  at(off)[dirfree::lenByte] = b;
  *at(off + len - 1) = b;
}

void Direct::setEntryLenByte(int off, int len)
{
  *at(off + len - 1) = (unsigned char)(offsetToRef(len) - 1);
}

// Leaves the list links unset, so linkFree or replaceFree must follow before the list is walked
// again.
void Direct::writeFreePiece(int off, int len)
{
  ASSERT(len >= dirfree::minLen && len % alignment() == 0);
  unsigned char* p = at(off);
  p[0] = dirfree::markByte;
  p[1] = 0;
  p[dirfree::unused] = 0;
  setFreeLen(off, len);
}

// Takes piece off (whose predecessor in the walk is prev, 0 at the head)
// out of the free list.
void Direct::unlinkFree(int off, int prev)
{
  // The head's back link names the tail and the tail's forward link is 0. Removing the head
  // therefore hands its back link to the new head, and removing the tail makes the head's back
  // link point to prev.
  int next = freeNext(off);
  int head = freeListHead();
  if (off == head) {
    setHead(next);
    if (next != 0)
      setFreePrev(next, freePrev(off));
    return;
  }
  ASSERT(prev != 0);
  setFreeNext(prev, next);
  if (next != 0)
    setFreePrev(next, prev);
  else
    setFreePrev(head, prev);
}

// Puts piece by in the list place of piece off.
void Direct::replaceFree(int off, int prev, int by)
{
  int next = freeNext(off);
  int oldPrev = freePrev(off);
  bool alone = oldPrev == off;
  bool wasHead = off == freeListHead();
  // A piece that is alone in the list is its own tail and points back to itself, so its
  // replacement must do the same.
  setFreePrev(by, alone ? by : oldPrev);
  setFreeNext(by, next);
  if (wasHead)
    setHead(by);
  else
    setFreeNext(prev, by);
  if (next != 0)
    setFreePrev(next, by);
  else if (!alone)
    setFreePrev(freeListHead(), by);
}

void Direct::linkFree(int off, InsertWhere where)
{
  int head = freeListHead();
  if (head == 0) {
    setFreePrev(off, off);
    setFreeNext(off, 0);
    setHead(off);
    return;
  }
  // The head's back link leads straight to the tail, so either end is reached without a walk.
  int tail = freePrev(head);
  if (where == insertAtHead) {
    setFreeNext(off, head);
    setFreePrev(off, tail);
    setFreePrev(head, off);
    setHead(off);
  } else {
    setFreeNext(off, 0);
    setFreePrev(off, tail);
    setFreeNext(tail, off);
    setFreePrev(head, off);
  }
}

// Walks the free list for a piece that holds len bytes, cuts the entry from it and leaves the
// remainder in the same list place. allocProbe changes nothing and reports place and remainder;
// allocAtPlace must place the entry at reference where. Returns 0 when nothing fits. The caller
// still has to fill the entry and insert it in a chain.
DirEntryRef Direct::allocEntry(int len, int* offsetP, short* restLenP, AllocHow how,
                               unsigned short where)
{
  ASSERT(len % alignment() == 0 && alignment() >= dirfree::minLen);
  int prev = 0;
  for (int p = freeListHead(); p != 0; prev = p, p = freeNext(p)) {
    int f = freeLen(p);
    if (f < len)
      continue;
    if (how == allocProbe) {
      *offsetP = p;
      *restLenP = (short)(f - len);
      return (DirEntryRef)offsetToRef(p);
    }
    int gap = 0;
    if (how == allocAtPlace) {
      if (offsetToRef(p) > where || where >= offsetToRef(p + f))
        continue;
      // With alignment 16, a piece at 64 of 128 bytes, where = 6 and len = 32, the gap is 96 - 64
      // = 32 and need is 64. The rest, 64 bytes at 128, stays in the list, the entry goes to 96,
      // and bytes 64 to 95 are freed again below.
      gap = refToOffset(where) - p;
      // Pieces do not overlap, so no later piece could contain this place either.
      if (f < len + gap)
        return 0;
    }
    int need = len + gap;
    if (f == need) {
      unlinkFree(p, prev);
      *restLenP = 0;
    } else {
      writeFreePiece(p + need, f - need);
      replaceFree(p, prev, p + need);
      *restLenP = (short)(f - need);
    }
    if (gap > 0) {
      // Clears any stale free mark at the entry's place. Otherwise freeEntry would see a free
      // neighbour behind the gap and merge the new entry's space into it.
      at(refToOffset(where))[0] = 0;
      at(refToOffset(where))[1] = 0;
      setEntryLenByte(p, gap);
      unsigned short s;
      short t;
      freeEntry(p, gap, insertAtTail, &s, &t);
      p = refToOffset(where);
    }
    setEntryLenByte(p, len);
    *offsetP = p;
    return (DirEntryRef)offsetToRef(p);
  }
  return 0;
}

// Frees len bytes and joins them with free neighbours in the same sector. With alignment 16,
// freeing 32 bytes at 96 between free pieces at 64 and 128 of 32 bytes each gives start 4 and
// total 96. insertQueryOnly computes the same result without changing the block.
void Direct::freeEntry(int offset, int len, InsertWhere where, unsigned short* startP,
                       short* totalLenP)
{
  const int a = alignment();
  ASSERT(offset % a == 0 && len % a == 0 && len >= dirfree::minLen);
  bool query = where == insertQueryOnly;
  int start = offset, total = len;
  bool merged = false;
  if (offset > hdrSize() && offset % layoutP->sectorSize != 0) {
    // The last byte of each item, entry or free piece, holds its length, which is how the item
    // before is found.
    int prevLen = (*at(offset - 1) + 1) * a;
    int prevOff = offset - prevLen;
    ASSERT(prevOff >= hdrSize() && sameSector(prevOff, offset - 1));
    if (isFree(prevOff)) {
      start = prevOff;
      total = prevLen + len;
      merged = true;
    }
  }
  // When the piece before is free it simply grows: it is already in the list, and only its length
  // bytes change.
  if (!merged && !query) {
    writeFreePiece(start, total);
    linkFree(start, where);
  }
  if (!query)
    setFreeLen(start, total);
  int end = start + total;
  if (end < hashTabOffset() && end % layoutP->sectorSize != 0 && isFree(end)) {
    int nextLen = freeLen(end);
    if (!query) {
      // The head's back link names the tail, not a predecessor, so unlinkFree gets 0 for the head.
      int prev = end == freeListHead() ? 0 : freePrev(end);
      ASSERT(end == freeListHead() || prev != 0);
      unlinkFree(end, prev);
      setFreeLen(start, total + nextLen);
    }
    total += nextLen;
  }
  *startP = (unsigned short)offsetToRef(start);
  *totalLenP = (short)total;
}

void Direct::freeBlock(int from, int to)
{
  const int sector = layoutP->sectorSize;
  ASSERT(from % alignment() == 0 && to % alignment() == 0);
  while (from < to) {
    // Cuts the range at sector boundaries: with 512-byte sectors, 32 to 1280 becomes pieces at 32,
    // 512 and 1024.
    int end = std::min(to, (from / sector + 1) * sector);
    unsigned short s;
    short t;
    freeEntry(from, end - from, insertAtTail, &s, &t);
    from = end;
  }
}

// ---------------------------------------------------------------- check

Errno Direct::check() const
{
  Errno rc = checkHeader();
  if (rc != 0)
    return rc;
  int T = hashTabOffset();
  int nFree = 0, nEnt = 0;
  int off = hdrSize();
  // This walk establishes the item boundaries and the counts nFree and nEnt, against which the
  // free list and the chains are then checked.
  for (; off < T; off += itemLen(off)) {
    rc = isFree(off) ? DEFree::check(this, off) : DEGeneric::check(this, off);
    if (rc != 0)
      return rc;
    if (isFree(off))
      nFree++;
    else
      nEnt++;
  }
  // Item lengths must add up exactly to the hash table's start; a last item reaching into the
  // table is caught here.
  if (off != T)
    return 20;
  int prev = 0, count = 0, last = 0;
  for (int p = freeListHead(); p != 0; prev = p, p = freeNext(p)) {
    rc = DEFree::check(this, p);
    // Faults met through the list are offset by 1000, so 203 from the item walk and 1203 from the
    // list can be told apart.
    if (rc != 0)
      return 1000 + rc;
    if (prev != 0 && freePrev(p) != prev)
      return 10;
    last = p;
    // Also stops a list that loops, which would visit more pieces than the block has.
    if (++count > nFree)
      return 21;
  }
  if (last != 0 && freePrev(freeListHead()) != last)
    return 11;
  if (count != nFree)
    return 21;
  if (nEnt != nEntries())
    return 22;
  int chained = 0;
  for (int slot = 0; slot < nHashTabEntries(); slot++)
    for (int e = refToOffset(slotRef(slot)); e != 0; e = entryNext(e)) {
      // An entry in the wrong chain is a fault even if intact, because search looks only in the
      // slot its name hashes to.
      if (e < hdrSize() || e >= T || isFree(e) || slotOfEntry(e) != slot)
        return 31;
      if (++chained > nEnt)
        return 32;
    }
  // With no chain fault above, a smaller total means some entry is in no chain and cannot be found
  // by name.
  if (chained != nEntries())
    return 32;
  return 0;
}
