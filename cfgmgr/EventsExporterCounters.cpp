// The counter requests of the events exporter: this node's and one file
// system's read and write counters, the mounted file systems, and the disk
// statistics since the previous request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/EventsExporterAnswer.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "fs/cache/GlobalFS.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

// The message buffers that the counter requests fill; a new buffer goes in
// front, so they come out in the reverse order of their making.
struct PMmsg {
  PMmsg* next;
  char text[EE_LINE_MAX];
};
// Owns its buffers and frees them when it goes out of scope, so every return path of a request
// releases them.
struct PMmsgList {
  PMmsg* first = nullptr;
  PMmsg* last = nullptr;
  PMmsg* current = nullptr;

  PMmsg* push()
  {
    auto* m = new (std::nothrow) PMmsg;
    if (m == nullptr)
      return nullptr;
    m->next = first;
    // A buffer that is never filled thus adds an empty text.
    m->text[0] = '\0';
    first = current = m;
    if (last == nullptr)
      last = m;
    return m;
  }
  ~PMmsgList()
  {
    while (first != nullptr) {
      PMmsg* n = first->next;
      delete first;
      first = n;
    }
  }
};

namespace {

// A counter that was never set up reads as 0, here and in v32.
int64_t v64(const void* p) { return p != nullptr ? static_cast<const PerfMonEntry*>(p)->value.i64 : 0; }
int32_t v32(const void* p) { return p != nullptr ? static_cast<const PerfMonEntry*>(p)->value.i32 : 0; }

// Truncates toward zero: 10 over 4 gives 2. A zero divisor gives 0, which covers a first request
// with no interval and a disk with no recorded service time.
long long rate(double amount, double over) { return over != 0 ? (long long)(amount / over) : 0; }

// The previous statistics request of each file system: each one reports
// the activity since its own previous request.
struct LastStat {
  // Null marks a free slot.
  const StripeGroup* sg;
  double when;
};
LastStat lastStats[MaxStripeGroups];

// Returns the time since the last request for this file system and records the new one. With 100
// stored and 130 passed, it returns 30. A first request, or a table with no slot left, gives 0 and
// so rates of 0.
double intervalFor(const StripeGroup* sg, double now)
{
  LastStat* slot = nullptr;
  // A free slot is kept only until the file system's own slot turns up, which then replaces it;
  // once the own slot is found, a later free one cannot take over.
  for (LastStat& l : lastStats)
    if (l.sg == sg || (slot == nullptr && l.sg == nullptr))
      slot = &l;
  if (slot == nullptr)
    return 0;
  double interval = slot->sg == sg ? now - slot->when : 0;
  slot->sg = sg;
  slot->when = now;
  return interval;
}

}  // namespace

// Makes one buffer per open disk whose availability is 1 and then zeroes that disk's counters, so
// the next request sees only new activity. Reading the statistics therefore changes them.
Errno GetAllDiskStat(StripeGroup* sg, PMmsgList* list, const char* node)
{
  double now = (double)HiResTime::now();
  double interval = intervalFor(sg, now);
  for (int i = 0; i < sg->getNDisks(); i++) {
    Disk* d = sg->diskP[i];
    const SGDiskData* item = sg->diskItem(i);
    if (d == nullptr || !d->isOpen || item == nullptr || item->availability != DiskAvailability(1))
      continue;
    PMmsg* m = list->push();
    if (m == nullptr)
      return E_NOMEM;
    double rOps = v32(d->numReadOpsP), wOps = v32(d->numWriteOpsP);
    double rBytes = (double)v64(d->bytesReadP), wBytes = (double)v64(d->bytesWrittenP);
    // The same byte count is divided by three times. With 6000 bytes read, an interval of 30, a
    // service time of 2 and a total time of 3, the line shows rates of 200, 3000 and 2000.
    std::snprintf(m->text, sizeof m->text,
                  "_event_ Disk _node_ %s name %s\n   Reads:\n      #ops %d, #ops rate %lld, "
                  "#bytes %lld, #bytes rate %lld\n      pure #bytes disk rate %lld, #bytes disk "
                  "rate %lld\n   Writes:\n      #ops %d, #ops rate %lld, #bytes %lld, #bytes rate "
                  "%lld\n      pure #bytes disk rate %lld, #bytes disk rate %lld\n",
                  node, d->name, (int)rOps, rate(rOps, interval), (long long)rBytes,
                  rate(rBytes, interval), rate(rBytes, (double)d->readServiceTime),
                  rate(rBytes, (double)d->readTotalTime), (int)wOps, rate(wOps, interval),
                  (long long)wBytes, rate(wBytes, interval), rate(wBytes, (double)d->writeServiceTime),
                  rate(wBytes, (double)d->writeTotalTime));
    // The reset has to follow the formatting above, which still uses the service and total times.
    for (PerfMonEntry* c : {d->numReadOpsP, d->numWriteOpsP, d->bytesReadP, d->bytesWrittenP})
      if (c != nullptr)
        c->value.i64 = 0;
    // Subtracting a time from itself leaves zero.
    d->readServiceTime -= d->readServiceTime;
    d->writeServiceTime -= d->writeServiceTime;
    d->readTotalTime -= d->readTotalTime;
    d->writeTotalTime -= d->writeTotalTime;
  }
  return E_OK;
}

namespace {

// One row per counter of a file system. The format must take node, name and identifier as strings
// and then one long long, because fsCounterLine passes these for every row.
struct FsCounter {
  const char* object;
  const char* format;
  // A pointer to member, so that one function can read whichever counter the row names.
  PerfMonEntry* StripeGroup::*entry;
  // True reads the 64-bit value of the entry, false the 32-bit one; it must match how the counter
  // is kept.
  bool wide;
};
const FsCounter fsCounters[] = {
    {"bytesRead", "_event_ sgBytesReadStats _node_ %s _sg_ %s _sgId_ %s _bytesRead_ %lld\n",
     &StripeGroup::bytesReadP, true},
    {"bytesWritten",
     "_event_ sgBytesWrittenStats _node_ %s _sg_ %s _sgId_ %s _bytesWritten_ %lld\n",
     &StripeGroup::bytesWrittenP, true},
    {"bytesCache", "_event_ sgBytesCacheStats _node_ %s _sg_ %s _sgId_ %s _bytesCache_ %lld\n",
     &StripeGroup::bytesCacheP, true},
    {"reads", "_event_ sgReadsStats _node_ %s _sg_ %s _sgId_ %s _reads_ %lld\n",
     &StripeGroup::pmonReadsP, false},
    {"writes", "_event_ sgWritesStats _node_ %s _sg_ %s _sgId_ %s _writes_ %lld\n",
     &StripeGroup::pmonWritesP, false},
};

// One row per counter of the whole node; the format takes the node and one long long.
struct NodeCounter {
  const char* object;
  const char* format;
  int index;   // byte counters 0-2, operation counters 10-13
};
const NodeCounter nodeCounters[] = {
    {"nodeBytesRead", "_event_ bytesReadStats _node_ %s _bytesRead_ %lld\n", 0},
    {"nodeBytesWritten", "_event_ bytesWrittenStats _node_ %s _bytesWritten_ %lld\n", 1},
    {"nodeBytesCache", "_event_ bytesCacheStats _node_ %s _bytesCache_ %lld\n", 2},
    {"nodeReads", "_event_ readsStats _node_ %s _reads_ %lld\n", 10},
    {"nodeWrites", "_event_ writesStats _node_ %s _writes_ %lld\n", 11},
    {"nodeStatCacheHit", "_event_ statCacheHit _node_ %s _statCacheHit_ %lld\n", 12},
    {"nodeStatCacheMiss", "_event_ statCacheMiss _node_ %s _statCacheMiss_ %lld\n", 13},
};

// Returns null after filling the buffer, or the error word for the answer: "fsname" without a
// name, "targetnode" for an unknown file system, "shortbuf" if the identifier does not fit.
const char* fsCounterLine(const FsCounter& c, const char* fsName, const char* node, PMmsg* m)
{
  if (fsName == nullptr)
    return "fsname";
  // Held until the line is formatted, because the file system found in the table and its name are
  // read up to that point.
  StripeGroupCfg::SGTableMutex.acquire();
  StripeGroup* sg = StripeGroupCfg::getStripeGroup(fsName);
  const char* err = nullptr;
  char id[30];
  if (sg == nullptr)
    err = "targetnode";
  else if (sg->uid.asString(id, sizeof id) != 0)
    err = "shortbuf";
  else
    std::snprintf(m->text, sizeof m->text, c.format, node, sg->nameP, id,
                  (long long)(c.wide ? v64(sg->*c.entry) : v32(sg->*c.entry)));
  StripeGroupCfg::SGTableMutex.release();
  return err;
}

void nodeCounterLine(const NodeCounter& c, const char* node, PMmsg* m)
{
  GlobalFS* g = gblFS();
  long long v = 0;
  // Index 12 is an operation counter and reads opCounterP[2]; index 2 reads byteCounterP[2].
  // Without a GlobalFS the value stays 0.
  if (g != nullptr)
    v = c.index < 10 ? v64(g->byteCounterP[c.index]) : v32(g->opCounterP[c.index - 10]);
  std::snprintf(m->text, sizeof m->text, c.format, node, v);
}

// Packs all names into one buffer, one line each, and stops at the first line that does not fit
// whole.
void mountedFsLines(PMmsg* m)
{
  size_t used = 0;
  StripeGroupCfg::SGTableMutex.acquire();
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg == nullptr || !sg->isMounted())
      continue;
    int n = std::snprintf(m->text + used, sizeof m->text - used, "_event_ mountedFs _sg_ %s\n",
                          sg->nameP);
    // With 100 bytes left and a line of 120, snprintf has already written 99 characters of it; the
    // terminator at the old end removes that fragment.
    if (n < 0 || used + (size_t)n >= sizeof m->text) {
      m->text[used] = '\0';
      break;
    }
    used += (size_t)n;
  }
  StripeGroupCfg::SGTableMutex.release();
  // Nothing written means no mounted file system, which gets a line of its own instead of an empty
  // answer.
  if (used == 0)
    std::snprintf(m->text, sizeof m->text, "_event_ mountedFs _no_mounted_fs_\n");
}

const char* nodeDiskLines(PMmsgList* list, const char* node)
{
  StripeGroup** table = nullptr;
  int count = 0;
  // Works on a snapshot, so the table mutex need not be held here while the disks are read.
  StripeGroupCfg::takeSGTableSnapshot(&table, &count);
  const char* err = nullptr;
  for (int i = 0; i < count; i++) {
    StripeGroup* sg = table[i];
    // After a failure the loop goes on without collecting, because each remaining entry still
    // needs its EndUse.
    if (err == nullptr && sg->isMounted() && GetAllDiskStat(sg, list, node) != E_OK)
      err = "storage";
    sg->EndUse();
  }
  std::free(table);
  // An empty list without an error means that no disk qualified.
  if (err == nullptr && list->first == nullptr) {
    PMmsg* m = list->push();
    if (m == nullptr)
      return "storage";
    std::snprintf(m->text, sizeof m->text, "_event_ Disk no disks\n");
  }
  return err;
}

}  // namespace

// Fills the list or names the error word of the request.
static bool doPerfMonCommand(const char* object, const char* fsName, const char** errWord,
                             PMmsgList* list)
{
  const char* node = NodeAddr::tostringx(NodeAddr(myNodeAddr));
  // Handled ahead of the tables because it makes a buffer per disk, where the other objects share
  // the single one pushed below.
  if (std::strcmp(object, "nodeDisk") == 0) {
    *errWord = nodeDiskLines(list, node);
    return true;
  }
  const FsCounter* fc = nullptr;
  for (const FsCounter& c : fsCounters)
    if (std::strcmp(object, c.object) == 0)
      fc = &c;
  const NodeCounter* nc = nullptr;
  for (const NodeCounter& c : nodeCounters)
    if (std::strcmp(object, c.object) == 0)
      nc = &c;
  bool mounted = std::strcmp(object, "mountedFs") == 0;
  // Decided before a buffer is made; false tells the caller that the name is unknown here, not
  // that the request failed.
  if (fc == nullptr && nc == nullptr && !mounted)
    return false;
  PMmsg* m = list->push();
  if (m == nullptr)
    *errWord = "storage";
  else if (fc != nullptr)
    *errWord = fsCounterLine(*fc, fsName, node, m);
  else if (nc != nullptr)
    nodeCounterLine(*nc, node, m);
  else
    mountedFsLines(m);
  return true;
}

// Returns false only for an unknown object, which lets eeGetObject answer with its own error. A
// known object that fails has its error word put in the answer and returns true.
bool eePerfMonObject(EEAnswer& a, const char* object, const char* name)
{
  PMmsgList list;
  const char* errWord = nullptr;
  if (!doPerfMonCommand(object, name, &errWord, &list))
    return false;
  // An error replaces the lines: buffers filled before the failure are not added.
  if (errWord != nullptr) {
    a.error(errWord);
    return true;
  }
  for (PMmsg* m = list.first; m != nullptr; m = m->next)
    a.addText(m->text);
  return true;
}
