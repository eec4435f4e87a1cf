// The format of a new file system on the create command's thread: the map
// layouts, the checks of the replication and of the inode budget, the
// reserved files and the logs through the format-time allocator, the
// descriptor replicas, then the open without a log and both maps written.
// The invalidation of a file system's disks is the reverse, for a failed
// creation and for vrdelfs.
#include "fs/format/FormatFS.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/Bitmap.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CmdOutputSink.h"
#include "disk/Disk.h"
#include "fs/names/AclDataFile.h"
#include "fs/names/Direct.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/meta/Inode.h"
#include "fs/ll/LLAllocMap.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/alloc/SGAllocMap.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"

namespace {

// Formatting is a chain of steps that share two objects: the descriptor sg->sgDesc, where one step
// leaves values the next ones read, and one LLAllocMap, from which the reserved files take their
// space and which the block map's format receives at the end. KVLFormat makes the allocator and
// hands over to formatWith, which stops at the first error and checks between the long steps
// whether the client has gone. The inode file has to come first among the reserved files, because
// the others are created in it. Both maps are written last, through a file system opened without a
// log. KVLInvalidate stands apart and just overwrites the disks' descriptors, several at a time.
constexpr int MsgSet = 8;
// Inodes 0 to 5 belong to the fixed files, with the last, 5, going to the extended attribute file;
// the logs are numbered from 6 on.
constexpr int NReservedInodes = 6;
constexpr int XAttrMinBlockBytes = 16384;
constexpr int InvalidationTextMin = 128;
constexpr char InvalidationFill = 'i';
constexpr int InvalidateThreads = 16;
constexpr int ISegmentPage = 4096;
constexpr int FileStateSome = 1;

// ---- advice


void inc(int sock, const char* opt) { sinkEprintf(sock, MsgSet, 88, "    increase the value for %s\n", opt); }
void dec(int sock, const char* opt) { sinkEprintf(sock, MsgSet, 89, "    decrease the value for %s\n", opt); }
void heading(int sock)
{
  sinkEprintf(sock, MsgSet, 86,
              "Incompatible parameters: Unable to allocate space for file system metadata.\n"
              "Change one or more of the following as suggested and try again:\n");
}

// ---- work jobs

class InodeFormatWork : public MultiThreadWork {
 public:
  // Each step is a block number of the inode file, and the steps write the same template. Both
  // pointers are borrowed, so file and buffer must outlive doit().
  InodeFormatWork(StripeGroup* sg, int sock, LLOpenFile* f, Buffer* tmpl)
      : MultiThreadWork(sg, sock), fileP(f), templateP(tmpl) {}
  Errno doOneStep(int step) override { return fileP->writeBlock(step, templateP); }

 private:
  LLOpenFile* fileP;
  Buffer* templateP;
};

class InvalDiskDescWork : public MultiThreadWork {
 public:
  InvalDiskDescWork(StripeGroup* sg, Buffer* buf, int sock, unsigned ignore)
      : MultiThreadWork(sg, -1), bufP(buf), cmdSock(sock), ignoreErrors(ignore) {}
  // A step is an index into diskP. An empty slot counts as done, so a disk that is not present
  // does not fail the job.
  Errno doOneStep(int step) override
  {
    Disk* d = sgP->diskP[step];
    if (d == nullptr)
      return E_OK;
    Errno e = d->invalidate(bufP);
    if (e == E_OK)
      return E_OK;
    sinkEprintf(cmdSock, MsgSet, 62, "Could not invalidate disk %s of %s.\n",
                d->name != nullptr ? d->name : "", sgP->nameP != nullptr ? sgP->nameP : "");
    // The failure has been printed by now in either case; ignoreErrors just decides whether it
    // also becomes the step's result.
    return ignoreErrors ? E_OK : e;
  }

 private:
  Buffer* bufP;
  int cmdSock;
  unsigned ignoreErrors;
};

// ---- the steps of KVLFormat

// Step 2: each disk's allocatable extent, past the sectors of inode 0.
void setDiskExtents(StripeGroup* sg, LLAllocMap* alloc)
{
  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* item = d.diskDataPP[i];
    // Rounded up, so that a subblock partly covered by inode 0 is kept out of the extent. With
    // inode 0 at sector 16, one sector per inode and 16 sectors per subblock, (16 + 1 + 15) / 16 =
    // 2 is the first allocatable subblock.
    int first = (item->inode0Sector + d.sectorsPerInode + d.sectorsPerSubblock - 1) /
                d.sectorsPerSubblock;
    // A partial subblock at the end is dropped: 1000 sectors at 16 per subblock give 62 subblocks,
    // the last being 61. A missing disk gets -1, which lies below first and so leaves an empty
    // extent.
    int last = sg->diskP[i] != nullptr ? item->nSectors / d.sectorsPerSubblock - 1 : -1;
    alloc->setDiskExtents(short(i), first, last, item->alignSectors);
  }
}

// Steps 3-5: the layouts and the values derived from them.
Errno layOut(StripeGroup* sg, int sock, int* nInodeFileBlocksP)
{
  StripeGroupDesc* d = &sg->sgDesc;
  long long fullBlocks = 0, bytes = 0;
  for (int i = 0; i < d->nDiskDataItems; i++) {
    long long subblocks = d->diskDataPP[i]->nSectors / d->sectorsPerSubblock;
    // Rounded up per disk, not over the sum: two disks of 100 subblocks with 32 per full block
    // count as 4 + 4 = 8 blocks, not 7. The byte total below counts whole subblocks without this
    // rounding.
    fullBlocks += (subblocks + d->subblocksPerFullBlock - 1) / d->subblocksPerFullBlock;
    bytes += subblocks * d->subblockSize;
  }
  SGAllocMap::layoutAllocMap(d->nDiskDataItems, fullBlocks, d->subblocksPerFullBlock,
                             d->subblockSize, d->sectorSize, d->nNodes, d);
  SGInodeMap::layoutIAllocMap(d->nNodes, d->nDiskDataItems, bytes, d->avgFileSize, d->maxInodes,
                              d->subblocksPerFullBlock, d->subblockSize, d->inodeSize, imCluster,
                              d, nInodeFileBlocksP);
  Direct::dformat(d);
  // Needs the inode map's layout in the descriptor, so it stays after layoutIAllocMap.
  long long segBytes = SGInodeMap::calcBytesPerSegment(d->imapLayout.nBitsPerSegment);
  // First up to whole sectors, then to whole pages: 5000 bytes with 512-byte sectors become 5120,
  // which take 2 pages.
  segBytes = (segBytes + d->sectorSize - 1) / d->sectorSize * d->sectorSize;
  d->pagesPerISegment = int((segBytes + ISegmentPage - 1) / ISegmentPage);
  d->calcActiveInodesPerISegment();
  Errno e = d->calcStripeGroupParms2();
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

// Step 6: enough failure groups for the default replication.
Errno checkReplication(const StripeGroupDesc& d, int sock)
{
  // Stays null when both checks pass. Data is tested first, so if both kinds lack failure groups
  // the advice names -r alone. One data failure group with two default data replicas is refused;
  // equal numbers pass.
  const char* option = nullptr;
  if (d.nDataFailureGroups < d.defaultDataReplicas)
    option = "-r";
  else if (d.nMetadataFailureGroups < d.defaultMetadataReplicas)
    option = "-m";
  if (option == nullptr)
    return E_OK;
  sinkEprintf(sock, MsgSet, 87,
              "Incompatible parameters: Unable to create file system.\n"
              "Change one or more of the following as suggested and try again:\n");
  sinkEprintf(sock, MsgSet, 90, "    increase the number of failure groups\n");
  dec(sock, option);
  return E_INVAL;
}

// Steps 8-9: one log's size, and L empty log items.
Errno prepareLogs(StripeGroup* sg, int L, int sock)
{
  StripeGroupDesc* d = &sg->sgDesc;
  int blocks = 0, dataBytes = 0;
  // Takes the requested log size and returns the usable one, which replaces it in the descriptor
  // below; ReservedFiles::logs later creates each log with that value.
  Errno e = LogFile::layoutLogFile(sg, d->logFileSize, &blocks, &dataBytes);
  if (e != E_OK) {
    eprtLogFileFail(sock, e);
    return e;
  }
  d->logFileSize = dataBytes;
  // A descriptor that already had a log array gives it up here, since the pointer is about to be
  // overwritten.
  delete[] d->logDataP;
  d->logDataP = new (std::nothrow) SGLogData[L]();
  // The slots exist but none is counted yet. ReservedFiles::logs adds one for each log it has
  // really created, and KVLBuildAllocMaps derives the number of used inodes from this count.
  d->nLogDataItems = 0;
  if (d->logDataP == nullptr) {
    printErrnoMsg(sock, E_NOMEM, sg);
    return E_NOMEM;
  }
  for (int i = 0; i < L; i++) {
    d->logDataP[i].logGroupNum = -1;
    d->logDataP[i].da = DiskAddr48();
  }
  return E_OK;
}

// Step 12: until the first scan, some files may be anything.
void markFileStatesUnknown(StripeGroupDesc* d)
{
  // The reported values are set along with the current ones, so that each pair starts out equal.
  int32_t* states[] = {&d->userFilesUnbalanced,        &d->metaFilesUnbalanced,
                       &d->userFilesIllReplicated,     &d->metaFilesIllReplicated,
                       &d->userFilesExposed,           &d->metaFilesExposed,
                       &d->reportedUserFilesUnbalanced, &d->reportedMetaFilesUnbalanced,
                       &d->reportedUserFilesIllReplicated, &d->reportedMetaFilesIllReplicated,
                       &d->reportedUserFilesExposed,   &d->reportedMetaFilesExposed};
  for (int32_t* s : states)
    *s = FileStateSome;
}

void lowLevelFormatFailed(StripeGroup* sg, int sock)
{
  sinkEprintf(sock, MsgSet, 96, "Unable to complete lowlevel format for %s\n",
              sg->nameP != nullptr ? sg->nameP : "");
}

// Steps 13-14: open without a log, then the maps.
Errno openAndBuildMaps(StripeGroup* sg, LLAllocMap* alloc, int sock)
{
  Errno e = chk_for_client_term(sock);
  if (e != E_OK)
    return e;
  sg->formatted = 1;
  e = KVLOpenFS(sg, OpenNoLog, 0, sock);
  if (e == E_OK)
    e = chk_for_client_term(sock);
  if (e != E_OK) {
    lowLevelFormatFailed(sg, sock);
    return e;
  }
  FileSystem* fs = sg->getFsP();
  ASSERT_TEXT(fs != nullptr, "fsP != NULL");
  e = KVLBuildAllocMaps(fs, sg, alloc, sock);
  if (e != E_OK) {
    lowLevelFormatFailed(sg, sock);
    // The page pool's mount list is updated while fs still exists, because the delete that follows
    // leaves the pointer dead. Clearing sg->fsP afterwards keeps getFsP() from returning it. On
    // success the file system stays open for the caller.
    if (PagePoolP != nullptr)
      PagePoolP->updateMountList(fs, 0, 1);
    delete fs;
    sg->fsP = nullptr;
  }
  return e;
}

Errno formatWith(StripeGroup* sg, LLAllocMap* alloc, int sock)
{
  StripeGroupDesc* d = &sg->sgDesc;
  setDiskExtents(sg, alloc);
  int nInodeFileBlocks = 0;
  Errno e = layOut(sg, sock, &nInodeFileBlocks);
  if (e == E_OK)
    e = checkReplication(*d, sock);
  if (e != E_OK)
    return e;
  int L = formatLogSlots(d->nMetadataFailureGroups, d->defaultMetadataReplicas, d->nNodes);
  // Added in 64 bits, so a large log count cannot overflow. The logs and the 6 reserved inodes
  // must fit together: with maxInodes at 16, 10 logs are accepted and 11 are refused.
  if ((long long)L + NReservedInodes > d->maxInodes) {
    sinkEprintf(sock, MsgSet, 133,
                "Unable to allocate sufficient inodes for file system metadata.\n"
                "\tIncrease the value for %s and try again.\n",
                "-N");
    return E_NOSPC;
  }
  // The log slots must exist before CreateReservedFiles, whose log step fills them in.
  if ((e = prepareLogs(sg, L, sock)) != E_OK || (e = chk_for_client_term(sock)) != E_OK)
    return e;
  e = CreateReservedFiles(sg, d, nInodeFileBlocks, alloc, L, sock);
  if (e != E_OK) {
    lowLevelFormatFailed(sg, sock);
    return e;
  }
  if ((e = chk_for_client_term(sock)) != E_OK)
    return e;
  if ((e = d->assignQuorums()) != E_OK) {
    printErrnoMsg(sock, e, sg);
    return e;
  }
  markFileStatesUnknown(d);
  return openAndBuildMaps(sg, alloc, sock);
}

// ---- the reserved files

struct ReservedFiles {
  StripeGroup* sg;
  StripeGroupDesc* d;
  LLAllocMap* alloc;
  int sock;
  // Owned here and reused as the work buffer of one file after another. What inodeFile leaves in
  // it is overwritten freely, so its block job has to finish before the next file starts.
  Buffer* blockP = nullptr;      // one full block
  // Null while the inode file itself is being created, which is how create() passes it on for that
  // one file; later files get the real one.
  LLOpenFile* inodeFileP = nullptr;

  ~ReservedFiles()
  {
    delete inodeFileP;
    delete blockP;
  }
  // A new file of the inode file; null on failure with *eP set.
  LLOpenFile* create(int inode, int subblocks, int replicas, int maxReplicas, Errno* eP)
  {
    // The constructor reports through eP, and create() is tried only if that is still E_OK. The
    // caller therefore gets either a usable file, which it must delete, or null with the error
    // set.
    LLOpenFile* f = new LLOpenFile(sg, inodeFileP, eP);
    if (f == nullptr) {
      *eP = E_NOMEM;
      return nullptr;
    }
    if (*eP == E_OK)
      *eP = f->create(inode, 0, alloc, subblocks, replicas, maxReplicas, INDIRECTION_DIRECT, -1);
    if (*eP != E_OK) {
      delete f;
      return nullptr;
    }
    return f;
  }
  LLOpenFile* createMeta(int inode, int subblocks, Errno* eP)
  {
    return create(inode, subblocks, d->defaultMetadataReplicas, d->defaultMaxMetadataReplicas, eP);
  }
  Errno inodeFile(int nBlocks);
  Errno mapFile(int inode, Errno (*allocFile)(const StripeGroupDesc*, LLOpenFile*, Buffer*),
                int subblocks);
  Errno specialFile(int inode, int subblocks, Errno (*init)(StripeGroup*, LLOpenFile&, Buffer*));
  Errno logs(int L);
  Errno xattrFile();
};

// Step 3: inode 0 lies at each disk's inode-0 sector, on the disks that hold
// block 0.
void setInode0Addr(StripeGroupDesc* d, const RepDiskAddr& block0, LLOpenFile* f)
{
  RepDiskAddr a;
  for (int i = 0; i < block0.nValidDiskAddrs; i++) {
    DiskAddr48 da = block0.extract(i);
    // Disk numbers in addresses start at 1 and the descriptor's array at 0: disk number 3 is entry
    // 2.
    const SGDiskData* item = d->diskDataPP[da.getDiskNum() - 1];
    a.append(DiskAddr48(da.getDiskNum(), uint32_t(item->inode0Sector)));
  }
  // The descriptor and the open file get the same address list, one entry for each valid replica
  // of block 0. The later opens are given the descriptor's copy.
  d->inode0Addr = a;
  ASSERT_TEXT(f->inodeNum == INODENUM_INODE_FILE, "inodeNum == 0");
  f->llInode0DA = a;
}

Errno ReservedFiles::inodeFile(int nBlocks)
{
  sinkCprintf(sock, MsgSet, 127, "Creating Inode File\n");
  Errno e = E_OK;
  inodeFileP = createMeta(INODENUM_INODE_FILE, d->subblocksPerInodeBlock, &e);
  if (inodeFileP == nullptr)
    return e;
  uint8_t* tmpl = reinterpret_cast<uint8_t*>(blockP->getDataAddr());
  fillFreeInodeTemplate(tmpl, d);
  // The first inode in the buffer is inode 0 only while block 0 is appended. Its status is put
  // back right after, as the same buffer is the template for the remaining blocks.
  Inode(tmpl).setStatus(RESERVED);
  RepDiskAddr block0;
  e = inodeFileP->append(blockP, &block0);
  Inode(tmpl).setStatus(INODE_DELETED);
  if (e == E_OK) {
    setInode0Addr(d, block0, inodeFileP);
    // Blocks 1 and up are appended without data; the job below writes the template into them.
    for (int b = 1; e == E_OK && b < nBlocks; b++)
      e = inodeFileP->append(nullptr, nullptr);
  }
  if (e != E_OK) {
    printErrnoMsg(sock, e, sg);
    if (e == E_NOSPC)
      eprtInodeFileFail(sock, e);
    return e;
  }
  // The file is synced before it is opened again by the inode 0 address that setInode0Addr has
  // just stored.
  if ((e = inodeFileP->sync()) != E_OK ||
      (e = inodeFileP->open(INODENUM_INODE_FILE, 0, d->inodeSize, d->inode0Addr)) != E_OK)
    return e;
  InodeFormatWork job(sg, sock, inodeFileP, blockP);
  // Starts at 1, because writing the template to block 0 would undo the reserved status of inode
  // 0.
  job.init(1, nBlocks, 0);
  e = job.doit(1);
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

Errno ReservedFiles::mapFile(int inode,
                             Errno (*allocFile)(const StripeGroupDesc*, LLOpenFile*, Buffer*),
                             int subblocks)
{
  Errno e = E_OK;
  LLOpenFile* f = createMeta(inode, subblocks, &e);
  if (f == nullptr)
    return e;
  // The callback fills the file. Its failure prints advice on the options, while a failed sync
  // only returns its error; the file object is deleted in both cases.
  e = allocFile(d, f, blockP);
  if (e != E_OK)
    eprtAllocMapFail(sock, e);
  else
    e = f->sync();
  delete f;
  return e;
}

Errno ReservedFiles::specialFile(int inode, int subblocks,
                                 Errno (*init)(StripeGroup*, LLOpenFile&, Buffer*))
{
  Errno e = E_OK;
  LLOpenFile* f = createMeta(inode, subblocks, &e);
  if (f == nullptr)
    return e;
  e = init(sg, *f, blockP);
  if (e == E_OK)
    e = f->sync();
  else
    eprtSpecialFileFail(inode, sock, e);
  delete f;
  return e;
}

// The next log's disk: a random disk of the next failure group that is
// still a candidate, the candidates refilled once when a round finds none.
int pickLogDisk(StripeGroupDesc* d, Bitmap* candidates, Bitmap* work, int* cursor)
{
  // At least 1, so that the modulo below never divides by zero.
  int nGroups = std::max(d->nFailureGroups, 1);
  for (int pass = 0; pass < 2; pass++) {
    for (int tries = 0; tries < nGroups; tries++) {
      *cursor = (*cursor + 1) % nGroups;
      // The cursor outlives the call, so successive logs move round the groups. Take metadata
      // disks 0 and 1 in one group and 2 in another: three logs use up the three disks, the fourth
      // finds no candidate, refills them and lands on disk 2.
      if (d->failureGroupBitmapP[*cursor] == nullptr)
        continue;
      Bitmap::AND(d->failureGroupBitmapP[*cursor], candidates, work);
      int disk = work->findRandomOneBit();
      if (disk >= 0)
        return disk;
    }
    if (pass == 0)
      Bitmap::COPY(d->metadataDisksBitmapP, candidates);
  }
  // Even the full set of metadata disks has none in a failure group; logs() turns this into
  // E_NOSPC.
  return -1;
}

Errno ReservedFiles::logs(int L)
{
  // The work bitmaps take the size of the metadata disk bitmap, as they are combined with it and
  // copied from it.
  int bits = d->metadataDisksBitmapP->getSize();
  Bitmap* candidates = newBitmap(bits, ZeroBit);
  Bitmap* work = newBitmap(bits, ZeroBit);
  Errno e = candidates != nullptr && work != nullptr ? E_OK : E_NOMEM;
  if (e == E_OK)
    Bitmap::COPY(d->metadataDisksBitmapP, candidates);
  // Starts on the last group, since pickLogDisk steps forward before it looks; the first log thus
  // tries group 0.
  int cursor = std::max(d->nFailureGroups, 1) - 1;
  for (int i = 0; e == E_OK && i < L; i++) {
    int disk = pickLogDisk(d, candidates, work, &cursor);
    if (disk < 0) {
      e = E_NOSPC;
      break;
    }
    Bit old;
    // Taken out of the candidates, so that no other log gets this disk until pickLogDisk refills
    // them.
    candidates->setToZero(disk, &old);
    LLOpenFile* f = new LLOpenFile(sg, inodeFileP, &e);
    SGLogData& item = d->logDataP[i];
    if (e == E_OK)
      e = LogFile::llCreate(sg, f, blockP, alloc, NReservedInodes + i, short(disk),
                            d->logFileSize, &item.logGenNum, &item.da, &item.nSectors, false);
    delete f;
    // Counted only after llCreate has succeeded, so the first nLogDataItems slots are the valid
    // ones. Slot i holds inode 6 + i, for instance 8 for the third log.
    if (e == E_OK) {
      item.logGroupNum = -1;
      item.logInodeNum = NReservedInodes + i;
      d->nLogDataItems++;
      e = chk_for_client_term(sock);
    }
  }
  delete candidates;
  delete work;
  return e;
}

Errno ReservedFiles::xattrFile()
{
  d->xAttrFileInode = NReservedInodes - 1;
  Errno e = E_OK;
  LLOpenFile* f = createMeta(d->xAttrFileInode, xattrFileBlockSubblocks(d->subblockSize), &e);
  // Nothing is appended: the file is created empty and synced. If createMeta failed, e holds its
  // error and the delete of a null pointer does nothing.
  if (f != nullptr)
    e = f->sync();
  delete f;
  return e;
}

}  // namespace

int formatLogSlots(int F, int M, int nNodes)
{
  // With F = M = 2 this gives 4 slots; with F = 3 and M = 1 it gives 3. Above 8 nodes there is at
  // least one slot per node and group, so 10 nodes with F = 3 get 30.
  int L = M == F ? 2 * F : std::max(M + 1, 3);
  const int smallCluster = 8;
  if (nNodes > smallCluster)
    L = std::max(L, nNodes * F);
  return L;
}

int xattrFileBlockSubblocks(int subblockSize)
{
  // The first listed factor whose block reaches 16384 bytes wins, so the smallest is found only if
  // the table ascends. With 8192-byte subblocks a factor qualifies from 2 on. If none is large
  // enough, the table's last entry is used.
  for (int f : FileBlockSizes)
    if ((long long)f * subblockSize > XAttrMinBlockBytes - 1)
      return f;
  return FileBlockSizes[MAX_FILE_BLOCK_SIZES - 1];
}

void fillInvalidationSector(char* p, int len, int64_t when)
{
  std::memset(p, InvalidationFill, size_t(len));
  // A buffer too short for the text keeps the fill alone.
  if (len < InvalidationTextMin)
    return;
  time_t t = time_t(when);
  char stamp[64] = "";
  ctime_r(&t, stamp);
  int n = std::snprintf(p, size_t(len), "Disk invalidated by ZELT %s", stamp);
  // snprintf returns the length the text would have had, which may exceed the buffer; the minimum
  // keeps the terminator inside it. Bytes after the terminator keep the fill.
  p[std::min(n, len - 1)] = '\0';
}

void fillFreeInodeTemplate(uint8_t* p, const StripeGroupDesc* d)
{
  int blockBytes = d->subblockSize * d->subblocksPerFullBlock;
  std::memset(p, 0, size_t(blockBytes));
  // Stops when a whole inode no longer fits, leaving zeros at the end. No inode number is stored,
  // so the same block image can serve at any position in the inode file.
  for (int off = 0; off + d->inodeSize <= blockBytes; off += d->inodeSize) {
    Inode ino(p + off);
    ino.setGeneration(GenNum::of(1));
    // Must follow the clearing of the block, which would otherwise zero these 6-byte addresses
    // again.
    std::memset(p + off + inode_off::diskAddrs, 0xFF, size_t(d->diskAddrsPerInode) * 6);
    ino.setChecksum(NoChecksum);
  }
}

Errno CreateReservedFiles(StripeGroup* sg, StripeGroupDesc* d, int nInodeFileBlocks,
                          LLAllocMap* alloc, int nLogs, int sock)
{
  ReservedFiles rf{sg, d, alloc, sock};
  rf.blockP = newBuffer(d->subblockSize * d->subblocksPerFullBlock, btLLData, 0, nullptr, 0);
  if (rf.blockP == nullptr)
    return E_NOMEM;
  // Sets rf.inodeFileP, which the files below are created with. Each later step runs only if the
  // ones before it succeeded and the client is still there.
  Errno e = rf.inodeFile(nInodeFileBlocks);
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK) {
    sinkCprintf(sock, MsgSet, 128, "Creating Allocation Maps\n");
    e = rf.mapFile(INODENUM_ALLOC_FILE, SGAllocMap::allocFile, d->subblocksPerAllocMapBlock);
  }
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK)
    e = rf.mapFile(INODENUM_IALLOC_FILE, SGInodeMap::allocFile, d->subblocksPerIAllocMapBlock);
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK)
    e = rf.specialFile(INODENUM_ROOT_DIR, d->subblocksPerDirBlock, KVLInitRootDir);
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK)
    e = rf.specialFile(INODENUM_ACLDATA_FILE, d->subblocksPerFullBlock, AclDataFile::initFile);
  if (e == E_OK && (e = chk_for_client_term(sock)) == E_OK)
    e = rf.logs(nLogs);
  // No client check is needed in between, as logs() ends each round with one.
  if (e == E_OK)
    e = rf.xattrFile();
  if (e == E_OK)
    e = chk_for_client_term(sock);
  return e;
}

Errno KVLBuildAllocMaps(FileSystem* fs, StripeGroup* sg, LLAllocMap* alloc, int sock)
{
  StripeGroupDesc& d = sg->sgDesc;
  sinkCprintf(sock, MsgSet, 131, "Clearing Inode Allocation Map\n");
  Errno e = E_OK;
  // The argument is the number of inodes in use from 0 up: 4 logs and the 6 reserved ones make 10,
  // inodes 0 to 9.
  if (fs->inodeAllocMapP != nullptr)
    e = fs->inodeAllocMapP->formatIAlloc(d.nLogDataItems + NReservedInodes, sock);
  if (e != E_OK)
    return e;
  sinkCprintf(sock, MsgSet, 130, "Clearing Block Allocation Map\n");
  {
    // Lives in its own block, so that a temporary map and its file are released before the inode
    // map is flushed.
    BlockMapUse use(fs, sg);
    e = use.err;
    if (e == E_OK)
      e = use.map->format(alloc, sock);
    if (e == E_OK)
      e = chk_for_client_term(sock);
    if (e == E_OK) {
      sinkCprintf(sock, MsgSet, 129, "Flushing Allocation Maps\n");
      // A bound map's format has written every record already.
      if (!use.bound())
        e = sgAllocMapFlush(use.map);
    }
  }
  if (e == E_OK)
    e = chk_for_client_term(sock);
  if (e == E_OK && fs->inodeAllocMapP != nullptr)
    e = fs->inodeAllocMapP->flushIAlloc();
  if (e == E_OK)
    e = chk_for_client_term(sock);
  return e;
}

BlockMapUse::BlockMapUse(FileSystem* fs, StripeGroup* sg) : own(sg, fs->allocMgrP)
{
  // The file system's own map is used if it has one. Otherwise a private map is set up over the
  // allocation file; a failure on the way is left in err, which the user must check before
  // touching map.
  map = static_cast<SGAllocMap*>(fs->blockAllocMapP);
  if (map != nullptr)
    return;
  map = &own;
  fileP = new LLOpenFile(sg, fs->inodeFileP, &err);
  if (fileP == nullptr) {
    err = E_NOMEM;
    return;
  }
  const StripeGroupDesc& d = sg->sgDesc;
  if (err == E_OK)
    err = fileP->open(INODENUM_ALLOC_FILE, 0, d.bytesPerAllocSegment, d.inode0Addr);
  if (err == E_OK)
    err = own.initSegments(fileP, nullptr);
}

BlockMapUse::~BlockMapUse()
{
  // The segments were set up on fileP, so they are released before it is deleted. This also runs
  // when the private map was never initialized.
  own.releaseSegments();
  delete fileP;
}

Errno KVLFormat(StripeGroup* sg, int sock)
{
  StripeGroupDesc* d = &sg->sgDesc;
  Errno e = E_OK;
  // On the stack of this call, so it lasts from the first disk extent to the block map's format;
  // its constructor reports failure through e.
  LLAllocMap alloc(d->nDiskDataItems, d->subblocksPerFullBlock, d->sectorsPerSubblock, &e);
  if (e == E_OK)
    e = formatWith(sg, &alloc, sock);
  return e;
}

Errno KVLInvalidate(StripeGroup* sg, int sock, unsigned ignoreErrors)
{
  // Falls back to 512 when the descriptor has no sector size, so the buffer is never empty.
  int sector = sg->sgDesc.sectorSize > 0 ? sg->sgDesc.sectorSize : 512;
  Buffer* bufP = newBuffer(sector, btDiskDesc, 0, nullptr, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  fillInvalidationSector(bufP->getDataAddr(), sector, int64_t(time(nullptr)));
  InvalDiskDescWork job(sg, bufP, sock, ignoreErrors);
  job.init(0, sg->sgDesc.nDiskDataItems, 0);
  // The threads share the one buffer, so it is filled before they start and deleted only after
  // doit() returns.
  Errno e = job.doit(InvalidateThreads);
  delete bufP;
  return e;
}

void eprtInodeFileFail(int sock, Errno)
{
  heading(sock);
  inc(sock, "-a");
  dec(sock, "-i");
  dec(sock, "-m");
}

void eprtAllocMapFail(int sock, Errno e)
{
  heading(sock);
  inc(sock, "-f");
  // A plain lack of space gets the short advice, -f up and -m down; other errors name the block
  // and inode sizing options instead of -m.
  if (e == E_NOSPC) {
    dec(sock, "-m");
    return;
  }
  inc(sock, "-i");
  inc(sock, "-I");
  dec(sock, "-M");
}

void eprtSpecialFileFail(int inodeNumber, int sock, Errno e)
{
  // Only the heading depends on the file: an inode other than the root directory is reported as
  // the ACL data.
  if (inodeNumber == INODENUM_ROOT_DIR)
    sinkEprintf(sock, MsgSet, 110,
                "Incompatible parameters: Unable to allocate space for root directory.\n"
                "Change one or more of the following as suggested and try again:\n");
  else
    sinkEprintf(sock, MsgSet, 111,
                "Incompatible parameters: Unable to allocate space for ACL data.\n"
                "Change one or more of the following as suggested and try again:\n");
  inc(sock, "-f");
  if (e == E_NOSPC) {
    dec(sock, "-r");
    return;
  }
  inc(sock, "-i");
  inc(sock, "-I");
  dec(sock, "-M");
}

void eprtLogFileFail(int sock, Errno)
{
  heading(sock);
  inc(sock, "-f");
  dec(sock, "-i");
}
