// The quota check on the manager (service 12 type 19): the usage of every
// user and group counted again from the inodes into shadow entries, and the
// manager's entries and quota files corrected from them.  The check runs
// offline, over the inode file of a file system that no node mounts; its
// progress goes to the command program, which the manager calls back.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/Console.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/quota/QuotaMgr.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int DIFF_GROWTH = 20;
constexpr int PROGRESS_SECONDS = 30;
constexpr Errno E_ONLINE_CHECK_NOT_SERVED = 95;   // EOPNOTSUPP

// The differences found, for a verbose check.
struct DiffList {
  QCheckDiff* a = nullptr;
  int n = 0, cap = 0;
  bool complete = true;
  bool add(const QCheckDiff& d)
  {
    if (n == cap) {
      auto* b = static_cast<QCheckDiff*>(std::realloc(a, (size_t)(cap + DIFF_GROWTH) * sizeof *a));
      if (b == nullptr)
        return complete = false;
      a = b, cap += DIFF_GROWTH;
    }
    a[n++] = d;
    return true;
  }
};

struct CheckRun {
  QuotaMgr* mgr = nullptr;
  StripeGroup* sg = nullptr;
  int fd = -1;
  bool clientGone = false;
  int verbose = 0;
  QuotaHashTab* shadow[QUOTA_TYPES] = {};
  int count = 0;
  DiffList diffs;
  time_t lastProgress = 0;
  int lastPercent = -1;
};

void progress(CheckRun* r, int64_t done, int64_t total)
{
  if (!r->verbose || total <= 0)
    return;
  int pct = (int)(done * 100 / total);
  time_t now = time(nullptr);
  if (now - r->lastProgress < PROGRESS_SECONDS || pct <= r->lastPercent)
    return;
  char t[64];
  cprintf(r->fd, 1, 247, " %3d %% complete on %s\n", pct, consoleTime(t));
  r->lastProgress = now, r->lastPercent = pct;
}

bool clientGone(CheckRun* r)
{
  if (!r->clientGone && chk_for_client_term(r->fd) != E_OK)
    r->clientGone = true;
  return r->clientGone;
}

int64_t inodeUsage(const Inode& ino)
{
  bool dir = (ino.mode() & S_TYPEMASK) == S_TYPEDIR;
  return quotaInodeCharge(ino.nFullBlocks(), FileBlockSizes[ino.fblockSize() & 7],
                          ino.lastBlockSubblocks(),
                          dir ? ino.currentMetadataReplicas() : ino.currentDataReplicas());
}

Errno addToShadow(CheckRun* r, int type, uint32_t id, int64_t blocks)
{
  Errno e = E_OK;
  unsigned created = 0;
  QuotaEntry* s = r->shadow[type]->findInsertAndHold((int)id, &e, &created);
  if (s == nullptr)
    return e;
  r->count += created != 0;
  s->blockUsage += blocks;
  s->inodeUsage += 1;
  return E_OK;
}

// Step 4: every entry of the manager gets a shadow entry with its limits
// and grace times and no usage.
Errno copyEntries(CheckRun* r)
{
  for (int t = 0; t < QUOTA_TYPES; t++) {
    r->shadow[t] = new (std::nothrow) QuotaHashTab(QUOTA_HASH_BUCKETS);
    if (r->shadow[t] == nullptr)
      return E_NOMEM;
    QuotaHashTab* tab = r->mgr->entryTable[t];
    for (QuotaEntry* e = tab->get_first_entry(); e != nullptr; e = tab->get_next_entry(e->quotaId)) {
      auto* s = new (std::nothrow)
          QuotaEntry(e->quotaId, (int)e->positionInFile, e->blockHardLimit, e->blockSoftLimit, 0, 0,
                     e->inodeHardLimit, e->inodeSoftLimit, 0, 0, e->blockGraceTime,
                     e->inodeGraceTime, e->entryType);
      if (s == nullptr)
        return E_NOMEM;
      Errno err = r->shadow[t]->insert(s, 0, 0);
      if (err != E_OK) {
        delete s;
        return err;
      }
      r->count++;
    }
  }
  return E_OK;
}

// Phase 1: every user file's inode counted to its owner and group.
Errno countInodes(CheckRun* r)
{
  StripeGroup* sg = r->sg;
  LLOpenFile* f = InodeToOpenFile(sg, INODENUM_INODE_FILE, 0);
  if (f == nullptr)
    return E_NO_INODE_FILE;
  Buffer* b = newBuffer(sg->sgDesc.inodeSize, btInode, 0, nullptr, 0);
  if (b == nullptr)
    return E_NOMEM;
  int64_t total = sg->sgDesc.nInodes;
  Errno e = E_OK;
  for (int64_t i = 0; i < total && e == E_OK; i++) {
    progress(r, i, total);
    if (i == 0 || i == 1 || i == 2 || i == 4 || r->mgr->isQuotaFile((int)i, 0))
      continue;
    e = f->readInodeRecord((int)i, b, 0, 1, nullptr);
    if (e == E_HOLE) {
      // Not yet part of the inode file: no inode to count.
      e = E_OK;
      continue;
    }
    Inode ino(b->getDataAddr());
    if (e != E_OK || ino.status() != USERFILE)
      continue;
    int64_t usage = inodeUsage(ino);
    e = addToShadow(r, 0, ino.uid(), usage);
    if (e == E_OK)
      e = addToShadow(r, 1, ino.gid(), usage);
  }
  delete b;
  return e;
}

bool noLimits(const QuotaEntry* m)
{
  return m->blockHardLimit == 0 && m->blockSoftLimit == 0 && m->inodeHardLimit == 0 &&
         m->inodeSoftLimit == 0;
}

// The correction rules for one shadow entry; the manager's entry mutex held.
// *freed: the entry was given back (its mutex went with it).
Errno correct(CheckRun* r, int type, QuotaEntry* s, QuotaEntry* m, bool* freed)
{
  *freed = false;
  if (m->quotaId != ROOT_ID) {
    if (m->blockSoftLimit != 0 && m->blockUsage <= m->blockSoftLimit && s->blockUsage > m->blockSoftLimit)
      m->blockGraceTime = 0;
    if (m->inodeSoftLimit != 0 && m->inodeUsage <= m->inodeSoftLimit && s->inodeUsage > m->inodeSoftLimit)
      m->inodeGraceTime = 0;
    if (noLimits(m) && s->blockUsage == 0 && s->inodeUsage == 0 && s->blockInDoubt == 0 &&
        s->inodeInDoubt == 0 && m->positionInFile >= 0) {
      m->releaseMutex();
      *freed = true;
      return r->mgr->freeFilePosition(type, m);
    }
  }
  if (r->verbose && (s->blockUsage != m->blockUsage || s->inodeUsage != m->inodeUsage) &&
      !r->diffs.add(QCheckDiff{(int32_t)m->quotaId, type, s->blockUsage, m->blockUsage,
                               s->inodeUsage, m->inodeUsage}))
    return E_NOMEM;
  bool changed = m->blockUsage != s->blockUsage || m->blockInDoubt != s->blockInDoubt ||
                 m->inodeUsage != s->inodeUsage || m->inodeInDoubt != s->inodeInDoubt;
  m->blockUsage = s->blockUsage, m->blockInDoubt = s->blockInDoubt;
  m->inodeUsage = s->inodeUsage, m->inodeInDoubt = s->inodeInDoubt;
  if (!changed)
    return E_OK;
  m->flags |= QuotaModified;
  return r->mgr->WriteEntry(type, m, 1);
}

// Phase 2: the manager's entries take the counted usage.
Errno reassign(CheckRun* r)
{
  Errno remembered = E_OK;
  for (int t = 0; t < QUOTA_TYPES; t++) {
    if (!r->mgr->quotaInstalled[t])
      continue;
    QuotaHashTab* tab = r->shadow[t];
    for (QuotaEntry* s = tab->get_first_entry(); s != nullptr; s = tab->get_next_entry(s->quotaId)) {
      Errno e = E_OK;
      QuotaEntry* m = r->mgr->entryTable[t]->findInsertAndHold((int)s->quotaId, &e, nullptr);
      if (m == nullptr) {
        remembered = e;
        continue;
      }
      m->acquireMutex();
      bool freed;
      e = correct(r, t, s, m, &freed);
      if (!freed)
        m->releaseMutex();
      if (e == E_PANIC || e == E_NOMEM)
        return e;
      if (e != E_OK)
        remembered = e;
    }
  }
  return remembered;
}

}  // namespace

Errno QuotaMgr::OfflineQuotacheck(int* fd, sockaddr_in client, int pid, int verbose,
                                  unsigned* complete, int* count, QCheckDiff** diffs)
{
  CheckRun r;
  r.mgr = this;
  r.sg = sgP;
  r.verbose = verbose;
  r.lastProgress = time(nullptr);
  Errno e = socketConnect(client, pid, &r.fd);
  r.clientGone = e != E_OK;
  if (e == E_OK && verbose)
    cprintf(r.fd, 1, 248, "%s: Start quota check\n", sgP->nameP);
  if (e == E_OK)
    e = copyEntries(&r);
  if (e == E_OK && !clientGone(&r)) {
    if (verbose)
      cprintf(r.fd, 1, 249, "  Phase %d\n", 1);
    e = countInodes(&r);
  }
  if (e == E_OK && !clientGone(&r)) {
    if (verbose)
      cprintf(r.fd, 1, 249, "  Phase %d\n", 2);
    e = reassign(&r);
    if (e == E_OK)
      for (int t = 0; t < QUOTA_TYPES; t++)
        if (quotaInstalled[t] && (e = FlushQuotaFile(t)) != E_OK)
          break;
  }
  for (QuotaHashTab* t : r.shadow)
    delete t;
  *complete = r.diffs.complete;
  *count = r.diffs.n;
  *diffs = r.diffs.a;
  if (r.clientGone)
    consprintf(stdout, "Quota check for '%s' ended prematurely.\n", sgP->nameP);
  if (r.fd != -1)
    resetConnection(r.fd, pid, cmdForwarded, 0);
  return e;
}

// Type 19: {client pid, call-back address, verbose}; the reply {node
// failures, report complete, count, the differences}.
static Errno serveCheck(RpcContext* ctx, StripeGroup* sg, const uint8_t* body)
{
  int32_t pid, verbose;
  sockaddr_in client;
  std::memcpy(&pid, body, 4);
  std::memcpy(&client, body + 4, sizeof client);
  std::memcpy(&verbose, body + 20, 4);
  SGMgrData* m = SGMgrData::of(sg);
  int online = 0, permitted = 0;
  Errno e = m->beginQuotacheck(&online, &permitted);
  if (e == E_ALREADY_REGISTERED) {
    if (permitted)
      sg->relPermissionToRun(-1, online ? 14 : 13);
    return e;
  }
  unsigned complete = 1;
  int count = 0;
  QCheckDiff* diffs = nullptr;
  int fd = -1;
  // The online check (clients keeping shadow counts while the scan runs) is
  // not served yet: a mounted file system is refused.
  if (e == E_OK)
    e = online ? E_ONLINE_CHECK_NOT_SERVED
               : sg->quotaMgrP->OfflineQuotacheck(&fd, client, pid, verbose, &complete, &count, &diffs);
  m->endQuotacheck(online, permitted);
  if (e == E_OK) {
    int32_t failures = 0;
    uint32_t flag = complete;
    vrcSendReplyVa(ctx, 4, &failures, 4, &flag, 4, &count, count * (int)sizeof(QCheckDiff), diffs, -1);
  }
  std::free(diffs);
  return e;
}

Errno serveQuotaCheckMsg(RpcContext* ctx, StripeGroup* sg, int type, uint8_t* body, uint32_t)
{
  if (type == quotaMsgSGCheck)
    return serveCheck(ctx, sg, body);
  // Replacing the quota files with given ones is not served yet.
  uint32_t rc = E_ONLINE_CHECK_NOT_SERVED;
  vrcSendReplyVa(ctx, 4, &rc, -1);
  return E_OK;
}
