// The manager list and change commands on the configuration manager: the
// list of file systems with their manager nodes, and moving a file system's
// manager to a node, to the best node, or away from every node.  A move
// appoints the target when the file system has no manager; otherwise the
// current manager is asked to give the file system up and its resignation
// appoints the target.
#include "cfgmgr/MgrCommands.h"

#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/EFOptions.h"
#include "cfgmgr/SGMgr.h"
#include "classes/basic/ParseStr.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "tm/TmReclaim.h"

constexpr int NN_NONE_AVAILABLE = -3;
constexpr int NN_NONE_APPOINTED = -2;
constexpr int NN_UNKNOWN_SG = -1;

void usageVRListMgr(int fd, const char* program)
{
  eprintf(fd, 1, 209, "Usage: %s [Device[ Device...]]\n", usageProgramName(program));
}

void usageVRChangeMgr(int fd, const char* program)
{
  eprintf(fd, 1, 210, "Usage: %s Device [NodeName]\n", usageProgramName(program));
}

int mgrInfoCmp(const void* a, const void* b)
{
  const MgrInfo* x = static_cast<const MgrInfo*>(a);
  const MgrInfo* y = static_cast<const MgrInfo*>(b);
  if (x->nodeNo != y->nodeNo)
    return x->nodeNo < y->nodeNo ? -1 : 1;
  return strcmp(x->name, y->name);
}

Errno runVRListMgr(int fd, int argc, char** argv)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return E_NOT_CC_MGR;
  return cc->listMgrCmd(fd, argv[0], argc - 1, argc > 1 ? argv + 1 : nullptr);
}

// One entry for the record s of name (configuration mutex held).
static Errno describe(ClusterConfiguration* cc, SGInfo* s, const char* name, MgrInfo* m)
{
  m->name = strdup(name);
  m->node = -1;
  m->nodeNo = NN_UNKNOWN_SG;
  if (m->name == nullptr)
    return E_NOMEM;
  if (s == nullptr)
    return E_OK;
  if (s->sgMgr == NONE_APPOINTED)
    m->nodeNo = NN_NONE_APPOINTED;
  else if (s->sgMgr == MGR_FAILED)
    m->nodeNo = NN_NONE_AVAILABLE;
  else {
    m->node = s->sgMgr;
    return cc->getNodeNo(s->sgMgr, &m->nodeNo, 0);
  }
  return E_OK;
}

// The entries of the devices named, or of every record when n is 0; the
// configuration mutex is held.
static Errno collect(ClusterConfiguration* cc, int n, char** devices, MgrInfo* list, int* count)
{
  Errno rc = E_OK;
  *count = 0;
  if (n > 0) {
    for (int i = 0; i < n && rc == E_OK; i++) {
      const char* name = bypassDevPrefix(devices[i]);
      rc = describe(cc, cc->findSGInfo(name, nullptr, 0), name, &list[(*count)++]);
    }
    return rc;
  }
  for (SGInfo* s = cc->sgiListP; s && rc == E_OK; s = s->next) {
    if (s->migrateResult == E_FS_DELETED)
      continue;
    ASSERT(*count < cc->sgiCount && "nListed < nSG");
    rc = describe(cc, s, s->name, &list[(*count)++]);
  }
  return rc;
}

// Names that no record knows yet: the administration database decides
// whether the file system exists (kept as "none appointed") or not (dropped).
static int checkUnknown(MgrInfo* list, int count, int fd)
{
  int kept = 0;
  char options[EF_OPTIONS_MAX];
  for (int i = 0; i < count; i++) {
    if (list[i].nodeNo == NN_UNKNOWN_SG) {
      if (getEFOptions(list[i].name, options, fd, nullptr) != E_OK) {
        free(list[i].name);
        continue;
      }
      list[i].nodeNo = NN_NONE_APPOINTED;
    }
    list[kept++] = list[i];
  }
  return kept;
}

static void printList(ClusterConfiguration* cc, int fd, const MgrInfo* list, int count)
{
  char here[64], node[64];
  cprintf(fd, 1, 211,
          "file system      manager node       [from %s]\n"
          "---------------- ------------------\n",
          cc->getNodeString(myNodeAddr, here));
  for (int i = 0; i < count; i++) {
    const MgrInfo& m = list[i];
    ASSERT(m.nodeNo != NN_UNKNOWN_SG);
    if (m.nodeNo == NN_NONE_APPOINTED)
      cprintf(fd, 1, 213, "%-16s (none appointed)\n", m.name);
    else if (m.nodeNo == NN_NONE_AVAILABLE)
      cprintf(fd, 1, 214, "%-16s (none available)\n", m.name);
    else
      cprintf(fd, 1, 212, "%-16s %-18s\n", m.name, cc->getNodeString(m.node, node));
  }
}

Errno ClusterConfiguration::listMgrCmd(int fd, const char* program, int n, char** devices)
{
  cfgMutex.acquire();
  while (takeoverPending)
    cfgCond.wait(cfgMutex, "waiting for cc takeover");
  int room = n > 0 ? n : sgiCount;
  MgrInfo* list = static_cast<MgrInfo*>(calloc(room > 0 ? room : 1, sizeof(MgrInfo)));
  int count = 0;
  Errno rc = E_OK;
  if (!isMgr())
    rc = E_NOT_CC_MGR;
  else if (list == nullptr)
    rc = E_NOMEM;
  if (rc == E_OK)
    rc = collect(this, n, devices, list, &count);
  cfgMutex.release();
  if (rc == E_OK) {
    if (n > 0)
      count = checkUnknown(list, count, fd);
    else
      qsort(list, count, sizeof(MgrInfo), mgrInfoCmp);
    if (count == 0 && n > 0 && devices[0][0] == '-')
      usageVRListMgr(fd, program);
    if (count > 0)
      printList(this, fd, list, count);
  }
  for (int i = 0; i < count; i++)
    free(list[i].name);
  free(list);
  if (rc != E_OK)
    printErrnoMsg(fd, rc, nullptr);
  return rc;
}

Errno runVRChangeMgr(int fd, int argc, char** argv)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (argc < 2 || argv[1][0] == '\0') {
    printCLEM(fd, CLEM_NO_DEVICE);
    usageVRChangeMgr(fd, argv[0]);
    return E_INVAL;
  }
  const char* device = bypassDevPrefix(argv[1]);
  char options[EF_OPTIONS_MAX];
  Errno rc = getEFOptions(device, options, fd, nullptr);
  if (rc != E_OK) {
    if (argv[1][0] == '-')
      usageVRChangeMgr(fd, argv[0]);
    return rc;
  }
  if (argc > 3) {
    printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageVRChangeMgr(fd, argv[0]);
    return E_INVAL;
  }
  if (cc == nullptr)
    return E_NOT_CC_MGR;
  int32_t target = NONE_APPOINTED;
  if (argc == 3 && strcmp(argv[2], "-r") == 0)
    target = MIGRATE_NO_MGR;
  else if (argc == 3 && (rc = cc->parseNodeAddr(argv[2], &target, fd)) != E_OK)
    return rc;
  autoSgLoadBalance = 0;
  return cc->migrateMgrCmd(fd, device, target);
}

// Leaves the file system without manager and tells every node (reason 212).
static Errno dropManager(ClusterConfiguration* cc, SGInfo* s)
{
  if (s->sgMgr < 0)
    return E_OK;
  CCWriter w;
  encodeNoMgr(w, 0, s->sgMgr, E_NO_MGR, s->name);
  if (ccBroadcast(ccMsgNoMgr, w.data(), w.len(), nullptr) == E_NOMEM)
    return E_NOMEM;
  cc->nodeMutex.acquire();
  if (NodeInfo* ni = cc->info(s->sgMgr))
    if (ni->managedSGs > 0)
      ni->managedSGs--;
  cc->nodeMutex.release();
  s->sgMgr = NONE_APPOINTED;
  return E_OK;
}

// Asks the current manager to give the file system up and waits until its
// resignation has appointed a new manager (access to s is held on entry and
// on return).  True when the resignation has printed the outcome.
static bool migrateFromManager(ClusterConfiguration* cc, SGInfo* s)
{
  char t[64];
  int32_t mgr = s->sgMgr;
  ccCmdPrint(s->cmdFd, 1, 218, "Sending migrate request to current manager node %s.\n",
             cc->getNodeString(mgr, t));
  cc->cfgMutex.acquire();
  s->releseAccessM();
  cc->cfgMutex.release();
  CCWriter w;
  w.name(s->name);
  VrcReply r;
  vrcSendVa(SGM_SERVICE_WORD, sgmMsgQuiesce, 1, &mgr, &r, w.len(), w.data(), -1);
  Errno e = ccReplyErr(r);
  vrcFreeReplyData(1, &r);
  bool printed = true;
  cc->cfgMutex.acquire();
  if (e != E_OK && e != E_NOT_CC_MGR && e != E_PANIC && e != E_NODE_FAILED) {
    s->acquireAccessM();
    if (s->migrateState != SGInfo::mrsComplete) {
      s->migrateState = SGInfo::mrsComplete;
      s->migrateResult = e;
      printed = false;
    }
  } else {
    while (s->migrateState != SGInfo::mrsComplete && cc->isMgr())
      s->accessCond.wait(cc->cfgMutex, "waiting for SG mgr migrate");
    s->acquireAccessM();
    // The configuration manager moved on before the migration completed.
    if (s->migrateState != SGInfo::mrsComplete) {
      s->migrateResult = E_NOT_CC_MGR;
      printed = false;
    }
  }
  cc->cfgMutex.release();
  return printed;
}

// Steps for a target node or any node; *explained tells whether the outcome
// has been printed already.
static Errno migrateTo(ClusterConfiguration* cc, SGInfo* s, int fd, int32_t target, bool* explained)
{
  char t[64];
  if (target >= 0) {
    cc->nodeMutex.acquire();
    NodeInfo* ni = cc->info(target);
    bool up = ni && ni->status == NodeInfo::up;
    cc->nodeMutex.release();
    if (!up) {
      ccCmdPrint(fd, 1, 221, "Failed to appoint node %s as manager for %s.\n",
                 cc->getNodeString(target, t), s->name);
      return E_NODE_FAILED;
    }
    if (s->sgMgr == target) {
      ccCmdPrint(fd, 1, 217, "Node %s already manager for %s.\n", cc->getNodeString(target, t),
                 s->name);
      return E_OK;
    }
  }
  s->migrateResult = E_OK;
  s->cmdFd = fd;
  s->migrateTarget = target;
  *explained = true;
  if (s->sgMgr == NONE_APPOINTED || s->sgMgr == MGR_FAILED) {
    s->migrateState = SGInfo::mrsAppointment;
    (void)s->choose_new_mgr(0, s->sgMgr, E_NODE_FAILED, s, nullptr);
    ASSERT(s->migrateState == SGInfo::mrsComplete);
  } else {
    s->migrateState = SGInfo::mrsWaitResign;
    *explained = migrateFromManager(cc, s);
  }
  Errno rc = s->migrateResult;
  s->cmdFd = -1;
  s->migrateTarget = -1;
  s->migrateState = SGInfo::mrsNone;
  return rc;
}

Errno ClusterConfiguration::migrateMgrCmd(int fd, const char* name, int32_t target, int)
{
  SGInfo* s;
  Errno rc = acquireSGInfo(name, nullptr, 1, &s, 0);
  if (rc != E_OK) {
    printErrnoMsg(fd, rc, nullptr);
    return rc;
  }
  bool explained = false;
  char t[64];
  if (s->migrateState != SGInfo::mrsNone) {
    if (s->migrateTarget == NONE_APPOINTED)
      ccCmdPrint(fd, 1, 215, "Migrate already pending.\n");
    else
      ccCmdPrint(fd, 1, 216, "Migrate to node %s already pending.\n",
                 getNodeString(s->migrateTarget, t));
    rc = E_BUSY;
    explained = true;
  } else if (target == MIGRATE_NO_MGR) {
    rc = dropManager(this, s);
  } else {
    rc = migrateTo(this, s, fd, target, &explained);
  }
  releaseSGInfo(s);
  if (rc != E_OK && !explained)
    printErrnoMsg(fd, rc, nullptr);
  return rc;
}

// The console's "sgmop" moves: the manager role of a file system goes to
// the node named, or to the node that the placement finds best from this
// node's token figures.  Both run on the configuration manager's record.
Errno ccMigrateSGMgr(const char* name, int32_t node)
{
  return theClusterCfg != nullptr ? theClusterCfg->migrateMgrCmd(-1, name, node) : E_NOTREADY;
}

Errno ccMigrateSGBest(const char* name)
{
  if (theClusterCfg == nullptr)
    return E_NOTREADY;
  SGInfo* s = nullptr;
  Errno e = theClusterCfg->acquireSGInfo(name, nullptr, 0, &s, 0);
  if (e != E_OK)
    return e;
  SgNewHomeStats stats{};
  stats.uid = s->uid;
  theClusterCfg->releaseSGInfo(s);
  if ((e = setSGStats(&stats, reinterpret_cast<const uint8_t*>(&stats.uid))) != E_OK)
    return e;
  return theClusterCfg->findNewHomeFor(&stats);
}
