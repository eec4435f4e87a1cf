// The dump command's verbs of the file layer beside "instance": the global
// caches and counters ("fs"), the cached files and the stat cache ("file",
// "files verbose"), the buffers, the allocation maps and the allocation
// manager, the low-level files, memory mapping, structure sizes and the
// statistics reset.  Read from the live shared objects without their locks:
// a snapshot for people, not a format for programs.
#include <sys/types.h>

#include <cstring>
#include <ctime>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/perfmon/PerfMonTable.h"
#include "fs/mnode/DataShip.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/FsDump.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/InodePrefetch.h"
#include "fs/cache/KernelRequestParms.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/IndBlock.h"
#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/ThMutex.h"
#include "tasking/linux/KernelCalls.h"

namespace {

// Indexed by the lock mode number, so the order of the names is part of the decoding: 0 prints as
// "nl", 3 as "rf", 9 as "lx". A new mode needs its name at its own index, and the bound in
// modeName raised with it.
const char* const lockModeNames[] = {"nl", "ro", "wo", "rf", "wf", "ww", "wa", "rs", "xw", "lx"};

const char* modeName(int m) { return m >= 0 && m < 10 ? lockModeNames[m] : "??"; }

// A lock object's token state: the mode held, then "-" or the token's mode
// and flag byte in brackets.
char* sprintTokenState(const LkTokenState& t, char* buf, int size)
{
  // The 0x40 bit of effMode is tested first and replaces the mode name by "smb". n is the length
  // written so far, at most four characters, and the token text is appended at that offset, so
  // size must be larger than that.
  int n = std::snprintf(buf, (size_t)size, "%s ", (t.effMode & 0x40) ? "smb" : modeName(t.effMode));
  // The token packs its mode above the low byte and its flags in the low byte. Token 0 prints "-",
  // 0x0300 prints "[rf]" and 0x0302 prints "[rf 0x2]".
  if (t.token == 0)
    std::snprintf(buf + n, (size_t)(size - n), "-");
  else if ((t.token & 0xFF) == 0)
    std::snprintf(buf + n, (size_t)(size - n), "[%s]", modeName(t.token >> 8));
  else
    std::snprintf(buf + n, (size_t)(size - n), "[%s 0x%X]", modeName(t.token >> 8), t.token & 0xFF);
  // Handing back the caller's buffer lets the call stand directly as a dprintf argument. Several
  // calls in one dprintf each need a buffer of their own, or the last one to run would show in
  // every place.
  return buf;
}

// The byte-range form of the token text, with its own four mode names and no held mode in front.
// 0x0200 gives "[xw]" and 0x0301 gives "[mix 0x1]". Since 0 as a whole prints "-", the name "nl"
// shows only when mode 0 comes with flag bits.
char* sprintBrTokenState(BrTokenState t, char* buf, int size)
{
  static const char* const names[] = {"nl", "ro", "xw", "mix"};
  int mode = t >> 8, flags = t & 0xFF;
  const char* name = mode >= 0 && mode < 4 ? names[mode] : "??";
  if (t == 0)
    std::snprintf(buf, (size_t)size, "-");
  else if (flags == 0)
    std::snprintf(buf, (size_t)size, "[%s]", name);
  else
    std::snprintf(buf, (size_t)size, "[%s 0x%X]", name, flags);
  return buf;
}

// Builds the ten-character text that ls shows: a type letter, then nine permission characters. buf
// must hold at least 11 bytes. Mode 0100644 has type nibble 8, hence '-', and gives "-rw-r--r--".
// The set-id and sticky bits are not shown.
const char* modeText(uint32_t mode, char* buf)
{
  // The index is the file type nibble, mode bits 12 to 15: 1 is a fifo, 2 a character device, 4 a
  // directory, 6 a block device, 8 a regular file, 10 a symbolic link and 12 a socket. The sixteen
  // entries cover every value the mask can leave.
  static const char types[] = "?pc?d?b?-?l?s???";
  buf[0] = types[(mode >> 12) & 0xF];
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i runs from the owner's read bit down to the others' execute bit, in step with the
  // letters of rwx.
  for (int i = 0; i < 9; i++)
    buf[i + 1] = (mode & (0400 >> i)) ? rwx[i] : '-';
  buf[10] = '\0';
  return buf;
}

// Returns either a literal or buf, so the result must not be written to and is good only as long
// as buf. Only an unnamed status uses buf, which must hold 16 bytes; status 7, for example, prints
// as "7".
const char* statusText(int s, char* buf)
{
  switch (s) {
    case 1: return "USERFILE";
    case 0: return "DELETED";
    case 3: return "RESERVED";
    case 5: return "LOGFILE";
  }
  std::snprintf(buf, 16, "%d", s);
  return buf;
}

// Ends the line but does not begin one: callers print their own label or indent first.
void dumpKey(const ObjKey& k, const void* addr)
{
  dprintf("key %08X:%08X:%08X:%08X, addr 0x%08lX\n", k.w[0], k.w[1], k.w[2], k.w[3],
          (unsigned long)addr);
}

void dumpTime(const char* name, const InodeTime& t)
{
  time_t s = (time_t)t.sec;
  char local[32];
  ctime_r(&s, local);
  // ctime_r ends its text with a newline. It is cut off here so that the dprintf below alone
  // decides where the line ends.
  local[std::strcspn(local, "\n")] = '\0';
  dprintf("  %s %u.%09u %s\n", name, t.sec, t.nsec, local);
}

}  // namespace

// Prints one replicated disk address after prefix. The null, broken and ditto states are settled
// first, each with its own word and a return, so that only an address with real replicas reaches
// the loop. Every path ends the line.
void RepDiskAddr_dump(const RepDiskAddr& a, const char* prefix)
{
  dprintf("%s", prefix);
  if (a.isNULL()) {
    dprintf(" NULL\n");
    return;
  }
  if (a.isBroken()) {
    dprintf(" BROKEN\n");
    return;
  }
  if (a.isDITTO()) {
    dprintf(" DITTO\n");
    return;
  }
  dprintf(" DiskAddrs:");
  // The 11 is the length of " DiskAddrs:". column follows the output position so that the loop can
  // break lines between replicas and never inside one.
  int column = (int)std::strlen(prefix) + 11;
  for (int i = 0; i < a.nValidDiskAddrs; i++) {
    DiskAddr48 d = a.extract(i);
    char piece[64];
    int n = std::snprintf(piece, sizeof piece, " %s%s%d:%ld", (d.getFlags() & DA_FLAG_P) ? "P " : "",
                          (d.getFlags() & DA_FLAG_S) ? "S " : "", d.getDiskNum(), (long)d.getSector());
    // With an empty prefix the first piece starts at column 11. Nine-character pieces then bring
    // it to 65 after six of them; a seventh would reach 74, past 70, and moves to a new line. That
    // line is indented by the prefix's length, and the count restarts from there.
    if (column + n > 70) {
      dprintf("\n%*s", (int)std::strlen(prefix), "");
      column = (int)std::strlen(prefix);
    }
    dprintf("%s", piece);
    column += n;
  }
  dprintf("\n");
}

// Folds the subblock count into the prefix, so that RepDiskAddr_dump prints it ahead of the
// address and counts its width when it wraps lines. A combined prefix over 127 characters is cut
// by snprintf.
static void fsDiskAddr_dump(const fsDiskAddr& a, const char* prefix)
{
  char p[128];
  std::snprintf(p, sizeof p, "%s %d subblocks,", prefix, a.getNSubblocks());
  RepDiskAddr_dump(a, p);
}

static void CompactOpenFile_dump(const CompactOpenFile* c)
{
  // One buffer for each of the five tokens: all five texts are built before the single dprintf
  // below reads any of them.
  char t[5][48];
  dprintf(" ");
  dumpKey(c->key, c);
  dprintf("  tokens: inode %s mnode %s dm %s BR %s fcntl %s\n",
          sprintTokenState(c->inode, t[0], 48), sprintTokenState(c->mnode, t[1], 48),
          sprintTokenState(c->dmapi, t[2], 48), sprintBrTokenState(c->br, t[3], 48),
          sprintBrTokenState(c->fcntl, t[4], 48));
  dprintf("  hdrComplete %d vfsReference %d\n", c->getHdrComplete(),
          (c->cacheObjFlags & cofVfsReference) != 0);
}

// One cached indirect block; with verbose and a valid block its header and
// its pointers from..to, runs of null pointers folded.
static void indBlockDesc_dump(const indBlockDesc* d, unsigned verbose, int from, int to)
{
  dprintf("  indBlockDesc[0x%08X,%d,%d,%lld]:\n", d->key.w[1], (int)(d->key.w[0] >> 16),
          d->getIndLevel(), (long long)d->getIndIndex());
  d->dump("    ", 4, 0);
  dprintf("    beingFlushed %d beingDestroyed %d indDirty %u indLockMode %s\n", d->beingFlushed,
          d->beingDestroyed, d->indDirty, modeName(d->indLockMode));
  dprintf("    buffer 0x%lX\n", (unsigned long)d->bufferP);
  fsDiskAddr_dump(d->assignedIndDA, "    disk addr:");
  d->updateLogger.dump("    ");
  // The descriptor is printed in all cases, but the block's contents only when asked for, marked
  // valid and backed by a buffer. Without these tests the reads below would decode memory that
  // holds no indirect block.
  if (!verbose || !d->isValid() || d->bufferP == nullptr)
    return;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(d->data());
  // The block is kept in its big-endian form, so each header field goes through a getBE call. A
  // wrong magic number is reported as "invalid" and the dump goes on, which leaves the damaged
  // contents visible.
  uint32_t magic = getBE32(b + ib_off::magic);
  dprintf("      IndBlock: magic 0x%X %s gen 0x%X lev %d blk %lld inode %d chk 0x%X\n", magic,
          magic == INDBLOCK_MAGIC ? "valid" : "invalid", getBE32(b + ib_off::generation),
          b[ib_off::levelMinus1] + 1, (long long)getBE64(b + ib_off::blockIndex),
          (int)getBE32(b + ib_off::inodeNum), getBE32(b + ib_off::checksum));
  int nulls = 0, column = 0;
  // Both ends are included, so a caller with no slots passes to = -1 and the loop does not run.
  // Slots holding null, null, then disk 5 sector 100 print as " (2 null ...) 5:100".
  for (int i = from; i <= to; i++) {
    const unsigned char* a = b + ib_off::slots + i * DISKADDR48_SIZE;
    DiskAddr48 da(a[0], a[1], a[2], a[3], a[4], a[5]);
    if (da == *DiskAddr48::invalidDiskAddrP) {
      nulls++;
      continue;
    }
    if (nulls > 0)
      dprintf(" (%d null ...)", nulls);
    nulls = 0;
    dprintf(" %d:%ld", da.getDiskNum(), (long)da.getSector());
    // Only printed addresses count toward the eight on a line; a folded run of nulls does not.
    if (++column % 8 == 0)
      dprintf("\n");
  }
  // A run of nulls that reaches the last slot has no address after it to trigger its count, so it
  // is printed here.
  if (nulls > 0)
    dprintf(" (%d null ...)", nulls);
  dprintf("\n");
}

static void FileMetadata_xcdb(const FileMetadata& m, unsigned verbose)
{
  const InodeHeader& h = m.inode.h;
  char buf[16];
  dprintf("  status=%s\n", statusText(h.status(), buf));
  dprintf("  hdrComplete %d inodeDirtyCount %u objectVersion %lld flushVersion %llu\n",
          m.inode.hdrComplete, m.inodeDirtyCount, (long long)h.objectVersion,
          (unsigned long long)m.flushVersion);
  dprintf("  inode flags cached 0x%X assigned 0x%X committed 0x%X\n", (unsigned)h.inodeFlags(),
          m.assignedInodeFlags, m.committedInodeFlags);
  dprintf("  blockSizeCode %d subblocksPerFileBlock %d\n", h.fblockSize(), m.subblocksPerFileBlock);
  dprintf("  fileSize %lld synchedFileSize %lld indirectionLevel %d\n", (long long)h.fileSize,
          (long long)m.synchedFileSize, h.indirectionLevel());
  dumpTime("atime", h.atime);
  dumpTime("mtime", h.mtime);
  dumpTime("ctime", h.ctime);
  dprintf("  owner %u group %u dataRate %u acl %u defaultAcl %u\n", h.uid, h.gid, h.dataRate,
          h.extendedAcl, h.defaultAcl);
  dprintf("  lastDataBlock %lld nFullBlocks %lld fragmentSubblocks %d fragmentChanged %u\n",
          (long long)m.lastDataBlock, (long long)h.nFullBlocks, m.fragmentSubblocks,
          m.fragmentChanged);
  // Both -1 and 0 are taken as no restriction, and the line appears only for other values.
  if (m.restrictedAllocationDisk != -1 && m.restrictedAllocationDisk != 0)
    dprintf("  restrictedAllocationDisk %d\n", m.restrictedAllocationDisk);
  if (m.dirLayoutP == nullptr)
    dprintf("  dirLayoutP (nil)\n");
  else
    dprintf("  dirLayoutP 0x%lX\n", (unsigned long)m.dirLayoutP);
  // 0170000 masks the file type and 0040000 is a directory; the hash level is printed for
  // directories alone.
  if ((h.mode & 0170000) == 0040000)
    dprintf("  dirMaxHashLevel %d\n", h.dirHashLevel);
  if (getInodePrefetchDepth() > 0)
    dumpInodeFetchStats(m.ipState);
  dprintf("  dirty: indBufs %u dataBufs %u staleDataBufs %u indirectUpdates %u\n", m.dirtyIndBufs,
          m.dirtyDataBufs, m.staleDataBufs, m.dirtyIndirectUpdates);
  dprintf("  inodeDAm: ");
  RepDiskAddr_dump(m.inodeDAm.getDiskAddr(), "");
  dprintf("    nSectors %d, llfP 0x%lX, recordNum %d, outOfBandUpdate %d, this 0x%08lX, nextP "
          "0x%08lX\n",
          m.inodeDAm.nSec, (unsigned long)m.inodeDAm.llfP, m.inodeDAm.recordNum, m.inodeDAm.oobu,
          (unsigned long)&m.inodeDAm, (unsigned long)m.inodeDAm.nextP);
  m.inodeLogger.dump("  ");
  dprintf("  snapshot ids: fileModified %u dataCopied %u inodeCopied %d\n", h.fileModifiedSnapId,
          h.dataCopiedSnapId, m.inodeCopiedSnapId);
  const IndBlockLinks* anchor = &m.ind.list;
  // The indirect block descriptors form a ring through the anchor embedded in the metadata, so
  // coming back to the anchor ends the walk. The null test also ends it for a list whose links are
  // still null.
  for (const IndBlockLinks* l = anchor->nextP; l != nullptr && l != anchor; l = l->nextP) {
    const indBlockDesc* d = indBlockDesc::ofLinks(const_cast<IndBlockLinks*>(l));
    // The pointer slots fill what the buffer holds beyond the header. Without a buffer the count
    // is 0, which makes the last index passed below -1, an empty range.
    int slots = d->bufferP != nullptr ? (d->bufferP->getDataLen() - INDBLOCK_HEADER_SIZE) / DISKADDR48_SIZE : 0;
    indBlockDesc_dump(d, verbose, 0, slots - 1);
  }
  dprintf("  allocators: data 0x%lX metadata 0x%lX\n", (unsigned long)m.dataAllocP,
          (unsigned long)m._MetadataAllocP);
}

// Prints a file from the outside in: the cache object's own dump, identity and mode, use counts
// and flush state, then the optional data-shipping state, and last the metadata with its indirect
// blocks. verbose matters only to those indirect blocks.
static void OpenFile_xcdb(const OpenFile* f, unsigned verbose)
{
  const InodeHeader& h = f->metadata.inode.h;
  char mode[12];
  dprintf("\nOpenFile: ");
  f->dump("  ", 2, 0);
  FileUID id = f->fileUID();
  dprintf("  inode %d snap %d nlink %d genNum 0x%X mode 0%o: %s\n", id.inodeNum, id.snapId, h.nlink, (unsigned)h.generation.value(), h.mode,
          modeText(h.mode, mode));
  dprintf("  openInstCount %d nBufs %d dioCount %d mappedRW %d destroyOnLastClose %d\n",
          f->openInstCount, f->nBufs, f->dioCount, f->mappedRW, f->destroyOnLastClose);
  dprintf("  inodeFlushFlag %d holder 0x%lX syncDataPass %d syncFilePass %d lastAllocLsn %lld\n",
          f->inodeFlushFlag, (unsigned long)f->inodeFlushHolder, f->syncDataPass,
          f->syncFilePass, (long long)f->lastAllocLsn);
  dprintf("  Mevrola metanode info: %s\n", f->mevMNodeStateP != nullptr ? "present" : "none");
  // Any one of the three signs is enough: a mode set, metanode state present or an agent instance.
  // A file with none of them prints nothing about data shipping.
  if (f->dsOFState.dsMode != 0 || f->dsMNStateP != nullptr || f->dsOFState.dsAgentOiP != nullptr)
    dumpDataShipFileState(f);
  FileMetadata_xcdb(f->metadata, verbose);
}

static void BufferDesc_xcdb(const BufferDesc* b)
{
  dprintf("  BufferDesc: ");
  b->dump("    ", 3, 0);
  dprintf("    addrValid %d dataValid %d addrDirty %d dataDirty %u synchedStale %d ioState %d\n",
          b->addrValid, b->dataValid, b->addrDirty, b->dataDirty, b->synchedStale, b->ioState);
  dprintf("    mapped %d mmapNeedFlush %d prefetched %d writebehind %d owner 0x%lX\n", b->mapped,
          b->mmapNeedFlush, b->prefetched, b->writebehind, (unsigned long)b->ownerInstP);
  dprintf("    accessTime %u.%09u dataBlock %lld blockOffset %d bufferOffset %d valid %d "
          "initialized %d\n",
          b->accessTime.seconds, b->accessTime.nanoseconds, (long long)b->bufferdataBlockNum,
          b->blockOffset, b->bufferOffset, b->validBufferLength, b->initializedDataLength);
  // A buffer carries two disk addresses, the assigned and the synched one. Both are printed so
  // that a difference between them can be seen beside the dirty and stale flags above.
  fsDiskAddr_dump(b->assigned, "    assigned disk addr:");
  fsDiskAddr_dump(b->synched, "    synched disk addr:");
  dprintf("    dataBufP 0x%lX onDirtyList %d syncNum %d whichBufList %d\n",
          (unsigned long)b->dataBufP, b->isOnDirtyList, b->syncNum, b->whichBufList);
  b->dataUpdate.dump("    ");
  dprintf("    dataCopiedSnapId %d\n", b->dataCopiedSnapId);
}

static void FileSystem_dump(const FileSystem* fs)
{
  dprintf("  FileSystem object at 0x%lX:\n", (unsigned long)fs);
  const StripeGroup* sg = fs->sgP;
  // The inode limits come from the stripe group's descriptor, but are shown only once the file
  // system has its inode allocation map.
  if (fs->inodeAllocMapP != nullptr)
    dprintf("    Inodes: Limit %d CurAlloc %d\n", sg->sgDesc.maxInodes, sg->sgDesc.nInodes);
  dprintf("    sync tickets: next %u available %u\n", fs->syncNextTicket, fs->AvailTicket);
  dprintf("    open files: head 0x%lX tail 0x%lX\n", (unsigned long)fs->openFileHeadP,
          (unsigned long)fs->openFileTailP);
  // The estimates are fractions of a second and the cast drops what is left below a millisecond:
  // 0.0125 prints as 12 ms.
  dprintf("    estimated full-block read time %d ms, write time %d ms\n",
          (int)(sg->estFullBlockReadTime * 1000), (int)(sg->estFullBlockWriteTime * 1000));
  dprintf("    ACL data file 0x%lX, bytes per ACL block %d\n", (unsigned long)fs->aclDataFileP,
          fs->dataBytesPerAclBlock);
  dprintf("    prefetch buffers desired %d max %d, active instances %d, buffers in use %d\n",
          fs->prefetchBufsDesired, fs->prefetchBufsMax, fs->nActiveInstances,
          fs->totalBuffersInUse);
  dprintf("    instance targets: version %d base %d extra %d\n", fs->targetMaxVersionNumber,
          fs->baseTargetMaxBufsPerInstance, fs->extraBufsPerInstance);
  dprintf("    instance lists: ineligible %d aboveTarget %d belowTarget %d\n",
          fs->ineligibleInstList.n, fs->aboveTargetInstList.n, fs->belowTargetInstList.n);
  dprintf("    nextStealTime %u.%09u lastSyncLSN %lld\n", fs->nextStealTime.seconds,
          fs->nextStealTime.nanoseconds, (long long)fs->lastSyncLSN);
  // Reads a performance counter that may not exist, giving 0 for a null entry. wide selects the
  // 64-bit member of the value and must match how the entry is kept: the byte counts below are
  // read as 64 bits, the read and write counts as 32.
  auto v = [](const PerfMonEntry* e, bool wide) {
    return e == nullptr ? 0LL : wide ? (long long)e->value.i64 : (long long)e->value.i32;
  };
  dprintf("    pmonBytesRead %lld pmonBytesWritten %lld pmonBytesCache %lld pmonReads %lld "
          "pmonWrites %lld\n",
          v(sg->bytesReadP, true), v(sg->bytesWrittenP, true), v(sg->bytesCacheP, true),
          v(sg->pmonReadsP, false), v(sg->pmonWritesP, false));
}

namespace {

// Every open file system in table order.
template <typename F>
void forEachFS(F f)
{
  // Empty table slots are skipped, but a stripe group without a file system is still passed on
  // with a null fs, so each callback must test it before use. A return inside a callback ends the
  // work for that one group, not the walk.
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg != nullptr)
      f(sg, sg->getFsP());
  }
}

// Adding 512 before the division rounds to the nearest K: 1535 bytes print as 1 k and 1536 as 2 k.
// count and size are shown as given and not checked against bytes.
void memLine(const char* name, long long bytes, int count, int size)
{
  dprintf("    %-16s %6d k  = %6d * %4d bytes\n", name, (int)((bytes + 512) / 1024), count, size);
}

}  // namespace

void KVLDumpFS()
{
  dprintf("\nFilesystem dump:\n");
  // Without the global object only this block is left out; the inode prefetch, the scans and the
  // stripe groups below are still dumped.
  if (GlobalFS* g = gblFS()) {
    dprintf("  Memory limits:\n");
    // The size of one element is worked back from the memory and the limit, so a limit of 0 must
    // be caught before the division. The stat cache line below does the same.
    memLine("bufferDescs", g->buffDescMem, g->bufferDescLimit,
            g->bufferDescLimit > 0 ? g->buffDescMem / g->bufferDescLimit : 0);
    memLine("allocSegments", g->allocSegmentMem, 10000, g->allocSegmentMem / 10000);
    memLine("statCache", g->statCacheMem, g->statCacheMax,
            g->statCacheMax > 0 ? g->statCacheMem / g->statCacheMax : 0);
    dprintf("    fileCache        %6d k  (openFileMemSize = %d + inode size)\n",
            (g->fileCacheMem + 512) / 1024, g->openFileMemSize);
    // Works back from the result to the base of the percentage: an otherMem of 1048576 bytes
    // prints as 1024 k, 10% of 10240K. Dividing before multiplying keeps the product small and
    // drops any part of a K.
    dprintf("    otherMem         %6d k  =  10%% of %dK\n", (g->otherMem + 512) / 1024,
            g->otherMem / 1024 * 10);
    dprintf("  cachedFiles %d cacheLimit %d maxFiles %d minFiles %d openFiles %d heldByOps %d\n",
            g->cachedFiles, g->cacheLimit, g->maxFiles, g->minFiles, g->openFiles,
            g->filesHeldByOps);
    dprintf("  bufferDescs cached %d limit %d\n", g->nBufferDescsCached, g->bufferDescLimit);
    // Clean steals are not counted on their own but are the difference: 10 steals of which 3 were
    // dirty print as clean 7.
    dprintf("    stats: steals %d (clean %d, dirty %d)\n", g->steals, g->steals - g->dirtySteals,
            g->dirtySteals);
    // These names pair by position with dirtyStealDetails, so the order here must follow that
    // array and the loop bound must match both.
    static const char* const detail[] = {"inodeDirty", "loggedUpdates", "indDirty",
                                         "indUpdates", "dataDirty",     "dataStale"};
    dprintf("      dirty steal details: ");
    for (int i = 0; i < 6; i++)
      dprintf("%s%s %d", i ? ", " : "", detail[i], g->dirtyStealDetails[i]);
    dprintf("\n  create cached file reuse %d\n", g->createCachedFileReuse);
    dprintf("  sync: num %d requested %d inProgress %d iteration %d pass %d\n", g->syncNum,
            g->syncRequested, g->syncInProgress, g->syncIteration, g->syncPass);
    dprintf("  cleaners: threads %d total %d lastDirtySteals %d\n", g->nCleanerThreads,
            g->totalFileCleaners, g->lastDirtySteals);
    dprintf("  dirty list: head 0x%lX bufs %d %d; done list 0x%lX; write-behind list 0x%lX\n",
            (unsigned long)g->dirtyListHeadP, g->numBufsOnDirtyList[0], g->numBufsOnDirtyList[1],
            (unsigned long)g->doneListHeadP, (unsigned long)g->wbListHeadP);
    dprintf("  prefetch threads: total %d waiting %d looking %d prefetching %d writing %d\n",
            g->nPrefetchThreads[0], g->nPrefetchThreads[1], g->nPrefetchThreads[2],
            g->nPrefetchThreads[3], g->nPrefetchThreads[4]);
    dprintf("  hash tables: alloc 0x%lX inodeAlloc 0x%lX file 0x%lX buffer 0x%lX indBlock 0x%lX\n",
            (unsigned long)g->AllocHTP, (unsigned long)g->InodeAllocHTP,
            (unsigned long)g->OpenFileHTP, (unsigned long)g->BufferHTP,
            (unsigned long)g->IndBlockHTP);
    SharedHashTab::shtDump((unsigned short)fhtFile, 0, 1);
  }
  if (getInodePrefetchDepth() > 0)
    InodePrefetchInstance::DumpAll();
  InodeScanDumpAll();
  forEachFS([](StripeGroup* sg, FileSystem* fs) {
    char id[32];
    // A nonzero result means the id could not be put into text. The buffer is then made an empty
    // string, so that the line below prints a blank id and not uninitialized bytes.
    if (sg->uid.asString(id, sizeof id) != 0)
      id[0] = '\0';
    dprintf("\nStripe group: Id %s name %s\n", id, sg->nameP);
    dprintf("  Full block size %d\n", sg->sgDesc.subblockSize * sg->sgDesc.subblocksPerFullBlock);
    if (fs != nullptr)
      FileSystem_dump(fs);
  });
}

// Clears history only. Counts of what exists now, such as cachedFiles, nBufferDescsCached and the
// dirty list, stay as they are. steals and dirtySteals are cleared together, because KVLDumpFS
// prints their difference as the clean steals.
void KVLResetStatsFS()
{
  GlobalFS* g = gblFS();
  if (g == nullptr)
    return;
  g->steals = 0;
  g->dirtySteals = 0;
  std::memset(g->dirtyStealDetails, 0, sizeof g->dirtyStealDetails);
  g->lastDirtySteals = 0;
  g->totalFileCleaners = 0;
  std::memset(g->cleanerMoves, 0, sizeof g->cleanerMoves);
  std::memset(g->cleanerStats, 0, sizeof g->cleanerStats);
}

// Works in two parts: the full cached files of each file system, found through its own file list,
// then the compact entries of the stat cache, which is one list for all file systems. The inode
// filter applies to both, and a negative inode selects everything, so one number can show files
// from several file systems.
void KVLDumpFiles(unsigned verbose, int inode)
{
  forEachFS([&](StripeGroup* sg, FileSystem* fs) {
    if (fs == nullptr)
      return;
    if (inode >= 0)
      dprintf("File with inode number %d in stripe group %s:\n", inode, sg->nameP);
    else
      dprintf("\nFiles in stripe group %s:\n", sg->nameP);
    for (OpenFile* f = fs->openFileHeadP; f != nullptr; f = f->fsNextP)
      if (inode < 0 || f->fileUID().inodeNum == inode)
        OpenFile_xcdb(f, verbose);
    // Not subject to the inode filter: with verbose the free allocators are printed even when a
    // single inode was asked for.
    if (verbose)
      sg->dumpFreeFileAllocators();
  });
  FileHashTab* t = fileHashTab();
  if (t == nullptr)
    return;
  dprintf("\nFileHashTab cleaner controls:\n");
  dprintf("  flushedDataTarget %d flushedInodeTarget %d\n", t->flushedDataTarget,
          t->flushedInodeTarget);
  dprintf("  nFileCleaners %d maxFileCleaners %d\n", t->nFileCleaners, t->maxFileCleaners);
  dprintf("\nStat cache: %d entries\n", t->lruCount[3]);
  // Index 3 selects the stat cache among the LRU lists, for the count above and the head here
  // alike. The head is a sentinel inside the table, not an entry, so the walk starts after it and
  // stops on reaching it again.
  const BaseCacheObj* head = &t->lruListHead[3];
  dprintf("  lru head 0x%08lX\n\n", (unsigned long)head);
  for (const BaseCacheObj* c = head->lruNextP; c != nullptr && c != head; c = c->lruNextP) {
    // The cast is unchecked and relies on list 3 holding CompactOpenFile objects only.
    auto* co = static_cast<const CompactOpenFile*>(c);
    // Word 2 of the key is the inode number, so the entry can be matched without any inode
    // contents.
    if (inode < 0 || (int)co->key.w[2] == inode)
      CompactOpenFile_dump(co);
  }
}

void KVLDumpBuffers()
{
  forEachFS([](StripeGroup* sg, FileSystem* fs) {
    if (fs == nullptr)
      return;
    dprintf("\nBuffers for stripe group %s:\n", sg->nameP);
    for (OpenFile* f = fs->openFileHeadP; f != nullptr; f = f->fsNextP) {
      // Files with no cached buffers are passed over before their heading is printed, which keeps
      // the dump to files that have something to show.
      if (f->firstBufP == nullptr)
        continue;
      dprintf("\nOpenFile: ");
      dumpKey(f->key, f);
      // Follows the file's own chain of buffers, which ends in null, unlike the LRU ring in
      // KVLDumpFiles.
      for (auto* b = static_cast<BufferDesc*>(f->firstBufP); b != nullptr; b = b->nextBgOnOpenFileP)
        BufferDesc_xcdb(b);
    }
  });
}

void KVLDumpAlloc(int all)
{
  forEachFS([all](StripeGroup*, FileSystem* fs) {
    // The file system keeps the map under its base type. The cast is unchecked, so whatever is
    // stored in blockAllocMapP must be an SGAllocMap; AllocMgrDump and KVLDumpLLFiles depend on
    // the same rule.
    if (fs != nullptr && fs->blockAllocMapP != nullptr)
      static_cast<SGAllocMap*>(fs->blockAllocMapP)->dump(all);
  });
}

void KVLDumpIAlloc(int all)
{
  forEachFS([all](StripeGroup*, FileSystem* fs) {
    if (fs != nullptr && fs->inodeAllocMapP != nullptr)
      fs->inodeAllocMapP->display(all);
  });
}

void AllocMgrDump()
{
  forEachFS([](StripeGroup* sg, FileSystem* fs) {
    // Each missing piece gets a line of its own, unlike the map dumps above, which skip it
    // silently. The manager and the block map are tested separately, so one is still dumped when
    // the other is absent.
    if (fs == nullptr) {
      dprintf("No fs for stripe group %s\n", sg->nameP);
      return;
    }
    dprintf("\nAllocation manager dump for stripe group %s:\n", sg->nameP);
    if (fs->allocMgrP != nullptr)
      fs->allocMgrP->dump();
    else
      dprintf("No almsv for stripe group %s\n", sg->nameP);
    if (fs->blockAllocMapP != nullptr)
      static_cast<SGAllocMap*>(fs->blockAllocMapP)->dumpAlmCsi();
    else
      dprintf("No alloc for stripe group %s\n", sg->nameP);
  });
}

void KVLDumpLLFiles()
{
  forEachFS([](StripeGroup* sg, FileSystem* fs) {
    if (fs == nullptr)
      return;
    dprintf("\nLow level Files in stripe group %s:\n", sg->nameP);
    if (fs->inodeFileP != nullptr)
      fs->inodeFileP->dump(0);
    // The map can exist without its file, so both pointers are tested before the dump.
    if (fs->blockAllocMapP != nullptr && static_cast<SGAllocMap*>(fs->blockAllocMapP)->allocFileP)
      static_cast<SGAllocMap*>(fs->blockAllocMapP)->allocFileP->dump(1);
    sg->dumpSnapshotFiles(0);
  });
}

namespace {

// The counters of the module's statistics record, by offset, in the order
// they are printed; writes and other errors are derived from them.
constexpr int kWrites = -1, kOtherErrors = -2;
struct MmapLine {
  // The derived markers are negative, which keeps them apart from every real offset, including 0,
  // the first counter.
  int offset;   // kWrites or kOtherErrors: derived
  const char* text;
};
// Entries with a real offset are 8-byte little-endian counters. The order of the rows is only the
// order of printing; each offset must match the layout of the module's record.
const MmapLine mmapCounterLines[] = {{0, "requests processed"},
                                     {8, "buf structs processed"},
                                     {16, "reads"},
                                     {kWrites, "writes"},
                                     {24, "protection faults"},
                                     {40, "writes done using direct I/O"},
                                     {32, "stores"},
                                     {56, "bufs returned with EOF errors"},
                                     {kOtherErrors, "bufs returned with other errors"},
                                     {64, "bufs cancelled"},
                                     {72, "block boundary overlap errors"},
                                     {80, "byte-range token missing errors"},
                                     {88, "all readers busy"}};
// These are 4-byte values, unlike the counters above, and KVLDumpMmap reads them with getLE32. The
// last one, at 160, ends at byte 164, exactly the size of the buffer there.
const MmapLine mmapValueLines[] = {{104, "largest pending queue length"},
                                   {112, "current mapped files"},
                                   {116, "current pager threads"},
                                   {108, "highest pager threads"},
                                   {120, "threads handling reads"},
                                   {124, "limit on threads handling reads"},
                                   {148, "base number of pager threads"},
                                   {152, "mapped files per additional thread"},
                                   {156, "dynamic load calculation interval"},
                                   {160, "queue length that starts more threads"}};

// Writes are what remains of the processed bufs after reads and protection faults: 100 processed,
// 60 reads and 10 faults give 30. Other errors are the total at 48 less the EOF errors at 56: 5
// less 2 gives 3.
uint64_t mmapCounter(const unsigned char* r, int offset)
{
  if (offset >= 0)
    return getLE64(r + offset);
  if (offset == kWrites)
    return getLE64(r + 8) - getLE64(r + 16) - getLE64(r + 24);
  return getLE64(r + 48) - getLE64(r + 56);
}

// Before the first request, or in an interval that has had none, the divisor is 0 and the average
// is given as 0.0. A sum of 250 over 100 requests gives 2.5.
double mmapAverage(uint64_t sum, uint64_t requests)
{
  return requests == 0 ? 0.0 : double(sum) / double(requests);
}

}  // namespace

void KVLDumpMmap()
{
  unsigned char r[164] = {};   // zeros when there is no module to ask
  dprintf("\nMemory-mapped file statistics:\n\n");
  // The buffer's address travels as a long and its size goes with it. Both sides must agree on the
  // 164-byte layout, since everything below is picked out by offset.
  int rc = kxMmapInfo(0, 0, sizeof r, (long)r);
  if (rc != 0) {
    dprintf("kxMmapInfo failed: rc %d\n", rc);
    return;
  }
  for (const MmapLine& l : mmapCounterLines)
    dprintf("%14lld %s\n", (long long)mmapCounter(r, l.offset), l.text);
  dprintf("%14d current request queue length\n", (int)getLE32(r + 144));
  dprintf("%14.1f average queue length\n", mmapAverage(getLE64(r + 96), getLE64(r + 0)));
  // Offsets 136 and 128 hold the sum and the request count that the interval is measured from.
  // With a sum of 900 now and 600 then, and 120 requests now and 60 then, the interval average is
  // 300 / 60 = 5.0, while the overall one above is 900 / 120 = 7.5.
  dprintf("%14.1f average queue length in current interval\n",
          mmapAverage(getLE64(r + 96) - getLE64(r + 136), getLE64(r + 0) - getLE64(r + 128)));
  for (const MmapLine& l : mmapValueLines)
    dprintf("%14d %s\n", (int)getLE32(r + l.offset), l.text);
}

// The daemon's size of each shared structure beside the module's, by the
// index the module answers.  The compact inode validity is declared on
// neither side, and the wait event only in the module: the daemon shows 0.
void dumpSizes()
{
  struct Size {
    const char* name;
    int size;
  };
  // The position in this table is the index given to the module, so rows must keep the module's
  // order. The rows with size 0 hold their places: removing one would compare every later
  // structure with the wrong size.
  const Size sizes[] = {{"loff_t", (int)sizeof(loff_t)},
                        {"dev_t", (int)sizeof(dev_t)},
                        {"cxiDev_t", (int)sizeof(uint32_t)},
                        {"uid_t", (int)sizeof(uid_t)},
                        {"cxiUid_t", (int)sizeof(uint32_t)},
                        {"gid_t", (int)sizeof(gid_t)},
                        {"cxiGid_t", (int)sizeof(uint32_t)},
                        {"mode_t", (int)sizeof(mode_t)},
                        {"cxiMode_t", (int)sizeof(uint32_t)},
                        {"FileMetadata", (int)sizeof(FileMetadata)},
                        {"CacheObj", (int)sizeof(CacheObj)},
                        {"CachedInodeHeader", (int)sizeof(CachedInodeHeader)},
                        {"CompactInodeValidity", 0},
                        {"LLCachedRecAddr", (int)sizeof(LLCachedRecAddr)},
                        {"UpdateLogger", (int)sizeof(UpdateLogger)},
                        {"BaseCacheObj", (int)sizeof(BaseCacheObj)},
                        {"ThMutex", (int)sizeof(ThMutex)},
                        {"MBCreateFileParms", (int)sizeof(MBCreateFileParms)},
                        {"MBCreateMixParms", (int)sizeof(MBCreateMixParms)},
                        {"ext_cred_t", (int)sizeof(ext_cred_t)},
                        {"cxiWaitEvent_t", 0},
                        {"SharedSeg", (int)sizeof(SharedSeg)}};
  int i = 0;
  for (const Size& s : sizes) {
    // The module is asked before i advances in the print below, so both use the same index. diff
    // is the daemon's size less the module's: 8 against 4 prints 4, and 0 means that the two
    // agree.
    int kernel = kxGetStructSize(i);
    dprintf("%d %s daemon %d kernel %d diff %d\n", i++, s.name, s.size, kernel, s.size - kernel);
  }
}

void KVLDumpVCM(int) { dprintf("VCM support is not enabled.\n"); }
