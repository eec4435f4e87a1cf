// Life cycle of a file-system descriptor: construction, recycling and the
// shared-segment memory of its disk and snapshot items.  The codec is in
// SGDescCodec.cpp, the derived values in SGDescParms.cpp.
#include "stripe/StripeGroupDesc.h"

#include <cstring>
#include <new>

#include "classes/basic/Bitmap.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"

namespace {
// Items live as long as the descriptor: from the long-lived end of the pool.
constexpr int LongLived = 2;
}

StripeGroupDesc::StripeGroupDesc()
{
  // All-zero bytes give null pointers and zero counts, which recycle(), also run by the
  // destructor, needs before anything has been decoded.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
}

uint32_t StripeGroupDesc::getSysFlags() { return 0x01000101; }

SGSnapData* StripeGroupDesc::allocSnapData(int n)
{
  if (n <= 0)
    return nullptr;
  Errno e = E_OK;
  void* p = shAlloc(n * (int)sizeof(SGSnapData), LongLived, muGeneral, &e, "SGSnapData array");
  if (p != nullptr)
    std::memset(p, 0, n * sizeof(SGSnapData));
  return static_cast<SGSnapData*>(p);
}

void StripeGroupDesc::freeSnapData(SGSnapData* p) { shFree(p, muGeneral); }

char* StripeGroupDesc::allocSnapName(const char* name, int len)
{
  // A given name decides the size and len is then ignored: "abc" takes 4 bytes with its NUL.
  int n = name != nullptr ? (int)std::strlen(name) + 1 : len;
  if (n <= 0)
    return nullptr;
  Errno e = E_OK;
  char* p = static_cast<char*>(shAlloc(n, LongLived, muGeneral, &e, "SGSnapData Name"));
  if (p != nullptr && name != nullptr)
    std::memcpy(p, name, n);
  return p;
}

void StripeGroupDesc::freeSnapName(char* p) { shFree(p, muGeneral); }

SGDiskData* StripeGroupDesc::allocDiskItem()
{
  Errno e = E_OK;
  void* p = shAlloc((int)sizeof(SGDiskData), LongLived, muGeneral, &e, "SGDiskData");
  if (p != nullptr)
    std::memset(p, 0, sizeof(SGDiskData));
  return static_cast<SGDiskData*>(p);
}

char* StripeGroupDesc::itemString(const char* text, bool blank)
{
  // A blank string gets the same room as a copy: "nsd" gives four NULs, so a later strcpy of up to
  // three characters fits.
  size_t n = std::strlen(text) + 1;
  char* s = new (std::nothrow) char[n];
  if (s != nullptr) {
    if (blank)
      std::memset(s, 0, n);
    else
      std::memcpy(s, text, n);
  }
  return s;
}

void StripeGroupDesc::freeDiskItems()
{
  for (SGDiskData*& d : diskDataPP) {
    if (d == nullptr)
      continue;
    // The strings go before the item that points to them, and by delete[], since itemString()
    // takes them from new[] while the item lies in the shared segment.
    delete[] d->devNameHintP;
    delete[] d->driverTypeP;
    shFree(d, muGeneral);
    d = nullptr;
  }
}

void StripeGroupDesc::freeSnapItems()
{
  if (snapDataP != nullptr) {
    // Walks the whole capacity, not nSGSnapItems; allocSnapData() zeroes the array, so entries
    // never filled have null names.
    for (int i = 0; i < maxSGSnapItems; i++)
      if (snapDataP[i].snapDirNameP != nullptr)
        freeSnapName(snapDataP[i].snapDirNameP);
    freeSnapData(snapDataP);
  }
  if (snapDirLatestP != nullptr)
    freeSnapName(snapDirLatestP);
  if (snaplinkNameP != nullptr)
    freeSnapName(snaplinkNameP);
}

void StripeGroupDesc::freeBitmaps()
{
  for (Bitmap*& b : failureGroupBitmapP) {
    delete b;
    b = nullptr;
  }
  // Unlike the array entries, these two pointers stay set; the memset in recycle() clears them, as
  // it does those of freeSnapItems().
  delete dataDisksBitmapP;
  delete metadataDisksBitmapP;
}

Errno StripeGroupDesc::recycle()
{
  delete[] nameP;
  freeDiskItems();
  delete[] logDataP;
  freeSnapItems();
  freeBitmaps();
  // Has to follow the frees, which read the pointers and maxSGSnapItems; a second recycle(), such
  // as the destructor's, then finds nothing to free.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  return E_OK;
}

bool StripeGroupDesc::snaplinkNameIsDefault() const
{
  return snaplinkNameP != nullptr && std::strcmp(snaplinkNameP, DefaultSnaplinkName) == 0;
}
