// The debugger's raw commands: the descriptor with the file sizes its
// geometry allows, one sector as a memory dump, and the copy and the
// comparison of sector ranges.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdOutput.h"
#include "debug/Dbfs.h"
#include "stripe/StripeGroup.h"
#include "tasking/DumpMemory.h"

namespace dbfs {

int diskOf(const DiskAddr48& da) { return da.getDiskNum(); }

DiskAddr48 addSectors(const DiskAddr48& da, int n)
{
  DiskAddr48 r = da;
  r.setSector(da.getSector() + (uint32_t)n);
  return r;
}

// The disk number fills the whole 16-bit first field, flag bits included.
DiskAddr48 makeAddr(int32_t diskField, int32_t sector)
{
  DiskAddr48 da;
  putBE16(da.bytes, (uint16_t)diskField);
  da.setSector((uint32_t)sector);
  return da;
}

Errno checkRange(StripeGroup* sg, const DiskAddr48& da, int nSectors)
{
  const SGDiskData* item = sg->diskItem(da.getDiskNum() - 1);
  if (da.getDiskNum() < 1 || item == nullptr || nSectors < 1)
    return E_INVAL;
  long long end = (long long)da.getSector() + nSectors;
  return end > (long long)(uint32_t)item->nSectors ? E_RANGE : E_OK;
}

Errno readSectors(StripeGroup* sg, const DiskAddr48& da, int nSectors, Buffer* buf)
{
  Errno rc = checkRange(sg, da, nSectors);
  return rc != E_OK ? rc : sg->readDA(da, nSectors, *buf, 0);
}

Errno writeSectors(StripeGroup* sg, const DiskAddr48& da, int nSectors, Buffer* buf)
{
  Errno rc = checkRange(sg, da, nSectors);
  return rc != E_OK ? rc : sg->writeDA(da, nSectors, *buf, 0);
}

int dumpCprintf(void* conn, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = ceprintf(cmdPrintStdout, 0, *static_cast<int*>(conn), 0, 0, format, ap);
  va_end(ap);
  return rc;
}

namespace {

// A zeroed "temp" buffer of n sectors: a failed read shows zeros, never
// what the buffer held for someone else.
Buffer* tempBuffer(StripeGroup* sg, int nSectors)
{
  Buffer* b = newBuffer(nSectors * sg->getSectorSize(), btTemp, 0, nullptr, 0);
  std::memset(b->getDataAddr(), 0, (size_t)nSectors * sg->getSectorSize());
  return b;
}

bool countOk(int conn, StripeGroup* sg, int count)
{
  if (count >= 1 && count <= MaxRawBytes / sg->getSectorSize())
    return true;
  out(conn, "Sector count %d is out of range [1..%d]\n", count, MaxRawBytes / sg->getSectorSize());
  return false;
}

// The product of A, B and S, and how many levels of B-fold indirection
// keep it below 2^59.  A multiplier of 1 or less never reaches the bound
// (a damaged descriptor): the count stops at the first level then.
void sizeLine(int conn, const char* format, int a, int b, int s, int mult, bool levels)
{
  long long p = (long long)a * b * s;
  int l = 1;
  for (long long q = p; levels && mult > 1 && q >= 1 && q < (1LL << 59); l++)
    q = q > LLONG_MAX / mult ? LLONG_MAX : q * mult;
  long long k = (p + 512) / 1024, m = (p + 524288) / 1048576, g = (p + 536870912) / 1073741824;
  if (levels)
    out(conn, format, a, b, s, p, k, m, g, l);
  else
    out(conn, format, a, b, s, p, k, m);
}

}  // namespace

void DoDesc(int conn, StripeGroup* sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  out(conn, "Contents of stripe group descriptor:\n");
  d.dump(conn);
  out(conn, "\nFile sizes based on disk parameters\n  File requiring:\n");
  int a = d.diskAddrsPerInode, b = d.diskAddrsPerIndBlock, s = d.dataBytesPerFullBlock;
  sizeLine(conn, "    no ind blocks:      %2d x %4d x %6d = %15lld = %8lldK = %5lldM\n", a, 1, s, 0,
           false);
  sizeLine(conn, "    one ind block:      %2d x %4d x %6d = %15lld = %8lldK = %5lldM\n", 1, b, s, 0,
           false);
  sizeLine(conn,
           "    one level (norepl): %2d x %4d x %6d = %15lld = %8lldK = %5lldM = %5lldG "
           "(max levels %d)\n",
           a, b, s, b, true);
  sizeLine(conn,
           "    one level (repl):   %2d x %4d x %6d = %15lld = %8lldK = %5lldM = %5lldG "
           "(max levels %d)\n",
           a / 2, b / 2, s, b / 2, true);
}

void DoSector(int conn, const DiskAddr48& addr, StripeGroup* sg, int width)
{
  static const int widths[] = {1, 2, 4, 8, 15};
  static const char* const names[] = {"width1", "width2", "width4", "width8", "widthAll"};
  const char* name = "width??";
  for (int i = 0; i < 5; i++)
    if (widths[i] == width)
      name = names[i];
  Buffer* b = tempBuffer(sg, 1);
  out(conn, "Contents of sector %d:%d = 0x%X:%X, %s\n", diskOf(addr), (int)addr.getSector(),
      diskOf(addr), addr.getSector(), name);
  Errno rc = readSectors(sg, addr, 1, b);
  if (rc != E_OK)
    out(conn, "RC=%d reading sector %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
  DumpMemory(dumpCprintf, &conn, b->getDataAddr(), (size_t)sg->getSectorSize(), 0,
             (unsigned)width);
  delete b;
}

void DoCopy(int conn, const DiskAddr48& from, const DiskAddr48& to, int count, StripeGroup* sg)
{
  if (!countOk(conn, sg, count))
    return;
  Buffer* b = tempBuffer(sg, count);
  out(conn, "Copying %d sectors at %d:%d = 0x%X:%X to %d:%d = 0x%X:%X:\n", count, diskOf(from),
      (int)from.getSector(), diskOf(from), from.getSector(), diskOf(to), (int)to.getSector(),
      diskOf(to), to.getSector());
  Errno rc = readSectors(sg, from, count, b);
  if (rc != E_OK)
    out(conn, "RC=%d reading sector %d:%d\n", rc, diskOf(from), (int)from.getSector());
  else if ((rc = writeSectors(sg, to, count, b)) != E_OK)
    out(conn, "RC=%d writing sector %d:%d\n", rc, diskOf(to), (int)to.getSector());
  delete b;
}

void DoCompare(int conn, const DiskAddr48& a, const DiskAddr48& b, int count, StripeGroup* sg)
{
  if (!countOk(conn, sg, count))
    return;
  Buffer* ba = tempBuffer(sg, count);
  Buffer* bb = tempBuffer(sg, count);
  out(conn, "Comparing %d sectors at %d:%d = 0x%X:%X and %d:%d = 0x%X:%X:\n", count, diskOf(a),
      (int)a.getSector(), diskOf(a), a.getSector(), diskOf(b), (int)b.getSector(), diskOf(b),
      b.getSector());
  Errno ra = readSectors(sg, a, count, ba);
  if (ra != E_OK)
    out(conn, "RC=%d reading sector %d:%d\n", ra, diskOf(a), (int)a.getSector());
  Errno rb = readSectors(sg, b, count, bb);
  if (rb != E_OK)
    out(conn, "RC=%d reading sector %d:%d\n", rb, diskOf(b), (int)b.getSector());
  // Buffers that a read did not fill say nothing about the disks.
  if (ra != E_OK || rb != E_OK) {
    out(conn, "  Sectors not compared: a read failed\n");
    delete ba;
    delete bb;
    return;
  }
  int ss = sg->getSectorSize();
  const char* pa = ba->getDataAddr();
  const char* pb = bb->getDataAddr();
  long p = 0, n = (long)count * ss;
  while (p < n && pa[p] == pb[p])
    p++;
  if (p == n) {
    out(conn, "  All sectors identical\n");
  } else {
    int k = (int)(p / ss);
    long sa = (long)a.getSector() + k, sb = (long)b.getSector() + k;
    out(conn,
        "  Mismatch after %d sectors with mismatch in %d:%ld = 0x%X:%lX and %d:%ld = 0x%X:%lX at "
        "byte %d\n",
        k, diskOf(a), sa, diskOf(a), (unsigned long)sa, diskOf(b), sb, diskOf(b),
        (unsigned long)sb, (int)(p % ss));
  }
  delete ba;
  delete bb;
}

}  // namespace dbfs
