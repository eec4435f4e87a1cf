// The events exporter's request interpreter: the grammar of "get",
// "tmmonitor" and "test", the framing of an answer on a monitoring
// connection, and the console's unframed way in.  The answers of the
// cluster objects are in EventsExporterObjects.cpp, the counters in
// EventsExporterCounters.cpp.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/EventsExporter.h"
#include "cfgmgr/EventsExporterAnswer.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"

void EEAnswer::add(const char* format, ...)
{
  if (failed)
    return;
  char line[EE_LINE_MAX];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  addText(line);
}

void EEAnswer::addText(const char* text)
{
  if (failed)
    return;
  StrLLItem* item = StrLLItem::strdup(text);
  if (item == nullptr) {
    failed = true;
    return;
  }
  if (last != nullptr)
    last->append(item);
  else
    first = item;
  last = item;
}

StrLLItem* EEAnswer::take()
{
  if (failed) {
    if (first != nullptr)
      StrLLItem::destroyList(first);
    first = last = nullptr;
  }
  StrLLItem* r = first;
  first = last = nullptr;
  return r;
}

void EEAnswer::error(const char* word)
{
  if (first != nullptr)
    StrLLItem::destroyList(first);
  first = last = nullptr;
  failed = false;
  add("_error_ '%s'\n", word);
}

namespace {

// The test answer: count lines of len "x".  The count is bounded by what
// one answer group can bring through a client's queue, so that a request
// cannot make the daemon build more than a queue ever takes.
void testAnswer(EEAnswer& a, const char* lenWord, const char* countWord, unsigned* mallocFlag)
{
  long len = lenWord != nullptr ? std::strtol(lenWord, nullptr, 10) : 0;
  long count = countWord != nullptr ? std::strtol(countWord, nullptr, 10) : 0;
  if (len >= EE_LINE_MAX - 1)
    len = EE_LINE_MAX - 2;
  if (len < 1 || count < 1) {
    *mallocFlag = 0;
    return;
  }
  long fit = (EE_QUEUE_BYTES_MAX - 64) / (len + 2);
  if (count > fit)
    count = fit;
  if (count > EE_QUEUE_ITEMS_MAX - 2)
    count = EE_QUEUE_ITEMS_MAX - 2;
  char line[EE_LINE_MAX];
  std::memset(line, 'x', (size_t)len);
  line[len] = '\n';
  line[len + 1] = '\0';
  for (long i = 0; i < count && !a.failed; i++)
    a.addText(line);
}

void tmMonitor(EEAnswer& a, const char* object, unsigned* mallocFlag)
{
  *mallocFlag = 0;
  int on = object != nullptr && std::strcmp(object, "on") == 0;
  if (!on && (object == nullptr || std::strcmp(object, "off") != 0)) {
    *mallocFlag = 1;
    a.error("object");
    return;
  }
  if (theEventsExporterAnchor != nullptr)
    theEventsExporterAnchor->tmEventsFlow = on;
}

}  // namespace

StrLLItem* doEventsExporterCmd(const char* line, unsigned* mallocFlag)
{
  *mallocFlag = 1;
  EEAnswer a;
  char* copy = ::strdup(line);
  if (copy == nullptr) {
    a.error("storage");
    return a.take();
  }
  const char* delims = " \t\n";
  char* save = nullptr;
  char* verb = strtok_r(copy, delims, &save);
  char* object = verb != nullptr ? strtok_r(nullptr, delims, &save) : nullptr;
  char* name = object != nullptr ? strtok_r(nullptr, delims, &save) : nullptr;
  char* rest = name != nullptr ? save : nullptr;
  if (verb == nullptr)
    a.error("verb");
  else if (std::strcmp(verb, "get") == 0)
    eeGetObject(a, object, name, rest);
  else if (std::strcmp(verb, "tmmonitor") == 0)
    tmMonitor(a, object, mallocFlag);
  else if (std::strcmp(verb, "test") == 0)
    testAnswer(a, object, name, mallocFlag);
  else
    a.error("verb");
  std::free(copy);
  return a.take();
}

void EventsExporter::handleClientRequest(const char* line, StrLLItem* answer, unsigned mallocFlag)
{
  ASSERT(eeMutex.isLockedBySelfOrEnded());
  // The begin line keeps its newline however long the request is, so that
  // a client can always find where the answer starts.
  char begin[100];
  int n = std::snprintf(begin, sizeof begin, "_response_ begin %s\n", line);
  if (n >= (int)sizeof begin)
    begin[sizeof begin - 2] = '\n';
  StrLLItem* b = StrLLItem::strdup(begin);
  StrLLItem* e = StrLLItem::strdup("_response_ end\n");
  if (b != nullptr && e != nullptr && answer != nullptr) {
    b->append(answer);
    int items = 0, bytes = 0;
    b->getStats(&items, &bytes)->append(e);
    appendLLtoCollList(b, e, items + 1, bytes + (int)std::strlen(e->text) + 1);
    return;
  }
  delete b;
  delete e;
  if (answer != nullptr)
    StrLLItem::destroyList(answer);
  if (mallocFlag)
    setMallocFailure();
}

void DoEventsExporterCmd(int fd, const char* line)
{
  unsigned mallocFlag = 1;
  StrLLItem* answer = doEventsExporterCmd(line != nullptr ? line : "", &mallocFlag);
  if (answer == nullptr) {
    if (mallocFlag)
      dcprintf(fd, "%s", EE_MALLOC_FAILURE_LINE);
    return;
  }
  for (StrLLItem* i = answer; i != nullptr; i = i->next)
    dcprintf(fd, "%s", i->text);
  StrLLItem::destroyList(answer);
}
