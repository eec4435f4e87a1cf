// The debugger's read-only displays: an inode in full or as one summary
// line, the address arrays of inodes and indirect blocks, indirect, data and
// directory blocks, the directory blocks of a directory, and the log and
// allocation-segment commands.
#include <time.h>

#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "debug/Dbfs.h"
#include "fs/names/DirLayout.h"
#include "fs/names/Direct.h"
#include "fs/quota/QuotaRecord.h"
#include "fs/meta/Inode.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

namespace dbfs {

namespace {

constexpr int LsBufferBytes = 4000;
// A summary line is started only with at most 3743 bytes in use, so at least 4000 - 3743 = 257
// remain. One line and its closing null must fit in that, because DumpInodeSummary does not check
// for space.
constexpr int LsFlushAt = 3743;
constexpr uint32_t ModeTypeMask = 0xF000, ModeDir = 0x4000, ModeBlk = 0x6000, ModeChr = 0x2000;

const char* const flagWords[] = {" exposed", " illReplicated", " unbalanced", " dataUpdateMiss",
                                 " metaUpdateMiss"};
// Paired by index with flagWords; the loops in printFlags and DumpInodeSummary rely on both having
// five entries.
const uint8_t flagBits[] = {IF_EXPOSED, IF_ILLREPLICATED, IF_UNBALANCED, IF_DATAUPDATEMISS,
                            IF_METAUPDATEMISS};

int32_t be32(const uint8_t* p, int off) { return (int32_t)getBE32(p + off); }
int64_t be64(const uint8_t* p, int off) { return (int64_t)getBE64(p + off); }

bool isDevice(uint32_t mode)
{
  return (mode & ModeTypeMask) == ModeBlk || (mode & ModeTypeMask) == ModeChr;
}

// A buffer of at least n bytes, rounded up to whole sectors for the I/O.
Buffer* bufferOf(StripeGroup* sg, int n, BufferType type)
{
  // With 512-byte sectors, a request for 1000 bytes becomes (1000 + 511) / 512 = 2 sectors, or
  // 1024 bytes. The buffer starts zeroed, and the caller deletes it.
  int ss = sg->getSectorSize();
  int bytes = (n + ss - 1) / ss * ss;
  Buffer* b = newBuffer(bytes, type, 0, nullptr, 0);
  std::memset(b->getDataAddr(), 0, (size_t)bytes);
  return b;
}

int inodeSectors(StripeGroup* sg)
{
  // An inode smaller than a sector would divide to 0, yet one whole sector still has to be read.
  int n = sg->sgDesc.inodeSize / sg->getSectorSize();
  return n < 1 ? 1 : n;
}

void printTime(int conn, const char* label, const uint8_t* inode, int off)
{
  // Seconds stand at off and the fraction, printed with nine digits, four bytes later. ctime_r
  // ends its text with a newline, so the format has none; the preset newline is there for a time
  // that cannot be converted.
  time_t s = (time_t)be32(inode, off);
  char text[32] = "\n";
  ctime_r(&s, text);
  out(conn, "  %s=%d.%09d: %s", label, be32(inode, off), be32(inode, off + 4), text);
}

const char* addrFlags(const DiskAddr48& da, unsigned flag, const char* word)
{
  return (da.getFlags() & flag) != 0 ? word : "";
}

// One item of an address list, or the run marker (da null).
void addrItem(char* line, int i, const DiskAddr48* da, bool terse)
{
  // Appends to a line that must be a 256-byte array, since the remaining room is computed from
  // that size. The null, broken and ditto patterns are compared first because they are markers and
  // not places on a disk. Terse items are padded to 15 columns so that they line up: " %4d: "
  // takes 7, and a one-digit disk, the colon and a six-column sector take 8.
  char* p = line + std::strlen(line);
  size_t room = 256 - std::strlen(line);
  if (da == nullptr)
    std::snprintf(p, room, terse ? "       ...     " : "            ...\n");
  else if (*da == *DiskAddr48::invalidDiskAddrP)
    std::snprintf(p, room, terse ? " %4d: (null)  " : "index %4d: (null)\n", i);
  else if (*da == *DiskAddr48::brokenDiskAddrP)
    std::snprintf(p, room, terse ? " %4d: (broken)" : "index %4d: (broken)\n", i);
  else if (*da == *DiskAddr48::dittoDiskAddrP)
    std::snprintf(p, room, terse ? " %4d: (ditto) " : "index %4d: (ditto)\n", i);
  else if (terse)
    std::snprintf(p, room, " %4d: %s%s%d:%-6d", i, addrFlags(*da, DA_FLAG_P, "P "),
                  addrFlags(*da, DA_FLAG_S, "S "), da->getDiskNum(), (int)da->getSector());
  else
    std::snprintf(p, room, "index %4d: %s%s %2d:%-7d = 0x%04X:%08X\n", i,
                  (da->getFlags() & DA_FLAG_P) ? "P" : " ", (da->getFlags() & DA_FLAG_S) ? "S" : " ",
                  da->getDiskNum(), (int)da->getSector(), da->getDiskNum(), da->getSector());
}

DiskAddr48 slotAt(const uint8_t* slots, int i)
{
  DiskAddr48 da;
  // Copied byte by byte, so a slot needs no alignment inside the raw inode or block.
  std::memcpy(da.bytes, slots + (size_t)i * DISKADDR48_SIZE, DISKADDR48_SIZE);
  return da;
}

}  // namespace

// Builds the ten characters of an ls-style mode, plus the closing null, so s must hold 11. For
// example 0x89ED, a regular file with octal mode 4755, becomes -rwsr-xr-x.
void pmode(uint32_t mode, char s[11])
{
  struct Pair {
    uint32_t mask;
    char c;
  };
  // For each position the first matching mask wins, so the pair of bits has to come before the
  // single ones. With 0x840 first, set-uid plus execute gives s, execute alone gives x, and
  // set-uid alone gives S.
  static const Pair pos[9][3] = {
      {{0x100, 'r'}}, {{0x80, 'w'}}, {{0x840, 's'}, {0x40, 'x'}, {0x800, 'S'}},
      {{0x20, 'r'}},  {{0x10, 'w'}}, {{0x408, 's'}, {0x8, 'x'}, {0x400, 'S'}},
      {{0x4, 'r'}},   {{0x2, 'w'}},  {{0x201, 't'}, {0x1, 'x'}, {0x200, 'T'}},
  };
  switch (mode & ModeTypeMask) {
    case 0x8000: s[0] = '-'; break;
    case 0x4000: s[0] = 'd'; break;
    case 0xA000: s[0] = 'l'; break;
    case 0x1000: s[0] = 'p'; break;
    case 0x2000: s[0] = 'c'; break;
    case 0x6000: s[0] = 'b'; break;
    case 0xC000: s[0] = 's'; break;
    default: s[0] = '?'; break;
  }
  for (int i = 0; i < 9; i++) {
    s[i + 1] = '-';
    // Positions with one letter leave the other entries of their row zero. The test for a zero
    // mask is needed because such an entry would match every mode.
    for (const Pair& p : pos[i])
      if (p.mask != 0 && (mode & p.mask) == p.mask) {
        s[i + 1] = p.c;
        break;
      }
  }
  s[10] = '\0';
}

// Stores the computed value even when it differs from the stored one, so that the caller can print
// it.
bool checksumOf(const uint8_t* inode, int inodeSize, uint32_t* computed)
{
  *computed = CalcChecksum(inode, inodeSize, inode_off::checksum);
  return getBE32(inode + inode_off::checksum) == *computed;
}

// Runs of equal addresses print their first, a marker and their last.
void DumpDiskAddrs(int conn, const uint8_t* slots, int n, bool terse)
{
  // Shortens long runs. For slots A A A A B it prints index 0, the marker, index 3 and index 4; a
  // run of two prints both entries and no marker.
  char line[256] = "";
  int items = 0;
  DiskAddr48 last;
  int lastIndex = -1;
  for (int i = 0; i < n; i++) {
    DiskAddr48 da = slotAt(slots, i);
    // The test for the last slot stands before the look at slot i + 1, which would otherwise read
    // past the array.
    bool print = i == 0 || da != last || i == n - 1 || slotAt(slots, i + 1) != da;
    // Only the slot right after the last printed one yields a marker, so a run gets a single
    // marker however long it is.
    bool marker = !print && i == lastIndex + 1;
    if (!print && !marker)
      continue;
    addrItem(line, i, print ? &da : nullptr, terse);
    if (print) {
      last = da;
      lastIndex = i;
    }
    items++;
    // Terse output gathers five items to a line, markers included. Full items already end in a
    // newline and go out one at a time.
    if (!terse || items % 5 == 0) {
      out(conn, "%s%s", line, terse ? "\n" : "");
      line[0] = '\0';
    }
  }
  // Writes the last terse line when it holds fewer than five items.
  if (line[0] != '\0')
    out(conn, "%s\n", line);
}

void printSizesAndTimes(int conn, const uint8_t* p)
{
  out(conn, "  fileSize=%lld nFullBlocks=%lld\n", (long long)be64(p, inode_off::fileSize),
      (long long)be64(p, inode_off::nFullBlocks));
  out(conn, "  currentMetadataReplicas=%d maxMetadataReplicas=%d\n",
      p[inode_off::currentMetadataReplicas], p[inode_off::maxMetadataReplicas]);
  out(conn, "  currentDataReplicas=%d maxDataReplicas=%d\n", p[inode_off::currentDataReplicas],
      p[inode_off::maxDataReplicas]);
  printTime(conn, "atime", p, inode_off::atime);
  printTime(conn, "mtime", p, inode_off::mtime);
  printTime(conn, "ctime", p, inode_off::ctime);
}

void printFlags(int conn, const uint8_t* p)
{
  // This byte is shared: the low five bits are flags and the top three are the block size code,
  // which the mask removes.
  int flags = p[inode_off::flagsBlockSize] & 0x1F;
  if (flags == 0)
    return;
  out(conn, "  flags set:");
  for (int i = 0; i < 5; i++)
    if (flags & flagBits[i])
      out(conn, "%s", flagWords[i]);
  out(conn, "\n");
}

void printLevelStatus(int conn, const uint8_t* inode)
{
  static const char* const levels[] = {"INODE", "DIRECT", "INDIRECT"};
  static const char* const statuses[] = {"DELETED", "USERFILE", nullptr, "RESERVED", nullptr,
                                         "LOGFILE"};
  // One byte holds both values, the level in the upper five bits and the status in the lower
  // three. 0x09 gives level 1, DIRECT, and status 1, USERFILE. Statuses without a name, such as 2
  // or 4, are printed as numbers.
  int level = inode[inode_off::statusLevel] >> 3, status = inode[inode_off::statusLevel] & 7;
  if (level <= 2)
    out(conn, "  indirectionLevel=%s", levels[level]);
  else
    out(conn, "  indirectionLevel=%d", level);
  if (status <= 5 && statuses[status] != nullptr)
    out(conn, " status=%s\n", statuses[status]);
  else
    out(conn, " status=%d\n", status);
}

void DumpInode(int conn, int inodeNum, int snapId, const StripeGroupDesc& d, bool terse,
               const uint8_t* p, const RepDiskAddr& addr)
{
  // Guards the division and remainder below against a zero count in the descriptor. With 8 inodes
  // per block, inode 37 is index 5 in block 4.
  int perBlock = d.inodesPerBlock > 0 ? d.inodesPerBlock : 1;
  out(conn, "Inode %d snap %d (index %d in block %d):\n", inodeNum, snapId, inodeNum % perBlock,
      inodeNum / perBlock);
  out(conn, "  Inode address:");
  for (int i = 0; i < addr.nValidDiskAddrs; i++)
    out(conn, " %d:%d", addr.diskAddr[i].getDiskNum(), (int)addr.diskAddr[i].getSector());
  out(conn, "\n");
  printLevelStatus(conn, p);
  uint32_t mode = getBE32(p + inode_off::mode);
  char ms[11];
  pmode(mode, ms);
  out(conn, "  objectVersion=%lld generation=0x%X nlink=%d\n",
      (long long)be64(p, inode_off::objectVersion), getBE32(p + inode_off::generation),
      getBE16(p + inode_off::nlink));
  out(conn, "  owner uid=%d gid=%d mode=0%o: %s\n", be32(p, inode_off::uid), be32(p, inode_off::gid),
      mode, ms);
  printFlags(conn, p);
  if ((mode & ModeTypeMask) == ModeDir)
    out(conn, "  dirMaxHashLevel=%d\n", p[inode_off::dirHashLevel] & 0x1F);
  // The block size is a power of two in subblocks, so code 5 means 32 subblocks.
  int code = p[inode_off::flagsBlockSize] >> 5;
  out(conn, "  blocksize code=%d (%d subblocks)\n", code, 1 << code);
  out(conn, "  lastBlockSubblocks=%d\n", p[inode_off::lastBlockSubblocks]);
  // computed has no value until checksumOf has run, so that call must stay ahead of the branch
  // that prints it. A stored NoChecksum is reported as an override and not as a mismatch.
  uint32_t stored = getBE32(p + inode_off::checksum), computed;
  out(conn, "  checksum=0x%08X is ", stored);
  if (checksumOf(p, d.inodeSize, &computed))
    out(conn, "Valid\n");
  else if (stored == NoChecksum)
    out(conn, "OVERRIDE\n");
  else
    out(conn, "INVALID (computed checksum=0x%08X)\n", computed);
  printSizesAndTimes(conn, p);
  out(conn, "  fileModifiedSnapId %d dataCopiedSnapId %d\n", be32(p, inode_off::fileModifiedSnapId),
      be32(p, inode_off::dataCopiedSnapId));
  out(conn, "  access acl=%u  default acl=%u  dataRate=%d\n", getBE32(p + inode_off::extendedAcl),
      getBE32(p + inode_off::defaultAcl), be32(p, inode_off::dataRate));
  if (isDevice(mode)) {
    // For a device, the start of the disk address area holds the device number, 16 bits each for
    // major and minor: 0x00080011 is major 8, minor 17.
    uint32_t dev = getBE32(p + inode_off::diskAddrs);
    out(conn, "  device major=%d, minor=%d\n", (int)(dev >> 16), (int)(dev & 0xFFFF));
  }
  // These two bytes are packed fields. In s, bits 7 and 6 are the event list, then come one bit
  // each for read, write, truncate, opaque attribute, extended attribute and hyper allocation,
  // down to bit 0.
  uint8_t o = p[inode_off::dmOpaque], s = p[inode_off::summaries];
  out(conn, "  dmEventListSummary=%d, dmOpaqueAttrSummary=%d\n", s >> 6, (s >> 2) & 1);
  out(conn, "  dmReadEventSummary=%d, dmWriteEventSummary=%d, dmTruncateEventSummary=%d\n",
      (s >> 5) & 1, (s >> 4) & 1, (s >> 3) & 1);
  out(conn, "  dmOpaqueAttr1=%d, dmOpaqueAttr2=%d\n", (o >> 5) & 3, (o >> 3) & 3);
  out(conn, "  hasXAttr=%d\n", (s >> 1) & 1);
  out(conn, "  mevHyperAllocated=%d\n", s & 1);
  // At level 0 the area is not listed as disk pointers; from level 1 on it is an array of
  // addresses.
  if ((p[inode_off::statusLevel] >> 3) >= 1) {
    out(conn, "  Disk pointers:\n");
    DumpDiskAddrs(conn, p + inode_off::diskAddrs, d.diskAddrsPerInode, terse);
  }
}

// A number of 0 or more goes through the inode file of the snapshot, and a negative one means the
// inode is read directly at addr. In the second case the address line shows just the address
// given. Nothing is dumped after a failed read.
void DoInode(int conn, int inodeNum, int snapId, const DiskAddr48& addr, StripeGroup* sg,
             bool terse, Inode0Table* t)
{
  Buffer* b = bufferOf(sg, sg->sgDesc.inodeSize, btInode);
  RepDiskAddr where;
  Errno rc;
  if (inodeNum >= 0) {
    rc = ReadInode(conn, sg, inodeNum, snapId, false, b, &where, t);
  } else {
    out(conn, "Reading inode in sector %d:%d\n", diskOf(addr), (int)addr.getSector());
    // The whole inode: an inode larger than a sector has fields past the first.
    rc = readSectors(sg, addr, inodeSectors(sg), b);
    if (rc != E_OK)
      out(conn, "RC=%d reading sector %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
    else
      where.append(addr);
  }
  if (rc == E_OK)
    DumpInode(conn, inodeNum, snapId, sg->sgDesc, terse,
              reinterpret_cast<const uint8_t*>(b->getDataAddr()), where);
  delete b;
}

namespace {

// Estimates the allocated bytes from the inode alone. With 8192-byte subblocks and code 5, 3 full
// blocks and 4 last subblocks give 3 * 262144 + 4 * 8192 = 819200, and two data replicas double
// that to 1638400.
long long spaceOf(const StripeGroupDesc& d, const uint8_t* p)
{
  long long size = be64(p, inode_off::fileSize), full = be64(p, inode_off::nFullBlocks);
  if (size <= 0)
    return 0;
  int code = p[inode_off::flagsBlockSize] >> 5, last = p[inode_off::lastBlockSubblocks];
  long long space = full > 0 ? full * ((long long)d.subblockSize << code) : 0;
  // A last block of 0 subblocks, or of as many as a full block has, adds nothing here.
  if (last != 0 && last < (1 << code))
    space += (long long)last * d.subblockSize;
  return p[inode_off::currentDataReplicas] == 2 ? 2 * space : space;
}

}  // namespace

// Appends one line at *cursor and moves it to the closing null, where the next line then starts.
// The caller has to make sure of the space. The fixed columns follow the header printed by
// DoVinode, so a change in one needs the same change in the other.
void DumpInodeSummary(int conn, int inodeNum, const StripeGroupDesc& d, const uint8_t* p,
                      char** cursor)
{
  uint32_t mode = getBE32(p + inode_off::mode);
  char ms[11];
  pmode(mode, ms);
  char* c = *cursor;
  c += std::sprintf(c, "%9d %9d %6d %6d %10lld", inodeNum, be32(p, inode_off::generation),
                    be32(p, inode_off::uid), be32(p, inode_off::gid),
                    (long long)be64(p, inode_off::fileSize));
  c += std::sprintf(c, " %10lld %s", spaceOf(d, p), ms);
  c += std::sprintf(c, " %d %9d.%09d %9d.%09d %9d.%09d", getBE16(p + inode_off::nlink),
                    be32(p, inode_off::atime), be32(p, inode_off::atime + 4),
                    be32(p, inode_off::mtime), be32(p, inode_off::mtime + 4),
                    be32(p, inode_off::ctime), be32(p, inode_off::ctime + 4));
  if (p[inode_off::currentMetadataReplicas] > 1)
    c += std::sprintf(c, " replmeta");
  if (p[inode_off::currentDataReplicas] > 1)
    c += std::sprintf(c, " repldata");
  if (isDevice(mode)) {
    uint32_t dev = getBE32(p + inode_off::diskAddrs);
    c += std::sprintf(c, " device=%d,%d", (int)(dev >> 16), (int)(dev & 0xFFFF));
  }
  int level = p[inode_off::statusLevel] >> 3, status = p[inode_off::statusLevel] & 7;
  int code = p[inode_off::flagsBlockSize] >> 5;
  // From here on, only values that differ from the usual ones are named: a level above 1, a block
  // code other than 5, a snapshot id that is not 0, a status other than 1.
  if (level > 1)
    c += std::sprintf(c, " ind=%d", level);
  if (code != 5)
    c += std::sprintf(c, " blk=%d", d.subblockSize << code);
  if (be32(p, inode_off::fileModifiedSnapId) != 0)
    c += std::sprintf(c, " modsnap=%d", be32(p, inode_off::fileModifiedSnapId));
  if (status == 0)
    c += std::sprintf(c, " deleted");
  else if (status == 3)
    c += std::sprintf(c, " reserved");
  else if (status == 5)
    c += std::sprintf(c, " logfile");
  else if (status != 1)
    c += std::sprintf(c, " unknown=%d", status);
  for (int i = 0; i < 5; i++)
    if (p[inode_off::flagsBlockSize] & flagBits[i])
      c += std::sprintf(c, "%s", flagWords[i]);
  c += std::sprintf(c, "\n");
  *cursor = c;
}

// Shows the inodes in use from *first to maxInode, or to the last inode if maxInode is negative.
// *first is also an output: it tells the command loop where the scan ended.
void DoVinode(int conn, int32_t* first, int snapId, StripeGroup* sg, bool terse, int maxInode,
              bool summary, Inode0Table* t)
{
  const StripeGroupDesc& d = sg->sgDesc;
  int n = d.nInodes;
  // The end is clamped to the last inode, so a stepped range may run past it: with 1000 inodes,
  // 995 to 1004 becomes 995 to 999.
  int upper = maxInode >= 0 ? (maxInode >= n ? n - 1 : maxInode) : n - 1;
  int from = *first;
  if (from < -1 || from > upper) {
    out(conn, "Inode number %d is out of range\n", from);
    // Steps back by one so that the next item asks for the same number again. With 1000 inodes, an
    // empty line after 999 asks for 1000, is refused, and leaves 999, so more empty lines do not
    // move further away.
    if (from - 1 >= 1)
      *first = from - 1;
    return;
  }
  Buffer* b = bufferOf(sg, d.fullBlockSize > d.inodeSize ? d.fullBlockSize : d.inodeSize, btInode);
  char* text = summary ? new char[LsBufferBytes] : nullptr;
  char* cursor = text;
  if (summary)
    out(conn, "    inode       gen    uid    gid       size      space     mode nlink      atime"
              "               mtime               ctime        flags\n");
  int failed = -1;
  for (int i = from < 0 ? 0 : from; i <= upper && failed < 0; i++) {
    RepDiskAddr where;
    Errno rc = ReadInode(conn, sg, i, snapId, true, b, &where, t);
    // A snapshot's inode file may have holes, which are skipped without a message because
    // ReadInode was called with quiet set. In snapshot 0 a hole ends the scan like an error.
    if (rc == E_HOLE && snapId != 0)
      continue;
    if (rc != E_OK) {
      failed = i;
      continue;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b->getDataAddr());
    // Status 0 is a deleted inode and is left out of both forms of the list.
    if ((p[inode_off::statusLevel] & 7) == 0)
      continue;
    if (!summary) {
      DumpInode(conn, i, snapId, d, terse, p, where);
      continue;
    }
    // Flushed before a line is added, never after, so the text left at the end is not empty once a
    // line was written.
    if (cursor - text > LsFlushAt) {
      out(conn, "%s", text);
      cursor = text;
    }
    DumpInodeSummary(conn, i, d, p, &cursor);
  }
  // If no inode was listed, text was never filled and must not be printed.
  if (summary && cursor != text)
    out(conn, "%s", text);
  // The command loop goes on from the failing inode, or from the last one.
  if (failed >= 0)
    *first = failed;
  else if (upper >= 1)
    *first = upper;
  delete[] text;
  delete b;
}

void DoIndirect(int conn, const DiskAddr48& addr, StripeGroup* sg, bool terse)
{
  const StripeGroupDesc& d = sg->sgDesc;
  Buffer* b = bufferOf(sg, d.indirectBlockSize, btIndBlock);
  out(conn, "Indirect block starting in sector %d:%d:\n", diskOf(addr), (int)addr.getSector());
  // The sector count and the buffer size come from separate descriptor fields, so
  // sectorsPerIndBlock must not cover more than indirectBlockSize rounded up to sectors.
  Errno rc = readSectors(sg, addr, d.sectorsPerIndBlock, b);
  if (rc != E_OK) {
    out(conn, "RC=%d reading sector %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
  } else {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(b->getDataAddr());
    // The header is read by fixed offsets: magic at 0, generation at 4, block number at 8, inode
    // number at 16, checksum at 20 and level at 27.
    out(conn, "  magic=0x%X generation=0x%X blockNum=%lld inodeNum=%d\n", getBE32(p),
        getBE32(p + 4), (long long)be64(p, 8), be32(p, 16));
    // The level is stored counting from zero, so a stored 0 is shown as 1.
    out(conn, "  indirection level=%d\n", p[27] + 1);
    out(conn, "  checksum=0x%X\n", getBE32(p + 20));
    out(conn, "  Data pointers:\n");
    DumpDiskAddrs(conn, p + INDBLOCK_DISKADDR_OFFSET, d.diskAddrsPerIndBlock, terse);
  }
  delete b;
}

void DoBlock(int conn, const DiskAddr48& addr, int subblocks, StripeGroup* sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  // Tested before the count sizes the buffer and the read, so a negative or oversized number gets
  // no further.
  if (subblocks < 0 || subblocks > d.subblocksPerFullBlock) {
    out(conn, "Subblock count %d is out of range [0..%d]\n", subblocks, d.subblocksPerFullBlock);
    return;
  }
  // Zero stands for a full block; runKind passes it when no count was typed.
  int s = subblocks == 0 ? d.subblocksPerFullBlock : subblocks;
  Buffer* b = bufferOf(sg, s * d.subblockSize, btData);
  out(conn, "Data block %d:%d:\n", diskOf(addr), (int)addr.getSector());
  Errno rc = readSectors(sg, addr, s * d.sectorsPerSubblock, b);
  if (rc != E_OK)
    out(conn, "RC=%d reading sector %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
  delete b;
}

void DoDirectory(int conn, const DiskAddr48& addr, StripeGroup* sg, bool terse)
{
  const StripeGroupDesc& d = sg->sgDesc;
  Buffer* b = bufferOf(sg, d.fullBlockSize, btMetadata);
  out(conn, "Directory block starting in sector %d:%d:\n", diskOf(addr), (int)addr.getSector());
  // Only the subblocks that form a directory block are read, which may be fewer than the full
  // block allocated for the buffer.
  int bytes = d.subblocksPerDirBlock * d.subblockSize;
  Errno rc = readSectors(sg, addr, d.subblocksPerDirBlock * d.sectorsPerSubblock, b);
  // Without a directory layout the block cannot be decoded; this is reported in the same message,
  // with E_INVAL as the code.
  if (rc != E_OK || sg->dirLayoutP == nullptr) {
    out(conn, "RC=%d reading sector %d:%d\n", rc != E_OK ? rc : E_INVAL, diskOf(addr),
        (int)addr.getSector());
    delete b;
    return;
  }
  Direct dir;
  // A bare disk address does not tell which file the block belongs to, so the identity is filled
  // with -1 values.
  FileUID none{-1, GenNum(0xFFFFFFFF), -1};
  dir.dinitContig(static_cast<DirLayout*>(sg->dirLayoutP), sg, none, -1, b->getDataAddr(), bytes,
                  0);
  // The dump comes before the check, so a block that fails the check has still been shown.
  dir.dump(conn, terse ? 1 : 3);
  if ((rc = dir.check()) != E_OK)
    out(conn, "RC=%d from dir block check %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
  delete b;
}

namespace {

// The frame of "lsdir" and "quota": the file's blocks, each through the
// first of its replicas that reads.
struct BlockWalk {
  // Selects a directory or a quota walk; the strings carry the wording. headLine must take inode,
  // snapshot, a long long size and the replica count, and blockLine one int, because out receives
  // them as formats.
  bool dir;
  const char* headLine;
  const char* blockLine;
  const char* noneLine;
};

void slotText(int conn, const DiskAddr48& da)
{
  if (da == *DiskAddr48::invalidDiskAddrP)
    out(conn, " (null)");
  else if (da == *DiskAddr48::dittoDiskAddrP)
    out(conn, " (ditto)");
  else if (da == *DiskAddr48::brokenDiskAddrP)
    out(conn, " (broken)");
  else
    out(conn, " %s%s%d:%-6d", addrFlags(da, DA_FLAG_P, "P "), addrFlags(da, DA_FLAG_S, "S "),
        da.getDiskNum(), (int)da.getSector());
}

// The three marker patterns are not places on a disk and must never be passed to readSectors.
bool usable(const DiskAddr48& da)
{
  return da != *DiskAddr48::invalidDiskAddrP && da != *DiskAddr48::dittoDiskAddrP &&
         da != *DiskAddr48::brokenDiskAddrP;
}

// One block of the walk: true when it was read and shown.
bool showBlock(int conn, StripeGroup* sg, const BlockWalk& w, const uint8_t* inode, int inodeNum,
               int snapId, int k, int r, long long left, Buffer* data)
{
  const StripeGroupDesc& d = sg->sgDesc;
  const uint8_t* slots = inode + inode_off::diskAddrs;
  // The replicas of one block stand in neighbouring slots, starting at k. walkBlocks lets r be
  // only 1 or 2 before it calls this.
  DiskAddr48 good[MAX_DISKADDR_REPLICAS];
  int n = 0;
  for (int j = 0; j < r; j++)
    if (usable(slotAt(slots, k + j)))
      good[n++] = slotAt(slots, k + j);
  // A block whose slots are all markers is passed over without a line, so the holes of a file do
  // not fill the output.
  if (n == 0)
    return false;
  out(conn, w.blockLine, k);
  for (int j = 0; j < r; j++)
    slotText(conn, slotAt(slots, k + j));
  out(conn, "\n");
  int sectors = w.dir ? d.subblocksPerDirBlock * d.sectorsPerSubblock : d.sectorsPerFullBlock;
  // Tries the usable replicas in slot order. A failed read, or for directories a failed setup, is
  // printed and leads to the next one; the first that works ends the loop.
  for (int j = 0; j < n; j++) {
    Errno rc = readSectors(sg, good[j], sectors, data);
    if (rc != E_OK) {
      out(conn, "Error %d reading sector %d:%d\n", rc, good[j].getDiskNum(),
          (int)good[j].getSector());
      continue;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data->getDataAddr());
    if (!w.dir) {
      // The last block is shown only up to the file size, since left is what remains of the file
      // at this block.
      DumpQuota(conn, p, (int)(left < d.fullBlockSize ? left : d.fullBlockSize));
      return true;
    }
    Direct dir;
    // Here the owner is known, so the block is checked in with the inode's own number, generation
    // and snapshot. k / r turns the slot into the block number: with two replicas, slots 4 and 5
    // are block 2.
    FileUID fid{inodeNum, GenNum(getBE32(inode + inode_off::generation)), snapId};
    rc = sg->dirLayoutP == nullptr
             ? E_INVAL
             : dir.dinitContig(static_cast<DirLayout*>(sg->dirLayoutP), sg, fid, k / r,
                               data->getDataAddr(), d.subblocksPerDirBlock * d.subblockSize, 1);
    if (rc != E_OK) {
      out(conn, "Error %d initialize directory at %d:%d\n", rc, good[j].getDiskNum(),
          (int)good[j].getSector());
      continue;
    }
    dir.dump(conn, -1);
    return true;
  }
  return false;
}

void walkBlocks(int conn, StripeGroup* sg, int inodeNum, int snapId, Inode0Table* t,
                const BlockWalk& w)
{
  // Shared body of lsdir and quota. It reads the inode, refuses one it cannot walk, and then
  // visits the addresses stored in the inode itself. The inode buffer must live until the loop
  // ends, because p points into it.
  const StripeGroupDesc& d = sg->sgDesc;
  Buffer* ib = bufferOf(sg, d.fullBlockSize, btInode);
  Buffer* data = bufferOf(sg, d.fullBlockSize, w.dir ? btMetadata : btData);
  RepDiskAddr where;
  if (ReadInode(conn, sg, inodeNum, snapId, false, ib, &where, t) == E_OK) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ib->getDataAddr());
    int status = p[inode_off::statusLevel] & 7, level = p[inode_off::statusLevel] >> 3;
    int r = p[inode_off::maxDataReplicas];
    uint32_t mode = getBE32(p + inode_off::mode);
    long long size = be64(p, inode_off::fileSize);
    // The tests form a chain, so only the first reason is printed. Only level 1 is accepted, as
    // its slots point straight at data. The replica count must be 1 or 2 because it is the loop's
    // step, and 0 would never advance.
    bool ok = false;
    if (w.dir && status != 1)
      out(conn, "Inode %d snap %d is not a USERFILE.\n", inodeNum, snapId);
    else if (w.dir && (mode & ModeTypeMask) != ModeDir)
      out(conn, "Inode %d snap %d is not a directory.\n", inodeNum, snapId);
    else if (!w.dir && status == 0)
      out(conn, "Inode %d snap %d is deleted.\n", inodeNum, snapId);
    else if (level != 1)
      out(conn, w.dir ? "Unable to display directory for indirection != DIRECT.\n"
                      : "Unable to display quota entries for indirection != DIRECT.\n");
    else if (r != 1 && r != 2)
      out(conn, "Inode %d snap %d has invalid maxDataReplicas %d\n", inodeNum, snapId, r);
    else
      ok = true;
    if (ok) {
      out(conn, w.headLine, inodeNum, snapId, size, r);
      int shown = 0;
      long long left = size;
      // The bound keeps a whole replica group inside the array. Directories go through all slots,
      // while quota stops at the file size: 600000 bytes in 262144-byte blocks leave 600000,
      // 337856 and 75712, then less than zero.
      for (int k = 0; k + r <= d.diskAddrsPerInode && (w.dir || left > 0); k += r) {
        shown += showBlock(conn, sg, w, p, inodeNum, snapId, k, r, left, data);
        left -= d.fullBlockSize;
      }
      if (shown == 0)
        out(conn, "%s", w.noneLine);
    }
  }
  delete data;
  delete ib;
}

}  // namespace

void DoLSDirectory(int conn, StripeGroup* sg, int inodeNum, int snapId, Inode0Table* t)
{
  static const BlockWalk w{true, "Directory for inode %d snap %d filesize %lld replicas %d\n",
                           "  dir block %4d:",
                           "  All directory block ptrs either NULL, DITTO or BROKEN\n"};
  walkBlocks(conn, sg, inodeNum, snapId, t, w);
}

void DoQuota(int conn, StripeGroup* sg, int inodeNum, int snapId, Inode0Table* t)
{
  static const BlockWalk w{false, "Quota entries for inode %d snap %d filesize %lld replicas %d\n",
                           "  data block %4d:",
                           "  All data block ptrs either NULL, DITTO or BROKEN\n"};
  walkBlocks(conn, sg, inodeNum, snapId, t, w);
}

// Prints the records in the first nBytes of buffer. The number shown is the position within this
// block, and skipped records still count.
void DumpQuota(int conn, const uint8_t* buffer, int nBytes)
{
  static const uint8_t zero[QUOTA_RECORD_SIZE] = {};
  for (int i = 0; i * QUOTA_RECORD_SIZE < nBytes; i++) {
    const uint8_t* raw = buffer + (size_t)i * QUOTA_RECORD_SIZE;
    // An all-zero record is an unused slot.
    if (std::memcmp(raw, zero, QUOTA_RECORD_SIZE) == 0)
      continue;
    // Validation gets the raw record, before any conversion. The fields are then printed from a
    // copy swapped to CPU byte order, so the buffer keeps its disk form.
    Errno err = validateEntry(reinterpret_cast<const char*>(raw));
    DiskQuotaInfo q;
    std::memcpy(&q, raw, sizeof q);
    swizzleToCPU(&q);
    out(conn, "%8d: id %d checksum 0x%08X flags %d%s%s%s %s err %d\n", i, (int)q.quotaId,
        q.checksum, (int)q.flags, (q.flags & QuotaOn) ? " QuotaOFF" : " QuotaON",
        (q.flags & QuotaModified) ? " Modified" : "", (q.flags & QuotaUnused) ? " Unused" : "",
        err == E_OK ? "valid" : "invalid", err);
    out(conn, "          block limit %lld/%lld inuse %lld indoubt %lld grace %d\n",
        (long long)q.blockHardLimit, (long long)q.blockSoftLimit, (long long)q.blockUsage,
        (long long)q.blockInDoubt, q.blockGraceTime);
    out(conn, "          inode limit %lld/%lld inuse %lld indoubt %lld grace %d\n",
        (long long)q.inodeHardLimit, (long long)q.inodeSoftLimit, (long long)q.inodeUsage,
        (long long)q.inodeInDoubt, q.inodeGraceTime);
  }
}

// Logs are looked up in snapshot 0 whatever curSnap is. A failed read has already been reported by
// ReadInode, so nothing is added here.
void DoLog(int conn, int inodeNum, StripeGroup* sg, bool terse, Inode0Table* t)
{
  Buffer* b = bufferOf(sg, sg->sgDesc.inodeSize, btInode);
  RepDiskAddr where;
  if (ReadInode(conn, sg, inodeNum, 0, false, b, &where, t) == E_OK) {
    // Built on the buffer's own bytes, so the buffer is deleted only after the dump. The status
    // test keeps LogFile::dump from being run on an inode that is not a log.
    Inode inode(reinterpret_cast<uint8_t*>(b->getDataAddr()));
    if (inode.status() == LOGFILE)
      LogFile::dump(conn, sg, inodeNum, &inode, terse);
    else
      out(conn, "Inode %d is not a log file\n", inodeNum);
  }
  delete b;
}

void DoASeg(int conn, StripeGroup*, int, int, bool, int)
{
  out(conn, "Not compiled for ASEG command.\n");
}

void DoASegSum(int conn, StripeGroup*, int, int, bool)
{
  out(conn, "Not compiled for ASEGSUM command.\n");
}

}  // namespace dbfs
