// Suballocator: hands out runs of 1 to 32 consecutive subblocks inside
// chunks of 32 subblocks (a chunk is one full block of a disk region).  Its
// data (SuballocFormat.h) holds the chunk status words and an index that
// finds a chunk with a long enough free run: lists of chunks by longest free
// run, or a summary tree of run-length masks.  The caller serialises access.
#pragma once

#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOut.h"
#include "classes/basic/Errno.h"
#include "classes/basic/SuballocFormat.h"
#include "defrag/DefragAllocResults.h"

class Suballocator {
 public:
  // type 0 is the tree form, any other value the list form.
  Suballocator(int nSubblocks, unsigned int type, SuballocData* data);
  ~Suballocator();
  Suballocator(const Suballocator&) = delete;
  Suballocator& operator=(const Suballocator&) = delete;

  static int dataSize(int nChunks) { return suballocDataSize(nChunks); }

  Errno reinit(int randomize);
  int alloc(int nSubblocks, int* unfragDelta, int* fragDelta);
  Errno dealloc(int first, int nSubblocks, int* unfragDelta, int* fragDelta);
  Errno markInUse(int first, int n) { return markChecked(first, n, false); }
  Errno markFree(int first, int n) { return markChecked(first, n, true); }
  int allocHere(int first, int nSubblocks, defragAllocResults* res,
                int* unfragDelta, int* fragDelta);
  Errno testSubblock(int s, Bit* free) const;
  int getTotalFragmentedSpace() const;
  int getTotalUnfragmentedSpace() const;
  unsigned int getStatus(int c) const;
  void setStatus(unsigned short c, unsigned int status);
  void updateIndex(int c, int oldRun, int newRun);
  Errno checkStructure() const;
  void repairStructure();
  int nmostFree(int n, unsigned short* chunks, unsigned int* statuses) const;

  void display(int channel) const { display(DumpOut::channel(channel)); }
  void display(const DumpOut& out) const;

  bool isValid() const { return dataPtr != nullptr; }
  SuballocData* getData() const { return reinterpret_cast<SuballocData*>(dataPtr); }
  int getNChunks() const { return nChunks; }
  int getDepth() const { return depth; }

 private:
  bool isList() const { return type != 0; }
  void putStatus(int c, unsigned int s);
  // List form.
  unsigned short head(int L) const { return chunkListHeadP[L].get(); }
  void setHead(int L, unsigned short c) { chunkListHeadP[L].set(c); }
  bool badLink(unsigned short c) const { return c != kNoChunk && c >= nChunks; }
  void listUnlink(int c, int L);
  void listPush(int c, int L);
  // Calls f(c) for each chunk of list L, at most nChunks of them, stopping
  // after a chunk linked to itself; returns the first link to a chunk that
  // does not exist, or kNoChunk.
  template <class F> unsigned short forEachInList(int L, F f) const;
  // Tree form.
  unsigned int mask(int level, int j) const { return levelP[level][j].get(); }
  unsigned int chunkBit(int c) const;
  unsigned int entryFromChildren(int level, int j) const;
  int treeSearch(int n) const;

  void layOutTree();
  void markRange(int first, int n, bool free, Errno* rc);
  Errno markChecked(int first, int n, bool free);
  int takeRun(int c, int n, int* unfragDelta, int* fragDelta);
  int listAlloc(int n, int* unfragDelta, int* fragDelta);
  int treeAlloc(int n, int* unfragDelta, int* fragDelta);
  bool checkList() const;
  bool checkTree() const;
  void displayTree(const DumpOut& out) const;
  void displayLists(const DumpOut& out) const;

  int ownData;
  int nSubblocks;
  int nChunks;
  int type;
  unsigned char* dataPtr;
  BigEndUInt16* chunkListHeadP;
  SuballocChunkRec* chunkP;
  int depth;
  int indexLenP[kMaxTreeLevels];
  BigEndUInt32* levelP[kMaxTreeLevels];
};

Suballocator* newSuballocator(int nSubblocks, unsigned int type, SuballocData* data);
