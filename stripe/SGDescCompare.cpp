// Comparing descriptors member by member, with every difference traced,
// and the string and disk-item copies that merging a newer descriptor
// into the live one uses.
#include <cstdio>
#include <cstring>
#include <new>

#include "disk/Disk.h"
#include "stripe/SGDescReplica.h"
#include "tasking/Trace.h"

namespace {
constexpr unsigned HookDescDiff = 0x36115001;
constexpr unsigned HookCopyDisk = 0x36115002;
// Covers bits 0 to 22. operator== masks both event words with it, so two descriptors whose words
// differ in bit 23 or higher still compare equal.
constexpr uint32_t DmEventMask = 0x7FFFFF;

// Counts the differences of one comparison.
struct Differ {
  int n = 0;
  // Compares the raw bytes of the two members, so a struct member is equal when its whole
  // representation is, and an array member is compared over its full length, since T is then the
  // array type. A char pointer passed here would compare addresses, so text has to go through
  // str().
  template <typename T>
  void operator()(const char* name, const T& a, const T& b)
  {
    if (std::memcmp(&a, &b, sizeof(T)) != 0) {
      TraceSGDescDiff(name, int(sizeof(T)), &a, &b);
      n++;
    }
  }
  void str(const char* name, const char* a, const char* b)
  {
    if (strcmpn(a, b) != 0) {
      // Width -1 selects the string format in TraceSGDescDiff, which also accepts the null
      // pointers that may arrive here.
      TraceSGDescDiff(name, -1, a, b);
      n++;
    }
  }
};

const char* holdsText(const SGDiskData* d)
{
  if (d->holdsData && d->holdsMetadata)
    return "dataAndMeta";
  if (d->holdsData)
    return "dataOnly";
  return d->holdsMetadata ? "metadataOnly" : "none";
}

// Relies on a local called diff and a parameter called o, both of which operator== provides. The
// member expression itself becomes the trace label, so a nested member is traced under its full
// path, such as imapLayout.nRegions.
#define CMP(m) diff(#m, m, o.m)
// For two-element arrays: each element is counted and traced under its own label, such as
// readQuorum[0] and readQuorum[1], where CMP would report the array as one difference.
#define CMP2(m) (diff(#m "[0]", m[0], o.m[0]), diff(#m "[1]", m[1], o.m[1]))

// Items are matched by position. allocCarried and fgIndex are left out although copyDiskData
// copies them, so a difference in those alone leaves two descriptors equal.
void compareDisks(Differ& diff, const StripeGroupDesc& a, const StripeGroupDesc& b)
{
  // With 3 items against 5, items 0 to 2 are compared here. The unequal counts are themselves a
  // difference, found by CMP(nDiskDataItems) in operator==, so stopping at the shorter array hides
  // nothing.
  int n = a.nDiskDataItems < b.nDiskDataItems ? a.nDiskDataItems : b.nDiskDataItems;
  for (int i = 0; i < n; i++) {
    const SGDiskData& x = *a.diskDataPP[i];
    const SGDiskData& o = *b.diskDataPP[i];
    diff("disk status", x.status, o.status);
    // The status has to be compared before this skip: if one side is DiskNotInUse and the other is
    // not, that single difference is what makes the items unequal. When both are unused, the
    // leftover contents of the items do not matter.
    if (x.status == DiskNotInUse)
      continue;
    diff("disk uid", x.uid, o.uid);
    diff("disk availability", x.availability, o.availability);
    diff("disk failureConfigVersion", x.failureConfigVersion, o.failureConfigVersion);
    diff.str("disk devNameHintP", x.devNameHintP, o.devNameHintP);
    diff.str("disk driverTypeP", x.driverTypeP, o.driverTypeP);
    diff("disk pSectorSize", x.pSectorSize, o.pSectorSize);
    diff("disk failureGroupId", x.failureGroupId, o.failureGroupId);
    diff("disk holdsData", x.holdsData, o.holdsData);
    diff("disk holdsMetadata", x.holdsMetadata, o.holdsMetadata);
    diff("disk nSectors", x.nSectors, o.nSectors);
    diff("disk quorumWeight[0]", x.quorumWeight[0], o.quorumWeight[0]);
    diff("disk quorumWeight[1]", x.quorumWeight[1], o.quorumWeight[1]);
    diff("disk inode0Sector", x.inode0Sector, o.inode0Sector);
    diff("disk allocBitsPerRegion", x.allocBitsPerRegion, o.allocBitsPerRegion);
    diff("disk allocSegOffset", x.allocSegOffset, o.allocSegOffset);
    diff("disk allocSegNum", x.allocSegNum, o.allocSegNum);
    diff("disk alignSectors", x.alignSectors, o.alignSectors);
  }
}

void compareLogsAndSnaps(Differ& diff, const StripeGroupDesc& a, const StripeGroupDesc& b)
{
  // Logs also pair up by index, so the same logs stored in another order count as differences.
  int n = a.nLogDataItems < b.nLogDataItems ? a.nLogDataItems : b.nLogDataItems;
  for (int i = 0; i < n; i++) {
    const SGLogData& x = a.logDataP[i];
    const SGLogData& o = b.logDataP[i];
    diff("log logGroupNum", x.logGroupNum, o.logGroupNum);
    diff("log da", x.da, o.da);
    diff("log logGenNum", x.logGenNum, o.logGenNum);
    diff("log logInodeNum", x.logInodeNum, o.logInodeNum);
    diff("log nSectors", x.nSectors, o.nSectors);
  }
  n = a.nSGSnapItems < b.nSGSnapItems ? a.nSGSnapItems : b.nSGSnapItems;
  for (int i = 0; i < n; i++) {
    const SGSnapData& x = a.snapDataP[i];
    const SGSnapData& o = b.snapDataP[i];
    diff("snap snapStatus", x.snapStatus, o.snapStatus);
    diff("snap snapId", x.snapId, o.snapId);
    diff("snap snapMountId", x.snapMountId, o.snapMountId);
    diff("snap snapInodeDA", x.snapInodeDA, o.snapInodeDA);
    // Compared as text because each descriptor holds its own copy of the name at its own address.
    // The open-file members of a snapshot item are not compared, as they describe live state and
    // not the descriptor's contents.
    diff.str("snap snapDirNameP", x.snapDirNameP, o.snapDirNameP);
    diff("snap resIdSnapId", x.resIdSnapId, o.resIdSnapId);
    diff("snap resIdStripeId", x.resIdStripeId, o.resIdStripeId);
    diff("snap snapTime", x.snapTime, o.snapTime);
    diff("snap snapXAttrFileInode", x.snapXAttrFileInode, o.snapXAttrFileInode);
    diff("snap snapUserQFInode", x.snapUserQFInode, o.snapUserQFInode);
    diff("snap snapGroupQFInode", x.snapGroupQFInode, o.snapGroupQFInode);
  }
}
}  // namespace

void TraceSGDescDiff(const char* memberName, int width, const void* a, const void* b)
{
  // Switching the trace off affects the output alone. Differ raises its count after this call
  // returns, so the result of a comparison does not depend on the trace level.
  if (!TRACE_ON(TRACE_FS, 0))
    return;
  // Widths 1, 2, 4 and 8 are shown as signed decimals, so a byte 0xFF appears as -1. Width -1
  // means a pair of strings, and other widths fall through to the hex dump below.
  switch (width) {
    case 1:
      _XTrace(HookDescDiff, "descDiff %s: %d %d\n", memberName, *(const int8_t*)a, *(const int8_t*)b);
      return;
    case 2:
      _XTrace(HookDescDiff, "descDiff %s: %d %d\n", memberName, *(const int16_t*)a,
              *(const int16_t*)b);
      return;
    case 4:
      _XTrace(HookDescDiff, "descDiff %s: %d %d\n", memberName, *(const int32_t*)a,
              *(const int32_t*)b);
      return;
    case 8:
      _XTrace(HookDescDiff, "descDiff %s: %lld %lld\n", memberName, *(const long long*)a,
              *(const long long*)b);
      return;
    case -1:
      _XTrace(HookDescDiff, "descDiff %s: \"%s\" \"%s\"\n", memberName,
              a ? (const char*)a : "(null)", b ? (const char*)b : "(null)");
      return;
  }
  const unsigned char* pa = (const unsigned char*)a;
  const unsigned char* pb = (const unsigned char*)b;
  // Other sizes are printed four bytes per line under the byte offset: a 12-byte member gives
  // lines +0, +4 and +8. Equal words are printed too, and each word is read in the byte order of
  // the host.
  for (int off = 0; off < width; off += 4) {
    uint32_t wa = 0, wb = 0;
    // The last piece may be shorter than a word. For a width of 6, offset 4 copies 2 bytes and the
    // rest of the zeroed word stays 0; copying 4 would read past the member.
    std::memcpy(&wa, pa + off, width - off < 4 ? size_t(width - off) : 4);
    std::memcpy(&wb, pb + off, width - off < 4 ? size_t(width - off) : 4);
    _XTrace(HookDescDiff, "descDiff %s+%d: %08X %08X\n", memberName, off, wa, wb);
  }
}

// Null counts as the empty string, so null and "" are equal and null sorts before any non-empty
// text.
int strcmpn(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

// The target owns its buffer, which must come from new[], while value stays with the caller. On
// E_NOMEM the target keeps its old string.
Errno replaceString(char** target, const char* value)
{
  // An equal string keeps its buffer, so pointers to it stay valid. Unlike strcmpn, this test
  // tells null from "": a null target given "" gets a one-byte buffer of its own.
  if (*target == value || (*target != nullptr && value != nullptr && std::strcmp(*target, value) == 0))
    return E_OK;
  char* copy = nullptr;
  if (value != nullptr) {
    copy = new (std::nothrow) char[std::strlen(value) + 1];
    if (copy == nullptr)
      return E_NOMEM;
    std::strcpy(copy, value);
  }
  // Freed after the copy is complete, so that a failed allocation loses nothing and value may even
  // point into the old text.
  delete[] *target;
  *target = copy;
  return E_OK;
}

// Makes the target item a deep copy, with name buffers of its own. isFenced and fenceResult are
// deliberately outside the copy, so the target's fence state survives it.
Errno copyDiskData(SGDiskData* to, SGDiskData* from)
{
  // The two strings are the steps that can fail, so they come first: after an E_NOMEM the plain
  // members below are still the old ones, though the device name may already be the new one.
  Errno rc = replaceString(&to->devNameHintP, from->devNameHintP);
  if (rc == E_OK)
    rc = replaceString(&to->driverTypeP, from->driverTypeP);
  if (rc != E_OK)
    return rc;
  to->uid = from->uid;
  to->status = from->status;
  to->availability = from->availability;
  to->failureConfigVersion = from->failureConfigVersion;
  to->pSectorSize = from->pSectorSize;
  to->failureGroupId = from->failureGroupId;
  to->holdsData = from->holdsData;
  to->holdsMetadata = from->holdsMetadata;
  to->nSectors = from->nSectors;
  to->quorumWeight[0] = from->quorumWeight[0];
  to->quorumWeight[1] = from->quorumWeight[1];
  to->inode0Sector = from->inode0Sector;
  to->allocBitsPerRegion = from->allocBitsPerRegion;
  to->allocSegOffset = from->allocSegOffset;
  to->allocSegNum = from->allocSegNum;
  to->allocCarried[0] = from->allocCarried[0];
  to->allocCarried[1] = from->allocCarried[1];
  to->alignSectors = from->alignSectors;
  to->fgIndex = from->fgIndex;
  if (TRACE_ON(TRACE_DISK, 4)) {
    _XTrace(HookCopyDisk,
            "copyDisk %s type %s uid=%08X:%08X stat %s avail %s holds %s quorum={%d,%d} seg=%d\n",
            to->devNameHintP ? to->devNameHintP : "", to->driverTypeP ? to->driverTypeP : "",
            to->uid.word[0], to->uid.word[1], diskStatusName(to->status),
            diskAvailabilityName(to->availability), holdsText(to),
            to->quorumWeight[0], to->quorumWeight[1], to->allocSegNum);
  }
  return E_OK;
}

// Goes through the members without stopping at the first difference, so one call traces them all.
// Derived values such as nFullBlocks and the member configVersionOnDisk are not compared.
bool StripeGroupDesc::operator==(const StripeGroupDesc& o) const
{
  Differ diff;
  CMP(origFmtVersion), CMP(origFmtSysFlags), CMP(curFmtVersion), CMP(configVersion), CMP(uid);
  // A header name missing on either side is accepted as equal. This is looser than str() alone,
  // which would take a null name for "" and find it different from a real one.
  if (nameP != nullptr && o.nameP != nullptr)
    diff.str("nameP", nameP, o.nameP);
  CMP2(readQuorum), CMP2(writeQuorum), CMP(sgState), CMP(sgDescAreaSize), CMP(SMBCIFSSemantic);
  CMP(descMigratePending), CMP(prefetchBuffers), CMP(sectorSize), CMP(metadataAtomicSectorSize);
  CMP(subblockSize), CMP(subblocksPerFullBlock), CMP(inodeSize), CMP(indirectBlockSize);
  CMP(logFileSize), CMP(stripeMethod), CMP(longIOWarnLen), CMP(defaultMetadataReplicas);
  CMP(defaultMaxMetadataReplicas), CMP(defaultDataReplicas), CMP(defaultMaxDataReplicas);
  CMP(nNodes), CMP(avgFileSize), CMP(AllocBlockTime), CMP(ioParallelism);
  CMP(subblocksPerInodeBlock), CMP(subblocksPerAllocMapBlock), CMP(subblocksPerIAllocMapBlock);
  CMP(subblocksPerDirBlock), CMP(dirAlignmentShift), CMP(vrchfsVersion), CMP(nReservedInodes);
  CMP(bytesPerAllocSegment), CMP(nAllocRegions), CMP(blockMapType), CMP(nSegmentsPerRegion);
  CMP(nInodes), CMP(maxInodes), CMP(surplusInodes), CMP(imapLayout.imType);
  CMP(imapLayout.nRegions), CMP(imapLayout.nBitsPerSegment), CMP(imapLayout.nBitsPerSubsegment);
  CMP(nSegmentsPerIRegion), CMP(userFilesUnbalanced), CMP(metaFilesUnbalanced);
  CMP(userFilesIllReplicated), CMP(metaFilesIllReplicated), CMP(userFilesExposed);
  CMP(metaFilesExposed), CMP2(catQuorumWeight), CMP(diskAddrSize), CMP(EnableMevrola);
  CMP(diskConfigVersion), CMP(sgnameChgInProgress), CMP(diskDataVersion), CMP(maxLogGroupNum);
  CMP(inode0Addr), CMP(logDataVersion), CMP(nDiskDataItems), CMP(nLogDataItems);
  CMP(userQFInode), CMP(groupQFInode), CMP(xAttrFileInode);
  // Masking happens before the comparison, so 0xFF800000 in one word and 0 in the other compare
  // equal.
  diff("dmSGEventList", dmSGEventList & DmEventMask, o.dmSGEventList & DmEventMask);
  CMP(EnableDmapi), CMP(tokenPrefetchLevel), CMP(maxAllowedReplicas), CMP(snapDataVersion);
  CMP(nSGSnapItems), CMP(maxSGSnapItems), CMP(maxSGSnapId), CMP(resIdVersion), CMP(resIdSnapId);
  CMP(resIdStripeId), CMP(resIdTime), CMP(resIdFlags);
  diff.str("snapDirLatestP", snapDirLatestP, o.snapDirLatestP);
  diff.str("snaplinkNameP", snaplinkNameP, o.snaplinkNameP);
  CMP(snaplinkAllDirs), CMP(snaplinkEnabled), CMP(snaplinkMTime);
  // The item arrays come on top of the counts compared above. Both helpers walk the common length
  // and depend on those counts for arrays of unequal length.
  compareDisks(diff, *this, o);
  compareLogsAndSnaps(diff, *this, o);
  return diff.n == 0;
}
