// The checker's work on the metadata files the descriptor names: new logs
// after a failed log recovery, each log item checked against its inode,
// the extended-attribute file entry checked or made again, and an empty
// ACL data file in place of one beyond repair.
#include <algorithm>
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/SGLogItems.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/Inode.h"
#include "fs/names/AclDataFile.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "pfsck/DirCheckArray.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckSegCache.h"
#include "pfsck/fsck.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {

// Repairs what the file system descriptor says about metadata files, and resets the ACL data file.
// The log and attribute checks count the descriptor's reference to an inode in the dotdot array,
// next to the references counted from directory entries, so a second reference shows up as a count
// above 1. They therefore need that array to be filled in first. A refused or failed repair sets
// StatusDamaged in these checks. Descriptor changes are made under sgMutex, which makeMoreLogs
// expects to be held and lets go of while it creates a file.
constexpr int S = FsckMsgSet;
constexpr int PollEvery = 50;
using E = DirCheckEntry;

void unableToCreateLogs(Fsck* f)
{
  f->rprintf(RemoteStderr, 0, 0, "\n");
  f->rprintf(RemoteStderr, S, 92, "Unable to create new logs.\n");
}

}  // namespace

// ---- logs

int Fsck::nLogFilesWanted() const
{
  const StripeGroupDesc& d = *sgdP;
  // At least one failure group is assumed. With 2 default replicas and at most 3 allowed, 2
  // failure groups allow 2 copies and the result is 4 logs; 5 groups allow 3 copies and the result
  // is 3 logs.
  int allowed = std::min(d.maxAllowedReplicas, std::max(d.nMetadataFailureGroups, 1));
  return d.defaultMetadataReplicas == allowed ? 2 * d.defaultMetadataReplicas
                                              : d.defaultMetadataReplicas + 1;
}

// Does nothing unless log recovery failed. The old logs are removed while the file system is open,
// new ones are made up to the wanted number, and the log list is redone only after a successful
// close.
Errno Fsck::createNewLogs()
{
  if (!logRecoveryFailed)
    return E_OK;
  Errno e = KVLOpenFS(sgP, OpenNoLogForOffLineFSCK, (flags & OptNo) != 0, sock);
  bool open = e == E_OK;
  SGMgrData* mgr = SGMgrData::of(sgP);
  // A null mgr becomes E_INVAL here, which keeps the later mgr->redoLogList() from being reached.
  if (e == E_OK)
    e = mgr != nullptr ? mgr->remove_logs(1) : E_INVAL;
  if (e == E_OK) {
    sgP->sgMutex.acquire();
    e = makeMoreLogs(nLogFilesWanted(), -1);
    sgP->sgMutex.release();
  }
  if (e == E_OK) {
    // Cleared before the close, so that a failure of the close or of redoLogList does not make the
    // error path close a second time.
    open = false;
    e = KVLCloseFSForFsck(sgP);
    if (e == E_OK)
      e = mgr->redoLogList();
  }
  if (e != E_OK) {
    if (open)
      (void)KVLCloseFSForFsck(sgP);
    unableToCreateLogs(this);
  }
  return e;
}

// Tops the log items up to nWanted; the caller holds sgMutex. A negative nHave means the
// descriptor's own count. Any other value must equal that count, because the new array has room
// for nWanted items and new ones are stored from nLogDataItems on.
Errno Fsck::makeMoreLogs(int nWanted, int nHave)
{
  StripeGroupDesc& d = sgP->sgDesc;
  if (nHave < 0)
    nHave = d.nLogDataItems;
  if (nHave < nWanted) {
    SGLogData* items = new (std::nothrow) SGLogData[nWanted]();
    if (items == nullptr)
      return E_NOMEM;
    if (d.nLogDataItems > 0)
      std::memcpy(static_cast<void*>(items), d.logDataP, sizeof(SGLogData) * size_t(d.nLogDataItems));
    delete[] d.logDataP;
    d.logDataP = items;
  }
  SGMgrData::LogDiskSets sets(d);
  Errno e = E_OK;
  bool grew = false;
  const int firstNew = d.nLogDataItems;
  while (nHave < nWanted) {
    // A later set is used only once the sets before it are empty.
    Bitmap* in = sets.a.getNumberOfOnes() > 0   ? &sets.a
                 : sets.b.getNumberOfOnes() > 0 ? &sets.b
                 : sets.c.getNumberOfOnes() > 0 ? &sets.c
                 : sets.d.getNumberOfOnes() > 0 ? &sets.d
                                                : nullptr;
    if (in == nullptr)
      break;
    int disk = in->findRandomOneBit();
    FileUID fid{-1, {}, 0};
    DiskAddr48 first;
    int nSectors = 0;
    int size = d.logFileSize;
    // The descriptor may change while the mutex is free, so the new item's place is worked out
    // from nLogDataItems after the mutex is taken again.
    sgP->sgMutex.release();
    e = LogFile::create(sgP, short(disk), size, &fid, &first, &nSectors);
    sgP->sgMutex.acquire();
    if (e != E_OK) {
      // The failed disk is reported to the sets and the loop tries again; nHave has not grown, so
      // the failure does not use up one of the wanted logs.
      sets.failed(disk);
      continue;
    }
    nHave++;
    sets.used(d, disk);
    d.logDataP[d.nLogDataItems] = {sglog::SpareGroup, first, 0, fid.gen, fid.inodeNum, nSectors};
    d.nLogDataItems++;
    grew = true;
  }
  // Logs made before a later creation failed are recorded all the same:
  // otherwise their files would stay allocated and unlisted.
  if (grew) {
    Errno w = sglog::writeLogItems(sgP);
    if (w != E_OK)
      return w;
    // Recorded: the new files' inodes are allocated for good, as the
    // manager's own new log files are.
    for (int i = firstNew; i < d.nLogDataItems; i++) {
      int iNum = d.logDataP[i].logInodeNum;
      sgP->sgMutex.release();
      sgInodeFinishAllocation(sgP, iNum);
      sgP->sgMutex.acquire();
    }
    return nHave < nWanted ? e : E_OK;
  }
  return e;
}

// Checks each log item for an inode that is allocated, has the same generation and has no other
// reference. A failed repair does not end the loop: the last error is kept and returned.
Errno Fsck::checkAndFixLogPtr()
{
  Errno result = E_OK;
  // Only the items present at the start are examined. With 3 items, deleting the second moves the
  // third to index 1 and a new log may land at index 2; toExamine is then 2, so the loop checks
  // index 1 and stops before the new one.
  int toExamine = sgdP->nLogDataItems;
  for (int k = 0; k < toExamine && k < sgdP->nLogDataItems;) {
    // Copied by value, because logInode is still needed after the repair, which shifts the items
    // and may replace their array.
    const int logInode = sgdP->logDataP[k].logInodeNum;
    // The array keeps only the low 16 bits of a generation, so only those can be compared: 0x12345
    // is matched as 0x2345.
    const uint16_t genLow = (uint16_t)(sgdP->logDataP[k].logGenNum.value() & 0xFFFF);
    char name[48];
    inodeName(logInode, 0, name, sizeof name);
    bool counted = false, ask = true;
    {
      DirCheckRef r(&dotdot, logInode);
      if (!r || !r->has(E::Allocated) || r->gen() != genLow)
        rprintf(RemoteStderr, 0, 0, "\n");
      if (!r || !r->has(E::Allocated)) {
        rprintf(RemoteStderr, S, 112,
                "Log inode %s is not allocated or has a fatal error, yet is\nreferenced in the "
                "file system descriptor.\n",
                name);
      } else if (r->gen() != genLow) {
        rprintf(RemoteStderr, S, 111,
                "Log inode %s has a generation number that does not match the file\nsystem "
                "descriptor entry.\n",
                name);
      } else {
        // The descriptor's reference is added to those already counted. A log that nothing else
        // names reaches 1 and passes; one that a directory entry also names reaches 2 and is
        // reported.
        r->setCounts((uint16_t)(r->calcLinks() + 1), r->links());
        r->set(E::Log, true);
        counted = true;
        if (r->calcLinks() >= 2) {
          rprintf(RemoteStderr, 0, 0, "\n");
          rprintf(RemoteStderr, S, 109, "Log inode %s has more than one link.\n", name);
        } else {
          ask = false;
        }
      }
    }
    if (!ask) {
      k++;
      continue;
    }
    if (!repairAgreed(113, "Delete log file entry? ")) {
      setFsckStatus(StatusDamaged);
      k++;
      continue;
    }
    Errno e = fixLogPtr(logInode);
    if (e != E_OK)
      result = e;
    // Takes back the reference added above, since the item is gone. An unallocated inode or a
    // wrong generation never added one.
    if (counted) {
      DirCheckRef r(&dotdot, logInode);
      if (r)
        r->setCounts((uint16_t)(r->calcLinks() - 1), r->links());
    }
    // The item that took this place is examined next; those the top-up
    // appended are new log files.
    toExamine--;
  }
  return result;
}

// Removes the item of logInode and tops the logs up again. The file system must be open and the
// inode must be listed, or the assertions fail.
Errno Fsck::fixLogPtr(int logInode)
{
  ASSERT(sgP->getFsP() != nullptr);
  StripeGroupDesc& d = sgP->sgDesc;
  sgP->sgMutex.acquire();
  int at = -1;
  for (int i = 0; i < d.nLogDataItems && at < 0; i++)
    if (d.logDataP[i].logInodeNum == logInode)
      at = i;
  ASSERT(at >= 0);
  // Closes the gap and keeps the order: items A, B, C without B become A, C, and the last slot is
  // cleared.
  for (int i = at; i + 1 < d.nLogDataItems; i++)
    d.logDataP[i] = d.logDataP[i + 1];
  d.logDataP[d.nLogDataItems - 1] = SGLogData{};
  d.nLogDataItems--;
  // The removal is written before new logs are made, so it does not depend on their creation
  // succeeding.
  Errno e = sglog::writeLogItems(sgP);
  int wanted = nLogFilesWanted();
  if (e == E_OK && d.nLogDataItems < wanted)
    e = makeMoreLogs(wanted, d.nLogDataItems);
  sgP->sgMutex.release();
  if (e != E_OK) {
    setFsckStatus(StatusDamaged);
    rprintf(RemoteStderr, S, 92, "Unable to create new logs.\n");
  }
  return e;
}

// ---- the extended-attribute file

Errno Fsck::checkAndFixXAttrPtr(int snapId)
{
  // Kept in a local because deleteXAttrPtr sets the descriptor's field to -1 and the inode number
  // is needed after that to correct the count.
  const int x = sgdP->xAttrFileInode;
  if (x == -1)
    return E_OK;
  bool allocated, tooMany;
  {
    DirCheckRef r(&dotdot, x);
    allocated = r && r->has(E::Allocated);
    // The reference is counted for each snapshot this is called with, but problems are reported
    // and repaired only for snapId 0, so the return below must stay after the count.
    if (allocated)
      r->setCounts((uint16_t)(r->calcLinks() + 1), r->links());
    tooMany = allocated && r->calcLinks() > 1;
  }
  if (snapId != 0)
    return E_OK;
  char name[48];
  inodeName(x, 0, name, sizeof name);
  Errno result = E_OK;
  if (tooMany) {
    rprintf(RemoteStderr, 0, 0, "\n");
    rprintf(RemoteStderr, S, 121, "Extended attribute file inode %s has more than one link.\n", name);
    if (repairAgreed(122, "Delete extended attribute file entry? ")) {
      result = deleteXAttrPtr();
      DirCheckRef r(&dotdot, x);
      if (r)
        r->setCounts((uint16_t)(r->calcLinks() - 1), r->links());
    } else {
      setFsckStatus(StatusDamaged);
    }
  } else if (!allocated) {
    rprintf(RemoteStderr, 0, 0, "\n");
    rprintf(RemoteStderr, S, 120,
            "Extended attribute file inode %s is marked free or has a fatal error.\n", name);
    if (repairAgreed(122, "Delete extended attribute file entry? "))
      result = deleteXAttrPtr();
    else
      setFsckStatus(StatusDamaged);
  }
  return result;
}

// Only the descriptor's entry is cleared; the inode itself is not touched here.
Errno Fsck::deleteXAttrPtr()
{
  sgP->sgMutex.acquire();
  sgP->sgDesc.xAttrFileInode = -1;
  Errno e = sgWriteSGDescAndBcast(sgP, 0);
  sgP->sgMutex.release();
  if (e != E_OK) {
    setFsckStatus(StatusDamaged);
    rprintf(RemoteStderr, S, 123, "Unable to update extended attribute file entry.\n");
    printErrnoMsg(sock, e, sgP);
  }
  return e;
}

Errno Fsck::checkAndFixXAttr()
{
  // Formats below 9 are not expected to have the file. The -1 tested here is also what
  // deleteXAttrPtr leaves, so a deleted entry can be followed by the offer of a new file.
  if (sgdP->curFmtVersion < 9 || sgdP->xAttrFileInode != -1)
    return E_OK;
  rprintf(RemoteStderr, 0, 0, "\n");
  rprintf(RemoteStderr, S, 124, "Extended attribute file is missing.\n");
  if (repairAgreed(125, "Create new extended attribute file? "))
    return createXAttr();
  setFsckStatus(StatusDamaged);
  return E_OK;
}

Errno Fsck::createXAttr()
{
  // Stays -1 if no inode was obtained, in which case there is no allocation to settle below.
  int iNum = -1;
  Errno e = KVLCreateXAttrFile(sgP, &iNum);
  if (e == E_OK) {
    sgP->sgMutex.acquire();
    sgP->sgDesc.xAttrFileInode = iNum;
    e = sgWriteSGDescAndBcast(sgP, 0);
    sgP->sgMutex.release();
  }
  SGInodeMap* imap = sgP->getFsP() != nullptr ? sgP->getFsP()->inodeAllocMapP : nullptr;
  if (iNum >= 0 && imap != nullptr) {
    // The allocation is settled only after the descriptor write: the inode is kept if everything
    // succeeded and given back if not.
    if (e != E_OK) {
      unsigned wasFree = 0;
      (void)imap->deallocInode(iNum, 0, &wasFree);
    } else {
      (void)imap->finishAllocation(iNum, 0);
    }
  }
  if (e != E_OK) {
    setFsckStatus(StatusDamaged);
    rprintf(RemoteStderr, S, 126, "Unable to create new extended attribute file.\n");
  }
  return e;
}

// ---- the ACL data file

namespace {

// Clears the ACL index words of every inode of one inode file; the count
// of inodes that had one grows.  A stop of the run ends the scan with it.
Errno clearAclWords(Fsck* f, InodeCache* ic, int snapId, int* clearedP, Errno* accessErrP)
{
  for (int i = 0; i < f->nInodes; i++) {
    if (i % PollEvery == 0) {
      Errno t = f->checkTerminated();
      if (t != E_OK)
        return t;
    }
    Errno e = E_OK;
    uint8_t* ip = ic->getInode(i, snapId, 0, &e);
    // Unlike checkDirRange, this does not read through to more recent data: without a copy of its
    // own, the snapshot has no ACL words to clear.
    if (e == E_NOT_IN_SNAPSHOT && snapId != 0)
      continue;
    if (ip == nullptr || (e != E_OK && e != E_VALIDATE)) {
      char name[48];
      f->inodeName(i, snapId, name, sizeof name);
      f->rprintf(RemoteStderr, S, 16, "Error accessing inode %s.\n", name);
      printErrnoMsg(f->sock, e, f->sgP);
      *accessErrP = e != E_OK ? e : E_INVAL;
      // An unreadable inode does not stop the scan; its error is left in accessErrP, where a later
      // one replaces it.
      continue;
    }
    if (Inode(ip).status() == INODE_DELETED)
      continue;
    if (getBE32(ip + inode_off::extendedAcl) == 0 && getBE32(ip + inode_off::defaultAcl) == 0)
      continue;
    putBE32(ip + inode_off::extendedAcl, 0);
    putBE32(ip + inode_off::defaultAcl, 0);
    // Must follow both changes, or the checksum would be computed over the old ACL words.
    putBE32(ip + inode_off::checksum, CalcChecksum(ip, f->inodeSize, inode_off::checksum));
    // The inode was changed in place through ip, so the cache has to be told before flushCache is
    // called.
    ic->modified = 1;
    (*clearedP)++;
  }
  return ic->flushCache();
}

}  // namespace

// Clears the ACL words in every inode file first, then truncates the old ACL file and creates an
// empty one in its place. The cache taken from the pool is given back on both ways out.
Errno Fsck::recreateAclFile()
{
  FsckCache* c = threadInfoP->getFreeCache();
  ASSERT(c != nullptr);
  if (blockSegCacheP != nullptr) {
    // The work below changes the block map through the allocator, so cached segments would go
    // stale. They are dropped, which is allowed only while they hold no unwritten changes.
    ASSERT(!blockSegCacheP->isModified());
    blockSegCacheP->drop();
  }
  if (inodeSegCacheP != nullptr) {
    ASSERT(!inodeSegCacheP->isModified());
    inodeSegCacheP->drop();
  }
  ASSERT(inode0[0].fileP != nullptr);
  Buffer* buf = newBuffer(sgdP->fullBlockSize, btData, 0, nullptr, 0);
  Errno e = E_OK;
  LLOpenFile* file = buf != nullptr ? new LLOpenFile(sgP, inode0[0].fileP, &e) : nullptr;
  if (buf == nullptr || file == nullptr || e != E_OK) {
    rprintf(RemoteStderr, S, 1, "Error creating internal storage.\n");
    if (e == E_OK)
      e = E_NOMEM;
    delete file;
    delete buf;
    threadInfoP->putFreeCache(c);
    setFsckStatus(StatusDamaged);
    return e;
  }
  Errno accessErr = E_OK, stop = E_OK;
  int cleared = 0;
  // This has to come before the truncation, or inodes would still index ACLs in an emptied file.
  // If the run is stopped during the scan, the ACL file is left as it was.
  for (int k = 0; k < nInode0Files && stop == E_OK; k++)
    stop = clearAclWords(this, c->inodeCacheP, inode0[k].snapId, &cleared, &accessErr);
  Errno result = stop;
  if (stop == E_OK) {
    // The old ACLs are gone for good: say how many files fell back to their
    // mode bits, so that their owners can look at them.
    if (cleared > 0)
      rprintf(RemoteStderr, 0, 0,
              "%d inodes lost their access control lists; their mode bits alone now "
              "decide who may use them.\n",
              cleared);
    FileSystem* fsP = sgP->getFsP();
    BaseAllocMap* bmap = fsP != nullptr ? fsP->blockAllocMapP : nullptr;
    if (file->open(INODENUM_ACLDATA_FILE, 0, 0, sgdP->inode0Addr) == E_OK && bmap != nullptr &&
        file->useAllocator(bmap) == E_OK) {
      // One trunc() call need not empty the file, so it is repeated until the size is 0, a call
      // fails or 1048576 steps are used up. A failure here is not put in e, and the creation goes
      // ahead.
      for (int steps = 0; file->inode().fileSize() > 0 && steps < (1 << 20); steps++)
        if (file->trunc() != E_OK)
          break;
    }
    // A new file object: the old one stays bound to the truncated file.
    delete file;
    file = new LLOpenFile(sgP, inode0[0].fileP, &e);
    if (file == nullptr)
      e = E_NOMEM;
    if (e == E_OK)
      e = file->create(INODENUM_ACLDATA_FILE, 0, bmap, sgdP->subblocksPerFullBlock,
                     sgdP->defaultMetadataReplicas, sgdP->defaultMaxMetadataReplicas,
                     INDIRECTION_DIRECT, -1);
    if (e == E_OK)
      e = AclDataFile::initFile(sgP, *file, buf);
    // The allocation map is flushed before the file is synced, so that block allocations are
    // written ahead of the file that uses them.
    if (e == E_OK && bmap != nullptr)
      e = static_cast<SGAllocMap*>(bmap)->flush();
    if (e == E_OK)
      e = file->sync();
    if (e != E_OK)
      rprintf(RemoteStderr, S, 32, "Unable to reset Access Control List file.\n");
    // An error in making the file takes precedence. If that succeeded, an inode that could not be
    // read during the scan still makes the result a failure and the status damaged.
    result = e != E_OK ? e : accessErr;
  }
  c->reinit();
  threadInfoP->putFreeCache(c);
  delete file;
  delete buf;
  if (result != E_OK)
    setFsckStatus(StatusDamaged);
  return result;
}
