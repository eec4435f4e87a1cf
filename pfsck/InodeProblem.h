// The checker's per-inode problem records: the error kinds an inode can
// show, the record of one inode's problems and the fixed-size hash list of
// a run that holds them, with its wire form for the parallel check.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

struct NodeChar;
class StripeGroup;
class Inode;

enum FsckErrorType : int {
  AddrUnavail = 0, AddrBroken = 1, AddrDeleted = 2, AddrDuplicate = 3, AddrCorrupt = 4,
  RepAddrBroken = 5, RepAddrCorrup = 6, CmpMismatch = 7, CmpNomatch = 8, CksumOverride = 9,
  FullBlocksBad = 10, SizeBad = 11, SubblocksBad = 12, RepStatusBad = 13, ReservedBad = 14,
  DirBlockBad = 15, DirEntryBad = 16, DotDotBad = 17, DirEntryMaxLinks = 18,
  DirLinkCountBad = 19, CksumBad = 20, LevelBad = 21, IndblockBad = 22, RepCountBad = 23,
  SpecialBad = 24, RepCorrupt = 25, CorruptDir = 26, InodeUnavail = 27, FsckNErrorTypes = 28
};

// A set of error kinds, one bit each; the kinds at bits 23 to 27 are fatal.
struct FsckError {
  uint32_t word = 0;
  static int bitOf(FsckErrorType t);
  static const char* nameOf(FsckErrorType t);
  void set(FsckErrorType t);
  int get(FsckErrorType t) const;
  int isFatal() const { return word > 0x7FFFFF; }
  int isError() const { return word != 0; }
  int count() const { return __builtin_popcount(word); }
  void addError(const FsckError* other) { word |= other->word; }
  // A word written by a node of the other byte order has its bit fields
  // laid out from the other end.
  void swap();
  Errno errorToHexString(char* buf, int size) const;
  void errorToString(char* buf, int size) const;
};

constexpr int InodeProblemWireLen = 40;

struct InodeProblem {
  enum : uint32_t { isDir = 1, del = 2, noScan = 4, keep = 8, isNew = 16, hyperAllocated = 32 };
  FsckError errors;
  FsckError fixes;
  int64_t blocks;
  int16_t status;
  uint32_t flags;
  int64_t iNum;
  uint32_t snapId;
  uint32_t reserved;
  InodeProblem* next;

  void init(int iNum, int snapId, short status);
  void init(const InodeProblem* other);
  void combine(const InodeProblem* other);
  void encode(uint8_t* p) const;
  // The record as received; swap: the sender's byte order differs.
  void decode(const uint8_t* p, bool swap);
};

class InodeProblemList {
 public:
  static constexpr int NBuckets = 148;
  InodeProblemList(int capacity, Errno* errP);
  ~InodeProblemList();
  InodeProblemList(const InodeProblemList&) = delete;
  InodeProblemList& operator=(const InodeProblemList&) = delete;

  InodeProblem* newProblem(int iNum, int snapId, unsigned lock);
  InodeProblem* findProblem(int iNum, int snapId, unsigned lock);
  // The inode's record, made when it has none (null when the list is
  // full); takes the list's mutex.
  InodeProblem* findOrAddProblem(int iNum, int snapId);
  InodeProblem* getByIndex(int i);
  void reinit();
  int getCount() const { return count; }
  int isOverflow() const { return overflow != 0; }

  int getNumFatal();
  int64_t getBlocksDeletable();
  int getNumFatalToKeep();
  int getNumNonFatal();
  int getNumRepairable();
  int getNumNonFatalFixes();
  void dump(int fd, unsigned withNames);
  Errno Export(int room, int* lengthP, char* buf);
  Errno import(const NodeChar* sender, int length, const char* buf);

  ThMutex mutex;

 private:
  uint32_t overflow = 0;
  int32_t capacity;
  int32_t lastIndex = -1;
  int32_t count = 0;
  InodeProblem* entries = nullptr;
  InodeProblem* buckets[NBuckets] = {};
  static unsigned bucketOf(int iNum, int snapId);
  InodeProblem* find(int iNum, int snapId);
  InodeProblem* add(int iNum, int snapId);
  template <typename Pred>
  int countIf(Pred p);
};

// Inodes per inode-allocation segment (mapType 2) of the file system.
int getMaxInodesPerSegment(StripeGroup* sg, int mapType);
