// The geometry of a new file system's block and inode allocation maps: the
// regions, the segment records and each disk's area in them, the first size
// of the inode file, the map files' blocks, and the places of disks added
// later inside the existing block-map regions.  Runs at format time (and for
// vradddisk) before any record is written.
#include "fs/alloc/AllocMapLayout.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "classes/basic/CmdOutputSink.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/meta/Inode.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int SegHeaderBytes = 48;         // a block-map segment record's header
constexpr int DiskTagBytes = 4;            // before each disk's suballocator data
constexpr int SmallRegionsSlack = 52;      // beyond one disk's gibibyte share
constexpr long long GiB = 1073741824;
constexpr long long MaxInodesLimit = 268435456;
constexpr int DefaultAvgFileSize = 1048576;
constexpr int MinSubsegInodes = 32;
constexpr int SubsegStepUpLimit = 128;
constexpr int MaxUsedRanges = 2048;
constexpr int MsgSetFS = 8;

long long ceilDiv(long long a, long long b) { return (a + b - 1) / b; }

int areaBytes(long long fullBlocks) { return Suballocator::dataSize(int(fullBlocks)) + DiskTagBytes; }

// The smallest region count both maps start from.
int minRegions(int nDisks, int nNodes) { return std::max({4 * nDisks, 4 * nNodes, 10}); }

// Regions a record of R bytes needs for B blocks when F bytes of it are fixed.
long long regionsFor(long long blocks, long long R, long long F)
{
  return ceilDiv(blocks, (R - F) / 8);
}

// One row of the initial-inode table.
struct InodeRow {
  int minPerRegion;      // a
  int fromEstimate;      // b
  int maxInodes;         // c
  int maxSubblocks;      // d: space per inode, in subblocks
  double percent;        // e: of the space that inodes may use
};

const InodeRow InodeRows[] = {
    {1024, 1, 500000, 16, 0.5}, {1024, 1, 1000000, 8, 1.0}, {256, 1, 1000000, 2, 2.0},
    {256, 1, 1000000, 2, 5.0},  {256, 0, 100000, 2, 1.0},   {256, 0, 500000, 2, 1.0},
    {192, 0, 750000, 2, 1.0},   {128, 0, 1000000, 2, 1.0},  {96, 0, 1500000, 2, 1.0},
    {64, 0, 2000000, 2, 1.0},   {32, 0, 268435456, 1, 5.0}, {0, 0, 0, 0, 0.0},
};

// Step 5 of the inode layout: the initial inode count from the table.
long long initialInodesFromTable(long long estimate, long long Ri, long long totalBytes,
                                 int inodeSize, int subblockSize)
{
  long long x = 0;
  for (const InodeRow* row = InodeRows; row->minPerRegion != 0; row++) {
    x = row->fromEstimate ? estimate : std::max(Ri * row->minPerRegion, estimate);
    x = std::min<long long>(x, row->maxInodes);
    long long y = std::min<long long>((long long)(inodeSize * 100.0 / row->percent),
                                      (long long)subblockSize * row->maxSubblocks);
    x = std::min(x, totalBytes / y);
    if (x >= Ri * row->minPerRegion)
      break;
  }
  return x;
}

// Step 7 of type 1: inodes per subsegment, s, for IPB inodes per block.
int clusterSubsegment(long long initial, int Ri, int ipb)
{
  int s = int(std::max<long long>((initial + Ri / 2) / Ri, MinSubsegInodes));
  if (s > ipb)
    return (ipb / 2 + s) / ipb * ipb;
  // The direction is chosen once, so that the walk ends at a divisor.
  int step = s <= SubsegStepUpLimit ? 1 : -1;
  while (ipb % s != 0)
    s += step;
  return std::max(s, MinSubsegInodes);
}

}  // namespace

bool oddIsPrime(int m)
{
  if (m < 9)
    return true;
  for (int d = 3; (long long)d * d <= m; d += 2)
    if (m % d == 0)
      return false;
  return true;
}

int nextPrime(int n)
{
  if (n < 3)
    return 2;
  int m = n % 2 == 0 ? n + 1 : n;
  while (!oddIsPrime(m))
    m += 2;
  return m;
}

void SGAllocMap::layoutAllocMap(int D, long long B, int S, int Z, int X, int N,
                                StripeGroupDesc* desc)
{
  const long long E = (long long)S * Z / 4 * 4;
  const bool small = std::getenv("VR_SMALL_ALLOC_REGIONS") != nullptr;
  const long long Rmin = minRegions(D, N);
  const long long Dx = small ? D : 2LL * D;
  const long long Bx = small ? B : 2 * B;
  const long long F = Dx * (Suballocator::dataSize(0) + DiskTagBytes);
  const long long P = E - SegHeaderBytes;

  long long k = std::max(ceilDiv(3 * F, P), 1LL);
  long long R = k * P;
  long long r = regionsFor(Bx, R, F);
  for (int m = 2; r < Rmin; ) {
    long long next = k > 1 ? (k - 1) * P : LLOpenFile::maxRecordSize(Z, X, S, m);
    if (next < 2 * F)
      break;
    R = next;
    if (k > 1)
      k--;
    else
      m++;
    r = regionsFor(Bx, R, F);
  }
  int regions = nextPrime(int(r));
  if (!small) {
    long long G = ceilDiv((GiB / X) / (Z / X), S);
    R = std::max(R, std::min(E, (long long)Suballocator::dataSize(int(G)) + SmallRegionsSlack));
  }
  const int segSize = int(std::min(R, E));
  desc->nSegmentsPerRegion = 1;
  desc->subblocksPerAllocMapBlock = S;
  desc->nAllocRegions = regions;
  desc->bytesPerAllocSegment = segSize;

  long long o = SegHeaderBytes, t = SegHeaderBytes;
  for (int i = 0; i < desc->nDiskDataItems; i++) {
    SGDiskData* d = desc->diskDataPP[i];
    long long fullBlocks = ceilDiv((d->nSectors + (long long)d->alignSectors) / (Z / X), S);
    long long bits = ceilDiv(fullBlocks, regions);
    int area = areaBytes(bits);
    if (o + area > segSize) {
      t = (t / segSize + 1) * segSize + SegHeaderBytes;
      o = SegHeaderBytes;
      desc->nSegmentsPerRegion++;
    }
    d->allocBitsPerRegion = int(bits * S);
    d->allocSegOffset = int(o);
    d->allocSegNum = int(t / segSize);
    o += area;
    t += area;
  }
}

void SGInodeMap::layoutIAllocMap(int N, int D, long long T, int avgFileSize, int maxInodes,
                                 int S, int Z, int I, IMapType type, StripeGroupDesc* desc,
                                 int* inodeFileBlocksP)
{
  const int Ri = nextPrime(minRegions(D, N));
  const long long cap = std::min(T / (I + Z), MaxInodesLimit);
  long long estimate;
  int avgUsed = avgFileSize;
  if (maxInodes < 1) {
    // A given average of 0 would divide by zero; it counts as not given.
    if (avgUsed <= 0)
      avgUsed = DefaultAvgFileSize;
    estimate = T / avgUsed + 6;
  } else {
    estimate = std::min<long long>(maxInodes, cap);
    maxInodes = int(estimate);
  }
  const int ipb = S * Z / I;
  estimate = std::max(estimate, (long long)ipb * D);
  estimate = std::min({estimate, cap, MaxInodesLimit});

  long long x = initialInodesFromTable(estimate, Ri, T, I, Z);
  long long q = std::max(ceilDiv(x, (long long)ipb * D), 1LL);
  long long blocks = std::min(q * D, MaxInodesLimit / ipb);
  long long initial = blocks * ipb;

  int subseg = 1;
  long long perRegion;
  if (type == imScatter) {
    perRegion = ceilDiv(initial, Ri);
  } else {
    subseg = clusterSubsegment(initial, Ri, ipb);
    perRegion = ceilDiv(ceilDiv(initial, subseg), Ri) * subseg;
  }
  int segsPerRegion = int(ceilDiv(perRegion, calcInodesPerSegment(S * Z)));
  int blockSize = S;
  if (segsPerRegion == 1) {
    for (int f : FileBlockSizes)
      if ((long long)f * Z >= calcBytesPerSegment(int(perRegion))) {
        blockSize = std::min(f, S);
        break;
      }
  }
  int perSeg = calcInodesPerSegment(blockSize * Z);
  if (type == imCluster)
    perSeg = perSeg / subseg * subseg;
  ASSERT((long long)perSeg * segsPerRegion >= perRegion);
  ASSERT(calcBytesPerSegment(perSeg) <= blockSize * Z);
  ASSERT(calcBytesPerSegment(perSeg + subseg) > blockSize * Z);

  desc->avgFileSize = maxInodes < 1 ? avgUsed : avgFileSize;
  desc->nInodes = int(initial);
  long long maxI = std::max(initial, estimate);
  if (maxInodes >= 0)
    maxI = std::max<long long>(maxI, maxInodes);
  desc->maxInodes = int(maxI);
  desc->surplusInodes = int((long long)Ri * segsPerRegion * perSeg - initial);
  desc->imapLayout.imType = type;
  desc->imapLayout.nRegions = Ri;
  desc->imapLayout.nBitsPerSegment = perSeg;
  desc->imapLayout.nBitsPerSubsegment = subseg;
  desc->nSegmentsPerIRegion = segsPerRegion;
  desc->imapBits = perSeg * Ri;
  desc->imapSubsegBits = subseg * Ri;
  desc->subblocksPerIAllocMapBlock = blockSize;
  *inodeFileBlocksP = int(blocks);
}

namespace {

// Appends n blocks without data to a new map file; the first failure ends it.
Errno appendEmptyBlocks(LLOpenFile* fileP, int n)
{
  for (int i = 0; i < n; i++) {
    Errno e = fileP->append(nullptr, nullptr);
    if (e != E_OK)
      return e;
  }
  return E_OK;
}

}  // namespace

Errno SGAllocMap::allocFile(const StripeGroupDesc* desc, LLOpenFile* mapFileP, Buffer*)
{
  int records = desc->nSegmentsPerRegion * desc->nAllocRegions;
  return appendEmptyBlocks(mapFileP, LLOpenFile::nBlocks(desc, desc->subblocksPerAllocMapBlock,
                                                         desc->bytesPerAllocSegment, records));
}

Errno SGInodeMap::allocFile(const StripeGroupDesc* desc, LLOpenFile* mapFileP, Buffer*)
{
  int records = desc->nSegmentsPerIRegion * desc->imapLayout.nRegions;
  int recSize = calcBytesPerSegment(desc->imapLayout.nBitsPerSegment);
  return appendEmptyBlocks(mapFileP, LLOpenFile::nBlocks(desc, desc->subblocksPerIAllocMapBlock,
                                                         recSize, records));
}

namespace {

// The used byte ranges of one region's concatenated segment records, kept
// sorted; their number is bounded by the two arrays.
struct UsedRanges {
  long long* start;
  long long* end;
  int n = 0;

  bool add(long long s, long long e)
  {
    if (n == MaxUsedRanges)
      return false;
    // An empty end marker sorts before a range that starts where it lies,
    // so that the gap between them is empty.
    int i = 0;
    while (i < n && (start[i] < s || (start[i] == s && end[i] == s)))
      i++;
    ASSERT_TEXT(i == n || e <= start[i] || s >= end[i],
                "(endOffset <= startOffsetArray[i]) || (startOffset >= endOffsetArray[i])");
    for (int j = n; j > i; j--) {
      start[j] = start[j - 1];
      end[j] = end[j - 1];
    }
    start[i] = s;
    end[i] = e;
    n++;
    return true;
  }
  // The start of the first gap that holds len bytes, or -1.
  long long firstFit(long long len) const
  {
    for (int i = 0; i + 1 < n; i++)
      if (start[i + 1] - end[i] >= len)
        return end[i];
    return -1;
  }
};

bool hasArea(const SGDiskData* d) { return d->allocSegNum != -1 && d->status != DiskNotInUse; }

// The full blocks of an added disk in one region, as its area is sized.
long long addedBitsPerRegion(const StripeGroupDesc& desc, const SGDiskData* d)
{
  long long spf = desc.sectorsPerFullBlock > 0 ? desc.sectorsPerFullBlock : 1;
  long long sps = desc.subblockSize / desc.sectorSize;
  long long fullBlocks =
      ceilDiv(ceilDiv(d->alignSectors % spf + (long long)d->nSectors, sps),
              desc.subblocksPerFullBlock);
  return ceilDiv(fullBlocks, desc.nAllocRegions);
}

// Step 2: a disk whose area exceeds a segment record is refused.
Errno checkAddedSizes(int sock, const StripeGroupDesc& desc)
{
  const long long Rg = desc.nAllocRegions, Sg = desc.bytesPerAllocSegment;
  for (int i = 0; i < desc.nDiskDataItems; i++) {
    const SGDiskData* d = desc.diskDataPP[i];
    if (d->status != DiskBeingFormatted || areaBytes(addedBitsPerRegion(desc, d)) <= Sg - 48)
      continue;
    long long sector = desc.sectorSize > 0 ? desc.sectorSize : 512;
    long long maxMB = (Rg * ((Sg - 120) / 8) - 2) * sector * desc.sectorsPerFullBlock / 1048576;
    sinkEprintf(sock, MsgSetFS, 101,
                "Disk %s cannot be added. Allocation map cannot accommodate disks larger "
                "than %lld MB.\n",
                d->devNameHintP != nullptr ? d->devNameHintP : "", maxMB);
    return E_NOMEM;
  }
  return E_OK;
}

// Step 3: the ranges that existing records and areas take.
bool collectUsedRanges(const StripeGroupDesc& desc, UsedRanges* u)
{
  const long long Sg = desc.bytesPerAllocSegment;
  for (long long j = 0; j < desc.nSegmentsPerRegion; j++)
    if (!u->add(j * Sg, j * Sg + SegHeaderBytes) || !u->add((j + 1) * Sg, (j + 1) * Sg))
      return false;
  for (int i = 0; i < desc.nDiskDataItems; i++) {
    const SGDiskData* d = desc.diskDataPP[i];
    if (!hasArea(d) || d->status == DiskBeingFormatted)
      continue;
    long long s = Sg * d->allocSegNum + d->allocSegOffset;
    if (!u->add(s, s + areaBytes(d->allocBitsPerRegion / desc.subblocksPerFullBlock)))
      return false;
  }
  return true;
}

}  // namespace

Errno SGAllocMap::layoutAllocMapsForAddedDisks(int sock, StripeGroup* sg, int* segsP)
{
  StripeGroupDesc& desc = sg->sgDesc;
  auto* start = new (std::nothrow) long long[MaxUsedRanges];
  auto* end = new (std::nothrow) long long[MaxUsedRanges];
  Errno e = start != nullptr && end != nullptr ? checkAddedSizes(sock, desc) : E_NOMEM;
  UsedRanges used{start, end};
  // Every range beyond the arrays' bound refuses the added disks, before
  // any of them is placed.
  if (e == E_OK && !collectUsedRanges(desc, &used))
    e = E_NOMEM;
  const long long Sg = desc.bytesPerAllocSegment;
  int n = desc.nSegmentsPerRegion;
  for (int i = 0; e == E_OK && i < desc.nDiskDataItems; i++) {
    SGDiskData* d = desc.diskDataPP[i];
    if (d->status != DiskBeingFormatted)
      continue;
    long long bits = addedBitsPerRegion(desc, d);
    int area = areaBytes(bits);
    long long pos = used.firstFit(area);
    if (pos < 0) {
      pos = n * Sg + SegHeaderBytes;
      if (!used.add(n * Sg, pos) || !used.add((n + 1) * Sg, (n + 1) * Sg)) {
        e = E_NOMEM;
        break;
      }
      n++;
    }
    if (!used.add(pos, pos + area)) {
      e = E_NOMEM;
      break;
    }
    sg->sgMutex.acquire();
    d->allocBitsPerRegion = int(bits * desc.subblocksPerFullBlock);
    d->allocSegNum = int(pos / Sg);
    d->allocSegOffset = int(pos - d->allocSegNum * Sg);
    desc.diskDataVersion++;
    sg->sgMutex.release();
  }
  delete[] start;
  delete[] end;
  if (e == E_OK)
    *segsP = n;
  return e;
}
