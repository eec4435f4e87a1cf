// The metanode lock object of a cached file: a lock object that also keeps
// the address of the file's metanode and that node's failure-plus-panic
// count when it was recorded.  The metanode layer owns the rest of its use;
// the lock layer cleans it, restores it from a compacted file and answers
// the file's metanode status.
#pragma once

#include <cstdint>

#include "lockmgr/LkObj.h"

struct LkTokenState;

// Metanode addresses that are not nodes.
constexpr int32_t mnodeAddrUnknown = -1;      // 0xFFFFFFFF
constexpr int32_t mnodeAddrBecoming = -3;     // 0xFFFFFFFD: about to become metanode

// Metanode status bits.
constexpr int mnodeNotMetanode = 1;
constexpr int mnodeBecomingOrOther = 2;
constexpr int mnodeActive = 4;

class MNodeToken : public LkObj {
 public:
  int32_t mnode_addr;
  int32_t mnodeFailCount;      // -1: none
  uint8_t mnodeFlags[2];
  int32_t mnodeCounters[2];

  MNodeToken(CacheObj* cP) : LkObj(cP, otMnode) { CleanMnodeToken(); }

  void CleanMnodeToken();
  int getMetanodeStatus() const;
  // Callable from kernel code: records the metanode of the token held.
  void k_set_mnode_mode_addr(unsigned int setAddr);
#ifndef KARV_KERNEL
  void expandToken(CacheObj* cP, const LkTokenState* stateP, int32_t addr);
  // The compact form keeps no role: in multi-node operation a token whose
  // mode permits ww is saved at nl with address -1.  The address to keep.
  int32_t compactToken(CacheObj* cP, LkTokenState* stateP);
  // The dump line: the address, whose node, takeovers, surrenders and the
  // failure-plus-panic count.
  void xcdb() const;
#endif
};

// This node's address for the metanode routines.
int32_t mnodeMyNodeAddr();
// Whether the metanode status of a cached file has a bit of mask in common.
bool mnodeStatusIs(CacheObj* fileP, int mask);
