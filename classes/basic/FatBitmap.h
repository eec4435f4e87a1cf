// FatBitmap: an array of 2-bit entries kept directly in big-endian 32-bit
// words, so that it can lie inside an on-disk record (the inode allocation
// map) and be changed in place.  Entry 0 is the two most significant bits of
// word 0; a count of the entries of each value is kept exact.
#pragma once

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOut.h"
#include "classes/basic/Errno.h"

// The value of one entry.  01 and 10 are the mixed values; their meaning
// belongs to the owner of the map.
enum FatBit {
  InvalidFatBit = -1,   // passed to the constructor: leave the words as they are
  ZeroFatBit = 0,
  SlimFatBit = 1,
  WideFatBit = 2,
  OneFatBit = 3,
};

class FatBitmap {
 public:
  FatBitmap(int size, FatBit init, BigEndUInt32* words);
  FatBitmap(int size, BigEndUInt32* words, int bufLen, Errno* err);
  FatBitmap();
  ~FatBitmap();
  FatBitmap(const FatBitmap&) = delete;
  FatBitmap& operator=(const FatBitmap&) = delete;

  FatBitmap* makeCopy() const;
  static int calcNWords(int size) { return (2 * size + 31) / 32; }
  static int calcNFatBits(int nWords) { return 16 * nWords; }

  Errno getValue(int i, FatBit* v) const;
  bool testBit(int i) const;
  Errno setToZero(int i, FatBit* old) { return setToValue(i, ZeroFatBit, old); }
  Errno setToOne(int i, FatBit* old) { return setEntry(i, OneFatBit, old, HookSetToOne); }
  Errno setToValue(int i, FatBit v, FatBit* old);
  void setRangeToOne(int firstOneBit, int nOneBits);

  int findOneBit(int start) const;
  int findNextSlimOrWideBit(int startIndex, FatBit* v) const;
  int findIthFatBit(int i, FatBit fBit) const;
  int findRandomFatBit(FatBit v) const;
  void countBits();
  static void COPY(const FatBitmap* inP, FatBitmap* resultP);

  void display(int showWords) const { display(DumpOut::debugOutput(), showWords); }
  void display(const DumpOut& out, int showWords) const;
  void xcdb() { display(99); }

  int getSize() const { return size; }
  int getFreq(int value) const { return bitFreq[value]; }
  int getNWords() const { return nWords; }
  unsigned int getEndMask() const { return endMask; }
  const BigEndUInt32* getBits() const { return bitsP; }
  bool isValid() const { return bitsP != nullptr; }

 private:
  // Trace hooks written before a change; the hook after it is one more.
  static constexpr unsigned int HookSetToOne = 0x3070080C;
  static constexpr unsigned int HookSetToValue = 0x3070080E;
  Errno setEntry(int i, FatBit v, FatBit* old, unsigned int hookBefore);
  unsigned int word(int w) const { return bitsP[w].get(); }
  static int valueAt(unsigned int w, int entry) { return (w >> (30 - 2 * entry)) & 3; }
  static unsigned int entriesFrom(int entry);
  void flushLine(const DumpOut& out, const char* line, int repeats) const;

  int bitFreq[4];
  BigEndUInt32* bitsP;
  int size;
  int ownBits;
  int nWords;
  unsigned int endMask;
};

FatBitmap* newFatBitmap(int size, FatBit init, BigEndUInt32* words);
