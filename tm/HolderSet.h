// Holder sets of the token server: HolderList, an unordered list of at most
// 7 nodes, and HolderBitmap, a set of node addresses 0-16383 kept as a
// bitmap tree of up to three levels that widens and collapses with the
// spread of its members.  Both live in the token-manager subpools and are
// shared with the kernel module (no virtual operations).
#pragma once

#include <cstddef>
#include <cstdint>

class HolderBitmap {
public:
  static constexpr int maxNodes = 8 * 8 * 8 * 32;   // 16384
  static constexpr int nSlots = 8;

  uint32_t hbLevel;      // 0, 1 or 2
  uint16_t hbNHolders;   // members here and below
  uint16_t hbOrigin;     // first node this bitmap can hold
  union {
    uint32_t hbWords[nSlots];         // level 0: 256 member bits, bit 0 = MSB of word 0
    HolderBitmap* hbChild[nSlots];    // levels 1, 2: children one level lower
  };

  // From the "HolderBitmap" subpool; waits a second and retries until an
  // object is had, so it never returns none.
  static void* operator new(size_t s);
  static void operator delete(void* p);

  HolderBitmap() { hbInit(0, 0); }
  ~HolderBitmap();   // frees every child below, not this bitmap

  void hbInit(unsigned level, unsigned origin);
  int hbAdd(int node);   // 0 added, 1 already a member
  void hbRemove(int node);
  bool hbIsMember(int16_t node) const;
  int hbGetNextOneBit(int startIdx) const;   // smallest member >= startIdx, or -1
  bool hbCompareBitmap(const HolderBitmap* other) const;
  void hbCopyFrom(const HolderBitmap* from);

private:
  HolderBitmap(const HolderBitmap&) = delete;
  HolderBitmap& operator=(const HolderBitmap&) = delete;

  int hbAddToL0(int node);
  int hbAddToL1(int node);
  int hbAddToL2(int node);
  int hbAddThroughChild(int slot, unsigned childLevel, int childOrigin, int node);
  void hbConvert0(int node);
  void hbConvert1(int node);
  void hbRemoveL0(int node);
  void hbRemoveL1(int node, bool isRoot);
  void hbRemoveL2(int node);
  bool hbIsMemberL0(int node) const;
  bool hbIsMemberL1(int node) const;
  bool hbIsMemberL2(int node) const;
  int hbGetNextOneBitL0(int startIdx) const;
  int hbGetNextOneBitL1(int startIdx) const;
  int hbGetNextOneBitL2(int startIdx) const;
  void hbTakeOver(HolderBitmap* childP);
  void hbClearSlots();
};

class HolderList {
public:
  static constexpr int maxHolders = 7;

  uint16_t hlNHolders;
  int16_t hlNodes[maxHolders];   // no order, no repetitions

  // From the "HolderList" subpool; never returns none (see HolderBitmap).
  static void* operator new(size_t s);
  static void operator delete(void* p);

  HolderList() : hlNHolders(0) {}

  void hlAddUnique(int node);
  void hlRemove(int node);
  bool hlIsMember(int node) const;
};

// Takes one object from a token-manager subpool, waiting a second between
// tries while the subpool refuses.
void* tmSubpoolAllocWait(int subpoolId, size_t s, const char* waitText);
