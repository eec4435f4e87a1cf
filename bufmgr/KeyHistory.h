// The steal history: keys of recently stolen cached blocks with the steal
// sequence at the steal, in a circular log of entries chained by hash
// bucket.  Lives in the daemon's private memory; used under the pool mutex.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/GenNum.h"

// The key of a cached block; gen does not enter it.
uint32_t ReaccessKey(int id1, GenNum gen, int id2, unsigned long long blockNum);

const uint16_t KeyHistoryEnd = 0xFFFF;

class KeyHistory {
 public:
  struct Entry {
    uint32_t key;   // 0: a hole
    uint16_t seq;
    uint16_t next;
  };

  uint16_t cursor;
  uint16_t hsize;
  uint16_t csize;
  uint32_t hashMult;
  uint32_t hashAdd;
  uint16_t* buckets;
  Entry* entries;

  KeyHistory(unsigned short hsize, unsigned short csize, Errno* err);
  ~KeyHistory();

  uint32_t bucketOf(uint32_t key) const { return (key * hashMult + hashAdd) % csize; }
  // Records a stolen key at the cursor.
  void record(uint32_t key, uint16_t seq);
  // 1 when found (its seq through seqOut); remove takes it out.
  int find(unsigned int key, unsigned int remove, unsigned short* seqOut);
  // The next entry of a chain, never one overwritten since i was written.
  uint16_t getHashNext(unsigned short i) const;
  // Empties every chain; keys and the cursor stay.
  void resetChains();
  void dump() const;
};
