// Copyset: the holders that must give up a token before a request can be
// granted.  Only what the range checks fill in is here; the message layer
// adds its encoding and its revoke use.
#pragma once

#include "tm/HolderSet.h"

struct Copyset {
  static constexpr int kindCopyset = 0;

  int csRc;              // 3: a copyset follows
  int csKind;
  int csMode;
  int csNode;            // -1: none
  HolderBitmap csNodes;  // the nodes; its lower levels come from the subpool

  // From the daemon heap; none when refused.
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  Copyset() : csRc(3), csKind(kindCopyset), csMode(0), csNode(-1) { csNodes.hbInit(0, 0); }
  void csAdd(int node) { csNodes.hbAdd(node); }
};
