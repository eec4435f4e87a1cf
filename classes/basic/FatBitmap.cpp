// FatBitmap operations.  Each entry's two bits are found with word masks:
// the low bit of entry e sits at bit 30 - 2e of the host-order word, the
// high bit just above it.
#include "classes/basic/FatBitmap.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/BitOps.h"
#include "classes/basic/RandomInteger.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"

// Stores 2-bit entries sixteen to a word and keeps a count of the entries of each value beside
// them. Single changes go through one setter that adjusts word and counts together, while a range
// write or a recount sets the counts afresh. The searches consult the counts first, then mark
// matching entries a word at a time. All this relies on the unused entries of the last word being
// 00.
typedef uint32_t UInt32;

static const unsigned int kLowBits = 0x55555555u;    // the low bit of every entry
static const unsigned int kHighBits = 0xAAAAAAAAu;   // the high bit of every entry
static const unsigned int kFillPattern[4] = {0x00000000u, 0x55555555u, 0xAAAAAAAAu,
                                             0xFFFFFFFFu};

// Marks, at each entry's low bit, the entries of word w equal to value v.
static unsigned int entriesEqual(unsigned int w, int v)
{
  // Each mask is all ones where v has a 0 in that bit, so a matching bit comes out as 1. For v = 2
  // an entry 10 gives 1 and 1 and is marked, while 11 gives 0 in its low bit and is not.
  unsigned int a = (v == 0 || v == 2) ? 0xFFFFFFFFu : 0;
  unsigned int b = (v == 0 || v == 1) ? 0xFFFFFFFFu : 0;
  return (w ^ a) & ((w >> 1) ^ b) & kLowBits;
}

// The bits of entries e to 15 of a word.
unsigned int FatBitmap::entriesFrom(int entry)
{
  // The entry must be 0 to 15, as 16 would shift by the full word width, which is undefined. Entry
  // 3 gives 0x03FFFFFF.
  return entry == 0 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (2 * entry);
}

FatBitmap::FatBitmap(int size, FatBit init, BigEndUInt32* words)
  : bitFreq{0, 0, 0, 0}, bitsP(words), size(size), ownBits(0), nWords(0), endMask(0)
{
  ASSERT(size > 0);
  nWords = calcNWords(size);
  // Size 17 uses 34 bits, so two bits of the last word count and the mask is 0xC0000000. A full
  // last word is a case of its own, because a shift by 0 would make the mask 0.
  endMask = (2 * size) % 32 == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> ((2 * size) % 32));
  if (bitsP == nullptr) {
    bitsP = new (std::nothrow) BigEndUInt32[nWords];
    if (bitsP == nullptr)
      return;
    ownBits = 1;
  }
  FatBit initialValue = init;
  if (initialValue >= ZeroFatBit && initialValue <= OneFatBit) {
    for (int w = 0; w < nWords; w++)
      bitsP[w].set(kFillPattern[initialValue]);
    // Clearing the unused entries keeps them out of later searches and recounts for 01, 10 and 11.
    bitsP[nWords - 1].set(kFillPattern[initialValue] & endMask);
    bitFreq[initialValue] = size;
  } else {
    // The counts stay zero here and say nothing about the words until COPY or countBits fills
    // them.
    ASSERT(initialValue == InvalidFatBit);
  }
}

FatBitmap::FatBitmap(int size, BigEndUInt32* words, int bufLen, Errno* err)
  : bitFreq{0, 0, 0, 0}, bitsP(words), size(size), ownBits(0), nWords(0), endMask(0)
{
  ASSERT(size > 0);
  ASSERT(bitsP != NULL);
  nWords = calcNWords(size);
  endMask = (2 * size) % 32 == 0 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> ((2 * size) % 32));
  // bufLen is in bytes. On failure bitsP stays set, so isValid still returns true and the caller
  // must look at *err.
  if (nWords * 4 > bufLen) {
    *err = E_INVAL;
    return;
  }
  countBits();
  *err = 0;
}

FatBitmap::FatBitmap()
  : bitFreq{0, 0, 0, 0}, bitsP(nullptr), size(0), ownBits(0), nWords(0), endMask(0)
{
}

FatBitmap::~FatBitmap()
{
  if (ownBits == 1)
    delete[] bitsP;
  bitsP = nullptr;
  size = -1;
}

FatBitmap* newFatBitmap(int size, FatBit init, BigEndUInt32* words)
{
  FatBitmap* b = new (std::nothrow) FatBitmap(size, init, words);
  if (b != nullptr && !b->isValid()) {
    delete b;
    b = nullptr;
  }
  return b;
}

FatBitmap* FatBitmap::makeCopy() const
{
  // No fill is needed, since COPY overwrites each word and count. The copy owns its words even
  // when this map lies in a caller's buffer.
  FatBitmap* copy = newFatBitmap(size, InvalidFatBit, nullptr);
  if (copy != nullptr)
    COPY(this, copy);
  return copy;
}

Errno FatBitmap::getValue(int i, FatBit* v) const
{
  if (i < 0 || i >= size)
    return E_INVAL;
  *v = static_cast<FatBit>(valueAt(word(i / 16), i % 16));
  return 0;
}

bool FatBitmap::testBit(int i) const
{
  if (i < 0 || i >= size)
    return false;
  return valueAt(word(i / 16), i % 16) == OneFatBit;
}

Errno FatBitmap::setToValue(int i, FatBit v, FatBit* old)
{
  return setEntry(i, v, old, HookSetToValue);
}

// Trace words carry the low 32 bits of an address.
static inline unsigned int traceAddr(const void* p)
{
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

Errno FatBitmap::setEntry(int i, FatBit v, FatBit* old, unsigned int hookBefore)
{
  if (i < 0 || i >= size)
    return E_INVAL;
  ASSERT(v >= ZeroFatBit && v <= OneFatBit);
  int shift = 30 - 2 * (i % 16);
  unsigned int w = word(i / 16);
  int previous = (w >> shift) & 3;
  TRACE_S(TRACE_BASIC, 4, hookBefore, 4, TraceFormat::POS_NONE, i, static_cast<unsigned int>(v),
          traceAddr(&bitsP[i / 16]), w);
  bitsP[i / 16].set((w & ~(3u << shift)) | (static_cast<unsigned int>(v) << shift));
  TRACE_S(TRACE_BASIC, 4, hookBefore + 1, 2, TraceFormat::POS_NONE, word(i / 16),
          traceAddr(&bitsP[i / 16]));
  // The old value was read before the write, so the counts can be moved without a recount; setting
  // the same value again leaves them as they were.
  bitFreq[previous]--;
  bitFreq[v]++;
  if (old != nullptr)
    *old = static_cast<FatBit>(previous);
  return 0;
}

// The result depends only on first and n: one run of 11 entries, every
// other entry 00.  The bounds are compared unsigned, so a negative first
// fails too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void FatBitmap::setRangeToOne(int firstOneBit, int nOneBits)
{
  ASSERT((UInt32)firstOneBit <= size);
  ASSERT(nOneBits >= 0);
  ASSERT((UInt32)(firstOneBit + nOneBits) <= size);
  int end = firstOneBit + nOneBits;
  int firstWord = firstOneBit / 16;
  // endWord holds the first entry after the run. When the run ends on a word boundary, that word
  // gets an empty mask, or lies past the last word and is never reached.
  int endWord = end / 16;
  for (int w = 0; w < nWords; w++) {
    unsigned int v = 0;
    // For first 14 and n 4, word 0 keeps entries 14 and 15, 0x0000000F, and word 1 its entries 0
    // and 1, 0xF0000000. With n 0 both masks meet in one word and cancel.
    if (w >= firstWord && w <= endWord) {
      v = 0xFFFFFFFFu;
      if (w == firstWord)
        v &= entriesFrom(firstOneBit % 16);
      if (w == endWord)
        v &= ~entriesFrom(end % 16);
    }
    if (w == nWords - 1)
      v &= endMask;
    bitsP[w].set(v);
  }
  bitFreq[0] = size - nOneBits;
  bitFreq[1] = 0;
  bitFreq[2] = 0;
  bitFreq[3] = nOneBits;
}
#pragma GCC diagnostic pop

int FatBitmap::findOneBit(int start) const
{
  // This also keeps an empty map, whose nWords is 0, away from the modulo below.
  if (bitFreq[OneFatBit] == 0)
    return -1;
  // A start within the map searches from there to the end without wrapping. Any other start begins
  // at a random word and goes round the words once.
  bool hinted = start >= 0 && start < size;
  int first = hinted ? start / 16 : static_cast<int>(RandomInteger::lockedRandom() % nWords);
  int count = hinted ? nWords - first : nWords;
  for (int k = 0; k < count; k++) {
    int w = (first + k) % nWords;
    unsigned int mark = entriesEqual(word(w), OneFatBit);
    if (hinted && k == 0)
      mark &= entriesFrom(start % 16);
    if (mark != 0) {
      // The mark of entry e has 2e + 1 zeros before it, so halving gives e: entry 2 has five
      // zeros, and 5 / 2 is 2.
      int entry = CNTLZ32(mark) / 2;
      TRACE_S(TRACE_BASIC, 4, 0x3070080B, 6, TraceFormat::POS_NONE, start, w, entry, word(w),
              traceAddr(this), traceAddr(bitsP));
      return 16 * w + entry;
    }
  }
  return -1;
}

int FatBitmap::findNextSlimOrWideBit(int startIndex, FatBit* v) const
{
  ASSERT(startIndex >= 0 && startIndex < size);
  if (bitFreq[SlimFatBit] == 0 && bitFreq[WideFatBit] == 0)
    return -1;
  for (int w = startIndex / 16; w < nWords; w++) {
    unsigned int x = word(w);
    // The two bits of 01 and 10 differ, so the XOR marks just the mixed entries; 00 and 11 cancel.
    unsigned int mark = (x & kLowBits) ^ ((x & kHighBits) >> 1);
    if (w == startIndex / 16)
      mark &= entriesFrom(startIndex % 16);
    if (mark != 0) {
      int entry = CNTLZ32(mark) / 2;
      *v = static_cast<FatBit>(valueAt(x, entry));
      return 16 * w + entry;
    }
  }
  return -1;
}

int FatBitmap::findIthFatBit(int i, FatBit fBit) const
{
  ASSERT(i>=0 && i<bitFreq[fBit]);
  int wanted = i + 1;
  for (int w = 0; w < nWords; w++) {
    unsigned int mark = entriesEqual(word(w), fBit);
    int n = NumberOfOneBits(mark);
    // Unused entries look like 00 but lie after the real ones, and the bound on i stops the search
    // before them.
    if (wanted <= n)
      return 16 * w + PosOfIthOneBit(wanted, mark) / 2;
    wanted -= n;
  }
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "\"FatBit\" == \"not found\"");
  return -1;
}

int FatBitmap::findRandomFatBit(FatBit v) const
{
  if (bitFreq[v] == 0)
    return -1;
  // Drawing an ordinal among the matches, not a position, gives entries in sparse and crowded
  // words nearly the same chance.
  return findIthFatBit(static_cast<int>(RandomInteger::lockedRandom() % bitFreq[v]), v);
}

void FatBitmap::countBits()
{
  bitFreq[1] = bitFreq[2] = bitFreq[3] = 0;
  for (int w = 0; w < nWords; w++) {
    unsigned int x = word(w);
    for (int v = 1; v <= 3; v++)
      bitFreq[v] += NumberOfOneBits(entriesEqual(x, v));
  }
  // Derived by subtraction, because counting 00 in the words would take in the unused entries of
  // the last word.
  bitFreq[0] = size - bitFreq[1] - bitFreq[2] - bitFreq[3];
}

void FatBitmap::COPY(const FatBitmap* inP, FatBitmap* resultP)
{
  ASSERT(inP->size == resultP->size);
  ASSERT(inP->bitsP != __null && resultP->bitsP != __null);
  std::memcpy(resultP->bitsP, inP->bitsP, inP->nWords * sizeof(BigEndUInt32));
  for (int v = 0; v < 4; v++)
    resultP->bitFreq[v] = inP->bitFreq[v];
}

void FatBitmap::flushLine(const DumpOut& out, const char* line, int repeats) const
{
  if (repeats == 0)
    out.printf("%s\n", line);
  else
    out.printf("%s (*%d)\n", line, repeats + 1);
}

// Full lines of eight words that repeat the line before them are counted and
// printed once, with the number of identical lines.
void FatBitmap::display(const DumpOut& out, int showWords) const
{
  out.printf("      FatBitMap size %d nWords %d\n"
             "        ownBits %d endMask 0x%08X bitsP 0x%lX\n"
             "        freq[00]=%d freq[01]=%d freq[10]=%d freq[11]=%d\n",
             size, nWords, ownBits, endMask, (unsigned long)bitsP, bitFreq[0],
             bitFreq[1], bitFreq[2], bitFreq[3]);
  if (showWords < 1)
    return;
  char prev[96] = "";
  char line[96];
  bool pending = false;
  int repeats = 0;
  int w = 0;
  for (; w + 8 <= nWords; w += 8) {
    std::snprintf(line, sizeof line, "        %08X %08X %08X %08X %08X %08X %08X %08X",
                  word(w), word(w + 1), word(w + 2), word(w + 3), word(w + 4),
                  word(w + 5), word(w + 6), word(w + 7));
    if (pending && std::strcmp(line, prev) == 0) {
      repeats++;
      continue;
    }
    if (pending)
      flushLine(out, prev, repeats);
    std::strcpy(prev, line);
    pending = true;
    repeats = 0;
  }
  if (w < nWords) {
    if (pending)
      flushLine(out, prev, repeats);
    pending = false;
    out.printf("       ");
    for (int k = 0; w < nWords; w++, k++)
      out.printf(" %08X%s", word(w), k == 7 ? "\n" : "");
    out.printf("\n");
  }
  // With a multiple of eight words the last line is still held here.
  if (pending)
    flushLine(out, prev, repeats);
}
