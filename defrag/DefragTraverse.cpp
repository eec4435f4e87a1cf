// One pass of a defragmentation run: the walk over all inodes, the files
// that may own fragments opened exclusively and handed to the file layer,
// the test whether a block concerns the pass, and the placement of one
// block or indirect block (PrepareDefrag) for the file layer's moves.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Console.h"
#include "defrag/DefragData.h"
#include "diskaddr/DiskAddr.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "fs/meta/Repair.h"
#include "fs/names/FSOperation.h"
#include "lockmgr/LkObj.h"
#include "pfsck/FsckCache.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

// Both trigger points are passed to stopAt in defragInode: this one after the file has been
// released, the next one straight after defragFile returns.
TriggerPoint defragInodeDone("defragInode_done", "Kill daemon before returning from defragInode");
TriggerPoint defragFileAfter("defragFile_after", "Kill daemon after defragFile and flushFile");

namespace {

constexpr int MsgSet = 36;
constexpr int RESERVED_INODES = 5;   // inodes 0 to 4 are never opened
constexpr int OPEN_DEFRAG_FLAGS = 0x0C000000;

const char* diskNameOf(StripeGroup* sg, int d)
{
  const SGDiskData* x = sg->sgDesc.diskDataPP[d];
  return x != nullptr && x->devNameHintP != nullptr ? x->devNameHintP : "";
}

// Rounds up for a from 0 on: 10 by 4 gives 3. A divisor of zero or less gives 0, so sizes that
// were not set do not cause a division by zero.
int64_t ceilDiv(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// The number of indirect blocks of a file of this size.
int64_t indirectBlocks(const Inode& ino, int64_t bytesPerBlock, int nDAPerInd, int replicas)
{
  if (ino.indirectionLevel() <= 1 || bytesPerBlock <= 0 || ino.fileSize() <= 0)
    return 0;
  // L is the index of the last block, and P the number of blocks one indirect block can address
  // when each block takes one address per replica. With L = 4095, 680 addresses and 2 replicas, P
  // is 340 and the result 13.
  int64_t L = (ino.fileSize() - 1) / bytesPerBlock;
  int64_t P = replicas > 0 ? nDAPerInd / replicas : nDAPerInd;
  return ceilDiv(L, P);
}

// The fragment kinds of one inode, counted into st.
int fragmentFlags(const defragData* dP, const Inode& ino, defragStat* st)
{
  int flags = 0;
  // The inode stores the block size as a power of two: 5 means 32 subblocks. A last block of 7
  // subblocks is then a fragment, one of 32 or 0 is not.
  int perBlock = 1 << ino.fblockSize();
  if (ino.lastBlockSubblocks() > 0 && ino.lastBlockSubblocks() < perBlock)
    flags = FRAGM_LAST_BLOCK;
  uint32_t type = ino.mode() & S_TYPEMASK;
  if (type == S_TYPEREG) {
    // Regular files are counted with the data block size and data replicas, directories below with
    // their own block size and the metadata replicas.
    int64_t n = indirectBlocks(ino, dP->bytesPerDataBlock, dP->nDAPerIndBlock, ino.maxDataReplicas());
    st->indBlocks += (int32_t)n;
    if (n >= 1)
      flags |= FRAGM_INDIRECT;
    if (flags & FRAGM_LAST_BLOCK)
      st->dataFragments++;
  } else if (type == S_TYPEDIR) {
    int64_t n = indirectBlocks(ino, dP->bytesPerDirBlock, dP->nDAPerIndBlock,
                               ino.maxMetadataReplicas());
    st->indBlocks += (int32_t)n;
    if (n >= 1)
      flags |= FRAGM_INDIRECT;
    // Directory blocks smaller than a data block are fragments themselves, so any directory that
    // is not empty qualifies, even when its last block is full.
    if (dP->bytesPerDirBlock < dP->bytesPerDataBlock) {
      int64_t dirs = ceilDiv(ino.fileSize(), dP->bytesPerDirBlock);
      st->dirBlocks += (int32_t)dirs;
      if (dirs >= 1)
        flags |= FRAGM_DIR_BLOCKS;
    }
    if (flags & FRAGM_LAST_BLOCK)
      st->dataFragments++;
  }
  return flags;
}

}  // namespace

// Counts addresses, not disks: two replicas on one disk of the pass count as 2. Zero means that
// the block does not concern this pass.
int defragData::hasDiskBeingDefraged(const fsDiskAddr* a) const
{
  int n = 0;
  for (int i = 0; i < a->nValidDiskAddrs; i++) {
    // Disk numbers in addresses start at 1 and the tables at 0; a number outside the table is
    // passed over.
    int d = a->diskAddr[i].getDiskNum() - 1;
    if (d < 0 || d >= nDisk)
      continue;
    const SGDiskData* x = sgP->sgDesc.diskDataPP[d];
    if (x != nullptr && x->status != DiskNotInUse && isThisPass(d) && processedDisk(d))
      n++;
  }
  return n;
}

// Every failure is counted but only the first error is kept, and startDefrag returns it if nothing
// else went wrong.
void defragData::noteBlockFailure(Errno e)
{
  failures.blocksFailed++;
  if (failures.firstError == E_OK)
    failures.firstError = e;
}

// Opens the file exclusively and checks it again before handing it to defragFile. The caller's
// inode image was read without this lock and serves only to name the file by number and
// generation.
Errno defragData::defragInode(int ino, const uint8_t* dinode, int fragmFlag)
{
  (void)fragmFlag;
  if (sgP->getFsP() == nullptr)
    return E_FS_NOT_OPEN_HERE;
  Inode image(const_cast<uint8_t*>(dinode));
  FSOperation op;
  OpenInstance* oiP = nullptr;
  unsigned created = 0;
  Errno e = op.createOpenInstance(&oiP, sgP, FileUID{ino, image.generation(), 0}, olmNone,
                                  LkObj::xw, 0, oipAcceptFree, &created, OPEN_DEFRAG_FLAGS, 0, 0);
  if (e == E_MEVROLA_LOCK)
    cprintf(sock, MsgSet, 30, "        inode %d is locked by Mevrola. Skip it.\n", ino);
  if (e != E_OK)
    return e;
  OpenFile* ofP = oiP->ofP;
  FileMetadata& m = ofP->metadata;
  // Between the reading of the image and the lock, the file may have been deleted, its inode
  // reused under another generation, or its data truncated to nothing. E_NOENT tells the traversal
  // to pass on without counting a failure.
  if (m.inode.h.status() == INODE_DELETED ||
      !sameGeneration(image.generation().raw, m.inode.h.generation.raw) ||
      (m.inode.h.status() != USERFILE && m.inode.h.status() != RESERVED) ||
      __atomic_load_n(&m.inode.h.fileSize, __ATOMIC_ACQUIRE) == 0) {
    e = E_NOENT;
  } else {
    e = m.defragFile(&op, this);
    stopAt(defragFileAfter, __FILE__, __LINE__);
  }
  // A file object made only for this walk leaves the cache again, also
  // when the file turned out to be another one, so that the walk neither
  // floods the cache nor leaves a stale object behind.
  bool removeIt = created && e != E_PANIC;
  // The order matters: locks go first, then the allocators, while the open instance still stands.
  // RemoveOpenFile comes last because it takes the file object out of the cache.
  op.relAllLocks();
  m.cleanFileAllocators();
  oiP->deleteOpenInstance();
  if (removeIt)
    (void)RemoveOpenFile(ofP, IS_STEAL);
  stopAt(defragInodeDone, __FILE__, __LINE__);
  return e;
}

// Runs one pass over all inodes from RESERVED_INODES up. Failures of single files are gathered in
// failures and do not stop the walk; a lost client, an unreadable inode or a panic does.
Errno defragData::defragInodeTraversal()
{
  Errno e = chk_for_client_term(sock);
  if (e != E_OK)
    return e;
  if (curPass > nPass)
    return E_INVAL;
  cprintf(sock, MsgSet, 7, "Processing Pass %d of %d\nDisk Name: ", curPass + 1, nPass + 1);
  int inPass = 0;
  for (int d = 0; d < nDisk; d++)
    if (isThisPass(d)) {
      cprintf(sock, MsgSet, 3, "%s ", diskNameOf(sgP, d));
      inPass++;
    }
  // Without a disk in the pass no move is possible, so the whole inode walk is saved.
  if (inPass == 0) {
    dcprintf(sock, "no disk to be processed at Pass %d\n", curPass + 1);
    return E_OK;
  }
  cprintf(sock, MsgSet, 6, "\n");
  defragStat st;
  if ((e = chk_for_client_term(sock)) != E_OK)
    return e;
  time_t lastPrint = time(nullptr);
  int lastPct = 0;
  if ((e = sgBcastWaitForReplicatedWrites(sgP)) != E_OK)
    return e;
  for (int ino = RESERVED_INODES; ino < nInode && e == E_OK; ino++) {
    // Asked before each inode, so a client that has gone away stops the walk after the current
    // file at the latest.
    if ((e = chk_for_client_term(sock)) != E_OK)
      break;
    curIno = ino;
    curInoFragm = NO_FRAGM;
    Errno re = E_OK;
    uint8_t* rec = inodeCacheP->getInode(ino, 0, 0, &re);
    if (rec == nullptr) {
      // A null record without an error code still becomes an error; otherwise the walk would end
      // early and report success.
      e = re != E_OK ? re : E_INVAL;
      break;
    }
    Inode image(rec);
    if (image.status() != INODE_DELETED && image.status() != LOGFILE) {
      int flags = fragmentFlags(this, image, &st);
      if (flags != NO_FRAGM) {
        curInoFragm = flags;
        Errno fe = defragInode(ino, rec, flags);
        if (fe == E_PANIC) {
          e = fe;
          break;
        }
        // A file that went away or changed meanwhile is no failure; one that
        // could not be moved is counted and reported at the end.
        if (fe == E_MEVROLA_LOCK) {
          failures.filesSkipped++;
        } else if (fe != E_OK && fe != E_NOENT) {
          failures.filesFailed++;
          if (failures.firstError == E_OK)
            failures.firstError = fe;
        }
      }
    }
    time_t now = time(nullptr);
    // Prints at most every three seconds, and only if the whole percentage has grown. lastPrint
    // moves only with a printed line, so a slow walk reports as soon as the next percent is
    // reached.
    if (now - lastPrint >= 3) {
      // The long long factor keeps the product from overflowing an int, which 100 * ino would do
      // from about 21.5 million inodes on.
      int pct = (int)(100LL * ino / nInode);
      if (pct > lastPct) {
        char tbuf[64];
        cprintf(sock, MsgSet, 8, " %3d %% complete on %s\n", pct, consoleTime(tbuf));
        lastPct = pct;
        lastPrint = now;
      }
    }
  }
  TRACE_X(TRACE_DEFRAG, 5, 0x19135001, "defragInodeTraversal: result %d\n", e);
  return e;
}

// ---- the placement of one block

Errno PrepareDefrag(const fsDiskAddr& old, fsDiskAddr& newAddr, fsDiskAddr& copyTo,
                    fsDiskAddr& allocated, fsDiskAddr& toFree, long long* lsnOut, defragData* dP)
{
  // The outputs are emptied first, since the caller's objects may hold an earlier block. All four
  // then carry the block's length in subblocks.
  newAddr = copyTo = allocated = toFree = fsDiskAddr();
  int n = old.getNSubblocks();
  newAddr.setNSubblocks(n);
  copyTo.setNSubblocks(n);
  allocated.setNSubblocks(n);
  toFree.setNSubblocks(n);
  // newAddr receives one address for each old one, in the same order; the other three receive only
  // what moves. If replica A moves to T and B stays, newAddr is {T, B}, copyTo and allocated are
  // {T}, and toFree is {A}.
  for (int i = 0; i < old.nValidDiskAddrs; i++) {
    DiskAddr48 da = old.diskAddr[i];
    int d = da.getDiskNum() - 1;
    // A disk that stopped qualifying during the pass (down, suspended, being
    // emptied) gets nothing more.
    if (!dP->isThisPass(d) || !dP->processedDisk(d)) {
      newAddr.append(da);
      continue;
    }
    DiskAddr48 tda;
    // Any result other than a move or a panic keeps the old place, so a replica without a better
    // one is no error.
    int r = dP->defragAnalysis(d, n, da, tda, lsnOut);
    if (r == DEFRAG_PANIC)
      return E_PANIC;
    if (r == DEFRAG_MOVE) {
      newAddr.append(tda);
      copyTo.append(tda);
      allocated.append(tda);
      toFree.append(da);
    } else {
      newAddr.append(da);
    }
  }
  // Every turn of the loop appends to newAddr, so it is empty only when the old address had no
  // valid entry. It is then marked broken and nothing is moved.
  if (newAddr.nValidDiskAddrs == 0) {
    newAddr.setBroken();
    newAddr.setNSubblocks(0);
    return E_BROKEN_OR_DITTO;
  }
  // The flag belongs to the block but is stored in each address. The new addresses come from
  // defragAnalysis, so it is copied onto all four lists; setting it again on a kept address
  // changes nothing.
  if (old.nValidDiskAddrs > 0 && isPhantomAddr(old)) {
    for (fsDiskAddr* a : {&newAddr, &copyTo, &allocated, &toFree})
      if (a->nValidDiskAddrs > 0 && !a->isBroken())
        for (int i = 0; i < a->nValidDiskAddrs; i++)
          a->diskAddr[i].bytes[0] |= PHANTOM_FLAG;
  }
  // The texts are formatted only when this trace level is on, as this runs for each block
  // examined.
  if (TRACE_ON(TRACE_DEFRAG, 5)) {
    char o[FSDA_TEXT_SIZE], w[FSDA_TEXT_SIZE];
    FormatFSDiskAddr(old, o);
    FormatFSDiskAddr(newAddr, w);
    TRACE_X(TRACE_DEFRAG, 5, 0x19135002, "PrepareDefrag: old %s new %s\n", o, w);
  }
  return E_OK;
}
