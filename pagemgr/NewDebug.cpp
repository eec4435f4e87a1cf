// The daemon heap's blocks and lists, its fatal report, and the console's
// "test newdebug" command, which also drives the two storage pools.
#include "pagemgr/NewDebug.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"

// Wraps malloc blocks in a header and trailer, keeps the live ones on the lists in NewDebug, and
// checks them when they are freed or when the console asks. A new block goes on the transient
// list, MarkBlocksPermanent moves that list's blocks to the permanent one, and a free unlinks the
// block from whichever list holds it. One mutex guards both lists, and taking it through
// acquireNewDeleteMutex also links the list heads on first use. The console command runs its
// checks on the two pools as well once the shared segment exists.
static const unsigned HOOK_TRACE_MEMORY = 0x30703401;

NewDebugLists NewDebug;   // zero until the first use links the heads

// "New-delete debug mutex".  Its uncontended paths work from the first
// static initialiser on; it is named before any other thread can exist and
// never destroyed, since heap blocks are freed until the very end.
namespace {
union NewDeleteMutexStorage {
  // A union does not destroy its members, so the empty destructor below leaves the mutex usable
  // after other statics are gone.
  StaticThMutex m;
  constexpr NewDeleteMutexStorage() : m() {}
  ~NewDeleteMutexStorage() {}
};
}  // namespace
static NewDeleteMutexStorage NewDeleteMutexHolder;
static StaticThMutex& NewDeleteMutex = NewDeleteMutexHolder.m;

__attribute__((constructor(101))) static void initNewDeleteMutex()
{
  NewDeleteMutex.init(mtxNewDeleteDebugMutex);
}

// The payload of a heap block must keep malloc's 16-byte alignment, so the
// 40-byte header is preceded by 8 unused bytes.
static const size_t HeapSlack = 8;
// 8 + 40 + 8 = 56 bytes on top of the rounded payload: a request for 13 bytes becomes malloc(72),
// with the payload starting at byte 48 and the trailer at byte 64.
static const size_t HeapExtra =
    HeapSlack + sizeof(MemBlockHeader) + sizeof(MemBlockTrailer);

static void ensureLists()
{
  // Runs under the mutex. The transient head is linked last, so finding it linked means both heads
  // are ready.
  if (NewDebug.transHdr.hdr.nextBlockP == nullptr) {
    initAllocList(&NewDebug.permHdr);
    initAllocList(&NewDebug.transHdr);
  }
}

void acquireNewDeleteMutex()
{
  NewDeleteMutex.acquire();
  ensureLists();
}

void releaseNewDeleteMutex()
{
  NewDeleteMutex.release();
}

// The heap's fatal report; does not return.
[[noreturn]] static void error(const char* format, unsigned long arg)
{
  std::fprintf(stderr, "\nNEW_DELETE_DEBUG: ");
  std::fprintf(stderr, format, arg);
  std::fprintf(stderr, "\n");
  ASSERT_FAIL("NEW_DELETE_DEBUG");
}

void* newDebugAlloc(size_t n)
{
  // The count is kept in 32 bits; larger requests fail like a failed malloc.
  void* m = n <= UINT32_MAX - HeapExtra - 8 ? std::malloc(roundUp8(n) + HeapExtra)
                                           : nullptr;
  // error does not return, so newDebugAlloc never hands back null, not even to the nothrow forms
  // of new.
  if (m == nullptr)
    error("cannot satisfy %lu byte allocation request", (unsigned long)n);
  auto* h = reinterpret_cast<MemBlockHeader*>(static_cast<char*>(m) + HeapSlack);
  // The block is on no list yet, so filling it needs no mutex and does not hold up other threads.
  formatLiveBlock(h, (uint32_t)n, nullptr);
  acquireNewDeleteMutex();
  linkAllocFront(&NewDebug.transHdr, h);
  releaseNewDeleteMutex();
  return h->payload();
}

void newDebugFree(void* p)
{
  if (p == nullptr)
    return;
  MemBlockHeader* h = MemBlockHeader::ofPayload(p);
  // The header is checked first because trailerOf relies on its nBytes to find the trailer. Both
  // checks come before the mutex is taken, since the failed assertion may itself allocate from
  // this heap.
  if (h->headerMagic != MemHeaderMagic) {
    TraceMemory("block header", h, -16, 64);
    error("attempt to delete an object at 0x%lX whose header has been corrupted",
          (unsigned long)p);
  }
  if (trailerOf(h)->trailerMagic != MemTrailerMagic) {
    TraceMemory("block header", h, -16, 64);
    TraceMemory("block trailer", trailerOf(h), -16, 64);
    error("attempt to delete an object at 0x%lX whose trailer has been corrupted",
          (unsigned long)p);
  }
  acquireNewDeleteMutex();
  unlinkAlloc(h);
  releaseNewDeleteMutex();
  char* m = reinterpret_cast<char*>(h) - HeapSlack;
  // The length is read from the header before the fill overwrites it. Slack, header, payload and
  // trailer are all filled, so both magics are gone before the memory goes back to malloc.
  std::memset(m, MemFreeFill, roundUp8(h->nBytes) + HeapExtra);
  std::free(m);
}

void MarkBlocksPermanent()
{
  acquireNewDeleteMutex();
  spliceAllocList(&NewDebug.transHdr, &NewDebug.permHdr);
  releaseNewDeleteMutex();
}

static void printHeapBlock(const UndeletedBlock& b)
{
  dprintf(" %5d bytes at 0x%08lX\n", (int)b.nBytes, (unsigned long)b.payload);
}

void ShowUndeletedBlocks()
{
  dprintf("\nTransient blocks allocated by new and not yet deleted:\n");
  acquireNewDeleteMutex();   // the lists exist from here on
  releaseNewDeleteMutex();
  // listUndeletedBlocks locks the mutex directly, without ensureLists; on heads that are still
  // zero it would follow a null nextBlockP.
  listUndeletedBlocks(&NewDebug.transHdr, &NewDeleteMutex, printHeapBlock);
}

void ValidateAllocatedList(AllocListHead* head, int* countP, int* bytesP)
{
  acquireNewDeleteMutex();
  validateAllocList(head, &NewDeleteMutex, countP, bytesP,
                    "Block 0x%lX has bad prev address 0x%lX (0x%lX) prev 0x%lX\n");
  // Reached only when the list passed: on an error validateAllocList releases the mutex itself and
  // ends the process.
  releaseNewDeleteMutex();
}

// Validates the permanent and the transient list of one owner and prints
// the totals unless quiet.
template <typename Validate>
static void validatePair(Validate validate, const char* okText, bool quiet)
{
  int permCount, permBytes, transCount, transBytes;
  // 0 selects the permanent list and 1 the transient one. The heap is locked separately for each
  // walk, so its two totals can belong to slightly different moments.
  validate(0, &permCount, &permBytes);
  validate(1, &transCount, &transBytes);
  if (quiet)
    return;
  dprintf("%s", okText);
  dprintf("Total %d bytes in %d permanent blocks\n", permBytes, permCount);
  dprintf("Total %d bytes in %d transient blocks\n", transBytes, transCount);
}

static void validateAll(bool quiet)
{
  validatePair(
      [](int which, int* c, int* b) {
        ValidateAllocatedList(which == 0 ? &NewDebug.permHdr : &NewDebug.transHdr,
                              c, b);
      },
      "No new/delete errors found in malloc\n", quiet);
  SharedSeg* seg = SharedSegmentBase;
  if (seg == nullptr)
    return;
  validatePair(
      [seg](int which, int* c, int* b) {
        seg->unpinnedMallocPool.ValidateAllocatedList(which, c, b);
      },
      "No new/delete errors found in MALLOC\n", quiet);
  validatePair(
      [seg](int which, int* c, int* b) {
        seg->tmMallocPool.ValidateAllocatedList(which, c, b);
      },
      "No new/delete errors found in TM MALLOC\n", quiet);
}

void TestNewDebug(const char* text)
{
  while (std::isspace((unsigned char)*text))
    text++;
  SharedSeg* seg = SharedSegmentBase;
  if (std::strcmp(text, "validate") == 0 || std::strcmp(text, "quiet") == 0) {
    validateAll(text[0] == 'q');
  } else if (std::strcmp(text, "setperm") == 0) {
    MarkBlocksPermanent();
    if (seg) {
      seg->unpinnedMallocPool.MarkBlocksPermanent();
      seg->tmMallocPool.MarkBlocksPermanent();
    }
  } else if (std::strcmp(text, "showtrans") == 0) {
    ShowUndeletedBlocks();
    if (seg) {
      seg->unpinnedMallocPool.ShowUndeletedBlocks();
      seg->tmMallocPool.ShowUndeletedBlocks();
    }
  } else {
    dprintf("Syntax: test newdebug cmd, where cmd can be:\n"
            "  ?           Print this text\n"
            "  validate    Check all NEW storage for overwrites\n"
            "  setperm     Mark all current allocations as permanent\n"
            "  showtrans   Display all active non-permanent allocated objects\n");
  }
}

void formatMemoryLine(char* out, size_t size, const char* label,
                      const unsigned char* line)
{
  // 16 characters, 3 separating blanks and the terminator fill the 20 bytes exactly.
  char text[20];
  char* t = text;
  for (int i = 0; i < 16; i++) {
    if (i > 0 && i % 4 == 0)
      *t++ = ' ';
    *t++ = std::isprint(line[i]) ? (char)line[i] : '.';
  }
  *t = '\0';
  uint32_t w[4];
  std::memcpy(w, line, sizeof(w));
  std::snprintf(out, size, "%s at 0x%lX: %08X %08X %08X %08X :%s:\n", label,
                (unsigned long)line, w[0], w[1], w[2], w[3], text);
}

void TraceMemory(const char* label, const void* address, long offset, int length)
{
  if (!TRACE_ON(TRACE_MALLOC, 0))
    return;
  const unsigned char* p = static_cast<const unsigned char*>(address) + offset;
  const unsigned char* end = p + length;
  // Lines are always whole: offset -16 with length 64 gives four lines starting 16 bytes before
  // address, while a length of 20 would give two and read 32 bytes.
  for (; p < end; p += 16) {
    char line[200];
    formatMemoryLine(line, sizeof(line), label, p);
    // Passed through "%s" because the rendered memory may itself contain a percent sign.
    _XTrace(HOOK_TRACE_MEMORY, "%s", line);
  }
}
