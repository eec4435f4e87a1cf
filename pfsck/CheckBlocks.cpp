// The walk of one inode's block tree: every pointer's addresses sorted into
// null, ditto, broken, corrupt, duplicate and valid, valid fragments marked
// in the rebuilt map, indirect-block headers checked, the inode's
// replication state and its size and block counts checked against what
// the tree holds, and the decision on an inode with a fatal problem.
#include <algorithm>
#include <cstring>

#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "pfsck/BlockCompare.h"
#include "pfsck/CheckInodes.h"
#include "pfsck/DupFrag.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckDiskInfo.h"
#include "stripe/StripeGroup.h"

namespace {

// Walks an inode's block tree from its highest block down, one tree level at a time, and hands
// each pointer's replicas to checkOrFixAddr. A Check pass records what it finds in the
// InodeProblem; Prompt and Fix passes walk the tree again and apply the fixes chosen there to the
// pointer slots. The walk also fills a CheckInodeStatus with address counts and the last block in
// use. checkOrFixBlocks derives the replication flags from it, and checkOrFixSize, which must run
// afterwards with the same status, derives the size and block counts. A bad indirect block ends
// the walk early and leads to markInodeFatal, which settles whether the inode is deleted or kept.
constexpr int S = FsckMsgSet;

// The size each file block should have, from the inode's size fields. lastFileBlock is -1 for an
// empty file.
struct TreeShape {
  int level;
  int subblocksPerFileBlock;
  int64_t lastFileBlock;
  int lastSubblocks;
  int expected(int64_t b) const
  {
    if (b < lastFileBlock)
      return subblocksPerFileBlock;
    if (b == lastFileBlock)
      return lastSubblocks;
    // Blocks past the end may exist only behind a full last block. With 8 subblocks per block and
    // block 5 the last with 3, block 4 gives 8, block 5 gives 3 and block 6 gives 0, which
    // checkOrFixAddr treats as corrupt.
    return lastSubblocks == subblocksPerFileBlock ? subblocksPerFileBlock : 0;
  }
};

// Returns a copy, so the caller can still release the old address after the slot has been
// overwritten.
DiskAddr48 slotAt(const uint8_t* p)
{
  DiskAddr48 a;
  std::memcpy(a.bytes, p, DISKADDR48_SIZE);
  return a;
}

bool hasAddress(const RepDiskAddr& a)
{
  return a.nValidDiskAddrs > 0 && !a.isBroken() && a.diskAddr[0] != *DiskAddr48::dittoDiskAddrP;
}

}  // namespace

void Fsck::markInodeFatal(InodeProblem* p, CheckFixAction action)
{
  // The decision is made once per inode: further fatal problems neither ask again nor reverse it.
  if (p->flags & (InodeProblem::del | InodeProblem::keep))
    return;
  if (action == Check)
    return;
  // Fix deletes without a question, because the test stops before getAnswer.
  if (action == Fix || getAnswer(S, 74, "Delete file? ")) {
    p->flags |= InodeProblem::del;
    p->flags &= ~InodeProblem::keep;
    if (action == Prompt)
      setFsckStatus(StatusRepaired);
  } else {
    p->flags |= InodeProblem::keep;
    p->flags &= ~InodeProblem::del;
    setFsckStatus(StatusDamaged);
  }
}

Errno Fsck::checkOrFixIndirectHeader(int iNum, int snapId, const uint8_t* ip, CheckFixAction action,
                                     int level, long long blockIndex, const uint8_t* indP,
                                     InodeProblem* p)
{
  bool good = getBE32(indP + ib_off::inodeNum) == uint32_t(iNum) &&
              int64_t(getBE64(indP + ib_off::blockIndex)) == blockIndex &&
              indP[ib_off::levelMinus1] == uint8_t(level - 1);
  // Inodes 0 to 3 are exempt from the generation test.
  if (good && iNum > 3)
    good = sameGeneration(getBE32(indP + ib_off::generation), getBE32(ip + inode_off::generation));
  if (good)
    return E_OK;
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  if (problem(action, p, IndblockBad, 0, nullptr, 77,
              "Inode %s has an indirect block at level %d and block\nnumber %lld with incorrect "
              "block header information.\n",
              name, level, blockIndex))
    markInodeFatal(p, action);
  // Returned even when the inode was just marked for deletion, so the caller gives up the walk
  // instead of following pointers from a block that belongs elsewhere.
  return E_INVAL;
}

// Handles all replicas of one pointer: the first loop classifies each slot, then the repairs run
// in an order that matters, since each may change nValid for the next.
void Fsck::checkOrFixAddr(int iNum, int snapId, uint8_t* ip, CheckFixAction action,
                          CheckPhase phase, FsckCache* cacheP, IndirectCache* cont, int ptrIndex,
                          int nSubblocks, int level, long long blockIndex, unsigned isIndirect,
                          CheckInodeStatus* st, InodeProblem* p)
{
  BlockCompare* cmp = cacheP->blockCompareP;
  const int nCur = isIndirect ? ip[inode_off::currentMetadataReplicas] : ip[inode_off::currentDataReplicas];
  // The per-replica arrays below have two entries, so this must not exceed 2.
  const int nMax = fsckMaxReplicas(ip, isIndirect != 0);
  // Replicas lie side by side: with nMax 2, pointer 3 owns slots 6 and 7.
  const int base = ptrIndex * nMax;
  const int daLevel = level - 1;
  // The index of the block pointed to, within its own level: with a fanout of 100, pointer 7 of
  // block 2 leads to block 207.
  const long long blockNum = blockIndex * getIndFanout(sgP, ip, level) + ptrIndex;
  // Replicas are compared once, in the first pass over the regions.
  const bool comparing = cmp != nullptr && nCur >= 2 && firstRegionPass &&
                         (phase == Inodes || action != Check);
  if (comparing)
    cmp->newBlock();
  char dup[2] = {}, bad[2] = {}, valid[2] = {};
  int region[2] = {}, sub[2] = {}, len[2] = {};
  int nNull = 0, nBroken = 0, nCorrupt = 0, nDup = 0, nValid = 0, nAvail = 0, nSusp = 0;
  const bool verbose = action == Prompt && (flags & OptVerbose);
  auto row = [&](int r, int msgWord, const char* word) {
    if (!verbose)
      return;
    (void)msgWord;
    if (cont->isInodeLevel)
      rprintf(RemoteStdout, S, 43, "Inode                      %5d  %12lld       %-4d  %7s\n", level,
              blockIndex, base + r, word);
    else
      rprintf(RemoteStdout, S, 44, "Indirect    %d:%ld  %5d  %12lld       %-4d  %7s\n",
              cont->blockDA.diskAddr[0].getDiskNum(), long(cont->blockDA.diskAddr[0].getSector()),
              level, blockIndex, base + r, word);
  };
  for (int r = 0; r < nMax; r++) {
    const DiskAddr48 a = slotAt(cont->slotP(base + r));
    if (a == *DiskAddr48::invalidDiskAddrP) {
      nNull++;
      continue;
    }
    // A ditto slot enters none of the counts, so it is neither null nor valid below.
    if (a == *DiskAddr48::dittoDiskAddrP)
      continue;
    if (a == *DiskAddr48::brokenDiskAddrP) {
      nBroken++;
      row(r, 47, "broken");
      continue;
    }
    // The broken address's first byte has every flag bit: only real
    // addresses are counted as hyper-allocated.
    if (a.getFlags() & DA_FLAG_S)
      st->hyperAllocAddrs++;
    (isIndirect ? st->indAddrs : st->dataAddrs)++;
    const int disk = a.getDiskNum();
    const int sector = int(a.getSector());
    // The order of the tests matters: sector2Subblock fills region and sub for an address already
    // found feasible, and isFragmentFeasible then needs sub.
    bool corrupt = nSubblocks == 0 || !diskInfoP->isDiskAddrFeasible(disk, sector) ||
                   diskInfoP->sector2Subblock(sector, disk, region[r], sub[r], 1) != E_OK ||
                   diskInfoP->isDiskDeleted(disk) ||
                   !diskInfoP->isFragmentFeasible(sub[r], nSubblocks);
    len[r] = nSubblocks;
    if (!corrupt) {
      // The checking passes find duplicates through checkDup; later passes look the fragment up in
      // the list those passes built, and only for an inode with that error recorded.
      if (action == Check && (phase == Inodes || phase == DupFrags)) {
        if (checkDup(iNum, snapId, phase, disk, region[r], sub[r], nSubblocks)) {
          dup[r] = 1;
          nDup++;
          problem(Check, p, AddrDuplicate, 0, nullptr, 0, "%s", "");
          continue;
        }
      } else {
        int s = sub[r], l = nSubblocks;
        if (p->errors.get(AddrDuplicate) && dupFragListP->intersects(disk, region[r], s, l)) {
          dup[r] = 1;
          nDup++;
          // s and l are read back after the lookup, so decrementRef and deallocFrags below work on
          // the range it left in them.
          sub[r] = s;
          len[r] = l;
          row(r, 52, "duplicate");
          if (action == Prompt && !p->fixes.get(AddrDuplicate))
            setFsckStatus(StatusDamaged);
          continue;
        }
        if (p->errors.isFatal() && action == Fix) {
          // Deleting: given back, unless a surviving inode shares it.
          releaseFrag(disk, region[r], sub[r], nSubblocks);
          continue;
        }
      }
      if (comparing) {
        Errno ce = E_OK;
        // The result and error are not used here: the comparer keeps its mismatch and reference
        // until the loop has offered it every valid copy.
        cmp->compare(a, nSubblocks, daLevel, blockNum, r, &ce);
      }
      valid[r] = 1;
      nValid++;
      (isIndirect ? st->validIndAddrs : st->validDataAddrs)++;
      if (diskInfoP->isDiskSuspended(disk))
        nSusp++;
      else if (diskInfoP->isDiskAvailable(disk))
        nAvail++;
      continue;
    }
    bad[r] = 1;
    nCorrupt++;
    if (action == Check)
      problem(Check, p, AddrCorrupt, 0, nullptr, 0, "%s", "");
    row(r, 50, "corrupt");
    if (action == Prompt && !p->fixes.get(AddrCorrupt) && !p->fixes.get(RepAddrCorrup))
      setFsckStatus(StatusDamaged);
  }
  // Marks the holder as changed too, for the flushCache call that follows in checkOrFixBlocks.
  auto setSlot = [&](int r, const DiskAddr48& a) {
    std::memcpy(cont->slotP(base + r), a.bytes, DISKADDR48_SIZE);
    cont->modified = 1;
  };
  // Comes before the other repairs because dropping copies lowers nValid, which decides below
  // between a null and a broken address.
  if (comparing && cmp->mismatch) {
    const bool haveReference = cmp->referenceIndex >= 0;
    const FsckErrorType type = haveReference ? CmpMismatch : CmpNomatch;
    if (action == Check) {
      problem(Check, p, type, 0, nullptr, 0, "%s", "");
    } else if (p->fixes.get(type)) {
      for (int r = 0; r < nMax; r++) {
        if (!valid[r])
          continue;
        const DiskAddr48 a = slotAt(cont->slotP(base + r));
        // With a reference, each other valid copy is written over, equal or not, since after a
        // mismatch the remaining copies were not read.
        if (haveReference) {
          if (r == cmp->referenceIndex)
            continue;
          Errno e = cmp->setToReference(a, nSubblocks, daLevel, blockNum, r);
          if (e != E_OK) {
            rprintf(RemoteStderr, S, 65, "Error making replicas identical.\n");
            printErrnoMsg(sock, e, sgP);
            setFsckStatus(StatusDamaged);
          }
        } else {
          // No copy could be read and validated, so each is dropped: two such copies take nValid
          // from 2 to 0, and deletedAddrs grows by 2.
          valid[r] = 0;
          nValid--;
          (isIndirect ? st->validIndAddrs : st->validDataAddrs)--;
          setSlot(r, *DiskAddr48::invalidDiskAddrP);
          st->deletedAddrs++;
          releaseFrag(a.getDiskNum(), region[r], sub[r], nSubblocks);
        }
      }
    } else if (action == Prompt) {
      setFsckStatus(StatusDamaged);
    }
  }
  if (nBroken > 0) {
    // No slot holds anything but broken or null, so there is no copy to fall back on; this is
    // recorded as its own problem, and no repair is made here.
    if (nBroken + nNull == nMax) {
      if (action == Check)
        problem(Check, p, RepAddrBroken, 0, nullptr, 0, "%s", "");
    } else if (action == Check) {
      problem(Check, p, AddrBroken, 0, nullptr, 0, "%s", "");
    } else if (p->fixes.get(AddrBroken) && nValid > 0) {
      for (int r = 0; r < nMax; r++)
        if (slotAt(cont->slotP(base + r)) == *DiskAddr48::brokenDiskAddrP) {
          setSlot(r, *DiskAddr48::invalidDiskAddrP);
          st->invalidatedAddrs++;
        }
    } else {
      setFsckStatus(StatusDamaged);
    }
  }
  if (nCorrupt > 0) {
    if (action == Check && nCorrupt == nMax)
      problem(Check, p, RepAddrCorrup, 0, nullptr, 0, "%s", "");
    if (action != Check && (p->fixes.get(AddrCorrupt) || p->fixes.get(RepAddrCorrup)))
      for (int r = 0; r < nMax; r++)
        if (bad[r]) {
          // With a good copy left the slot becomes null and the block just has fewer replicas.
          // Without one it becomes broken, so the loss stays visible and does not look like a
          // block never allocated.
          setSlot(r, nValid > 0 ? *DiskAddr48::invalidDiskAddrP : *DiskAddr48::brokenDiskAddrP);
          st->invalidatedAddrs++;
        }
  }
  if (nDup > 0 && action != Check && p->fixes.get(AddrDuplicate)) {
    for (int r = 0; r < nMax; r++) {
      if (!dup[r])
        continue;
      // The disk number must be taken before setSlot overwrites the address.
      const int disk = slotAt(cont->slotP(base + r)).getDiskNum();
      setSlot(r, nValid > 0 ? *DiskAddr48::invalidDiskAddrP : *DiskAddr48::brokenDiskAddrP);
      st->deletedAddrs++;
      // The space is freed with the last reference: a count going from 2 to 1 leaves it to the
      // other owner, and from 1 to 0 frees it.
      if (dupFragListP->decrementRef(disk, region[r], sub[r], len[r]) == 0)
        deallocFrags(disk, region[r], sub[r], len[r], 0);
    }
  }
  if (nAvail > 0) {
    if (nSusp > 0 && nSusp == nAvail)
      st->exposed = 1;
    if (nAvail - nSusp != nCur)
      st->illReplicated = 1;
  }
  st->suspendedAddrs += nSusp;
}

// Expects st fresh for this inode, with lastBlock negative, and for any action but Check a file
// system opened for repair.
void Fsck::checkOrFixBlocks(int iNum, int snapId, uint8_t* ip, CheckFixAction action,
                            CheckPhase phase, FsckCache* cacheP, CheckInodeStatus* st,
                            InodeProblem* p)
{
  const int L = ip[inode_off::statusLevel] >> 3;
  if (L == 0)
    return;
  ASSERT(action == Check || openedForRepair);
  // Must precede the walk, as the comparer validates against this inode's number, generation and
  // size.
  if (cacheP->blockCompareP != nullptr)
    cacheP->blockCompareP->newInode(iNum, snapId, ip);
  TreeShape t;
  t.level = L;
  t.subblocksPerFileBlock = 1 << Inode(ip).fblockSize();
  const int64_t bytesPerFileBlock = int64_t(bytesPerSubblock) * t.subblocksPerFileBlock;
  const int64_t size = Inode(ip).fileSize();
  // With 8192-byte blocks a size of 8192 ends in block 0 and 8193 in block 1.
  t.lastFileBlock = size <= 0 ? -1 : (size - 1) / bytesPerFileBlock;
  const int b11 = Inode(ip).lastBlockSubblocks();
  // A stored count of 0 stands for a full last block; a count above the block size is treated the
  // same way here, and checkOrFixSize corrects it.
  t.lastSubblocks = b11 == 0 || b11 > t.subblocksPerFileBlock ? t.subblocksPerFileBlock : b11;
  const int indSubblocks = subblocksPerIndBlock > 0 ? subblocksPerIndBlock : subblocksPerBlock;
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  // Questions are asked once per inode and problem type, before the walk. The answers end up in
  // p->fixes, which checkOrFixAddr consults for each address.
  if (action == Prompt) {
    if (p->errors.get(RepAddrBroken))
      rprintf(RemoteStderr, S, 46, "Inode %s has one or more broken disk blocks.\n", name);
    static const struct {
      FsckErrorType type;
      int msgNo;
      const char* text;
      int qNo;
      const char* question;
    } asks[] = {
        {AddrBroken, 45, "Inode %s has one or more replicas with broken disk addresses.\n", 59,
         "Delete bad addresses? "},
        {AddrCorrupt, 48, "Inode %s has one or more bad disk addresses.\n", 61,
         "Invalidate bad addresses? "},
        {RepAddrCorrup, 49, "Inode %s has one or more bad disk blocks.\n", 62,
         "Invalidate bad blocks? "},
        {AddrDuplicate, 51, "Inode %s has one or more multiply referenced disk addresses.\n", 60,
         "Delete bad blocks? "},
        {CmpNomatch, 53, "Inode %s has one or more replicas with no valid copies.\n", 57,
         "Delete bad replicas? "},
        {CmpMismatch, 55, "Inode %s has one or more replicas with mismatched copies.\n", 58,
         "Make replicas identical? "},
    };
    bool table = false;
    for (const auto& a : asks)
      if (p->errors.get(a.type) && !p->fixes.get(a.type)) {
        problem(Prompt, p, a.type, a.qNo, a.question, a.msgNo, a.text, name);
        table |= a.type != AddrBroken;
      }
    if (table && (flags & OptVerbose))
      rprintf(RemoteStdout, S, 40,
              "Block type  Address        Level  Block number  Bad index  Problem\n----------  "
              "-------------  -----  ------------  ---------  -------\n");
  }
  // Two caches are needed because a parent's pointers are still being worked through while its
  // child is loaded: c2 holds the parent, c1 the child or, in a one-level tree, the inode's own
  // pointers.
  IndirectCache* c1 = cacheP->indCacheP;
  IndirectCache* c2 = cacheP->indCache2P;
  auto dataPointers = [&](uint8_t*, long long i) {
    const int fan1 = getIndFanout(sgP, ip, 1);
    // Runs from the last pointer to the first, as the whole walk does, so that the first valid
    // address met belongs to the highest block in use.
    for (int j = fan1 - 1; j >= 0; j--) {
      const int64_t b = i * fan1 + j;
      checkOrFixAddr(iNum, snapId, ip, action, phase, cacheP, c1, j, t.expected(b), 1, i, 0, st, p);
      // True once per inode, at that highest block; validDataAddrs is then exactly its number of
      // valid copies, which checkOrFixSize subtracts for a partial last block.
      if (st->validDataAddrs != 0 && st->lastBlock < 0) {
        st->lastBlock = b;
        st->lastBlockValidAddrs = uint32_t(st->validDataAddrs);
      }
    }
    c1->flushCache(ip);
  };
  auto indblockBad = [&](int disk, long sector, Errno e) {
    if (action == Prompt) {
      rprintf(RemoteStderr, S, 76, "Error reading indirect block at %d:%ld for inode %s.\n", disk,
              sector, name);
      printErrnoMsg(sock, e, sgP);
    }
    if (problem(action, p, IndblockBad, 0, nullptr, 0, "%s", ""))
      markInodeFatal(p, action);
    if (action == Check)
      p->flags |= InodeProblem::isNew;
  };
  int lv = 0;
  long long bn = 0;
  Errno e = E_OK;
  if (L == 1) {
    uint8_t* blk = c1->getIndirect(iNum, snapId, ip, 1, 0, &lv, &bn, &e);
    if (blk != nullptr)
      dataPointers(blk, 0);
  } else {
    // fan[k]: pointers of a level-k block; cover: level-k blocks under one
    // block of a higher level.
    int64_t fan[INDIRECTION_INDIRECT_MAX + 2] = {};
    for (int k = 1; k <= L; k++)
      fan[k] = getIndFanout(sgP, ip, k);
    // Each round checks the pointers to the level-k blocks and then those blocks' headers. Data
    // pointers are reached in the last round, with k at 1.
    for (int k = L - 1; k >= 1; k--) {
      // Level-k blocks under one block of level upTo: with k 1, fan[2] 100 and fan[3] 10, cover(2)
      // is 100 and cover(3) is 1000; cover(k) is 1.
      auto cover = [&](int upTo) {
        int64_t n = 1;
        for (int m = k + 1; m <= upTo; m++)
          n *= fan[m];
        return n;
      };
      for (int64_t i = cover(L) - 1; i >= 0;) {
        const int64_t parentIdx = i / fan[k + 1];
        uint8_t* parent = c2->getIndirect(iNum, snapId, ip, k + 1, parentIdx, &lv, &bn, &e);
        // lv and bn then name the block where the path ended, and c2 holds its pointers.
        if (e == E_NOT_IN_SNAPSHOT && parent != nullptr) {
          // The path ends higher up: skip what the empty pointers cover.
          const int64_t under = cover(lv - 1);
          // With the fanouts above and a path for i = 750 ending at level 3, block 0, under is
          // 100, first is 0 and j is 7. If pointer 4 is the next lower one with an address, i
          // continues at 499.
          const int64_t first = bn * cover(lv);
          int64_t j = (i - first) / under;
          DiskAddrContainer cc;
          cc.init(c2->slotP(0), DISKADDR48_SIZE,
                  c2->isInodeLevel ? sgdP->diskAddrsPerInode : sgdP->diskAddrsPerIndBlock);
          // Used when no lower pointer has an address: the walk moves on to the last block before
          // this subtree. Either way i falls, so the loop ends.
          int64_t next = first - 1;
          for (j = j - 1; j >= 0; j--) {
            RepDiskAddr a;
            a.getFromArray(&cc, int(j), fsckMaxReplicas(ip, true));
            if (hasAddress(a)) {
              next = first + (j + 1) * under - 1;
              break;
            }
          }
          i = next;
          continue;
        }
        // An unreadable parent ends the walk, and the replication flags below are not judged from
        // a partial count.
        if (parent == nullptr || e != E_OK) {
          indblockBad(c2->blockDA.diskAddr[0].getDiskNum(), long(c2->blockDA.diskAddr[0].getSector()), e);
          return;
        }
        // Pointers held in the inode itself have no indirect-block header to check.
        if (!c2->isInodeLevel &&
            checkOrFixIndirectHeader(iNum, snapId, ip, action, k + 1, parentIdx, parent, p) != E_OK)
          return;
        const int ptr = int(i - parentIdx * fan[k + 1]);
        // A status of its own keeps indirect addresses out of the inode's data counts and lets the
        // test below see this pointer alone.
        CheckInodeStatus local;
        checkOrFixAddr(iNum, snapId, ip, action, phase, cacheP, c2, ptr, indSubblocks, k + 1,
                       parentIdx, 1, &local, p);
        c2->flushCache(ip);
        // Descends only if the pointer has addresses and each one counted was valid; a null or
        // broken pointer, or one with a corrupt or duplicate replica, is not followed.
        if (local.validIndAddrs > 0 && local.indAddrs == local.validIndAddrs) {
          uint8_t* child = c1->getIndirect(iNum, snapId, ip, k, i, &lv, &bn, &e);
          if (child == nullptr || (e != E_OK && e != E_NOT_IN_SNAPSHOT) || lv != k || bn != i) {
            // A child that is merely not in the snapshot is skipped; any other failure, or a block
            // of the wrong level or index, ends the walk.
            if (child == nullptr || e != E_NOT_IN_SNAPSHOT) {
              indblockBad(c1->blockDA.diskAddr[0].getDiskNum(),
                          long(c1->blockDA.diskAddr[0].getSector()), e);
              return;
            }
            i--;
            continue;
          }
          if (checkOrFixIndirectHeader(iNum, snapId, ip, action, k, i, child, p) != E_OK)
            return;
          if (k == 1)
            dataPointers(child, i);
        }
        i--;
      }
    }
  }
  // The inode's replication state, from its data pointers.
  const bool meta = isMetadataFile(iNum, snapId, ip) != 0;
  const int exposedInd = meta ? sgdP->metaFilesExposed : sgdP->userFilesExposed;
  const int illInd = meta ? sgdP->metaFilesIllReplicated : sgdP->userFilesIllReplicated;
  const int iflags = Inode(ip).inodeFlags();
  // The flags are shared between threads and are only set to 1 here, with no other data depending
  // on them, so a relaxed store is enough.
  if (st->exposed)
    __atomic_store_n(&repStats.flag[meta ? 0 : 1], 1u, __ATOMIC_RELAXED);
  if (st->illReplicated)
    __atomic_store_n(&repStats.flag[meta ? 2 : 3], 1u, __ATOMIC_RELAXED);
  // Only a missing flag raises the problem; a flag set without cause does not by itself.
  if ((st->exposed && !(iflags & IF_EXPOSED) && exposedInd != 2) ||
      (st->illReplicated && !(iflags & IF_ILLREPLICATED) && illInd != 2)) {
    if (problem(action, p, RepStatusBad, 64, "Correct status? ", 63,
                "Inode %s has an incorrect replication status.\n", name)) {
      // Both flags are rebuilt, so a correction also clears a stale one: an exposed inode flagged
      // only as ill-replicated ends up flagged only as exposed.
      int f = iflags & ~(IF_EXPOSED | IF_ILLREPLICATED);
      if (st->exposed)
        f |= IF_EXPOSED;
      if (st->illReplicated)
        f |= IF_ILLREPLICATED;
      Inode(ip).setInodeFlags(f);
      // The checksum must be computed after the flags change, or the inode would no longer match
      // it.
      putBE32(ip + inode_off::checksum, CalcChecksum(ip, inodeSize, inode_off::checksum));
      cacheP->inodeCacheP->modified = 1;
    }
  }
}

// The whole blocks of the inode file that the descriptor's inodes fill.
int64_t Fsck::inodeFileBytesNeeded(int64_t bytesPerFileBlock) const
{
  const int64_t perBlock = bytesPerFileBlock / inodeSize;
  // With 16 inodes in each 8192-byte block, 1000 inodes need 63 blocks, 516096 bytes.
  return perBlock > 0 ? (nInodes + perBlock - 1) / perBlock * bytesPerFileBlock : 0;
}

void Fsck::checkOrFixSize(int iNum, int snapId, uint8_t* ip, CheckFixAction action, FsckCache* cacheP,
                          CheckInodeStatus* st, InodeProblem* p)
{
  Inode in(ip);
  const int b11 = in.lastBlockSubblocks();
  const int spfb = 1 << in.fblockSize();
  const int64_t bytesPerFileBlock = int64_t(bytesPerSubblock) * spfb;
  // Starts from the stored values, so a figure that is not recomputed equals the inode's own and
  // raises no problem.
  st->lastBlockSubblocks = uint32_t(b11);
  st->nFullBlocks = in.nFullBlocks();
  st->fileSize = in.fileSize();
  bool compute = true;
  if (st->validDataAddrs == 0) {
    // With no valid data address both counts must be 0, while the file size is kept.
    st->nFullBlocks = 0;
    st->lastBlockSubblocks = 0;
    compute = false;
  } else if (st->dataAddrs != st->validDataAddrs &&
             st->dataAddrs != st->validDataAddrs + st->deletedAddrs + st->invalidatedAddrs) {
    // Some address is neither valid nor accounted for by a repair, so the totals cannot be
    // trusted, and the stored figures stay.
    setFsckStatus(StatusDamaged);
    compute = false;
  }
  if (compute) {
    const int64_t size = in.fileSize();
    const int64_t lastFileBlock = size <= 0 ? -1 : (size - 1) / bytesPerFileBlock;
    if (lastFileBlock < st->lastBlock) {
      // The tree reaches past the size, which grows to cover it: last block 5 with 3 subblocks of
      // 1024 bytes gives 40960 + 3072 = 44032.
      st->fileSize = st->lastBlock * bytesPerFileBlock + int64_t(b11) * bytesPerSubblock;
      // Blocks of the inode file past its size and past every inode the
      // descriptor counts are left by a growth that failed before its inode
      // was written: the next growth takes them again, and a size over them
      // would make records that were never initialised part of the file.
      if (iNum == 0 && snapId == 0)
        st->fileSize =
            std::max(size, std::min(st->fileSize, inodeFileBytesNeeded(bytesPerFileBlock)));
    } else if (lastFileBlock > st->lastBlock) {
      // The file's end lies beyond the last allocated block, so a partial count would describe a
      // block that has no storage.
      if (b11 != 0 && b11 != spfb)
        st->lastBlockSubblocks = 0;
    } else if (b11 > spfb) {
      // The stored count is impossible and is derived from the size: a remainder of 100 bytes
      // rounds up to 1 subblock, and a remainder of 0 means a full block.
      const int64_t rem = size % bytesPerFileBlock;
      st->lastBlockSubblocks =
          rem == 0 ? uint32_t(spfb) : uint32_t((rem + bytesPerSubblock - 1) / bytesPerSubblock);
    }
    // Counts addresses, replicas included: three blocks with two copies each and a partial last
    // block give 6 - 2 = 4.
    st->nFullBlocks = st->lastBlockSubblocks == 0 || int(st->lastBlockSubblocks) == spfb
                          ? st->validDataAddrs
                          : st->validDataAddrs - st->lastBlockValidAddrs;
  }
  // For a snapshot the figures stay in st for the caller, but its inode is not corrected.
  if (snapId != 0)
    return;
  const bool hyper = (ip[inode_off::summaries] & 1) != 0;
  if (hyper)
    p->flags |= InodeProblem::hyperAllocated;
  char name[48];
  inodeName(iNum, snapId, name, sizeof name);
  // Runs after every single correction, so the checksum covers the ones made before it as well.
  auto reseal = [&]() {
    putBE32(ip + inode_off::checksum, CalcChecksum(ip, inodeSize, inode_off::checksum));
    cacheP->inodeCacheP->modified = 1;
  };
  // Inodes 0 to 2 are exempt from this correction.
  if (st->nFullBlocks != in.nFullBlocks() && iNum > 2 &&
      problem(action, p, FullBlocksBad, 71, "Correct count? ", 69,
              "Inode %s has an incorrect block count of %lld.\nCorrected block count would be "
              "%lld.\n",
              name, (long long)in.nFullBlocks(), (long long)st->nFullBlocks)) {
    in.setNFullBlocks(st->nFullBlocks);
    reseal();
  }
  // Compared modulo the block size because 0 and a full count mean the same: with 8 subblocks, 8
  // and 0 raise no problem.
  if (int(st->lastBlockSubblocks) % spfb != b11 % spfb &&
      problem(action, p, SubblocksBad, 71, "Correct count? ", 70,
              "Inode %s has an incorrect subblock count of %d.\nCorrected subblock count would be "
              "%d.\n",
              name, b11, int(st->lastBlockSubblocks))) {
    in.setLastBlockSubblocks(int(st->lastBlockSubblocks));
    reseal();
  }
  // A hyper-allocated inode may hold blocks past its size, so blocks found there do not prove the
  // size wrong.
  if (st->fileSize != in.fileSize() && !hyper &&
      problem(action, p, SizeBad, 68, "Correct file size? ", 66,
              "Inode %s has an incorrect file size of %lld.\nCorrected size would be %lld.\n", name,
              (long long)in.fileSize(), (long long)st->fileSize)) {
    in.setFileSize(st->fileSize);
    reseal();
  }
}
