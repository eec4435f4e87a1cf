// Problem records of the checker: error-kind sets and their texts, the
// merge of two records of one inode, and the hash list with its counters,
// dump and wire form.
#include "pfsck/InodeProblem.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/MutexNames.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "pfsck/FsckWire.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

// Maps error kinds to bits of one 32-bit word and keeps one record per inode and snapshot in a
// fixed array with hash chains threaded through it. Callers obtain a record from the list and fill
// in its errors, blocks and flags; the counters later walk the array in order of insertion. Export
// writes the array as 40-byte records, and import merges such records into another list, combining
// those whose key is already there. The list's mutex covers the array, the chains and the cached
// index, and the private find and add expect it to be held.
struct KindInfo {
  const char* name;
  int bit;
};
// Indexed by kind; the fatal kinds sit at bits 23 to 27.
const KindInfo kinds[FsckNErrorTypes] = {
    {"AddrUnavail", 0},      {"AddrBroken", 1},      {"AddrDeleted", 2},
    {"AddrDuplicate", 3},    {"AddrCorrupt", 4},     {"RepAddrBroken", 5},
    {"RepAddrCorrup", 6},    {"CmpMismatch", 7},     {"CmpNomatch", 8},
    {"CksumOverride", 9},    {"FullBlocksBad", 10},  {"SizeBad", 11},
    {"SubblocksBad", 12},    {"RepStatusBad", 13},   {"ReservedBad", 14},
    {"DirBlockBad", 15},     {"DirEntryBad", 16},    {"DotDotBad", 17},
    {"DirEntryMaxLinks", 18}, {"DirLinkCountBad", 19}, {"CksumBad", 23},
    {"LevelBad", 24},        {"IndblockBad", 25},    {"RepCountBad", 20},
    {"SpecialBad", 21},      {"RepCorrupt", 22},     {"CorruptDir", 26},
    {"InodeUnavail", 27},
};

}  // namespace

// A kind's number and its bit can differ: CksumBad is kind 20 but bit 23, and RepCountBad is kind
// 23 but bit 20. isFatal compares the whole word with 0x7FFFFF, so moving a kind to bit 23 or
// above in the table makes it fatal.
int FsckError::bitOf(FsckErrorType t)
{
  ASSERT(t >= 0 && t < FsckNErrorTypes);
  return kinds[t].bit;
}

const char* FsckError::nameOf(FsckErrorType t)
{
  ASSERT(t >= 0 && t < FsckNErrorTypes);
  return kinds[t].name;
}

void FsckError::set(FsckErrorType t) { word |= 1u << bitOf(t); }

int FsckError::get(FsckErrorType t) const { return (word >> bitOf(t)) & 1; }

// Mirrors the word, bit i moving to bit 31 - i, so 1 << 23 becomes 1 << 8. A second call restores
// the first value.
void FsckError::swap()
{
  uint32_t r = 0;
  for (int i = 0; i < 32; i++)
    r |= ((word >> i) & 1u) << (31 - i);
  word = r;
}

// Returns 75 when eight digits and the terminator do not fit, yet still leaves the leading digits
// that do: with size 5 the word 1 gives "0000". A size of zero or less leaves buf untouched.
Errno FsckError::errorToHexString(char* buf, int size) const
{
  if (size <= 0)
    return 75;
  std::memset(buf, 0, size_t(size));
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  std::snprintf(buf, size_t(size), "%s", text);
  return size >= 9 ? E_OK : 75;
}

void FsckError::errorToString(char* buf, int size) const
{
  if (size <= 0)
    return;
  std::memset(buf, 0, size_t(size));
  // Four bytes are held back for "..." and the terminator, so the mark fits whatever names precede
  // it.
  int budget = size - 4;
  if (budget < 1)
    return;
  bool cut = false;
  size_t len = 0;
  for (int t = 0; t < FsckNErrorTypes; t++) {
    if (!get(FsckErrorType(t)))
      continue;
    // The charge is one more than the space and name written. With size 20 the budget is 16:
    // AddrUnavail costs 13 and leaves 3, so AddrBroken at 12 is cut. The loop goes on after a cut,
    // and a shorter later name may still appear.
    int charge = int(std::strlen(kinds[t].name)) + 2;
    if (charge >= budget) {
      cut = true;
      continue;
    }
    budget -= charge;
    len += size_t(std::snprintf(buf + len, size_t(size) - len, " %s", kinds[t].name));
  }
  if (cut)
    std::snprintf(buf + len, size_t(size) - len, "...");
}

void InodeProblem::init(int n, int snap, short st)
{
  iNum = n;
  snapId = uint32_t(snap);
  status = st;
  errors.word = 0;
  blocks = 0;
  flags = 0;
}

// Leaves next alone, because import calls this on a record that add has already linked into its
// bucket.
void InodeProblem::init(const InodeProblem* other)
{
  // If both were the same record, clearing errors.word below would lose the set before it is added
  // back.
  ASSERT(other != this);
  iNum = other->iNum;
  snapId = other->snapId;
  status = other->status;
  blocks = other->blocks;
  flags = other->flags;
  errors.word = 0;
  errors.addError(&other->errors);
}

// Blocks becomes the larger of the two counts, not their sum, and a zero status does not replace a
// recorded one, so merging the same record twice changes nothing further.
void InodeProblem::combine(const InodeProblem* other)
{
  ASSERT(other->iNum == iNum && other->snapId == snapId);
  if (other->blocks > blocks)
    blocks = other->blocks;
  flags |= other->flags;
  if (other->status != 0)
    status = other->status;
  errors.addError(&other->errors);
}

void InodeProblem::encode(uint8_t* u) const
{
  char* p = reinterpret_cast<char*>(u);
  // Clears bytes 18 and 19, the gap behind the 16-bit status, so that no old buffer content is
  // sent.
  std::memset(p, 0, InodeProblemWireLen);
  putAt(p, 0, errors.word);
  putAt(p, 4, fixes.word);
  putAt(p, 8, blocks);
  putAt(p, 16, status);
  putAt(p, 20, flags);
  putAt(p, 24, iNum);
  putAt(p, 32, snapId);
  putAt(p, 36, reserved);
}

void InodeProblem::decode(const uint8_t* u, bool swap)
{
  const char* p = reinterpret_cast<const char*>(u);
  errors.word = getAt<uint32_t>(p, 0, false);
  fixes.word = getAt<uint32_t>(p, 4, false);
  if (swap) {
    errors.swap();
    fixes.swap();
  }
  blocks = getAt<int64_t>(p, 8, swap);
  status = getAt<int16_t>(p, 16, swap);
  flags = getAt<uint32_t>(p, 20, swap);
  iNum = getAt<int64_t>(p, 24, swap);
  snapId = getAt<uint32_t>(p, 32, swap);
  reserved = getAt<uint32_t>(p, 36, false);
  next = nullptr;
}

InodeProblemList::InodeProblemList(int cap, Errno* errP)
    : mutex(mtxFsckInodeProblemListMutex), capacity(cap)
{
  entries = new (std::nothrow) InodeProblem[size_t(cap) + 1];
  if (entries == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  // Most fields of the new records are indeterminate until this clears them.
  reinit();
  *errP = E_OK;
}

InodeProblemList::~InodeProblemList() { delete[] entries; }

// Unsigned arithmetic lets large or negative keys wrap. Inode 11 falls in bucket 11 for snapshot 0
// and in bucket 103 for snapshot 2, as (11 + 131072) % 148 is 103.
unsigned InodeProblemList::bucketOf(int iNum, int snapId)
{
  return (uint32_t(iNum) + (uint32_t(snapId) << 16)) % NBuckets;
}

// Entries and buckets must be cleared together, or the chains would lead to blank records. It
// takes no lock itself.
void InodeProblemList::reinit()
{
  overflow = 0;
  lastIndex = -1;
  count = 0;
  if (entries != nullptr)
    std::memset(static_cast<void*>(entries), 0, sizeof(InodeProblem) * (size_t(capacity) + 1));
  std::memset(buckets, 0, sizeof buckets);
}

// Tries the record found last before walking the chain. A hit in the chain moves lastIndex, so
// even a lookup writes shared state and needs the mutex.
InodeProblem* InodeProblemList::find(int iNum, int snapId)
{
  if (lastIndex >= 0 && lastIndex < count && entries[lastIndex].iNum == iNum &&
      entries[lastIndex].snapId == uint32_t(snapId))
    return &entries[lastIndex];
  for (InodeProblem* p = buckets[bucketOf(iNum, snapId)]; p != nullptr; p = p->next)
    if (p->iNum == iNum && p->snapId == uint32_t(snapId)) {
      lastIndex = int(p - entries);
      return p;
    }
  return nullptr;
}

InodeProblem* InodeProblemList::add(int iNum, int snapId)
{
  ASSERT(find(iNum, snapId) == nullptr);
  if (count >= capacity) {
    // Stays set until reinit, so the loss of a record can still be seen at the end of a run.
    overflow = 1;
    return nullptr;
  }
  // Only the key and the link are set here; the other fields are zero because reinit cleared the
  // whole array.
  InodeProblem* p = &entries[count++];
  p->iNum = iNum;
  p->snapId = uint32_t(snapId);
  unsigned b = bucketOf(iNum, snapId);
  p->next = buckets[b];
  buckets[b] = p;
  return p;
}

// A lock of zero is for callers that already hold the mutex. The pointer stays usable after the
// release because the array is never reallocated, though reinit blanks the record.
InodeProblem* InodeProblemList::newProblem(int iNum, int snapId, unsigned lock)
{
  if (lock)
    mutex.acquire();
  InodeProblem* p = add(iNum, snapId);
  if (lock)
    mutex.release();
  return p;
}

InodeProblem* InodeProblemList::findProblem(int iNum, int snapId, unsigned lock)
{
  if (count == 0)
    return nullptr;
  if (lock)
    mutex.acquire();
  InodeProblem* p = find(iNum, snapId);
  if (lock)
    mutex.release();
  return p;
}

InodeProblem* InodeProblemList::findOrAddProblem(int iNum, int snapId)
{
  mutex.acquire();
  InodeProblem* p = find(iNum, snapId);
  if (p == nullptr && (p = add(iNum, snapId)) != nullptr)
    p->init(iNum, snapId, 0);
  mutex.release();
  return p;
}

InodeProblem* InodeProblemList::getByIndex(int i)
{
  if (i < 0 || i >= count)
    return nullptr;
  // Primes the shortcut in find, so a lookup of this record's key right afterwards skips the
  // chain.
  lastIndex = i;
  return &entries[i];
}

template <typename Pred>
int InodeProblemList::countIf(Pred pred)
{
  mutex.acquire();
  int n = 0;
  for (int i = 0; i < count; i++)
    n += pred(entries[i]) ? 1 : 0;
  mutex.release();
  return n;
}

int InodeProblemList::getNumFatal()
{
  return countIf([](const InodeProblem& p) { return p.errors.isFatal(); });
}

int64_t InodeProblemList::getBlocksDeletable()
{
  mutex.acquire();
  int64_t sum = 0;
  for (int i = 0; i < count; i++)
    if (entries[i].errors.isFatal())
      sum += entries[i].blocks;
  mutex.release();
  return sum;
}

int InodeProblemList::getNumFatalToKeep()
{
  return countIf([](const InodeProblem& p) {
    return p.errors.isFatal() && (p.flags & InodeProblem::keep) != 0;
  });
}

int InodeProblemList::getNumNonFatal()
{
  return countIf([](const InodeProblem& p) { return !p.errors.isFatal() && p.errors.isError(); });
}

int InodeProblemList::getNumRepairable()
{
  // The whole word is compared, so RepAddrBroken alone (0x20) is left out while RepAddrBroken with
  // SizeBad (0x820) is counted.
  const uint32_t onlyRepAddrBroken = 1u << FsckError::bitOf(RepAddrBroken);
  return countIf([onlyRepAddrBroken](const InodeProblem& p) {
    return !p.errors.isFatal() && p.errors.isError() && p.errors.word != onlyRepAddrBroken;
  });
}

int InodeProblemList::getNumNonFatalFixes()
{
  return countIf([](const InodeProblem& p) {
    return !p.errors.isFatal() && p.errors.isError() && p.fixes.word != 0;
  });
}

void InodeProblemList::dump(int fd, unsigned withNames)
{
  if (count == 0)
    return;
  dcprintf(fd, "\nInodeProblemList: %d entries\n", count);
  dcprintf(fd, "iNum       snapId     status keep delete noScan new error\n"
               "---------- ---------- ------ ---- ------ ------ --- ------------------\n");
  for (int i = 0; i < count; i++) {
    const InodeProblem& p = entries[i];
    char hex[9];
    Errno e = p.errors.errorToHexString(hex, sizeof hex);
    ASSERT(e == E_OK);
    // Each name written by errorToString brings its own leading space, so the row format has no
    // separator before it.
    char names[256] = "";
    if (withNames)
      p.errors.errorToString(names, sizeof names);
    dcprintf(fd, "%10d %10d %6d %4d %6d %6d %3d 0x%s%s\n", int(p.iNum), int(p.snapId), p.status,
             (p.flags & InodeProblem::keep) != 0, (p.flags & InodeProblem::del) != 0 ? 1 : 0,
             (p.flags & InodeProblem::noScan) != 0 ? 1 : 0,
             (p.flags & InodeProblem::isNew) != 0 ? 1 : 0, hex, names);
  }
}

Errno InodeProblemList::Export(int room, int* lengthP, char* buf)
{
  mutex.acquire();
  int len = 0;
  bool allFit = true;
  // The length keeps growing after the room has run out, so the caller learns the size it needs:
  // one record with room 39 gives E_NOSPC and a length of 40.
  for (int i = 0; i < count; i++, len += InodeProblemWireLen) {
    if (len + InodeProblemWireLen > room) {
      allFit = false;
      continue;
    }
    entries[i].encode(reinterpret_cast<uint8_t*>(buf) + len);
  }
  mutex.release();
  *lengthP = len;
  return allFit ? E_OK : E_NOSPC;
}

// A length that is not a whole number of records is refused: it comes from
// another node.
Errno InodeProblemList::import(const NodeChar* sender, int length, const char* buf)
{
  if (length < 0 || length % InodeProblemWireLen != 0)
    return E_INVAL;
  bool swap = sender != nullptr && sender->bigEndian != myNodeChar.bigEndian;
  Errno e = E_OK;
  mutex.acquire();
  for (int off = 0; off < length; off += InodeProblemWireLen) {
    InodeProblem in{};
    in.decode(reinterpret_cast<const uint8_t*>(buf) + off, swap);
    InodeProblem* p = find(int(in.iNum), int(in.snapId));
    if (p != nullptr) {
      p->combine(&in);
      continue;
    }
    p = add(int(in.iNum), int(in.snapId));
    if (p == nullptr) {
      // The records handled before this one stay merged; nothing is rolled back.
      e = E_NOSPC;
      break;
    }
    p->init(&in);
  }
  mutex.release();
  return e;
}

int getMaxInodesPerSegment(StripeGroup* sg, int mapType)
{
  const StripeGroupDesc& d = sg->sgDesc;
  if (mapType == 2 && d.imapLayout.nBitsPerSegment != 0)
    return d.imapLayout.nBitsPerSegment;
  // A region count of zero or less is taken as one, which keeps the division valid. The result
  // rounds up: 1000 inodes in 3 regions give 334.
  int regions = d.imapLayout.nRegions > 0 ? d.imapLayout.nRegions : 1;
  return (d.nInodes + regions - 1) / regions;
}
