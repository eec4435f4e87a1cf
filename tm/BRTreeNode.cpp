// Byte-range tree nodes: holder forms and their transitions, holder
// comparison for merges, dump lines, and the server's and client's range
// checks (see BRTreeNode.h).
#include "tm/BRTreeNode.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "logger/Assert.h"
#include "tasking/Trace.h"
#include "tm/Copyset.h"
#include "tm/TmTrace.h"
#include "tm/TmServices.h"
#include "tm/TokenConflict.h"

// Stores who holds one byte range, moving between an inline holder, a list and a bitmap as nodes
// are added and removed. btnHolderType tells which member of the holder union is live, so a
// conversion must read the old member before it writes the new one, and change the type along with
// it. Merging, dumping and the server checks reach read holders through btnNextROHolder and so
// need not know the form. The check callbacks take one tree node per call and leave their findings
// in the struct behind infoP, which the calls for later nodes read again.
typedef BRLockModes BRLock;

// Ways to compare two holder sets; the value found in btnHowCompareHolders selects the case in
// btnIsSameModeAndHolders.
enum { cmpSame, cmpDifferent, cmpHolder, cmpListList, cmpListBitmap, cmpBitmapList, cmpBitmapBitmap };

// Indexed by this node's holder type, then the other's, so rows and columns must follow the order
// of BTNHolderType. The list and bitmap pairs need their own entries because both forms can hold
// the same five to seven readers.
const uint8_t BRTreeNode::btnHowCompareHolders[5][5] = {
  {cmpSame, cmpDifferent, cmpDifferent, cmpDifferent, cmpDifferent},
  {cmpDifferent, cmpHolder, cmpDifferent, cmpDifferent, cmpDifferent},
  {cmpDifferent, cmpDifferent, cmpHolder, cmpDifferent, cmpDifferent},
  {cmpDifferent, cmpDifferent, cmpDifferent, cmpListList, cmpListBitmap},
  {cmpDifferent, cmpDifferent, cmpDifferent, cmpBitmapList, cmpBitmapBitmap},
};

// Allocates from the subpool that isClient selects and constructs in place. A refused allocation
// gives nullptr, which the caller has to check.
BRTreeNode* BRTreeNode::btnNew(uint64_t start, uint64_t end, int mode, int node, unsigned isClient)
{
  void* p;
  if (tmSubpoolAllocE(isClient ? spClientBRTreeNode : spServerBRTreeNode, sizeof(BRTreeNode), &p) != 0)
    return nullptr;
  return new (p) BRTreeNode(start, end, mode, node, isClient);
}

void BRTreeNode::btnDelete(BRTreeNode* p)
{
  // The subpool id is read before the destructor runs, because the node's fields may not be used
  // after it.
  TmSubpoolId id = p->btnIsClient ? spClientBRTreeNode : spServerBRTreeNode;
  p->~BRTreeNode();
  tmSubpoolFree(id, p);
}

BRTreeNode::~BRTreeNode() { btnFreeHolders(); }

// Frees the list or bitmap and leaves the node as HOLDER_NONE. Resetting the type keeps a later
// call, such as the one in the destructor, from freeing the same memory twice.
void BRTreeNode::btnFreeHolders()
{
  if (btnHolderType == HOLDER_LIST)
    delete btnListP;
  else if (btnHolderType == HOLDER_BITMAP)
    delete btnBitmapP;
  btnHolderType = HOLDER_NONE;
  btnHolder = -1;
}

// Returns the mode held by this one node: a range held xw by node 5 gives xw for 5 and nl for 6.
int BRTreeNode::btnGetMode(int16_t node) const
{
  switch (btnHolderType) {
  case HOLDER_XW: return btnHolder == node ? BRLock::xw : BRLock::nl;
  case HOLDER_RO: return btnHolder == node ? BRLock::ro : BRLock::nl;
  case HOLDER_LIST: return btnListP->hlIsMember(node) ? BRLock::ro : BRLock::nl;
  case HOLDER_BITMAP: return btnBitmapP->hbIsMember(node) ? BRLock::ro : BRLock::nl;
  default: return BRLock::nl;
  }
}

int BRTreeNode::btnNHolders() const
{
  switch (btnHolderType) {
  case HOLDER_XW:
  case HOLDER_RO: return 1;
  case HOLDER_LIST: return btnListP->hlNHolders;
  case HOLDER_BITMAP: return btnBitmapP->hbNHolders;
  default: return 0;
  }
}

// Adds one holder and changes the form when the present one cannot take it. Readers 1 to 7 go from
// inline to a list, and reader 8 turns the list into a bitmap. A write holder shares with nobody:
// the only add accepted on an xw range repeats the same node.
void BRTreeNode::btnAddHolder(int mode, int node)
{
  ASSERT(mode == BRLock::ro || mode == BRLock::xw);
  ASSERT(node != (-1));
  switch (btnHolderType) {
  case HOLDER_NONE:
    btnHolderType = mode == BRLock::xw ? HOLDER_XW : HOLDER_RO;
    btnHolder = node;
    return;
  case HOLDER_XW:
    ASSERT(mode == BRLock::xw && node == btnHolder);
    return;
  case HOLDER_RO: {
    ASSERT(mode == BRLock::ro);
    if (node == btnHolder) return;
    // A client node keeps at most one holder, so it must never get as far as needing a list.
    ASSERT(!btnIsClient);
    HolderList* lP = new HolderList;
    // btnHolder shares storage with btnListP, so the first reader is copied into the new list
    // before the pointer overwrites it.
    lP->hlAddUnique((int)btnHolder);
    lP->hlAddUnique(node);
    btnListP = lP;
    btnHolderType = HOLDER_LIST;
    return;
  }
  case HOLDER_LIST: {
    ASSERT(mode == BRLock::ro);
    HolderList* lP = btnListP;
    ASSERT(lP->hlNHolders >= 2);
    if (lP->hlNHolders < HolderList::maxHolders) {
      if (!lP->hlIsMember(node)) lP->hlAddUnique(node);
      return;
    }
    // A full list is not searched first: adding one of its own nodes
    // yields a bitmap of the same seven.
    ASSERT(!btnIsClient);
    HolderBitmap* bP = new HolderBitmap;
    bP->hbInit(0, 0);
    for (int i = 0; i < lP->hlNHolders; i++)
      bP->hbAdd(lP->hlNodes[i]);
    bP->hbAdd(node);
    delete lP;
    btnBitmapP = bP;
    btnHolderType = HOLDER_BITMAP;
    return;
  }
  case HOLDER_BITMAP:
    ASSERT(mode == BRLock::ro);
    btnBitmapP->hbAdd(node);
    return;
  default:
    ASSERT_FAIL("!\"invalid btnHolderType\"");
  }
}

// Removes one holder, which must be present in the given mode for the inline forms, and shrinks
// the form when few readers are left. An emptied range stays as a HOLDER_NONE node; taking it out
// of a tree is left to the caller.
void BRTreeNode::btnRemoveHolder(int mode, int node)
{
  ASSERT(mode == BRLock::ro || mode == BRLock::xw);
  ASSERT(node != (-1));
  switch (btnHolderType) {
  case HOLDER_NONE:
    ASSERT_FAIL("!\"btnRemoveHolder cannot be HOLDER_NONE\"");
    return;
  case HOLDER_XW:
    ASSERT(mode == BRLock::xw && node == btnHolder);
    btnHolderType = HOLDER_NONE;
    btnHolder = -1;
    return;
  case HOLDER_RO:
    ASSERT(mode == BRLock::ro && node == btnHolder);
    btnHolderType = HOLDER_NONE;
    btnHolder = -1;
    return;
  case HOLDER_LIST: {
    ASSERT(mode == BRLock::ro);
    HolderList* lP = btnListP;
    lP->hlRemove(node);
    // A list has at least two holders, so a single survivor moves back inline. Its id is saved
    // before the list that contains it is deleted.
    if (lP->hlNHolders == 1) {
      int last = lP->hlNodes[0];
      delete lP;
      btnHolderType = HOLDER_RO;
      btnHolder = last;
    }
    return;
  }
  case HOLDER_BITMAP: {
    ASSERT(mode == BRLock::ro);
    HolderBitmap* bP = btnBitmapP;
    bP->hbRemove(node);
    int nBitsLeft = bP->hbNHolders;
    // The bitmap is kept down to five readers although a list could hold seven. Because of this
    // gap, adding and removing one reader around the limit of seven does not convert the form each
    // time.
    if (nBitsLeft >= 5) return;
    ASSERT(!btnIsClient);
    HolderList* lP = new HolderList;
    ASSERT(nBitsLeft >= 2);
    // Walks the set bits upwards, so the new list is in ascending order: removing 2 from {1, 2, 3,
    // 5, 7} leaves the list 1, 3, 5, 7. The search resumes at n + 1, as starting at n would find
    // the same bit again.
    for (int n = bP->hbGetNextOneBit(0); n >= 0; n = bP->hbGetNextOneBit(n + 1))
      lP->hlAddUnique(n);
    delete bP;
    btnListP = lP;
    btnHolderType = HOLDER_LIST;
    return;
  }
  default:
    ASSERT_FAIL("!\"invalid btnHolderType\"");
  }
}

// Adds the read holders of p to this node and leaves p unchanged. Readers present in both are
// harmless because btnAddHolder accepts repeats, and a p without holders adds nothing.
void BRTreeNode::btnMergeROHolders(const BRTreeNode* p)
{
  ASSERT(btnHolderType != HOLDER_XW);
  ASSERT(p->btnHolderType != HOLDER_XW);
  int cursor = 0;
  int16_t node;
  while (p->btnNextROHolder(&cursor, &node) != -1) {
    ASSERT(node != -1);
    btnAddHolder(BRLock::ro, node);
  }
}

// Steps through the read holders; the caller starts with a cursor of 0 and stops at -1. The cursor
// is a done flag for an inline reader, an index for a list and the next bit to test for a bitmap,
// so the holders must not change during the walk. A range without readers, including one held xw,
// gives -1 at once.
int BRTreeNode::btnNextROHolder(int* cursorP, int16_t* nodeP) const
{
  int c = *cursorP;
  int n = -1;
  switch (btnHolderType) {
  case HOLDER_RO:
    if (c == 0) { n = (int)btnHolder; *cursorP = 1; }
    break;
  case HOLDER_LIST:
    if (c < btnListP->hlNHolders) { n = btnListP->hlNodes[c]; *cursorP = c + 1; }
    break;
  case HOLDER_BITMAP:
    n = btnBitmapP->hbGetNextOneBit(c);
    if (n >= 0) *cursorP = n + 1;
    break;
  default:
    break;
  }
  *nodeP = (int16_t)n;
  return n;
}

// Gives this node a new range and its own copy of p's holders, leaving tree links and colour
// alone. p must be a different node, since the holders here are freed before p's are read.
void BRTreeNode::btnSetRangeAndCopyHoldersFrom(uint64_t start, uint64_t end, const BRTreeNode* p)
{
  btnFreeHolders();
  btnStart = start;
  btnEnd = end;
  btnHolderType = p->btnHolderType;
  switch (p->btnHolderType) {
  case HOLDER_XW:
  case HOLDER_RO:
    btnHolder = p->btnHolder;
    break;
  case HOLDER_LIST: {
    ASSERT(!btnIsClient);
    // The list is copied rather than shared because each node deletes its own in btnFreeHolders.
    HolderList* lP = new HolderList;
    *lP = *p->btnListP;
    btnListP = lP;
    break;
  }
  case HOLDER_BITMAP: {
    ASSERT(!btnIsClient);
    HolderBitmap* bP = new HolderBitmap;
    bP->hbInit(0, 0);
    bP->hbCopyFrom(p->btnBitmapP);
    btnBitmapP = bP;
    break;
  }
  default:
    btnHolder = -1;
    break;
  }
}

// Equal counts plus every list entry found in the bitmap mean equal sets, since a list holds no
// node twice.
static bool listInBitmap(const HolderList* lP, const HolderBitmap* bP)
{
  if (lP->hlNHolders != bP->hbNHolders) return false;
  for (int i = 0; i < lP->hlNHolders; i++)
    if (!bP->hbIsMember(lP->hlNodes[i])) return false;
  return true;
}

// Compares mode and holders but not the ranges, so two nodes without holders are the same wherever
// they lie.
bool BRTreeNode::btnIsSameModeAndHolders(const BRTreeNode* p) const
{
  ASSERT(btnHolderType >= 0 && btnHolderType <= 4);
  ASSERT(p->btnHolderType >= 0 && p->btnHolderType <= 4);
  switch (btnHowCompareHolders[btnHolderType][p->btnHolderType]) {
  case cmpSame: return true;
  case cmpHolder: return btnHolder == p->btnHolder;
  case cmpListList: {
    const HolderList* a = btnListP;
    const HolderList* b = p->btnListP;
    if (a->hlNHolders != b->hlNHolders) return false;
    // Order is ignored, because it depends on how a list came about: 3, 1 from adds equals 1, 3
    // rebuilt from a bitmap.
    for (int i = 0; i < a->hlNHolders; i++)
      if (!b->hlIsMember(a->hlNodes[i])) return false;
    return true;
  }
  case cmpListBitmap: return listInBitmap(btnListP, p->btnBitmapP);
  case cmpBitmapList: return listInBitmap(p->btnListP, btnBitmapP);
  case cmpBitmapBitmap: return btnBitmapP->hbCompareBitmap(p->btnBitmapP);
  default: return false;
  }
}

// buf must have room for 16 characters. The result is buf itself, so a second call with the same
// buffer overwrites the first text.
char* NodeIdToString(int node, char* buf)
{
  // The node table's address text arrives with the cluster configuration;
  // until then a node prints as its number.
  if (node == -1)
    std::snprintf(buf, 16, "none");
  else
    std::snprintf(buf, 16, "%d", node);
  return buf;
}

static const char* colorString(uint8_t c)
{
  return c == BRTreeNode::red ? "RED " : c == BRTreeNode::black ? "BLK " : "--- ";
}

// Links that are null or equal to nilP are left out, so a node outside a tree can be printed with
// nilP as nullptr.
void BRTreeNode::btnPrint(const BRTreeNode* nilP) const
{
  char nb[16];
  tmDprintf("          %08lX: %s", (unsigned long)(uintptr_t)this, colorString(btnColor));
  const BRTreeNode* links[3] = {btnParentP, btnLeftP, btnRightP};
  const char* fmts[3] = {"P %lX (%lX)", "L %lX (%lX)", "R %lX (%lX)"};
  for (int i = 0; i < 3; i++)
    if (links[i] != nullptr && links[i] != nilP)
      tmDprintf(fmts[i], (unsigned long)(uintptr_t)links[i], (unsigned long)links[i]->btnStart);
  tmDprintf("[%llX,", (unsigned long long)btnStart);
  if (btnEnd == infinity)
    tmDprintf("INF] ");
  else
    tmDprintf("%llX] ", (unsigned long long)btnEnd);
  switch (btnHolderType) {
  case HOLDER_NONE: tmDprintf("mode NL"); break;
  case HOLDER_XW: tmDprintf("mode XW node %s", NodeIdToString((int)btnHolder, nb)); break;
  case HOLDER_RO: tmDprintf("mode RO node %s", NodeIdToString((int)btnHolder, nb)); break;
  default: {
    if (btnHolderType == HOLDER_LIST)
      tmDprintf("mode RO list 0x%lX %d nodes:", (unsigned long)(uintptr_t)btnListP, btnNHolders());
    else
      tmDprintf("mode RO bitmap 0x%lX %d nodes:", (unsigned long)(uintptr_t)btnBitmapP, btnNHolders());
    int cursor = 0, printed = 0;
    int16_t node;
    while (btnNextROHolder(&cursor, &node) != -1) {
      // Breaks the line after the first four readers and then after every eight, that is before
      // the 5th, 13th and 21st.
      if (printed == 4 || (printed > 4 && (printed - 4) % 8 == 0)) tmDprintf("\n           ");
      tmDprintf(" %s", NodeIdToString(node, nb));
      printed++;
    }
    break;
  }
  }
  tmDprintf("\n");
}

// At token-manager trace level 2 or more: one text record of the node,
// then its read holders (a list or a bitmap) in records of about 80
// characters.  A node of range [0, 0] stands for the sentinel.
void BRTreeNode::btnTrace() const
{
  if (!TRACE_ON(TRACE_TM, 1))
    return;
  char rec[160];
  size_t n = 0;
  // Appends at offset n. snprintf returns the length it wanted to write, so n is capped at 159;
  // from there on only the terminator fits and further text is dropped.
  auto add = [&](const char* fmt, auto... v) {
    int k = std::snprintf(rec + n, sizeof rec - n, fmt, v...);
    if (k > 0)
      n = std::min(sizeof rec - 1, n + (size_t)k);
  };
  add("%08lX %s", (unsigned long)(uintptr_t)this, colorString(btnColor));
  const BRTreeNode* links[3] = {btnParentP, btnLeftP, btnRightP};
  const char* fmts[3] = {"P %08lX ", "L %08lX ", "R %08lX "};
  // No sentinel pointer is passed in here, so a neighbour is recognised as the sentinel by its
  // range.
  for (int i = 0; i < 3; i++)
    if (links[i] != nullptr && !(links[i]->btnStart == 0 && links[i]->btnEnd == 0))
      add(fmts[i], (unsigned long)(uintptr_t)links[i]);
  add("[%llX,", (unsigned long long)btnStart);
  if (btnEnd == infinity)
    add("INF]");
  else
    add("%llX]", (unsigned long long)btnEnd);
  _XTrace(HOOK_BTN, "%s", rec);
  if (btnHolderType != HOLDER_LIST && btnHolderType != HOLDER_BITMAP)
    return;
  n = 0;
  int cursor = 0;
  int16_t node;
  while (btnNextROHolder(&cursor, &node) != -1) {
    add(" %d", (int)node);
    // Tested after the append, so a record may pass 76 by the length of one id. Resetting n starts
    // the next record at the front of rec.
    if (n >= 76) {
      _XTrace(HOOK_BTN_HOLDERS, "%s", rec);
      n = 0;
    }
  }
  // Writes the last, partly filled record; with n at 0 rec still holds text that was already
  // written.
  if (n > 0)
    _XTrace(HOOK_BTN_HOLDERS, "%s", rec);
}

// Narrows the desired range around n, which overlaps it but not the
// required range.
static void trimAround(const BRTreeNode* n, ServerPrefetchTraversalInfo_t* ti)
{
  // References into the info struct, so the cut is seen by the checks of the nodes that follow.
  uint64_t& ds = ti->tiDesired.start;
  uint64_t& de = ti->tiDesired.end;
  if (n->btnStart < ds)
    ds = n->btnEnd + 1;
  else if (n->btnEnd > de)
    de = n->btnStart - 1;
  else if (ti->tiRequired.start <= n->btnEnd)
    de = n->btnStart - 1;
  else
    ds = n->btnEnd + 1;
}

// Creates the copyset at the first conflict, so a null tiCopysetP after the walk means that nobody
// has to give up a token. The caller deletes it.
static void addToCopyset(ServerPrefetchTraversalInfo_t* ti, int node)
{
  if (ti->tiCopysetP == nullptr) {
    ti->tiCopysetP = new Copyset;
    ASSERT(ti->tiCopysetP != nullptr);
  }
  ti->tiCopysetP->csAdd(node);
}

// Conflicts inside the required range put the holder into the copyset; conflicts outside it only
// shrink the desired range. With required [100, 199] and desired [0, 999], another node's xw on
// [0, 49] moves the start to 50, one on [500, 599] moves the end to 499, and one on [150, 160]
// adds its holder.
void btnCheckAndTrimServerRange(BRTreeNode* n, void* infoP, int)
{
  ServerPrefetchTraversalInfo_t* ti = (ServerPrefetchTraversalInfo_t*)infoP;
  // An earlier node may have narrowed the desired range past this one, which then no longer
  // matters.
  if (!n->btnOverlaps(ti->tiDesired.start, ti->tiDesired.end)) return;
  bool inRequired = n->btnOverlaps(ti->tiRequired.start, ti->tiRequired.end);
  if (IsBRConflict(ti->tiMode, BRLock::xw) && n->btnHolderType == HOLDER_XW && n->btnHolder != ti->tiNode) {
    if (inRequired)
      addToCopyset(ti, (int)n->btnHolder);
    else
      trimAround(n, ti);
  }
  if (IsBRConflict(ti->tiMode, BRLock::ro) && n->btnHasROHolder()) {
    int cursor = 0;
    int16_t node;
    while (n->btnNextROHolder(&cursor, &node) != -1) {
      ASSERT(node != (-1));
      ASSERT(node < 2048);
      // The requester's own read token does not stand in the way of its request for more.
      if (node == ti->tiNode) continue;
      if (!inRequired) {
        // One foreign reader is enough to cut the whole range off, so the others need not be
        // looked at.
        trimAround(n, ti);
        return;
      }
      addToCopyset(ti, node);
    }
  }
}

// Sets tiConflict at the first foreign holder in the required range whose mode conflicts. It never
// clears the flag, so the caller zeroes it before the walk. The flag overlays tiDesired, so one
// info struct cannot serve this check and the trimming one at the same time.
void btnCheckServerRange(BRTreeNode* n, void* infoP, int)
{
  ServerPrefetchTraversalInfo_t* ti = (ServerPrefetchTraversalInfo_t*)infoP;
  bool inRequired = n->btnOverlaps(ti->tiRequired.start, ti->tiRequired.end);
  if (IsBRConflict(ti->tiMode, BRLock::xw) && n->btnHolderType == HOLDER_XW &&
      n->btnHolder != ti->tiNode && inRequired) {
    ti->tiConflict = 1;
    return;
  }
  if (IsBRConflict(ti->tiMode, BRLock::ro) && n->btnHasROHolder()) {
    int cursor = 0;
    int16_t node;
    while (n->btnNextROHolder(&cursor, &node) != -1) {
      ASSERT(node != (-1));
      ASSERT(node < 2048);
      if (node != ti->tiNode && inRequired) {
        ti->tiConflict = 1;
        return;
      }
    }
  }
}

// Extends the covered prefix, with tiNext as the first byte not yet covered; nodes must come in
// ascending order. For a read request from 0, ranges [0, 49] and [60, 99] leave tiNext at 50,
// because 60 lies beyond it. If nothing is covered, tiNext and tiCoveredEnd keep the caller's
// values.
void btnCheckClientCachedRange(BRTreeNode* n, void* infoP, int)
{
  ClientCacheTraversalInfo_t* ti = (ClientCacheTraversalInfo_t*)infoP;
  ASSERT(ti->tiMode <= 3);
  ti->tiVisited++;
  // Modes compare as numbers, so a held xw also covers a request for ro.
  if (n->btnStart <= ti->tiNext && n->btnGetMode((int16_t)ti->tiNode) >= ti->tiMode) {
    ti->tiCoveredEnd = n->btnEnd;
    // An endless range has no next byte, so tiNext stays at infinity instead of stepping past it.
    ti->tiNext = n->btnEnd == BRTreeNode::infinity ? n->btnEnd : n->btnEnd + 1;
  }
}
