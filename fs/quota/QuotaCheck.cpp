// The quota check on the manager (service 12 type 19): the usage of every
// user and group counted again from the inodes into shadow entries, and the
// manager's entries and quota files corrected from them.  Offline, over the
// inode file of a file system that no node mounts; online, region by region
// of the inode allocation map while the mounting nodes' quota clients record
// what changes behind the scan.  Its progress goes to the command program,
// which the manager calls back.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Console.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileRevoke.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/names/FSOperation.h"
#include "fs/quota/QuotaClient.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/quota/QuotaMgr.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int DIFF_GROWTH = 20;
constexpr int PROGRESS_SECONDS = 30;
constexpr int CHECK_START = 0, CHECK_REGION = 1, CHECK_END = 2, CHECK_CLEAN = 3;
constexpr uint8_t COPY_FREE = 3, COPY_VISIT = 2;
constexpr Errno E_FS_NOT_OPEN_HERE = 208;
constexpr Errno E_FS_MOUNTED = 309;

// Widens the windows in which a client's question about the scan's
// position crosses the scan's move to the next region.
TriggerPoint tpCheckPositionDelay(
    "QuotacheckPositionDelay",
    "Online quota check: each inode counted 0.02 sec, the scan's position answered 0.3 sec late");

// Widens the window in which the clients' share requests wait for the
// check's exclusive section while its closing report is asked for.
TriggerPoint tpCheckEndDelay(
    "QuotacheckEndDelay",
    "Online quota check: the closing report asked of the clients 2 sec into the exclusive section");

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
  bool online = false;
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

// The run's start: the command program called back, the first line shown.
Errno beginRun(CheckRun* r, QuotaMgr* m, sockaddr_in client, int pid, int verbose, bool online)
{
  r->mgr = m;
  r->sg = m->sgP;
  r->verbose = verbose;
  r->online = online;
  r->lastProgress = time(nullptr);
  Errno e = socketConnect(client, pid, &r->fd);
  r->clientGone = e != E_OK;
  if (e == E_OK && verbose)
    cprintf(r->fd, 1, 248, "%s: Start quota check\n", r->sg->nameP);
  return e;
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
    e = quotaCountInShadow(r->shadow, ino.uid(), ino.gid(), inodeUsage(ino), &r->count);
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
  if (r->online)
    TRACE_X(TRACE_QUOTA, 8, 0x51C40001, "Reassign entry: id %d; prev val: bUsg %lld, bInDbt %lld, iUsg %d, iInDbt %d; new val: "
             "bUsg %lld, bInDbt %lld, iUsg %d, iInDbt %d; for %s\n",
          (int)m->quotaId, (long long)m->blockUsage, (long long)m->blockInDoubt, m->inodeUsage,
          m->inodeInDoubt, (long long)s->blockUsage, (long long)s->blockInDoubt, s->inodeUsage,
          s->inodeInDoubt, type == 0 ? "USR" : "GRP");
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
      s->acquireMutex();
      m->acquireMutex();
      bool freed;
      e = correct(r, t, s, m, &freed);
      if (!freed)
        m->releaseMutex();
      s->releaseMutex();
      if (e == E_PANIC || e == E_NOMEM)
        return e;
      if (e != E_OK)
        remembered = e;
    }
  }
  return remembered;
}

}  // namespace

Errno quotaCountInShadow(QuotaHashTab* const shadow[QUOTA_TYPES], uint32_t uid, uint32_t gid,
                         int64_t usage, int* made)
{
  const uint32_t ids[QUOTA_TYPES] = {uid, gid};
  for (int t = 0; t < QUOTA_TYPES; t++) {
    Errno e = E_OK;
    unsigned created = 0;
    QuotaEntry* s = shadow[t]->findInsertAndHold((int)ids[t], &e, &created);
    if (s == nullptr)
      return e;
    *made += created != 0;
    s->addUsage(usage, 1);
  }
  return E_OK;
}

// Whether the scan opens the inode at index.  One it skips it passes at
// once, under the mutex of the clients' questions: a client that has the
// inode marked between the look at the copy and the step would hear that
// the scan has not come to it, and the scan would go by uncounted.
bool quotaCheckVisitOrPass(QuotaMgr* m, int index, int ino)
{
  bool counted = ino != 0 && ino != 1 && ino != 2 && ino != 4 && !m->isQuotaFile(ino, 0);
  m->acquireOnlineQuotacheckMgrMutex();
  bool visit = counted && m->checkBitmapP != nullptr && m->checkBitmapP[index] != COPY_FREE;
  if (!visit)
    m->onlineCheckPosition++;
  m->releaseOnlineQuotacheckMgrMutex();
  return visit;
}

Errno QuotaMgr::OfflineQuotacheck(int* fd, sockaddr_in client, int pid, int verbose,
                                  unsigned* complete, int* count, QCheckDiff** diffs)
{
  CheckRun r;
  Errno e = beginRun(&r, this, client, pid, verbose, false);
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

// --- the online check

void QuotaMgr::nextQuotacheckPosition()
{
  acquireOnlineQuotacheckMgrMutex();
  onlineCheckPosition++;
  releaseOnlineQuotacheckMgrMutex();
}

Errno QuotaMgr::startOnlineQuotacheck(int* count)
{
  *count = 0;
  acquireOnlineQuotacheckMgrMutex();
  if (onlineQuotacheckRunning) {
    releaseOnlineQuotacheckMgrMutex();
    return E_PERM;
  }
  onlineQuotacheckRunning = 1;
  onlineCheckStartingUp = 1;
  currCheckRegion = currCheckSegment = 0;
  onlineCheckPosition = -1;
  nodeFailuresDuringCheck = 0;
  Errno e = E_OK;
  for (int t = 0; t < QUOTA_TYPES && e == E_OK; t++)
    if ((shadowTable[t] = new (std::nothrow) QuotaHashTab(QUOTA_HASH_BUCKETS)) == nullptr)
      e = E_NOMEM;
  releaseOnlineQuotacheckMgrMutex();
  if (e != E_OK)
    return e;
  // The clients start their shadow counts and give their uncharged shares
  // back while no share is computed.
  EnterCSandComCritSec();
  QuotaClientBcast b;
  int32_t sub = CHECK_START;
  e = b.send(sgP, quotaMsgOnlineQuotacheck, &sub, 4);
  if (e == E_OK)
    e = b.firstError();
  for (int t = 0; t < QUOTA_TYPES && e == E_OK; t++) {
    QuotaHashTab* tab = entryTable[t];
    for (QuotaEntry* q = tab->get_first_entry(); q != nullptr && e == E_OK;
         q = tab->get_next_entry(q->quotaId)) {
      unsigned created = 0;
      if (shadowTable[t]->findInsertAndHold((int)q->quotaId, &e, &created) != nullptr)
        *count += created != 0;
    }
  }
  ExitCSandComCritSec();
  acquireOnlineQuotacheckMgrMutex();
  onlineCheckStartingUp = 0;
  releaseOnlineQuotacheckMgrMutex();
  return e;
}

void QuotaMgr::endOnlineQuotacheck()
{
  acquireOnlineQuotacheckMgrMutex();
  for (int t = 0; t < QUOTA_TYPES; t++) {
    delete shadowTable[t];
    shadowTable[t] = nullptr;
  }
  delete[] checkBitmapP;
  checkBitmapP = nullptr;
  checkBitmapLen = 0;
  currCheckRegion = currCheckSegment = onlineCheckPosition = -1;
  onlineQuotacheckRunning = 0;
  nodeFailuresDuringCheck = 0;
  releaseOnlineQuotacheckMgrMutex();
}

void QuotaMgr::MarkAndGetQuotaCheckPos(int32_t* position, int32_t* region, int32_t* segment)
{
  acquireOnlineQuotacheckMgrMutex();
  if (onlineQuotacheckRunning) {
    if (*region == currCheckRegion && *segment == currCheckSegment && checkBitmapP != nullptr &&
        *position >= 0 && *position < checkBitmapLen)
      checkBitmapP[*position] = COPY_VISIT;
    *position = onlineCheckPosition;
    *region = currCheckRegion;
    *segment = currCheckSegment;
  }
  releaseOnlineQuotacheckMgrMutex();
  if (tpCheckPositionDelay.fires())
    Thread::delayFor(HiResTime(0, 300 * 1000 * 1000), 0, "Triggered delay of the scan's position");
}

namespace {

Errno toClients(QuotaMgr* m, int sub, int32_t region = 0, int32_t segment = 0)
{
  int32_t body[3] = {sub, region, segment};
  QuotaClientBcast b;
  Errno e = b.send(m->sgP, quotaMsgOnlineQuotacheck, body, sub == CHECK_REGION ? 12 : 4);
  return e != E_OK ? e : b.firstError();
}

// The region's inode states copied under the segment's lock.
Errno copyRegion(QuotaMgr* m, SGInodeMap* map, int r, int s)
{
  int n = map->inodesPerSegment;
  auto* copy = new (std::nothrow) uint8_t[n];
  if (copy == nullptr)
    return E_NOMEM;
  InodeAllocSegment* seg = map->segment(r, s);
  Errno e = seg->accessIAlloc(LkObj::xw, 0, 1);
  if (e != E_OK) {
    delete[] copy;
    return e;
  }
  for (int i = 0; i < n; i++) {
    FatBit v = InodeUsedBit;
    if (i < map->activeInodesPerSegment)
      seg->mapP->getValue(i, &v);
    copy[i] = (uint8_t)v;
  }
  seg->unlock(LkObj::xw);
  m->acquireOnlineQuotacheckMgrMutex();
  delete[] m->checkBitmapP;
  m->checkBitmapP = copy;
  m->checkBitmapLen = n;
  m->currCheckRegion = r;
  m->currCheckSegment = s;
  m->onlineCheckPosition = -1;
  m->releaseOnlineQuotacheckMgrMutex();
  return E_OK;
}

// One inode opened through its token and counted with its flush flag held.
// The scan's position passes it before its lock is let go: a client that
// changes the inode after that finds it counted.
Errno countOpenInode(CheckRun* r, int ino, int* busy)
{
  FSOperation op;
  OpenInstance* oi = nullptr;
  unsigned created = 0;
  FileUID fid{ino, GenNum(GenNum::any), 0};
  Errno e = op.createOpenInstance(&oi, r->sg, fid, olmNone, LkObj::xw, 0, oipAcceptFree, &created,
                                  0, 0, 0);
  if (e == E_MEVROLA_LOCK) {
    (*busy)++;
    op.relAllLocks();
    e = op.createOpenInstance(&oi, r->sg, fid, olmNone, LkObj::rf, 0, oipAcceptFree, &created, 0,
                              0, 0);
  }
  if (e != E_OK) {
    op.relAllLocks();
    r->mgr->nextQuotacheckPosition();
    return e == E_NOENT ? E_OK : e;
  }
  OpenFile* of = oi->ofP;
  const InodeHeader& h = of->metadata.inode.h;
  if (h.status() == USERFILE) {
    bool flush = of->AcquireFlushFlag(0, 0) == E_OK;
    e = quotaCountInShadow(r->shadow, h.uid, h.gid, quotaFileCharge(of), &r->count);
    if (flush)
      of->ReleaseFlushFlag(0);
  }
  r->mgr->nextQuotacheckPosition();
  op.relAllLocks();
  oi->deleteOpenInstance();
  if (tpCheckPositionDelay.fires())
    Thread::delayFor(HiResTime(0, 20 * 1000 * 1000), 0, "Triggered delay after an inode counted");
  if (created)
    (void)RemoveOpenFile(of, IS_STEAL);
  return e;
}

// Step 3: every region of the inode allocation map, segment by segment.
Errno scanRegions(CheckRun* r, int* busy)
{
  StripeGroup* sg = r->sg;
  Errno e = KVLOpenFS(sg, OpenForMgmnt, 0, -1);
  FileSystem* fs = sg->getFsP();
  if (e == E_OK && (fs == nullptr || fs->inodeAllocMapP == nullptr))
    e = E_FS_NOT_OPEN_HERE;
  if (e != E_OK)
    return e;
  SGInodeMap* map = fs->inodeAllocMapP;
  int nReg = map->nRegions, nSeg = map->nSegmentsPerIRegion;
  for (int s = 0; s < nSeg; s++)
    for (int reg = 0; reg < nReg; reg++) {
      if (sg->isPanicked())
        return E_PANIC;
      if ((e = copyRegion(r->mgr, map, reg, s)) != E_OK)
        return e;
      progress(r, reg + (int64_t)s * nReg, (int64_t)nSeg * nReg);
      if ((e = toClients(r->mgr, CHECK_REGION, reg, s)) != E_OK)
        return e;
      if (clientGone(r))
        return E_OK;
      for (int i = 0; i < map->inodesPerSegment && e == E_OK; i++) {
        int ino = SGInodeMap::iAllocSeg2Inode(map->layout(), reg, s, i);
        if (ino >= sg->sgDesc.nInodes) {
          r->mgr->nextQuotacheckPosition();
          break;
        }
        if (quotaCheckVisitOrPass(r->mgr, i, ino))
          e = countOpenInode(r, ino, busy);
      }
      if (e != E_OK)
        return e;
    }
  return E_OK;
}

}  // namespace

Errno QuotaMgr::OnlineQuotacheck(int* fd, sockaddr_in client, int pid, int verbose,
                                 unsigned* complete, int* count, QCheckDiff** diffs,
                                 int* nodeFailures)
{
  CheckRun r;
  Errno e = beginRun(&r, this, client, pid, verbose, true);
  int busy = 0;
  bool inCS = false, panicked = false;
  bool started = false;
  if (e == E_OK) {
    e = startOnlineQuotacheck(&r.count);
    started = e != E_PERM;   // 1: another check's state, not this one's
  }
  for (int t = 0; t < QUOTA_TYPES && started; t++)
    r.shadow[t] = shadowTable[t];   // the manager's, which the clients' reports reach
  if (e == E_OK && !clientGone(&r)) {
    e = scanRegions(&r, &busy);
    panicked = e == E_PANIC;
  }
  if (e == E_OK && !clientGone(&r)) {
    EnterCSandComCritSec();
    inCS = true;
    if (tpCheckEndDelay.fires())
      Thread::delayFor(HiResTime(2, 0), 0, "Triggered delay of the closing report");
    e = toClients(this, CHECK_END);
    if (e == E_OK)
      e = reassign(&r);
    panicked = e == E_PANIC;
    for (int t = 0; t < QUOTA_TYPES && e == E_OK; t++)
      if (quotaInstalled[t])
        e = FlushQuotaFile(t);
  }
  if (inCS)
    ExitCSandComCritSec();
  if (started && !panicked) {
    Errno c = toClients(this, CHECK_CLEAN);
    if (e == E_OK)
      e = c;
    if (busy > 0)
      cprintf(r.fd, 1, 255,
              "%s: quota check may be incomplete because of Mevrola activity on %d files.\n",
              sgP->nameP, busy);
  }
  if (r.clientGone)
    consprintf(stdout, "Quota check for '%s' ended prematurely.\n", sgP->nameP);
  *complete = r.diffs.complete;
  *count = r.diffs.n;
  *diffs = r.diffs.a;
  *nodeFailures = (int)__atomic_load_n(&nodeFailuresDuringCheck, __ATOMIC_ACQUIRE);
  if (started)
    endOnlineQuotacheck();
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
  int32_t failures = 0;
  if (e == E_OK)
    e = online ? sg->quotaMgrP->OnlineQuotacheck(&fd, client, pid, verbose, &complete, &count,
                                                 &diffs, &failures)
               : sg->quotaMgrP->OfflineQuotacheck(&fd, client, pid, verbose, &complete, &count, &diffs);
  m->endQuotacheck(online, permitted);
  if (e == E_OK) {
    uint32_t flag = complete;
    vrcSendReplyVa(ctx, 4, &failures, 4, &flag, 4, &count, count * (int)sizeof(QCheckDiff), diffs, -1);
  }
  std::free(diffs);
  return e;
}

// Type 24 {user flag, group flag, user file name, group file name}: the
// quota files of an unmounted file system replaced by the named files.  A
// quota manager already running ends first, and one starts over the new
// files at the end, so that the file system keeps its quotas.
static Errno replaceQuotaFiles(StripeGroup* sg, const uint8_t* body, uint32_t len)
{
  int32_t flags[QUOTA_TYPES];
  std::memcpy(flags, body, sizeof flags);
  const char* names[QUOTA_TYPES] = {};
  const char* p = reinterpret_cast<const char*>(body) + 8;
  const char* end = reinterpret_cast<const char*>(body) + len;
  for (int t = 0; t < QUOTA_TYPES; t++) {
    const char* z = static_cast<const char*>(std::memchr(p, 0, (size_t)(end - p)));
    if (z == nullptr || z - p > 255)
      return E_INVAL;
    if (flags[t] != 0)
      names[t] = p;
    p = z + 1;
  }
  if (names[0] == nullptr && names[1] == nullptr)
    return E_INVAL;
  // The service's check of the sender made this node the manager, whose
  // mount list is the file system's; the set-up after it opens the file
  // system here for its own work.
  SGMgrData* m = SGMgrData::of(sg);
  m->mountListMutex.acquire();
  bool mounted = m->mounts.count > 0;
  m->mountListMutex.release();
  if (mounted)
    return E_FS_MOUNTED;
  Errno e = m->setupForQuotaOnline(1);
  if (e != E_OK)
    return e;
  sgDestroyQuotaMgr(sg);
  if (e == E_OK)
    e = sgRemoveDeinstalledQuotaFiles(sg);
  uint32_t enabled[QUOTA_TYPES];
  if (e == E_OK)
    e = quotaTypesEnabled(sg->mountOptionsP, enabled);
  if (e == E_OK)
    e = StripeGroupReplaceQuotaFiles(sg, enabled, names);
  Errno s = sg->quotaMgrP == nullptr ? sgProcessQuotas(sg) : E_OK;
  return e != E_OK ? e : s;
}

Errno serveQuotaCheckMsg(RpcContext* ctx, StripeGroup* sg, int type, uint8_t* body, uint32_t len)
{
  if (type == quotaMsgSGCheck)
    return serveCheck(ctx, sg, body);
  Errno e = sg->getPermissionToRun(-1, RRCheckQuota);
  if (e == E_OK) {
    e = replaceQuotaFiles(sg, body, len);
    sg->relPermissionToRun(-1, RRCheckQuota);
  }
  uint32_t rc = e;
  vrcSendReplyVa(ctx, 4, &rc, -1);
  return E_OK;
}
