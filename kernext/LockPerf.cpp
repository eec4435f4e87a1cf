// The lock performance test of the per-file command TEST_LOCK_PERF: one of
// seven timed loops on a file the caller holds locked in ro, five operations
// an iteration, to compare the kernel's ways of locking a file with reading
// the clock and with an empty round trip to the daemon.
#include "kernext/LockPerf.h"

#include "fs/cache/OpenFile.h"
#include "kernext/FsRequests.h"
#include "kernext/KernelFileLock.h"
#include "platform/host/Cxi.h"

namespace {

constexpr int OPS_PER_ITERATION = 5;

struct TimeValue {
  uint32_t sec, nsec;
};

TimeValue now()
{
  TimeValue t;
  cxiGetTOD(&t.sec, &t.nsec);
  return t;
}

// One operation of the test; 0 or the code that stops the loop.
Errno lockPerfOp(int test, KernelOperation* kop, OpenFile* of, FileUID fid)
{
  switch (test) {
    case 0: {
      OpenFile* got = nullptr;
      WhatLocked wl;
      Errno e = lockFile(kop, olmNone, fid, LockModes::ro, &got, &wl, 0);
      if (e == E_OK)
        unlockFile(got, wl);
      return e;
    }
    case 1: {
      Errno e = of->mutex.kAcquire();
      if (e != E_OK)
        return e;
      e = of->inodeLk.lock_vfs_m(of, LkObj::ro, 0);
      // With the daemon gone the mutex is already given up.
      if (e != E_DAEMON_DEATH)
        of->mutex.release();
      if (e == E_OK)
        of->inodeLk.unlock_vfs(of, LkObj::ro);
      return e;
    }
    case 2: {
      Errno e = of->mutex.kAcquire();
      if (e == E_OK)
        of->mutex.release();
      return e;
    }
    case 3:
      return E_OK;
    case 4: {
      volatile TimeValue t = now();
      (void)t;
      return E_OK;
    }
    case 5: {
      TimeValue t = now();
      volatile TimeValue copy = {t.sec, t.nsec};
      (void)copy;
      return E_OK;
    }
    default:
      return kKVLNoOp(kop, fid);
  }
}

}  // namespace

void testLockPerf(KernelOperation* kop, OpenFile* of, vrLockPerf* rec)
{
  FileUID fid = of->fileUID();
  TimeValue start = now();
  Errno result = E_OK;
  if (rec->test < 0 || rec->test > 6)
    result = E_INVAL;
  for (int i = 0; result == E_OK && i < rec->iterations; i++)
    for (int k = 0; result == E_OK && k < OPS_PER_ITERATION; k++)
      result = lockPerfOp(rec->test, kop, of, fid);
  TimeValue end = now();
  int64_t ns = ((int64_t)end.sec - start.sec) * 1000000000LL + ((int64_t)end.nsec - start.nsec);
  rec->seconds = (int32_t)(ns / 1000000000LL);
  rec->nanoseconds = (int32_t)(ns % 1000000000LL);
  rec->result = result;
  rec->opsPerIteration = OPS_PER_ITERATION;
}
