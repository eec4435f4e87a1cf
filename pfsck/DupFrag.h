// Multiply referenced fragments of a check run: runs of subblocks that
// more than one address claims, kept sorted lazily and merged where they
// overlap, with their reference counts and their 12-byte wire form.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class StripeGroup;
struct NodeChar;

struct DupFrag {
  static constexpr int WireLen = 12;
  int16_t disk;
  int16_t region;
  int32_t subblock;
  int16_t length;
  int16_t refCount;
  // By region, then disk, then subblock.
  static int compare(const DupFrag& a, const DupFrag& b);
  void encode(char* p) const;
  void decode(const char* p, bool swap);
};

class DupFragList {
 public:
  DupFragList(StripeGroup* sgP, Errno* errP);
  // A list of one buffer of blockSize bytes.
  DupFragList(int blockSize, Errno* errP);
  ~DupFragList();
  DupFragList(const DupFragList&) = delete;
  DupFragList& operator=(const DupFragList&) = delete;

  Errno reinit();
  void newDupFrag(int disk, int region, int subblock, int length, unsigned force);
  void clearRefs();
  // 1 when a listed run of the disk and region holds subblock; subblock and
  // length become that run's.
  int intersects(int disk, int region, int& subblock, int& length);
  // The run's count after one reference less; -1 when no run holds it.
  int decrementRef(int disk, int region, int subblock, int length);
  Errno Export(int inLength, int* outLengthP, char* buf);
  Errno import(const NodeChar* sender, int length, const char* buf);
  void dump(int fd);
  int count();
  int isOverflow() const { return overflow != 0; }
  void setFrozen(int on) { __atomic_store_n(&frozen, uint32_t(on != 0), __ATOMIC_SEQ_CST); }
  DupFrag* entry(int i) { return &entries[i]; }

  // Caller holds the mutex.
  DupFrag* findDupFrag(int disk, int region, int subblock, int length);
  void sortDupFrags();

 private:
  uint32_t overflow = 0;
  int32_t nSlots;
  int32_t nSorted = 0;
  int32_t nUsed = 0;
  int32_t lastFound = 0;
  DupFrag* entries = nullptr;
  uint32_t frozen = 0;
  ThMutex mutex;
};
