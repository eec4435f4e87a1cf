// Repair of where a low-level metadata file's blocks lie, on the manager
// during the repair scan: each block is planned, copied to its new replicas,
// its parent pointer rewritten and every node told, and what is no longer
// used freed; data blocks move under a cluster range lock on their records.
#include <cstdlib>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/CmdOutputSink.h"
#include "classes/basic/Console.h"
#include "classes/basic/HiResTime.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairHelpers.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

using namespace llmsg;

TriggerPoint repairFiledatablockBeforeforce("repairFiledatablockBeforeforce",
                                            "Kill daemon before force in repairFile routine for data block");
TriggerPoint repairFiledatablockAfterforce("repairFiledatablockAfterforce",
                                           "Kill daemon after force in repairFile routine for data block");

namespace {

constexpr int MAX_BATCH = 16;
constexpr int MSG_SET = 8;
constexpr double PROGRESS_INTERVAL = 3.0;

// One block of a batch: its pointer number in the parent and the planner's
// addresses.
struct RepairEntry {
  int ptrnum;
  fsDiskAddr oldDA, newDA, copyDA, allocDA, freeDA;
  bool changed;
};

}  // namespace

// The state of one repairFile call.
class LLFileRepair {
 public:
  LLFileRepair(LLOpenFile* f, int m, LLRepairHelpers* h, unsigned* ok, unsigned* lost, int c)
      : f(*f), sgP(f->sgP), d(*f->sgDescP), mode(m), helpers(h), allRepaired(ok), dataLost(lost),
        cmdConn(c)
  {
  }
  ~LLFileRepair();
  Errno run();

 private:
  bool narrow();
  Errno body();
  void geometry();
  Errno repairInode0();
  Errno repairLevel(int L);
  Errno planPointer(int p, int* runLeft);
  Errno processBatch(int L, long long i);
  Errno copyEntry(int L, long long i, RepairEntry& e);
  Errno linkBatch(int L, long long i, unsigned reserved);
  Errno lockRecords(long long i, bool migrate);
  void unlockRecords();
  Errno sendUpdate(int L, long long i);
  Errno sendInodeStat();
  void progress(bool final);
  Errno forceTo(long long lsn);
  void freeBatch(bool allocated);
  Errno finish(Errno r);
  bool changed(const fsDiskAddr& a, const fsDiskAddr& b) const
  {
    return a.getNSubblocks() != b.getNSubblocks() || !a.compAddr(b);
  }
  bool copyLoss(Errno e, const RepairEntry& en) const
  {
    return e == E_DISK_UNAVAIL ||
           (e == E_NO_REPLICA_WRITTEN && en.copyDA.nValidDiskAddrs < en.oldDA.nValidDiskAddrs);
  }

  LLOpenFile& f;
  StripeGroup* sgP;
  const StripeGroupDesc& d;
  int mode;
  LLRepairHelpers* helpers;
  unsigned* allRepaired;
  unsigned* dataLost;
  int cmdConn;

  Errno worst = E_OK;
  int wanted = 0;
  bool inodeChanged = false;
  Buffer* copyBufP = nullptr;
  fsDiskAddr* ptrs = nullptr;
  RepairEntry batch[MAX_BATCH];
  int nBatch = 0, nChanged = 0;
  long long batchLsn = 0;
  int fan = 0, perPtr = 0, sectors = 0, subblocks = 0, batchSize = 0;
  long long lastBlock = -1;
  int lastRecords = 0;
  int recordBytes = 0;
  bool rangeHeld = false;
  LLRecNum_t range[2] = {0, 0};
  DiskBlockType reservedWhat = LLInodeBlock;
  bool reserved = false;
  bool snapBlock0 = false;
  fsDiskAddr snapDA;
  long long total = 0, counted = 0;
  int lastPct = 0;
  HiResTime lastReport;
};

LLFileRepair::~LLFileRepair()
{
  delete copyBufP;
  delete[] ptrs;
}

// The bits that this file and the summary states leave; false when none
// is left (moving off leaving disks is always asked for).
bool LLFileRepair::narrow()
{
  int flags = f.inode().inodeFlags();
  if (!(flags & IF_UNBALANCED) && d.metaFilesUnbalanced != 2)
    mode &= ~REPAIR_REBALANCE;
  if (!(flags & IF_ILLREPLICATED) && d.metaFilesIllReplicated != 2)
    mode &= ~REPAIR_REPLICATION;
  if (!(flags & IF_EXPOSED) && d.metaFilesExposed != 2)
    mode &= ~REPAIR_EXPOSED;
  return mode != 0;
}

// The inode file's own inode: copied, and its new address put into the
// file-system descriptor that every node reads it through.
Errno LLFileRepair::repairInode0()
{
  fsDiskAddr oldDA;
  static_cast<RepDiskAddr&>(oldDA) = f.llInode0DA;
  oldDA.setNSubblocks(1);
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  long long lsn = 0;
  // No allocator: a rebalance would place inode 0 in an ordinary subblock,
  // outside the reserved sectors where every copy of it must lie.
  Errno r = PrepareRepair(sgP, mode, REPAIR_KIND_INODE0, oldDA, wanted, 1, newDA, copyDA, allocDA,
                          freeDA, nullptr, &lsn, nullptr);
  if (r == E_DATA_LOST)
    r = E_SNAPFILE_UNAVAIL;
  if (IsFatalRepairError(mode, r, &worst))
    return r;
  if (copyDA.nValidDiskAddrs > 0) {
    Inode ino = f.inode();
    std::memcpy(ino.diskAddrs(), f.ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE,
                (size_t)f.nInodeSlots() * d.diskAddrSize);
    ino.seal(d.inodeSize);
    Errno e = llDiskIO.writeRep(sgP, copyDA, d.sectorsPerInode, *f.inodeBufP, 0, 0, -1, 0);
    std::memset(ino.diskAddrs(), IND_FILL_BYTE, (size_t)f.nInodeSlots() * d.diskAddrSize);
    RepairEntry en{};
    en.oldDA = oldDA;
    en.copyDA = copyDA;
    if (e != E_OK && !copyLoss(e, en))
      return e;
  }
  if (!changed(newDA, oldDA))
    return E_OK;
  Errno e = forceTo(lsn);
  if (e != E_OK)
    return e;
  f.llInode0DA = newDA;
  sgP->sgMutex.acquire();
  sgP->sgDesc.inode0Addr = newDA;
  e = sgWriteSGDescAndBcast(sgP, 0);
  sgP->sgMutex.release();
  // Inode 0's copies lie at each disk's reserved inode-0 sector, which the
  // allocation map never hands out: the old ones are not freed, or a data
  // block taken there would be overwritten when inode 0 comes back.
  return e;
}

// The log forced to what the planner allocated, before a pointer names it.
Errno LLFileRepair::forceTo(long long lsn)
{
  if (lsn == 0 || sgP->lfP == nullptr)
    return E_OK;
  sgP->lfP->acquire();
  Errno e = sgP->lfP->forceHaveLock(lsn);
  sgP->lfP->release();
  return e;
}

void LLFileRepair::progress(bool final)
{
  int pct = total > 0 ? (int)(counted * 100 / total) : 100;
  if (final) {
    if (lastPct < 1 || lastPct > 99)
      return;
    pct = 100;
  } else if ((HiResTime::now() - lastReport).seconds < PROGRESS_INTERVAL || pct <= lastPct) {
    return;
  }
  char when[64];
  sinkCprintf(cmdConn, MSG_SET, 77, " %3d %% complete on %s\n", pct, consoleTime(when));
  lastPct = pct;
  lastReport = HiResTime::now();
}

// Step 3a: one allocated pointer planned, and put into the batch when
// something must happen to it.
Errno LLFileRepair::planPointer(int p, int* runLeft)
{
  counted++;
  if (*runLeft == 0) {
    *runLeft = 1;
    while (p + *runLeft < fan && ptrs[p + *runLeft].isALLOC())
      (*runLeft)++;
  }
  RepairEntry& en = batch[nBatch];
  en = RepairEntry{};
  en.ptrnum = p;
  en.oldDA = ptrs[p];
  en.oldDA.setNSubblocks(subblocks);
  long long lsn = 0;
  Errno r = PrepareRepair(sgP, mode, REPAIR_KIND_METADATA, en.oldDA, wanted, *runLeft, en.newDA,
                          en.copyDA, en.allocDA, en.freeDA, &f.metadataAllocP, &lsn, nullptr);
  (*runLeft)--;
  if (IsFatalRepairError(mode, r, &worst)) {
    if (en.allocDA.isALLOC())
      repairFreeNow(sgP, en.allocDA);
    return r;
  }
  if (en.newDA.isBroken())
    *dataLost = 1;
  en.changed = changed(en.newDA, en.oldDA);
  if (en.copyDA.nValidDiskAddrs == 0 && !en.changed)
    return E_OK;
  if (lsn > batchLsn)
    batchLsn = lsn;
  nChanged += en.changed ? 1 : 0;
  nBatch++;
  return E_OK;
}

Errno LLFileRepair::lockRecords(long long i, bool migrate)
{
  long long first = i * fan + batch[0].ptrnum;
  long long end = i * fan + batch[nBatch - 1].ptrnum + 1;
  range[0] = (LLRecNum_t)(first * f.recordsPerBlock);
  range[1] = (LLRecNum_t)(end * f.recordsPerBlock);
  Errno e = f.LockSet(-1, range, migrate);
  rangeHeld = e == E_OK;
  return e;
}

void LLFileRepair::unlockRecords()
{
  if (rangeHeld)
    f.UnlockSet(-1, range, false);
  rangeHeld = false;
}

// Step 3 of a batch: the block read from where it is and written to its
// copy targets.
Errno LLFileRepair::copyEntry(int L, long long i, RepairEntry& en)
{
  long long child = i * fan + en.ptrnum;
  Errno e;
  if (L == 1) {
    int n = child < lastBlock ? f.recordsPerBlock : child == lastBlock ? lastRecords : 0;
    LLValidateDesc v{n, recordBytes, helpers->validate, helpers->arg};
    e = f.readAndValidateBlock(en.oldDA, copyBufP, &v);
  } else {
    ValidateIndBlockArg a{(uint32_t)f.inodeNum, f.inode().generation().raw, (uint32_t)child,
                          (uint32_t)((uint64_t)child >> 32), L - 1};
    e = llDiskIO.readRep(sgP, en.oldDA, sectors, *copyBufP, 0, 0, f.inodeNum, -1,
                         ValidateIndirectBlock, &a);
  }
  if (e != E_OK)
    return e;
  if (L == 1 && child == 0 && f.snapId != SNAPID_ROOT && en.changed) {
    snapBlock0 = true;
    snapDA = en.newDA;
  }
  e = llDiskIO.writeRep(sgP, en.copyDA, sectors, *copyBufP, 5, 0, f.inodeNum, child);
  return e == E_OK || copyLoss(e, en) ? Errno(E_OK) : e;
}

// Step 4a-e: the new addresses into the parent, which is then written.
Errno LLFileRepair::linkBatch(int L, long long i, unsigned resv)
{
  indBlockDesc* b = nullptr;
  Errno e = f.accessParentIndBlock(L, i * fan, 0, &b, nullptr);
  if (e != E_OK)
    return e;
  e = f.makeIndBufferValid(b);
  if (e != E_OK) {
    b->unlock();
    return e;
  }
  Inode ino = f.inode();
  for (int k = 0; k < nBatch; k++) {
    RepairEntry& en = batch[k];
    if (!en.changed)
      continue;
    f.storePointer(b, en.ptrnum, perPtr, en.newDA, nullptr);
    int diff = en.newDA.nValidDiskAddrs - en.oldDA.nValidDiskAddrs;
    if (diff != 0) {
      ino.setNFullBlocks(ino.nFullBlocks() + diff);
      inodeChanged = true;
    }
  }
  // A snapshot's inode 0 lies in block 0 of its inode file: with that
  // block moved, the inode naming the new place goes into the new copy,
  // not into the old one that is freed.
  RepDiskAddr wasInode0 = f.llInode0DA;
  if (snapBlock0 && L == ino.indirectionLevel())
    f.llInode0DA = snapDA;
  if (L == ino.indirectionLevel()) {
    e = f.writeInode(resv);
  } else {
    b->setDirty(true);
    e = f.flushIndirect(b, resv);
  }
  reserved = false;
  if (e != E_OK && e != E_DISK_UNAVAIL) {
    f.llInode0DA = wasInode0;
    b->unlock();
    return e;
  }
  for (int k = 0; k < nBatch; k++)
    batch[k].allocDA = fsDiskAddr();
  if (snapBlock0) {
    f.llInode0DA = snapDA;
    snapBlock0 = false;
    if (sgP->setSnapItem(f.snapId, SnapInvalid, snapDA, nullptr, -1) != E_OK) {
      b->unlock();
      return E_SNAPFILE_UNAVAIL;
    }
  }
  b->unlock();
  return sendUpdate(L, i);
}

// Step 4f: every mounting node, this one included, takes the new pointers.
Errno LLFileRepair::sendUpdate(int L, long long i)
{
  LLMsgIndBlockUpdate m{};
  m.uid = sgP->uid;
  m.snapId = f.snapId;
  m.inodeNum = f.inodeNum;
  m.nFullBlocks = f.inode().nFullBlocks();
  m.indirectionLevel = f.inode().indirectionLevel();
  m.indLevel = L;
  m.indIndex = i;
  for (int k = 0; k < nBatch; k++)
    if (batch[k].changed)
      m.update[m.nUpdates++] = LLAddrUpdate{batch[k].ptrnum, batch[k].newDA};
  ASSERT(m.nUpdates == nChanged);
  LLSendLists l;
  if (!l.ok())
    return E_NOMEM;
  int nDests = multiNode ? sgGetMountDests(sgP, l.dests, LL_MAX_DESTS - 1) : 0;
  l.dests[nDests++] = myNodeAddr;
  return f.sendIndEntry(l.dests, nDests, l.replies, m);
}

Errno LLFileRepair::processBatch(int L, long long i)
{
  if (nChanged > 0) {
    stopAt(repairFiledatablockBeforeforce, __FILE__, __LINE__);
    Errno e = forceTo(batchLsn);
    if (e != E_OK)
      return e;
    stopAt(repairFiledatablockAfterforce, __FILE__, __LINE__);
  }
  unsigned resv = 0;
  if (L == 1) {
    if (nChanged > 0 && sgP->lfP != nullptr) {
      bool inodeParent = f.inode().indirectionLevel() == 1;
      indBlockDesc* b = nullptr;
      bool replicated = inodeParent;
      if (!inodeParent && f.accessParentIndBlock(1, i * fan, 0, &b, nullptr) == E_OK) {
        replicated = b->assignedIndDA.nValidDiskAddrs > 1;
        b->unlock();
      }
      if (replicated) {
        reservedWhat = inodeParent ? LLInodeBlock : LLIndBlock;
        Errno e = UpdateLogger::reserveLogSpace(sgP->lfP, reservedWhat);
        if (e != E_OK)
          return e;
        reserved = true;
        resv = 1;
      }
    }
    Errno e = lockRecords(i, nChanged > 0);
    if (e != E_OK)
      return e;
  }
  for (int k = 0; k < nBatch; k++) {
    if (batch[k].copyDA.nValidDiskAddrs == 0)
      continue;
    Errno e = copyEntry(L, i, batch[k]);
    if (e != E_OK)
      return e;
  }
  if (nChanged > 0) {
    Errno e = linkBatch(L, i, resv);
    if (e != E_OK)
      return e;
  }
  if (L == 1)
    unlockRecords();
  freeBatch(false);
  return E_OK;
}

// Step 6 of a batch, or step E6: the replicas to free after the pointers
// changed, or (allocated) those the stopped batch did not use.
void LLFileRepair::freeBatch(bool allocated)
{
  for (int k = 0; k < nBatch; k++) {
    const fsDiskAddr& a = allocated ? batch[k].allocDA : batch[k].freeDA;
    if (a.isALLOC())
      repairFreeNow(sgP, a);
  }
  nBatch = nChanged = 0;
  batchLsn = 0;
}

Errno LLFileRepair::repairLevel(int L)
{
  fan = f.ifan(L);
  if (L == 1) {
    perPtr = f.maxDataReplicas;
    subblocks = f.subblocksPerFileBlock;
    sectors = f.sectorsPerFileBlock;
    batchSize = (f.dataBytesPerFileBlock / 2 + 1048576) / f.dataBytesPerFileBlock;
    batchSize = batchSize < 1 ? 1 : batchSize > MAX_BATCH ? MAX_BATCH : batchSize;
  } else {
    perPtr = f.maxMetaReplicas;
    subblocks = d.subblocksPerIndBlock;
    sectors = d.sectorsPerIndBlock;
    batchSize = MAX_BATCH;
  }
  for (long long start = 0;;) {
    indBlockDesc* b = nullptr;
    Errno e = f.accessNextIndBlock(L, start, 1, &b);
    if (e != E_OK || b == nullptr)
      return e;
    long long i = (long long)b->getIndIndex();
    e = f.makeIndBufferValid(b);
    if (e == E_OK)
      ASSERT(b->getIndLevel() == L);
    const auto* slots = reinterpret_cast<const DiskAddr48*>(b->data() + INDBLOCK_HEADER_SIZE);
    for (int p = 0; e == E_OK && p < fan; p++)
      ptrs[p].getFromArray(slots, p, perPtr, d.diskAddrSize);
    b->unlock();
    if (e != E_OK)
      return e;
    int runLeft = 0;
    for (int p = 0; p < fan; p++) {
      const fsDiskAddr& a = ptrs[p];
      if (!a.isNULL() && !a.isBroken() && !a.isDITTO()) {
        e = planPointer(p, &runLeft);
        if (e != E_OK)
          return e;
      } else {
        runLeft = 0;
      }
      if (nBatch > 0 && (nBatch == batchSize || p == fan - 1)) {
        e = processBatch(L, i);
        if (e != E_OK)
          return e;
      }
      progress(false);
    }
    start = i + 1;
  }
}

// Step E.
Errno LLFileRepair::finish(Errno r)
{
  if (r == E_OK)
    r = worst;
  progress(true);
  if (reserved && sgP->lfP != nullptr)
    UpdateLogger::releaseLogSpace(sgP->lfP, reservedWhat);
  reserved = false;
  unlockRecords();
  Inode ino = f.inode();
  int flags = ino.inodeFlags(), was = flags;
  bool failed = r != E_OK;
  if (mode & REPAIR_REBALANCE)
    flags = failed ? flags | IF_UNBALANCED : flags & ~(IF_UNBALANCED | IF_ILLREPLICATED | IF_EXPOSED);
  if (mode & REPAIR_REPLICATION)
    flags = failed ? flags | IF_ILLREPLICATED : flags & ~(IF_ILLREPLICATED | IF_EXPOSED);
  if (flags != was) {
    ino.setInodeFlags(flags);
    inodeChanged = true;
  }
  if (inodeChanged) {
    Errno e = f.writeInode(0);
    if (e != E_OK && e != E_DISK_UNAVAIL) {
      r = e;
      *allRepaired = 0;
    }
  }
  if (multiNode) {
    Errno e = sendInodeStat();
    if (e != E_OK)
      r = e;
  }
  freeBatch(true);
  return r;
}

// Step E5: the other mounting nodes take the inode's repair state.
Errno LLFileRepair::sendInodeStat()
{
  LLSendLists l;
  if (!l.ok())
    return E_NOMEM;
  int nDests = sgGetMountDests(sgP, l.dests, LL_MAX_DESTS);
  if (nDests == 0)
    return E_OK;
  Inode ino = f.inode();
  int flags = ino.inodeFlags();
  uint8_t m[isLen] = {};
  putHeader(m, sgP->uid, f.snapId, f.inodeNum);
  m[isFlags] = (uint8_t)(((flags & IF_EXPOSED) ? isExposed : 0) |
                         ((flags & IF_ILLREPLICATED) ? isIllReplicated : 0) |
                         ((flags & IF_UNBALANCED) ? isUnbalanced : 0));
  st16(m, isMetaReplicas, (uint16_t)ino.currentMetadataReplicas());
  st16(m, isDataReplicas, (uint16_t)ino.currentDataReplicas());
  int rc = vrcSendVa(LL_SERVICE_WORD, llMsgInodeStatUpdate, nDests, l.dests, l.replies, isLen, m,
                     -1);
  Errno reason = l.replies[0].err;
  vrcFreeReplyData(nDests, l.replies);
  if (rc / VRC_OTHER_FAILURE_UNIT > 0) {
    sgP->SGPanic(__FILE__, __LINE__, rc, reason, 0);
    return E_PANIC;
  }
  return E_OK;
}

Errno LLFileRepair::run()
{
  if (f.recordSize <= 0 || !narrow())
    return finish(E_OK);
  int slots = f.nInodeSlots() > f.nIndSlots() ? f.nInodeSlots() : f.nIndSlots();
  int bufBytes = d.indirectBlockSize;
  int blockBytes = f.sectorsPerFileBlock * f.sectorSize();
  if (blockBytes > bufBytes)
    bufBytes = blockBytes;   // a data block is read whole into the copy buffer
  copyBufP = newBuffer(bufBytes, btLLData, 1, nullptr, 0);
  ptrs = new (std::nothrow) fsDiskAddr[slots];
  if (copyBufP == nullptr || ptrs == nullptr)
    return finish(E_NOMEM);
  f.appendTruncMutex.acquire();
  Errno r = finish(body());
  f.appendTruncMutex.release();
  return r;
}

// The records' place in the blocks, and the blocks to count for progress.
void LLFileRepair::geometry()
{
  ASSERT(f.recordsPerBlock > 0 && f.recordSectors > 0);
  recordBytes = f.recordSectors * f.sectorSize();
  if (helpers->nRecords > 0) {
    lastBlock = (helpers->nRecords - 1) / f.recordsPerBlock;
    lastRecords = helpers->nRecords - (int)(lastBlock * f.recordsPerBlock);
  }
  Inode ino = f.inode();
  long long n = (ino.fileSize() + f.dataBytesPerFileBlock - 1) / f.dataBytesPerFileBlock;
  total = n;
  for (int L = 1; L <= ino.indirectionLevel(); L++) {
    int per = L == 1 ? f.dataBlocksPerIndirectBlock : f.indPtrsPerIndirectBlock;
    n = (n + per - 1) / per;
    total += n;
  }
  lastReport = HiResTime::now();
}

Errno LLFileRepair::body()
{
  Inode ino = f.inode();
  wanted = d.defaultMetadataReplicas;
  if (ino.maxMetadataReplicas() < wanted)
    wanted = ino.maxMetadataReplicas();
  if (ino.maxDataReplicas() < wanted)
    wanted = ino.maxDataReplicas();
  Errno e = E_OK;
  if (f.inodeNum == INODENUM_INODE_FILE && f.snapId == SNAPID_ROOT &&
      (e = repairInode0()) != E_OK)
    return e;
  // Indirect blocks are copied from disk: what this node changed in them
  // must be there first.
  if ((e = f.flushIndirects()) != E_OK)
    return e;
  geometry();
  if (ino.fileSize() <= 0)
    return E_OK;
  for (int L = 1; L <= ino.indirectionLevel(); L++)
    if ((e = repairLevel(L)) != E_OK)
      return e;
  if ((mode & REPAIR_REPLICATION) &&
      (ino.currentMetadataReplicas() != wanted || ino.currentDataReplicas() != wanted)) {
    f.inodeP[inode_off::currentMetadataReplicas] = (uint8_t)wanted;
    f.inodeP[inode_off::currentDataReplicas] = (uint8_t)wanted;
    inodeChanged = true;
  }
  return E_OK;
}

Errno LLOpenFile::repairFile(int whatToFix, LLRepairHelpers* helpers, unsigned* inodeFlagsOk,
                             unsigned* lostP, int fd)
{
  LLFileRepair repair(this, whatToFix, helpers, inodeFlagsOk, lostP, fd);
  return repair.run();
}

// A new inode-file address in the descriptor a node received: the open
// inode file reads and writes its inode there from now on.
void llSetInodeFileAddr(StripeGroup* sg, const RepDiskAddr& addr)
{
  LLOpenFile* f = InodeToOpenFile(sg, INODENUM_INODE_FILE, SNAPID_ROOT);
  if (f != nullptr)
    f->llInode0DA = addr;
}
