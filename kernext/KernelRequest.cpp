// Kernel requests to the daemon: credentials, the null request, and the
// super-user's test entry that runs one kernel request on the calling
// thread (control-device code 122), so that the channel can be driven from
// outside the module.
#include "kernext/KernelRequest.h"

#include <cstring>
#include <new>

#include "fs/cache/KernelRequestParms.h"
#include "kernext/FsRequests.h"
#include "kernext/KTrace.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"
#include "pagemgr/KernelPool.h"
#include "platform/host/Cxi.h"

Errno packCredentials(const ext_cred_t* cred, MBCredArea* area, void** bufPP)
{
  *bufPP = nullptr;
  int bytes = credBytes(cred->nGroups);
  if (bytes <= CRED_INLINE_BYTES) {
    std::memcpy(area->inlineCred, cred, size_t(bytes));
    area->credP = reinterpret_cast<ext_cred_t*>(area->inlineCred);
    return E_OK;
  }
  int err = 0;
  void* bufP = kShAlloc(bytes, 0, 0, "credBufP", &err);
  if (!bufP)
    return err ? err : E_NOMEM;
  std::memcpy(bufP, cred, size_t(bytes));
  area->credP = static_cast<ext_cred_t*>(bufP);
  *bufPP = bufP;
  return E_OK;
}

void freeCredentials(void* bufP)
{
  if (bufP)
    kShFree(bufP, 0);
}

// A request of one word and a result word: the common pattern.
Errno sendWordRequest(KernelOperation* kop, MailboxMsgType type, int word)
{
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(kop, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  mbP->msgType = type;
  MBNullParms* p = mbP->parms<MBNullParms>();
  p->word = word;
  p->result = 0;
  rc = mbP->sendToDaemonWithReply();
  if (rc == E_OK)
    rc = p->result;
  mbP->kFree();
  return rc;
}

Errno kKVLNull(KernelOperation* kop, int word)
{
  return sendWordRequest(kop, MBNull, word);
}

Errno kKVLMalloc(int bytes)
{
  return sendWordRequest(nullptr, MBMalloc, bytes);
}

bool kernelThreadMayGrowPool()
{
  return DaemonPID <= 0 || cxiGetPid() != DaemonPID;
}

// Steps of a request's trace records: begun, mailbox taken, sent.
enum { REQ_BEGIN = 0, REQ_MAILBOX = 1, REQ_SENT = 2 };

KernelRequest::~KernelRequest()
{
  for (int i = 0; i < nBufs; i++)
    kShFree(bufs[i], 0);
  if (mbP)
    mbP->kFree();
}

Errno KernelRequest::take(KernelOperation* kop, MailboxMsgType type, MailboxAllocType cls,
                          unsigned wait)
{
  msgType = type;
  KTRACE(TRACE_VNODE, 1, TRC_KERNEL_REQUEST, 3, type, REQ_BEGIN, 0);
  Errno rc = KernelMailbox::getFree(kop, cls, wait, &mbP);
  if (rc) {
    KTRACE(TRACE_VNODE, 1, TRC_KERNEL_REQUEST, 3, type, REQ_MAILBOX, rc);
    return rc;
  }
  mbP->msgType = type;
  return E_OK;
}

Errno KernelRequest::putCred(const ext_cred_t* cred, MBCredArea* area)
{
  void* bufP = nullptr;
  Errno rc = packCredentials(cred, area, &bufP);
  if (bufP)
    bufs[nBufs++] = bufP;
  return rc;
}

void* KernelRequest::buffer(int bytes, const char* tag, Errno* rcP)
{
  ASSERT(nBufs < MAX_BUFFERS);
  int err = 0;
  void* bufP = kShAlloc(bytes, 0, 0, tag, &err);
  if (!bufP) {
    *rcP = err ? err : E_NOMEM;
    return nullptr;
  }
  bufs[nBufs++] = bufP;
  return bufP;
}

Errno KernelRequest::send()
{
  Errno rc = mbP->sendToDaemonWithReply();
  KTRACE(TRACE_VNODE, 1, TRC_KERNEL_REQUEST, 3, msgType, REQ_SENT, rc);
  return rc;
}

Errno KernelRequest::sendOneWay()
{
  Errno rc = mbP->sendToDaemon();
  KTRACE(TRACE_VNODE, 1, TRC_KERNEL_REQUEST, 3, msgType, REQ_SENT, rc);
  if (rc == E_OK)
    mbP = nullptr;
  return rc;
}

namespace {

// Mailboxes and usage rights that test calls keep across calls.
constexpr int TEST_KEPT = 16;
KernelMailbox* keptMailbox[TEST_KEPT];
int keptRights;

Errno keepFreeMailbox(int allocType, int wait)
{
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MailboxAllocType(allocType), unsigned(wait), &mbP);
  if (rc)
    return rc;
  for (KernelMailbox*& k : keptMailbox)
    if (!k) {
      k = mbP;
      return E_OK;
    }
  mbP->kFree();
  return E_NOMEM;
}

void freeKeptMailboxes()
{
  for (KernelMailbox*& k : keptMailbox)
    if (k) {
      k->kFree();
      k = nullptr;
    }
}

// A one-way message of the given type on the worker class.
Errno sendOneWay(int type, int word)
{
  KernelMailbox* mbP = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mbP);
  if (rc)
    return rc;
  mbP->msgType = type;
  mbP->parms<MBNullParms>()->word = word;
  rc = mbP->sendToDaemon();
  if (rc)
    mbP->kFree();
  return rc;
}

Errno takeRight()
{
  cxiBlockingMutexAcquire(&SegmentLock);
  int taken = WaitMBUsageRight();
  if (taken)
    keptRights++;
  cxiBlockingMutexRelease(&SegmentLock);
  return taken ? Errno(E_OK) : Errno(E_DAEMON_DEATH);
}

Errno giveRight()
{
  cxiBlockingMutexAcquire(&SegmentLock);
  if (keptRights > 0) {
    keptRights--;
    ReleaseMBUsageRight();
  }
  cxiBlockingMutexRelease(&SegmentLock);
  return E_OK;
}

// Kernel operations that test calls keep, on one test mount whose
// StripeGroup the caller names.
zeltVfsData_t testVfs;
KernelOperation keptOps[TEST_KEPT];
bool keptOpUsed[TEST_KEPT];

Errno beginKeptOperation(long sgAddr)
{
  testVfs.vfsFlags = VFS_MOUNTED;
  testVfs.sgPtr = reinterpret_cast<void*>(sgAddr);
  for (int i = 0; i < TEST_KEPT; i++)
    if (!keptOpUsed[i]) {
      keptOpUsed[i] = true;
      Errno rc = keptOps[i].kBegin(&testVfs, KOP_MUST_BE_MOUNTED, -1, 1);
      if (rc)
        keptOpUsed[i] = false;
      return rc;
    }
  return E_NOMEM;
}

Errno endKeptOperation()
{
  for (int i = 0; i < TEST_KEPT; i++)
    if (keptOpUsed[i]) {
      keptOps[i].~KernelOperation();
      new (&keptOps[i]) KernelOperation();
      keptOpUsed[i] = false;
      return E_OK;
    }
  return E_INVAL;
}

const char testFile[] = "/a/directory/of/the/kernel/module/kernelTest.C";

}  // namespace

// Test operations: 1 null request, 2 send type w1 with reply, 3 one-way
// type w1, 4 keep a free mailbox of class w1 (w2: wait), 5 free the kept
// mailboxes, 6 take and keep a usage right, 7 give one back, 8 an
// error-log entry with data text w1 bytes long, 9 a failed assertion, 10
// begin and keep an operation on the test mount of StripeGroup w1, 11 end
// one kept operation, 12 hash requests, 13 whole-file-system requests.
namespace {

// Hash requests of the test entry: w1 0 looks up key {w2, 0, 0, 0} of class
// 4 for the file system at 0x1000 and keeps the object; 1 fetches the kept
// object's type 10 with lock mode w2; 2 gives the kept object's hold back.
CacheObj* testHashObjP;
Errno testHashRequest(KernelOperation* kop, long what, long arg)
{
  switch (what) {
    case 0: {
      ObjKey key{{uint32_t(arg), 0, 0, 0}};
      return kShHashLookup((StripeGroup*)0x1000, 4, key, &testHashObjP);
    }
    case 1: return kShHashFetch(kop, testHashObjP, 10, short(arg), 0, nullptr, 0);
    case 2: return kShHashRelease(testHashObjP);
  }
  return E_INVAL;
}

}  // namespace

int kxTestKernelRequest(long op, long w1, long w2, long w3)
{
  if (!kxIsRoot())
    return E_PERM;
  SegMapStatus s;
  int hw = 0;
  Errno rc = HoldDaemonSeg(&s, &hw);
  if (rc)
    return rc;
  KernelOperation kop;
  kop.context = int(w3);
  static char text[400];
  switch (op) {
    case 1: rc = kKVLNull(&kop, int(w1)); break;
    case 2: rc = sendWordRequest(&kop, int(w1), int(w2)); break;
    case 3: rc = sendOneWay(int(w1), int(w2)); break;
    case 4: rc = keepFreeMailbox(int(w1), int(w2)); break;
    case 5: freeKeptMailboxes(); rc = E_OK; break;
    case 6: rc = takeRight(); break;
    case 7: rc = giveRight(); break;
    case 8:
      if (w1 < 0) {
        rc = E_INVAL;
        break;
      }
      std::memset(text, 'x', sizeof text);
      text[w1 < long(sizeof text) ? w1 : long(sizeof text) - 1] = '\0';
      rc = logGenIF(0, testFile, 600, 1, 2, text, "kernel test entry", logGetTag());
      break;
    case 9:
      ReleaseDaemonSeg(s, hw);
      logAssertFailed(2, testFile, 600, 0, 0, 0, nullptr, "kernel test assertion");
    case 10:
      ReleaseDaemonSeg(s, hw);
      return beginKeptOperation(w1);
    case 11: rc = endKeptOperation(); break;
    case 12: rc = testHashRequest(&kop, w1, w2); break;
    case 13: rc = testFsRequest(&kop, w1, w2); break;
    default: rc = E_INVAL; break;
  }
  ReleaseDaemonSeg(s, hw);
  return rc;
}
