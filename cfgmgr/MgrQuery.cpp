// Manager queries: the configuration manager's side (find or appoint a
// file system's manager, resignations, completed takeovers, new unique
// ids, the list of names) and the client side on every node, which finds
// the current configuration manager and follows it when it changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/MsgCatalog.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"

// Keeps the record of which node manages each file system and lets any node ask for it or change
// it. The methods on the configuration manager acquire the SGInfo record, compare or change sgMgr,
// and release the record on every path. The by-name functions pick the configuration manager with
// nextCCMgr; most call the method directly when that is this node and otherwise send a request
// through askCCMgr. Only querySGMgrByName repeats its request when the configuration manager
// changes, and resignSGMgrByName falls back on it.
Errno ClusterConfiguration::query_sgmgr(const char* name, unsigned appointFlag, int32_t* out)
{
  *out = -1;
  SGInfo* s;
  Errno e = acquireSGInfo(name, nullptr, 1, &s, 0);
  if (e)
    return e;
  // An appointed manager is returned as it stands; only these two states lead to a new choice.
  if (s->sgMgr == NONE_APPOINTED || s->sgMgr == MGR_FAILED) {
    // After MGR_FAILED the earlier failureTime is kept, because resign_sgmgr measures
    // takeoverTimeout from it.
    if (s->sgMgr == NONE_APPOINTED)
      s->failureTime = HiResTime::now();
    e = s->choose_new_mgr(appointFlag, s->sgMgr, 0, s, nullptr);
  }
  // Read while access to the record is still held; after an error *out stays -1.
  if (e == E_OK)
    *out = s->sgMgr;
  releaseSGInfo(s);
  return e;
}

static void resignedLine(FILE* f, int fd, const char* node, const char* name, Errno reason)
{
  const char* fmt = CatGets(1, 219, "Node %s resigned as manager for %s.\n");
  if (f) {
    fprintf(f, fmt, node, name);
    // Reasons from 200 up are not given to strerror: 225 prints the text of EIO, while 28 prints
    // its own.
    if (reason)
      fprintf(f, "%s\n", strerror(reason < 200 ? reason : EIO));
  }
  ccCmdPrint(fd, 1, 219, "Node %s resigned as manager for %s.\n", node, name);
}

// Takes the role from the node, then either appoints a successor or announces that there is none.
// *out receives what sgMgr holds afterwards, so it can be a negative code.
Errno ClusterConfiguration::resign_sgmgr(const char* name, int32_t from, unsigned chooseNew,
                                         int32_t* out, Errno reason)
{
  *out = -1;
  SGInfo* s;
  Errno e = acquireSGInfo(name, nullptr, 0, &s, 0);
  if (e)
    return e;
  // Only the recorded manager can resign. A repeated resignation finds NONE_APPOINTED or a
  // successor here and changes nothing.
  if (s->sgMgr != from) {
    releaseSGInfo(s);
    return E_INVAL;
  }
  s->sgMgr = NONE_APPOINTED;
  nodeMutex.acquire();
  if (NodeInfo* ni = info(from))
    if (ni->managedSGs > 0)
      ni->managedSGs--;
  nodeMutex.release();
  char t[64];
  getNodeString(from, t);
  resignedLine(stderr, -1, t, s->name, reason);
  // A change command is waiting in migrateFromManager for this resignation; its output also gets
  // the line, and the state moves on to the appointment.
  if (s->migrateState == SGInfo::mrsWaitResign) {
    resignedLine(nullptr, s->cmdFd, t, s->name, 0);
    s->migrateState = SGInfo::mrsAppointment;
  }
  HiResTime now = HiResTime::now();
  Errno result = E_OK;
  // A completed recovery starts a new time window; otherwise the old one runs on, so takeovers
  // that keep failing come to an end. With a takeoverTimeout of 300 and a failure at 1000, a
  // resignation at 1200 may still appoint a successor, but one at 1301 gives E_NO_MGR.
  if (s->recoveryDone)
    s->failureTime = now;
  else if (s->failureTime != realNever && s->failureTime + HiResTime((unsigned)takeoverTimeout, 0) < now)
    result = E_NO_MGR;
  // These reasons rule out a successor even within the time window.
  if (reason == 225 || reason == E_VALIDATE || reason == 228)
    result = E_NO_MGR;
  if (result == E_OK && chooseNew)
    result = s->choose_new_mgr(0, from, reason, s, nullptr);
  else if (s->migrationPending()) {
    ccCmdPrint(s->cmdFd, 1, 222, "Failed to appoint new manager for %s.\n", s->name);
    ccCmdErrno(s->cmdFd, result ? result : E_NO_MGR);
    // The waiting command sleeps on accessCond with cfgMutex and tests migrateState, so the state
    // and the wakeup belong under that mutex. Without them it would go on waiting for an
    // appointment that is not coming.
    cfgMutex.acquire();
    s->migrateResult = result ? result : E_NO_MGR;
    s->migrateState = SGInfo::mrsComplete;
    s->accessCond.broadcast();
    cfgMutex.release();
  }
  // Also reached when choose_new_mgr failed: the nodes are told, and sgMgr is reset whatever the
  // failed choice left in it.
  if (!chooseNew || result) {
    broadcastNoMgr(chooseNew, from, reason, s->name);
    s->sgMgr = NONE_APPOINTED;
  }
  *out = s->sgMgr;
  if (reason == E_FS_DELETED) {
    // The mark in migrateResult is for those who still hold the record. This call holds it too, so
    // releaseSGInfo must come last.
    cfgMutex.acquire();
    s->migrateResult = E_FS_DELETED;
    delSGInfo(s);
    s->sgiHold--;   // the list's reference; the record goes with its last holder
    cfgMutex.release();
  }
  releaseSGInfo(s);
  return result;
}

Errno ClusterConfiguration::recovered_sgmgr(const char* name, int32_t from, dmDisp* out)
{
  SGInfo* s;
  Errno e = acquireSGInfo(name, nullptr, 0, &s, 0);
  if (e)
    return e;
  // A report from a node that has since been replaced must not mark its successor's takeover as
  // complete.
  if (s->sgMgr != from) {
    releaseSGInfo(s);
    return E_INVAL;
  }
  // Makes the next resignation start a new failure time in resign_sgmgr.
  s->recoveryDone = 1;
  if (s->dispositions && out)
    *out = *s->dispositions;
  char t[64];
  printf(CatGets(1, 233, "Node %s completed take over for %s.\n"), getNodeString(from, t),
         s->name);
  fflush(stdout);
  releaseSGInfo(s);
  return E_OK;
}

Errno ClusterConfiguration::update_sgid(const char* name, int32_t from, DiskUID id)
{
  SGInfo* s;
  Errno e = acquireSGInfo(name, nullptr, 0, &s, 0);
  if (e)
    return e;
  if (s->sgMgr != from)
    e = E_INVAL;
  else
    s->uid = id;
  releaseSGInfo(s);
  return e;
}

// The caller provides arrays with room for every record, as no bound is passed, and must free the
// copied names. managers may be null; its entries can be the negative codes for no manager.
int ClusterConfiguration::get_all_sg_names(int* n, char** names, int32_t* managers)
{
  cfgMutex.acquire();
  *n = 0;
  for (SGInfo* s = sgiListP; s; s = s->next) {
    names[*n] = strdup(s->name);
    if (managers)
      managers[*n] = s->sgMgr;
    (*n)++;
  }
  cfgMutex.release();
  return *n;
}

// The configuration manager to ask after `asked` (-3: none asked yet):
// waits while the one asked last is still named; -1 when there is none.
static int32_t nextCCMgr(int32_t asked)
{
  ClusterConfiguration* cc = theClusterCfg;
  cc->nodeMutex.acquire();
  // With 4 asked last and still named, this sleeps; it returns 6 once 6 is named, or -1 once there
  // is none.
  while (cc->ccMgr == asked && cc->ccMgr != -1)
    cc->nodeCond.wait(cc->nodeMutex, "waiting for new cc mgr");
  int32_t m = cc->ccMgr;
  cc->nodeMutex.release();
  return m;
}

// Tells whether an answer from m still counts; m can be replaced as soon as the mutex is released.
static bool stillCCMgr(int32_t m)
{
  ClusterConfiguration* cc = theClusterCfg;
  cc->nodeMutex.acquire();
  bool same = cc->ccMgr == m;
  cc->nodeMutex.release();
  return same;
}

// Sends one request to the configuration manager m; the reply's error
// (233 when m failed) and the 4-byte node answer when asked for.
static Errno askCCMgr(int32_t m, int type, const CCWriter& w, int32_t* node)
{
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, type, 1, &m, &r, w.len(), w.data(), -1);
  Errno e = ccReplyErr(r);
  // The number is in the sender's byte order, taken as little-endian when nodeCharP is null.
  // Decoding must precede the freeing of the reply.
  if (e == E_OK && node)
    e = decodeInt32(r.reply_data, r.reply_len, r.nodeCharP && r.nodeCharP->bigEndian, node);
  vrcFreeReplyData(1, &r);
  return e;
}

Errno querySGMgrByName(const char* name, unsigned appointFlag, int32_t* mgr)
{
  if (theClusterCfg == nullptr)
    return E_NO_MGR;
  int32_t asked = -3;
  for (;;) {
    int32_t m = nextCCMgr(asked);
    if (m == -1)
      return E_NO_MGR;
    Errno e;
    if (m == myNodeAddr)
      e = theClusterCfg->query_sgmgr(name, appointFlag, mgr);
    else {
      CCWriter w;
      w.u32(appointFlag != 0);
      w.name(name);
      e = askCCMgr(m, ccMsgQuerySGMgr, w, mgr);
    }
    asked = m;
    // Does not spin: nextCCMgr blocks until the manager just asked is no longer the one named.
    if (e == E_NODE_FAILED || e == E_NOT_CC_MGR)
      continue;
    if (e)
      return e;
    // An answer from a manager replaced in the meantime is dropped, and the loop asks again.
    if (stillCCMgr(m))
      return E_OK;
  }
}

Errno resignSGMgrByName(const char* name, Errno reason, unsigned chooseNew, int32_t* mgr)
{
  *mgr = -1;
  if (theClusterCfg == nullptr)
    return E_NO_MGR;
  int32_t m = nextCCMgr(-3);
  if (m == -1)
    return E_NO_MGR;
  Errno e;
  if (m == myNodeAddr)
    e = theClusterCfg->resign_sgmgr(name, myNodeAddr, chooseNew, mgr, reason);
  else {
    CCWriter w;
    w.u32(chooseNew != 0);
    w.u32((uint32_t)reason);
    w.name(name);
    e = askCCMgr(m, ccMsgResignSGMgr, w, mgr);
  }
  // The successor may not know of a resignation that the old manager accepted, so this success is
  // handled like a refusal.
  if (e == E_OK && chooseNew && !stillCCMgr(m))
    e = E_NOT_CC_MGR;
  // The resignation is not sent again. If a successor is wanted, a query finds or appoints one; if
  // not, these errors count as success.
  if (e == E_NODE_FAILED || e == E_NOT_CC_MGR || e == E_NOENT || e == E_INVAL) {
    *mgr = -1;
    return chooseNew ? querySGMgrByName(name, 0, mgr) : E_OK;
  }
  return e;
}

Errno updateSgIdByName(const char* name, DiskUID id)
{
  if (theClusterCfg == nullptr)
    return 125;
  int32_t m = nextCCMgr(-3);
  if (m == -1)
    return 125;
  // The local path has the same rule as the remote one: update_sgid accepts the id only from the
  // file system's manager.
  if (m == myNodeAddr)
    return theClusterCfg->update_sgid(name, myNodeAddr, id);
  CCWriter w;
  w.uid(id);
  w.name(name);
  return askCCMgr(m, ccMsgUpdateSgId, w, nullptr);
}

// Returns E_OK even when nobody could be asked, leaving *n at 0 and *names null. The caller owns
// the array and its strings.
Errno getAllSGNames(int* n, char*** names)
{
  *n = 0;
  *names = nullptr;
  if (theClusterCfg == nullptr)
    return E_OK;
  int32_t m = nextCCMgr(-3);
  if (m == -1)
    return E_OK;
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgGetAllSGNames, 1, &m, &r, -1);
  if (ccReplyErr(r) == E_OK && r.reply_len > 0) {
    const char* t = (const char*)r.reply_data;
    // The text need not end in a null byte, so the reply length bounds the scan.
    size_t len = strnlen(t, r.reply_len);
    int count = 0;
    // Each name ends with a comma: "fs1,fs2," gives a count of 2, three zeroed slots and *n of 2,
    // so a null pointer follows the last name. Text after the last comma is ignored.
    for (size_t i = 0; i < len; i++)
      count += t[i] == ',';
    *names = (char**)calloc(count + 1, sizeof(char*));
    for (size_t i = 0, start = 0; *names && i < len; i++)
      if (t[i] == ',') {
        (*names)[(*n)++] = strndup(t + start, i - start);
        start = i + 1;
      }
  }
  vrcFreeReplyData(1, &r);
  return E_OK;
}

// One attempt whose outcome is not reported: the reply is freed unread, and callers cannot tell
// whether the message arrived.
static void tellCCMgr(int type, const CCWriter& w)
{
  if (theClusterCfg == nullptr)
    return;
  int32_t m = nextCCMgr(-3);
  if (m == -1)
    return;
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, type, 1, &m, &r, w.len(), w.data(), -1);
  vrcFreeReplyData(1, &r);
}

void findNewHomeForSG(const SgNewHomeStats* s)
{
  CCWriter w;
  s->encode(w);
  tellCCMgr(ccMsgNewHomeForSg, w);
}

void setSgStats(const SgNewHomeStats* s, const newHomeStats* n)
{
  CCWriter w;
  // Both records share one message, so the receiver must decode them in this order.
  s->encode(w);
  n->encode(w);
  tellCCMgr(ccMsgSetSgStats, w);
}

void sendSgStats(const SgNewHomeStats* s)
{
  CCWriter w;
  s->encode(w);
  tellCCMgr(ccMsgSendSgStats, w);
}

Errno recoveredSGMgrByName(const char* name)
{
  if (theClusterCfg == nullptr)
    return E_NO_MGR;
  int32_t m = nextCCMgr(-3);
  if (m == -1)
    return E_NO_MGR;
  // Null because the dispositions are not wanted here; the remote path does not return them
  // either.
  if (m == myNodeAddr)
    return theClusterCfg->recovered_sgmgr(name, myNodeAddr, nullptr);
  CCWriter w;
  w.name(name);
  return askCCMgr(m, ccMsgSGMgrRecovered, w, nullptr);
}
