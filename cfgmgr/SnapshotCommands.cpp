// vrcrsnapshot and vrdelsnapshot on the file system's manager (commands 33
// and 34): a snapshot is made while every mounting node is quiesced, and
// deleted by handing what it owns down to the next older snapshot; the
// deletion engine also removes half-made snapshots, after a failed command
// or a manager takeover.
#include <cstring>
#include <vector>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/Quiesce.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/Snapshot.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/SnapFileOps.h"
#include "fs/names/Direct.h"
#include "fs/names/DirOps.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGSnapLookup.h"
#include "stripe/StripeGroup.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MaxNameBytes = 255;
constexpr int MinSnapFormat = 700;
constexpr int WorkThreads = 8;
constexpr int InodeStatusOffset = 8;
constexpr Errno E_USAGE = 216;

TriggerPoint afterDeleteStarted("afterDeleteSnapshotStarted",
                                "Exit vrDelSnapshot after starting the delete");
TriggerPoint stopAfterDeleteStarted("stopAfterDeleteSnapshotStarted",
                                    "Stop daemon in vrDelSnapshot after starting the delete");
TriggerPoint afterCreateStarted("afterCreateSnapshotStarted",
                                "Exit vrCrSnapshot after starting the create");

void usage(int sock, int number, char* program)
{
  eprintf(sock, MsgSet, number, "Usage: %s Device Directory\n", usageProgramName(program));
}

// The argument checks both commands share; 0 when they pass.
Errno checkArgs(int sock, StripeGroup* sg, int argc, char** argv, int usageNumber)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usage(sock, usageNumber, argv[0]);
    return E_NODEV;
  }
  if (argc <= 2) {
    printCLEM(sock, CLEM_TOO_FEW_ARGS);
    usage(sock, usageNumber, argv[0]);
    return E_USAGE;
  }
  if (argc > 3) {
    printCLEM(sock, CLEM_TOO_MANY_ARGS);
    usage(sock, usageNumber, argv[0]);
    return E_INVAL;
  }
  return E_OK;
}

// A snapshot's name is a directory name of its own under the snapshot
// directory and a line of vrlssnapshot: neither empty, "." nor "..", no
// '/' and no control character, and no leading '-' that reads as an option.
bool badName(const char* name)
{
  if (name[0] == '\0' || name[0] == '-' || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0 || std::strlen(name) > (size_t)MaxNameBytes)
    return true;
  for (const char* c = name; *c != '\0'; c++)
    if (*c == '/' || (unsigned char)*c < 0x20 || *c == 0x7f)
      return true;
  return false;
}

// Errors print their text; the first one is the result.
Errno noted(int sock, StripeGroup* sg, Errno e)
{
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

// This node manages the file system, which is not panicked and new enough.
Errno checkManager(int sock, StripeGroup* sg)
{
  return snapManagerState(sock, sg, MinSnapFormat);
}

// Every node quiesced around one status change of the item; the resume
// runs whatever the change gave.
Errno changeQuiesced(int sock, StripeGroup* sg, int snapId, int flags, SGSnapStatus status)
{
  Errno e = quiesceOperationsEverywhere(sg, snapId, flags);
  if (e == E_OK && status != SnapInvalid)
    e = sg->setSnapItem(snapId, status, RepDiskAddr(), nullptr, -1);
  Errno r = resumeOperationsEverywhere(sg, snapId, 0);
  return noted(sock, sg, e != E_OK ? e : r);
}

// One block of the deleted snapshot's inode file per step: the whole block
// handed down, or each of its files pushed.  The step's result is its
// first failure, so that no failed file is hidden by a later success.
class delSnapshotWork : public MultiThreadWork {
 public:
  delSnapshotWork(StripeGroup* sg, int snapId, LLOpenFile* snapFile, int prevId,
                  LLOpenFile* prevFile)
      : MultiThreadWork(sg, -1), snapId(snapId), prevId(prevId), snapFile(snapFile),
        prevFile(prevFile)
  {
  }
  Errno doOneStep(int b) override
  {
    int per = snapFile->recordsPerBlock;
    int first = b * per;
    Errno e = KVLDeleteSnapshotBlock(first, snapFile, prevFile);
    if (e != E_FILE_MUST_BE_COPIED)
      return e;
    int size = snapFile->dataBytesPerFileBlock;
    Buffer* buf = newBuffer(size, btLLData, 0, nullptr, 0);
    if (buf == nullptr)
      return E_NOMEM;
    e = snapFile->readBlock(b, buf, LLREAD_INODE_VALIDATE, nullptr, nullptr);
    Errno firstFailure = e;
    int recSize = sgP->sgDesc.inodeSize;
    for (int i = (b == 0 ? 1 : 0); e == E_OK && i < per; i++) {
      const uint8_t* rec = reinterpret_cast<uint8_t*>(buf->getDataAddr()) + (long)i * recSize;
      if ((rec[InodeStatusOffset] & 7) == 0)
        continue;
      Errno f = KVLDeleteSnapshotFile(sgP, FileUID{first + i, GenNum(GenNum::any), snapId}, prevId);
      if (f != E_OK && firstFailure == E_OK)
        firstFailure = f;
    }
    delete buf;
    return firstFailure;
  }

 private:
  int snapId, prevId;
  LLOpenFile* snapFile;
  LLOpenFile* prevFile;
};

// The emptying phase: every block of the snapshot's inode file handed
// down.  An older snapshot that still depends on this one must get every
// block, so its missing inode file, or any failure, ends the deletion
// with the item left "BeingEmptied" to be deleted again.
Errno emptySnapshot(int sock, StripeGroup* sg, int snapId, LLOpenFile** snapFileP)
{
  cprintf(sock, MsgSet, 15, "Deleting snapshot files...\n");
  LLOpenFile* snapFile = sg->getSnapshotFileP(snapId);
  int prevId = sg->getPrevSnapshotId(snapId, nullptr);
  LLOpenFile* prevFile = prevId != -1 ? sg->getSnapshotFileP(prevId) : nullptr;
  if (prevId != -1 && (snapFile == nullptr || prevFile == nullptr))
    return noted(sock, sg, E_SNAPFILE_UNAVAIL);
  *snapFileP = snapFile;
  if (snapFile == nullptr)
    return E_OK;
  int steps = (int)(snapFile->inode().fileSize() / snapFile->dataBytesPerFileBlock);
  delSnapshotWork work(sg, snapId, snapFile, prevId, prevFile);
  work.init(0, steps, 0);
  return noted(sock, sg, work.doit(WorkThreads));
}

}  // namespace

Errno snapManagerState(int sock, StripeGroup* sg, int minFormat)
{
  Errno e = !sg->isSGMgr() ? Errno(E_NOT_MANAGER) : sg->isPanicked() ? Errno(E_PANIC) : Errno(E_OK);
  // The open prints why it failed.
  if (e == E_OK && sg->sgDesc.curFmtVersion == 0 &&
      (e = KVLOpenFS(sg, OpenForMgmnt, 0, sock)) != E_OK)
    return e;
  if (e == E_OK && sg->sgDesc.curFmtVersion < minFormat)
    e = E_FORMAT;
  if (e != E_OK)
    printErrnoMsg(sock, e, sg);
  return e;
}

Errno checkForConflict(int sock, StripeGroup* sg, int snapId, int checkOp, int* restoreSnapIdP)
{
  if (restoreSnapIdP != nullptr)
    *restoreSnapIdP = -1;
  for (int i = 0;; i++) {
    int id = -1;
    SGSnapStatus st = SnapInvalid;
    RepDiskAddr da;
    const char* name = nullptr;
    long long t = 0;
    unsigned ex = 0;
    int uq = -1, gq = -1;
    Errno e = sg->getSnapItemViaIndex(i, &id, &st, &da, &name, &t, &ex, &uq, &gq);
    if (e == E_NOENT)
      return E_OK;
    if (e != E_OK)
      return e;
    if (id == snapId)
      continue;
    const char* n = name != nullptr ? name : "";
    bool half = st == SnapBeingAdded;
    bool gone = st == SnapBeingEmptied || st == SnapBeingDeleted;
    if (checkOp == SNAP_CHECK_CREATE && half) {
      cprintf(sock, MsgSet, 35,
              "Previous snapshot %s is invalid and must be deleted before a new snapshot may be "
              "created.\n", n);
      return E_SNAP_INVALID;
    }
    if (checkOp == SNAP_CHECK_CREATE && st == SnapRestoring) {
      cprintf(sock, MsgSet, 36,
              "Previous snapshot %s must be restored before a new snapshot may be created.\n", n);
      return E_SNAP_RESTORING;
    }
    if (checkOp == SNAP_CHECK_DELETE && (half || gone)) {
      cprintf(sock, MsgSet, 37,
              "Previous snapshot %s is invalid and must be deleted before another snapshot may be "
              "deleted.\n", n);
      return E_SNAP_INVALID;
    }
    if (checkOp == SNAP_CHECK_RESTORE && half) {
      cprintf(sock, MsgSet, 38,
              "Previous snapshot %s is invalid and must be deleted before another snapshot may be "
              "restored.\n", n);
      return E_SNAP_INVALID;
    }
    if (checkOp == SNAP_CHECK_RESTORE && st == SnapRestoring) {
      if (*restoreSnapIdP != -1) {
        cprintf(sock, MsgSet, 39, "More than 1 snapshot is marked for restore.\n");
        return E_SNAP_RESTORING;
      }
      *restoreSnapIdP = id;
    }
  }
}

Errno mkSnapInodeFile(StripeGroup* sg, int snapId, RepDiskAddr* addrP)
{
  LLOpenFile* active = sg->getSnapshotFileP(SNAPID_ROOT);
  FileSystem* fs = sg->getFsP();
  if (active == nullptr || fs == nullptr)
    return E_SNAPFILE_UNAVAIL;
  Buffer* buf = newBuffer(active->dataBytesPerFileBlock, btLLData, 0, nullptr, 0);
  if (buf == nullptr)
    return E_NOMEM;
  // Every inode of the copied block points at its newer version (ditto):
  // the snapshot owns none of their blocks yet.
  Errno e = active->readBlock(0, buf, LLREAD_INODE_VALIDATE | LLREAD_FOR_OLDER_SNAP, nullptr,
                              nullptr);
  if (e == E_OK)
    active->clearInodeIndirectPtrs(reinterpret_cast<uint8_t*>(buf->getDataAddr()), 1);
  LLOpenFile* f = nullptr;
  if (e == E_OK) {
    f = new LLOpenFile(sg, nullptr, &e);
    if (f == nullptr)
      e = E_NOMEM;
  }
  Inode ai = active->inode();
  if (e == E_OK)
    e = f->create(INODENUM_INODE_FILE, snapId, fs->blockAllocMapP, active->subblocksPerFileBlock,
                  ai.currentMetadataReplicas(), ai.maxMetadataReplicas(), ai.indirectionLevel(),
                  -1);
  if (e == E_OK)
    e = f->append(buf, addrP);
  if (e == E_OK) {
    f->inode().setFileSize(ai.fileSize());
    e = f->sync();
  }
  delete f;
  delete buf;
  return e;
}

Errno delSnapshot(int sock, StripeGroup* sg, int snapId, SGSnapStatus status, const char* name,
                  const RepDiskAddr& inodeFileAddr, unsigned full)
{
  LLOpenFile* snapFile = nullptr;
  Errno e = E_OK;
  if (status == SnapValid || status == SnapBeingEmptied) {
    sg->sgMutex.acquire();
    int latest = getSnapDirLatestId(sg->sgDesc, snapLookupState(sg), nullptr);
    sg->sgMutex.release();
    int flags = QUIESCE_INVALIDATE_SNAP | (latest == snapId ? QUIESCE_SNAP_LATEST : 0);
    e = changeQuiesced(sock, sg, snapId, flags, status == SnapValid ? SnapBeingEmptied : SnapInvalid);
    if (e != E_OK || (!full && status == SnapBeingEmptied))
      return e;
    if ((e = emptySnapshot(sock, sg, snapId, &snapFile)) != E_OK)
      return e;
    if (afterDeleteStarted.fires())
      return E_INTR;
    if (stopAfterDeleteStarted.fires())
      stopAfterDeleteStarted.abort(__FILE__, __LINE__);
  }
  if (status == SnapValid || status == SnapBeingEmptied || status == SnapBeingDeleted) {
    if ((e = changeQuiesced(sock, sg, snapId, QUIESCE_INVALIDATE_SNAP, SnapBeingDeleted)) != E_OK)
      return e;
    (void)kxQuiesceOperations(long(sg));
    KVLDiscardSnapshotFiles(sg, snapId);
    (void)kxResumeOperations(long(sg));
  } else {
    ASSERT_TEXT(status == SnapBeingAdded, "unexpected snapshot status in delSnapshot");
  }
  if (inodeFileAddr.isOK() && (e = noted(sock, sg, sg->deleteSnapshotFile(snapId))) != E_OK)
    return e;
  e = sg->delSnapItem(snapId);
  if (e != E_OK)
    cprintf(sock, MsgSet, 13, "Unable to delete snapshot %s from file system %s, rc=%d\n", name,
            sg->nameP, e);
  return e;
}

Errno runVRCrSnapshot(int sock, StripeGroup* sg, int argc, char** argv)
{
  Errno e = checkArgs(sock, sg, argc, argv, 2);
  if (e != E_OK)
    return e;
  const char* name = argv[2];
  if (badName(name)) {
    eprintf(sock, 0, 0,
            "Invalid snapshot name: it must not be empty, \".\" or \"..\", hold a '/' or a "
            "control character, or begin with '-'.\n");
    return noted(sock, sg, E_INVAL);
  }
  if ((e = checkManager(sock, sg)) != E_OK)
    return e;
  if ((e = sg->getPermissionToRun(sock, RRSnapshot)) != E_OK) {
    cprintf(sock, MsgSet, 5, "Unable to get permission to create snapshot, rc=%d\n", e);
    return e;
  }
  int id = -1;
  bool quiesced = false, made = false;
  RepDiskAddr addr;
  char dirName[MaxNameBytes + 1] = "";
  const StripeGroupDesc& d = sg->sgDesc;
  if (sg->dmapiEnabled) {
    cprintf(sock, MsgSet, 152, "Cannot create a snapshot in a DM enabled file system, rc=%d\n", E_NOSYS);
    e = E_NOSYS;
  } else if (d.nSGSnapItems >= d.maxSGSnapItems) {
    cprintf(sock, MsgSet, 153,
            "Cannot create a new snapshot until an existing one is deleted.\nFile system \"%s\" has "
            "a limit of %d online snapshots.\n", sg->nameP, d.maxSGSnapItems);
    e = E_RANGE;
  } else if ((e = checkForConflict(sock, sg, -1, SNAP_CHECK_CREATE, nullptr)) != E_OK) {
  } else if ((e = noted(sock, sg, KVLOpenFS(sg, OpenForMgmnt, 0, sock))) == E_OK) {
    ASSERT(sg->getFsP() != nullptr);
    // A snapshot directory name not yet claimed must not name a file of
    // the root directory.
    if (d.snaplinkNameP != nullptr && !d.snaplinkEnabled) {
      FileUID found;
      Errno l = lookupFile(FileUID{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0}, d.snaplinkNameP,
                           sg, &found);
      if (l == E_OK) {
        std::snprintf(dirName, sizeof dirName, "%s", d.snaplinkNameP);
        e = E_EXIST;
      } else if (l != E_NOENT) {
        e = noted(sock, sg, l);
      }
    }
    if (e == E_OK && (e = sg->addSnapItem(name, &id)) != E_OK && e != E_EXIST)
      printErrnoMsg(sock, e, sg);
    if (e == E_OK) {
      sg->setSnapExec(id, 1);
      cprintf(sock, MsgSet, 3, "Writing dirty data to disk\n");
      if ((e = syncFsEverywhere(sg, 1)) != E_OK)
        cprintf(sock, MsgSet, 4, "Unable to sync all nodes, rc=%d\n", e);
    }
    if (e == E_OK) {
      cprintf(sock, MsgSet, 6, "Quiescing all file system operations\n");
      char latest[MaxNameBytes + 1];
      sg->getSnapDirLatestName(latest);
      quiesced = true;
      if ((e = quiesceOperationsEverywhere(sg, id, latest[0] ? QUIESCE_SNAP_LATEST : 0)) != E_OK)
        cprintf(sock, MsgSet, 7, "Unable to quiesce all nodes, rc=%d\n", e);
    }
    if (e == E_OK) {
      cprintf(sock, MsgSet, 8, "Writing dirty data to disk again\n");
      if ((e = syncFsEverywhere(sg, 0)) != E_OK)
        cprintf(sock, MsgSet, 4, "Unable to sync all nodes, rc=%d\n", e);
    }
    if (e == E_OK)
      e = noted(sock, sg, mkSnapInodeFile(sg, id, &addr));
    if (e == E_OK)
      e = noted(sock, sg, sg->setSnapItem(id, SnapBeingAdded, addr, nullptr, -1));
    if (e == E_OK && sg->getSnapshotFileP(id) == nullptr)
      e = noted(sock, sg, E_SNAPFILE_UNAVAIL);
    if (e == E_OK && afterCreateStarted.fires()) {
      made = true;   // left "BeingAdded" on purpose
    } else if (e == E_OK) {
      cprintf(sock, MsgSet, 9, "Creating snapshot.\n");
      e = noted(sock, sg, sg->setSnapItem(id, SnapValid, RepDiskAddr(), nullptr, -1));
      made = e == E_OK;
      if (made)
        cprintf(sock, MsgSet, 10, "Resuming operations.\n");
    }
  }
  if (quiesced) {
    Errno r = resumeOperationsEverywhere(sg, id, 0);
    if (r != E_OK) {
      cprintf(sock, MsgSet, 11, "Unable to resume all nodes, rc=%d\n", r);
      if (e == E_OK)
        e = r;
    }
  }
  if (e == E_EXIST)
    cprintf(sock, MsgSet, 12, "Snapshot directory %s already exists.\n", dirName[0] ? dirName : name);
  if (e != E_OK && id != -1 && !made && !sg->isPanicked())
    (void)delSnapshot(-1, sg, id, SnapBeingAdded, name, addr, 1);
  if (id != -1)
    sg->setSnapExec(id, 0);
  sg->relPermissionToRun(sock, RRSnapshot);
  return e;
}

Errno runVRDelSnapshot(int sock, StripeGroup* sg, int argc, char** argv)
{
  Errno e = checkArgs(sock, sg, argc, argv, 14);
  if (e != E_OK)
    return e;
  const char* name = argv[2];
  if ((e = checkManager(sock, sg)) != E_OK)
    return e;
  int id = -1;
  bool permitted = (e = sg->getPermissionToRun(sock, RRSnapshot)) == E_OK;
  if (e == E_OK)
    e = noted(sock, sg, KVLOpenFS(sg, OpenForMgmnt, 0, sock));
  SGSnapStatus status = SnapInvalid;
  RepDiskAddr addr;
  bool found = true;
  if (e == E_OK && (e = sg->getSnapItemViaName(name, &id, &status, &addr)) != E_OK) {
    eprintf(sock, MsgSet, 17, "File system %s does not contain a snapshot %s, err = %d\n",
            sg->nameP, name, e);
    id = -1;
    found = false;
  }
  if (e == E_OK) {
    sg->setSnapExec(id, 1);
    if (status == SnapRestoring) {
      cprintf(sock, MsgSet, 18, "Cannot delete snapshot %s which is %s, err = %d\n", name,
              "Restoring", 0);
      e = E_SNAP_RESTORING;
    } else if ((e = checkForConflict(sock, sg, id, SNAP_CHECK_DELETE, nullptr)) == E_OK) {
      e = delSnapshot(sock, sg, id, status, name, addr, 1);
    }
  }
  // No deletion of a snapshot that is not there is reported as complete.
  if (found)
    cprintf(sock, MsgSet, 16, "Delete snapshot %s complete, err = %d\n", name, e);
  if (id != -1)
    sg->setSnapExec(id, 0);
  if (permitted)
    sg->relPermissionToRun(sock, RRSnapshot);
  return e;
}

// Each item is looked at once: the walk moves on by id, so an item that a
// removal moved into the examined place is not skipped.
namespace {

// The items' ids; with pendingOnly those of the items a deletion or
// creation left unfinished.
std::vector<int> snapItemIds(StripeGroup* sg, bool pendingOnly)
{
  std::vector<int> ids;
  for (int i = 0;; i++) {
    int id = -1;
    RepDiskAddr da;
    SGSnapStatus st = SnapInvalid;
    const char* name = nullptr;
    long long t = 0;
    unsigned ex = 0;
    int uq = -1, gq = -1;
    if (sg->getSnapItemViaIndex(i, &id, &st, &da, &name, &t, &ex, &uq, &gq) != E_OK)
      break;
    if (!pendingOnly || st == SnapBeingAdded || st == SnapBeingEmptied || st == SnapBeingDeleted)
      ids.push_back(id);
  }
  return ids;
}

void completeDeleteSnapItems(int sock, StripeGroup* sg, const std::vector<int>& ids)
{
  for (int id : ids) {
    SGSnapStatus st = SnapInvalid;
    RepDiskAddr da;
    const char* nameP = nullptr;
    sg->sgMutex.acquire();
    Errno e = getSnapItemViaId(sg->sgDesc, id, &st, &da, &nameP);
    char name[MaxNameBytes + 1];
    std::snprintf(name, sizeof name, "%s", nameP != nullptr ? nameP : "");
    sg->sgMutex.release();
    // An item that a command on this node works on is that command's: a
    // create or delete that began here once the manager moved here ends
    // or removes it itself.
    if (e != E_OK || sg->getSnapExec(id) != 0)
      continue;
    if (st == SnapBeingEmptied) {
      e = delSnapshot(sock, sg, id, st, name, da, 0);
    } else if (st == SnapBeingAdded || st == SnapBeingDeleted) {
      consprintf(stdout, CatGets(MsgSet, 34, "Snapshot %s is being deleted before %s is mounted.\n"),
                 name, sg->nameP);
      e = delSnapshot(sock, sg, id, st, name, da, 1);
    }
    if (e != E_OK)
      consprintf(stdout, CatGets(MsgSet, 33, "Error deleting snapshot %s in file system %s, err %d\n"),
                 name, sg->nameP, e);
  }
}

}  // namespace

Errno KVLCompleteDeleteSnapItems(int sock, StripeGroup* sg)
{
  completeDeleteSnapItems(sock, sg, snapItemIds(sg, false));
  return E_OK;
}

// The recovery takes the items while no command can have added one yet,
// and completes them once the mounts it held back are answered: an item
// that a command made since is that command's.
Errno sgPendingSnapItems(StripeGroup* sg, std::vector<int>* idsP)
{
  *idsP = snapItemIds(sg, true);
  return E_OK;
}

Errno sgCompleteDeleteSnapItems(StripeGroup* sg, const std::vector<int>& ids)
{
  completeDeleteSnapItems(-1, sg, ids);
  return E_OK;
}
