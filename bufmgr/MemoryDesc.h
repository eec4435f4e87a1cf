// The page pool's memory descriptors: pieces of 4 KB to 1 MB cut from 1 MB
// primaries, split and joined as buddies, on free lists by size and on one
// ring of all descriptors in address order.  Shared-segment record.
#pragma once

#include <cstdint>

#include "bufmgr/DLink.h"

class Buffer;

struct cxiMemoryDesc_t {
  uint8_t vindex;     // memory-mapping entry that holds the memory
  uint8_t buddyNum;
  uint16_t klength;   // KB, 4 to 1024
  uint32_t offset;    // byte offset within the mapping
  Buffer* bufP;       // the header using the memory, or none
  DLink_t inactive;   // free list or outside list; self when in use
  DLink_t sibling;    // ring of all descriptors, address order

  int bytes() const { return int(klength) * 1024; }
  bool sharesMappingAndLength(const cxiMemoryDesc_t* o) const
  {
    return vindex == o->vindex && klength == o->klength;
  }
  // The primary descriptor the piece came from.
  int primaryOf() const { return (buddyNum - 1) / 18; }
  cxiMemoryDesc_t* nextInRing() const { return DLINK_OWNER(sibling.next, cxiMemoryDesc_t, sibling); }
  cxiMemoryDesc_t* prevInRing() const { return DLINK_OWNER(sibling.prev, cxiMemoryDesc_t, sibling); }
};

inline bool areBuddies(const cxiMemoryDesc_t* a, const cxiMemoryDesc_t* b)
{
  if (!a->sharesMappingAndLength(b))
    return false;
  if (a->buddyNum + 1 == b->buddyNum && a->offset + a->bytes() == b->offset)
    return true;
  return b->buddyNum + 1 == a->buddyNum && b->offset + b->bytes() == a->offset;
}

// Buddy numbering: next(x) wraps after 255 to 1.
inline int nextBuddyNum(int x) { return x + 1 > 255 ? 1 : x + 1; }
