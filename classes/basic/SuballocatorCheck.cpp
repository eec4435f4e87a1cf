// Suballocator: consistency check and repair of the index, free-space
// totals, the most fragmented-but-free chunks, and the debug print.
#include "classes/basic/Suballocator.h"

#include "classes/basic/BitOps.h"

// Compares the index with the chunk status words, rebuilds it from them, and derives totals,
// candidate chunks and a printout. The status words count as the truth: the check recomputes what
// the index should hold, and the repair rewrites the index without changing a status. In the list
// form, totals, candidates and printout walk the lists through forEachInList, which bounds the
// walk on a damaged index, so they see only chunks that are linked. The tree form takes its totals
// straight from the statuses.
static int maxRun(unsigned int status)
{
  return MaxConsecutiveOneBits(status);
}

// A run of 4 gives 0x8 and a run of 32 gives bit 31; 0 is set apart because a shift by -1 is
// undefined.
static unsigned int runBit(int L)
{
  return L == 0 ? 0 : 1u << (L - 1);
}

template <class F>
unsigned short Suballocator::forEachInList(int L, F f) const
{
  unsigned short c = head(L);
  // The step limit ends a walk round a cycle of several chunks, though f may then see a chunk more
  // than once.
  for (int steps = 0; c != kNoChunk && steps < nChunks; steps++) {
    if (c >= nChunks)
      return c;
    f(c);
    // The link is read after f has run, so f must not relink the chunk.
    unsigned short next = chunkP[c].next.get();
    if (next == c)
      break;
    c = next;
  }
  return kNoChunk;
}

bool Suballocator::checkTree() const
{
  // The lowest masks are compared with the statuses and each higher level with the one below, so
  // agreement everywhere ties the root to the statuses.
  for (int k = depth - 1; k >= 0; k--)
    for (int j = 0; j < indexLenP[k]; j++)
      if (mask(k, j) != entryFromChildren(k, j))
        return false;
  return true;
}

bool Suballocator::checkList() const
{
  int total = 0;
  for (int L = 0; L <= 32; L++) {
    unsigned short prev = kNoChunk;
    for (unsigned short c = head(L); c != kNoChunk; c = chunkP[c].next.get()) {
      // The range test comes first, since the lines below and the loop's step read the record of
      // c. The total runs across all lists, so a cycle cannot loop forever.
      if (c >= nChunks || ++total > nChunks)
        return false;
      if (maxRun(getStatus(c)) != L || chunkP[c].prev.get() != prev)
        return false;
      prev = c;
    }
  }
  // No chunk is counted twice, as its run fits one list and its prev one predecessor; a full count
  // therefore means every chunk is linked.
  return total == nChunks;
}

Errno Suballocator::checkStructure() const
{
  bool ok = isList() ? checkList() : checkTree();
  return ok ? 0 : E_INVAL;
}

// The list form ends up with each list in descending chunk order.
void Suballocator::repairStructure()
{
  if (isList()) {
    for (int L = 0; L <= 32; L++)
      setHead(L, kNoChunk);
    // listPush overwrites both links of the chunk, so old links need no clearing, only the heads.
    for (int c = 0; c < nChunks; c++)
      listPush(c, maxRun(getStatus(c)));
    return;
  }
  // Works from the bottom up, because each mask is built from the level below, which must already
  // be right.
  for (int k = depth - 1; k >= 0; k--)
    for (int j = 0; j < indexLenP[k]; j++)
      levelP[k][j].set(entryFromChildren(k, j));
}

int Suballocator::getTotalFragmentedSpace() const
{
  if (dataPtr == nullptr)
    return 0;
  int total = 0;
  if (isList()) {
    // List 0 has nothing free and list 32 counts as unfragmented, so both are left out.
    for (int L = 1; L <= 31; L++)
      forEachInList(L, [&](int c) { total += NumberOfOneBits(getStatus(c)); });
    return total;
  }
  for (int c = 0; c < nChunks; c++)
    if (getStatus(c) != 0xFFFFFFFFu)
      total += NumberOfOneBits(getStatus(c));
  return total;
}

int Suballocator::getTotalUnfragmentedSpace() const
{
  if (dataPtr == nullptr)
    return 0;
  int total = 0;
  if (isList()) {
    forEachInList(32, [&](int) { total += 32; });
    return total;
  }
  for (int c = 0; c < nChunks; c++)
    if (getStatus(c) == 0xFFFFFFFFu)
      total += 32;
  return total;
}

// Partly free chunks only, those with the longest free runs first.
int Suballocator::nmostFree(int n, unsigned short* chunks, unsigned int* statuses) const
{
  int count = 0;
  auto take = [&](int c) {
    // The walk over a list cannot be stopped from here, so a full result is guarded for each
    // chunk.
    if (count < n) {
      chunks[count] = c;
      statuses[count] = getStatus(c);
      count++;
    }
  };
  for (int L = 31; L >= 1 && count < n; L--) {
    if (isList()) {
      forEachInList(L, take);
      continue;
    }
    // The root holds a bit for each longest run present in some chunk, so a clear bit saves the
    // scan of the pairs.
    if ((mask(0, 0) & runBit(L)) == 0)
      continue;
    for (int j = 0; j < indexLenP[depth - 1] && count < n; j++) {
      if ((mask(depth - 1, j) & runBit(L)) == 0)
        continue;
      // The pair's mask merges two chunks, so each status is tested again to find which one has
      // the run.
      for (int c = 2 * j; c <= 2 * j + 1 && c < nChunks; c++)
        if (maxRun(getStatus(c)) == L)
          take(c);
    }
  }
  return count;
}

void Suballocator::display(const DumpOut& out) const
{
  out.printf("    suballocator 0x%lX type %d size %d subblocks in %d chunks\n",
             (unsigned long)this, type, nSubblocks, nChunks);
  out.printf("    ownData %d dataPtr 0x%lX chunkListHeadP 0x%lX chunkP 0x%lX\n", ownData,
             (unsigned long)dataPtr, (unsigned long)chunkListHeadP, (unsigned long)chunkP);
  out.printf("    totalUnfragmentedSpace %d, totalFragmentedSpace %d\n",
             getTotalUnfragmentedSpace(), getTotalFragmentedSpace());
  if (isList())
    displayLists(out);
  else
    displayTree(out);
}

// Each mask is printed once, on the line of the first chunk it covers.
void Suballocator::displayTree(const DumpOut& out) const
{
  out.printf("  index  -status- lmax ");
  for (int k = depth - 1; k >= 0; k--)
    out.printf(" L%X%6d", k, indexLenP[k]);
  out.printf("\n");
  for (int c = 0; c < nChunks; c++) {
    unsigned int s = getStatus(c);
    out.printf("  %5d: %08x [%2d] ", c, s, maxRun(s));
    if (c % 2 == 0) {
      for (int k = depth - 1; k >= 0; k--) {
        // Entry c >> (depth - k) covers chunk c: with depth 2, chunk 2 lies under entry 1 of level
        // 1 and entry 0 of level 0.
        int j = c >> (depth - k);
        out.printf(" %08x", mask(k, j));
        // An odd entry is the second child of its parent, so the masks above it were printed on an
        // earlier line.
        if (j % 2 == 1)
          break;
      }
    }
    out.printf("\n");
  }
}

void Suballocator::displayLists(const DumpOut& out) const
{
  for (int L = 0; L <= 32; L++) {
    int count = 0;
    // The chunks of these two lists all have the same status, so they are counted and not printed
    // one by one.
    if (L == 0 || L == 32) {
      unsigned short bad = forEachInList(L, [&](int) { count++; });
      if (bad != kNoChunk) {
        if (L == 0)
          out.printf("Invalid pointer %d for chunk with max of  0 adjacent free subblocks\n",
                     bad);
        else
          out.printf("Invalid pointer %d for chunk with max of %d adjacent free subblocks\n",
                     bad, L);
      }
      if (L == 0 && count > 0)
        out.printf("      chunks with max of  0 adjacent free subblocks:\n"
                   "        %d blocks\n", count);
      if (L == 32)
        out.printf("      chunks with max of %2d adjacent free subblocks:\n"
                   "        %d blocks\n", 32, count);
      continue;
    }
    if (head(L) == kNoChunk)
      continue;
    out.printf("      chunks with max of %2d adjacent free subblocks:\n", L);
    unsigned short bad = forEachInList(L, [&](int c) {
      char bits[33];
      unsigned int s = getStatus(c);
      // Position 0 is bit 31, so the text reads from subblock 0 on the left to 31 on the right.
      for (int b = 0; b < 32; b++)
        bits[b] = (s & (0x80000000u >> b)) ? '1' : '0';
      bits[32] = '\0';
      out.printf("        block %4d status: %s\n", c, bits);
    });
    if (bad != kNoChunk)
      out.printf("Invalid pointer %d for chunk with max of %d adjacent free subblocks\n",
                 bad, L);
  }
}
