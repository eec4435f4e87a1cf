// Service 10: the answers of other nodes' record-lock revokes reach the
// waiting kernel request they name, which the kernel looks up among its
// queued sleepers (a cookie is never followed as an address here).
#include "lockmgr/RecLockService.h"

#include <cstring>
#include <mutex>

#include "classes/basic/ByteOrder.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "tasking/linux/KernelCalls.h"

bool recLockDecode(int type, const void* body, uint32_t len, bool big, RecLockMsg* m)
{
  if (len < (type == rlmFlock ? RECLOCK_FLOCK_BYTES : RECLOCK_RETRY_BYTES)) return false;
  ByteReader r(body, len, big);
  *m = {};
  m->cookie = r.u64();
  m->seq = r.i32();
  m->result = r.i32();
  if (type != rlmFlock) return true;
  // The lock on the wire: type, whence, host id, process id (64-bit), a
  // word not set, reserved, start, length, reserved, 0.
  m->lock.type = r.u16();
  m->lock.whence = r.u16();
  m->lock.sysid = r.u32();
  m->lock.pid = uint32_t(r.i64());
  r.skip(8);
  m->lock.start = r.u64();
  m->lock.length = r.u64();
  return r.ok();
}

namespace {

// The waits noted, by cookie (a sleeper's address is unique while it is
// queued, so a new attempt of the same request takes its old slot).  A wait
// that ended otherwise (a signal, an unmount) stays until a failure or until
// its slot is needed: the kernel ignores a cookie and attempt it no longer
// queues.
struct RemoteWait {
  uint64_t cookie;
  int32_t seq;
};
constexpr int kMaxRemoteWaits = 1024;
std::mutex remoteWaitsMutex;
RemoteWait remoteWaits[kMaxRemoteWaits];
int nRemoteWaits = 0;
int oldestRemoteWait = 0;

int findRemoteWait(uint64_t cookie)
{
  for (int i = 0; i < nRemoteWaits; i++)
    if (remoteWaits[i].cookie == cookie) return i;
  return -1;
}

void forgetRemoteWait(uint64_t cookie)
{
  std::lock_guard<std::mutex> g(remoteWaitsMutex);
  int i = findRemoteWait(cookie);
  if (i >= 0) remoteWaits[i] = remoteWaits[--nRemoteWaits];
}

}  // namespace

void recLockNoteRemoteWait(const uint8_t* acquireData)
{
  RemoteWait w;
  std::memcpy(&w.cookie, acquireData, sizeof w.cookie);
  std::memcpy(&w.seq, acquireData + sizeof w.cookie, sizeof w.seq);
  std::lock_guard<std::mutex> g(remoteWaitsMutex);
  int i = findRemoteWait(w.cookie);
  if (i < 0 && nRemoteWaits < kMaxRemoteWaits) i = nRemoteWaits++;
  if (i < 0) {
    i = oldestRemoteWait;
    oldestRemoteWait = (oldestRemoteWait + 1) % kMaxRemoteWaits;
  }
  remoteWaits[i] = w;
}

void recLockRetryRemoteWaits()
{
  RemoteWait waits[kMaxRemoteWaits];
  int n;
  {
    std::lock_guard<std::mutex> g(remoteWaitsMutex);
    n = nRemoteWaits;
    std::memcpy(waits, remoteWaits, sizeof(RemoteWait) * size_t(n));
    nRemoteWaits = 0;
  }
  int32_t retry = 0;
  for (int i = 0; i < n; i++)
    (void)kxSendFlock(long(waits[i].cookie), long(&waits[i].seq), 0, long(&retry));
}

Errno RecLockMessageHandler(RpcContext* ctx, void* body)
{
  if (ctx->incarnationP && ctx->incarnationP->hasFailed()) return E_SENDER_FAILED;
  int type = ctx->msgP->msg_type;
  if (type != rlmPing) {
    ASSERT(type == rlmFlock || type == rlmRetry);
    ASSERT(body != nullptr && ctx->nodeCharP != nullptr);
    RecLockMsg m;
    bool whole = recLockDecode(type, body, ctx->msgP->msg_len, ctx->nodeCharP->bigEndian, &m);
    ASSERT(whole);
    forgetRemoteWait(m.cookie);
    int rc = kxSendFlock(long(m.cookie), long(&m.seq), type == rlmFlock ? long(&m.lock) : 0,
                         long(&m.result));
    ASSERT(rc == 0);
  }
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

Errno RecLockInit()
{
  static VrcMsgDesc table[rlmMsgTypes] = {{RecLockMessageHandler, "RecLockPing", 0},
                                          {RecLockMessageHandler, "RecLockFlock", 0},
                                          {RecLockMessageHandler, "RecLockRetry", 0}};
  return vrcRegisterService(RECLOCK_SERVICE, 1, rlmMsgTypes, table);
}
