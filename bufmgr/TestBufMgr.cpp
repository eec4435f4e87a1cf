// The console's "test bufmgr" command over the page pool of this node.
#include "bufmgr/TestBufMgr.h"

#include <cstdlib>
#include <cstring>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/RandomInteger.h"
#include "tasking/DebugOutput.h"

namespace {

// Splits a console line into a verb and up to four numbers and runs one of three actions on the
// page pool. The ring walk and the history reset work under the pool mutex, while testio takes no
// lock itself and reaches the pool through newBuffer, startIO and endIO. With no pool set up,
// every verb ends in the usage text.
const char TestioUsage[] =
    "test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n";

// Allocates the buffers, runs the simulated I/O over them and destroys
// every buffer it obtained.
void testio(const long* n, int count)
{
  if (count < 4) {
    dprintf("%s", TestioUsage);
    return;
  }
  int nIOs = (int)n[0], nBuffers = (int)n[1], bufSize = (int)n[2], delayMS = (int)n[3];
  dprintf("testio: nSimulatedIOs %d nBuffers %d bufSize %d IOdelayMS %d\n", nIOs, nBuffers,
          bufSize, delayMS);
  Buffer** bufs =
      nBuffers > 0 ? static_cast<Buffer**>(std::calloc(nBuffers, sizeof(Buffer*))) : nullptr;
  if (bufs == nullptr) {
    dprintf("Could not allocate buffer pointer array.\n");
    return;
  }
  // got counts the buffers really obtained and bounds the cleanup. If 10 are asked for and the
  // eighth fails, got stays 7: the I/O loop is skipped because 7 != 10, and entries 0 to 6 are
  // deleted.
  int got = 0;
  for (; got < nBuffers; got++) {
    bufs[got] = bufSize > 0 ? newBuffer(bufSize, btTemp, 1, nullptr, 0) : nullptr;
    if (bufs[got] == nullptr) {
      dprintf("Could not allocate buffer %d\n", got);
      break;
    }
    PoolPlatformP->delayMs(delayMS, "delayed");
  }
  for (int i = 0; got == nBuffers && i < nIOs; i++) {
    Buffer* b = bufs[RandomInteger::lockedRandom() % nBuffers];
    PagePoolP->startIO(b);
    PoolPlatformP->delayMs(delayMS, "delayed");
    PagePoolP->endIO(b);
  }
  for (int i = 0; i < got; i++)
    delete bufs[i];
  std::free(bufs);
}

}  // namespace

void PageAllocator::testBufMgr(char const*)
{
  mutex.acquire();
  cxiMemoryDesc_t* d = headDescP;
  // The head is both start and end of the ring, so it is compared only after the step to the next
  // descriptor; a ring of one is visited once. The null test covers an empty ring.
  do {
    if (d == nullptr)
      break;
    Buffer* b = d->bufP;
    // Descriptors without a buffer are passed over. A buffer with 8192 data bytes on 4096 bytes of
    // memory is reported; equal lengths alone are not.
    if (b != nullptr && (b->getOnQueue() == Buffer::onNoQueue || b->getMemoryDesc() == nullptr ||
                         b->getMemoryLen() < b->getDataLen())) {
      dprintf("bufP 0x%lX queue %s memLen %d dataLen %d desc 0x%lX\n", (unsigned long)b,
              BufferQueue_tToString(b->getOnQueue()), b->getMemoryLen(), b->getDataLen(),
              (unsigned long)b->getMemoryDesc());
      if (b->getMemoryDesc() != nullptr)
        dprintf("  desc 0x%lX vindex %d buddy %d len %d segOffset %d\n", (unsigned long)d,
                d->vindex, d->buddyNum, d->bytes(), (int)d->offset);
    }
    d = d->nextInRing();
  } while (d != headDescP);
  mutex.release();
}

void TestBufMgr(char const* args)
{
  // strtok_r writes terminators into the text it splits, so it gets a copy and args stays whole
  // for testBufMgr.
  char* copy = strdup(args != nullptr ? args : "");
  char* save = nullptr;
  const char* verb = copy != nullptr ? strtok_r(copy, " \t", &save) : nullptr;
  long n[4];
  int count = 0;
  for (char* w; count < 4 && (w = strtok_r(nullptr, " \t", &save)) != nullptr; count++)
    n[count] = std::strtol(w, nullptr, 10);
  if (verb != nullptr && PagePoolP != nullptr && std::strcmp(verb, "testio") == 0) {
    testio(n, count);
  } else if (verb != nullptr && PagePoolP != nullptr && std::strcmp(verb, "check") == 0) {
    dprintf("check:\n");
    PagePoolP->testBufMgr(args);
  } else if (verb != nullptr && PagePoolP != nullptr && std::strcmp(verb, "historyReset") == 0) {
    PagePoolP->mutex.acquire();
    if (PagePoolP->keyHistoryP != nullptr)
      PagePoolP->keyHistoryP->resetChains();
    PagePoolP->mutex.release();
  } else {
    dprintf("%s", TestioUsage);
    dprintf("test bufmgr check\n");
    dprintf("test bufmgr historyReset\n");
  }
  std::free(copy);
}
