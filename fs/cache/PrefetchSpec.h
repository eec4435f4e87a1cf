// Explicit prefetch requests: the records of hints and of the data-shipping
// agent, and the two ordered lists of them that each open instance keeps
// (pending prefetches, pending releases).  The kernel module's build walks
// the same shared lists; all of it runs under the prefetch-list mutex.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

constexpr uint8_t PSPEC_IS_WRITE = 0x01, PSPEC_USED = 0x02;
// Requests a pattern-driven instance keeps outstanding at most.
constexpr int MAX_QUEUED_DS_PREFETCHES = 8;

struct PrefetchSpec {
  int64_t blk;              // block of the file
  int32_t offset;           // within the block
  int32_t len;
  uint8_t flags;
  uint8_t reserved[3];
  uint32_t firstRefNum;
  uint32_t lastRefNum;      // the lists' order key
  PrefetchSpec* nextP;      // of the list, or of the free list
  PrefetchSpec* prevP;

  // A record from the free list, else from the shared pool; 12 when the
  // pool is exhausted.
  static Errno allocPrefetchSpecM(PrefetchSpec** specPP);
  // Back onto the free list (records never return to the pool).
  void deallocPrefetchSpecM();
#ifdef KARV_KERNEL
  // The instance gives back its prefetched buffer of the block (none cached
  // is success); the prefetch-list mutex is not held (kernext/Hints.cpp).
  static Errno discardPreSpecBuffer(long long block, class KernelOperation* kop,
                                    class OpenInstance* oi);
#endif
};

// Doubly linked, ascending by lastRefNum (unsigned), equal keys in arrival
// order.
struct PrefetchSpecList {
  PrefetchSpec* preHeadP;
  PrefetchSpec* preTailP;
  int32_t preNElements;

  int getNPrefetchSpecs() const { return preNElements; }
  void preEnqueueM(PrefetchSpec* specP);
  PrefetchSpec* preDequeueM();
  PrefetchSpec* preFindAndRemoveM(long long blk, int offset, int len);
  PrefetchSpec* preFindBlockM(long long blk) const;
  void preRemoveM(PrefetchSpec* specP);
  void preRemoveAllM();
#ifndef KARV_KERNEL
  // One line per request, nothing for an empty list.
  void preDump() const;
#endif
};
