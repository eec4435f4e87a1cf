// One monitoring client of the events exporter: its bounded queue of lines
// with the exception lines that stand for lost ones, its send thread, the
// carry-over of an unfinished request, and the lines of text they hold.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/EventsExporter.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

// Queues event lines for one client under eeMutex and hands them singly to that client's own
// thread, which writes them to the socket. Producers append a linked list or record a failure and
// then wake the thread; lost lines are replaced by exception lines, which go out ahead of the
// queued text. The thread also ends the object's life: after a failed write or a reported I/O
// error it leaves the anchor's list, closes the socket and deletes the object.
const char EE_MALLOC_FAILURE_LINE[] = "_event_ exception _type_ mallocfailure\n";
const char EE_BUFFER_OVERFLOW_LINE[] = "_event_ exception _type_ bufferoverflow\n";

// Unlinks the item from both neighbours, so deleting an item in mid-list leaves the rest joined.
StrLLItem::~StrLLItem()
{
  std::free(text);
  if (prev != nullptr)
    prev->next = next;
  if (next != nullptr)
    next->prev = prev;
}

StrLLItem* StrLLItem::strdup(const char* s)
{
  auto* item = new (std::nothrow) StrLLItem;
  if (item == nullptr)
    return nullptr;
  item->text = ::strdup(s);
  if (item->text == nullptr) {
    delete item;
    return nullptr;
  }
  return item;
}

void StrLLItem::append(StrLLItem* other)
{
  ASSERT(next == nullptr);
  next = other;
  other->prev = this;
}

// Counts a terminator with each text, so "ab\n" adds 4 bytes; getLLItemfromCollList subtracts by
// the same rule, which keeps bytesQueued exact.
StrLLItem* StrLLItem::getStats(int* items, int* bytes)
{
  *items = 0;
  *bytes = 0;
  StrLLItem* last = this;
  for (StrLLItem* i = this; i != nullptr; i = i->next) {
    (*items)++;
    *bytes += (i->text != nullptr ? (int)std::strlen(i->text) : 0) + 1;
    last = i;
  }
  return last;
}

void StrLLItem::copyBuf(char* buf) const { std::strcpy(buf, text != nullptr ? text : ""); }

// Each delete moves the following item up to head->next, so the loop ends with the head alone. The
// head must not be null.
void StrLLItem::destroyList(StrLLItem* head)
{
  while (head->next != nullptr)
    delete head->next;
  delete head;
}

EventsExporter::EventsExporter(int s, IpAddr p, Errno* err)
  : eeMutex(mtxEventsExporterClassMutex),
    eeCond(&eeMutex, cvWaitForMoreEventsToBeExported),
    created(std::time(nullptr)),
    peer(p),
    sock(s),
    tailP(&queueHead)
{
  // Comes last because the new thread may use the members at once.
  sendThreadP = newThread(thnEventsExporterSender, sendHandlerBody, this);
  *err = sendThreadP == nullptr ? E_NOMEM : E_OK;
}

// On failure the socket stays open and remains the caller's; after success the send thread closes
// it.
Errno EventsExporter::init(int s, IpAddr p)
{
  Errno e = E_OK;
  auto* ee = new (std::nothrow) EventsExporter(s, p, &e);
  if (ee == nullptr)
    return E_NOMEM;
  if (e != E_OK) {
    delete ee;
    return e;
  }
  theEventsExporterAnchor->addToList(ee);
  return E_OK;
}

EventsExporter::~EventsExporter()
{
  ASSERT(!eeMutex.isLockedBySelf());
  eeMutex.acquire();
  while (queueHead.next != nullptr)
    delete queueHead.next;
  eeMutex.release();
}

// Skipping the signal when nobody waits loses nothing, since the sender tests hasWork under the
// mutex before it waits.
void EventsExporter::signalSender()
{
  if (eeCond.waitCount != 0)
    eeCond.signal();
}

void EventsExporter::appendLLtoCollList(StrLLItem* first, StrLLItem* last, int items, int bytes)
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  // A list is taken whole or refused whole; reaching a limit exactly still fits. A refused list of
  // 12 items adds one overflow, hence one exception line.
  if (bytesQueued + bytes <= EE_QUEUE_BYTES_MAX && itemsQueued + items <= EE_QUEUE_ITEMS_MAX) {
    tailP->next = first;
    first->prev = tailP;
    tailP = last;
    bytesQueued += bytes;
    itemsQueued += items;
    itemsProcessed += (unsigned)items;
  } else {
    // Detaches the list first, as the destructor of its head would otherwise write to the item
    // before it.
    first->prev = nullptr;
    StrLLItem::destroyList(first);
    pendingOverflows++;
    totalOverflows++;
  }
  signalSender();
}

void EventsExporter::setMallocFailure()
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  pendingMallocFailures++;
  totalMallocFailures++;
  signalSender();
}

void EventsExporter::setIOError()
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  ioError = 1;
  signalSender();
}

// Must name the same sources as getLLItemfromCollList; if it promised work that the other did not
// find, the sender would loop without waiting.
bool EventsExporter::hasWork() const
{
  return pendingMallocFailures > 0 || pendingOverflows > 0 || queueHead.next != nullptr;
}

int EventsExporter::getLLItemfromCollList(char* buf)
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  if (pendingMallocFailures > 0) {
    std::strcpy(buf, EE_MALLOC_FAILURE_LINE);
    pendingMallocFailures--;
    return 1;
  }
  if (pendingOverflows > 0) {
    std::strcpy(buf, EE_BUFFER_OVERFLOW_LINE);
    pendingOverflows--;
    return 1;
  }
  StrLLItem* item = queueHead.next;
  if (item == nullptr)
    return 0;
  item->copyBuf(buf);
  bytesQueued -= (int)std::strlen(buf) + 1;
  itemsQueued--;
  // Taking the last item would leave tailP on freed memory, so it returns to the embedded head.
  if (tailP == item)
    tailP = &queueHead;
  delete item;
  return 1;
}

int EventsExporter::retrieveCachedBytes(char* buf)
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  std::memcpy(buf, cache, (size_t)cacheCount);
  return cacheCount;
}

void EventsExporter::storeCachedBytes(const char* bytes, int count)
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  ASSERT(count >= 0 && count <= EE_CACHE_MAX);
  // The move tolerates a source that overlaps the cache.
  std::memmove(cache, bytes, (size_t)count);
  cacheCount = count;
}

void EventsExporter::sendHandlerBody(void* parm)
{
  auto* ee = static_cast<EventsExporter*>(parm);
  char line[EE_LINE_MAX];
  for (;;) {
    ee->eeMutex.acquire();
    while (!ee->hasWork() && !ee->ioError) {
      Thread::setStatus(statIdle);
      ee->eeCond.wait(wrWaitingForExporterEvents, "waiting for exporter events");
      Thread::setStatus(statRunning);
    }
    int got = ee->getLLItemfromCollList(line);
    // Copied under the mutex; when it is set, the line just taken is dropped unsent.
    int failed = ee->ioError;
    ee->eeMutex.release();
    // Writes without the mutex, so a slow client does not block the threads that append. A short
    // write counts as a failure.
    while (got && !failed) {
      int n = (int)std::strlen(line);
      if (Thread::write(ee->sock, line, n, nullptr) != n) {
        failed = 1;
        break;
      }
      ee->eeMutex.acquire();
      got = ee->getLLItemfromCollList(line);
      ee->eeMutex.release();
    }
    if (failed)
      break;
  }
  theEventsExporterAnchor->remFromList(ee);
  ::close(ee->sock);
  delete ee;
}

void EventsExporter::dump()
{
  char when[32];
  ctime_r(&created, when);
  // ctime_r gives "Wed Jun 30 21:49:08 1993\n"; cutting at 19 drops the year and the newline.
  when[19] = '\0';
  char addr[16];
  dprintf("Events Exporter created %s:\n", when);
  dprintf("  Connected to node %s\n", IpAddr::tostring(peer, addr));
  dprintf("  Socket to external task is %d\n", sock);
  dprintf("  %u unreported collection buffer overflow events pending\n", pendingOverflows);
  dprintf("  Collection buffer has overflowed a total of %u times\n", totalOverflows);
  dprintf("  %u unreported collection buffer malloc failure events pending\n",
          pendingMallocFailures);
  dprintf("  Collection buffer malloc failures have occurred a total of %u times\n",
          totalMallocFailures);
  dprintf("  %u items have been processed since object created\n", itemsProcessed);
  dprintf("  %d bytes are presently in the collection buffer linked list\n", bytesQueued);
  dprintf("  %d items are presently in the collection buffer linked list\n", itemsQueued);
  dprintf("  I/O error %s occurred\n", ioError ? "has" : "has not");
  dprintf("  %d bytes presently in receiver cache\n", cacheCount);
}
