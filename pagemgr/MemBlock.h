// The header and trailer that every live block of the storage pools and of
// the daemon heap carries, and the allocated lists that link the live blocks
// so that they can be validated, marked permanent and listed (leak hunting).
#pragma once

#include <cstddef>
#include <cstdint>

class NotGlobalMutexClass;

const uint32_t MemHeaderMagic = 0xAA8BD961;
const uint32_t MemTrailerMagic = 0xAB7C205F;
const unsigned char MemAllocFill = 0xBB;   // the requested bytes of a new block
const unsigned char MemFreeFill = 0xDD;    // a freed block

inline uint32_t roundUp8(uint32_t n) { return (n + 7) & ~7u; }

// The part of a block header that links it on an allocated list; the
// payload follows it directly, 8-byte aligned.
struct MemBlockHeader {
  MemBlockHeader* nextBlockP;   // next block on its list, or the list head
  MemBlockHeader* prevBlockP;
  const char* nameP;            // the caller's name text (pool blocks only)
  void* reserved;               // not written
  uint32_t nBytes;              // requested byte count n
  uint32_t headerMagic;         // MemHeaderMagic

  char* payload() { return reinterpret_cast<char*>(this + 1); }
  static MemBlockHeader* ofPayload(void* p)
  {
    return reinterpret_cast<MemBlockHeader*>(p) - 1;
  }
};
static_assert(sizeof(MemBlockHeader) % 8 == 0, "payload must stay 8-aligned");

// Right after the payload (n rounded up to 8).
struct MemBlockTrailer {
  uint32_t trailerMagic;   // MemTrailerMagic
  uint32_t nBytes;         // n again
};

inline MemBlockTrailer* trailerOf(MemBlockHeader* h)
{
  return reinterpret_cast<MemBlockTrailer*>(h->payload() + roundUp8(h->nBytes));
}

// A list head is shaped like the header and trailer of a zero-size block.
struct AllocListHead {
  MemBlockHeader hdr;
  MemBlockTrailer trailer;
};

void initAllocList(AllocListHead* head);
bool allocListEmpty(AllocListHead* head);
void linkAllocFront(AllocListHead* head, MemBlockHeader* blk);
void unlinkAlloc(MemBlockHeader* blk);

// Writes the header magic, the count and the trailer of a new block and
// fills its first n payload bytes.
void formatLiveBlock(MemBlockHeader* blk, uint32_t n, const char* name);

// Moves every block of the transient list in front of the permanent list.
void spliceAllocList(AllocListHead* transHdr, AllocListHead* permHdr);

// Walks a list, with the owner's mutex held, checking links, magics and
// trailers; counts the blocks and their requested bytes.  The first error
// releases the mutex and ends the process with a dump of the block;
// badPrevFormat is the owner's text for a broken back link.
void validateAllocList(AllocListHead* head, NotGlobalMutexClass* heldMutex, int* countP,
                       int* bytesP, const char* badPrevFormat);

// What the listing of undeleted blocks prints for one block.
struct UndeletedBlock {
  uint32_t nBytes;
  char* payload;
  const char* nameP;
};

// Copies up to max entries of the list from the front; returns the length
// of the whole list, so the caller knows when max was too small.
int collectAllocList(AllocListHead* head, UndeletedBlock* out, int max);

// Prints every block of the list with printOne, without holding mutex while
// printing.
void listUndeletedBlocks(AllocListHead* head, NotGlobalMutexClass* mutex,
                         void (*printOne)(const UndeletedBlock& b));
