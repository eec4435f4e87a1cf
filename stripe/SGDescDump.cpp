// The debug dump of a file-system descriptor: the header with its
// geometry, maps, replication and quorums, then the snapshot, disk and log
// items.  Output goes to the dump output (fd -1) or a command socket.
#include <cstdarg>
#include <cstdio>

#include "classes/basic/Bitmap.h"
#include "stripe/SGDescReplica.h"
#include "tasking/DebugOutput.h"

namespace {
const char* const statusNames[] = {"Unchanged", "??", "NotInUse", "InUse", "Suspended",
                                   "BeingFormatted", "BeingAdded", "BeingEmptied", "BeingDeleted",
                                   "BeingDeleted-p", "ReferencesBeingRemoved", "BeingReplaced",
                                   "Replacement"};
const char* const availNames[] = {"Unchanged", "??", "OK", "Unavailable", "Recovering"};
// Starts at -1 like the two tables above, so "Valid" belongs to value 2. The two tables below
// start at 0.
const char* const snapNames[] = {"Invalid", "NotInUse", "BeingAdded", "Valid",
                                 "BeingEmptied", "BeingDeleted", "Restoring"};
const char* const stripeNames[] = {"Restricted", "BalancedRandom", "Random", "RoundRobin",
                                   "BalancedRoundRobin", "BalancedRandomCapacity"};
const char* const summaryNames[] = {"none", "some", "all"};

// The name of value v in a table that starts at value `first`.
template <int N>
const char* nameOf(const char* const (&t)[N], int v, int first, const char* unknown = "???")
{
  return v - first >= 0 && v - first < N ? t[v - first] : unknown;
}

// Carries the destination and the running character count through all the dump helpers. It has to
// be passed by reference: a helper working on a copy would print correctly, but its output would
// be missing from dump's return value.
struct Out {
  int fd;
  int n = 0;
  // The attribute counts the hidden this as argument 1, so the format is argument 2 and the values
  // start at 3. With it the compiler checks each call's arguments against its format string.
  void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list ap;
    va_start(ap, format);
    n += vdcprintf(fd, format, ap);
    va_end(ap);
  }
};

const char* arch(uint32_t f)
{
  // The top byte of the system flags picks the name. dumpHeader takes the system from bits 8 to 15
  // and the byte order from bit 0, so 0x01000101 prints as IA32, Linux, little-endian.
  switch (f >> 24) {
    case 0: return "Vandric";
    case 1: return "IA32";
    case 2: return "IA64";
  }
  return "??";
}

void addr(Out& out, const char* label, const RepDiskAddr& a)
{
  out("  %s", label);
  if (!a.isOK())
    out(" INVALID");
  // Runs for an invalid address as well, so any entries it still counts are listed after INVALID,
  // each as disk:sector.
  for (int i = 0; i < a.nValidDiskAddrs; i++)
    out(" %d:%u", a.diskAddr[i].getDiskNum(), unsigned(a.diskAddr[i].getSector()));
  out("\n");
}

// The disks whose bits are set.
void bits(Out& out, const char* label, const Bitmap* b)
{
  out("    %s:", label);
  // A null bitmap prints the label with an empty list, so descriptors whose derived bitmaps were
  // not set up can still be dumped.
  for (int i = 0; b != nullptr && i < b->getSize(); i++)
    if (b->testBit(i))
      out(" %d", i);
  out("\n");
}

void dumpHeader(Out& out, const StripeGroupDesc& d)
{
  char uid[32];
  d.uid.asString(uid, sizeof uid);
  out("File system descriptor: unique id %s, name %s\n", uid, d.nameP ? d.nameP : "(none)");
  out("  format version %d (originally %d), configuration version %u (on disk %u)\n",
      d.curFmtVersion, d.origFmtVersion, d.configVersion, d.configVersionOnDisk);
  out("  formatted on %s, %s, %s-endian\n", arch(d.origFmtSysFlags),
      ((d.origFmtSysFlags >> 8) & 0xFF) == 1 ? "Linux" : "Oru",
      (d.origFmtSysFlags & 1) ? "little" : "big");
  // Adds the weights of the disks in the configuration to the descriptor's own, separately for
  // each quorum class. With own weights of 0 and three disks of weight 1, one of them
  // DiskNotInUse, the total is 2. The quorums printed next can be read against this sum.
  int total[NQuorumClasses] = {d.catQuorumWeight[0], d.catQuorumWeight[1]};
  for (int i = 0; i < d.nDiskDataItems; i++)
    for (int c = 0; c < NQuorumClasses; c++)
      total[c] += d.diskDataPP[i]->status != DiskNotInUse ? d.diskDataPP[i]->quorumWeight[c] : 0;
  out("  quorums: read %d/%d write %d/%d of %d/%d, migration %s\n", d.readQuorum[0], d.readQuorum[1],
      d.writeQuorum[0], d.writeQuorum[1], total[0], total[1],
      d.descMigratePending ? "pending" : "complete");
  // Bit 0 of the state decides the label; other bits are not shown. The size in use is worked out
  // at the time of the dump, not read from a member.
  out("  state %s, descriptor area %d bytes, in use %d\n", (d.sgState & 1) ? "NeedsRepair" : "0",
      d.sgDescAreaSize, d.calcSize());
  out("  lock semantics %s, prefetch buffers %d\n", d.SMBCIFSSemantic == 1 ? "cifs" : "posix",
      d.prefetchBuffers);
  out("  sector %d, atomic sector %d, subblock %d, %d subblocks per block (block %d), inode %d, "
      "indirect block %d\n",
      d.sectorSize, d.metadataAtomicSectorSize, d.subblockSize, d.subblocksPerFullBlock,
      d.fullBlockSize, d.inodeSize, d.indirectBlockSize);
  out("  %d inodes per block, %d disk addresses per inode, %d per indirect block, log file %d\n",
      d.inodesPerBlock, d.diskAddrsPerInode, d.diskAddrsPerIndBlock, d.logFileSize);
  out("  block map %s: %d regions, %d segments per region, %d bytes per segment\n",
      d.blockMapType ? "cluster" : "scatter", d.nAllocRegions, d.nSegmentsPerRegion,
      d.bytesPerAllocSegment);
  out("  inode map %s: %d regions, %d bits per segment, %d per subsegment, %d segments per region\n",
      d.imapLayout.imType ? "cluster" : "scatter", d.imapLayout.nRegions, d.imapLayout.nBitsPerSegment,
      d.imapLayout.nBitsPerSubsegment, d.nSegmentsPerIRegion);
  out("  max replicas %d, disk address size %d, replication metadata %d/%d data %d/%d\n",
      d.maxAllowedReplicas, d.diskAddrSize, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
      d.defaultDataReplicas, d.defaultMaxDataReplicas);
  // The nanoseconds are padded to nine digits so that the value reads as a decimal fraction: 2
  // seconds and 5000000 nanoseconds print as 2.005000000.
  out("  stripe method %s, I/O parallelism %d, directory block %d subblocks, alignment %d, "
      "longIOWarnLen %u.%09u\n",
      nameOf(stripeNames, d.stripeMethod, 0, "??"), d.ioParallelism, d.subblocksPerDirBlock,
      d.dirAlignmentShift, d.longIOWarnLen.seconds, d.longIOWarnLen.nanoseconds);
  out("  nodes %d, average file size %d, inodes %d (max %d, surplus %d, reserved %d)\n", d.nNodes,
      d.avgFileSize, d.nInodes, d.maxInodes, d.surplusInodes, d.nReservedInodes);
  out("  full blocks %lld, metadata full blocks %lld\n", (long long)d.nFullBlocks,
      (long long)d.nMFullBlocks);
  int s[] = {d.userFilesUnbalanced, d.metaFilesUnbalanced, d.userFilesIllReplicated,
             d.metaFilesIllReplicated, d.userFilesExposed, d.metaFilesExposed};
  out("  unbalanced %s/%s, ill-replicated %s/%s, exposed %s/%s\n", nameOf(summaryNames, s[0], 0),
      nameOf(summaryNames, s[1], 0), nameOf(summaryNames, s[2], 0), nameOf(summaryNames, s[3], 0),
      nameOf(summaryNames, s[4], 0), nameOf(summaryNames, s[5], 0));
  out("  failure groups %d (data %d, metadata %d, log %d), disks in use %d, for logs %d\n",
      d.nFailureGroups, d.nDataFailureGroups, d.nMetadataFailureGroups, d.nLogFailureGroups,
      d.nDisksInUse, d.nDisksForLogs);
  // The second bound stops the loop at 2048 groups even if the stored count is larger.
  for (int g = 0; g < d.nFailureGroups && g < sgdesc::MaxDiskDataItems; g++) {
    char label[32];
    snprintf(label, sizeof label, "failure group %d", g);
    bits(out, label, d.failureGroupBitmapP[g]);
  }
  bits(out, "data disks", d.dataDisksBitmapP);
  bits(out, "metadata disks", d.metadataDisksBitmapP);
  out("  quota files %d/%d, extended attributes %d, dmapi %d events %08X, mevrola %d\n", d.userQFInode,
      d.groupQFInode, d.xAttrFileInode, d.EnableDmapi, d.dmSGEventList, d.EnableMevrola);
  addr(out, "inode file:", d.inode0Addr);
}

void dumpSnapshots(Out& out, const StripeGroupDesc& d)
{
  out("  snapshots: %d of %d, max id %d, version %d, latest %s, link %s (all dirs %d, enabled %d)\n",
      d.nSGSnapItems, d.maxSGSnapItems, d.maxSGSnapId, d.snapDataVersion,
      d.snapDirLatestP ? d.snapDirLatestP : "", d.snaplinkNameP ? d.snaplinkNameP : "",
      d.snaplinkAllDirs, d.snaplinkEnabled);
  // Walks the items in use, not the maxSGSnapItems slots that the array may have room for.
  for (int i = 0; i < d.nSGSnapItems; i++) {
    const SGSnapData& s = d.snapDataP[i];
    out("    snapshot %d %s mount id %d name %s\n", s.snapId, nameOf(snapNames, s.snapStatus, -1),
        s.snapMountId, s.snapDirNameP ? s.snapDirNameP : "");
    addr(out, "    inode file:", s.snapInodeDA);
  }
  // Prints either Clean or Dirty first, then the other flags that are set, as in "Dirty Enabled".
  out("  restore flags: %s%s%s\n", (d.resIdFlags & StripeGroupDesc::ResIdClean) ? "Clean" : "Dirty",
      (d.resIdFlags & StripeGroupDesc::ResIdEnabled) ? " Enabled" : "",
      (d.resIdFlags & StripeGroupDesc::ResIdStarted) ? " Started" : "");
}

void dumpDisks(Out& out, const StripeGroupDesc& d)
{
  out("  disks: %d, version %d, configuration %d\n", d.nDiskDataItems, d.diskDataVersion,
      d.diskConfigVersion);
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    // The size is multiplied in 64 bits before the shift: 4194304 sectors of 512 bytes are 2^31
    // bytes, too many for an int, and come out as 2048 MB. A sector size of 0 or less is taken as
    // 512. A disk holding both kinds shows as "datameta", as the two words have no separator.
    out("    %4d %-16s %-6s %s %s sectors %d (%d MB) quorum %d/%d group %d (index %d) region "
        "%d/%d/%d holds %s%s align %d fenced %d\n",
        i, x->devNameHintP ? x->devNameHintP : "", x->driverTypeP ? x->driverTypeP : "",
        diskStatusName(x->status), diskAvailabilityName(x->availability), x->nSectors,
        int((long long)x->nSectors * (x->pSectorSize > 0 ? x->pSectorSize : 512) >> 20),
        x->quorumWeight[0], x->quorumWeight[1], x->failureGroupId, x->fgIndex, x->allocBitsPerRegion,
        x->allocSegOffset, x->allocSegNum, x->holdsData ? "data" : "", x->holdsMetadata ? "meta" : "",
        x->alignSectors, x->isFenced);
  }
  out("  logs: %d, version %d, max group %d\n", d.nLogDataItems, d.logDataVersion, d.maxLogGroupNum);
  for (int i = 0; i < d.nLogDataItems; i++) {
    const SGLogData& l = d.logDataP[i];
    out("    log %d group %d inode %d at %d:%u sectors %d\n", i, l.logGroupNum, l.logInodeNum,
        l.da.getDiskNum(), unsigned(l.da.getSector()), l.nSectors);
  }
}
}  // namespace

// Also used by the trace in copyDiskData, so a status reads the same there and in the dump.
const char* diskStatusName(int status) { return nameOf(statusNames, status, -1); }
const char* diskAvailabilityName(int availability) { return nameOf(availNames, availability, -1); }
const char* snapStatusName(int status) { return nameOf(snapNames, status, -1); }

// Changes nothing in the descriptor and returns the sum of what the output calls reported,
// gathered in the one Out object that the three parts share.
int StripeGroupDesc::dump(int fd) const
{
  Out out{fd};
  dumpHeader(out, *this);
  dumpSnapshots(out, *this);
  dumpDisks(out, *this);
  return out.n;
}
