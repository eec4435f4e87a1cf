// Encoding and decoding of the file-system descriptor's on-disk form
// (SGDescFormat.h): the header through one field map used in both
// directions, the defaults of older format versions, the variable items
// walked with a bounded cursor, and the quorum check of a decoded record.
#include <cstring>
#include <initializer_list>
#include <new>

#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "logger/Assert.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Trace.h"

using namespace sgdesc;

namespace {

constexpr int CatSet = 28;
constexpr unsigned HookDecodeFailed = 0x36114001;
constexpr unsigned HookEncode = 0x36114002;
const char* const BadDescText = "Bad file system descriptor.\n";
const char* const IncompatibleText =
    "Incompatible file system descriptor version or not formatted.\n";

// The plain header fields, read into or written from the members by one
// map so that the two directions cannot drift apart.
struct HeaderReader {
  const unsigned char* p;
  template <class T> void word(int off, T& v) { v = (T)getBE32(p + off); }
  // Goes through a signed 16-bit value, so a stored 0xFFFF comes back as -1; uhalf reads the same
  // bytes as 65535.
  template <class T> void half(int off, T& v) { v = (T)(int16_t)getBE16(p + off); }
  template <class T> void uhalf(int off, T& v) { v = (T)getBE16(p + off); }
  // Copies the bytes as they are, without byte-order conversion, and the writer does the same.
  void bytes(int off, void* v, int n) { std::memcpy(v, p + off, n); }
};

// Has the same method names as HeaderReader, which is what lets mapHeader take either. The values
// come in by const reference, so a const descriptor can be encoded.
struct HeaderWriter {
  unsigned char* p;
  template <class T> void word(int off, const T& v) { putBE32(p + off, (uint32_t)v); }
  template <class T> void half(int off, const T& v) { putBE16(p + off, (uint16_t)v); }
  template <class T> void uhalf(int off, const T& v) { putBE16(p + off, (uint16_t)v); }
  void bytes(int off, const void* v, int n) { std::memcpy(p + off, v, n); }
};

// A field added here is both read and written. The single-byte flags, the string lengths, the
// inode-file address count and the warning time are not in this map: decoding and encoding treat
// them separately, so a change to one of those has to be made on both sides by hand.
template <class IO, class D> void mapHeader(IO& io, D& d)
{
  io.word(offCurFmtVersion, d.curFmtVersion);
  io.word(offConfigVersion, d.configVersion);
  io.bytes(offUid, &d.uid, sizeof d.uid);
  // The 16-bit values of one kind lie side by side, one per quorum class, so class 1 is found 2
  // bytes after class 0.
  for (int c = 0; c < NQuorumClasses; c++) {
    io.half(offReadQuorum + 2 * c, d.readQuorum[c]);
    io.half(offWriteQuorum + 2 * c, d.writeQuorum[c]);
    io.half(offCatQuorumWeight + 2 * c, d.catQuorumWeight[c]);
  }
  io.word(offSgState, d.sgState);
  io.word(offDescAreaSize, d.sgDescAreaSize);
  io.word(offPrefetchBuffers, d.prefetchBuffers);
  io.word(offSnaplinkMTime, d.snaplinkMTime);
  io.word(offSgnameChgInProgress, d.sgnameChgInProgress);
  io.word(offSectorSize, d.sectorSize);
  io.word(offSubblockSize, d.subblockSize);
  io.word(offSubblocksPerFullBlock, d.subblocksPerFullBlock);
  io.word(offInodeSize, d.inodeSize);
  io.word(offIndirectBlockSize, d.indirectBlockSize);
  io.word(offStripeMethod, d.stripeMethod);
  io.word(offDefaultMetadataReplicas, d.defaultMetadataReplicas);
  io.word(offDefaultMaxMetadataReplicas, d.defaultMaxMetadataReplicas);
  io.word(offDefaultDataReplicas, d.defaultDataReplicas);
  io.word(offDefaultMaxDataReplicas, d.defaultMaxDataReplicas);
  io.word(offNNodes, d.nNodes);
  io.word(offAvgFileSize, d.avgFileSize);
  io.word(offAllocBlockTime, d.AllocBlockTime);
  io.word(offIoParallelism, d.ioParallelism);
  io.word(offAtomicSectorSize, d.metadataAtomicSectorSize);
  io.uhalf(offSubblocksPerDirBlock, d.subblocksPerDirBlock);
  io.uhalf(offDirAlignmentShift, d.dirAlignmentShift);
  io.uhalf(offSubblocksPerInodeBlock, d.subblocksPerInodeBlock);
  io.uhalf(offSubblocksPerAllocMapBlock, d.subblocksPerAllocMapBlock);
  io.uhalf(offSubblocksPerIAllocMapBlock, d.subblocksPerIAllocMapBlock);
  io.word(offLogFileSize, d.logFileSize);
  io.word(offOrigFmtVersion, d.origFmtVersion);
  io.word(offOrigFmtSysFlags, d.origFmtSysFlags);
  io.word(offDiskAddrSize, d.diskAddrSize);
  io.word(offVrchfsVersion, d.vrchfsVersion);
  io.word(offNReservedInodes, d.nReservedInodes);
  io.word(offBytesPerAllocSegment, d.bytesPerAllocSegment);
  io.word(offNAllocRegions, d.nAllocRegions);
  io.word(offNSegmentsPerRegion, d.nSegmentsPerRegion);
  io.word(offNInodes, d.nInodes);
  io.uhalf(offSummaryStates + 0, d.userFilesUnbalanced);
  io.uhalf(offSummaryStates + 2, d.metaFilesUnbalanced);
  io.uhalf(offSummaryStates + 4, d.userFilesIllReplicated);
  io.uhalf(offSummaryStates + 6, d.metaFilesIllReplicated);
  io.uhalf(offSummaryStates + 8, d.userFilesExposed);
  io.uhalf(offSummaryStates + 10, d.metaFilesExposed);
  io.word(offMaxInodes, d.maxInodes);
  io.word(offSurplusInodes, d.surplusInodes);
  io.word(offIBitsPerSegment, d.imapLayout.nBitsPerSegment);
  io.word(offNSegmentsPerIRegion, d.nSegmentsPerIRegion);
  io.word(offDmSGEventList, d.dmSGEventList);
  io.word(offEnableDmapi, d.EnableDmapi);
  io.word(offTokenPrefetchLevel, d.tokenPrefetchLevel);
  io.word(offMaxAllowedReplicas, d.maxAllowedReplicas);
  io.word(offINRegions, d.imapLayout.nRegions);
  io.word(offEnableMevrola, d.EnableMevrola);
  io.uhalf(offIMapType, d.imapLayout.imType);
  io.uhalf(offBlockMapType, d.blockMapType);
  io.word(offIBitsPerSubsegment, d.imapLayout.nBitsPerSubsegment);
  io.word(offDiskDataVersion, d.diskDataVersion);
  io.word(offNDiskDataItems, d.nDiskDataItems);
  io.word(offMaxLogGroupNum, d.maxLogGroupNum);
  io.word(offLogDataVersion, d.logDataVersion);
  io.word(offNLogDataItems, d.nLogDataItems);
  io.word(offUserQFInode, d.userQFInode);
  io.word(offGroupQFInode, d.groupQFInode);
  io.word(offXAttrFileInode, d.xAttrFileInode);
  io.word(offSnapDataVersion, d.snapDataVersion);
  io.word(offNSGSnapItems, d.nSGSnapItems);
  io.word(offMaxSGSnapItems, d.maxSGSnapItems);
  io.word(offMaxSGSnapId, d.maxSGSnapId);
  io.bytes(offResIdVersion, d.resIdVersion, sizeof d.resIdVersion);
  io.bytes(offResIdSnapId, d.resIdSnapId, sizeof d.resIdSnapId);
  io.bytes(offResIdStripeId, &d.resIdStripeId, sizeof d.resIdStripeId);
  io.bytes(offResIdTime, d.resIdTime, sizeof d.resIdTime);
  io.word(offResIdFlags, d.resIdFlags);
  io.word(offDiskConfigVersion, d.diskConfigVersion);
}

// A cursor over the variable part: every piece is checked against the end
// before it is touched; once a piece does not fit the cursor stays failed.
class Cursor {
 public:
  // Decoding and encoding both walk the variable part with this cursor, over the range from start
  // up to but not including end.
  Cursor(unsigned char* start, unsigned char* end) : p(start), end(end) {}
  // Tells a piece that did not fit from a string whose memory could not be had; pieceResult
  // depends on the difference.
  bool ok() const { return !failed; }
  // The next n bytes, or null when they would pass the end.
  unsigned char* take(long n)
  {
    // Compares n with the room left instead of forming p + n, which could already lie outside the
    // buffer. A length of 0 fits even at the very end and gives a non-null position, so null means
    // failure alone.
    if (failed || n < 0 || n > end - p) {
      failed = true;
      return nullptr;
    }
    unsigned char* at = p;
    p += n;
    return at;
  }
  // After the last item this is where the padding of an encoded record starts.
  unsigned char* pos() const { return p; }

 private:
  unsigned char* p;
  unsigned char* end;
  bool failed = false;
};

// A stored string of len bytes copied with a terminating zero into memory
// from alloc; a length of 0 gives no string.
template <class Alloc> bool copyString(const unsigned char* from, int len, char** toP, Alloc alloc)
{
  *toP = nullptr;
  if (len == 0)
    return true;
  // The extra byte is for the added zero. A file system name is stored with its zero counted, so
  // "fs" has length 3, takes 4 bytes here and ends in two zeros.
  char* s = alloc(len + 1);
  if (s == nullptr)
    return false;
  std::memcpy(s, from, len);
  s[len] = '\0';
  *toP = s;
  return true;
}

// Gives null instead of throwing when memory runs out, so that the failure can be returned as an
// error code. The string is released with delete[].
char* heapString(int n) { return new (std::nothrow) char[n]; }
char* sharedString(int n) { return StripeGroupDesc::allocSnapName(nullptr, n); }

// The length without the zero, as the strings inside items store it; a null string counts as 0.
// lenWithZero is the counterpart for the strings whose length is in the header.
int storedLen(const char* s) { return s != nullptr ? (int)std::strlen(s) : 0; }

// Prints the general message and hands err back, so that a check can refuse the record in one
// return statement.
Errno badDesc(int cmdFd, Errno err)
{
  eprintf(cmdFd, CatSet, 2, "%s", BadDescText);
  return err;
}

}  // namespace


// ---------------------------------------------------------------- decoding

namespace {

// The defaults that decoding gives fields which older versions left zero.
void applyHeaderDefaults(StripeGroupDesc& d, const unsigned char* p)
{
  if (d.sgDescAreaSize == 0)
    d.sgDescAreaSize = DefaultDescAreaSize;
  // These single bytes are outside mapHeader and are read straight from the record.
  d.snaplinkEnabled = p[offSnaplinkEnabled];
  d.SMBCIFSSemantic = p[offSMBCIFSSemantic] == 1 ? 1 : 0;
  // A zero byte counts as pending, so a finished migration needs a stored value of its own, which
  // encodeHeader writes.
  uint8_t mig = p[offDescMigratePending];
  d.descMigratePending = (mig == 0 || mig == MigratePendingStored) ? 1 : 0;
  d.snaplinkAllDirs = p[offSnaplinkAllDirs];
  // Stored in milliseconds and kept as a time in seconds: 2500 becomes 2.5.
  d.longIOWarnLen = HiResTime(getBE32(p + offLongIOWarnLen) / 1000.0);
  if (d.ioParallelism == 0)
    d.ioParallelism = 1;
  if (d.metadataAtomicSectorSize == 0)
    d.metadataAtomicSectorSize = DefaultAtomicSectorSize;
  // A count that was not stored means that this kind of block is as large as a full block.
  for (int32_t* s : {&d.subblocksPerDirBlock, &d.subblocksPerInodeBlock,
                     &d.subblocksPerAllocMapBlock, &d.subblocksPerIAllocMapBlock})
    if (*s == 0)
      *s = d.subblocksPerFullBlock;
  if (d.dirAlignmentShift == 0)
    d.dirAlignmentShift = DefaultDirAlignmentShift;
  if (d.logFileSize == 0)
    d.logFileSize = DefaultLogFileSize;
  // Falls back to the present number of inodes, which mapHeader has already read.
  if (d.maxInodes < 1)
    d.maxInodes = d.nInodes;
  if (d.surplusInodes < 1)
    d.surplusInodes = 0;
  // Must come before the segment size, which is derived by dividing by this count and rounding up:
  // 1000 inodes in 3 regions give (1000 + 2) / 3 = 334 bits. The sum is made in 64 bits so that a
  // large inode count cannot overflow it.
  if (d.imapLayout.nRegions < 1)
    d.imapLayout.nRegions = d.nAllocRegions;
  // A record without regions has no segment size to derive: it stays 0.
  if (d.imapLayout.nBitsPerSegment < 1 && d.imapLayout.nRegions > 0)
    d.imapLayout.nBitsPerSegment =
        (int32_t)(((int64_t)d.nInodes + d.imapLayout.nRegions - 1) / d.imapLayout.nRegions);
  if (d.nSegmentsPerIRegion < 1)
    d.nSegmentsPerIRegion = 1;
  // Inode 0 stands for no file and is kept as -1, as decodeSnapItem does for the inodes of a
  // snapshot.
  if (d.xAttrFileInode == 0)
    d.xAttrFileInode = -1;
}

// Counts that no usable descriptor has are refused before anything is
// allocated by them or asserted of them.
bool countsUsable(const StripeGroupDesc& d, int nInode0Addrs, int nameLen)
{
  // decodeRecord has by now replaced an address size of 0 and refused the 96 form with a message
  // of its own, so any other size left here is a damaged record.
  if (d.diskAddrSize != DiskAddrSize48 || nInode0Addrs < 0 || nInode0Addrs > MaxInode0Addrs ||
      nameLen < 0)
    return false;
  // The upper limit keeps the disk items within the descriptor's table of pointers. The log items
  // get theirs in allocItems, from the size of the buffer.
  if (d.nDiskDataItems < 0 || d.nDiskDataItems > MaxDiskDataItems || d.nLogDataItems < 0)
    return false;
  // The snapshot array is allocated for maxSGSnapItems and filled with nSGSnapItems, so the second
  // must not exceed the first.
  if (d.nSGSnapItems < 0 || d.maxSGSnapItems < 0 || d.maxSGSnapItems > MaxSnapItems ||
      d.nSGSnapItems > d.maxSGSnapItems)
    return false;
  // Each snapshot item holds defaultMaxMetadataReplicas addresses. A negative number would make
  // the computed item size too small.
  if (d.nSGSnapItems > 0 &&
      (d.curFmtVersion < SnapFmtVersion || d.defaultMaxMetadataReplicas < 0))
    return false;
  return true;
}

// An item is a fixed front, two strings and a fixed tail, each taken from the cursor before it is
// read. False means either that a piece did not fit or that there was no memory for a string; the
// caller asks pieceResult which.
bool decodeDiskItem(Cursor& c, SGDiskData* d)
{
  // The 2 bytes more are the length of the name, which must be known before the next piece can be
  // taken.
  const unsigned char* p = c.take(diNameLen + 2);
  if (p == nullptr)
    return false;
  std::memcpy(&d->uid, p + diUid, sizeof d->uid);
  d->status = (DiskConfigStatus)getBE32(p + diStatus);
  d->availability = (DiskAvailability)getBE32(p + diAvailability);
  d->failureConfigVersion = (int32_t)getBE32(p + diFailureConfigVersion);
  int n = getBE16(p + diNameLen);
  // The stored length leaves out the zero that follows the string, so a name of length 4 takes 5
  // bytes.
  if ((p = c.take(n + 1)) == nullptr || !copyString(p, n, &d->devNameHintP, heapString))
    return false;
  if ((p = c.take(2)) == nullptr)
    return false;
  int t = getBE16(p);
  if ((p = c.take(t + 1)) == nullptr || !copyString(p, t, &d->driverTypeP, heapString))
    return false;
  if ((p = c.take(DiskItemTailSize)) == nullptr)
    return false;
  // These offsets are repeated in encodeDiskItem and must change together with it; no shared map
  // covers the items. The last field ends at byte 48 of the tail.
  d->pSectorSize = (int32_t)getBE32(p);
  d->failureGroupId = (int32_t)getBE32(p + 4);
  d->holdsData = (int16_t)getBE16(p + 8);
  d->holdsMetadata = (int16_t)getBE16(p + 10);
  d->nSectors = (int32_t)getBE32(p + 12);
  d->quorumWeight[0] = (int16_t)getBE16(p + 16);
  d->quorumWeight[1] = (int16_t)getBE16(p + 18);
  d->inode0Sector = (int32_t)getBE32(p + 20);
  d->allocBitsPerRegion = (int32_t)getBE32(p + 24);
  d->allocSegOffset = (int32_t)getBE32(p + 28);
  d->allocSegNum = (int32_t)getBE32(p + 32);
  d->allocCarried[0] = (int32_t)getBE32(p + 36);
  d->allocCarried[1] = (int32_t)getBE32(p + 40);
  d->alignSectors = (int32_t)getBE32(p + 44);
  return true;
}

// Has a fixed size and no strings, so it can fail only by passing the end, and the caller returns
// that error directly.
bool decodeLogItem(Cursor& c, SGLogData* l)
{
  const unsigned char* p = c.take(LogItemSize);
  if (p == nullptr)
    return false;
  l->logGroupNum = (int32_t)getBE32(p);
  std::memcpy(l->da.bytes, p + 4, sizeof l->da.bytes);
  l->carried = (int32_t)getBE32(p + 10);
  std::memcpy(&l->logGenNum, p + 14, sizeof l->logGenNum);
  l->logInodeNum = (int32_t)getBE32(p + 18);
  l->nSectors = (int32_t)getBE32(p + 22);
  return true;
}

bool decodeSnapItem(Cursor& c, SGSnapData* s, int nAddrs, int addrSize)
{
  // The size depends on the number of addresses, and the last 2 bytes are the length of the
  // directory name that follows them.
  const unsigned char* p = c.take(SnapItemAddrOffset + (long)nAddrs * addrSize + 2);
  if (p == nullptr)
    return false;
  s->snapStatus = (SGSnapStatus)getBE32(p);
  s->snapId = (int32_t)getBE32(p + 4);
  s->snapMountId = (int32_t)getBE32(p + 8);
  s->snapInodeDA.getFromArray((const DiskAddr48*)(p + SnapItemAddrOffset), 0, nAddrs, addrSize);
  int n = getBE16(p + SnapItemAddrOffset + nAddrs * addrSize);
  if ((p = c.take(n + 1)) == nullptr || !copyString(p, n, &s->snapDirNameP, sharedString))
    return false;
  if ((p = c.take(SnapItemTailSize)) == nullptr)
    return false;
  std::memcpy(s->resIdSnapId, p, 8);
  std::memcpy(&s->resIdStripeId, p + 8, 8);
  std::memcpy(s->snapTime, p + 16, 8);
  int32_t* inodes[] = {&s->snapXAttrFileInode, &s->snapUserQFInode, &s->snapGroupQFInode};
  // A stored 0 means that the snapshot has no such file, which is -1 in memory. A -1 that was
  // written comes back unchanged.
  for (int i = 0; i < 3; i++) {
    *inodes[i] = (int32_t)getBE32(p + 24 + 4 * i);
    if (*inodes[i] == 0)
      *inodes[i] = -1;
  }
  return true;
}

// A piece that does not fit gives 7; one whose memory cannot be had, 12.
Errno pieceResult(const Cursor& c) { return c.ok() ? E_NOMEM : E_2BIG; }

// The variable part in its order: name, inode-file address, disk, log and
// snapshot items, the latest snapshot's name, the snapshot-link name.
Errno decodeItems(StripeGroupDesc& d, Cursor& c, const unsigned char* hdr)
{
  // Read from the raw header because the descriptor has no member for it. countsUsable has already
  // refused a negative length.
  int nameLen = (int32_t)getBE32(hdr + offNameLen);
  const unsigned char* p = c.take(nameLen);
  if (p == nullptr || !copyString(p, nameLen, &d.nameP, heapString))
    return pieceResult(c);
  int nInode0 = (int32_t)getBE32(hdr + offNInode0Addrs);
  // Nothing is allocated in this step, so a failure can only mean that the addresses do not fit.
  if ((p = c.take((long)nInode0 * d.diskAddrSize)) == nullptr)
    return E_2BIG;
  d.inode0Addr.getFromArray((const DiskAddr48*)p, 0, nInode0, d.diskAddrSize);
  for (int i = 0; i < d.nDiskDataItems; i++)
    if (!decodeDiskItem(c, d.diskDataPP[i]))
      return pieceResult(c);
  for (int i = 0; i < d.nLogDataItems; i++)
    if (!decodeLogItem(c, &d.logDataP[i]))
      return E_2BIG;
  for (int i = 0; i < d.nSGSnapItems; i++)
    if (!decodeSnapItem(c, &d.snapDataP[i], d.defaultMaxMetadataReplicas, d.diskAddrSize))
      return pieceResult(c);
  int latestLen = getBE16(hdr + offLatestNameLen);
  if ((p = c.take(latestLen)) == nullptr ||
      !copyString(p, latestLen, &d.snapDirLatestP, sharedString))
    return pieceResult(c);
  int snaplinkLen = getBE16(hdr + offSnaplinkNameLen);
  if ((p = c.take(snaplinkLen)) == nullptr ||
      !copyString(p, snaplinkLen, &d.snaplinkNameP, sharedString))
    return pieceResult(c);
  // The encoder leaves out a name that is the default, so a missing one is filled in again here,
  // though only for versions that know snapshots.
  if (d.snaplinkNameP == nullptr && d.curFmtVersion >= SnapFmtVersion &&
      (d.snaplinkNameP = StripeGroupDesc::allocSnapName(StripeGroupDesc::DefaultSnaplinkName, 0)) ==
          nullptr)
    return E_NOMEM;
  return E_OK;
}

// The items, zeroed, before the walk fills them.  A count that the record
// cannot hold would run past its end: 7 before anything of its size is
// allocated.
Errno allocItems(StripeGroupDesc& d, int bufLen)
{
  // Each count is weighed with the smallest size of its items, without strings or snapshot
  // addresses. A count that passes may still run past the end, and the cursor catches that during
  // the walk.
  long room = bufLen - HeaderSize;
  if ((long)d.nDiskDataItems * DiskItemFixedSize > room ||
      (long)d.nLogDataItems * LogItemSize > room ||
      (long)d.nSGSnapItems * SnapItemFixedSize > room)
    return E_2BIG;
  // What was allocated before a failure stays attached to the descriptor; the remaining slots are
  // still null from decodeRecord.
  for (int i = 0; i < d.nDiskDataItems; i++)
    if ((d.diskDataPP[i] = StripeGroupDesc::allocDiskItem()) == nullptr)
      return E_NOMEM;
  if (d.nLogDataItems > 0 &&
      (d.logDataP = new (std::nothrow) SGLogData[d.nLogDataItems]()) == nullptr)
    return E_NOMEM;
  // Sized by the maximum and not by the present count. The room test above says nothing about the
  // maximum, which countsUsable has limited instead.
  if (d.maxSGSnapItems > 0 &&
      (d.snapDataP = StripeGroupDesc::allocSnapData(d.maxSGSnapItems)) == nullptr)
    return E_NOMEM;
  return E_OK;
}

// Needs the disk items decoded, since their weights make up the quorum size. For each class, a
// read and a write quorum must together exceed that size, so that any two such sets share a
// member. With size 3, quorums 2 and 2 pass because 4 > 3, while 1 and 2 are refused.
Errno checkQuorum(const StripeGroupDesc& d, int cmdFd)
{
  for (int c = 0; c < NQuorumClasses; c++) {
    int size = d.catQuorumWeight[c];
    for (int i = 0; i < d.nDiskDataItems; i++)
      size += d.diskDataPP[i]->quorumWeight[c];
    int r = d.readQuorum[c], w = d.writeQuorum[c];
    // With a total weight of 0 the overlap is not asked for, so quorums of 0 and 0 pass.
    if (r > size || w > size || (size > 0 && r + w <= size)) {
      eprintf(cmdFd, CatSet, 3,
              "Inconsistent file system quorum. readQuorum=%d writeQuorum=%d quorumSize=%d.\n", r,
              w, size);
      return E_INVAL;
    }
  }
  return E_OK;
}

// The record's frame: magic, length, checksum and version.
Errno checkFrame(const unsigned char* p, int bufLen, int cmdFd)
{
  // The length is tested first, so that a tiny buffer is not read past its end for the magic
  // number.
  if (bufLen < (int)sizeof(Magic) || getBE32(p + offMagic) != Magic) {
    eprintf(cmdFd, CatSet, 1, "%s", IncompatibleText);
    return E_NOT_FORMATTED;
  }
  // A buffer shorter than the header holds no descriptor.
  if (bufLen < HeaderSize)
    return badDesc(cmdFd, E_INVAL);
  // A stored length below the header would put the checksum outside it.
  uint32_t len = getBE32(p + offLength);
  // Compared as unsigned numbers, so a stored length with the top bit set counts as huge and not
  // as negative.
  if (len > (uint32_t)bufLen || len < (uint32_t)HeaderSize)
    return badDesc(cmdFd, E_INVAL);
  // A record stored with NoChecksum is not compared. Otherwise the sum covers the stored length,
  // not the whole buffer, and passes over its own field.
  uint32_t sum = getBE32(p + offChecksum);
  if (sum != NoChecksum && sum != CalcChecksum(p, (int)len, offChecksum))
    return badDesc(cmdFd, E_INVAL);
  // Comes after the checksum, so that a damaged record is reported as bad and only an intact one
  // as incompatible.
  int32_t version = (int32_t)getBE32(p + offCurFmtVersion);
  if (version < MinFmtVersion || version > MaxFmtVersion || getBE32(p + offZero152) != 0) {
    eprintf(cmdFd, CatSet, 1, "%s", IncompatibleText);
    return E_FORMAT;
  }
  return E_OK;
}

// The order matters: the frame is checked before any field is believed, the defaults are filled in
// before the counts are judged, and the counts are judged before memory is allocated by them.
Errno decodeRecord(StripeGroupDesc& d, unsigned char* p, int bufLen, int cmdFd)
{
  Errno e = checkFrame(p, bufLen, cmdFd);
  if (e != E_OK)
    return e;
  HeaderReader rd{p};
  mapHeader(rd, d);
  applyHeaderDefaults(d, p);
  // The pointers are overwritten and not freed, so the descriptor must own no items when decoding
  // starts. Clearing them before the first allocation leaves null, not stray values, for whatever
  // a later failure does not reach.
  d.nameP = nullptr;
  d.logDataP = nullptr;
  d.snapDataP = nullptr;
  d.snapDirLatestP = nullptr;
  d.snaplinkNameP = nullptr;
  d.configVersionOnDisk = 0;
  std::memset(d.diskDataPP, 0, sizeof d.diskDataPP);

  if (d.diskAddrSize == 0)
    d.diskAddrSize = DiskAddrSize48;
  // Tested before countsUsable, which would refuse this size as a damaged record instead of an
  // unsupported feature.
  if (d.diskAddrSize == DiskAddrSize96) {
    eprintf(cmdFd, CatSet, 82,
            "This filesystem utilizes features that are not available in this version of "
            "Zelt.\n");
    return E_FORMAT;
  }
  // Existing snapshots turn the links on, whatever the stored byte says.
  if (d.nSGSnapItems >= 1)
    d.snaplinkEnabled = 1;
  if (!countsUsable(d, (int32_t)getBE32(p + offNInode0Addrs), (int32_t)getBE32(p + offNameLen)))
    return badDesc(cmdFd, E_INVAL);
  if ((e = d.calcStripeGroupParms1(cmdFd)) != E_OK)
    return e;
  if ((e = allocItems(d, bufLen)) != E_OK)
    return e;
  Cursor c(p + HeaderSize, p + bufLen);
  if ((e = decodeItems(d, c, p)) != E_OK)
    return e;

  d.configVersionOnDisk = 0;
  // The reported states start out equal to the decoded ones.
  d.reportedUserFilesUnbalanced = d.userFilesUnbalanced;
  d.reportedMetaFilesUnbalanced = d.metaFilesUnbalanced;
  d.reportedUserFilesIllReplicated = d.userFilesIllReplicated;
  d.reportedMetaFilesIllReplicated = d.metaFilesIllReplicated;
  d.reportedUserFilesExposed = d.userFilesExposed;
  d.reportedMetaFilesExposed = d.metaFilesExposed;
  // Runs once the items are in place, unlike the first calculation, which has only the header to
  // work with.
  if ((e = d.calcStripeGroupParms2()) != E_OK)
    return e;
  return checkQuorum(d, cmdFd);
}

}  // namespace

// On an error the descriptor may be partly filled: header fields are already replaced, and items
// allocated before the failure stay attached.
Errno StripeGroupDesc::readFromBuf(char* buf, int bufLen, int cmdFd, StripeGroup*)
{
  Errno e = decodeRecord(*this, reinterpret_cast<unsigned char*>(buf), bufLen, cmdFd);
  if (e != E_OK)
    TRACE_X(TRACE_DISK, 1, HookDecodeFailed, "readFromBuf: descriptor refused, err %d\n", e);
  return e;
}

// ---------------------------------------------------------------- encoding

namespace {

// Must agree with what encodeSnapItem takes from the cursor, because calcSize adds these sizes up
// to fix the end of the record.
int snapItemSize(const SGSnapData& s, int nAddrs, int addrSize)
{
  return SnapItemFixedSize + nAddrs * addrSize + storedLen(s.snapDirNameP);
}

// The length stored for a string that includes its zero: 0 for none.
int lenWithZero(const char* s) { return s != nullptr ? (int)std::strlen(s) + 1 : 0; }

// A string of an item: its 16-bit length, its bytes and a zero.
bool putString(Cursor& c, const char* s)
{
  int n = storedLen(s);
  // A string longer than 65535 bytes is refused, as its length would not fit into 16 bits. "nsd"
  // takes 2 + 3 + 1 = 6 bytes and stores the length 3. The closing zero is not written here: it is
  // there because writeToBuf clears the buffer beforehand.
  unsigned char* p = n <= UINT16_MAX ? c.take(2 + n + 1) : nullptr;
  if (p == nullptr)
    return false;
  putBE16(p, (uint16_t)n);
  if (n > 0)
    std::memcpy(p + 2, s, n);
  return true;
}

// The mirror of decodeDiskItem. The front is taken without the name's 2 length bytes, because
// putString takes them along with the string.
bool encodeDiskItem(Cursor& c, const SGDiskData* d)
{
  unsigned char* p = c.take(diNameLen);
  if (p == nullptr)
    return false;
  std::memcpy(p + diUid, &d->uid, sizeof d->uid);
  putBE32(p + diStatus, (uint32_t)d->status);
  putBE32(p + diAvailability, (uint32_t)d->availability);
  putBE32(p + diFailureConfigVersion, (uint32_t)d->failureConfigVersion);
  // A null string is stored with length 0 and is decoded as null again; an empty string also comes
  // back as null.
  if (!putString(c, d->devNameHintP) || !putString(c, d->driverTypeP) ||
      (p = c.take(DiskItemTailSize)) == nullptr)
    return false;
  putBE32(p, (uint32_t)d->pSectorSize);
  putBE32(p + 4, (uint32_t)d->failureGroupId);
  putBE16(p + 8, (uint16_t)d->holdsData);
  putBE16(p + 10, (uint16_t)d->holdsMetadata);
  putBE32(p + 12, (uint32_t)d->nSectors);
  putBE16(p + 16, (uint16_t)d->quorumWeight[0]);
  putBE16(p + 18, (uint16_t)d->quorumWeight[1]);
  putBE32(p + 20, (uint32_t)d->inode0Sector);
  putBE32(p + 24, (uint32_t)d->allocBitsPerRegion);
  putBE32(p + 28, (uint32_t)d->allocSegOffset);
  putBE32(p + 32, (uint32_t)d->allocSegNum);
  putBE32(p + 36, (uint32_t)d->allocCarried[0]);
  putBE32(p + 40, (uint32_t)d->allocCarried[1]);
  putBE32(p + 44, (uint32_t)d->alignSectors);
  return true;
}

// Uses the same offsets as decodeLogItem. The generation number is copied without byte-order
// conversion in both directions.
bool encodeLogItem(Cursor& c, const SGLogData& l)
{
  unsigned char* p = c.take(LogItemSize);
  if (p == nullptr)
    return false;
  putBE32(p, (uint32_t)l.logGroupNum);
  std::memcpy(p + 4, l.da.bytes, sizeof l.da.bytes);
  putBE32(p + 10, (uint32_t)l.carried);
  std::memcpy(p + 14, &l.logGenNum, sizeof l.logGenNum);
  putBE32(p + 18, (uint32_t)l.logInodeNum);
  putBE32(p + 22, (uint32_t)l.nSectors);
  return true;
}

bool encodeSnapItem(Cursor& c, const SGSnapData& s, int nAddrs, int addrSize)
{
  // Ends right after the addresses, while the decoder's first piece also covers the name length
  // that putString writes next.
  unsigned char* p = c.take(SnapItemAddrOffset + nAddrs * addrSize);
  if (p == nullptr)
    return false;
  putBE32(p, (uint32_t)s.snapStatus);
  putBE32(p + 4, (uint32_t)s.snapId);
  putBE32(p + 8, (uint32_t)s.snapMountId);
  s.snapInodeDA.putIntoArray((DiskAddr48*)(p + SnapItemAddrOffset), 0, nAddrs, addrSize);
  if (!putString(c, s.snapDirNameP) || (p = c.take(SnapItemTailSize)) == nullptr)
    return false;
  std::memcpy(p, s.resIdSnapId, 8);
  std::memcpy(p + 8, &s.resIdStripeId, 8);
  std::memcpy(p + 16, s.snapTime, 8);
  putBE32(p + 24, (uint32_t)s.snapXAttrFileInode);
  putBE32(p + 28, (uint32_t)s.snapUserQFInode);
  putBE32(p + 32, (uint32_t)s.snapGroupQFInode);
  return true;
}

// A string stored by its length at a header offset of maxLen at most: the
// bytes and its zero.
bool putRawString(Cursor& c, const char* s, long maxLen)
{
  // Only the bytes go here; the length is put into the header by encodeHeader. Both use
  // lenWithZero and must go on agreeing, or the decoder would look for the next piece in the wrong
  // place. "fs" takes 3 bytes and a null string none.
  int n = lenWithZero(s);
  unsigned char* p = n <= maxLen ? c.take(n) : nullptr;
  if (p == nullptr)
    return false;
  if (n > 0)
    std::memcpy(p, s, n);
  return true;
}

// Writes the mapped fields and those that mapHeader leaves out. Magic, length, time and checksum
// are left to writeToBuf, which sets them last.
void encodeHeader(const StripeGroupDesc& d, unsigned char* p, const char* snaplinkStored)
{
  HeaderWriter wr{p};
  mapHeader(wr, d);
  putBE32(p + offNameLen, (uint32_t)lenWithZero(d.nameP));
  p[offSnaplinkEnabled] = d.snaplinkEnabled != 0;
  p[offSMBCIFSSemantic] = d.SMBCIFSSemantic != 0;
  p[offDescMigratePending] = d.descMigratePending ? MigratePendingStored : MigrateCompleteStored;
  p[offSnaplinkAllDirs] = d.snaplinkAllDirs != 0;
  // The reverse of the decoding: 2 seconds and 500000000 nanoseconds give 2000 + 500 = 2500
  // milliseconds. A fraction of a millisecond is dropped.
  putBE32(p + offLongIOWarnLen, d.longIOWarnLen.seconds * 1000u +
                                    d.longIOWarnLen.nanoseconds / 1000000u);
  putBE32(p + offConst156, Const156);
  putBE32(p + offNInode0Addrs, d.inode0Addr.nValidDiskAddrs);
  putBE32(p + offConst408, Const408);
  putBE32(p + offConst424, Const424);
  putBE32(p + offConst460, Const460);
  // A null snaplinkStored gives length 0, which the decoder of a snapshot format takes as the
  // default name.
  putBE16(p + offSnaplinkNameLen, (uint16_t)lenWithZero(snaplinkStored));
  putBE16(p + offLatestNameLen, (uint16_t)lenWithZero(d.snapDirLatestP));
}

// Writes the pieces in the order in which decodeItems reads them. No positions are stored in the
// record, so a change of order or size has to be made in both.
bool encodeItems(const StripeGroupDesc& d, Cursor& c, const char* snaplinkStored)
{
  if (!putRawString(c, d.nameP, INT32_MAX))
    return false;
  int nInode0 = d.inode0Addr.nValidDiskAddrs;
  unsigned char* p = c.take(nInode0 * d.diskAddrSize);
  if (p == nullptr)
    return false;
  if (nInode0 > 0)
    d.inode0Addr.putIntoArray((DiskAddr48*)p, 0, nInode0, d.diskAddrSize);
  for (int i = 0; i < d.nDiskDataItems; i++)
    if (!encodeDiskItem(c, d.diskDataPP[i]))
      return false;
  for (int i = 0; i < d.nLogDataItems; i++)
    if (!encodeLogItem(c, d.logDataP[i]))
      return false;
  for (int i = 0; i < d.nSGSnapItems; i++)
    if (!encodeSnapItem(c, d.snapDataP[i], d.defaultMaxMetadataReplicas, d.diskAddrSize))
      return false;
  return putRawString(c, d.snapDirLatestP, UINT16_MAX) &&
         putRawString(c, snaplinkStored, UINT16_MAX);
}

}  // namespace

// Adds up what encodeItems will take, piece by piece, so a new piece there must be counted here as
// well. Strings inside items count without their zero, the three others with it.
int StripeGroupDesc::calcSize() const
{
  long n = HeaderSize + lenWithZero(nameP) + (long)inode0Addr.nValidDiskAddrs * diskAddrSize;
  for (int i = 0; i < nDiskDataItems; i++)
    n += DiskItemFixedSize + storedLen(diskDataPP[i]->devNameHintP) +
         storedLen(diskDataPP[i]->driverTypeP);
  // With 48-bit addresses the bracket comes to LogItemSize, the size that encodeLogItem takes.
  n += (long)nLogDataItems * (diskAddrSize + LogItemSize - DiskAddrSize48);
  for (int i = 0; i < nSGSnapItems; i++)
    n += snapItemSize(snapDataP[i], defaultMaxMetadataReplicas, diskAddrSize);
  n += lenWithZero(snapDirLatestP);
  if (!snaplinkNameIsDefault())
    n += lenWithZero(snaplinkNameP);
  // Rounds up to a multiple of 4: 1021 becomes 1024, and 1024 stays as it is.
  return (int)((n + 3) & ~3L);
}

Errno StripeGroupDesc::writeToBuf(char* buf, int size, int bufSize) const
{
  // Snapshot items exist from the snapshot format on; every version that
  // decodes them encodes them in the same layout.
  ASSERT(curFmtVersion >= MinFmtVersion || (nDiskDataItems == 0 && nLogDataItems == 0));
  ASSERT(curFmtVersion >= SnapFmtVersion || nSGSnapItems == 0);
  ASSERT(inode0Addr.nValidDiskAddrs <= MaxInode0Addrs);
  // A size below 1 asks for the computed one. A larger size than needed leaves padding behind the
  // items, and one too small for them fails in encodeItems.
  if (size < 1)
    size = calcSize();
  TRACE_X(TRACE_FS, 3, HookEncode, "writeToBuf: version %d size %d bufSize %d\n", curFmtVersion,
          size, bufSize);
  // Refused before the buffer is touched. When encodeItems fails later, the buffer has already
  // been overwritten and holds no magic, length or checksum.
  if (size > bufSize || size < HeaderSize)
    return E_2BIG;
  // Clears all of bufSize, also beyond the record. The zeros after the items' strings and the
  // header bytes that no field fills come from this step.
  std::memset(buf, 0, bufSize);
  unsigned char* p = reinterpret_cast<unsigned char*>(buf);
  const char* snaplinkStored = snaplinkNameIsDefault() ? nullptr : snaplinkNameP;
  encodeHeader(*this, p, snaplinkStored);
  Cursor c(p + HeaderSize, p + size);
  if (!encodeItems(*this, c, snaplinkStored))
    return E_2BIG;
  // Covers the bytes between the last item and the rounded size, which are part of the checksum.
  std::memset(c.pos(), 0, p + size - c.pos());
  putBE32(p + offMagic, Magic);
  putBE32(p + offLength, (uint32_t)size);
  // The time of writing is part of the record, so encoding an unchanged descriptor again can give
  // different bytes and another checksum.
  putBE32(p + offTime, HiResTime::now().seconds);
  // Must be the last store into the record, since the sum covers all the other fields, magic,
  // length and time included. checkFrame repeats the same calculation over the stored length.
  putBE32(p + offChecksum, CalcChecksum(p, size, offChecksum));
  return E_OK;
}
