// The debugger's dump of a log file as it lies on disk: the inode copy, both
// descriptor copies, the partial-sector buffers and the ring's sectors from
// the tail on, read block by block through the log inode's addresses.
#include <time.h>

#include <cstdarg>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/NodeAddr.h"
#include "fs/meta/Inode.h"
#include "log/LogFile.h"
#include "log/LogFormat.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpMemory.h"

namespace {

int printTo(void* arg, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int n = vdcprintf(*static_cast<int*>(arg), format, ap);
  va_end(ap);
  return n;
}

const char* descStatusText(int s)
{
  static const char* const texts[] = {"needs recovery", "needs token unblock", "available"};
  return s >= 1 && s <= 3 ? texts[s - 1] : "unknown";
}

// The blocks of the log one at a time: a block is read when the walk
// enters it; a failure is printed and ends the walk.
struct BlockReader {
  int out;
  StripeGroup* sg;
  const uint8_t* addrs;   // the inode's block addresses
  int nAddrs;             // how many an inode holds
  int sectorSize;
  Buffer* buf;
  int current = -1;

  const unsigned char* sector(int block, int s)
  {
    if (block != current && !enter(block))
      return nullptr;
    return reinterpret_cast<const unsigned char*>(buf->getDataAddr()) + (size_t)s * sectorSize;
  }

  bool enter(int block)
  {
    if (block >= nAddrs) {
      dcprintf(out, "Error: Invalid log data\n");
      return false;
    }
    DiskAddr48 da;
    std::memcpy(da.bytes, addrs + (size_t)block * DISKADDR48_SIZE, DISKADDR48_SIZE);
    if (da == *DiskAddr48::invalidDiskAddrP) {
      dcprintf(out, "Error: NULL disk address in inode\n");
      return false;
    }
    int blockSize, inodeSize, direct;
    sgLogGeometry(sg, &sectorSize, &blockSize, &inodeSize, &direct);
    Errno rc = sgReadDA(sg, da, blockSize / sectorSize, *buf);
    if (rc != E_OK) {
      dcprintf(out, "RC=%d reading block at %d:%ld\n", rc, da.getDiskNum(), (long)da.getSector());
      return false;
    }
    dcprintf(out, "Block %d, disk address %d:%ld\n", block, da.getDiskNum(), (long)da.getSector());
    current = block;
    return true;
  }
};

void hexDump(int out, const unsigned char* p, int len)
{
  DumpMemory(printTo, &out, p, (size_t)len, 0, 0);
}

// The sector line: its index within its block and its header.
void sectorLine(int out, const unsigned char* p, int indexInBlock)
{
  LogSectorHeader h;
  h.decode(p);
  dcprintf(out, "%02d: Lsn 0x%016llX firstRecOffset %d validLen %d\n", indexInBlock,
           (unsigned long long)h.sectorLsn, h.firstRecOffset, h.validLen);
}

void descriptorLines(int out, const LogFileDescriptor& d)
{
  time_t t = (time_t)d.lastUpdateSec;
  struct tm tmv;
  char when[64] = "?";
  if (localtime_r(&t, &tmv) != nullptr)
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tmv);
  dcprintf(out, "  magic 0x%X formatVersion %d lastUpdateTime %s\n", d.magic,
           (int)d.formatVersion, when);
  dcprintf(out, "  status '%s' nLogDataSectorsInUse %d tailSectorOffset %d\n",
           descStatusText(d.status), d.nLogDataSectorsInUse, d.tailSectorOffset);
  dcprintf(out, "  tailLsn 0x%016llX lastLogGroupNum %d lastLogUser %s\n\n",
           (unsigned long long)d.tailLsn, d.lastLogGroupNum,
           NodeAddr::tostringx(NodeAddr(d.lastLogUser)));
}

// Both descriptor copies, and the one to read the ring by: false when
// neither can be read.
bool dumpDescriptors(BlockReader& r, int h, LogFileDescriptor* useP)
{
  bool have = false;
  for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
    const unsigned char* p = r.sector(0, h + c);
    if (p == nullptr)
      return false;
    dcprintf(r.out, "Descriptor, copy %d:\n", c);
    LogFileDescriptor d;
    if (d.decode(p, r.sectorSize) != E_OK) {
      dcprintf(r.out, "  checksum not valid\n\n");
      continue;
    }
    descriptorLines(r.out, d);
    if (!have || d.laterThan(*useP))
      *useP = d;
    have = true;
  }
  return have;
}

// The ring from the tail sector on, until a sector that holds no newer
// data; every ring sector at most once.  False when a block could not be
// read.
bool dumpRing(BlockReader& r, const LogReplicaLayout& layout, const LogFileDescriptor& d,
              bool terse)
{
  int n = d.nLogDataSectorsInUse < layout.nDataSectors() ? d.nLogDataSectorsInUse
                                                         : layout.nDataSectors();
  if (n <= 0 || d.tailSectorOffset < 0 || d.tailSectorOffset >= n)
    return true;
  uint64_t prev = 0;
  for (int i = 0; i < n; i++) {
    int ring = (d.tailSectorOffset + i) % n;
    int block, s;
    layout.locate(ring, &block, &s);
    const unsigned char* p = r.sector(block, s);
    if (p == nullptr)
      return false;
    LogSectorHeader h;
    h.decode(p);
    if (h.validLen == 0 || h.sectorLsn < prev ||
        (i > 0 && ring == 0 && d.tailSectorOffset == 0 && (int64_t)h.sectorLsn < d.tailLsn))
      return true;
    prev = h.sectorLsn;
    sectorLine(r.out, p, s);
    if (!terse)
      hexDump(r.out, p, r.sectorSize);
  }
  return true;
}

}  // namespace

void LogFile::dump(int out, StripeGroup* sg, int inodeNum, Inode* inode, unsigned terse)
{
  int sectorSize, blockSize, inodeSize, direct;
  sgLogGeometry(sg, &sectorSize, &blockSize, &inodeSize, &direct);
  Buffer* buf = newBuffer(blockSize, btLogData, 0, nullptr, 0);
  if (buf == nullptr) {
    dcprintf(out, "Error: Could not allocate a data buffer\n");
    return;
  }
  dcprintf(out, "\n==== Dump of log file, inode %d ====\n\n", inodeNum);
  BlockReader r{out, sg, inode->diskAddrs(), direct, sectorSize, buf};
  int h = inodeSize / sectorSize;
  LogReplicaLayout layout;
  int nBlocks = (int)(inode->fileSize() / blockSize);
  const unsigned char* p = r.sector(0, 0);
  LogFileDescriptor d;
  if (p != nullptr && layout.init(blockSize, sectorSize, inodeSize, nBlocks) != E_OK) {
    dcprintf(out, "Error: Invalid log data\n");
    p = nullptr;
  }
  if (p != nullptr) {
    ASSERT_TEXT(inodeSize % sectorSize == 0, "len % sectorSize == 0");
    dcprintf(out, "Copy of inode:\n");
    hexDump(out, p, inodeSize);
  }
  bool ok = p != nullptr && dumpDescriptors(r, h, &d);
  for (int i = 0; ok && i < LOG_PARTIAL_BUFFERS; i++) {
    int block, s;
    layout.partialBuffer(i, &block, &s);
    const unsigned char* q = r.sector(block, s);
    if ((ok = q != nullptr)) {
      dcprintf(out, "Partial sector buffer %d:\n", i);
      sectorLine(out, q, s);
      if (!terse)
        hexDump(out, q, sectorSize);
    }
  }
  if (ok) {
    dcprintf(out, "Log data:\n");
    if (dumpRing(r, layout, d, terse != 0))
      dcprintf(out, "==== End of log ====\n");
  }
  delete buf;
}
