// Disk addresses: conversions, the slot groups of address arrays, the
// exported form and the checks against the file system's disks.
#include "diskaddr/DiskAddr.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/RandomInteger.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"

namespace {

// The special values, constant-initialised so that other files' static
// initialisers may copy them.
constexpr DiskAddr48 invalid48;
// Both special addresses here start with FF FF, so their disk field reads as 0xFFFF, and only the
// last four bytes tell them apart. These are stored values: changing a byte would make existing
// slots read as ordinary addresses.
constexpr DiskAddr48 broken48(0xFF, 0xFF, 0xBA, 0xD1, 0xBA, 0xD1);
constexpr DiskAddr48 ditto48(0xFF, 0xFF, 0xFF, 0xFE, 0xD1, 0xD0);
constexpr DiskAddr96 invalid96;
// The sector words are not a widened copy of broken48's (BAD1 BAD1 there), so specials must be
// translated by table and never by the bit arithmetic of convert96.
constexpr DiskAddr96 broken96(0xFFFFFFFF, 0xBAD0BAD1, 0xBAD2BAD3);
constexpr DiskAddr96 ditto96(0xFFFFFFFF, 0xFFFED1D0, 0xFFFED1D0);
constexpr RepDiskAddr nullRep;

constexpr int SECTOR_OFFSET = 2;   // of the 6-byte form
constexpr uint16_t DISKNUM_MASK = 0x0FFF;
constexpr int FLAG_SHIFT = 12;
// Bits of the 12-byte disk-number word.
constexpr int FLAG_SHIFT96 = 28;
constexpr uint32_t DISKNUM96_RESERVED = 0x00FFF000;   // bits 23-12, zero

// The 6-byte special that a 12-byte value with disk word all ones stands
// for; null for any other.
const DiskAddr48* special48Of(const DiskAddr96& a)
{
  // Comparison is on all 12 bytes. A disk word of all ones with any other sector words matches
  // nothing here and is refused by the conversions.
  if (a == invalid96)
    return &invalid48;
  if (a == broken96)
    return &broken48;
  if (a == ditto96)
    return &ditto48;
  return nullptr;
}

// The reverse lookup. It returns null for ordinary addresses, which the caller then widens field
// by field.
const DiskAddr96* special96Of(const DiskAddr48& a)
{
  if (a == invalid48)
    return &invalid96;
  if (a == broken48)
    return &broken96;
  if (a == ditto48)
    return &ditto96;
  return nullptr;
}

// Whether the 12-byte value fits a 6-byte address (specials included).
bool fits48(const DiskAddr96& a)
{
  if (a.getDiskNumWord() == 0xFFFFFFFF)
    return special48Of(a) != nullptr;
  // The flag bits 31-28 are not tested because the 6-byte form has room for all four. A sector of
  // 2^32 or more, or a bit set in 23-12, would be cut off.
  return a.getSectorHigh() == 0 && (a.getDiskNumWord() & DISKNUM96_RESERVED) == 0;
}

// Expects a value that passed fits48 or the equal assertions, because it drops the high sector
// word and the reserved bits unseen. Example: disk word 0x80000005 with sector 100 gives disk 5,
// flags 8, sector 100.
DiskAddr48 convert96(const DiskAddr96& a)
{
  if (const DiskAddr48* s = special48Of(a))
    return *s;
  uint32_t w = a.getDiskNumWord();
  return DiskAddr48(w & DISKNUM_MASK, a.getSectorLow(), w >> FLAG_SHIFT96);
}

// Used for the exported count alone. The addresses themselves are big-endian byte strings and need
// no swapping.
uint16_t toWriterOrder(uint16_t v, int swap) { return swapIf(v, swap != 0); }

}  // namespace

const DiskAddr48* DiskAddr48::invalidDiskAddrP = &invalid48;
const DiskAddr48* DiskAddr48::brokenDiskAddrP = &broken48;
const DiskAddr48* DiskAddr48::dittoDiskAddrP = &ditto48;
const DiskAddr96* DiskAddr96::invalidDiskAddrP = &invalid96;
const DiskAddr96* DiskAddr96::brokenDiskAddrP = &broken96;
const DiskAddr96* DiskAddr96::dittoDiskAddrP = &ditto96;
const RepDiskAddr* RepDiskAddr::nullRepDA = &nullRep;

// --- DiskAddr48 ---

DiskAddr48::DiskAddr48(int diskNum, uint32_t sector, unsigned flags)
{
  // Both parts are masked, so a disk number above 4095 loses its high bits. Example: disk 5,
  // sector 100, flags 8 is stored as 80 05 00 00 00 64.
  putBE16(bytes, (uint16_t)((flags & 0xF) << FLAG_SHIFT | (diskNum & DISKNUM_MASK)));
  putBE32(bytes + SECTOR_OFFSET, sector);
}

int DiskAddr48::getDiskNum() const
{
  uint16_t f = getDiskField();
  // The whole field must be all ones. Disk 4095 with fewer than four flags set still counts as an
  // ordinary disk number.
  return f == DA_SPECIAL_FIELD ? -1 : f & DISKNUM_MASK;
}

uint32_t DiskAddr48::getSector() const { return getBE32(bytes + SECTOR_OFFSET); }
void DiskAddr48::setSector(uint32_t sector) { putBE32(bytes + SECTOR_OFFSET, sector); }

void DiskAddr48::setFlags(unsigned flags)
{
  // Keeps the disk number and replaces all four flags. On a special value, any flags but 0xF break
  // the 0xFFFF marker, and the result reads as disk 4095.
  putBE16(bytes, (uint16_t)((flags & 0xF) << FLAG_SHIFT | (getDiskField() & DISKNUM_MASK)));
}

bool DiskAddr48::operator==(const DiskAddr48& o) const
{
  return std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

bool DiskAddr48::sameBlock(const DiskAddr48& o) const
{
  // All special values give disk number -1, so among them the sector decides; invalid, broken and
  // ditto have different sectors and stay distinct.
  return getDiskNum() == o.getDiskNum() && getSector() == o.getSector();
}

DiskAddr48& DiskAddr48::operator=(const DiskAddr96& rhs)
{
  // Specials have to be handled before the checks below: their sector high word is not zero and
  // would fail the first assertion.
  if (rhs.getDiskNumWord() == 0xFFFFFFFF) {
    const DiskAddr48* special = special48Of(rhs);
    ASSERT_TEXT(special != nullptr, "invalid disk address");
    *this = *special;
    return *this;
  }
  ASSERT_TEXT(rhs.getSectorHigh() == 0, "rhs.sectorHigh == 0");
  ASSERT_TEXT((rhs.getDiskNumWord() & DISKNUM96_RESERVED) == 0,
              "(rhs.diskNum & 0x00FFF000) == 0");
  *this = convert96(rhs);
  return *this;
}

Errno DiskAddr48::from96(const DiskAddr96& rhs)
{
  // Tests before assigning, so a refused value leaves this address as it was.
  if (!fits48(rhs))
    return E_INVAL;
  *this = convert96(rhs);
  return E_OK;
}

// --- DiskAddr96 ---

uint32_t DiskAddr96::getDiskNumWord() const { return getBE32(bytes); }
uint32_t DiskAddr96::getSectorHigh() const { return getBE32(bytes + 4); }
uint32_t DiskAddr96::getSectorLow() const { return getBE32(bytes + 8); }

void DiskAddr96::set(uint32_t diskNumWord, uint32_t sectorHigh, uint32_t sectorLow)
{
  putBE32(bytes, diskNumWord);
  putBE32(bytes + 4, sectorHigh);
  putBE32(bytes + 8, sectorLow);
}

bool DiskAddr96::operator==(const DiskAddr96& o) const
{
  return std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

DiskAddr96& DiskAddr96::operator=(const DiskAddr48& rhs)
{
  // Without this step the invalid address would widen to disk word 0xF0000FFF instead of all ones,
  // and would no longer be recognised as invalid.
  if (const DiskAddr96* s = special96Of(rhs)) {
    *this = *s;
    return *this;
  }
  uint16_t f = rhs.getDiskField();
  set((uint32_t)(f >> FLAG_SHIFT) << FLAG_SHIFT96 | (f & DISKNUM_MASK), 0, rhs.getSector());
  return *this;
}

// --- DiskAddrContainer ---

void DiskAddrContainer::setStart(void* p, int size)
{
  ASSERT_TEXT(size == 6 || size == 12, "diskAddrSize == 6 || diskAddrSize == 12");
  ASSERT_TEXT(p != nullptr, "startP != __null");
  startP = static_cast<uint8_t*>(p);
  diskAddrSize = size;
}

void DiskAddrContainer::init(Inode* inodeP, int size)
{
  // Null has to be caught here. Once the array offset is added the pointer is no longer null, and
  // the check in setStart would pass.
  ASSERT_TEXT(inodeP != nullptr, "startP != __null");
  setStart(reinterpret_cast<uint8_t*>(inodeP) + INODE_DISKADDR_OFFSET, size);
}

void DiskAddrContainer::init(IndirectBlock* indP, int size)
{
  ASSERT_TEXT(indP != nullptr, "startP != __null");
  setStart(reinterpret_cast<uint8_t*>(indP) + INDBLOCK_DISKADDR_OFFSET, size);
}

void DiskAddrContainer::init(void* p, int size, int max)
{
  setStart(p, size);
  maxIndex = max;
}

void DiskAddrContainer::init(Inode* inodeP, const StripeGroupDesc* descP)
{
  init(inodeP, descP->diskAddrSize);
  // maxIndex is the last usable slot, not the count: 10 addresses give 9.
  maxIndex = descP->diskAddrsPerInode - 1;
}

void DiskAddrContainer::init(IndirectBlock* indP, const StripeGroupDesc* descP)
{
  init(indP, descP->diskAddrSize);
  maxIndex = descP->diskAddrsPerIndBlock - 1;
}

void DiskAddrContainer::seek(int offset)
{
  ASSERT(offset <= maxIndex);
  // The end of the array stays where it was, so maxIndex shrinks as the start moves. With maxIndex
  // 9, seek(4) makes old slot 4 the new slot 0 and leaves maxIndex 5. The cast widens the product
  // before it is added.
  startP += (long)offset * diskAddrSize;
  maxIndex -= offset;
}

// A 12-byte slot reads as its 6-byte address; one that no 6-byte address can
// hold reads as broken: the block it names cannot be reached.
DiskAddr48 DiskAddrContainer::operator[](int i) const
{
  const uint8_t* p = startP + (long)i * diskAddrSize;
  DiskAddr48 da;
  if (diskAddrSize == DISKADDR48_SIZE) {
    std::memcpy(da.bytes, p, DISKADDR48_SIZE);
  } else {
    DiskAddr96 wide;
    std::memcpy(wide.bytes, p, DISKADDR96_SIZE);
    // from96 is used rather than the assignment because slot contents come from disk, and a bad
    // one must not stop the program with an assertion.
    if (da.from96(wide) != E_OK)
      da = *DiskAddr48::brokenDiskAddrP;
  }
  return da;
}

void DiskAddrContainer::setDA(int i, const DiskAddr48& da)
{
  uint8_t* p = startP + (long)i * diskAddrSize;
  if (diskAddrSize == DISKADDR48_SIZE) {
    std::memcpy(p, da.bytes, DISKADDR48_SIZE);
  } else {
    DiskAddr96 wide;
    // This assignment is the converting one, which also maps the specials to their 12-byte forms.
    wide = da;
    std::memcpy(p, wide.bytes, DISKADDR96_SIZE);
  }
}

void DiskAddrContainer::copyInArray(const DiskAddrContainer& source, int count)
{
  // The default maxIndex is one below the largest int so that adding 1 here cannot overflow.
  ASSERT(count >= 0 && count <= maxIndex + 1);
  if (source.diskAddrSize == diskAddrSize) {
    // With equal slot sizes the bytes are copied unchanged, and the two ranges may overlap.
    std::memmove(startP, source.startP, (size_t)count * diskAddrSize);
    return;
  }
  // With different sizes each slot passes through the 6-byte form, so a 12-byte slot that does not
  // fit arrives as broken. The ranges must not overlap here, since a written slot could cover
  // source slots not yet read.
  for (int i = 0; i < count; i++)
    setDA(i, source[i]);
}

void DiskAddrContainer::copyInArray(const void* source, int count, StripeGroup*)
{
  ASSERT(count >= 0 && count <= maxIndex + 1);
  ASSERT(source != nullptr);
  // The source carries no slot size, so it must already be laid out with this view's size; nothing
  // is converted.
  std::memmove(startP, source, (size_t)count * diskAddrSize);
}

// --- RepDiskAddr ---

bool RepDiskAddr::isDITTO() const
{
  // A ditto address is held as one valid copy, so isOK() is true for it as well. Code that needs
  // real blocks should ask isALLOC().
  return !brokenFlag && nValidDiskAddrs == 1 && diskAddr[0] == ditto48;
}

void RepDiskAddr::setBroken()
{
  brokenFlag = 1;
  nValidDiskAddrs = 0;
  diskAddr[0] = broken48;
}

DiskAddr48 RepDiskAddr::extract(int i) const
{
  if (brokenFlag) {
    // The count is 0 for a broken address, so the index is checked against the capacity instead,
    // and either copy reads as broken.
    ASSERT(i>=0 && i<2);
    return broken48;
  }
  ASSERT(i>=0 && i<nValidDiskAddrs);
  return diskAddr[i];
}

bool RepDiskAddr::compAddr(const RepDiskAddr& o) const
{
  if (brokenFlag != o.brokenFlag || nValidDiskAddrs != o.nValidDiskAddrs)
    return false;
  // Copies are compared by position: the same two blocks in the other order are not equal. Entries
  // beyond the count are ignored, as they may hold old values.
  for (int i = 0; i < nValidDiskAddrs; i++)
    if (!diskAddr[i].sameBlock(o.diskAddr[i]))
      return false;
  return true;
}

bool RepDiskAddr::operator==(const RepDiskAddr& o) const
{
  if (brokenFlag != o.brokenFlag || nValidDiskAddrs != o.nValidDiskAddrs)
    return false;
  for (int i = 0; i < nValidDiskAddrs; i++)
    if (diskAddr[i] != o.diskAddr[i])
      return false;
  return true;
}

void RepDiskAddr::append(const DiskAddr48& newDA)
{
  // Invalid and broken are expressed by the count and the flag, never as a counted copy. Ditto is
  // accepted.
  ASSERT_TEXT(newDA != invalid48, "newDA != (*DiskAddr::invalidDiskAddrP)");
  ASSERT_TEXT(newDA != broken48, "newDA != (*DiskAddr::brokenDiskAddrP)");
  ASSERT(nValidDiskAddrs < 2);
  diskAddr[nValidDiskAddrs++] = newDA;
}

void RepDiskAddr::replace(int i, const DiskAddr48& newDA)
{
  ASSERT(i >= 0 && i < nValidDiskAddrs);
  ASSERT_TEXT(newDA != invalid48, "newDA != (*DiskAddr::invalidDiskAddrP)");
  ASSERT_TEXT(newDA != broken48, "newDA != (*DiskAddr::brokenDiskAddrP)");
  diskAddr[i] = newDA;
}

void RepDiskAddr::remove(int i)
{
  ASSERT(i >= 0 && i < nValidDiskAddrs);
  // Closes the gap so that valid copies stay at the front. Removing copy 0 of two moves copy 1 to
  // index 0; removing the sole copy leaves a null address.
  for (int j = i + 1; j < nValidDiskAddrs; j++)
    diskAddr[j - 1] = diskAddr[j];
  nValidDiskAddrs--;
}

void RepDiskAddr::getFromArray(const DiskAddr48* array, int index, int nDiskAddrs, int)
{
  DiskAddrContainer c;
  // The cast only satisfies the view's interface, as the array is just read. Slots are taken as 6
  // bytes, and the bound is left open because the array's length is not known.
  c.init(const_cast<DiskAddr48*>(array), DISKADDR48_SIZE, 0x7FFFFFFE);
  getFromArray(&c, index, nDiskAddrs);
}

void RepDiskAddr::getFromArray(const DiskAddrContainer* c, int index, int nDiskAddrs)
{
  ASSERT(nDiskAddrs <= 2);
  bool sawBroken = false, sawDitto = false;
  brokenFlag = 0;
  nValidDiskAddrs = 0;
  // Each block owns nDiskAddrs neighbouring slots: with 2 per block, block 3 reads slots 6 and 7.
  // Valid copies are packed, so a group of invalid and A gives count 1 with A at index 0.
  for (int s = index * nDiskAddrs; s < (index + 1) * nDiskAddrs; s++) {
    DiskAddr48 da = (*c)[s];
    if (da == broken48)
      sawBroken = true;
    else if (da == ditto48)
      sawDitto = true;
    else if (da != invalid48)
      diskAddr[nValidDiskAddrs++] = da;
  }
  // One readable copy is enough. Broken or ditto slots beside it are dropped, and storing the
  // address back later overwrites them. With no valid copy, broken takes precedence over ditto.
  if (nValidDiskAddrs > 0)
    return;
  if (sawBroken) {
    setBroken();
  } else if (sawDitto) {
    nValidDiskAddrs = 1;
    diskAddr[0] = ditto48;
  } else {
    diskAddr[0] = invalid48;
  }
}

bool RepDiskAddr::putIntoArray(DiskAddr48* array, int index, int nDiskAddrs, int) const
{
  DiskAddrContainer c;
  c.init(array, DISKADDR48_SIZE, 0x7FFFFFFE);
  return putIntoArray(&c, index, nDiskAddrs);
}

bool RepDiskAddr::putIntoArray(DiskAddrContainer* c, int index, int nDiskAddrs) const
{
  ASSERT(nDiskAddrs <= 2);
  // Storing fewer slots than there are copies would silently lose a replica.
  ASSERT(nValidDiskAddrs <= nDiskAddrs);
  bool changed = false;
  for (int i = 0; i < nDiskAddrs; i++) {
    // A broken address is written as one broken slot followed by invalid ones. Slots past the
    // count are set to invalid so that an old copy does not come back on the next read.
    const DiskAddr48& want = brokenFlag ? (i == 0 ? broken48 : invalid48)
                                        : (i < nValidDiskAddrs ? diskAddr[i] : invalid48);
    int slot = index * nDiskAddrs + i;
    // Only slots that differ are written, which keeps the result false when the group already
    // holds this address.
    if ((*c)[slot] != want) {
      c->setDA(slot, want);
      changed = true;
    }
  }
  return changed;
}

int RepDiskAddr::exportSize(int count, int diskAddrSize)
{
  return count * diskAddrSize + EXPORT_COUNT_SIZE;
}

int RepDiskAddr::exportDA(char* p, int len, int diskAddrSize) const
{
  ASSERT(diskAddrSize == DISKADDR48_SIZE || diskAddrSize == DISKADDR96_SIZE);
  // A broken address has count 0 and so needs just the 2 count bytes. Two 12-byte copies need 2 +
  // 24 = 26.
  int need = exportSize(nValidDiskAddrs, diskAddrSize);
  if (len < need)
    return 0;
  uint16_t count = brokenFlag ? EXPORT_BROKEN_COUNT : nValidDiskAddrs;
  std::memcpy(p, &count, EXPORT_COUNT_SIZE);
  if (brokenFlag)
    return EXPORT_COUNT_SIZE;
  DiskAddrContainer c;
  c.init(p + EXPORT_COUNT_SIZE, diskAddrSize, nValidDiskAddrs);
  for (int i = 0; i < nValidDiskAddrs; i++)
    c.setDA(i, diskAddr[i]);
  return need;
}

Errno RepDiskAddr::importDA(const char* p, int len, int diskAddrSize, int swap)
{
  ASSERT(diskAddrSize == DISKADDR48_SIZE || diskAddrSize == DISKADDR96_SIZE);
  if (len < EXPORT_COUNT_SIZE)
    return E_INVAL;
  uint16_t count;
  std::memcpy(&count, p, EXPORT_COUNT_SIZE);
  // The marker 0xFFFF is the same in both byte orders, but a count of 1 would read as 256 without
  // the swap.
  count = toWriterOrder(count, swap);
  if (count == EXPORT_BROKEN_COUNT) {
    setBroken();
    return E_OK;
  }
  // The count is bounded before it is used for the size and the loop, since it comes from outside
  // and got has room for two copies.
  if (count > MAX_DISKADDR_REPLICAS || exportSize(count, diskAddrSize) > len)
    return E_INVAL;
  // Decoding goes into a local first, so a bad copy returns an error with this address unchanged.
  RepDiskAddr got;
  const uint8_t* slots = reinterpret_cast<const uint8_t*>(p) + EXPORT_COUNT_SIZE;
  for (int i = 0; i < count; i++) {
    const uint8_t* s = slots + i * diskAddrSize;
    if (diskAddrSize == DISKADDR48_SIZE) {
      std::memcpy(got.diskAddr[i].bytes, s, DISKADDR48_SIZE);
    } else {
      DiskAddr96 wide;
      std::memcpy(wide.bytes, s, DISKADDR96_SIZE);
      if (got.diskAddr[i].from96(wide) != E_OK)
        return E_INVAL;
    }
  }
  got.nValidDiskAddrs = (uint8_t)count;
  *this = got;
  return E_OK;
}

Errno RepDiskAddr::importDA(void* reader, unsigned* errP, ReadFn readFn, int* bytesP, int,
                            int swap)
{
  uint16_t count;
  *bytesP = 0;
  Errno rc = readFn(reader, errP, EXPORT_COUNT_SIZE, &count);
  // The reader may report an error through *errP while returning E_OK, and that result is passed
  // on, so callers must check both.
  if (rc != E_OK || *errP)
    return rc;
  count = toWriterOrder(count, swap);
  if (count == EXPORT_BROKEN_COUNT) {
    setBroken();
    *bytesP = EXPORT_COUNT_SIZE;
    return E_OK;
  }
  if (count > MAX_DISKADDR_REPLICAS) {
    setBroken();
    return E_VALIDATE;
  }
  // Unlike the buffer form, this fills the object directly. After a read error the count may cover
  // copies that were never read, so the address must not be used then; *bytesP is still 0.
  brokenFlag = 0;
  nValidDiskAddrs = (uint8_t)count;
  for (int i = 0; i < count; i++) {
    rc = readFn(reader, errP, DISKADDR48_SIZE, diskAddr[i].bytes);
    if (rc != E_OK || *errP)
      return rc;
  }
  *bytesP = EXPORT_COUNT_SIZE + DISKADDR48_SIZE * count;
  return E_OK;
}

void RepDiskAddr::incSectorAddress(int delta)
{
  for (int i = 0; i < nValidDiskAddrs; i++)
    diskAddr[i].setSector(diskAddr[i].getSector() + (uint32_t)delta);
}

// Adds three 16-bit words per copy in this node's byte order, so nodes of different byte order get
// different values. The order of the copies does not matter, flag bits do count, and null and
// broken both give 0.
int RepDiskAddr::sum() const
{
  uint32_t s = 0;
  for (int i = 0; i < nValidDiskAddrs; i++) {
    int16_t w0, w1;
    uint16_t w2;
    std::memcpy(&w0, diskAddr[i].bytes, 2);
    std::memcpy(&w1, diskAddr[i].bytes + 2, 2);
    std::memcpy(&w2, diskAddr[i].bytes + 4, 2);
    s += (uint32_t)(int32_t)w0 + (uint32_t)(int32_t)w1 + w2;
  }
  return (int)s;
}

bool RepDiskAddr::chkBroken(const StripeGroup* sgP, DiskItemStateFn itemState) const
{
  if (brokenFlag)
    return true;
  // A null address has no copies to lose; without this test the loop would be skipped and it would
  // count as broken.
  if (nValidDiskAddrs == 0)
    return false;
  for (int i = 0; i < nValidDiskAddrs; i++) {
    int status, failureGroup;
    int disk = diskAddr[i].getDiskNum();
    // Disk numbers start at 1 and items at 0. Ditto gives disk number -1 and ends here, as does a
    // disk without an item: neither is treated as broken.
    if (disk < 1 || !itemState(sgP, disk - 1, &status, &failureGroup))
      return false;
    // Blocks on disks whose references are being removed count as lost.
    if (status != DiskBeingDeletedP && status != DiskReferencesBeingRemoved)
      return false;
  }
  return true;
}

#ifndef KARV_KERNEL
// The module reads no disk addresses; its build has no daemon mutexes.
int RepDiskAddr::getDiskAddrForRead() const
{
  // 0 is also returned when there are no copies, so the caller must check that the address is
  // valid before using the index.
  if (nValidDiskAddrs <= 1)
    return 0;
  return (int)(RandomInteger::lockedRandom() % nValidDiskAddrs);
}
#endif

// --- fsDiskAddr ---

int fsDiskAddr::exportDA(char* p, int len, int diskAddrSize) const
{
  // Room for the trailing count is set aside first. The base form writes at least 2 bytes on
  // success, so 0 can only mean it did not fit. One 6-byte copy takes 2 + 6 + 2 = 10 bytes.
  int n = RepDiskAddr::exportDA(p, len - EXPORT_COUNT_SIZE, diskAddrSize);
  if (n == 0)
    return 0;
  uint16_t sub = nSubblocks;
  std::memcpy(p + n, &sub, EXPORT_COUNT_SIZE);
  return n + EXPORT_COUNT_SIZE;
}

namespace {

// The failure group of a copy; a disk without item is a group of its own.
int failureGroupOf(const StripeGroup* sgP, DiskItemStateFn itemState, const DiskAddr48& da)
{
  int status, failureGroup;
  int disk = da.getDiskNum();
  if (disk < 1 || !itemState(sgP, disk - 1, &status, &failureGroup))
    return -1;
  return failureGroup;
}

bool sameFailureGroup(const StripeGroup* sgP, DiskItemStateFn itemState, const DiskAddr48& a,
                      const DiskAddr48& b)
{
  int fa = failureGroupOf(sgP, itemState, a);
  int fb = failureGroupOf(sgP, itemState, b);
  // When either group is unknown, the disk numbers decide. Two unknown disks are therefore not
  // taken as one group, while two copies on the same disk still are.
  if (fa == -1 || fb == -1)
    return a.getDiskNum() == b.getDiskNum();
  return fa == fb;
}

}  // namespace

void fsDiskAddr::extractDupReplicasInFGs(StripeGroup* sgP, fsDiskAddr& first, fsDiskAddr& second,
                                         DiskItemStateFn itemState) const
{
  // Earlier copies win: each one placed in first counts for those after it. Groups 1 and 1 give
  // one copy in each output; groups 1 and 2 put both in first. append asserts at two copies, so
  // the outputs should start empty. Their subblock counts are not set here.
  for (int i = 0; i < nValidDiskAddrs; i++) {
    bool dup = false;
    for (int j = 0; j < first.nValidDiskAddrs && !dup; j++)
      dup = sameFailureGroup(sgP, itemState, diskAddr[i], first.diskAddr[j]);
    (dup ? second : first).append(diskAddr[i]);
  }
}

const char* llAddrClassName(const RepDiskAddr& a)
{
  if (a.isBroken())
    return "isBroken";
  if (a.isNULL())
    return "isNULL";
  // Has to come before the isOK() test, which is also true for a ditto address.
  if (a.isDITTO())
    return "isDITTO";
  return a.isOK() ? "isOk" : "isUnknown";
}
