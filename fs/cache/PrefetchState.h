// The access history of one open instance and the prefetch strategy it
// implies: the pattern detector, the strategy's cursor that the prefetch
// workers walk, and the pattern changes driven by hints and data shipping.
// The record lives in the shared OpenInstance; the daemon and the kernel
// module build this source alike and change it under the prefetch-list mutex.
#pragma once

#include <cstdint>

class OpenInstance;

enum accessPattern : int32_t {
  accRandom = 0,
  accSeq = 1,
  accStrided = 2,
  accFuzzySeq = 3,
  accUserDefined = 4,
  accDSAgent = 5
};

enum prefetchStrategy : int32_t {
  preNone = 0,
  preBlockUp = 1,
  preBlockDown = 2,
  preExact = 3,
  preUserDefined = 4
};

// No limit for a block-up prefetch, and no next prefetch block.
constexpr int64_t PREFETCH_NO_LIMIT = 0x7FFFFFFFFFFFFFFFLL;
constexpr int64_t PREFETCH_NO_BLOCK = -1;
// nBuffersCouldUse is a 16-bit count.
constexpr int PREFETCH_MAX_COULD_USE = 32767;

// Direction flags of byte-range lock requests.
constexpr int BRL_DIR_UP = 2, BRL_DIR_DOWN = 4;

// Flag bits.
constexpr uint8_t PRE_ALLOW_FUZZY = 0x01, PRE_PREV1_IS_READ = 0x02;

const char* accessPatternName(int pattern);
const char* prefetchStrategyName(int strategy);

struct PrefetchState {
  int64_t prev1Offset;
  int64_t prev1Block;
  int64_t prev2Offset;
  int64_t prev2Block;
  int64_t prev1Len;
  int64_t prev2Len;
  int64_t nextAccessBlock;
  int64_t prefetchBlockStartOffset;
  int64_t nextPrefetchBlock;
  int32_t prefetchStrideOffset;
  int32_t prefetchStrategy;
  int64_t accData;              // stride, or the fuzzy window's first block
  int64_t preData;              // prefetchLimitOffset
  int32_t accPattern;
  int32_t accVersion;
  uint8_t flags;
  uint8_t reserved;
  int16_t nBuffersCouldUse;
  int32_t dsAccessHistory;

  void init();
  unsigned updateAccessHistoryM(unsigned isRead, long long newOffset, long long newBlock,
                                long long newLen);
  int isLastAccessLargeWriteM(int blockSize, int blockShift) const;
  void advanceWindowM() { accData++; }
  void findBlocksOfNextAccess(long long* firstBlock, int* nBlocks, int blockSize,
                              int blockShift) const;
  void initPrefetchStrategyM(int blockSize, int blockShift);
  unsigned nextPrefetchCursorM(int blockSize, long long* offset, long long* block,
                               int* blockOffset, int* nBytes, int* version, OpenInstance* oiP);
  unsigned prefetchInPastM(long long offset, long long block, OpenInstance* oiP) const;
  unsigned prefetchIsStaleM(int version) const { return version != accVersion; }
  void resetPrefetchCursorM(int blockSize);
  long long getPrefetchLimitOffset() const
  {
    return prefetchStrategy == preBlockUp ? preData : 0;
  }
  int computeBRLFlag() const;
  void setAccUserDefinedM(OpenInstance* oiP);
  void resetAccToRandomM(OpenInstance* oiP);
  void setAccDSAgentM(OpenInstance* oiP);
  void initForDataShippingM();

  bool allowFuzzy() const { return flags & PRE_ALLOW_FUZZY; }
  void setAllowFuzzy(bool on) { flags = on ? (flags | PRE_ALLOW_FUZZY) : (flags & ~PRE_ALLOW_FUZZY); }
  bool prev1IsRead() const { return flags & PRE_PREV1_IS_READ; }
#ifndef KARV_KERNEL
  void dump() const;
#endif

 private:
  void becomeM(int pattern, unsigned* changed);
  void startBlockUpM(long long block, int blockSize, int blockShift);
  void startBlockDownM(long long block, int blockSize, int blockShift);
  void setCouldUseM(int blockSize, int blockShift, bool atLeastOne);
  void initStridedM(int blockSize, int blockShift);
  unsigned nextExactM(int blockSize, long long* offset, long long* block, int* blockOffset,
                      int* nBytes);
};

static_assert(sizeof(PrefetchState) == 112, "PrefetchState is 112 bytes");
static_assert(__builtin_offsetof(PrefetchState, prefetchStrideOffset) == 72, "layout");
static_assert(__builtin_offsetof(PrefetchState, accData) == 80, "layout");
static_assert(__builtin_offsetof(PrefetchState, accPattern) == 96, "layout");
static_assert(__builtin_offsetof(PrefetchState, flags) == 104, "layout");
static_assert(__builtin_offsetof(PrefetchState, nBuffersCouldUse) == 106, "layout");
static_assert(__builtin_offsetof(PrefetchState, dsAccessHistory) == 108, "layout");
