// The duplicate-fragment list: appends while the scans run, a sort that
// merges overlapping runs when a lookup, an export, an import or a full
// list needs it, and the counts of the first-reference scan.
#include "pfsck/DupFrag.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "classes/basic/MutexNames.h"
#include "pfsck/FsckWire.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

// Keeps a fixed-size table of fragment runs, shared by threads under one mutex. New entries go
// unsorted at the end; a caller that needs order runs sortDupFrags, which sorts the table and
// merges overlaps, and findDupFrag then searches by halving. nSorted equal to nUsed marks the
// table as ordered. What does not fit is dropped and raises overflow, which stays up until reinit.
// Export and import carry the entries between nodes.
int DupFrag::compare(const DupFrag& a, const DupFrag& b)
{
  if (a.region != b.region)
    return a.region < b.region ? -1 : 1;
  if (a.disk != b.disk)
    return a.disk < b.disk ? -1 : 1;
  if (a.subblock != b.subblock)
    return a.subblock < b.subblock ? -1 : 1;
  return 0;
}

void DupFrag::encode(char* p) const
{
  putAt(p, 0, disk);
  putAt(p, 2, region);
  putAt(p, 4, subblock);
  putAt(p, 8, length);
  putAt(p, 10, refCount);
}

void DupFrag::decode(const char* p, bool swap)
{
  disk = getAt<int16_t>(p, 0, swap);
  region = getAt<int16_t>(p, 2, swap);
  subblock = getAt<int32_t>(p, 4, swap);
  length = getAt<int16_t>(p, 8, swap);
  refCount = getAt<int16_t>(p, 10, swap);
}

DupFragList::DupFragList(StripeGroup* sg, Errno* errP)
    : DupFragList(sg->sgDesc.subblockSize * sg->sgDesc.subblocksPerFullBlock, errP)
{
}

DupFragList::DupFragList(int blockSize, Errno* errP) : mutex(mtxFsckDupFragListMutex)
{
  // 4096 bytes give 341 entries with 4 bytes left over. At least one entry is allocated even when
  // nSlots is 0.
  nSlots = blockSize / DupFrag::WireLen;
  entries = new (std::nothrow) DupFrag[size_t(nSlots > 0 ? nSlots : 1)]();
  *errP = entries == nullptr ? E_NOMEM : E_OK;
}

DupFragList::~DupFragList() { delete[] entries; }

// Takes no lock, so no other thread may be using the list meanwhile. It also ends a freeze.
Errno DupFragList::reinit()
{
  overflow = 0;
  nSorted = nUsed = lastFound = 0;
  frozen = 0;
  std::memset(static_cast<void*>(entries), 0, sizeof(DupFrag) * size_t(nSlots));
  return E_OK;
}

void DupFragList::sortDupFrags()
{
  if (nUsed == nSorted)
    return;
  // Sorting moves entries, so the remembered index would point at some other run.
  lastFound = 0;
  std::sort(entries, entries + nUsed,
            [](const DupFrag& a, const DupFrag& b) { return DupFrag::compare(a, b) < 0; });
  int w = 0;
  for (int r = 1; r < nUsed; r++) {
    DupFrag& o = entries[w];
    const DupFrag& in = entries[r];
    // Runs 0 to 7 and 4 to 11 become subblock 0, length 12, with their counts added. Runs that
    // only touch, such as 0 to 7 and 8 to 15, stay separate because 0 + 8 is not above 8.
    if (in.disk == o.disk && in.region == o.region && o.subblock + o.length > in.subblock) {
      int end = std::max(o.subblock + o.length, in.subblock + in.length);
      o.length = int16_t(end - o.subblock);
      o.refCount = int16_t(o.refCount + in.refCount);
      continue;
    }
    entries[++w] = in;
  }
  nSorted = nUsed = nUsed > 0 ? w + 1 : 0;
}

DupFrag* DupFragList::findDupFrag(int disk, int region, int subblock, int)
{
  if (nUsed == 0)
    return nullptr;
  sortDupFrags();
  auto holds = [&](const DupFrag& f) {
    return f.disk == disk && f.region == region && f.subblock <= subblock &&
           subblock < f.subblock + f.length;
  };
  if (lastFound < nUsed && holds(entries[lastFound]))
    return &entries[lastFound];
  DupFrag key{int16_t(disk), int16_t(region), subblock, 0, 0};
  int lo = 0, hi = nUsed - 1, found = -1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    // Finds the last run that starts at or before subblock: with starts 0, 16 and 40, a search for
    // 20 ends at 16. That run may still end too early, so holds decides.
    if (DupFrag::compare(entries[mid], key) <= 0) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (found < 0 || !holds(entries[found]))
    return nullptr;
  lastFound = found;
  return &entries[found];
}

void DupFragList::newDupFrag(int disk, int region, int subblock, int length, unsigned force)
{
  if (__atomic_load_n(&frozen, __ATOMIC_RELAXED) && !force)
    return;
  mutex.acquire();
  // Merging may free slots, so a full table is sorted once before the new run is given up; a table
  // already in order has nothing to gain.
  if (nUsed == nSlots && nSorted != nUsed)
    sortDupFrags();
  if (nUsed == nSlots) {
    overflow = 1;
  } else {
    entries[nUsed++] = DupFrag{int16_t(disk), int16_t(region), subblock, int16_t(length), 1};
  }
  mutex.release();
}

void DupFragList::clearRefs()
{
  mutex.acquire();
  sortDupFrags();
  for (int i = 0; i < nUsed; i++)
    entries[i].refCount = 0;
  mutex.release();
}

int DupFragList::intersects(int disk, int region, int& subblock, int& length)
{
  mutex.acquire();
  DupFrag* f = findDupFrag(disk, region, subblock, length);
  if (f != nullptr) {
    subblock = f->subblock;
    length = f->length;
  }
  mutex.release();
  return f != nullptr;
}

int DupFragList::decrementRef(int disk, int region, int subblock, int length)
{
  mutex.acquire();
  DupFrag* f = findDupFrag(disk, region, subblock, length);
  int n = -1;
  if (f != nullptr) {
    // The count stops at 0, so a result of 0 means either that the last reference just went or
    // that none was left.
    if (f->refCount > 0)
      f->refCount--;
    n = f->refCount;
  }
  mutex.release();
  return n;
}

int DupFragList::count()
{
  mutex.acquire();
  sortDupFrags();
  int n = nUsed;
  mutex.release();
  return n;
}

Errno DupFragList::Export(int inLength, int* outLengthP, char* buf)
{
  mutex.acquire();
  sortDupFrags();
  *outLengthP = nUsed * DupFrag::WireLen;
  // The full size is handed back even with E_NOSPC, so the caller can learn how large a buffer is
  // needed.
  Errno e = *outLengthP <= inLength ? E_OK : E_NOSPC;
  if (e == E_OK)
    for (int i = 0; i < nUsed; i++)
      entries[i].encode(buf + i * DupFrag::WireLen);
  mutex.release();
  return e;
}

Errno DupFragList::import(const NodeChar* sender, int length, const char* buf)
{
  // A length from a peer that is not whole entries is refused, not trusted.
  if (length < 0 || length % DupFrag::WireLen != 0)
    return E_INVAL;
  const bool swap = pfsckOtherOrder(sender);
  mutex.acquire();
  sortDupFrags();
  int n = length / DupFrag::WireLen;
  Errno e = E_OK;
  // The entries that fit are still taken in; overflow and E_NOSPC tell that the tail was left out.
  if (n > nSlots - nUsed) {
    n = nSlots - nUsed;
    overflow = 1;
    e = E_NOSPC;
  }
  for (int i = 0; i < n; i++) {
    DupFrag f;
    f.decode(buf + i * DupFrag::WireLen, swap);
    // A run with no length or a negative start would upset the merge and the search, so it is
    // skipped without an error.
    if (f.length <= 0 || f.subblock < 0)
      continue;
    entries[nUsed++] = f;
  }
  sortDupFrags();
  mutex.release();
  return e;
}

void DupFragList::dump(int fd)
{
  mutex.acquire();
  if (nUsed > 0) {
    sortDupFrags();
    dcprintf(fd, "\n  DupFragList: %d entries\n", nUsed);
    dcprintf(fd, "  disk   region subblock   length count\n  ------ ------ ---------- ------ ------\n");
    for (int i = 0; i < nUsed; i++) {
      const DupFrag& f = entries[i];
      dcprintf(fd, "  %6d %6d 0x%08X %6d %6d\n", f.disk, f.region, unsigned(f.subblock), f.length,
               f.refCount);
    }
  }
  mutex.release();
}
