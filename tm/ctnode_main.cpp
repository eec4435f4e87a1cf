// ctnode: a per-node test program for the token client.  Besides the RPC
// layer and a token domain for file system 1 (served by node address
// SERVER), it keeps a private shared segment with one table of file objects,
// each with an inode lock object and a byte-range token, so that locks that
// need tokens ask the server and revokes from other nodes reach the revoke
// workers.  Commands come one a line from a FIFO, each answered by
// "done <command>".
//
//   ctnode -n NODEFILE -f FIFO -s SERVER
//
// Commands:
//   lock KEY MODE | unlock KEY MODE     a local lock (holds the object meanwhile)
//   token KEY                           the inode token's state
//   range KEY MODE START END DSTART DEND | rtest KEY MODE START END | tree KEY [TYPE]
//   fcntl KEY MODE START END | fcntlmax N   fcntl ranges and their limit
//   fcntlreq KEY MODE START END FLAGS COOKIE SEQ  an fcntl range asked for a
//                                       waiting lock request (its cookie and sleep)
//   reclock KEY TYPE START LEN PID | reunlock KEY  a local record lock, as this
//                                       node's kernel keeps them; its release
//   failrevoke KEY                      the file's revoke callback fails here
//   giveup KEY                          the inode token back to nl
//   server NODE | later SECS NODE      a new token server for the domain (now, later)
//   domainid N                          tells name file system N
//   dests KEY NODE                      the token's holders; after NODE failed
//   revoke DEST KEY MODE SEQ            a revoke of the inode token, as sent
//   stress DIR SEED ROUNDS KEYS         random conflicting locks and ranges, in the
//                                       background; "stress ..." gives the result
//   phase P NODE... | fail NODE         a token-recovery phase; a node failed
//   recovered NODE                      a failed node is back (RPCs to it again)
//   quit
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classes/vrcomm/NodeDriver.h"
#include "classes/vrcomm/TcpConn.h"
#include "fs/cache/FileRequestParms.h"
#include "fs/cache/KernelRequests.h"
#include "karvd/ConfigSettings.h"
#include "kernext/RecLocks.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RangeRevoke.h"
#include "lockmgr/RecLockRevoke.h"
#include "lockmgr/RecLockService.h"
#include "lockmgr/RevokeTab.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/TokenDests.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tm/ClientRangeToken.h"
#include "tm/TmServices.h"
#include "tm/TmMsg.h"
#include "tm/TmRecovery.h"
#include "tm/TokenClass.h"

namespace {

struct FileObj : CacheObj {
  LkObj inode;
  ClientRangeToken br;
  ClientRangeToken fc;
  FileObj() : CacheObj(47), inode(this, otInode), br(otBR, &mutex), fc(otFcntl, &mutex) {}
  ClientRangeToken& range(int type) { return type == otFcntl ? fc : br; }
};

StripeGroup fs1;
TokenClass* domainP = nullptr;
SharedHashTab* htP = nullptr;
int server = 0;

CacheObj* newEntry(SharedHashTab*)
{
  void* p = shAlloc(sizeof(FileObj), 1, 0, nullptr, "test file");
  return p ? new (p) FileObj : nullptr;
}
void deleteEntry(SharedHashTab*, CacheObj* cP)
{
  static_cast<FileObj*>(cP)->~FileObj();
  shFree(cP, 0);
}
Errno fetch(SharedHashTab*, CacheObj* cP, unsigned short otype, int mode, int flags, void*, int)
{
  LkObj* loP = cP->lkObjP(otype);
  cP->mutex.acquire();
  loP->status = LkObj::valid;
  Errno e = mode != LkObj::nl ? loP->lock_pelor_m(cP, mode, nullptr, flags, 0) : E_OK;
  cP->mutex.release();
  return e;
}
const SharedHashTabOps fileOps = {fetch, nullptr, newEntry, deleteEntry, nullptr};

// The inode revoke callback: the object's owner flushing it; it fails for
// the one file that the "failrevoke" command names.
unsigned failingKey = 0;
Errno inodeRevoke(CacheObj* cP, LkObj*, int, uint32_t, int, void*, unsigned int, int*, int*)
{
  return cP->key.w[3] == failingKey ? (Errno)317 : E_OK;
}

// This program's threads stand in for the daemon's pools.
bool startRevokeWorker(RevokeTab* rtP, void (*body)(void*))
{
  std::thread(body, rtP).detach();
  return true;
}
bool startRangeWorker(void (*body)(void*))
{
  std::thread(body, nullptr).detach();
  return true;
}

bool setUpLocks()
{
  const long len = 64L << 20;
  char* range = (char*)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (range == MAP_FAILED) return false;
  SharedSeg* seg = (SharedSeg*)std::calloc(1, sizeof(SharedSeg));
  static ContigStoragePoolAllocator alloc;
  alloc.initContigPool(range, len, 0);
  seg->unpinnedMallocPool.initPool(2, &alloc, 131072);
  seg->ready = 1;
  SharedSegmentBase = seg;
  clearObjTab();
  FileObj* probe = new FileObj;
  SharedHashTab::registerObjType(ocFile, otInode, (int)((char*)&probe->inode - (char*)probe), 0);
  SharedHashTab::registerObjType(ocFile, otBR, (int)((char*)&probe->br - (char*)probe), 1);
  SharedHashTab::registerObjType(ocFile, otFcntl, (int)((char*)&probe->fc - (char*)probe), 1);
  delete probe;
  SharedHashTab::registerCallbacks(otInode, nullptr, inodeRevoke);
  multiNode = 1;
  RevokeTab::starter = startRevokeWorker;
  RangeRevokeQueue::starter = startRangeWorker;
  htP = new SharedHashTab(&fileOps, ocFile, 1, 64, 16, 0);
  return true;
}

ObjKey keyOf(unsigned k) { return ObjKey{{1, 0, 0, k}}; }

// A file held (mutex held on return); its first use keeps one hold for
// good, so that it stays cached with its tokens between commands.
FileObj* holdFile(unsigned k)
{
  static std::vector<bool> kept(4096);
  CacheObj* cP = nullptr;
  if (htP->lookupAndHold(&cP, keyOf(k), &fs1, LO_CREAT) != 0) return nullptr;
  if (k < kept.size() && !kept[k]) {
    kept[k] = true;
    cP->holdCount++;
  }
  return static_cast<FileObj*>(cP);
}

// A lock that keeps its hold until unlocked.
Errno lockFile(unsigned k, int mode, int* gotP)
{
  FileObj* f = holdFile(k);
  if (f == nullptr) return E_NOENT;
  f->inode.status = LkObj::valid;
  Errno e = f->inode.lock_pelor_m(f, mode, gotP, 0, 0);
  f->cacheObjReleM();
  return e;
}

void unlockFile(unsigned k, int mode)
{
  FileObj* f = holdFile(k);
  f->inode.unlock_pelor_m(f, mode);
  f->cacheObjReleM();
}

Errno rangeAcquire(unsigned k, int mode, ByteRange req, ByteRange des, ByteRange* grP, int* gotP,
                   int type = otBR)
{
  FileObj* f = holdFile(k);
  if (f == nullptr) return E_NOENT;
  Errno e = f->range(type).crtAcquire(f, mode, gotP, 0, req, des, grP, nullptr, 0, nullptr);
  f->cacheObjReleM();
  return e;
}

void printTree(unsigned k, int type)
{
  FileObj* f = holdFile(k);
  ClientRangeToken& r = f->range(type);
  printf("tree %u state %d ranges %d:", k, r.crtGetTreeState(), r.crtGetNRanges());
  if (BRTree* t = r.crtTreeP)
    for (BRTreeNode* p = t->btMinimum(t->btRootP); !t->btIsNil(p); p = t->btSuccessor(p))
      printf(" %llu-%llu:%d", (unsigned long long)p->btnStart, (unsigned long long)p->btnEnd,
             p->btnGetMode((int16_t)tmOwnNode()));
  printf("\n");
  f->cacheObjReleM();
}

// Marker files of the held locks in a directory all nodes see: a holder
// that finds a conflicting marker of another node has seen two nodes hold
// conflicting tokens at once.
bool markConflicts(const char* dir, unsigned k, int mode)
{
  char pat[300];
  for (int n = 0; n < 8; n++) {
    if (n == tmOwnNode()) continue;
    for (int m : {LkObj::ro, LkObj::xw}) {
      if (mode == LkObj::ro && m == LkObj::ro) continue;
      snprintf(pat, sizeof pat, "%s/k%u.m%d.n%d", dir, k, m, n);
      if (access(pat, F_OK) == 0) return true;
    }
  }
  return false;
}
void marker(const char* dir, unsigned k, int mode, bool on)
{
  char p[300];
  snprintf(p, sizeof p, "%s/k%u.m%d.n%d", dir, k, mode, tmOwnNode());
  if (on) {
    int fd = open(p, O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
  } else {
    unlink(p);
  }
}

void stress(std::string dir, unsigned seed, int rounds, int keys)
{
  std::mt19937 rng(seed);
  int conflicts = 0, errors = 0, locks = 0, ranges = 0;
  for (int i = 0; i < rounds; i++) {
    unsigned k = 100 + rng() % (unsigned)keys;
    if (rng() % 3 == 0) {
      int m = rng() % 2 ? BR_XW : BR_RO;
      uint64_t s = (rng() % 8) * 4096;
      ByteRange gr;
      int got;
      Errno e = rangeAcquire(k, m, {s, s + 4095}, {0, ByteRange::infinity}, &gr, &got);
      if (e != 0) errors++;
      ranges++;
      continue;
    }
    int m = rng() % 2 ? LkObj::xw : LkObj::ro;
    int got;
    Errno e = lockFile(k, m, &got);
    if (e != 0) {
      errors++;
      continue;
    }
    locks++;
    if (markConflicts(dir.c_str(), k, m)) conflicts++;
    marker(dir.c_str(), k, m, true);
    usleep(rng() % 2000);
    if (markConflicts(dir.c_str(), k, m)) conflicts++;
    marker(dir.c_str(), k, m, false);
    unlockFile(k, m);
  }
  printf("stress locks %d ranges %d errors %d conflicts %d\n", locks, ranges, errors, conflicts);
}

// ---- record locks ---------------------------------------------------------------
// The local record locks a node's kernel would keep, and the remote requests
// queued behind them; every file keeps some (so a reclaim gives back none).
struct LocalLock {
  unsigned key;
  int16_t type;
  uint64_t start, end;
  uint32_t pid;
};
std::mutex recLocksMutex;
std::vector<LocalLock> localLocks;
std::vector<std::pair<unsigned, RecLockSleeper*>> queuedRemotes;

int localReclock(void* list, cxiFlock_t* d, int cmd, void** recordP)
{
  unsigned key = static_cast<CacheObj*>(list)->key.w[3];
  uint64_t end = d->l_len == 0 ? ByteRange::infinity : uint64_t(d->l_start + d->l_len - 1);
  std::lock_guard<std::mutex> g(recLocksMutex);
  if (d->l_type == CXI_F_UNLCK) return 0;   // the daemon's own test lock is not kept here
  for (size_t i = 0; i < localLocks.size(); i++) {
    const LocalLock& l = localLocks[i];
    bool overlap = l.key == key && l.start <= end && uint64_t(d->l_start) <= l.end;
    if (!overlap || (l.type != CXI_F_WRLCK && d->l_type != CXI_F_WRLCK)) continue;
    if (cmd == CXI_F_GETLK) {
      *d = cxiFlock_t{l.type, 0, 0, l.pid, 0, int64_t(l.start),
                      l.end == ByteRange::infinity ? 0 : int64_t(l.end - l.start + 1), 0};
      return 0;
    }
    if (recordP != nullptr) *recordP = reinterpret_cast<void*>(uintptr_t(key));
    return E_AGAIN;
  }
  if (cmd == CXI_F_GETLK) d->l_type = CXI_F_UNLCK;
  return 0;
}

int localWaitForFlock(RecLockSleeper* s, void* record)
{
  std::lock_guard<std::mutex> g(recLocksMutex);
  queuedRemotes.push_back({unsigned(uintptr_t(record)), s});
  printf("queued node %d cookie 0x%llx seq %d\n", s->toNode, (unsigned long long)s->returnAddr, s->seq);
  return 0;
}

void setUpRecLocks()
{
  recLockRevokeOps.lockListOf = [](CacheObj* c) -> void* { return c; };
  recLockRevokeOps.lockRevoke = [](CacheObj*) { return 0; };
  recLockRevokeOps.unlockRevoke = [](CacheObj*) { return 0; };
  recLockRevokeOps.commonReclock = localReclock;
  recLockRevokeOps.waitForFlock = localWaitForFlock;
  RecLockRevokeRequest::starter = startRangeWorker;
  fs1.useCount = 1;   // as a mounted file system keeps its own use
  RecLockInit();
  RecLockRevokeRequest::Initialize();
}

// The local locks of a file go; the kernel tells the daemon of each remote
// request queued behind them (its remote retry).
int releaseLocalLocks(unsigned key)
{
  std::vector<RecLockSleeper*> retry;
  {
    std::lock_guard<std::mutex> g(recLocksMutex);
    std::erase_if(localLocks, [&](const LocalLock& l) { return l.key == key; });
    for (auto it = queuedRemotes.begin(); it != queuedRemotes.end();)
      if (it->first == key) {
        retry.push_back(it->second);
        it = queuedRemotes.erase(it);
      } else {
        ++it;
      }
  }
  for (RecLockSleeper* s : retry) {
    alignas(8) char box[sizeof(Mailbox) + sizeof(MBRemoteRetryParms)] = {};
    KernelMailbox* mbP = reinterpret_cast<KernelMailbox*>(box);
    mbP->parms<MBRemoteRetryParms>()->retryP = s;
    HandleMBRemoteRetry(mbP);
  }
  return int(retry.size());
}

}  // namespace

// What reaches this node's kernel from another node's revoke handling.
extern "C" int __wrap__Z11kxSendFlockllll(long cookie, long seqP, long flockP, long resultP)
{
  printf("sendflock cookie 0x%lx seq %d result %d", cookie, *(int32_t*)seqP, *(int32_t*)resultP);
  if (flockP != 0) {
    const RecLockDesc* d = reinterpret_cast<const RecLockDesc*>(flockP);
    printf(" type %d pid %u sysid 0x%x start %llu len %llu", d->type, d->pid, d->sysid,
           (unsigned long long)d->start, (unsigned long long)d->length);
  }
  printf("\n");
  fflush(stdout);
  return 0;
}

namespace {

bool runCommand(const char* cmd, char* rest)
{
  std::vector<std::string> w;
  for (char* t = strtok(rest, " "); t; t = strtok(nullptr, " ")) w.push_back(t);
  auto num = [&](size_t i) { return i < w.size() ? strtoull(w[i].c_str(), nullptr, 0) : 0ull; };
  if (!strcmp(cmd, "lock") && w.size() >= 2) {
    int got = -1;
    Errno e = lockFile((unsigned)num(0), (int)num(1), &got);
    printf("lock rc %d got %d\n", e, got);
  } else if (!strcmp(cmd, "unlock") && w.size() >= 2) {
    unlockFile((unsigned)num(0), (int)num(1));
    printf("unlocked\n");
  } else if (!strcmp(cmd, "token") && !w.empty()) {
    FileObj* f = holdFile((unsigned)num(0));
    printf("token mode %d state %d eff %d seq %lld\n", f->inode.ctMode, f->inode.ctState, f->inode.eff_token_mode,
           (long long)f->inode.ctSeqNum);
    f->cacheObjReleM();
  } else if (!strcmp(cmd, "giveup") && !w.empty()) {
    FileObj* f = holdFile((unsigned)num(0));
    int got = -1;
    Errno e = f->inode.ctAcquire(f, LkObj::nl, &got, CTM_A_EXACT, nullptr, 0);
    f->inode.eff_token_mode = (uint8_t)f->inode.ctMode;
    printf("giveup rc %d mode %d\n", e, f->inode.ctMode);
    f->cacheObjReleM();
  } else if (!strcmp(cmd, "range") && w.size() >= 6) {
    ByteRange gr = {0, 0};
    int got = -1;
    Errno e = rangeAcquire((unsigned)num(0), (int)num(1), {num(2), num(3)}, {num(4), num(5)}, &gr, &got);
    printf("range rc %d mode %d granted %llu-%llu\n", e, got, (unsigned long long)gr.start,
           (unsigned long long)gr.end);
  } else if (!strcmp(cmd, "rtest") && w.size() >= 4) {
    FileObj* f = holdFile((unsigned)num(0));
    printf("rtest rc %d\n", f->br.crtTestRange(f, {num(2), num(3)}, (int)num(1)));
    f->cacheObjReleM();
  } else if (!strcmp(cmd, "tree") && !w.empty()) {
    printTree((unsigned)num(0), w.size() > 1 ? (int)num(1) : otBR);
  } else if (!strcmp(cmd, "fcntl") && w.size() >= 4) {
    // fcntl KEY MODE START END: an fcntl range, required and desired alike.
    ByteRange gr = {0, 0};
    int got = -1;
    Errno e = rangeAcquire((unsigned)num(0), (int)num(1), {num(2), num(3)}, {num(2), num(3)}, &gr, &got, otFcntl);
    printf("fcntl rc %d mode %d\n", e, got);
  } else if (!strcmp(cmd, "fcntlreq") && w.size() >= 7) {
    // The token request data as a kernel's lock request sends it.
    uint8_t data[16] = {};
    uint64_t cookie = num(5);
    int32_t seq = (int32_t)num(6);
    std::memcpy(data, &cookie, 8);
    std::memcpy(data + 8, &seq, 4);
    FileObj* f = holdFile((unsigned)num(0));
    f->cached = 1;   // as the file of a lock request is
    ByteRange r = {num(2), num(3)}, gr = {0, 0};
    int got = -1;
    Errno e = f->fc.crtAcquire(f, (int)num(1), &got, (uint32_t)num(4), r, r, &gr, data, 16, nullptr);
    f->cacheObjReleM();
    printf("fcntlreq rc %d mode %d\n", e, got);
  } else if (!strcmp(cmd, "reclock") && w.size() >= 5) {
    FileObj* f = holdFile((unsigned)num(0));
    f->cached = 1;   // a file with record locks is a cached one
    f->cacheObjReleM();
    std::lock_guard<std::mutex> g(recLocksMutex);
    uint64_t len = num(3);
    localLocks.push_back({(unsigned)num(0), (int16_t)num(1), num(2),
                          len == 0 ? ByteRange::infinity : num(2) + len - 1, (uint32_t)num(4)});
    printf("reclock %u\n", (unsigned)num(0));
  } else if (!strcmp(cmd, "reunlock") && !w.empty()) {
    printf("reunlock retried %d\n", releaseLocalLocks((unsigned)num(0)));
  } else if (!strcmp(cmd, "failrevoke") && !w.empty()) {
    // The file's content is cached here and its revoke callback fails.
    failingKey = (unsigned)num(0);
    FileObj* f = holdFile(failingKey);
    f->cached = 1;
    f->cacheObjReleM();
    printf("failrevoke %u\n", failingKey);
  } else if (!strcmp(cmd, "fcntlmax") && !w.empty()) {
    maxFcntlRangesPerFile = (int)num(0);
    printf("fcntlmax %d\n", maxFcntlRangesPerFile);
  } else if (!strcmp(cmd, "server") && !w.empty()) {
    domainP->tcLock();
    domainP->tcServerNode = (int16_t)num(0);
    domainP->tcServerChangeCounter++;
    domainP->tcUnlock();
    printf("server %d\n", (int)num(0));
  } else if (!strcmp(cmd, "later") && w.size() >= 2) {
    // later SECS NODE: the server changes while the next command runs.
    unsigned secs = (unsigned)num(0);
    int node = (int)num(1);
    std::thread([secs, node] {
      sleep(secs);
      domainP->tcLock();
      domainP->tcServerNode = (int16_t)node;
      domainP->tcServerChangeCounter++;
      domainP->tcUnlock();
    }).detach();
    printf("later\n");
  } else if (!strcmp(cmd, "dests") && w.size() >= 2) {
    // dests KEY NODE: the inode token's holders, and their classification
    // after node NODE failed.
    uint32_t d[64];
    int n = 0, m = 0;
    Errno e1 = GetTokenDests(domainP, keyOf((unsigned)num(0)), otInode, d, &n, 1);
    printf("dests rc %d:", e1);
    for (int i = 0; i < n; i++) printf(" %u", d[i]);
    Errno e2 = GetCURecovDests(domainP, 0, (int)num(1), keyOf((unsigned)num(0)), otInode, d, &m);
    printf(" recov rc %d count %d\n", e2, m);
  } else if (!strcmp(cmd, "revoke") && w.size() >= 4) {
    // revoke DEST KEY MODE SEQ: a revoke of the inode token as a requester
    // sends it; prints the holder's answer.
    TmWireRequest r;
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.domainId, domainP->tcDomainId, 8);
    ObjKey k = keyOf((unsigned)num(1));
    for (int i = 0; i < 4; i++) r.tid.key[i] = k.w[i];
    r.tid.tokType = otInode;
    r.tid.tidSetTypes(otInode);
    r.mode = (int16_t)num(2);
    r.node = (int16_t)tmOwnNode();
    r.seqNum = (int64_t)num(3);
    Errno err = 0;
    Message m((int)num(0), 1, tmRequestLen, nullptr, 0, 0, &err);
    tmEncodeRequest(r, m.buf());
    if (err == 0) err = m.Send(tmMsgRevoke);
    TmRetHead h = {err, 0, 0, -1};
    if (err == 0) tmDecodeRetHead(m.rpData, m.rpLen, m.rpNodeChar && m.rpNodeChar->bigEndian, &h);
    printf("revoke answer 0x%X mode %d\n", (unsigned)h.result, h.mode);
  } else if (!strcmp(cmd, "domainid") && !w.empty()) {
    // Tells then name a file system that the server does not know.
    unsigned id = (unsigned)num(0);
    std::memcpy(domainP->tcDomainId, &id, 4);
    printf("domainid %u\n", id);
  } else if (!strcmp(cmd, "stress") && w.size() >= 4) {
    // On a thread of its own, so that the failure notices and recovery
    // phases of other nodes reach this one during its stress, as the
    // manager's do in the daemon.
    std::thread(stress, w[0], (unsigned)num(1), (int)num(2), (int)num(3)).detach();
  } else if (!strcmp(cmd, "workers")) {
    RevokeTab* rtP = RevokeTab::of(otInode);
    printf("workers %d pending %d ranges %d/%d\n", rtP->nRevokeWorkers, rtP->nRevokePending,
           RangeRevokeQueue::nRangeRevokeWorkers, RangeRevokeQueue::nRevokeTotal);
  } else if (!strcmp(cmd, "dump")) {
    tmDumpStats(true);
  } else if (!strcmp(cmd, "phase") && !w.empty()) {
    std::vector<int> nodes;
    for (size_t i = 1; i < w.size(); i++) nodes.push_back((int)num(i));
    long before = tmTransferBatchesSent;
    Errno e = domainP->FailureCleanup((int)num(0), nodes.data(), (int)nodes.size());
    printf("phase %d rc %d batches %ld\n", (int)num(0), e, tmTransferBatchesSent - before);
  } else if (!strcmp(cmd, "fail") && !w.empty()) {
    vrcNodeFailed((int32_t)num(0));
    printf("failed %d\n", (int)num(0));
  } else if (!strcmp(cmd, "recovered") && !w.empty()) {
    vrcNodeRecovered((int32_t)num(0));
    printf("recovered %d\n", (int)num(0));
  } else {
    return false;
  }
  return true;
}

bool option(int, const char* arg)
{
  server = atoi(arg);   // -s
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  NodeDriver d{.usage = "usage: ctnode -n NODEFILE -f FIFO -s SERVER", .options = "n:f:s:", .option = option,
               .command = runCommand};
  if (int rc = ndParseOptions(d, argc, argv)) return rc;
  // The daemon's own bound on a connect and its handshake (60 s), not a few
  // seconds: a peer's answer that comes later than the bound (its accepting
  // thread slow to run on a busy machine, or a link cut while the connect
  // is under way, which delays the answer to TCP's next retransmission)
  // leaves the pair's connection broken for the 300 s in which the peer is
  // to be declared failed, which these tests do only for the nodes they kill.
  Errno err = ndStartRpc(true);
  if (err == 0) err = TMInit();
  if (err == 0 && !setUpLocks()) err = E_NOMEM;
  if (err == 0) setUpRecLocks();
  if (err != 0) {
    fprintf(stderr, "start-up failed: %d\n", err);
    return 126;
  }
  tmSetOwnNode(myNodeAddr);
  unsigned one = 1;
  std::memcpy(fs1.uidBytes(), &one, 4);
  fs1.nameP = const_cast<char*>("fs1");
  domainP = AddNewDomain(&fs1, server);
  if (domainP == nullptr) {
    fprintf(stderr, "no domain\n");
    return 126;
  }
  fs1.stcP = domainP;
  vrcEnableReceive();
  printf("ctnode ready: node %d pid %d\n", myNodeAddr, (int)getpid());
  return ndCommandLoop(d);
}
