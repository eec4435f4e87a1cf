// Cached objects: every file, data block, allocation segment, inode
// allocation segment and indirect block that the daemon caches is a CacheObj
// in the shared segment, entered in its class's SharedHashTab.  The kernel
// module reads and changes the same records in place, so their fields keep
// one declaration for both sides; the lock objects lie at the positions that
// the registry records (ObjRegistry.h).
#pragma once

#include <cstdint>

#include "lockmgr/ObjRegistry.h"
#include "logger/Assert.h"
#include "tasking/ThMutex.h"

class StripeGroup;
class SharedHashTab;
class LkObj;

constexpr uint32_t CACHEOBJ_MAGIC = 0x1FABF00D;

// Cached-object flags.
constexpr uint8_t cofTokenClient = 0x01;     // the token client's own
constexpr uint8_t cofCompactOnRelease = 0x02;
constexpr uint8_t cofCompacted = 0x04;
constexpr uint8_t cofVfsReference = 0x20;
constexpr uint8_t cofFcntlNoTree = 0x40;
constexpr uint8_t cofBRNoTree = 0x80;

constexpr int lruNoList = 0x0F;
constexpr int nLruLists = 5;

// Look-up flags.
constexpr int LO_CREAT = 0x1;
constexpr int LO_NONBLOCK = 0x2;
constexpr int LO_NOTOKENCHECK = 0x8;
constexpr int LO_NOMAKEVALID = 0x10;
constexpr int LO_COMPACTOK = 0x80;
constexpr int LO_DROPCOMPACT = 0x200;
constexpr int LO_REVOKE = 0x400;
constexpr int LO_MUTEXHELD = 0x1000;
constexpr int LO_NOFETCH = 0x4000;   // kernel look-up: do not ask the daemon

struct ObjKey {
  uint32_t w[4];
  bool operator==(const ObjKey& o) const
  {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
  }
  uint32_t bucketOf(uint32_t nbuckets) const { return (w[0] + w[1] + w[2] + w[3]) % nbuckets; }
};

// The part that cached objects, compacted objects and LRU list heads share.
class BaseCacheObj {
 public:
  uint32_t magic;
  ObjKey key;
  uint8_t classByte;        // high nibble: class; low: LRU list, 15 = none
  uint8_t cached;           // set by the owner while the content is wanted
  uint8_t cacheObjFlags;
  uint8_t traverseCount;
  int32_t holdCount;
  BaseCacheObj* hashNextP;
  BaseCacheObj* lruNextP;   // toward the old end of the list
  BaseCacheObj* lruPrevP;   // toward the new end
  StripeGroup* sgP;

  // Sets the magic and clears everything but the key and the class byte.
  void initBase()
  {
    magic = CACHEOBJ_MAGIC;
    cached = 0;
    cacheObjFlags = 0;
    traverseCount = 0;
    holdCount = 0;
    hashNextP = lruNextP = lruPrevP = nullptr;
    sgP = nullptr;
  }
  uint32_t get_magic() const { return magic; }
  int getObjClass() const { return classByte >> 4; }
  int getObjList() const { return classByte & 0x0F; }
  void setClassByte(int oclass, int list) { classByte = (uint8_t)((oclass << 4) | list); }
  bool isCompact() const { return (cacheObjFlags & cofCompacted) != 0; }
  int getHoldCount() const { return holdCount; }
};

class CacheObj : public BaseCacheObj {
 public:
  ThMutex mutex;            // the object mutex; lock objects' waits bind to it

  explicit CacheObj(int mutexName) : mutex(mutexName) { initBase(); }

  LkObj* lkObjP(unsigned short otype) const;
  // The i-th lock object of the class in registration order.
  LkObj* nthLkObj(int i) const
  {
    return (LkObj*)((char*)this + LkObjOffsetsTab[getObjClass()][i]);
  }
  int nLkObjs() const { return LkObjCountTab[getObjClass()]; }

#ifndef KARV_KERNEL
  void cacheObjHoldM();
  // Drops one hold and the object mutex; the last hold goes to the table.
  void cacheObjReleM();
  void releaseLastHold();
  int countTokens() const;
  bool hasTokens() const;
  void dump(const char* prefix, unsigned short oclass, unsigned int needToken) const;
#else
  // The kernel's hold and release of a hold; the last one goes to the
  // daemon.
  void cacheObjHoldM();
  void cacheObjReleM();
#endif
};

// The mapped shared segment (each side defines it), and the table of a
// class from the segment header's words (null when the class has none).
struct SharedSeg;
SharedSeg* lockSegment();
SharedHashTab* tableOfClass(int oclass);
