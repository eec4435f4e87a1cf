// Disk addresses: the 6-byte DiskAddr48 that all file-system code passes
// around, the 12-byte DiskAddr96, the special values, the replicated address
// RepDiskAddr, the block address fsDiskAddr, views over the address arrays of
// inodes and indirect blocks, the exported (wire and log) form, and the
// reserved inode numbers.  Small value types: nothing here allocates or locks.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class Inode;
class IndirectBlock;
class StripeGroupDesc;
class DiskAddr96;

// What the addresses need of the mounted file system's descriptor: the
// status and failure group of disk item index (disk number - 1); false when
// the descriptor has no such item.
bool sgDiskItemState(const StripeGroup* sgP, int index, int* statusP, int* failureGroupP);
typedef bool (*DiskItemStateFn)(const StripeGroup* sgP, int index, int* statusP,
                                int* failureGroupP);

constexpr int DISKADDR48_SIZE = 6;
constexpr int DISKADDR96_SIZE = 12;
// Copies of one block that a replicated address holds.
constexpr int MAX_DISKADDR_REPLICAS = 2;
// First field of the special values.
constexpr uint16_t DA_SPECIAL_FIELD = 0xFFFF;
// Flag bits of the first field, as the 4-bit value getFlags() gives: bit 15
// prints as "P ", bit 14 as "S ".
constexpr unsigned DA_FLAG_P = 0x8;
constexpr unsigned DA_FLAG_S = 0x4;
// Byte offsets of the address arrays of an inode image and an indirect block.
constexpr int INODE_DISKADDR_OFFSET = 104;
constexpr int INDBLOCK_DISKADDR_OFFSET = 44;
// Exported form: the count that marks a broken address.
constexpr uint16_t EXPORT_BROKEN_COUNT = 0xFFFF;
constexpr int EXPORT_COUNT_SIZE = 2;

// Reserved inode numbers, the same in every file system and snapshot.
enum : int64_t {
  INODENUM_INODE_FILE = 0,
  INODENUM_ALLOC_FILE = 1,
  INODENUM_IALLOC_FILE = 2,
  INODENUM_ROOT_DIR = 3,
  INODENUM_ACLDATA_FILE = 4,
  INVALID_INODE_NUMBER = -1,
};
// Snapshot ids: the active file system, and none.
constexpr int SNAPID_ROOT = 0;
constexpr int SNAPID_INVALID = -1;

// The working form of a disk address, 6 bytes, kept in memory exactly as on
// disk: a big-endian 16-bit field of four flag bits (15-12) and a disk number
// counted from 1 (11-0), then a big-endian 32-bit sector.
class DiskAddr48 {
 public:
  uint8_t bytes[DISKADDR48_SIZE];

  // The invalid address.
  constexpr DiskAddr48() : bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} {}
  constexpr DiskAddr48(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
      : bytes{b0, b1, b2, b3, b4, b5}
  {
  }
  DiskAddr48(int diskNum, uint32_t sector, unsigned flags = 0);

  uint16_t getDiskField() const { return (uint16_t)(bytes[0] << 8 | bytes[1]); }
  // The disk number, or -1 for a special value (first field all ones).
  int getDiskNum() const;
  uint32_t getSector() const;
  unsigned getFlags() const { return bytes[0] >> 4; }
  void setSector(uint32_t sector);
  void setFlags(unsigned flags);

  bool operator==(const DiskAddr48& o) const;
  bool operator!=(const DiskAddr48& o) const { return !(*this == o); }
  // Same disk number and sector; the flag bits do not count.
  bool sameBlock(const DiskAddr48& o) const;

  // From the 12-byte form; a value that no 6-byte address can hold is an
  // assertion failure.  Our own values only: use from96 for outside input.
  DiskAddr48& operator=(const DiskAddr96& rhs);
  // The same conversion for values from disk or from a peer: 22 for a value
  // that no 6-byte address can hold, and *this unchanged.
  Errno from96(const DiskAddr96& rhs);

  static const DiskAddr48* invalidDiskAddrP;
  static const DiskAddr48* brokenDiskAddrP;
  static const DiskAddr48* dittoDiskAddrP;
};
static_assert(sizeof(DiskAddr48) == DISKADDR48_SIZE && alignof(DiskAddr48) == 1);
typedef DiskAddr48 DiskAddr;

// The 12-byte address: three big-endian words, the flag bits (31-28) with the
// disk number (11-0), then the sector's high and low halves.
class DiskAddr96 {
 public:
  uint8_t bytes[DISKADDR96_SIZE];

  // The invalid address.
  constexpr DiskAddr96()
      : bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}
  {
  }
  constexpr DiskAddr96(uint32_t w0, uint32_t w1, uint32_t w2)
      : bytes{(uint8_t)(w0 >> 24), (uint8_t)(w0 >> 16), (uint8_t)(w0 >> 8), (uint8_t)w0,
              (uint8_t)(w1 >> 24), (uint8_t)(w1 >> 16), (uint8_t)(w1 >> 8), (uint8_t)w1,
              (uint8_t)(w2 >> 24), (uint8_t)(w2 >> 16), (uint8_t)(w2 >> 8), (uint8_t)w2}
  {
  }
  uint32_t getDiskNumWord() const;
  uint32_t getSectorHigh() const;
  uint32_t getSectorLow() const;
  void set(uint32_t diskNumWord, uint32_t sectorHigh, uint32_t sectorLow);

  bool operator==(const DiskAddr96& o) const;
  bool operator!=(const DiskAddr96& o) const { return !(*this == o); }
  // From the 6-byte form; the specials map to their 12-byte forms.
  DiskAddr96& operator=(const DiskAddr48& rhs);

  static const DiskAddr96* invalidDiskAddrP;
  static const DiskAddr96* brokenDiskAddrP;
  static const DiskAddr96* dittoDiskAddrP;
};
static_assert(sizeof(DiskAddr96) == DISKADDR96_SIZE && alignof(DiskAddr96) == 1);

// A view over the address array of an inode or an indirect block (or any
// memory); it does not own the array.
class DiskAddrContainer {
 public:
  uint8_t* startP = nullptr;
  int32_t diskAddrSize = DISKADDR48_SIZE;
  int32_t maxIndex = 0x7FFFFFFE;

  // The array of an inode image (from byte 104) or an indirect block (from
  // byte 44) with the given slot size; maxIndex stays as it was.
  void init(Inode* inodeP, int diskAddrSize);
  void init(IndirectBlock* indP, int diskAddrSize);
  void init(void* startP, int diskAddrSize, int maxIndex);
  // The same arrays with the descriptor's slot size and address counts.
  void init(Inode* inodeP, const StripeGroupDesc* descP);
  void init(IndirectBlock* indP, const StripeGroupDesc* descP);

  // Moves the start forward by offset slots.
  void seek(int offset);
  // Slot i as a 6-byte address.  No bounds check.
  DiskAddr48 operator[](int i) const;
  void setDA(int i, const DiskAddr48& da);
  // Copies the first count slots of source.
  void copyInArray(const DiskAddrContainer& source, int count);
  void copyInArray(const void* source, int count, StripeGroup* sgP);

 private:
  void setStart(void* p, int size);
};

// The replicated address of one block: a broken flag, the count of valid
// copies and the copies.
class RepDiskAddr {
 public:
  uint8_t brokenFlag = 0;        // nonzero: every copy is lost; the count is 0
  uint8_t nValidDiskAddrs = 0;   // 0 to 2
  DiskAddr48 diskAddr[MAX_DISKADDR_REPLICAS];

  bool isBroken() const { return brokenFlag != 0; }
  bool isNULL() const { return !brokenFlag && nValidDiskAddrs == 0; }
  bool isDITTO() const;
  bool isOK() const { return !brokenFlag && nValidDiskAddrs > 0; }
  bool isALLOC() const { return isOK() && !isDITTO(); }

  // The address that is lost: broken flag, no copies.
  void setBroken();
  DiskAddr48 extract(int i) const;
  // Same broken flag, count and blocks; flag bits are ignored.
  bool compAddr(const RepDiskAddr& o) const;
  bool operator==(const RepDiskAddr& o) const;
  bool operator!=(const RepDiskAddr& o) const { return !(*this == o); }
  void append(const DiskAddr48& newDA);
  void replace(int i, const DiskAddr48& newDA);
  void remove(int i);

  // The address of block index from its group of nDiskAddrs slots.
  void getFromArray(const DiskAddr48* array, int index, int nDiskAddrs, int diskAddrSize);
  void getFromArray(const DiskAddrContainer* c, int index, int nDiskAddrs);
  // Stores it into the group; true when a slot changed.
  bool putIntoArray(DiskAddr48* array, int index, int nDiskAddrs, int diskAddrSize) const;
  bool putIntoArray(DiskAddrContainer* c, int index, int nDiskAddrs) const;

  // The exported form (count in this node's byte order, then the copies):
  // bytes written, or 0 when len is too small.
  int exportDA(char* p, int len, int diskAddrSize) const;
  // Reads the exported form from a buffer; swap nonzero when the writer's
  // byte order differs.  22 for a short buffer or a bad count.
  Errno importDA(const char* p, int len, int diskAddrSize, int swap);
  // Reads the exported form through a byte reader (the log reader): readFn
  // fills dest with nBytes, or reports an error by result or *errP.  swap
  // as above.  A bad count gives 214 with the address broken.
  typedef Errno (*ReadFn)(void* reader, unsigned* errP, int nBytes, void* dest);
  Errno importDA(void* reader, unsigned* errP, ReadFn readFn, int* bytesP, int diskAddrSize,
                 int swap);

  // Adds delta to the sector of every valid copy.
  void incSectorAddress(int delta);
  // A hash over the valid copies, for memory only.
  int sum() const;
  // Whether the block must be treated as broken: broken, or every copy on a
  // disk whose references are being removed.
  bool chkBroken(const StripeGroup* sgP, DiskItemStateFn itemState = sgDiskItemState) const;
  // A pseudo-random copy index.
  int getDiskAddrForRead() const;

  static const RepDiskAddr* nullRepDA;

 private:
  static int exportSize(int count, int diskAddrSize);
};

// The class of an address as traces and dumps name it.
const char* llAddrClassName(const RepDiskAddr& a);

// A block address: the replicated address and the count of its subblocks
// that are allocated.
class fsDiskAddr : public RepDiskAddr {
 public:
  uint8_t nSubblocks = 0;

  int getNSubblocks() const { return nSubblocks; }
  void setNSubblocks(int n) { nSubblocks = (uint8_t)n; }
  // The exported RepDiskAddr then the subblock count in 2 bytes (this node's
  // order): bytes written, 0 when it does not fit.
  int exportDA(char* p, int len, int diskAddrSize) const;
  // Splits the copies by failure group: a copy whose group a copy already
  // in first holds goes to second.  The outputs are not cleared.
  void extractDupReplicasInFGs(StripeGroup* sgP, fsDiskAddr& first, fsDiskAddr& second,
                               DiskItemStateFn itemState = sgDiskItemState) const;
};

