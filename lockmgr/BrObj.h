// The byte-range lock object of a cached file's BR or Fcntl type: the file's
// range token of that type, with the compaction of its state and its dump.
#pragma once

#include "lockmgr/CacheObj.h"
#include "lockmgr/CompactOpenFile.h"
#include "tm/ClientRangeToken.h"

class BrObj : public ClientRangeToken {
 public:
  BrObj(CacheObj* cP, int otype) : ClientRangeToken(otype, &cP->mutex) {}

#ifndef KARV_KERNEL
  // The range token's compact word into *stateP (the tree is freed); the
  // word is returned.  pendingBit: the object flag that stands for a range
  // held without a tree.
  uint32_t compactToken(CacheObj* cP, BrTokenState* stateP, int pendingBit);
  Errno expandToken(CacheObj* cP, const BrTokenState* stateP);
  void dump(const char* prefix, unsigned int full) const;
#endif
};

// The BrObj of a byte-range type in a cached object.
inline BrObj* brObjP(const CacheObj* cP, unsigned short otype)
{
  ASSERT(ObjTypeIsBRTab[otype]);
  return (BrObj*)((char*)cP + ObjTypeOffsetTab[otype]);
}

// The i-th BrObj of the object's class in registration order.
inline int nBrObjs(const CacheObj* cP) { return BrObjCountTab[cP->getObjClass()]; }
inline BrObj* nthBrObj(const CacheObj* cP, int i)
{
  return (BrObj*)((char*)cP + BrObjOffsetsTab[cP->getObjClass()][i]);
}
