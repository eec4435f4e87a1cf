// The defragmenter's working set for one disk of a pass: plates (partly
// used blocks chosen to receive fragments), their holes (runs of free
// subblocks), and the done list of blocks already judged, in fixed pools
// and four hashed lists.  A block's free mask has subblock 0 in its most
// significant bit, a one bit for a free subblock.
#pragma once

#include <cstdint>

#include "defrag/QueueCollection.h"

struct fragmHole;
class holeBase;

struct blockObj {
  uint32_t blockNum = 0;
  uint32_t freeMask = 0xFFFFFFFFu;
  uint8_t nUsed = 0;
  uint8_t nHoles = 0;
  fragmHole* firstHole = nullptr;
  blockObj* poolNext = nullptr;   // the pool's free chain

  void clear() { *this = blockObj(); }
  int initHoles(queue_collection* holeList, holeBase* pool);
  int searchHole(fragmHole* h) const;
  int removeHole(queue_collection* holeList, holeBase* pool, fragmHole* h);
  int removeAllHoles(queue_collection* holeList, holeBase* pool);
  int display() const;

 private:
  void insertHole(fragmHole* h);
};

struct fragmHole {
  int32_t first;
  int32_t length;
  blockObj* plate;
  fragmHole* next;
  int display() const;
};

struct doneObj {
  uint32_t blockNum;
  doneObj* link;
  int display() const;
};

// A pool of objects of one kind, chained into a free list in array order.
template <class T>
class objPool {
 public:
  explicit objPool(int n);
  ~objPool() { delete[] array; }
  objPool(const objPool&) = delete;
  objPool& operator=(const objPool&) = delete;
  T* alloc();
  void free(T* o);
  int cntFree() const;

  T* array;
  T* freeChain = nullptr;
  int32_t nObjects;
  int32_t nFree = 0;

 private:
  static T*& link(T* o);
};

class blockBase : public objPool<blockObj> {
 public:
  using objPool::objPool;
};
class holeBase : public objPool<fragmHole> {
 public:
  using objPool::objPool;
};
class doneBase : public objPool<doneObj> {
 public:
  using objPool::objPool;
  int insertAge(doneObj* o);
  doneObj* deleteAge();
  doneObj* oldest = nullptr;
  doneObj* newest = nullptr;
};

class blockList : public queue_collection {
 public:
  explicit blockList(int limit) : queue_collection(7, limit) {}
  int search_df(void* item, void* key) override;
  int display_df(void* item) override;
};
class fullList : public queue_collection {
 public:
  explicit fullList(int limit) : queue_collection(16, limit) {}
  int hash_func(int key) override { return key >= 15 ? 15 : key; }
  int search_df(void* item, void* key) override;
  int display_df(void* item) override;
  int fullest_plate();
};
class holeList : public queue_collection {
 public:
  explicit holeList(int limit) : queue_collection(32, limit) {}
  int search_df(void* item, void* key) override;
  int display_df(void* item) override;
};
class donePlateList : public queue_collection {
 public:
  explicit donePlateList(int limit) : queue_collection(224, limit) {}
  int search_df(void* item, void* key) override;
  int display_df(void* item) override;
};

class defragDataPerDisk {
 public:
  static constexpr int SUBBLOCKS = 32;

  defragDataPerDisk(int nPlates, int diskIndex);
  bool valid() const;

  int insertPlate(blockObj* b);
  int removePlate(blockObj* plate);
  int updatePlate(blockObj* oldP, blockObj* newP);
  int replace_fullest_plate(blockObj* b);
  int updateFullList(int oldKey, blockObj* plate);
  int updateHoleList(int oldKey, fragmHole* h);
  int updatedoneList(blockObj* b, unsigned freeIt);
  blockObj* findPlate(uint32_t blockNum);
  bool isDone(uint32_t blockNum);
  int retireFullPlates();
  int checkConsistency(int what);
  int check_lists();
  int check_freeLists();
  int memUsed_sock(int sock) const;

  int32_t diskIndex;
  int32_t nPlates, nHoles, nDones, nFulls;
  blockList plates;
  fullList fulls;
  holeList holes;
  donePlateList dones;
  blockBase blockPool;
  holeBase holePool;
  doneBase donePool;
};

int countFree(uint32_t mask);
