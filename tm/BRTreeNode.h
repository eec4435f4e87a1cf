// BRTreeNode: one range of a byte-range tree with its holders (none, one
// write holder, one read holder, a HolderList or a HolderBitmap of read
// holders), and the range checks that run as tree-walk callbacks on the
// token server and the client.  Shared with the kernel module.
#pragma once

#include <cstdint>

#include "lockmgr/ByteRange.h"
#include "lockmgr/LockModes.h"
#include "tm/HolderSet.h"

struct Copyset;

enum BTNHolderType : uint8_t {
  HOLDER_NONE = 0,    // mode nl
  HOLDER_XW = 1,      // one write holder
  HOLDER_RO = 2,      // one read holder
  HOLDER_LIST = 3,    // 2-7 read holders
  HOLDER_BITMAP = 4   // 5 or more read holders
};

class BRTreeNode {
public:
  static constexpr uint64_t infinity = ByteRange::infinity;
  enum : uint8_t { black = 0, red = 1 };

  uint64_t btnStart;
  uint64_t btnEnd;           // inclusive; infinity: without end
  BRTreeNode* btnParentP;
  BRTreeNode* btnRightP;
  BRTreeNode* btnLeftP;
  union {                    // btnHolders, by btnHolderType
    intptr_t btnHolder;
    HolderList* btnListP;
    HolderBitmap* btnBitmapP;
  };
  uint8_t btnHolderType;
  uint8_t btnColor;
  uint8_t btnIsClient;

  // A node of the "Server BRTreeNode" or "Client BRTreeNode" subpool; none
  // when the subpool refuses.  btnDelete returns it to the subpool its
  // btnIsClient names, after freeing its holder list or bitmap.
  static BRTreeNode* btnNew(uint64_t start, uint64_t end, int mode, int node, unsigned isClient);
  static void btnDelete(BRTreeNode* p);

  BRTreeNode(uint64_t start, uint64_t end, int mode, int node, unsigned isClient);
  ~BRTreeNode();

  int btnGetMode(int16_t node) const;
  void btnAddHolder(int mode, int node);
  void btnRemoveHolder(int mode, int node);
  void btnMergeROHolders(const BRTreeNode* p);
  int btnNextROHolder(int* cursorP, int16_t* nodeP) const;
  void btnSetRangeAndCopyHoldersFrom(uint64_t start, uint64_t end, const BRTreeNode* p);
  bool btnIsSameModeAndHolders(const BRTreeNode* p) const;
  bool btnOverlaps(const BRTreeNode* p) const { return p->btnStart <= btnEnd && btnStart <= p->btnEnd; }
  bool btnOverlaps(uint64_t s, uint64_t e) const { return s <= btnEnd && btnStart <= e; }
  int btnNHolders() const;

  bool btnHasXWHolder() const { return btnHolderType == HOLDER_XW; }
  bool btnHasROHolder() const
  {
    return btnHolderType == HOLDER_RO || btnHolderType == HOLDER_LIST || btnHolderType == HOLDER_BITMAP;
  }
  bool btnHasZeroOrOneHolders() const { return btnHolderType <= HOLDER_RO; }

  void btnPrint(const BRTreeNode* nilP) const;
  void btnTrace() const;

  static const uint8_t btnHowCompareHolders[5][5];

private:
  BRTreeNode(const BRTreeNode&) = delete;
  BRTreeNode& operator=(const BRTreeNode&) = delete;
  void btnFreeHolders();
};

// The server's range checks: who must give up a conflicting token in the
// range the client needs, and how far the desired range can be granted.
struct ServerPrefetchTraversalInfo_t {
  int tiMode;
  int tiNode;
  ByteRange tiRequired;
  union {
    ByteRange tiDesired;
    uint32_t tiConflict;   // btnCheckServerRange's conflict flag
  };
  Copyset* tiCopysetP;
};

// The client's check of how far its own tree covers a range.
struct ClientCacheTraversalInfo_t {
  uint64_t tiNext;
  uint64_t tiEnd;
  int tiMode;
  int tiNode;
  int tiVisited;
  uint64_t tiCoveredEnd;
};

void btnCheckAndTrimServerRange(BRTreeNode* n, void* infoP, int value);
void btnCheckServerRange(BRTreeNode* n, void* infoP, int value);
void btnCheckClientCachedRange(BRTreeNode* n, void* infoP, int value);

// "none" for -1, else the node's printed address.
char* NodeIdToString(int node, char* buf);
