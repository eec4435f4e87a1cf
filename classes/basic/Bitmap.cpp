// Bitmap operations.  Words are in host order; the words past the one that
// holds the last bit (a reused bitmap keeps its larger allocation) and the
// bits of the last word outside endMask are always 0.
#include "classes/basic/Bitmap.h"

#include <cstring>
#include <new>

#include "classes/basic/BitOps.h"
#include "classes/basic/RandomInteger.h"
#include "logger/Assert.h"

// Keeps a bit array in 32-bit words together with an exact count of its ones. Single-bit setters
// move the count by one, fill sets it outright, and whole-word operations recount it or take it
// from the source. The searches depend on both: a zero count ends them early, and the zeros past
// size let them test whole words without checking the end. endMaskFor gives the mask of the last
// used word, 0xFF000000 for size 40; a multiple of 32 needs its own case because a shift by 0
// would yield an empty mask.
unsigned int Bitmap::endMaskFor(int size)
{
  return size % 32 == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (size % 32));
}

Bitmap::Bitmap(int size, Bit init)
  : size(size), numberOfOnes(0), bitsP(nullptr), ownBits(1), nWords(0), endMask(0)
{
  ASSERT(size > 0);
  nWords = calcNWords(size);
  endMask = endMaskFor(size);
  // When memory runs out bitsP stays null and the constructor still completes, so a caller must
  // test isValid(), as newBitmap does.
  bitsP = new (std::nothrow) unsigned int[nWords];
  if (bitsP != nullptr)
    fill(init);
}

Bitmap::Bitmap(int size, unsigned int* bits, int bufLen, Errno* err)
  : size(size), numberOfOnes(0), bitsP(bits), ownBits(0), nWords(0), endMask(0)
{
  ASSERT(size > 0);
  ASSERT(bitsP != NULL);
  nWords = calcNWords(size);
  endMask = endMaskFor(size);
  // bufLen is in bytes: 64 bits need 8, so a buffer of 4 is refused and its ones stay uncounted.
  if (nWords * 4 > bufLen) {
    *err = E_INVAL;
    return;
  }
  // The caller's words are kept as they are, so the count has to come from their contents.
  numberOfOnes = countOnes();
  *err = 0;
}

Bitmap::Bitmap()
  : size(0), numberOfOnes(0), bitsP(nullptr), ownBits(0), nWords(0), endMask(0)
{
}

Bitmap::~Bitmap()
{
  // Words wrapped from a caller are not freed here; they must outlive the bitmap and remain the
  // caller's.
  if (ownBits == 1)
    delete[] bitsP;
  bitsP = nullptr;
  size = -1;
}

Bitmap* newBitmap(int size, Bit init)
{
  Bitmap* b = new (std::nothrow) Bitmap(size, init);
  if (b != nullptr && !b->isValid()) {
    delete b;
    b = nullptr;
  }
  return b;
}

Bitmap* reuseBitmap(Bitmap* b, int size, Bit fill)
{
  // Capacity is compared in words and nWords is not lowered: a bitmap of 100 bits keeps its 4
  // words when it becomes one of 40.
  if (b != nullptr && b->bitsP != nullptr && size > 0 &&
      b->nWords >= Bitmap::calcNWords(size)) {
    b->size = size;
    b->endMask = Bitmap::endMaskFor(size);
    b->fill(fill);
    return b;
  }
  // The old bitmap is gone before the new one is made, so the caller must drop its old pointer
  // even when null comes back.
  delete b;
  return newBitmap(size, fill);
}

// The first size bits become value, every other word and bit 0.
void Bitmap::fill(Bit value)
{
  std::memset(bitsP, 0, nWords * sizeof(unsigned int));
  numberOfOnes = 0;
  if (value == ZeroBit)
    return;
  // After a reuse this can be less than nWords; setting all nWords to ones would break the rule
  // that words past size are 0.
  int used = calcNWords(size);
  std::memset(bitsP, 0xFF, used * sizeof(unsigned int));
  bitsP[used - 1] = endMask;
  numberOfOnes = size;
}

Errno Bitmap::getValue(int i, Bit* v) const
{
  if (i < 0 || i >= size)
    return E_INVAL;
  *v = (bitsP[i / 32] & maskOf(i)) ? OneBit : ZeroBit;
  return 0;
}

int Bitmap::testBit(int i) const
{
  if (i < 0 || i >= size)
    return 0;
  return (bitsP[i / 32] & maskOf(i)) != 0;
}

Errno Bitmap::setToZero(int i, Bit* old)
{
  if (i < 0 || i >= size)
    return E_INVAL;
  unsigned int& w = bitsP[i / 32];
  bool wasSet = (w & maskOf(i)) != 0;
  // The count moves only when the bit really changes, so clearing a bit that is already zero
  // leaves it exact.
  if (wasSet) {
    w &= ~maskOf(i);
    numberOfOnes--;
  }
  if (old != nullptr)
    *old = wasSet ? OneBit : ZeroBit;
  return 0;
}

Errno Bitmap::setToOne(int i, Bit* old)
{
  if (i < 0 || i >= size)
    return E_INVAL;
  unsigned int& w = bitsP[i / 32];
  bool wasSet = (w & maskOf(i)) != 0;
  if (!wasSet) {
    w |= maskOf(i);
    numberOfOnes++;
  }
  if (old != nullptr)
    *old = wasSet ? OneBit : ZeroBit;
  return 0;
}

void Bitmap::setAllToZero()
{
  fill(ZeroBit);
}

void Bitmap::setAllToOne()
{
  fill(OneBit);
}

int Bitmap::firstOneIn(int word) const
{
  return 32 * word + CNTLZ32(bitsP[word]);
}

// The hint picks a word, not a bit: the answer may lie before the hint
// within the hint's word.
int Bitmap::findOneBit(int hint) const
{
  if (numberOfOnes == 0)
    return -1;
  int w = (hint >= 0 && hint < size) ? hint / 32 : RandomInteger::lockedRandom() % nWords;
  // This ends only because a count above 0 means some word is non-zero; a wrong count could make
  // it loop forever.
  while (bitsP[w] == 0)
    w = (w + 1) % nWords;
  return firstOneIn(w);
}

int Bitmap::findNextOneBit(int start) const
{
  if (numberOfOnes == 0)
    return -1;
  if (start < 0 || start >= size)
    start = 0;
  int w = start / 32;
  // Drops the ones before start: start 4 keeps 0x0FFFFFFF of the word, so a one at bit 3 is passed
  // over for now.
  unsigned int first = bitsP[w] & (0xFFFFFFFFu >> (start % 32));
  if (first != 0)
    return 32 * w + CNTLZ32(first);
  // k reaches nWords so that the start word is visited again, unmasked and last, which finds a one
  // lying before start in that word.
  for (int k = 1; k <= nWords; k++) {
    int i = (w + k) % nWords;
    if (bitsP[i] != 0)
      return firstOneIn(i);
  }
  return -1;
}

int Bitmap::findIthOneBit(int i) const
{
  // Callers count from 0, PosOfIthOneBit from 1.
  int i1origin = i + 1;
  ASSERT(numberOfOnes >= i1origin);
  for (int w = 0; w < nWords; w++) {
    int ones = NumberOfOneBits(bitsP[w]);
    if (i1origin <= ones)
      return 32 * w + PosOfIthOneBit(i1origin, bitsP[w]);
    // With ones at 3 and 40, i = 1 begins as 2, drops to 1 after word 0, and word 1 then gives 32
    // + 8 = 40.
    i1origin -= ones;
  }
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "\"one bit\" == \"not found\"");
  return -1;
}

int Bitmap::findRandomOneBit() const
{
  if (numberOfOnes == 0)
    return -1;
  // The remainder stays below numberOfOnes, as the assertion in findIthOneBit requires.
  return findIthOneBit(RandomInteger::lockedRandom() % numberOfOnes);
}

int Bitmap::countOnes() const
{
  int n = 0;
  for (int w = 0; w < nWords; w++)
    n += NumberOfOneBits(bitsP[w]);
  return n;
}

bool Bitmap::operator==(const Bitmap& other) const
{
  return size == other.size &&
         std::memcmp(bitsP, other.bitsP, nWords * sizeof(unsigned int)) == 0;
}

void Bitmap::combine(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP,
                     WordOp op)
{
  ASSERT(lhsP->size == rhsP->size && lhsP->size == resultP->size);
  ASSERT(lhsP->bitsP != __null && rhsP->bitsP != __null && resultP->bitsP != __null);
  // Each word is read before the same word is written, so resultP may be one of the inputs.
  for (int w = 0; w < lhsP->nWords; w++)
    resultP->bitsP[w] = op(lhsP->bitsP[w], rhsP->bitsP[w]);
  // The two input counts cannot give the result's count, since they do not tell how many ones
  // overlap.
  resultP->numberOfOnes = resultP->countOnes();
}

void Bitmap::OR(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP)
{
  combine(lhsP, rhsP, resultP, [](unsigned a, unsigned b) { return a | b; });
}

void Bitmap::AND(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP)
{
  combine(lhsP, rhsP, resultP, [](unsigned a, unsigned b) { return a & b; });
}

void Bitmap::ANDNOT(const Bitmap* lhsP, const Bitmap* rhsP, Bitmap* resultP)
{
  combine(lhsP, rhsP, resultP, [](unsigned a, unsigned b) { return a & ~b; });
}

void Bitmap::COPY(const Bitmap* inP, Bitmap* resultP)
{
  ASSERT(inP->size == resultP->size);
  ASSERT(inP->bitsP != __null && resultP->bitsP != __null);
  std::memcpy(resultP->bitsP, inP->bitsP, inP->nWords * sizeof(unsigned int));
  resultP->numberOfOnes = inP->numberOfOnes;
}

void Bitmap::copyFromAndPad(const Bitmap* sourceP, Bit padBit)
{
  ASSERT(padBit == ZeroBit);
  if (sourceP->size > size) {
    // A copy into a smaller size must lose no ones: the source has to be zero past this size,
    // first within the last word kept, then in the words after it. That is also why its count can
    // be taken over unchanged below.
    ASSERT((sourceP->bitsP[this->nWords-1] & ~this->endMask) == 0);
    for (int i = nWords; i < sourceP->nWords; i++)
      ASSERT(sourceP->bitsP[i] == 0);
  }
  int n = nWords < sourceP->nWords ? nWords : sourceP->nWords;
  std::memcpy(bitsP, sourceP->bitsP, n * sizeof(unsigned int));
  for (int i = n; i < nWords; i++)
    bitsP[i] = 0;
  numberOfOnes = sourceP->numberOfOnes;
}

void Bitmap::assignBits(const unsigned int* words)
{
  // Reads nWords words, which after a reuse can be more than size needs, so the caller must supply
  // that many.
  std::memcpy(bitsP, words, nWords * sizeof(unsigned int));
  numberOfOnes = countOnes();
}

void Bitmap::display(const DumpOut& out, int showWords) const
{
  out.printf("      Bitmap size = %d; number of ones = %d\n", size, numberOfOnes);
  if (showWords > 0) {
    for (int w = 0; w < nWords; w++) {
      if (w % 8 == 0)
        out.printf("       ");
      out.printf(" %08X%s", bitsP[w], w % 8 == 7 ? "\n" : "");
    }
    // Ends a line left partly filled; a full line of eight has already written its own newline.
    if (nWords % 8 != 0)
      out.printf("\n");
  }
  if (countOnes() != numberOfOnes)
    out.printf("      Warning: this->countOnes() != numberOfOnes\n");
}

void Bitmap::dump(const DumpOut& out) const
{
  out.printf("Bitmap size %d 1s %d :", size, numberOfOnes);
  for (int w = 0; w < nWords; w++)
    out.printf(" %08X", bitsP[w]);
  out.printf("\n");
}
