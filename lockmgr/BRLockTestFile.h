// A file for the byte-range lock tests, with a stand-in range token: one
// covered range in one mode, granted by fetches that a gate can hold back,
// and a mapped-pages flag with a flush result.  The record may lie in the
// shared segment: its routines are built into the daemon's tests and the
// module's alike, and keep their state in the record.
#pragma once

#include <unistd.h>

#include <atomic>
#include <random>
#include <utility>
#include <vector>

#include "lockmgr/BRLock.h"

struct BRTestFile {
  CacheObj obj{47};
  BRL brl{&obj, &ops};
  ByteRange covered{1, 0};     // empty
  int coveredMode = BRLock::nl;
  std::atomic<int> fetches{0};
  std::atomic<int> gate{1};    // fetches wait while 0
  int64_t seq = 0;
  int mapped = 0;
  Errno flushResult = E_OK;
  int flushes = 0;

  BRTestFile() { brl.granul = 4096; }
  // The object is the record's first member.
  static BRTestFile* of(BRL* b) { return reinterpret_cast<BRTestFile*>(b->ofP); }

  static inline const BRFileOps ops = {
      [](BRL* b, const ByteRange& r, int lm) -> Errno {
        BRTestFile* f = of(b);
        bool ok = f->coveredMode >= lm && f->covered.start <= r.start && f->covered.end >= r.end;
        return ok ? E_OK : E_BR_NOTCOVERED;
      },
      [](BRL* b, const ByteRange&, const ByteRange& des, int lm) -> Errno {
        BRTestFile* f = of(b);
        f->fetches++;
        while (!f->gate)
          usleep(1000);
        if (b->ofP->mutex.kAcquire() != E_OK)
          return E_DAEMON_DEATH;
        f->covered = des;
        f->coveredMode = lm > f->coveredMode ? lm : f->coveredMode;
        b->ofP->mutex.release();
        return E_OK;
      },
      [](BRL* b) { return of(b)->seq; },
      [](BRL* b) { of(b)->seq++; },
      [](BRL* b) { return of(b)->mapped != 0; },
      [](BRL*) { return false; },
      [](BRL* b, ByteRange) -> Errno {
        of(b)->flushes++;
        return of(b)->flushResult;
      },
      nullptr,
  };
};

// One thread's share of the concurrency test: overlapping and disjoint ranges
// of the file, with the token lost now and then.  A piler piles up ro locks
// (never waiting on a conflict while it holds some) so that two of them
// nearly fill the global pool and keep it so for a while; any other thread holds one lock at a time in
// ro, xw or sx and waits for conflicts, fetches and slots.  With at most two
// pilers and ten others, the holders that wait for a slot hold fewer than
// all slots, so the rounds cannot deadlock: a stop is a lost wake-up.
// Returns the number of unexpected results; *done counts the rounds.
constexpr size_t brPilerMax = 129;   // two pilers leave 2 of the 260 slots

template <typename Counter>
int brTestRounds(BRTestFile* f, unsigned seed, int nRounds, Counter* done, bool piler)
{
  std::mt19937 rng(seed);
  std::vector<std::pair<ByteRange, void*>> held;
  int bad = 0;
  auto dropAll = [&] {
    for (auto& p : held)
      f->brl.brUnlock(p.first, ((BRLock*)p.second)->brlm, p.second);
    held.clear();
  };
  for (int i = 0; i < nRounds; i++) {
    unsigned r = rng();
    int lm = (r >> 16) % 100 == 0 ? BRLock::sx : ((r >> 20) % 3 == 0 ? BRLock::xw : BRLock::ro);
    if (piler)
      lm = BRLock::ro;
    // The piles lie in the lower half; xw only in the upper one, where ro
    // lockers meet it.
    uint64_t s = (r % 64) * 1000 + ((lm == BRLock::xw || (!piler && (r >> 6) % 2)) ? 100000 : 0);
    ByteRange br{s, s + (r >> 8) % 3000};
    void* h = nullptr;
    Errno e = f->brl.brLock(br, lm, &h, held.empty() ? 0 : BR_NONBLOCK, 0, nullptr);
    if (e == E_OK)
      held.push_back({br, h});
    else if (e != E_WOULDBLOCK)
      bad++;
    if (!piler || (r >> 22) % 1024 == 0) {
      dropAll();
    } else if (held.size() >= brPilerMax) {   // the pile stays full: its oldest goes
      f->brl.brUnlock(held[0].first, BRLock::ro, held[0].second);
      held.erase(held.begin());
    }
    if (r % 97 == 0 && f->obj.mutex.kAcquire() == E_OK) {
      f->coveredMode = BRLock::nl;
      f->brl.nRevokes++;
      f->obj.mutex.release();
    }
    (*done)++;
  }
  dropAll();
  return bad;
}

// Free slots of the global pool (none may be lost at the end of a test).
inline int brFreeGlobalSlots()
{
  int n = 0;
  for (BRLock* bP = brGlobal().freeListP; bP; bP = bP->nextP)
    n++;
  return n;
}
