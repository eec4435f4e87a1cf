// The check run record: construction and tear-down, one scan step, the
// console services (prints, questions, the stop test and the watcher of the
// command connection), the exit-status word, the free list of per-thread
// caches and the statistics that participants send to the manager.
#include "pfsck/fsck.h"

#include <langinfo.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "bufmgr/PageAllocator.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/ll/LLOpenFile.h"
#include "logger/Assert.h"
#include "pfsck/FsckCache.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/FsckWire.h"
#include "pfsck/InodeProblem.h"
#include "pfsck/ParallelFsck.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

namespace {

// Builds, serves and tears down the record of one check run on a stripe group. The constructor
// leaves its work to buildRecord, which stops at the first error and may leave the record half
// built, so the destructor undoes only what the marks and pointers show was done. During the run,
// scan threads borrow caches from a shared list, while prints and questions go over the command
// connection, which a watcher thread polls. An early stop leaves its bit in the atomic status
// word. Statistics are packed into a buffer at one node and merged at another.
constexpr int ScratchSpaceMsg = 184;
// The watcher's 5-second sleep between looks at the command connection.
constexpr unsigned WatchSliceNs = 50000000u;
constexpr int WatchSlices = 100;

int poolBytesPercent(int percent)
{
  // Without a page pool the answer is 0, which buildRecord treats as having no budget to plan by,
  // not as an error.
  if (PagePoolP == nullptr)
    return 0;
  return int(int64_t(PagePoolP->totalPages) * 4096 / 100 * percent);
}

}  // namespace

Fsck::Fsck(int s, StripeGroup* sg, int f, const char* scratchDir, unsigned participant,
           unsigned logFailed, int threads, int32_t mgr, Errno* errP, int regionsPerPassArg,
           int oneInode, int mmapSize)
    : sgP(sg), sgdP(&sg->sgDesc), flags(uint32_t(f)), sock(s), logRecoveryFailed(logFailed),
      nThreads(threads > 0 ? threads : 1), singleInode(oneInode), mgrNode(mgr)
{
  *errP = buildRecord(scratchDir, participant, regionsPerPassArg, mmapSize);
}

void Fsck::copyGeometry()
{
  const StripeGroupDesc& d = *sgdP;
  nRegions = d.nAllocRegions;
  nInodeRegions = d.imapLayout.nRegions;
  nDisks = d.nDiskDataItems;
  nInodes = d.nInodes;
  sectorsPerSubblock = d.sectorsPerSubblock;
  bytesPerSubblock = sgP->getSectorSize() * d.sectorsPerSubblock;
  sectorsPerIndBlock = d.indirectBlockSize / sgP->getSectorSize();
  subblocksPerBlock = d.subblocksPerFullBlock;
  maxInodesPerSegment = getMaxInodesPerSegment(sgP, 2);
  bytesPerAllocSegment = d.bytesPerAllocSegment;
  segmentsPerAllocRegion = d.nSegmentsPerRegion;
  bytesPerAllocRegion = bytesPerAllocSegment * segmentsPerAllocRegion;
  segmentsPerInodeRegion = d.nSegmentsPerIRegion;
  inodeSize = d.inodeSize;
  subblocksPerIndBlock = sectorsPerSubblock > 0 ? sectorsPerIndBlock / sectorsPerSubblock : 0;
  // Rounds the inode count up to groups of 32 at four bytes each, then adds 40 bytes: 100 inodes
  // give 4 groups, so 16 + 40 = 56 bytes.
  bytesPerInodeSegment = 4 * ((maxInodesPerSegment + 31) / 32) + 40;
}

// Fills slot 0 for the active file system and the following slots for snapshots. The last field of
// an entry says whether this run opened the file itself; the destructor deletes only those, and
// the others are borrowed.
Errno Fsck::openInodeFiles(int online)
{
  FileSystem* fsP = sgP->getFsP();
  LLOpenFile* active = fsP != nullptr ? fsReservedFile(fsP, 0) : nullptr;
  inode0[0] = FsckInode0{0, active, 0};
  if (active == nullptr) {
    if (online)
      return E_INVAL;
    LLOpenFile* f = nullptr;
    Errno e = openInodeFile(0, sgdP->inode0Addr, &f);
    if (e != E_OK)
      return e;
    inode0[0] = FsckInode0{0, f, 1};
  }
  nInode0Files = 1;
  for (int i = 0; i < sgdP->nSGSnapItems && nInode0Files < FsckMaxInode0Files; i++) {
    const SGSnapData& s = sgdP->snapDataP[i];
    if (s.snapStatus == SnapNotInUse || s.snapStatus == SnapInvalid)
      continue;
    // Offline no file system opens the snapshot's inode file: the check
    // opens it itself, since every block the snapshot alone owns would
    // otherwise count as lost and be freed.
    LLOpenFile* f = s.snapInode0FileP;
    if (f == nullptr && !online && !s.snapInodeDA.isNULL()) {
      // A failure returns at once, but the files stored so far are counted in nInode0Files, so the
      // destructor still deletes them.
      Errno e = openInodeFile(s.snapId, s.snapInodeDA, &f);
      if (e != E_OK)
        return e;
      inode0[nInode0Files++] = FsckInode0{s.snapId, f, 1};
    } else if (f != nullptr) {
      inode0[nInode0Files++] = FsckInode0{s.snapId, f, 0};
    }
  }
  return E_OK;
}

// Opens the inode file of the active file system (0) or of a snapshot,
// whose own inode lies at da.
Errno Fsck::openInodeFile(int snapId, const RepDiskAddr& da, LLOpenFile** fP)
{
  Errno e = E_OK;
  auto* f = new LLOpenFile(sgP, nullptr, &e);
  if (f == nullptr)
    return E_NOMEM;
  if (e == E_OK)
    e = f->open(INODENUM_INODE_FILE, snapId, sgdP->inodeSize, da);
  // The caller's pointer is written only on success. A file that could not be set up or opened is
  // deleted here, so the caller has nothing to release.
  if (e != E_OK) {
    delete f;
    return e;
  }
  *fP = f;
  return E_OK;
}

Errno Fsck::buildRecord(const char* scratchDir, unsigned participant, int regionsPerPassArg,
                        int mmapSize)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  if (mgr == nullptr)
    return E_INVAL;
  // fsckCreated is set only after this succeeds, so a refused run does not later withdraw a mark
  // it never got.
  Errno e = mgr->setFsckCreated(this, 1);
  if (e != E_OK)
    return e;
  fsckCreated = 1;
  copyGeometry();
  const int online = (flags & OptOnline) != 0;
  if (regionsPerPassArg > 0) {
    regionsPerPass = regionsPerPassArg;
  } else {
    // Without an explicit count, a pass gets the regions that fit in 20% of the pool online or 50%
    // offline. A budget of 100 MB with 1 MB a region gives 100 regions, then capped at nRegions.
    int64_t bytes = int64_t(poolBytesPercent(5)) * (online ? 4 : 10);
    regionsPerPass = bytesPerAllocRegion > 0 ? int(bytes / bytesPerAllocRegion) : nRegions;
    // A result of 0 has two causes: with no pool, all regions go in one pass, while a pool too
    // small for one region falls through to the minimum of 1 below.
    if (regionsPerPass > nRegions || regionsPerPass <= 0)
      regionsPerPass = regionsPerPass <= 0 && PagePoolP == nullptr ? nRegions : regionsPerPass;
    if (regionsPerPass > nRegions)
      regionsPerPass = nRegions;
    if (regionsPerPass < 1)
      regionsPerPass = 1;
  }
  if ((e = openInodeFiles(online)) != E_OK)
    return e;
  diskInfoP = new (std::nothrow) FsckDiskInfo(sgP, &e);
  if (diskInfoP == nullptr)
    return E_NOMEM;
  if (e != E_OK)
    return e;
  problemListP = new (std::nothrow) InodeProblemList(FsckProblemCapacity, &e);
  if (problemListP == nullptr)
    return E_NOMEM;
  if (e != E_OK)
    return e;
  if ((e = buildPassState(online, (flags & OptNo) != 0)) != E_OK)
    return e;
  if (inodeSize <= 0 || inodeSize % sgP->getSectorSize() != 0)
    return E_INVAL;
  if (!online && !participant) {
    int bytes = 0;
    e = dotdot.init(nInodeRegions > 0 ? nInodeRegions : 1, nInodes, scratchDir, &bytes, 1,
                    mmapSize);
    if (e != E_OK) {
      if (sock > 0)
        rprintf(RemoteStderr, FsckMsgSet, ScratchSpaceMsg,
                "Unable to allocate sufficient scratch space of %d bytes\nin directory \"%s\" on "
                "node \"%s\".  Either free up space\nin this directory or specify an alternate "
                "directory via\nthe -t option.\n",
                bytes, scratchDir, NodeAddr::tostringx(NodeAddr(myNodeAddr)));
      return e;
    }
  }
  parallelP = new (std::nothrow) ParallelFsck(this, sgP, &e);
  if (parallelP == nullptr)
    return E_NOMEM;
  if (e != E_OK)
    return e;
  // Each scan thread's caches hold page-pool buffers for the whole run, and
  // a buffer request waits until the pool has room: no more threads than
  // a tenth of the pool can serve.
  if (PagePoolP != nullptr) {
    // With 8 inodes of 512 bytes a block and 16384-byte indirect blocks, one set is 4096 + 32768 =
    // 36864 bytes. If a tenth of the pool is 409600 bytes, 11 threads are allowed.
    const int64_t perSet = int64_t(sgdP->inodesPerBlock > 0 ? sgdP->inodesPerBlock : 1) * inodeSize +
                           2 * int64_t(sgdP->indirectBlockSize > 0 ? sgdP->indirectBlockSize : 4096);
    const int64_t most = int64_t(poolBytesPercent(10)) / perSet;
    if (nThreads > most)
      nThreads = most > 0 ? int(most) : 1;
  }
  // nThreads goes in by address because the constructor lowers it to the number of caches it could
  // make.
  threadInfoP = new (std::nothrow)
      FsckThreadInfo(this, sgP, (flags & OptNo) != 0 ? 1u : 0u, &nThreads, &e);
  if (threadInfoP == nullptr)
    return E_NOMEM;
  if (e != E_OK)
    return e;
  watcherStatus = WATCHER_STOPPED;
  status = 0;
  std::memset(queryState, 0, sizeof queryState);
  if (!participant) {
    watcherStatus = WATCHER_RUNNING;
    watcherThread = newThread(thnCmdSocketWatcher, watchForSocketTerm, this, ThPoolNonCritical);
    if (watcherThread == nullptr) {
      watcherStatus = WATCHER_STOPPED;
      return E_NOMEM;
    }
  }
  mgr->setFsckReady(this, 1);
  fsckReady = 1;
  // From here the destructor has the ready mark to withdraw; clearing this one keeps it from
  // withdrawing the created mark as well.
  fsckCreated = 0;
  return E_OK;
}

Fsck::~Fsck()
{
  // The watcher uses this record and parallelP, so it must have ended before anything below is
  // freed.
  if (watcherThread != nullptr && watcherStatus != WATCHER_STOPPED)
    waitForWatcher();
  SGMgrData* mgr = SGMgrData::of(sgP);
  if (fsckCreated)
    mgr->setFsckCreated(this, 0);
  if (fsckReady)
    mgr->setFsckReady(this, 0);
  // The map files the passes opened over an inode file go before it.
  freePassState();
  for (int i = 0; i < nInode0Files; i++)
    if (inode0[i].opened)
      delete inode0[i].fileP;
  delete diskInfoP;
  delete threadInfoP;
  delete problemListP;
  delete parallelP;
  dotdot.releaseBackingFile();
}

bool Fsck::isParticipant() const { return mgrNode != myNodeAddr; }

Errno Fsck::checkRegions(CheckPhase phase, int lowRegion, int highRegion, int startInode,
                         int endInode, int32_t requester)
{
  // Work asked for by another node needs its pass maps built here first; a request from this node
  // goes straight to the scan with the maps it has.
  if (requester != myNodeAddr) {
    Errno e = initPassMaps(lowRegion, highRegion, startInode, endInode, 0);
    if (e != E_OK)
      return e;
  }
  return checkInodeRange(startInode, endInode, phase, -1);
}

void Fsck::reinit()
{
  reinitPassState();
  if (threadInfoP != nullptr)
    threadInfoP->reinit();
  problemListP->reinit();
  repStats = RepStats();
  stats.reinit();
  std::memset(queryState, 0, sizeof queryState);
  __atomic_store_n(&status, 0, __ATOMIC_SEQ_CST);
}

// ---- console services

Errno Fsck::rprintf(RemoteOut out, int set, int msgNo, const char* fmt, ...)
{
  ASSERT(sock != -1);
  ASSERT(out == RemoteStdout || out == RemoteStderr);
  va_list ap;
  va_start(ap, fmt);
  Errno e = vrprintf(out, set, msgNo, fmt, ap);
  va_end(ap);
  return e;
}

Errno Fsck::vrprintf(RemoteOut out, int set, int msgNo, const char* fmt, va_list ap)
{
  char buf[CMD_PRINT_BUF_SIZE];
  int len = sizeof buf;
  Errno e = out == RemoteStdout ? cprintFormat(buf, &len, 0, set, msgNo, fmt, ap)
                                : eprintFormat(buf, &len, 0, set, msgNo, fmt, ap);
  if (e != E_OK)
    return e;
  int retries = 0;
  return Thread::write(sock, buf, len, &retries) == len ? E_OK : 74;
}

namespace {
// The locale's word, or the English one where the locale has none.
const char* localeWord(bool yes)
{
  const char* w = nl_langinfo(yes ? YESSTR : NOSTR);
  return w != nullptr && *w != '\0' ? w : (yes ? "yes" : "no");
}
}  // namespace

int Fsck::getAnswer(int set, int msgNo, const char* question)
{
  ASSERT(sock != -1);
  // A stopped run answers no, so a repair that waits for a yes is not begun after the user has
  // gone.
  if (checkTerminated() != E_OK)
    return 0;
  // Preset answers still print the question and the reply, so the output shows what was decided.
  // With both options set, yes wins.
  if (flags & (OptYes | OptNo)) {
    bool yes = (flags & OptYes) != 0;
    rprintf(RemoteStderr, set, msgNo, "%s", question);
    rprintf(RemoteStderr, 0, 0, "%s\n", localeWord(yes));
    return yes ? 1 : 0;
  }
  unsigned answer = 0;
  if (cgetyesno(&answer, sock, set, msgNo, question) != E_OK)
    return 0;
  // Answer 2 means no to this question and to later ones: with OptNo set, the branch above replies
  // without asking.
  if (answer == 2) {
    __atomic_or_fetch(&flags, OptNo, __ATOMIC_SEQ_CST);
    return 0;
  }
  return answer == 1 ? 1 : 0;
}

Errno Fsck::checkTerminated()
{
  Errno e = E_OK;
  // A participant learns of a stop through stopRequested, while the managing node tests the
  // connection itself. With a negative sock there is no connection to lose and the run goes on.
  if (isParticipant())
    e = stopRequested ? E_CHECK_STOPPED : E_OK;
  else
    e = sock >= 0 ? chk_for_client_term(sock) : E_OK;
  if (e != E_OK)
    setFsckStatus(StatusIncomplete);
  return e;
}

uint32_t Fsck::setFsckStatus(int bit)
{
  // Takes one bit at a time, so 0x06 would trip the assertion; 0 changes nothing and just reads
  // the word. The result is the word after the change.
  ASSERT(bit == 0 || bit == 0x02 || bit == 0x04 || bit == 0x08 || bit == 0x10);
  return __atomic_or_fetch(&status, uint32_t(bit), __ATOMIC_SEQ_CST);
}

uint32_t Fsck::maskFsckStatus(int bit)
{
  // Bit 0x10 is not accepted here: once set, it stays until the whole word is cleared.
  ASSERT(bit == 0 || bit == 0x02 || bit == 0x04 || bit == 0x08);
  return __atomic_and_fetch(&status, ~uint32_t(bit), __ATOMIC_SEQ_CST);
}

int Fsck::mevrolaIsEnabled() const
{
  return sgP != nullptr && sgdP->curFmtVersion >= 700 && sgP->mevrolaIsEnabled() ? 1 : 0;
}

void watchForSocketTerm(void* arg)
{
  auto* f = static_cast<Fsck*>(arg);
  // The run marked the watcher running before it started the thread: set
  // here again, the mark would undo a stop that a short run asked for
  // before the thread ran, and the run's end would wait for ever.
  while (f->watcherStatus == WATCHER_RUNNING) {
    if (f->checkTerminated() != E_OK) {
      f->stopRequested = 1;
      f->parallelP->doStop();
      f->parallelP->wakeSender();
      break;
    }
    // The connection is looked at every 5 s, but the run's end must not
    // wait out that sleep: it is taken in slices that see the stop.
    for (int i = 0; i < WatchSlices && f->watcherStatus == WATCHER_RUNNING; i++)
      Thread::delayFor(HiResTime(0u, WatchSliceNs), wrQxfsck, "qxfsck");
  }
  // This is the last touch of the record: once the status reads stopped, the run's end may free
  // it, so nothing after this line may use f.
  f->watcherStatus = WATCHER_STOPPED;
}

void Fsck::waitForWatcher()
{
  if (watcherStatus == WATCHER_RUNNING)
    watcherStatus = WATCHER_STOPPING;
  while (watcherStatus != WATCHER_STOPPED) {
    ASSERT(watcherStatus == WATCHER_STOPPING);
    // Polls every 10 ms, a fifth of the watcher's slice, so the wait adds little once the watcher
    // has stopped.
    Thread::delayFor(HiResTime(0u, WatchSliceNs / 5), wrQxfsck, "qxfsck");
  }
}

// ---- per-thread caches

FsckThreadInfo::FsckThreadInfo(Fsck* f, StripeGroup* sg, unsigned readOnly, int* nThreadsP,
                               Errno* errP)
{
  for (int i = 0; i < *nThreadsP; i++) {
    Errno e = E_OK;
    auto* c = new (std::nothrow) FsckCache(f, sg, readOnly, (f->flags & OptCompare) != 0, &e);
    if (c == nullptr || e != E_OK) {
      delete c;
      // Failing to make the first cache is fatal, but a later failure only lowers the thread
      // count: if 8 are asked for and the sixth fails, the run goes on with 5.
      if (i == 0) {
        *errP = c == nullptr ? E_NOMEM : e;
        return;
      }
      *nThreadsP = i;
      break;
    }
    c->next = head;
    head = c;
  }
  *errP = E_OK;
}

FsckThreadInfo::~FsckThreadInfo()
{
  // Every cache is back on the list when the run ends.
  while (head != nullptr) {
    FsckCache* c = head->next;
    delete head;
    head = c;
  }
}

void FsckThreadInfo::reinit()
{
  // Reaches only the caches on the free list, so no thread may be holding one during the call.
  for (FsckCache* c = head; c != nullptr; c = c->next)
    c->reinit();
}

FsckCache* FsckThreadInfo::getFreeCache()
{
  FsckCache* h = __atomic_load_n(&head, __ATOMIC_ACQUIRE);
  while (h != nullptr &&
         !__atomic_compare_exchange_n(&head, &h, h->next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    ;
  // There is one cache for each thread in nThreads, so a thread that takes two, or fails to return
  // one, can leave another with an empty list and trip this.
  ASSERT_TEXT(h != nullptr, "no free checker cache");
  return h;
}

void FsckThreadInfo::putFreeCache(FsckCache* c)
{
  // A failed exchange reloads h, so the next link has to be written again in each round before c
  // is published.
  FsckCache* h = __atomic_load_n(&head, __ATOMIC_ACQUIRE);
  do
    c->next = h;
  while (!__atomic_compare_exchange_n(&head, &h, c, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
}

// ---- statistics

Errno RepStats::Export(int room, int* lengthP, char* buf) const
{
  *lengthP = Length;
  if (room < Length)
    return E_NOSPC;
  for (int i = 0; i < 4; i++)
    putAt(buf, 4 * i, flag[i]);
  return E_OK;
}

Errno RepStats::import(const NodeChar*, int length, const char* buf)
{
  if (length != Length)
    return E_INVAL;
  // Only zero or not zero is tested, which reads the same in either byte order, so the sender does
  // not matter. Flags are only raised here, and taking in the same message twice changes nothing.
  for (int i = 0; i < 4; i++)
    if (getAt<uint32_t>(buf, 4 * i, false) != 0)
      flag[i] = 1;
  return E_OK;
}

void FsckStats::reinit()
{
  noCount = 0;
  std::memset(inodes, 0, sizeof inodes);
  std::memset(subblocks, 0, sizeof subblocks);
}

Errno FsckStats::Export(int room, int* lengthP, char* buf) const
{
  *lengthP = Length;
  if (room < Length)
    return E_NOSPC;
  // The 32-bit counts fill bytes 0 to 35 and the 64-bit totals start at 40, so clearing first
  // keeps stale memory out of bytes 36 to 39.
  std::memset(buf, 0, Length);
  putAt(buf, 0, noCount);
  for (int i = 0; i < 8; i++)
    putAt(buf, 4 + 4 * i, inodes[i]);
  for (int i = 0; i < 9; i++)
    putAt(buf, 40 + 8 * i, subblocks[i]);
  return E_OK;
}

Errno FsckStats::import(const NodeChar* sender, int length, const char* buf)
{
  if (length != Length)
    return E_INVAL;
  bool swap = pfsckOtherOrder(sender);
  // Adds to the local figures, so a participant's message must be taken in just once; a repeat
  // would count its inodes twice.
  for (int i = 0; i < 8; i++)
    __atomic_add_fetch(&inodes[i], getAt<uint32_t>(buf, 4 + 4 * i, swap), __ATOMIC_SEQ_CST);
  for (int i = 0; i < 9; i++)
    subblocks[i] += getAt<int64_t>(buf, 40 + 8 * i, swap);
  return E_OK;
}
