// The network-shared-disk server: service 16's handlers check each request
// (length, sender, disk, range) and queue it; the I/O workers of pool 10
// read and write the local device through the server's buffers while the
// handler waits, then the handler answers.  Requests of failed nodes are
// dropped from the queue; during a membership change the workers take none.
#include "nsd/NsdServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "nsd/NsdConfig.h"
#include "nsd/NsdGroup.h"
#include "quintal/QuintalCalls.h"
#include "tasking/DebugOutput.h"
#include "tasking/ThMutex.h"
#include "tasking/Thread.h"

// Moves requests between handler threads and worker threads through one structure, S, whose mutex
// guards the disks, the queue, the running list and the buffer pool. A handler keeps its Request
// on its own stack, links it into the queue and sleeps on doneCond until a worker, a purge or a
// refresh sets done. Workers drop the mutex just for the transfer itself. The group's mutex may be
// taken while S.mutex is held, not the other way round. nsdServerRegister sets up the mutex, and
// nsdServerRefresh then opens the disks and starts the workers.
void encodeNsdIoReq(const NsdIoReq& r, unsigned char out[NSD_IO_REQ_LEN])
{
  std::memcpy(out, &r.id, sizeof r.id);
  putBE64(out + 8, uint64_t(r.sector));
  putBE32(out + 16, r.nBytes);
  putBE32(out + 20, 0);
}

NsdIoReq decodeNsdIoReq(const unsigned char in[NSD_IO_REQ_LEN])
{
  NsdIoReq r;
  std::memcpy(&r.id, in, sizeof r.id);
  r.sector = int64_t(getBE64(in + 8));
  r.nBytes = getBE32(in + 16);
  return r;
}

void encodeNsdInfo(const NsdInfo& i, unsigned char out[NSD_INFO_REPLY_LEN])
{
  // Five big-endian words at offsets 0, 4, 8, 12 and 16; decodeNsdInfo must read them in the same
  // order.
  putBE32(out, uint32_t(i.totalSectors));
  putBE32(out + 4, uint32_t(i.maxRequestSectors));
  putBE32(out + 8, i.hasTrackBoundaries);
  putBE32(out + 12, uint32_t(i.startPhysicalSector));
  putBE32(out + 16, uint32_t(i.sectorSize));
}

NsdInfo decodeNsdInfo(const unsigned char in[NSD_INFO_REPLY_LEN])
{
  return NsdInfo{int32_t(getBE32(in)), int32_t(getBE32(in + 4)), getBE32(in + 8),
                 int32_t(getBE32(in + 12)), int32_t(getBE32(in + 16))};
}

namespace {

constexpr int SECTOR = 512;
constexpr int POOL_BUFFERS = 4;
constexpr int DEFAULT_BUF_BYTES = 1 << 20;

// The values index stateNames, so both lists must keep the same order and length.
enum ServeState { ssInactive, ssOpening, ssBroken, ssFailed, ssMoved, ssReady, ssActive, ssError,
                  ssDeleting };
const char* const stateNames[] = {"inactive", "opening", "broken", "failed", "moved",
                                  "ready", "active", "error", "deleting"};

// Owned by S.disks and guarded by S.mutex. A queued or running Request points at its disk, so an
// entry must not be deleted while one still refers to it.
struct ServedDisk {
  char name[NSD_NAME_LEN];
  NsdId id;
  char path[4096];
  int fd = -1;
  long sizeKB = 0;
  int state = ssInactive;
  int ioCount = 0;
  bool keep = false;     // still served after a refresh
};

// Lives on the stack of handleIO, while the queue and the running list hold plain pointers to it.
// The handler may therefore not return before done is set and the request is off both lists.
struct Request {
  Request* nextP = nullptr;
  int32_t node;
  int type;
  ServedDisk* diskP;
  NsdIoReq io;
  const VrcMsgHeader* hdrP;
  char* buf = nullptr;
  // True when buf came from the pool and counts in buffersOut; bufGen then tells which pool size
  // it belongs to.
  bool pooled = false;
  int bufGen = 0;
  Errno err = E_OK;
  bool done = false;
};

struct Server {
  StaticThMutex mutex;
  StaticThCond queueCond;   // workers wait for requests
  StaticThCond doneCond;    // handlers and purges wait for completions
  StaticThCond bufCond;     // requests wait for a buffer
  bool ready = false;
  bool stop = false;
  std::vector<ServedDisk*> disks;
  Request* head = nullptr;
  Request* tail = nullptr;
  int queued = 0;
  // Requests a worker has taken and not yet finished. They are no longer in the queue, so a purge
  // has to look here too.
  std::vector<Request*> running;
  int workers = 0;
  int idleWorkers = 0;
  int bufBytes = DEFAULT_BUF_BYTES;
  int bufGen = 0;           // counts the pool's size changes
  std::vector<char*> freeBufs;
  int buffersOut = 0;
  long nReads = 0, nWrites = 0, nRefused = 0;
} S;

void serverInit()
{
  // Both nsdServerRegister and nsdServerRefresh call this; the second call must not set up the
  // mutex and conditions again.
  if (S.ready)
    return;
  S.mutex.init(mtxNsdServerStateClassMutex);
  S.queueCond.init(&S.mutex, cvNSDQueue);
  S.doneCond.init(&S.mutex, cvNSDServer);
  S.bufCond.init(&S.mutex, cvNSDState);
  S.ready = true;
}

char* allocBuf(size_t bytes)
{
  void* p = nullptr;
  // Direct I/O needs aligned memory, which plain malloc does not promise at this boundary. The
  // result is released with free.
  return posix_memalign(&p, 4096, bytes) == 0 ? static_cast<char*>(p) : nullptr;
}

// The pool's buffers (mutex held); false when one cannot be allocated.
bool fillPool()
{
  // Buffers in use count towards the pool: with 1 free and 2 out, one more is allocated. After a
  // failure the buffers already added stay in the pool.
  while (int(S.freeBufs.size()) + S.buffersOut < POOL_BUFFERS) {
    char* b = allocBuf(size_t(S.bufBytes));
    if (b == nullptr)
      return false;
    S.freeBufs.push_back(b);
  }
  return true;
}

ServedDisk* findDisk(const NsdId& id)
{
  // The caller holds S.mutex. A disk in any other state is treated as not served, so the handlers
  // do not reach a disk without an open device.
  for (ServedDisk* d : S.disks)
    if (d->id == id && d->state == ssActive)
      return d;
  return nullptr;
}

// Only members that have not failed may use the disks.
bool senderAccepted(const RpcContext* ctx)
{
  int32_t node = int32_t(ctx->msgP->sourceNode);
  int nodeNo = -1;
  if (ctx->incarnationP != nullptr && ctx->incarnationP->hasFailed())
    return false;
  // This node passes without a lookup in the configuration; any other sender must be a configured
  // node. The membership state is checked last, for both.
  if (node != myNodeAddr &&
      (theClusterCfg == nullptr || clusterCfg().nodeNo(node, &nodeNo, 0) != E_OK))
    return false;
  return nsdNodeMayUseDisks(node);
}

Errno getBuffer(Request* r)
{
  // A request larger than a pool buffer gets one of its own, which is not counted in buffersOut
  // and is freed after use.
  if (r->io.nBytes > uint32_t(S.bufBytes)) {
    r->buf = allocBuf(r->io.nBytes);
    return r->buf ? E_OK : E_NOMEM;
  }
  while (S.freeBufs.empty()) {
    // Running out of memory is an error just when no buffer is out. Otherwise one will come back
    // through putBuffer, and waiting for it is enough.
    if (!fillPool() && S.buffersOut == 0)
      return E_NOMEM;
    if (S.freeBufs.empty())
      S.bufCond.wait(wrNsdWorkerThreadWaitingForMemory, "NSD worker thread waiting for memory");
  }
  r->buf = S.freeBufs.back();
  S.freeBufs.pop_back();
  S.buffersOut++;
  r->pooled = true;
  r->bufGen = S.bufGen;
  return E_OK;
}

void putBuffer(Request* r)
{
  if (!r->pooled) {
    std::free(r->buf);
  } else {
    // A buffer of an older size is not kept.
    if (r->bufGen == S.bufGen) {
      // Only a buffer of the current size lowers the count. nsdServerBlocksizeChange has already
      // reset it to 0 for the older ones: with 2 of those out, lowering it here would give -2.
      S.buffersOut--;
      S.freeBufs.push_back(r->buf);
    } else {
      std::free(r->buf);
    }
    S.bufCond.broadcast(0);
  }
  r->buf = nullptr;
}

void enqueue(Request* r)
{
  if (S.tail)
    S.tail->nextP = r;
  else
    S.head = r;
  S.tail = r;
  S.queued++;
  // One new request needs one worker, so a single wake-up will do; resuming and stopping broadcast
  // instead.
  S.queueCond.signal();
}

// The oldest request, once I/O is not suspended (mutex held); null when the
// server stops.
Request* dequeue()
{
  for (;;) {
    // Stop is tested before the queue, so a stopping worker leaves queued requests where they are.
    if (S.stop)
      return nullptr;
    // The mutex is held from this test until the wait begins. nsdServerResume needs the same mutex
    // to broadcast, so a resume between the two cannot be missed.
    if (S.head != nullptr && !nsdIOSuspended())
      break;
    S.idleWorkers++;
    if (S.head != nullptr)
      S.queueCond.wait(wrWaitingForResumeNSDIO, "waiting for resume of NSD I/O");
    else
      S.queueCond.wait(wrWaitingForWork, "waiting for work");
    S.idleWorkers--;
  }
  Request* r = S.head;
  S.head = r->nextP;
  if (S.head == nullptr)
    S.tail = nullptr;
  S.queued--;
  r->nextP = nullptr;
  // Entered under the same hold of the mutex that unlinks it, so a purge finds the request either
  // in the queue or here.
  S.running.push_back(r);
  return r;
}

Errno transfer(Request* r)
{
  size_t n = r->io.nBytes;
  // Widened before the multiplication, so that large sector numbers do not overflow an int. Sector
  // 8 gives byte offset 4096.
  off_t off = off_t(r->io.sector) * SECTOR;
  if (r->type == nsdMsgWrite) {
    // The data of a write is fetched into the buffer here, in the worker; if that fails the device
    // is not touched.
    Errno e = vrcGetData(r->hdrP, r->io.nBytes, r->buf);
    if (e != E_OK)
      return e;
  }
  return nsdLocalTransfer(r->diskP->fd, r->type == nsdMsgWrite, off, r->buf, n);
}

void workerBody(void*)
{
  S.mutex.acquire();
  for (;;) {
    Request* r = dequeue();
    if (r == nullptr)
      break;
    // The transfer may block for long, so it runs without the mutex; the request stays in
    // S.running meanwhile.
    S.mutex.release();
    Errno e = transfer(r);
    S.mutex.acquire();
    r->err = e;
    // The handler cannot act on done until the mutex is released, so r may still be used below.
    // Failed transfers are counted too.
    r->done = true;
    r->diskP->ioCount++;
    if (r->type == nsdMsgWrite)
      S.nWrites++;
    else
      S.nReads++;
    for (size_t i = 0; i < S.running.size(); i++)
      if (S.running[i] == r) {
        S.running.erase(S.running.begin() + long(i));
        break;
      }
    S.doneCond.broadcast(0);
  }
  S.workers--;
  // Wakes stopWorkers, which waits for the worker count to reach zero.
  S.doneCond.broadcast(0);
  S.mutex.release();
}

// The size of the request record, or 0 for a type without one.
Errno refuse(Errno e)
{
  // Takes the mutex itself, so it must not be called with the mutex held; handleIO counts by hand
  // where it already holds it.
  S.mutex.acquire();
  S.nRefused++;
  S.mutex.release();
  return e;
}

Errno handleGetInfo(RpcContext* ctx, void* data)
{
  if (!senderAccepted(ctx))
    return refuse(E_PERM);
  if (ctx->msgP->msg_len != sizeof(NsdId) || data == nullptr)
    return refuse(E_INVAL);
  NsdId id;
  std::memcpy(&id, data, sizeof id);
  S.mutex.acquire();
  ServedDisk* d = S.ready ? findDisk(id) : nullptr;
  NsdInfo info{};
  if (d != nullptr) {
    long sectors = d->sizeKB * 2;
    // The reply field has 32 bits, so larger disks report the highest value: 1073741824 KB are
    // 2147483648 sectors, sent as 2147483647. nsdRequestFits still checks against the full size.
    info.totalSectors = int32_t(sectors > 0x7FFFFFFF ? 0x7FFFFFFF : sectors);
    info.maxRequestSectors = int32_t(NSD_MAX_IO_BYTES / SECTOR);
    info.sectorSize = SECTOR;
  }
  S.mutex.release();
  if (d == nullptr)
    return refuse(E_NODEV);
  unsigned char out[NSD_INFO_REPLY_LEN];
  encodeNsdInfo(info, out);
  vrcSendReplyVa(ctx, NSD_INFO_REPLY_LEN, out, -1);
  return E_OK;
}

Errno handleIO(RpcContext* ctx, void* data, int type)
{
  Request r;
  if (!senderAccepted(ctx))
    return refuse(E_PERM);
  Errno e = nsdCheckIoRequest(ctx->msgP->msg_len, data, type, &r.io);
  if (e != E_OK)
    return refuse(e);
  r.node = int32_t(ctx->msgP->sourceNode);
  r.type = type;
  r.hdrP = ctx->msgP;
  S.mutex.acquire();
  r.diskP = S.ready ? findDisk(r.io.id) : nullptr;
  // Without a worker nothing would complete the request and the handler would wait forever, so it
  // is refused like an unknown disk.
  if (r.diskP == nullptr || S.workers == 0) {
    S.nRefused++;
    S.mutex.release();
    return E_NODEV;
  }
  if (!nsdRequestFits(r.io, r.diskP->sizeKB)) {
    S.nRefused++;
    S.mutex.release();
    return E_RANGE;
  }
  e = getBuffer(&r);
  if (e == E_OK) {
    enqueue(&r);
    // doneCond is shared by all handlers, purges and stopWorkers, so a wake-up may be meant for
    // another; each handler tests its own flag.
    while (!r.done)
      S.doneCond.wait(wrWaitingForNSDIOToFinish, "waiting for NSD I/O to finish");
    e = r.err;
  }
  S.mutex.release();
  // The reply goes out without the mutex, so a slow send does not hold up the workers. On an error
  // no reply is sent here and the code is returned.
  if (e == E_OK) {
    if (type == nsdMsgRead)
      vrcSendReplyVa(ctx, int(r.io.nBytes), r.buf, -1);
    else
      vrcSendReplyVa(ctx, -1);
  }
  // The buffer goes back after the reply, since a read's reply is sent from it.
  if (r.buf != nullptr) {
    S.mutex.acquire();
    putBuffer(&r);
    S.mutex.release();
  }
  return e;
}

Errno handleRead(RpcContext* ctx, void* data) { return handleIO(ctx, data, nsdMsgRead); }
Errno handleWrite(RpcContext* ctx, void* data) { return handleIO(ctx, data, nsdMsgWrite); }

// The body: failed node addresses, 4 bytes each, big-endian.
Errno handlePurge(RpcContext* ctx, void* data)
{
  if (!senderAccepted(ctx))
    return refuse(E_PERM);
  uint32_t len = ctx->msgP->msg_len;
  // At most 4096 nodes, that is 16384 bytes. A body of 12 bytes names three nodes.
  if (len == 0 || len % 4 != 0 || len > 4 * 4096 || data == nullptr)
    return refuse(E_INVAL);
  std::vector<int32_t> nodes(len / 4);
  for (size_t i = 0; i < nodes.size(); i++)
    nodes[i] = int32_t(getBE32(static_cast<const unsigned char*>(data) + 4 * i));
  nsdServerPurgeLocal(nodes.data(), int(nodes.size()));
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

int wantedWorkers(int servedDisks)
{
  if (servedDisks == 0)
    return 0;
  // With 3 threads per disk, 2 disks and a minimum of 16, the product 6 is raised to 16. The
  // maximum is applied last, so it wins over a larger minimum.
  int n = nsdThreadsPerDisk * servedDisks;
  if (n < nsdMinWorkerThreads)
    n = nsdMinWorkerThreads;
  return n > nsdMaxWorkerThreads ? nsdMaxWorkerThreads : n;
}

// Opens the device for transfers that reach the disk before they are
// answered: direct I/O, or synchronous writes where the device's file
// system has no direct I/O.
int openServed(const char* path)
{
  int fd = open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
  if (fd < 0 && errno == EINVAL)
    fd = open(path, O_RDWR | O_DSYNC | O_CLOEXEC);
  return fd;
}

struct RefreshWork {
  std::vector<ServedDisk*> wanted;
};

void collectServed(NsdDiskConfig* c, void* arg)
{
  if (!c->servedHere())
    return;
  auto* w = static_cast<RefreshWork*>(arg);
  ServedDisk* d = new (std::nothrow) ServedDisk;
  if (d == nullptr)
    return;
  std::memcpy(d->name, c->name, sizeof d->name);
  d->id = c->id;
  d->sizeKB = c->sizeKB;
  if (!nsdResolveDevice(c->localDev, d->path)) {
    // A disk whose device is not found stays in the list with an empty path: refresh does not open
    // it, but the dump can show it.
    d->state = ssBroken;
    d->path[0] = '\0';
  }
  w->wanted.push_back(d);
}

void stopWorkers()
{
  // The caller holds the mutex, which the wait gives up so that workers can finish their transfers
  // and leave. The flag is cleared afterwards, since new workers would otherwise exit at once.
  S.stop = true;
  S.queueCond.broadcast(0);
  while (S.workers > 0)
    S.doneCond.wait(wrWaitingForNSDIOToFinish, "waiting for NSD I/O to finish");
  S.stop = false;
}

}  // namespace

// The request's sectors against the disk's, as differences: a sector near
// the top of its range would make a sum overflow and pass.
bool nsdRequestFits(const NsdIoReq& io, long sizeKB)
{
  int64_t total = int64_t(sizeKB) * 2;
  int64_t count = int64_t(io.nBytes / SECTOR);
  // A disk of 100 KB has 200 sectors. A request of 4096 bytes covers 8, so sector 192 is the last
  // start that fits and 193 is refused. Testing count first keeps the difference from going
  // negative.
  return io.sector >= 0 && count <= total && io.sector <= total - count;
}

Errno nsdCheckIoRequest(uint32_t msgLen, const void* data, int type, NsdIoReq* io)
{
  if (msgLen != NSD_IO_REQ_LEN || data == nullptr)
    return E_INVAL;
  *io = decodeNsdIoReq(static_cast<const unsigned char*>(data));
  // Lengths must be whole sectors: 1024 passes as two sectors, 1000 is refused.
  if (io->nBytes == 0 || io->nBytes % SECTOR != 0 || io->nBytes > NSD_MAX_IO_BYTES || io->sector < 0)
    return E_INVAL;
  // The first sector holds the disk's label, which no file-system write
  // replaces.
  if (type == nsdMsgWrite && io->sector == 0)
    return E_WRITE_SECTOR0;
  return E_OK;
}

Errno nsdLocalTransfer(int fd, bool write, off_t off, char* p, size_t n)
{
  size_t done = 0;
  // A transfer may move fewer bytes than asked, so the loop goes on from where it stopped: after
  // 4096 of 8192 bytes, the next call starts at off + 4096.
  while (done < n) {
    ssize_t k = write ? pwrite(fd, p + done, n - done, off + off_t(done))
                      : pread(fd, p + done, n - done, off + off_t(done));
    if (k < 0 && errno == EINTR)
      continue;
    // Zero bytes means no progress, such as a read at the end of the device. It becomes E_IO,
    // because errno is not set then and the loop would not end.
    if (k <= 0)
      return k < 0 ? Errno(errno) : E_IO;
    done += size_t(k);
  }
  return E_OK;
}

Errno nsdServerRegister()
{
  static VrcMsgDesc table[NSD_MSG_TYPES] = {
      {handleGetInfo, "nsdMsgGetInfo", 0},
      {handleRead, "nsdMsgRead", 0},
      {handleWrite, "nsdMsgWrite", 0},
      {handlePurge, "nsdMsgPurge", 0},
  };
  // Comes before the registration, because the handlers use the mutex as soon as requests arrive.
  serverInit();
  Thread::changeThreadPoolSize(ThPoolNsdWorkers, nsdMaxWorkerThreads);
  return vrcRegisterService(NSD_SERVICE, NSD_SERVICE_VERSION, NSD_MSG_TYPES, table);
}

Errno nsdServerRefresh()
{
  serverInit();
  RefreshWork w;
  nsdConfigForEach(collectServed, &w);
  S.mutex.acquire();
  // Disks served before and still served keep their open device.
  for (ServedDisk*& d : w.wanted)
    for (ServedDisk* old : S.disks)
      if (old->id == d->id && std::strcmp(old->path, d->path) == 0 && old->state == ssActive) {
        // Only an active disk with the same id and path is reused; one that is broken or in error
        // gets a new entry and is tried again.
        old->keep = true;
        old->sizeKB = d->sizeKB;
        delete d;
        d = old;
      }
  bool dropping = false;
  for (ServedDisk* old : S.disks)
    dropping |= !old->keep;
  // Requests may be running on a device that is closed: the workers stop
  // first and restart below.
  if (dropping && S.workers > 0)
    stopWorkers();
  // Takes out queued requests for disks about to be deleted and completes them with E_NODEV. This
  // must come before the delete below, since each request points at its disk.
  for (Request** pp = &S.head; *pp != nullptr;) {
    Request* r = *pp;
    if (!r->diskP->keep) {
      *pp = r->nextP;
      S.queued--;
      r->err = E_NODEV;
      r->done = true;
      continue;
    }
    pp = &r->nextP;
  }
  // The loop above may have removed the last element, so the tail is found again from the head; an
  // empty queue leaves it null.
  S.tail = S.head;
  while (S.tail != nullptr && S.tail->nextP != nullptr)
    S.tail = S.tail->nextP;
  S.doneCond.broadcast(0);
  for (ServedDisk* old : S.disks) {
    if (old->keep)
      continue;
    if (old->fd >= 0)
      close(old->fd);
    delete old;
  }
  S.disks = w.wanted;
  int active = 0;
  for (ServedDisk* d : S.disks) {
    d->keep = false;
    // Only new entries with a resolved path are opened. Kept disks are already active and broken
    // ones have no path.
    if (d->state == ssInactive && d->path[0] != '\0') {
      d->state = ssOpening;
      d->fd = openServed(d->path);
      d->state = d->fd >= 0 ? ssActive : ssError;
    }
    active += d->state == ssActive;
  }
  Errno rc = E_OK;
  if (active > 0 && !fillPool())
    rc = E_NOMEM;
  int want = wantedWorkers(active);
  // Only missing workers are started; a lower target does not end running ones. Each is counted
  // before it starts and uncounted again if the thread cannot be made.
  while (rc == E_OK && S.workers < want) {
    S.workers++;
    if (newThread(thnNSDIOWorker, workerBody, nullptr, ThPoolNsdWorkers) == nullptr) {
      S.workers--;
      rc = E_NOMEM;
    }
  }
  S.mutex.release();
  return rc;
}

void nsdServerTerm()
{
  if (!S.ready)
    return;
  S.mutex.acquire();
  // Workers must be gone before the devices are closed and the disks they use are deleted.
  if (S.workers > 0)
    stopWorkers();
  for (ServedDisk* d : S.disks) {
    if (d->fd >= 0)
      close(d->fd);
    delete d;
  }
  S.disks.clear();
  for (char* b : S.freeBufs)
    std::free(b);
  S.freeBufs.clear();
  S.mutex.release();
}

bool nsdServerRunning()
{
  if (!S.ready)
    return false;
  // Takes the mutex itself, so callers must ask before they lock it.
  S.mutex.acquire();
  bool r = S.workers > 0;
  S.mutex.release();
  return r;
}

void nsdServerPurgeLocal(const int32_t* nodes, int n)
{
  if (!S.ready)
    return;
  auto failed = [&](int32_t node) {
    for (int i = 0; i < n; i++)
      if (nodes[i] == node)
        return true;
    return false;
  };
  S.mutex.acquire();
  Request** pp = &S.head;
  // The tail is rebuilt on the way, as the last request that stays. If the queue holds requests of
  // nodes 3, 5 and 3 and node 3 failed, head and tail both end at the request of node 5.
  S.tail = nullptr;
  while (*pp != nullptr) {
    Request* r = *pp;
    if (failed(r->node)) {
      *pp = r->nextP;
      S.queued--;
      r->err = E_NODE_FAILED;
      r->done = true;
      continue;
    }
    S.tail = r;
    pp = &r->nextP;
  }
  S.doneCond.broadcast(0);
  // A running transfer is not cancelled but waited for, so that it does not reach the disk after
  // the purge has returned.
  for (;;) {
    bool busy = false;
    for (Request* r : S.running)
      busy |= failed(r->node);
    if (!busy)
      break;
    S.doneCond.wait(wrWaitingForNSDServersToPurgeIORequests,
                    "waiting for NSD servers to purge I/O requests");
  }
  S.mutex.release();
}

// Wakes the workers after I/O resumes.
void nsdServerResume()
{
  if (!S.ready)
    return;
  S.mutex.acquire();
  S.queueCond.broadcast(0);
  S.mutex.release();
}

Errno nsdServerBlocksizeChange(int blockSize)
{
  if (!S.ready || blockSize <= 0)
    return E_OK;
  if (blockSize == S.bufBytes || !nsdServerRunning())
    return E_OK;
  // Keeps workers from starting requests during the change; transfers already running go on with
  // their old buffers.
  nsdSuspendIO();
  S.mutex.acquire();
  Errno rc = E_OK;
  {
    for (char* b : S.freeBufs)
      std::free(b);
    S.freeBufs.clear();
    // Buffers still out are written off: the new generation makes putBuffer free them instead of
    // returning them to the pool, so fillPool can allocate a full set now.
    S.buffersOut = 0;
    S.bufGen++;
    S.bufBytes = blockSize;
    if (!fillPool())
      rc = E_NOMEM;
  }
  S.mutex.release();
  // Also reached when the pool could not be filled, so that the suspension does not stay behind.
  // getBuffer tries to fill the pool again when it finds it empty.
  nsdResumeIO();
  return rc;
}

void nsdServerDump()
{
  if (!nsdServerRunning())
    return;
  // nsdIOSuspended takes the group's mutex inside this one, the same order as in dequeue.
  S.mutex.acquire();
  dprintf("\nNSD server:\n  state %s, %d worker threads (%d idle), %d requests queued, "
          "%d running\n",
          nsdIOSuspended() ? "suspended" : "active", S.workers, S.idleWorkers, S.queued,
          int(S.running.size()));
  dprintf("  buffers: %d of %d bytes free, %d in use; %ld reads, %ld writes, %ld refused\n",
          int(S.freeBufs.size()), S.bufBytes, S.buffersOut, S.nReads, S.nWrites, S.nRefused);
  for (ServedDisk* d : S.disks)
    dprintf("  disk %s device %s state %s iocnt %d size %ld MB\n", d->name,
            d->path[0] ? d->path : "(none)", stateNames[d->state], d->ioCount, d->sizeKB / 1024);
  for (Request* r = S.head; r != nullptr; r = r->nextP)
    dprintf("  queued %s from node %d disk %s sector %lld bytes %u\n",
            r->type == nsdMsgWrite ? "write" : "read", r->node, r->diskP->name,
            (long long)r->io.sector, r->io.nBytes);
  S.mutex.release();
}

const char* nsdServedDiskState(const char* name, int* ioCount, int* sizeMB)
{
  *ioCount = 0;
  *sizeMB = 0;
  if (!S.ready)
    return "unknown";
  const char* state = "unknown";
  S.mutex.acquire();
  for (ServedDisk* d : S.disks)
    if (std::strcmp(d->name, name) == 0) {
      // The names are string constants, so the pointer stays valid after the mutex is released.
      // The size is rounded down to whole MB: 1536 KB gives 1.
      state = stateNames[d->state];
      *ioCount = d->ioCount;
      *sizeMB = int(d->sizeKB / 1024);
    }
  S.mutex.release();
  return state;
}
