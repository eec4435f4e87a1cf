// The manager's move of a node's log file to a new inode number, so that a
// restore can take the old number: the new inode gets the old one's block
// addresses and sizes and is written at once, the descriptor's log item
// names it, and the old inode goes (its blocks stay: the item still lists
// them).
#include <cstring>

#include "cfgmgr/SGLogItems.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Atomvar.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "fs/mnode/Metanode.h"
#include "fs/names/Create.h"
#include "fs/names/DirOps.h"
#include "fs/names/FSOperation.h"
#include "fs/names/LockTab.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"

namespace {

// Carries out the move as one chain of steps on the manager; sgMoveMetaInode hands sgmSendToMgr
// both the message and moveHere, the local way in. move_meta_inode opens the old and the new inode
// through one lock table, builds the new file, has copyLogInode fill and write it, and only then
// changes the log item under sgMutex. The steps after lockAll run only while e is E_OK, so a
// single block at the end either retires the old inode or undoes the new one.
constexpr uint32_t logFileMode = S_TYPEREG;

// The index found holds only while the caller keeps sgMutex; -1 means that no item names the
// inode.
int logItemOf(const StripeGroupDesc& d, int inodeNum)
{
  for (int i = 0; i < d.nLogDataItems; i++)
    if (d.logDataP[i].logInodeNum == inodeNum)
      return i;
  return -1;
}

// Step 6: the old inode's addresses, sizes and last block into the new
// one, written now without a log record.
Errno copyLogInode(FileMetadata& from, FileMetadata& to, int nAddrs)
{
  indBlockDesc* src = from.ind.pseudoIbdP;
  indBlockDesc* dst = to.ind.pseudoIbdP;
  if (src == nullptr || src->bufferP == nullptr || dst == nullptr)
    return E_INVAL;
  Errno e = dst->lockLx(0);
  if (e != E_OK)
    return e;
  // Both headers are skipped, so the new inode keeps its own. nAddrs is a length in bytes, not a
  // count: 10 addresses of 12 bytes make 120.
  std::memcpy(dst->data() + INDBLOCK_HEADER_SIZE, src->data() + INDBLOCK_HEADER_SIZE,
              (size_t)nAddrs);
  dst->setDirty(true);
  dst->unlock();
  {
    AVLock av;
    to.inode.h.fileSize = from.inode.h.fileSize;
    to.lastDataBlock = from.lastDataBlock;
    to.inode.h.nFullBlocks = from.inode.h.nFullBlocks;
  }
  to.setInodeDirtyAndVerify(1);
  to.inodeLogger.cancelUpdate();
  return to.writeInode(nullptr, 0);
}

Errno moveHere(StripeGroup* sg, void* arg)
{
  SGMgrData* m = SGMgrData::of(sg);
  int inodeNum = int(*static_cast<uint64_t*>(arg));
  return sgmAsOperation(m, [&] { return m->move_meta_inode(inodeNum, myNodeAddr); });
}

}  // namespace

// The request of any node, the manager's own included.
Errno sgMoveMetaInode(StripeGroup* sg, uint64_t inode)
{
  CCWriter w;
  w.uid(sg->uid);
  w.u64(inode);
  w.u32(0);
  return sgmSendToMgr(sg, sgmMsgMoveMetaInode, w.data(), w.len(), 0, moveHere, &inode);
}

Errno SGMgrData::move_meta_inode(int inodeNum, int)
{
  StripeGroupDesc& d = sgP->sgDesc;
  // An early test, before anything is allocated. The mutex is dropped again, so the item is looked
  // up anew when it is changed.
  sgP->sgMutex.acquire();
  bool isLog = logItemOf(d, inodeNum) >= 0;
  sgP->sgMutex.release();
  if (!isLog)
    return E_NOENT;
  FileSystem* fs = sgP->getFsP();
  if (fs == nullptr || fs->inodeAllocMapP == nullptr)
    return E_NOENT;
  SGInodeMap* map = fs->inodeAllocMapP;
  int ino = -1;
  long long allocLsn = 0;
  Errno e = map->allocInode(&ino, &allocLsn);
  if (e != E_OK)
    return e;
  // allocInode can return E_OK without a number, which counts as no space.
  if (ino < 0)
    return E_NOSPC;

  FSOperation oldOp, newOp;
  OpenInstance *oldOI = nullptr, *newOI = nullptr;
  LockTab lt;
  // Both inodes go into one table, so that one lockAll opens them and one releaseAll closes them.
  // If lockAll fails, newOI may still be null, hence the test of nm further down.
  lt.add(new InstLTE(FileUID{inodeNum, GenNum(GenNum::any), 0}, &oldOp, 0, oipAcceptFree, &oldOI,
                     0, LT_OPEN_FLAGS),
         LockTab::permanent);
  lt.add(new InstLTE(FileUID{ino, GenNum(GenNum::any), 0}, &newOp, allocLsn, oipCreate, &newOI, 0,
                     LT_CREATE_FLAGS),
         LockTab::permanent);
  bool prepPending = false;
  e = lt.lockAll(sgP);
  // The descriptor's word is not enough: the opened inode must itself have log file status.
  if (e == E_OK && oldOI->ofP->metadata.inode.h.status() != LOGFILE)
    e = E_NOENT;
  if (e == E_OK)
    e = map->markToBeDeleted(inodeNum);
  // The new inode is written outside the log later, so the log is forced up to its allocation
  // first.
  if (e == E_OK)
    e = mnForceLog(sgP, allocLsn);
  FileMetadata* nm = newOI != nullptr ? &newOI->ofP->metadata : nullptr;
  if (e == E_OK) {
    int code = 0;
    e = GetFblockSize(d.subblocksPerFullBlock, &code);
    ASSERT_TEXT(e == E_OK, "err == E_OK");
    nm->clearFileAllocators();
    e = nm->createFilePrepare(code, 1, 1, 1, 1, HiResTime::now(), 0, 0, CREATE_DISK_METAFILE,
                              logFileMode, nullptr, 0, 0);
    // True from a successful prepare until createFileFinish. If beginInodeUpdate fails in between,
    // the cleanup must call createFileCancel.
    prepPending = e == E_OK;
  }
  DirUpdateDesc dud;
  if (e == E_OK && (e = dud.beginInodeUpdate(newOI->ofP)) == E_OK) {
    nm->createFileFinish(LOGFILE);
    prepPending = false;
    e = copyLogInode(oldOI->ofP->metadata, *nm, d.diskAddrsPerInode * d.diskAddrSize);
  }
  if (e == E_OK) {
    // sgMutex stays held from the lookup through writeLogItems, so the index cannot go stale
    // before the item is written.
    sgP->sgMutex.acquire();
    int item = logItemOf(d, inodeNum);
    if (item < 0) {
      e = E_NOENT;
    } else {
      d.logDataP[item].logInodeNum = ino;
      d.logDataP[item].logGenNum = nm->inode.h.generation;
      e = sglog::writeLogItems(sgP);
    }
    sgP->sgMutex.release();
  }
  if (e == E_OK) {
    (void)map->finishAllocation(ino, allocLsn);
    // Set before releaseAll, because the inode is to be destroyed at its last close.
    oldOI->ofP->metadata.inode.h.nlink = 0;
    oldOI->ofP->destroyOnLastClose = 1;
  } else if (nm != nullptr) {
    if (prepPending)
      nm->createFileCancel();
    // A new inode whose status is still INODE_DELETED has no file to destroy.
    if (nm->inode.h.status() != INODE_DELETED) {
      nm->inode.h.nlink = 0;
      newOI->ofP->destroyOnLastClose = 1;
    }
  }
  // Also covers a failed lockAll, where nm may be null but the number is already allocated.
  if (e != E_OK)
    (void)map->markToBeDeleted(ino);
  lt.releaseAll();
  lt.destruct();
  if (e != E_OK)
    KVLDoDeferredDeletions(sgP);
  return e;
}
