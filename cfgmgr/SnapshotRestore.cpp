// vrressnapshot on the file system's manager (command 35): the active file
// system brought back to a snapshot while no node mounts it.  Only the
// inode-file blocks that changed since the snapshot, and those beyond its
// inode file, are visited.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/Snapshot.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/SnapFileOps.h"
#include "fs/meta/ZeltIattr.h"
#include "fs/names/Create.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MinSnapFormat = 700;
constexpr int WorkThreads = 8;
constexpr int InodeStatusOffset = 8;
constexpr int UserFileStatus = 1, FreeStatus = 0;
constexpr int FreeInodeFlags = 512;   // replace: the inode goes back to the free state
constexpr Errno E_USAGE = 216, E_MOUNTED = 16, E_MISMATCH = 214;
constexpr int MountedFlags = 7;

TriggerPoint afterRestoreStarted("afterRestoreSnapshotStarted",
                                 "Exit vrResSnapshot after starting the restore");
TriggerPoint stopAfterRestoreStarted("stopAfterRestoreSnapshotStarted",
                                     "Stop daemon in vrResSnapshot after starting the restore");
TriggerPoint beforeRestoreEnded("beforeRestoreSnapshotEnded",
                                "Exit vrResSnapshot before ending the restore");
TriggerPoint stopBeforeRestoreEnded("stopBeforeRestoreSnapshotEnded",
                                    "Stop daemon in vrResSnapshot before ending the restore");

void usage(int sock, char* program)
{
  eprintf(sock, MsgSet, 19, "Usage: %s Device Directory [-c]\n", usageProgramName(program));
}

int statusOf(const uint8_t* rec) { return rec[InodeStatusOffset] & 7; }

// Inode i of the active file system back to the free state.
Errno freeInode(StripeGroup* sg, int i)
{
  zelt_iattr a{};
  a.ia_version = 1;
  a.ia_reclen = sizeof a;
  a.ia_inode = (uint32_t)i;
  a.ia_gen = 0xFFFFFFFF;
  return KVLCreateInode(sg, FreeInodeFlags, 0, &a, nullptr, 1);
}

// One block of the active inode file per step.  With continue-on-error a
// failed inode is reported and the rest of the block goes on; the step's
// result is its first failure.
class resSnapshotWork : public MultiThreadWork {
 public:
  resSnapshotWork(int sock, StripeGroup* sg, int snapId, LLOpenFile* snapFile,
                  LLOpenFile* activeFile, unsigned continueOnError)
      : MultiThreadWork(sg, sock), sock(sock), snapId(snapId), snapFile(snapFile),
        activeFile(activeFile), continueOnError(continueOnError)
  {
  }
  Errno doOneStep(int b) override
  {
    bool beyond = (long long)b >= snapFile->inode().fileSize() / snapFile->dataBytesPerFileBlock;
    if (!beyond) {
      Errno e = snapFile->wasBlockCopied(b);
      if (e == E_HOLE)
        return E_OK;
      if (e != E_OK)
        return e;
    }
    int size = activeFile->dataBytesPerFileBlock;
    Buffer* act = newBuffer(size, btLLData, 0, nullptr, 0);
    Buffer* snap = beyond ? nullptr : newBuffer(size, btLLData, 0, nullptr, 0);
    Errno e = act == nullptr || (!beyond && snap == nullptr) ? Errno(E_NOMEM) : Errno(E_OK);
    if (e == E_OK)
      e = activeFile->readBlock(b, act, LLREAD_INODE_VALIDATE, nullptr, nullptr);
    if (e == E_OK && !beyond)
      e = snapFile->readBlock(b, snap, LLREAD_INODE_VALIDATE, nullptr, nullptr);
    if (e == E_OK)
      e = restoreInodes(b, act, snap);
    delete act;
    delete snap;
    return e;
  }

 private:
  Errno restoreInodes(int b, Buffer* act, Buffer* snap)
  {
    const StripeGroupDesc& d = sgP->sgDesc;
    int per = activeFile->recordsPerBlock, recSize = d.inodeSize;
    Errno first = E_OK;
    for (int k = 0; k < per; k++) {
      int i = b * per + k;
      const uint8_t* A = reinterpret_cast<uint8_t*>(act->getDataAddr()) + (long)k * recSize;
      const uint8_t* S =
          snap != nullptr ? reinterpret_cast<uint8_t*>(snap->getDataAddr()) + (long)k * recSize
                          : nullptr;
      int s = S != nullptr ? statusOf(S) : FreeStatus;
      // The file system's own reserved files (but the root directory and
      // the attribute file) stay as they are: they are never restored.
      if (restoreMayUseInode(sgP, i, FreeStatus) != E_OK)
        continue;
      Errno e = E_OK;
      if (s == UserFileStatus ||
          (s != FreeStatus && (isSnapQuotaFile(d, i, snapId) || isSnapXAttrFile(d, i, snapId))))
        e = KVLRestoreSnapshotFile(sgP, FileUID{i, GenNum(GenNum::any), snapId});
      else if (statusOf(A) == UserFileStatus)
        e = freeInode(sgP, i);
      if (e == E_OK)
        continue;
      cprintf(sock, MsgSet, 32, "Error restoring inode %d, err %d\n", i, e);
      if (!continueOnError)
        return e;
      if (first == E_OK)
        first = e;
    }
    return first;
  }

  int sock, snapId;
  LLOpenFile* snapFile;
  LLOpenFile* activeFile;
  unsigned continueOnError;
};

// The snapshot's quota and extended-attribute files become the active
// file system's again.
Errno restoreSpecialFiles(StripeGroup* sg, int snapId)
{
  int xattr = -1, uq = -1, gq = -1;
  Errno e = sg->getSnapInodesViaId(snapId, &xattr, &uq, &gq);
  if (e != E_OK)
    return e;
  sg->sgMutex.acquire();
  StripeGroupDesc& d = sg->sgDesc;
  if (d.userQFInode != uq || d.groupQFInode != gq || d.xAttrFileInode != xattr) {
    d.userQFInode = uq;
    d.groupQFInode = gq;
    d.xAttrFileInode = xattr;
    e = sgWriteSGDescAndBcast(sg, 0);
  }
  sg->sgMutex.release();
  return e;
}

// The file system now comes from the snapshot: snapshots taken from here on
// take its identity as their base (written with the item's next change).
void recordRestoreBase(StripeGroup* sg, int64_t baseId, const DiskUID& uid, int64_t time)
{
  sg->sgMutex.acquire();
  StripeGroupDesc& d = sg->sgDesc;
  d.resIdFlags = (d.resIdFlags | StripeGroupDesc::ResIdClean) & ~StripeGroupDesc::ResIdStarted;
  putBE64(d.resIdSnapId, (uint64_t)baseId);
  d.resIdStripeId = uid;
  putBE64(d.resIdTime, (uint64_t)time);
  sg->sgMutex.release();
}

// The warnings when the snapshot's quota files differ from the active ones.
struct QuotaChange {
  int consoleNum, cmdNum, runNum;
  const char *consoleText, *cmdText, *runText;
};
constexpr QuotaChange QuotaEnable{26, 24, 25,
                                  "Restoring snapshot %s in file system %s requires%s quotas to be enabled.\n",
                                  "Restoring snapshot %s requires%s quotas to be enabled.\n",
                                  "You must run: qxchfs %s -Q yes\n"};
constexpr QuotaChange QuotaDisable{29, 27, 28,
                                   "Restoring snapshot %s in file system %s requires%s quotas to be disabled.\n",
                                   "Restoring snapshot %s requires%s quotas to be disabled.\n",
                                   "You must run: qxchfs %s -Q no\n"};

void quotaWarning(int sock, StripeGroup* sg, const char* name, bool u, bool g, const QuotaChange& c)
{
  if (!u && !g)
    return;
  const char* word = u && g ? CatGets(MsgSet, 49, " user;group")
                     : u    ? CatGets(MsgSet, 50, " user      ")
                            : CatGets(MsgSet, 51, " group     ");
  consprintf(stdout, CatGets(MsgSet, c.consoleNum, c.consoleText), name, sg->nameP, word);
  cprintf(sock, MsgSet, c.cmdNum, c.cmdText, name, word);
  cprintf(sock, MsgSet, c.runNum, c.runText, sg->nameP);
}

void quotaWarnings(int sock, StripeGroup* sg, const char* name, int snapUq, int snapGq)
{
  const StripeGroupDesc& d = sg->sgDesc;
  quotaWarning(sock, sg, name, snapUq != -1 && d.userQFInode == -1,
               snapGq != -1 && d.groupQFInode == -1, QuotaEnable);
  quotaWarning(sock, sg, name, snapUq == -1 && d.userQFInode != -1,
               snapGq == -1 && d.groupQFInode != -1, QuotaDisable);
}

Errno checkArgs(int sock, StripeGroup* sg, int argc, char** argv, unsigned* continueP)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usage(sock, argv[0]);
    return E_NODEV;
  }
  if (argc <= 2 || argc > 4) {
    printCLEM(sock, argc <= 2 ? CLEM_TOO_FEW_ARGS : CLEM_TOO_MANY_ARGS);
    usage(sock, argv[0]);
    return argc <= 2 ? E_USAGE : E_INVAL;
  }
  if (argc == 4 && std::strcmp(argv[3], "-c") != 0) {
    printCLEM(sock, CLEM_BAD_PARAMETER, argv[3]);
    usage(sock, argv[0]);
    return E_USAGE;
  }
  *continueP = argc == 4;
  if (!sg->isSGMgr()) {
    printErrnoMsg(sock, E_NOT_MANAGER, sg);
    return E_NOT_MANAGER;
  }
  return E_OK;
}

// No node may mount the file system while it is restored.
Errno mountedNowhere(int sock, StripeGroup* sg)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->mountListMutex.acquire();
  int inUse = m->mounts.getNByFlag(MountedFlags), all = m->mounts.count;
  m->mountListMutex.release();
  if (inUse == 0)
    return E_OK;
  eprintf(sock, MsgSet, 21,
          "Cannot restore snapshot. \"%s\" is mounted on %d node(s) and in use on %d node(s).\n",
          sg->nameP, inUse, all);
  return E_MOUNTED;
}

// Steps 5 to 10 of the command, with the exec mark set by the caller.
Errno restoreChecked(int sock, StripeGroup* sg, int id, SGSnapStatus st, const char* name,
                     unsigned continueOnError)
{
  if (st != SnapValid && st != SnapRestoring) {
    cprintf(sock, MsgSet, 23, "Cannot restore snapshot %s which is %s, err = %d\n", name,
            snapStatusName(st), E_INVAL);
    return E_INVAL;
  }
  int resSnapId = -1;
  Errno e = checkForConflict(sock, sg, id, SNAP_CHECK_RESTORE, &resSnapId);
  if (e != E_OK)
    return e;
  int xattr = -1, uq = -1, gq = -1;
  if ((e = sg->getSnapInodesViaId(id, &xattr, &uq, &gq)) != E_OK)
    return e;
  quotaWarnings(sock, sg, name, uq, gq);
  LLOpenFile* snapFile = sg->getSnapshotFileP(id);
  LLOpenFile* active = sg->getSnapshotFileP(SNAPID_ROOT);
  if (snapFile == nullptr || active == nullptr)
    return E_SNAPFILE_UNAVAIL;
  if (snapFile->dataBytesPerFileBlock != active->dataBytesPerFileBlock ||
      snapFile->recordsPerBlock != active->recordsPerBlock)
    return E_MISMATCH;
  if (!(st == SnapRestoring && resSnapId == -1) &&
      (e = sg->setSnapItem(id, SnapRestoring, RepDiskAddr(), nullptr, resSnapId)) != E_OK)
    return e;
  return restoreSnapshot(sock, sg, id, name, continueOnError);
}

}  // namespace

Errno restoreSnapshot(int sock, StripeGroup* sg, int snapId, const char* name,
                      unsigned continueOnError)
{
  ASSERT(sg->getSnapStatus(snapId) == SnapRestoring);
  (void)name;
  LLOpenFile* snapFile = sg->getSnapshotFileP(snapId);
  LLOpenFile* active = sg->getSnapshotFileP(SNAPID_ROOT);
  if (snapFile == nullptr || active == nullptr)
    return E_SNAPFILE_UNAVAIL;
  int64_t baseId = 0, baseTime = 0;
  DiskUID baseUid{};
  if (Errno e = getSnapBaseId(sg->sgDesc, snapId, &baseId, &baseUid, &baseTime); e != E_OK)
    return e;
  if (snapFile->inode().fileSize() > active->inode().fileSize())
    return E_MISMATCH;
  cprintf(sock, MsgSet, 30, "Restoring snapshot files...\n");
  resSnapshotWork work(sock, sg, snapId, snapFile, active, continueOnError);
  work.init(0, (int)(active->inode().fileSize() / active->dataBytesPerFileBlock), 0);
  Errno remembered = work.doit(WorkThreads);
  if (remembered != E_OK) {
    printErrnoMsg(sock, remembered, sg);
    if (!continueOnError)
      return remembered;
  }
  if (afterRestoreStarted.fires())
    return E_INTR;
  if (stopAfterRestoreStarted.fires())
    stopAfterRestoreStarted.abort(__FILE__, __LINE__);
  Errno e = restoreSpecialFiles(sg, snapId);
  if (e == E_OK)
    recordRestoreBase(sg, baseId, baseUid, baseTime);
  if (e == E_OK && beforeRestoreEnded.fires())
    return E_INTR;
  if (e == E_OK && stopBeforeRestoreEnded.fires())
    stopBeforeRestoreEnded.abort(__FILE__, __LINE__);
  if (e == E_OK)
    e = sg->setSnapItem(snapId, SnapValid, RepDiskAddr(), nullptr, -1);
  return e != E_OK ? e : remembered;
}

Errno runVRResSnapshot(int sock, StripeGroup* sg, int argc, char** argv)
{
  unsigned continueOnError = 0;
  Errno e = checkArgs(sock, sg, argc, argv, &continueOnError);
  if (e != E_OK)
    return e;
  const char* name = argv[2];
  bool permitted = (e = sg->getPermissionToRun(sock, RRRestoreFS)) == E_OK;
  if (e == E_OK)
    e = mountedNowhere(sock, sg);
  // A file system mounted nowhere has its descriptor read by the open.
  if (e == E_OK && (e = KVLOpenFS(sg, OpenForRestoreFS, 0, sock)) == E_OK &&
      sg->sgDesc.curFmtVersion < MinSnapFormat)
    e = E_FORMAT;
  if (e != E_OK && e != E_MOUNTED && permitted)
    printErrnoMsg(sock, e, sg);
  int id = -1;
  SGSnapStatus st = SnapInvalid;
  RepDiskAddr addr;
  if (e == E_OK && (e = sg->getSnapItemViaName(name, &id, &st, &addr)) != E_OK) {
    eprintf(sock, MsgSet, 22, "File system %s does not contain a snapshot %s, err = %d\n",
            sg->nameP, name, e);
    id = -1;
  }
  if (e == E_OK) {
    sg->setSnapExec(id, 1);
    e = restoreChecked(sock, sg, id, st, name, continueOnError);
    if (e == E_SNAPFILE_UNAVAIL || e == E_MISMATCH)
      printErrnoMsg(sock, e, sg);
  }
  cprintf(sock, MsgSet, 20, "Restore snapshot %s complete, err = %d\n", name, e);
  if (id != -1)
    sg->setSnapExec(id, 0);
  if (permitted)
    sg->relPermissionToRun(sock, RRRestoreFS);
  return e;
}
