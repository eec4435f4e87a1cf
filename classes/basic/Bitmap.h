// Bitmap: the daemon's general bit array (disks, nodes, snapshots, inodes in
// transit).  Bit 0 is the most significant bit of word 0, so a dump reads
// left to right; the count of ones is kept exact by every operation, and the
// searches can start at a hint or a random word to spread callers apart.
#pragma once

#include "classes/basic/DumpOut.h"
#include "classes/basic/Errno.h"

enum Bit { ZeroBit = 0, OneBit = 1 };

class Bitmap {
 public:
  Bitmap(int size, Bit init);
  Bitmap(int size, unsigned int* bits, int bufLen, Errno* err);
  Bitmap();
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  static int calcNWords(int size) { return (size + 31) / 32; }

  Errno getValue(int i, Bit* v) const;
  int testBit(int i) const;
  Errno setToZero(int i, Bit* old);
  Errno setToOne(int i, Bit* old);
  void setAllToZero();
  void setAllToOne();

  int findOneBit(int hint) const;
  int findNextOneBit(int start) const;
  int findIthOneBit(int i) const;
  int findRandomOneBit() const;
  int countOnes() const;

  bool operator==(const Bitmap& other) const;
  static void OR(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP);
  static void AND(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP);
  static void ANDNOT(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP);
  static void COPY(const Bitmap* inP, Bitmap* resultP);
  void copyFromAndPad(const Bitmap* sourceP, Bit padBit);
  void assignBits(const unsigned int* words);

  void display(int showWords) const { display(DumpOut::debugOutput(), showWords); }
  void display(const DumpOut& out, int showWords) const;
  void dump(int channel) const { dump(DumpOut::channel(channel)); }
  void dump(const DumpOut& out) const;
  void xcdb() { display(99); }

  int getSize() const { return size; }
  int getNumberOfOnes() const { return numberOfOnes; }
  int getNWords() const { return nWords; }
  unsigned int getEndMask() const { return endMask; }
  const unsigned int* getBits() const { return bitsP; }
  bool isValid() const { return bitsP != nullptr; }

  friend Bitmap* reuseBitmap(Bitmap* b, int size, Bit fill);

 private:
  static unsigned int maskOf(int i) { return 0x80000000u >> (i % 32); }
  static unsigned int endMaskFor(int size);
  void fill(Bit value);
  int firstOneIn(int word) const;
  typedef unsigned int (*WordOp)(unsigned int, unsigned int);
  static void combine(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP,
                      WordOp op);

  int size;
  int numberOfOnes;
  unsigned int* bitsP;
  int ownBits;
  int nWords;
  unsigned int endMask;
};

Bitmap* newBitmap(int size, Bit init);
Bitmap* reuseBitmap(Bitmap* b, int size, Bit fill);
