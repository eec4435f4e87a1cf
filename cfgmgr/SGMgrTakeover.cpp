// The manager's appointment by the configuration manager, the takeover
// thread, the initialisation of the manager state from the descriptor on
// disk (failed disks, log list, takeover query of every node, descriptor
// broadcast), the answer to another node's takeover query, forgetting the
// manager, resigning, and the quiesce before a move of the manager.
#include <cstdio>
#include <vector>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Console.h"
#include "disk/Disk.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/TmFsMgrView.h"

// Makes this node the manager of a file system, rebuilds the manager's state and later gives the
// role up. sg_manage records the appointment and either starts the takeover thread or leaves the
// takeover pending; sg_mgr_init then reads the descriptor, fails unreadable disks, lists the logs
// and asks the nodes what they hold. The status goes from state_unknown to needs_recovery or
// recovery_failed, and sg_resign_mgr sets it back. clientMutex covers who the manager is and
// mgrMutex the status and the lists; where both are held, clientMutex is taken first.
constexpr uint32_t DiskFailureLogId = 0x9C6C05FA;
constexpr Errno E_MGR_INIT_PANIC = 212;

// Compares the sender with ccMgr under nodeMutex. Without a configuration, or for a failed sender,
// the answer is no.
bool sgmFromCfgMgr(const NodeIncarnation& inc)
{
  if (theClusterCfg == nullptr || inc.hasFailed())
    return false;
  theClusterCfg->nodeMutex.acquire();
  bool yes = theClusterCfg->ccMgr == inc.node;
  theClusterCfg->nodeMutex.release();
  return yes;
}

// Accepts an appointment only from the current configuration manager. Both mutexes stay held until
// the new manager, the takeover state and the wake-up are all in place, so a waiter on clientCond
// does not see half of the change.
Errno SGMgrData::sg_manage(const NodeIncarnation& from, int flags)
{
  if (isPanicked())
    return E_PANIC;
  sgP->keepObject = 1;
  clientMutex.acquire();
  if (!sgmFromCfgMgr(from)) {
    clientMutex.release();
    return E_NOT_MANAGER;
  }
  mgrChangeCount++;
  sgMgr = myNodeAddr;
  sgP->isMgr = 1;
  recoveredReported = 0;
  Errno e = acquireMgrMutex();
  if (e == E_OK && (flags & SGM_MANAGE_TAKEOVER) && mgrTakeover == noTakeover) {
    // This use lasts as long as the takeover is owed. HandleTakeover ends it for a started thread,
    // the failure branch below when no thread starts, and sg_resign_mgr for a takeover still
    // marked takeoverNeeded.
    sgP->BeginUse();
    if (flags & SGM_MANAGE_TAKEOVER_NOW) {
      mgrTakeover = takeoverInProgress;
      sgP->xferUseCount(thnSGMgrTakeover);
      if (newThread(thnSGMgrTakeover, HandleTakeover, sgP, ThPoolNonCritical) == nullptr) {
        e = E_NOMEM;
        mgrTakeover = noTakeover;
        sgP->EndUse();
        sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, E_NOMEM, 0);
      }
    } else {
      // No thread is started here, but the mark still counts: it makes sg_mgr_init query the
      // nodes, and sg_quiesce wait, until the state is initialised.
      mgrTakeover = takeoverNeeded;
    }
  }
  clientCond.broadcast(0);
  mgrMutex.release();
  clientMutex.release();
  return e;
}

void SGMgrData::HandleTakeover(void* arg)
{
  auto* sg = static_cast<StripeGroup*>(arg);
  SGMgrData::of(sg)->handleSGTakeover();
  sg->EndUse();
}

// Checks the takeover mark and the manager role again under mgrMutex, because the node may have
// resigned between the appointment and the start of this thread. Initialisation and log recovery
// run as one takeover operation.
void SGMgrData::handleSGTakeover()
{
  mgrMutex.acquire();
  if (mgrTakeover == takeoverInProgress && iAmMgr() && sgm_op_start(sgmOpTakeover, 1) == E_OK) {
    Errno e = sg_mgr_init(-1, 0);
    if (e == E_OK)
      e = sgDoLogAndTMRecovery(sgP);
    // The flag is set before the mutex is dropped for the report, so that another thread entering
    // meanwhile does not report the same recovery again. sg_manage clears it for the next
    // appointment.
    if (e == E_OK && !recoveredReported) {
      recoveredReported = 1;
      mgrMutex.release();
      (void)recoveredSGMgrByName(sgP->nameP);
      mgrMutex.acquire();
    }
    mgrCond.broadcast(0);
    sgm_op_end(sgmOpTakeover, 1);
  }
  mgrMutex.release();
}

// Common end of a failed sg_mgr_init, which returns its result directly. The panic carries
// E_MGR_INIT_PANIC with err beside it, and recovery_failed is kept: later calls of sg_mgr_init
// fail at once until sg_resign_mgr resets the status. printed tells that the error has already
// gone to fd.
Errno SGMgrData::initFailed(int fd, Errno err, bool printed)
{
  if (!printed)
    printErrnoMsg(fd, err, sgP);
  consprintf(stderr, "%s", CatGets(1, 226, "File system manager takeover failed.\n"));
  printErrnoMsg(-1, err, sgP);
  sgP->SGPanic(__FILE__, __LINE__, E_MGR_INIT_PANIC, err, 0);
  status = recovery_failed;
  recoveryErr = err;
  mgrCond.broadcast(0);
  return err;
}

// The descriptor read again (or for the first time) and the disks opened;
// the hint bits of the readers decide what is written back.  A takeover
// that no command waits for tells the daemon's log what the readers find
// (a listed disk the descriptor does not name, a disk that cannot be read):
// the node that asked to mount hears only the error.
Errno SGMgrData::readDescAtInit(int cmdFd, bool* printed)
{
  const int fd = cmdFd < 0 ? 2 : cmdFd;
  int hint = 0;
  Errno e;
  *printed = true;   // both readers print their own errors
  if (sgP->sgDesc.curFmtVersion != 0) {
    // The disk copy is read into a separate object, so the descriptor in use is changed only under
    // sgMutex, and only when the configuration versions differ.
    auto* fresh = new StripeGroupDesc();
    e = fresh->rereadSGDesc(sgP, 0, &hint, fd);
    if (e == E_OK) {
      sgP->sgMutex.acquire();
      if (fresh->configVersion != sgP->sgDesc.configVersion)
        e = sgP->sgDesc.update(*fresh, 0);
      // A node that had the descriptor only from the manager's broadcasts
      // learns here which version is on disk: the writes below build on it.
      if (e == E_OK)
        sgP->sgDesc.configVersionOnDisk = fresh->configVersionOnDisk;
      sgP->sgMutex.release();
    }
    delete fresh;
  } else {
    e = sgP->readDesc(0, &hint, fd);
  }
  // Once the reader has succeeded, printed becomes false again, so that initFailed prints an error
  // of the open or of the write-back.
  if (e == E_OK) {
    *printed = false;
    e = sgP->openSG(fd, 3);
  }
  if (e == E_OK && (hint & (1 | 2 | 4))) {
    // Bit 4 outranks bit 2, and bit 2 outranks bit 1. At configVersion 10, hint 1 writes once as
    // 10, hint 2 writes once as 11, and hint 4 or 6 writes twice, as 11 and then 12.
    int rounds = (hint & 4) ? 2 : (hint & 2) ? 1 : 0;
    sgP->sgMutex.acquire();
    if (rounds == 0)
      e = sgP->sgDesc.writeSGDesc(sgP, 0);
    for (int i = 0; i < rounds && e == E_OK; i++) {
      sgP->sgDesc.configVersion++;
      e = sgP->sgDesc.writeSGDesc(sgP, 0);
    }
    sgP->sgMutex.release();
  }
  return e;
}

void sgReportDiskFailure(StripeGroup* sg, Errno err, const char* diskName)
{
  consprintf(stderr, "Disk failure.  Volume %s. rc = %d. Physical volume %s.\n", sg->nameP, err,
             diskName);
  LOGSPECIFIC(0, DiskFailureLogId, 0, "Disk failure.  Volume %s. rc = %d. Physical volume %s.",
              sg->nameP, err, diskName);
}

// Counts the distinct failure groups with at least one disk in use that is already unavailable or
// listed in failed. With disks 0 and 1 in group 1, disk 2 in group 2 already unavailable, and
// failed = {0, 1}, the result is 2. The descriptor is read here, so failDisksAtInit calls this
// under sgMutex.
int sgFailureGroupsDown(StripeGroup* sg, int n, const int* failed)
{
  const StripeGroupDesc& d = sg->sgDesc;
  int groups[MaxSGDisks], nGroups = 0;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    SGDiskData* x = d.diskDataPP[i];
    bool down = x->availability == DiskUnavailable;
    for (int k = 0; k < n && !down; k++)
      down = failed[k] == i;
    if (!down || x->status == DiskNotInUse)
      continue;
    bool seen = false;
    for (int g = 0; g < nGroups && !seen; g++)
      seen = groups[g] == x->failureGroupId;
    if (!seen)
      groups[nGroups++] = x->failureGroupId;
  }
  return nGroups;
}

// A disk in use that cannot be read is failed with its error; too few
// failure groups left panics the file system instead.
Errno SGMgrData::failDisksAtInit(int fd, unsigned allowDiskFailure)
{
  StripeGroupDesc& d = sgP->sgDesc;
  int failed[MaxSGDisks], errors[MaxSGDisks], n = 0;
  for (int i = 0; i < d.nDiskDataItems; i++) {
    SGDiskData* x = d.diskDataPP[i];
    // Disks already marked unavailable are not reported again; sgFailureGroupsDown still counts
    // their groups.
    if (x->status == DiskNotInUse || x->availability == DiskUnavailable)
      continue;
    Disk* disk = sgP->diskP[i];
    // The error is E_NODEV without a Disk object, else the recorded open error, and E_IO when the
    // disk is closed with no error recorded.
    Errno err = disk == nullptr ? E_NODEV : disk->isOpen ? E_OK : disk->devOpenErr ? disk->devOpenErr : E_IO;
    if (err == E_OK)
      continue;
    failed[n] = i;
    errors[n++] = err;
    sgReportDiskFailure(sgP, err, x->devNameHintP);
  }
  if (n == 0)
    return E_OK;
  sgP->sgMutex.acquire();
  int nGroups = sgFailureGroupsDown(sgP, n, failed);
  int maxReplicas = d.maxAllowedReplicas;
  sgP->sgMutex.release();
  Errno e = E_OK;
  // With maxReplicas 2, one group down is accepted and two are not. A nonzero allowDiskFailure
  // overrides both this limit and panicOnDiskFail.
  if ((!panicOnDiskFail && nGroups < maxReplicas) || allowDiskFailure) {
    e = sgChangeDiskStates(sgP, fd, n, failed, DiskUnavailable);
    if (e == E_OK)
      return E_OK;
  }
  // Also reached when marking the disks failed; the panic then carries that error instead of the
  // first disk's.
  sgP->SGPanic(__FILE__, __LINE__, e != E_OK ? e : errors[0], 0, 0);
  (void)fd;
  return E_PANIC;
}

// Must be called with mgrMutex held, which is dropped for a while during the takeover query. Does
// its work only from state_unknown; after an earlier success it returns E_OK at once. Success
// means needs_recovery: the logs are still to be recovered by the caller, as handleSGTakeover
// does.
Errno SGMgrData::sg_mgr_init(int fd, unsigned allowDiskFailure)
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded());
  if (status == recovery_failed)
    return initFailed(fd, E_RECOVERY_FAILED, false);
  if (status != state_unknown)
    return E_OK;
  if (useDiskLease)
    sgP->setValidLease(diskLeaseCheckIO() == E_OK);
  fenceCheckedNodes.clear();
  // The mount list starts empty and is filled again from the nodes' replies.
  mountListMutex.acquire();
  mounts.clear();
  publishMounts();
  mountListMutex.release();
  llMigrRangeToRecover = LLMigrateRange();
  bool printed = false;
  Errno e = readDescAtInit(fd, &printed);
  if (e == E_OK)
    e = failDisksAtInit(fd, allowDiskFailure);
  if (e == E_OK)
    e = fenceCheckedNodes.add(myNodeAddr, 0, 1);
  if (e == E_OK && sgP->sgDesc.descMigratePending) {
    sgP->sgMutex.acquire();
    e = sgP->sgDesc.propagateSGDesc(sgP);
    sgP->sgMutex.release();
  }
  // The log list has to exist before the query, since update_sgm_node_state looks up the log group
  // of a replying node and asserts that it is there.
  if (e == E_OK)
    e = init_log_list();
  if (e == E_OK && mgrTakeover != noTakeover) {
    // The query waits for remote nodes and takes mgrMutex itself to apply the replies, so it must
    // not be entered with the mutex held.
    mgrMutex.release();
    e = bcast_takeover_query();
    mgrMutex.acquire();
  }
  if (e == E_OK) {
    sgP->sgMutex.acquire();
    e = sgBcastDescUpdate(sgP, -1);
    sgP->sgMutex.release();
  }
  if (e != E_OK)
    return initFailed(fd, e, printed);
  status = needs_recovery;
  mgrCond.broadcast(0);
  return E_OK;
}

// Items of the same non-negative group share one record, whose nReplicas counts them; an item with
// a negative group gets a record of its own, found later by its address. Starting from an empty
// list, groups 3, 3, -1 give two records: group 3 with two replicas and index -1, and the other
// with one replica and index 2.
Errno SGMgrData::init_log_list()
{
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems; i++) {
    const SGLogData& item = d.logDataP[i];
    SGLogInfo* rec = nullptr;
    for (SGLogInfo* p = logList; p != nullptr && rec == nullptr && item.logGroupNum >= 0; p = p->nextP)
      if (p->logGroupNum == item.logGroupNum)
        rec = p;
    if (rec == nullptr) {
      rec = new SGLogInfo;
      rec->logGroupNum = item.logGroupNum;
      rec->index = item.logGroupNum < 0 ? i : -1;
      rec->da = item.da;
      rec->nextP = logList;
      logList = rec;
      logListChangeCount++;
    }
    rec->nReplicas++;
    rec->state = SGLogInfo::logUnknown;
  }
  return E_OK;
}

// Without da the search is by group number. With da the group argument is ignored and only records
// with a negative group are compared by address.
static SGLogInfo* findLog(SGLogInfo* head, int group, const DiskAddr48* da)
{
  for (SGLogInfo* p = head; p != nullptr; p = p->nextP)
    if (da == nullptr ? p->logGroupNum == group : (p->logGroupNum < 0 && p->da == *da))
      return p;
  return nullptr;
}

// Merges one node's reply into the manager's lists; the caller holds mgrMutex. A negative logGroup
// means the node has no log assigned, and it is then not added to the mounts.
Errno SGMgrData::update_sgm_node_state(int32_t node, const TakeoverQueryReply* r)
{
  NodeIncarnation inc;
  inc.init(node);
  if (r->logGroup >= 0) {
    SGLogInfo* log = findLog(logList, r->logGroup, nullptr);
    // One log group may have only one user; a second node claiming it stops here.
    ASSERT(log != nullptr && log->user.node < 0);
    log->state = SGLogInfo::logInUse;
    log->user = inc;
    int flags = ((r->mountFlags & MyMountReadOnly) ? MountFlagReadOnly : 0) |
                ((r->mountFlags & MyMountMounted) ? MountFlagMounted : 0);
    mountListMutex.acquire();
    Errno e = mounts.add(node, flags, 1);
    publishMounts();
    mountListMutex.release();
    if (e != E_OK)
      return e;
    if (r->mevExport && !sgP->mevrolaIsExported())
      (void)sgP->setMevrolaExport(1);
  }
  DiskAddr48 spare;
  // A null or invalid address means no spare. A spare that is not in the log list is passed over,
  // while an unknown log group is asserted.
  if (spare.from96(r->spareLogDA) == E_OK && spare != DiskAddr48()) {
    ASSERT(r->logGroup >= 0);
    if (SGLogInfo* log = findLog(logList, -1, &spare)) {
      ASSERT(log->user.node < 0);
      log->state = SGLogInfo::logInUse;
      log->user = inc;
    }
  }
  if (r->panicState == 1 || r->panicState == 2) {
    Errno e = panickedNodes.add(node, r->panicState == 1 ? 1 : 0, 1);
    panickedNodesChangeCount++;
    if (e != E_OK)
      return e;
  }
  // Inode number -1 means no migration. Several nodes may report one, but it must be the same
  // range.
  if (r->llMigrRange.inodeNum != -1) {
    if (llMigrRangeToRecover.inodeNum != -1)
      ASSERT(llMigrRangeToRecover == r->llMigrRange);
    else
      llMigrRangeToRecover = r->llMigrRange;
  }
  return E_OK;
}

// Queries the configured nodes and this one, then applies the successful replies in turn until one
// fails. A failed node is skipped, so what it held stays unclaimed in the lists.
Errno SGMgrData::bcast_takeover_query()
{
  if (isPanicked())
    return E_PANIC;
  panickedNodes.clear();
  int32_t dests[MAX_NODES + 1];
  int n = 0;
  if (theClusterCfg != nullptr)
    theClusterCfg->getBcastDests(dests, &n);
  dests[n++] = myNodeAddr;
  CCWriter w;
  w.uid(sgP->uid);
  w.name(sgP->nameP);
  auto* replies = new VrcReply[n];
  vrcSendVa(SGM_SERVICE_WORD, sgmMsgSGTakeoverQuery, n, dests, replies, w.len(), w.data(), -1);
  Errno e = E_OK;
  for (int i = 0; i < n; i++)
    if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
      LOGSHUTDOWN(replies[i].err ? replies[i].err : E_IO, 0);
  mgrMutex.acquire();
  for (int i = 0; i < n && e == E_OK; i++) {
    TakeoverQueryReply r;
    if (replies[i].status != VrcReply::success)
      continue;
    // The reply is in the sender's byte order; a node without known characteristics is read as
    // little-endian.
    bool big = replies[i].nodeCharP != nullptr && replies[i].nodeCharP->bigEndian;
    if (!r.decode(replies[i].reply_data, replies[i].reply_len, big))
      e = EBADMSG;
    else
      e = update_sgm_node_state(dests[i], &r);
  }
  bool others = false;
  for (int i = 0; i < mounts.count; i++)
    others = others || mounts.entries[i].node != myNodeAddr;
  // While other nodes have the file system mounted, the manager holds one use of the object. The
  // flag keeps it to one, and sg_resign_mgr gives it back.
  if (e == E_OK && others && !didSGMgrBeginUse) {
    didSGMgrBeginUse = 1;
    sgP->BeginUse();
  }
  mgrMutex.release();
  vrcFreeReplyData(n, replies);
  delete[] replies;
  return e;
}

// Answers a new manager's query and records the requester as the manager, waking those who wait
// for one.
void SGMgrData::takeover_query(const NodeIncarnation& requester, TakeoverQueryReply* r)
{
  clientMutex.acquire();
  // During a resignation querySGMgrInProgress is set, and the recorded manager is then left alone.
  if (!requester.hasFailed() && !querySGMgrInProgress) {
    sgMgr = requester.node;
    mgrChangeCount++;
    clientCond.broadcast(0);
  }
  clientMutex.release();
  *r = TakeoverQueryReply();
  // A panicked node reports only its panic; the other fields keep their defaults, so it claims no
  // log or mount.
  if (isPanicked()) {
    r->panicState = 1;
  } else {
    r->mountFlags = myMountFlags;
    r->logGroup = myLogGroupNum;
    r->spareLogDA = myLogInodeDA;
    sgGetLLMigrateRange(sgP, &r->llMigrRange);
    r->mevExport = sgP->mevrolaIsExported() ? 1 : 0;
  }
  if (sgP->isOpen)
    sgClearSetLocks(sgP, requester);
  if (sgP->quiesceAllOps)
    (void)kxResumeOperations(long(sgP));
}

// Does nothing when the domain exists. A server of -1 is allowed only on the manager and is
// replaced by this node's address for the caller.
Errno SGMgrData::createTokenDomains(int32_t& server)
{
  if (sgP->stcP != nullptr)
    return E_OK;
  if (server == -1) {
    ASSERT(iAmMgr());
    server = myNodeAddr;
  }
  return CreateTMDomain(server, sgP, &sgP->stcP);
}

void SGMgrData::no_mgr(int fd, int32_t lastMgr, Errno err)
{
  int uses = sgP->getUseCount();
  // More than one use means the file system is in use here, so it panics, unless this node was the
  // last manager and the file system was deleted. With a single use and a deleted file system, the
  // object need not be kept.
  if (uses > 1 && !(lastMgr == myNodeAddr && err == E_FS_DELETED)) {
    if (!isPanicked())
      printRemoteErr(sgP, fd, lastMgr, err);
    sgP->SGPanic(__FILE__, __LINE__, E_NO_MGR, err, 0);
  } else if (uses == 1 && err == E_FS_DELETED) {
    sgP->keepObject = 0;
  }
  clientMutex.acquire();
  sgMgr = SGMGR_NONE;
  mgrChangeCount++;
  clientCond.broadcast(0);
  clientMutex.release();
}

void printRemoteErr(StripeGroup* sg, int fd, int32_t node, Errno err)
{
  int out = fd < 0 ? 2 : fd;
  if (sg->isMounted())
    eprintf(out, 1, 181, "File system %s unmounted because it does not have a manager.\n", sg->nameP);
  else
    eprintf(out, 1, 182, "Cannot mount file system %s because it does not have a manager.\n",
            sg->nameP);
  const char* who = NodeAddr::tostringx(NodeAddr(node));
  if (err == E_NO_MGR) {
    eprintf(out, 1, 183, " The last file system manager was node %s. It has failed.\n", who);
  } else {
    eprintf(out, 1, 184, " The last file system manager was node %s. It has failed with error:\n",
            who);
    printErrnoMsg(out, err, sg);
  }
}

void SGMgrData::handleQuorumLoss()
{
  clientMutex.acquire();
  // A node that is itself the manager keeps its role here; the others forget theirs and wake the
  // waiters.
  if (!iAmMgr()) {
    sgMgr = SGMGR_NONE;
    mgrChangeCount++;
    clientCond.broadcast(0);
  }
  clientMutex.release();
}

// Gives up the role in one of two ways. When a quiesce has reached sgmOpPriMax the manager is
// migrating: the mount list is kept, while logs and quotas are dropped and blocked operations
// drained. Otherwise the mounts are cleared. The configuration manager is told last, with no mutex
// held.
void SGMgrData::sg_resign_mgr(Errno err)
{
  bool migrating = !isPanicked() && sgP->keepObject && quiesceLevel == sgmOpPriMax;
  clientMutex.acquire();
  mgrMutex.acquire();
  sgP->sgMutex.acquire();
  ASSERT(iAmMgr());
  querySGMgrInProgress = 1;
  sgMgr = SGMGR_UNKNOWN;
  sgP->isMgr = 0;
  sgP->sgMutex.release();
  clientMutex.release();
  if (sgP->isOpen)
    sgDeallocAllocServer(sgP);
  fenceCheckedNodes.clear();
  // Counted before the list is cleared, because newMgrNeeded depends on it.
  int others = 0;
  for (int i = 0; i < mounts.count; i++)
    others += mounts.entries[i].node != myNodeAddr;
  mountListMutex.acquire();
  if (!migrating)
    mounts.clear();
  // No longer the manager: its updates stop going out.
  tmSgSetMountDests(sgP, nullptr, -1);
  mountListMutex.release();
  panickedNodes.clear();
  bool newMgrNeeded = migrating || mgrTakeover != noTakeover || others > 0 ||
                      (isPanicked() && sgP->panicReason == E_NOT_IN_NODE_TABLE);
  status = state_unknown;
  // Only a pending takeover's use is ended here; that of a running one belongs to its thread.
  if (mgrTakeover == takeoverNeeded)
    sgP->EndUse();
  mgrTakeover = noTakeover;
  if (migrating) {
    recoveryErr = 0;
    quiesceLevel = -1;
    asyncRecoveryDone = quotasRecovered = 0;
    SGLogInfo* head = logList;
    logList = nullptr;
    while (head != nullptr) {
      SGLogInfo* n = head->nextP;
      delete head;
      head = n;
    }
    logListChangeCount++;
    sgDestroyQuotaMgr(sgP);
    mgrCond.broadcast(0);
    // The broadcast wakes the blocked operations, and the resignation goes on only once the last
    // has left.
    while (nOpsBlockedTotal > 0)
      mgrCond.wait(wrSgResignMgrWaitForBlockedOps, "sg_resign_mgr wait for blocked ops");
  } else {
    mgrCond.broadcast(0);
  }
  bool dropUse = didSGMgrBeginUse;
  didSGMgrBeginUse = 0;
  mgrMutex.release();
  if (dropUse)
    sgP->EndUse();
  int32_t next = -1;
  Errno e = resignSGMgrByName(sgP->nameP, err, newMgrNeeded, &next);
  if (e != E_OK && e != E_NO_MGR)
    LOGSHUTDOWN(e, 0);
  clientMutex.acquire();
  querySGMgrInProgress = 0;
  mgrChangeCount++;
  clientCond.broadcast(0);
  clientMutex.release();
}

// Lets a takeover initialise first, then starts an operation at takeover priority and sets
// quiesceLevel to 0. A sender other than the configuration manager gets E_SENDER_FAILED, and an
// error of sgm_op_start is otherwise passed on.
Errno SGMgrData::sg_quiesce(const NodeIncarnation& from)
{
  mgrMutex.acquire();
  while (mgrTakeover != noTakeover && status == state_unknown && !isPanicked())
    mgrCond.wait(wrQuiesceWaitingForStripeGroupTakeover, "quiesce waiting for stripe group takeover");
  Errno e = E_SENDER_FAILED;
  if (sgmFromCfgMgr(from) && quiesceLevel == -1 && (e = sgm_op_start(sgmOpTakeover, 1)) == E_OK) {
    quiesceLevel = 0;
    sgm_op_end(sgmOpTakeover, 1);
  } else if (e == E_SENDER_FAILED && quiesceLevel != -1 && sgmFromCfgMgr(from)) {
    e = E_OK;   // a quiesce already under way goes on
  }
  mgrMutex.release();
  return e;
}

// dests needs room for mounts.count entries.
static void listMounts(const NodeArray& mounts, int32_t* dests, int* n, bool withSelf)
{
  *n = 0;
  for (int i = 0; i < mounts.count; i++)
    if (withSelf || mounts.entries[i].node != myNodeAddr)
      dests[(*n)++] = mounts.entries[i].node;
}

void SGMgrData::getMountDests(int32_t* dests, int* n) const { listMounts(mounts, dests, n, false); }

void SGMgrData::getAllMountDests(int32_t* dests, int* n) const { listMounts(mounts, dests, n, true); }

// Hands the token manager the mounted nodes, this one included. An empty list is passed as a null
// pointer with -1, the same call that sg_resign_mgr uses to stop the updates.
void SGMgrData::publishMounts()
{
  if (mounts.count == 0) {
    tmSgSetMountDests(sgP, nullptr, -1);
    return;
  }
  std::vector<int32_t> dests((size_t)mounts.count);
  int n = 0;
  listMounts(mounts, dests.data(), &n, true);
  tmSgSetMountDests(sgP, dests.data(), n);
}

// Leaves the default range, with inode number -1, when the file system is not open or nothing is
// migrating.
void sgGetLLMigrateRange(StripeGroup* sg, LLMigrateRange* range)
{
  *range = LLMigrateRange();
  if (!sg->isOpen)
    return;
  // The inode file of the active file system, of each snapshot, then the
  // block and inode allocation maps; at most one may be migrating.
  const StripeGroupDesc& d = sg->sgDesc;
  auto ask = [&](int64_t inode, int32_t snap) {
    int64_t from = 0, to = 0;
    if (!sgLLFileMigrateRange(sg, inode, snap, &from, &to))
      return;
    // A second migrating file would overwrite the first range.
    ASSERT(range->inodeNum == -1);
    *range = {inode, snap, from, to};
  };
  ask(0, 0);
  for (int i = 0; i < d.nSGSnapItems; i++)
    ask(0, d.snapDataP[i].snapId);
  ask(1, 0);
  ask(2, 0);
}
