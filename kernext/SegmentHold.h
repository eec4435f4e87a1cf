// The state that a kernel operation's hold on the daemon's segment and its
// release change, all of it guarded by SegmentLock: the lock, the hold
// count and the segment's mapping state, the page budget with its waiters,
// and the mailbox usage rights with theirs.
#pragma once

#include "platform/host/Cxi.h"

// The page budget is never set below this.
constexpr int MIN_PAGES_AVAILABLE = 544;

struct PudWaiter;
struct MBUseWaiter;

// On two cache lines of their own: every kernel operation, on whatever CPU
// it runs, takes the lock and changes these in turn, and each word on a
// line of its own would cost one more transfer between CPUs at every hold
// and every release.
struct alignas(64) SegmentHoldState {
  cxiBlockingMutex_t lock{};   // SegmentLock, 9 "Shared segment"
  int holdCount = 0;
  int canMap = 0;
  int needToUnmap = 0;
  int nPagesAvailable = MIN_PAGES_AVAILABLE;
  int nPagesDeclared = 0;
  int mbUseThreads = 0;
  PudWaiter* firstPudWaiterP = nullptr;
  PudWaiter* lastPudWaiterP = nullptr;
  MBUseWaiter* firstMBUseWaiterP = nullptr;
  MBUseWaiter* lastMBUseWaiterP = nullptr;
};
static_assert(sizeof(SegmentHoldState) <= 128, "a hold's state spans two cache lines");

extern SegmentHoldState segmentHold;
