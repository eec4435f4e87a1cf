// The steal history: a circular log of stolen block keys chained by hash
// bucket.  Overwritten entries stay linked from their old chains; the
// validity rule of getHashNext never follows a link to an entry written
// after the one that links to it.
#include "bufmgr/KeyHistory.h"

#include <cstdlib>

#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"

// Hashes the sixteen bytes of blockNum, id2 and id1, laid out low byte first by shifts, so the key
// does not depend on the host's byte order.
uint32_t ReaccessKey(int id1, GenNum gen, int id2, unsigned long long blockNum)
{
  uint8_t bytes[16];
  for (int i = 0; i < 8; i++)
    bytes[i] = uint8_t(blockNum >> (8 * i));
  for (int i = 0; i < 4; i++) {
    bytes[8 + i] = uint8_t(uint32_t(id2) >> (8 * i));
    bytes[12 + i] = uint8_t(uint32_t(id1) >> (8 * i));
  }
  // Each byte counts as its value plus one, so zero bytes also change the hash: blocks 0 and 1
  // start at 1 and 2, and a zero byte after them gives 256 and 511.
  uint32_t h = bytes[0] + 1u;
  for (int i = 1; i < 16; i++)
    h = h * 255u + bytes[i] + 1u;
  TRACE_X(TRACE_PGALLOC, 13, 0x30712201, "ReaccessKey: %d gen %u %d block %llu -> %u\n", id1,
          (uint32_t)gen, id2, blockNum, h);
  return h;
}

KeyHistory::KeyHistory(unsigned short hs, unsigned short cs, Errno* err)
  : cursor(0), hsize(hs), csize(cs), hashMult(cs + 1u), hashAdd(cs - 1u)
{
  ASSERT(csize < hsize);
  // A slot index therefore never equals KeyHistoryEnd.
  ASSERT(hsize < 0xFFFF);
  ASSERT(csize < 0xFFFF);
  buckets = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * csize));
  entries = static_cast<Entry*>(std::malloc(sizeof(Entry) * hsize));
  if (buckets == nullptr || entries == nullptr) {
    std::free(buckets);
    std::free(entries);
    // Cleared so that the destructor does not free the arrays a second time.
    buckets = nullptr;
    entries = nullptr;
    *err = E_NOMEM;
    return;
  }
  for (int i = 0; i < hsize; i++)
    entries[i] = Entry{0, 0, KeyHistoryEnd};
  for (int i = 0; i < csize; i++)
    buckets[i] = KeyHistoryEnd;
  *err = E_OK;
}

KeyHistory::~KeyHistory()
{
  std::free(buckets);
  std::free(entries);
}

// Overwrites the oldest slot without unlinking it from its former chain, then puts it at the head
// of its new one, so chains run from newest to oldest.
void KeyHistory::record(uint32_t key, uint16_t seq)
{
  Entry& e = entries[cursor];
  uint32_t b = bucketOf(key);
  e.key = key;
  e.seq = seq;
  e.next = buckets[b];
  buckets[b] = cursor;
  cursor = cursor + 1 >= hsize ? 0 : cursor + 1;
}

// Slots age from the cursor (oldest) round to the one before it (newest), and a link is followed
// only to an older slot, so a walk always ends. With hsize 8 and cursor 5, 2 -> 6 is followed, but
// 6 -> 2 ends the chain because slot 2 was rewritten a lap later.
uint16_t KeyHistory::getHashNext(unsigned short i) const
{
  uint16_t j = entries[i].next;
  // A slot links to itself when record reuses one that was still the head of the same bucket.
  if (j == KeyHistoryEnd || j == i)
    return KeyHistoryEnd;
  uint16_t c = cursor;
  if (j < i)
    return (j < c && c <= i) ? KeyHistoryEnd : j;
  return (i < c && c < j) ? j : KeyHistoryEnd;
}

// Finds the newest record of a key; removing it leaves older duplicates in place.
int KeyHistory::find(unsigned int key, unsigned int remove, unsigned short* seqOut)
{
  uint32_t b = bucketOf(key);
  uint16_t lastLive = KeyHistoryEnd;
  uint16_t i = buckets[b];
  while (i != KeyHistoryEnd && entries[i].key != key) {
    if (entries[i].key != 0)
      lastLive = i;
    i = getHashNext(i);
  }
  if (i == KeyHistoryEnd)
    return 0;
  if (seqOut != nullptr)
    *seqOut = entries[i].seq;
  if (!remove)
    return 1;
  entries[i].key = 0;
  entries[i].seq = 0;
  // Holes that end a chain are cut off together: removing X from A -> hole -> X makes A the last
  // entry, or empties the bucket if no live entry came before.
  uint16_t j = getHashNext(i);
  while (j != KeyHistoryEnd && entries[j].key == 0)
    j = getHashNext(j);
  if (j != KeyHistoryEnd)
    return 1;   // a live entry follows: the hole stays in the chain
  if (lastLive != KeyHistoryEnd)
    entries[lastLive].next = KeyHistoryEnd;
  else
    buckets[b] = KeyHistoryEnd;
  return 1;
}

// Keys left in the entries can no longer be found, since find starts from the buckets.
void KeyHistory::resetChains()
{
  for (int i = 0; i < hsize; i++)
    entries[i].next = KeyHistoryEnd;
  for (int i = 0; i < csize; i++)
    buckets[i] = KeyHistoryEnd;
}

void KeyHistory::dump() const
{
  dprintf("\n\n");
  dprintf("  compMap   hashMap (i.e. [index] key)\n");
  dprintf("  -------   ---------------------------------------------------\n");
  int compUsed = 0, hashUsed = 0, aboveOpt = 0, largest = 0;
  int optHash = hsize / csize;
  for (int b = 0; b < csize; b++) {
    if (buckets[b] == KeyHistoryEnd)
      continue;
    compUsed++;
    dprintf("  [%5d] : ", b);
    int n = 0;
    for (uint16_t i = buckets[b]; i != KeyHistoryEnd; i = getHashNext(i)) {
      if (n == 100) {
        dprintf("\nToo many hash values!  Ensure no loops!\n");
        break;
      }
      if (n > 0 && n % 3 == 0)
        dprintf("\n            ");
      dprintf("[%5d] %10u:%5u ", i, entries[i].key, entries[i].seq);
      n++;
    }
    dprintf("\n");
    hashUsed += n;
    // n includes holes and is compared with the even spread, rounded down: 1000 slots over 300
    // buckets give 3.
    if (n > optHash)
      aboveOpt++;
    if (n > largest)
      largest = n;
  }
  dprintf("  Total: compUsed %d hashUsed %d optHash %d aboveOpt %d largest %d\n", compUsed,
          hashUsed, optHash, aboveOpt, largest);
}
