// The access-pattern detector and the prefetch strategies' cursor of an open
// instance.  Built into the daemon and the kernel module alike: either side
// updates the state that the other reads, so both follow one set of rules.
#include "fs/cache/PrefetchState.h"

#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchSpec.h"
#include "logger/Assert.h"

namespace {
// Block arithmetic: a shift or a mask when the block size is a power of
// two (shift not 0), else signed division rounding toward zero.
long long divB(long long x, int B, int shift) { return shift ? (x >> shift) : x / B; }
long long mulB(long long x, int B, int shift) { return shift ? (x << shift) : x * B; }
long long modB(long long x, int B, int shift) { return shift ? (x & (B - 1)) : x % B; }

// The value is capped before it is narrowed, so a very long access cannot wrap around in 16 bits.
int16_t couldUse(long long n) { return int16_t(n < PREFETCH_MAX_COULD_USE ? n : PREFETCH_MAX_COULD_USE); }
}  // namespace

const char* accessPatternName(int pattern)
{
  static const char* const names[] = {"random", "seq", "strided", "fuzzy", "user-defined",
                                      "dsAgent"};
  return pattern >= 0 && pattern <= accDSAgent ? names[pattern] : "unknown";
}

const char* prefetchStrategyName(int strategy)
{
  static const char* const names[] = {"none", "block-up", "block-down", "exact", "user-defined"};
  return strategy >= 0 && strategy <= preUserDefined ? names[strategy] : "unknown";
}

void PrefetchState::init()
{
  prev1Offset = prev1Block = prev2Offset = prev2Block = prev1Len = prev2Len = 0;
  nextAccessBlock = prefetchBlockStartOffset = nextPrefetchBlock = 0;
  prefetchStrideOffset = 0;
  prefetchStrategy = preNone;
  accData = 0;
  preData = PREFETCH_NO_LIMIT;
  accPattern = accRandom;
  accVersion = 0;
  flags = PRE_PREV1_IS_READ;
  reserved = 0;
  nBuffersCouldUse = 0;
  dsAccessHistory = 0;
}

// The new version lets a position handed out under the old pattern be told from a current one.
void PrefetchState::becomeM(int pattern, unsigned* changed)
{
  accPattern = pattern;
  accVersion++;
  *changed = 1;
}

// Judges the new access against the recorded ones, then shifts it into the history. The result is
// 1 when the pattern was reassigned; the strategy and cursor stay as they were until
// initPrefetchStrategyM runs.
unsigned PrefetchState::updateAccessHistoryM(unsigned isRead, long long newOffset,
                                             long long newBlock, long long newLen)
{
  ASSERT_TEXT(newOffset >= 0 && newLen >= 0, "newOffset >= 0 && newLen >= 0");
  unsigned changed = 0;
  bool read = isRead & 1;
  // Changing between reading and writing breaks a pattern, except when both accesses start at
  // offset 0. After init, whose zeros stand for an empty read at 0, a first write at 0 can
  // therefore still count as sequential.
  if (accPattern == accUserDefined || accPattern == accDSAgent) {
    // Hints and data shipping own these patterns.
  } else if (read != prev1IsRead() && !(prev1Offset == 0 && newOffset == 0)) {
    becomeM(accRandom, &changed);
  } else {
    switch (accPattern) {
      case accSeq:
        // A mismatch only drops the pattern to random. A new pattern can be recognised at the next
        // access at the earliest.
        if (newOffset != prev1Offset + prev1Len)
          becomeM(accRandom, &changed);
        break;
      case accStrided:
        if (newLen != prev1Len || newOffset - prev1Offset != accData)
          becomeM(accRandom, &changed);
        break;
      case accFuzzySeq:
        if (newBlock < accData || newBlock > accData + 2)
          becomeM(accRandom, &changed);
        break;
      case accRandom:
        // An empty access is no evidence for a pattern, but it still enters the history below.
        if (newLen == 0)
          break;
        // With fuzzy detection allowed, the exact sequential and strided tests are not reached.
        if (allowFuzzy()) {
          if (newBlock == prev1Block) {
            accData = newBlock;
            becomeM(accFuzzySeq, &changed);
          } else if (newBlock == prev1Block - 1) {
            accData = prev1Block - 1;
            becomeM(accFuzzySeq, &changed);
          }
        } else if (newOffset == prev1Offset + prev1Len) {
          becomeM(accSeq, &changed);
        } else if (newOffset - prev1Offset == prev1Offset - prev2Offset && prev2Len == prev1Len &&
                   prev1Len == newLen) {
          // Takes three accesses of equal length at equal distances: offsets 0, 1000 and 2000 with
          // length 100 give a stride of 1000. The stride is negative for a reader moving backward.
          accData = prev1Offset - prev2Offset;
          becomeM(accStrided, &changed);
        }
        break;
      default:
        ASSERT_FAIL("valid accPattern");
    }
  }
  prev2Offset = prev1Offset;
  prev2Block = prev1Block;
  prev2Len = prev1Len;
  prev1Offset = newOffset;
  prev1Block = newBlock;
  prev1Len = newLen;
  flags = read ? (flags | PRE_PREV1_IS_READ) : (flags & ~PRE_PREV1_IS_READ);
  nextAccessBlock = newBlock;
  return changed;
}

// Large means three blocks or more at any position, or one or more whole blocks starting on a
// block boundary. With block size 100, 200 bytes at offset 300 qualify, the same at 350 do not,
// and 300 bytes qualify anywhere.
int PrefetchState::isLastAccessLargeWriteM(int blockSize, int blockShift) const
{
  ASSERT_TEXT(!prev1IsRead(), "!prev1IsRead");
  if (prev1Len >= 3LL * blockSize)
    return 1;
  return prev1Len >= blockSize && prev1Offset == mulB(prev1Block, blockSize, blockShift) &&
         modB(prev1Len, blockSize, blockShift) == 0;
}

// Predicts the next strided access. With block size 100, last offset 150, length 100 and stride
// 300 it covers bytes 450 to 549, hence block 4 and a count of 2. A stride that leads before the
// start of the file gives a count of 0.
void PrefetchState::findBlocksOfNextAccess(long long* firstBlock, int* nBlocks, int blockSize,
                                           int blockShift) const
{
  ASSERT_TEXT(accPattern == accStrided, "accPattern == strided");
  long long s = prev1Offset + accData;
  long long e = s + prev1Len - 1;
  if (s < 0) {
    *firstBlock = 0;
    *nBlocks = 0;
    return;
  }
  *firstBlock = divB(s, blockSize, blockShift);
  *nBlocks = int(divB(e, blockSize, blockShift) - *firstBlock + 1);
}

// Sets block number and byte offset together, as nextPrefetchCursorM advances them in step. The
// limit in preData is left to the caller, so a cursor reset keeps the one in force.
void PrefetchState::startBlockUpM(long long block, int blockSize, int blockShift)
{
  prefetchStrategy = preBlockUp;
  nextPrefetchBlock = block;
  prefetchBlockStartOffset = mulB(block, blockSize, blockShift);
  prefetchStrideOffset = 0;
}

void PrefetchState::startBlockDownM(long long block, int blockSize, int blockShift)
{
  prefetchStrategy = preBlockDown;
  nextPrefetchBlock = block;
  prefetchBlockStartOffset = mulB(block, blockSize, blockShift);
  prefetchStrideOffset = 0;
}

// The starting allowance is the number of whole blocks in the last access, so 2.5 blocks give 2;
// doneWithBufferM raises it later. atLeastOne keeps an access shorter than a block from getting no
// prefetch at all.
void PrefetchState::setCouldUseM(int blockSize, int blockShift, bool atLeastOne)
{
  nBuffersCouldUse = couldUse(divB(prev1Len, blockSize, blockShift));
  if (atLeastOne && nBuffersCouldUse == 0)
    nBuffersCouldUse = 1;
}

// Chooses between exact pieces and whole blocks. Exact is used when the stride is one block and
// the access lies within one block, or when the gap between accesses is at least a block. With
// block size 100 and length 100, stride 300 leaves a gap of 200 and is exact; stride 150 leaves 50
// and reads block by block.
void PrefetchState::initStridedM(int B, int shift)
{
  const long long S = accData, L = prev1Len;
  prefetchStrategy = preNone;
  if (S == B || S == -B) {
    if (divB(prev1Offset + L - 1, B, shift) == prev1Block) {
      prefetchStrategy = preExact;
      if (S == B)
        nextPrefetchBlock = prev1Block + 1;
      else
        nextPrefetchBlock = prev1Block == 0 ? PREFETCH_NO_BLOCK : prev1Block - 1;
      // For a backward stride from block 0 this offset is negative, which nextExactM takes as the
      // end.
      prefetchBlockStartOffset = prev1Offset + S;
      prefetchStrideOffset = 0;
    }
  } else if (S > 0 && S - L >= B) {
    prefetchStrategy = preExact;
    // r is what the current access has in its first block. With block size 100, offset 350, length
    // 120 and stride 300, r is 50, so the cursor starts at block 4 with the 70 bytes still to
    // come.
    long long r = B - modB(prev1Offset, B, shift);
    if (L > r) {
      // The cursor starts inside the current access, at its next block.
      prefetchStrideOffset = int32_t(r);
      prefetchBlockStartOffset = prev1Offset;
      nextPrefetchBlock = prev1Block + 1;
    } else {
      prefetchBlockStartOffset = prev1Offset + S;
      nextPrefetchBlock = divB(prefetchBlockStartOffset, B, shift);
      prefetchStrideOffset = 0;
    }
  } else if (S <= 0 && -S - L >= B) {
    prefetchStrategy = preExact;
    prefetchBlockStartOffset = prev1Offset + S;
    nextPrefetchBlock = divB(prefetchBlockStartOffset, B, shift);
    prefetchStrideOffset = 0;
  }
  if (prefetchStrategy == preNone) {
    if (S > 0) {
      startBlockUpM(prev1Block + 1, B, shift);
      preData = PREFETCH_NO_LIMIT;
    } else {
      // No limit is needed going down, because that direction ends at a negative offset and does
      // not look at preData.
      startBlockDownM(prev1Block - 1, B, shift);
    }
  }
  setCouldUseM(B, shift, true);
}

void PrefetchState::initPrefetchStrategyM(int blockSize, int blockShift)
{
  accVersion++;
  switch (accPattern) {
    case accRandom:
      if (prev1Len < 3LL * blockSize) {
        prefetchStrategy = preNone;
        nBuffersCouldUse = 0;
      } else {
        // Read ahead within this one large access only.
        startBlockUpM(prev1Block + 1, blockSize, blockShift);
        // The cursor stops once a block starts at or beyond this last byte. For 350 bytes from
        // offset 0 with block size 100 the limit is 349, so blocks 1, 2 and 3 are read and block
        // 4, at 400, is not.
        preData = prev1Offset + prev1Len - 1;
        setCouldUseM(blockSize, blockShift, false);
      }
      break;
    case accSeq:
      startBlockUpM(prev1Block + 1, blockSize, blockShift);
      preData = PREFETCH_NO_LIMIT;
      setCouldUseM(blockSize, blockShift, true);
      break;
    case accFuzzySeq:
      startBlockUpM(prev1Block + 1, blockSize, blockShift);
      preData = PREFETCH_NO_LIMIT;
      nBuffersCouldUse = 2;
      break;
    case accUserDefined:
    case accDSAgent:
      // Positions come from the instance's request list, so the block size is not used here and
      // callers may pass zeros.
      prefetchStrategy = preUserDefined;
      nextPrefetchBlock = PREFETCH_NO_BLOCK;
      nBuffersCouldUse = PREFETCH_MAX_COULD_USE;
      break;
    case accStrided:
      initStridedM(blockSize, blockShift);
      break;
    default:
      ASSERT_FAIL("valid accPattern");
  }
}

// Returns one piece, at most a block long, and moves the cursor to the next. prefetchStrideOffset
// is the part of the current access already covered; 0 means the next piece starts an access.
// Returns 1 when a backward stride has passed the start of the file.
unsigned PrefetchState::nextExactM(int B, long long* offset, long long* block, int* blockOffset,
                                   int* nBytes)
{
  ASSERT_TEXT(accPattern == accStrided, "accPattern == strided");
  if (prefetchBlockStartOffset < 0)
    return 1;
  const long long S = accData, L = prev1Len, absS = S < 0 ? -S : S;
  *offset = prefetchBlockStartOffset + prefetchStrideOffset;
  *block = nextPrefetchBlock;
  // Continues an access that crosses a block boundary, hence block offset 0. With block size 100,
  // length 120, stride 300 and 50 bytes covered from offset 350, it returns 70 bytes of block 4
  // and moves on to offset 650 in block 6.
  if (prefetchStrideOffset != 0) {
    long long bytesLeftInStride = absS - prefetchStrideOffset;
    long long bytesLeftInLen = L - prefetchStrideOffset;
    ASSERT_TEXT(bytesLeftInStride > 0, "bytesLeftInStride > 0");
    ASSERT_TEXT(bytesLeftInLen <= bytesLeftInStride, "bytesLeftInLen <= bytesLeftInStride");
    *blockOffset = 0;
    if (bytesLeftInLen > B) {
      *nBytes = B;
      nextPrefetchBlock++;
      prefetchStrideOffset += B;
    } else {
      *nBytes = int(bytesLeftInLen);
      prefetchBlockStartOffset += S;
      nextPrefetchBlock = prefetchBlockStartOffset / B;
      prefetchStrideOffset = 0;
    }
    return 0;
  }
  *blockOffset = int(prefetchBlockStartOffset % B);
  long long r = B - *blockOffset;
  // The access does not fit in its first block: from offset 650 with length 120, 50 bytes of block
  // 6 are returned and the other 70 are left to the next call.
  if (L > r) {
    *nBytes = int(r);
    nextPrefetchBlock++;
    prefetchStrideOffset = int32_t(r);
  } else {
    *nBytes = int(L);
    prefetchBlockStartOffset += S;
    nextPrefetchBlock = prefetchBlockStartOffset / B;
  }
  return 0;
}

// Gives the next position to prefetch and advances the cursor, or returns 1 when there is none.
// The version lets the caller detect later that the pattern has changed. A strategy must be set;
// preNone ends in the assertion.
unsigned PrefetchState::nextPrefetchCursorM(int blockSize, long long* offset, long long* block,
                                            int* blockOffset, int* nBytes, int* version,
                                            OpenInstance* oiP)
{
  *version = accVersion;
  switch (prefetchStrategy) {
    case preBlockUp:
    case preBlockDown: {
      ASSERT_TEXT(prefetchStrideOffset == 0, "prefetchStrideOffset == 0");
      bool up = prefetchStrategy == preBlockUp;
      if (up ? prefetchBlockStartOffset >= preData : prefetchBlockStartOffset < 0)
        return 1;
      *offset = prefetchBlockStartOffset;
      *block = nextPrefetchBlock;
      *blockOffset = 0;
      *nBytes = blockSize;
      prefetchBlockStartOffset += up ? blockSize : -blockSize;
      nextPrefetchBlock += up ? 1 : -1;
      return 0;
    }
    case preExact:
      return nextExactM(blockSize, offset, block, blockOffset, nBytes);
    case preUserDefined: {
      ASSERT_TEXT(accPattern == accUserDefined || accPattern == accDSAgent,
                  "accPattern == userDefined || accPattern == dsAgent");
      PrefetchSpec* specP = oiP->pendingPrefetchList.preDequeueM();
      if (specP == nullptr)
        return 1;
      *offset = specP->blk * blockSize + specP->offset;
      *block = specP->blk;
      *blockOffset = specP->offset;
      *nBytes = specP->len;
      oiP->prefetchRequested = 1;
      // The request is not freed but kept on the release list, where prefetchInPastM looks it up.
      oiP->pendingReleaseList.preEnqueueM(specP);
      return 0;
    }
    default:
      ASSERT_FAIL("valid prefetchStrategy");
      return 1;
  }
}

unsigned PrefetchState::prefetchInPastM(long long offset, long long block,
                                        OpenInstance* oiP) const
{
  switch (prefetchStrategy) {
    case preBlockUp:
      return block < nextAccessBlock;
    case preBlockDown:
      return block > nextAccessBlock;
    case preExact:
      ASSERT_TEXT(accPattern == accStrided, "accPattern == strided");
      // At the start of the current access the offset alone cannot decide, so the block is
      // compared with the one being accessed.
      if (offset == prev1Offset)
        return block < nextAccessBlock;
      return accData > 0 ? offset < prev1Offset : offset > prev1Offset;
    case preUserDefined:
      // An explicit request counts as passed once its block is no longer on the release list.
      return oiP->pendingReleaseList.preFindBlockM(block) == nullptr;
    default:
      ASSERT_FAIL("valid prefetchStrategy");
      return 0;
  }
}

// Restarts the cursor from the last access without changing strategy, limit or version. A shift of
// 0 selects plain multiplication, which gives the right offset for any block size.
void PrefetchState::resetPrefetchCursorM(int blockSize)
{
  switch (prefetchStrategy) {
    case preBlockUp:
      startBlockUpM(prev1Block + 1, blockSize, 0);
      break;
    case preBlockDown:
      startBlockDownM(prev1Block - 1, blockSize, 0);
      break;
    case preExact:
      // Unlike the block strategies, exact restarts at the last access itself, and prefetchInPastM
      // does not count that position as passed.
      prefetchBlockStartOffset = prev1Offset;
      nextPrefetchBlock = prev1Block;
      prefetchStrideOffset = 0;
      break;
    case preUserDefined:
      nextPrefetchBlock = PREFETCH_NO_BLOCK;
      break;
    default:
      ASSERT_FAIL("bad prefetch strategy");
  }
}

int PrefetchState::computeBRLFlag() const
{
  switch (prefetchStrategy) {
    case preNone:
    case preUserDefined:
      return 0;
    case preBlockUp:
      return BRL_DIR_UP;
    case preBlockDown:
      return BRL_DIR_DOWN;
    case preExact:
      return accData > 0 ? BRL_DIR_UP : BRL_DIR_DOWN;
    default:
      ASSERT_FAIL("computeBRLFlag unknown prefetchStrategy");
      return 0;
  }
}

// Buffers are released before deactivation, so that they are no longer owned by the instance when
// deactivateM shares out the room. The instance stays inactive here; changeActiveM can activate it
// again under the new strategy.
void PrefetchState::setAccUserDefinedM(OpenInstance* oiP)
{
  ASSERT_TEXT(accPattern != accUserDefined, "accPattern != userDefined");
  (void)oiP->releaseOwnedBuffersM(1);
  if (oiP->active)
    oiP->deactivateM();
  accPattern = accUserDefined;
  initPrefetchStrategyM(0, 0);
}

void PrefetchState::resetAccToRandomM(OpenInstance* oiP)
{
  if (oiP->active) {
    (void)oiP->releaseOwnedBuffersM(prefetchStrategy == preBlockUp ? 1 : 0);
    oiP->deactivateM();
  }
  // The version rises even for an inactive instance, so positions from the old cursor do not pass
  // as current.
  accVersion++;
  accPattern = accRandom;
  prefetchStrategy = preNone;
  nBuffersCouldUse = 0;
}

// Unlike setAccUserDefinedM this releases nothing, so the instance must already be inactive and be
// the data-shipping agent.
void PrefetchState::setAccDSAgentM(OpenInstance* oiP)
{
  ASSERT_TEXT(oiP->dsOIState.dsInstanceType == DS_AGENT, "dsInstanceType == dsAgent");
  ASSERT_TEXT(accPattern != accDSAgent, "accPattern != dsAgent");
  ASSERT_TEXT(!oiP->active, "!active");
  accPattern = accDSAgent;
  initPrefetchStrategyM(0, 0);
}

// Clears pattern and strategy but neither releases buffers nor deactivates the instance, and it
// keeps the record of the last two accesses.
void PrefetchState::initForDataShippingM()
{
  accVersion++;
  setAllowFuzzy(false);
  nextAccessBlock = 0;
  prefetchStrategy = preNone;
  accData = 0;
  preData = PREFETCH_NO_LIMIT;
  accPattern = accRandom;
  nBuffersCouldUse = 0;
}
