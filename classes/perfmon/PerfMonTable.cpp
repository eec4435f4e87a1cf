// Counter tables (see the header).  Registration and release are serialised
// by the family's mutex; owners update values without it.
#include "classes/perfmon/PerfMonTable.h"

#include <sched.h>

#include <cstring>
#include <new>

#include "classes/basic/MutexNames.h"
#include "pagemgr/SharedAlloc.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCommand.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"

PerfMonFamily PerfMonTable::family{{}, mtxPerfmonTableUpdate, "PerfMonTable", "PerfMonItem name", nullptr,
                                   nullptr, 0, 0, false, true};

void PerfMonFamily::bumpVersion()
{
  version++;
  if (publish && SharedSegmentBase != nullptr)
    SharedSegmentBase->perfCounterListP = reinterpret_cast<void*>((intptr_t)version);
}

// The unpinned pool of the shared segment.
static void* poolAlloc(int bytes, int duration, const char* label)
{
  Errno err = 0;
  return shAlloc(bytes, duration, 0, &err, label);
}

static void poolFree(void* p) { shFree(p, 0); }

// Counters may be registered from several threads before any table is
// built (programs without the daemon's start-up): the first comes builds
// the mutex, the others wait for it.
void PerfMonFamily::buildMutex()
{
  int expect = 0;
  if (mutexState.compare_exchange_strong(expect, 1, std::memory_order_acq_rel)) {
    auto* m = new (mutexStore) StaticThMutex();
    m->init(mutexName);
    mutexState.store(2, std::memory_order_release);
    return;
  }
  while (mutexState.load(std::memory_order_acquire) != 2)
    sched_yield();
}

void PerfMonTableBase::construct(PerfMonFamily& f, unsigned takeMutex)
{
  if (takeMutex)
    f.mutex().acquire();
  std::memset(entries, 0, sizeof entries);
  next = nullptr;
  if (f.first == nullptr) {
    f.first = this;
    f.version = 0;
    if (f.publish) {
      if (SharedSegmentBase != nullptr)
        SharedSegmentBase->perfCounterTabP = this;
      perfMonDisplayRoutine = PerfMonTable::display;
    }
  }
  for (int i = 0; i < PERFMON_TABLE_ENTRIES; i++)
    entries[i].nextFree = i + 1 < PERFMON_TABLE_ENTRIES ? &entries[i + 1] : nullptr;
  freeHead = &entries[0];
  f.bumpVersion();
  if (takeMutex)
    f.mutex().release();
}

PerfMonEntry* PerfMonTableBase::add(PerfMonFamily& f, const char* name, perfMonType type,
                                    perfMonValue value)
{
  f.mutex().acquire();
  PerfMonTableBase* t = f.first;
  while (t != nullptr && t->freeHead == nullptr && t->next != nullptr)
    t = t->next;
  if (t == nullptr || t->freeHead == nullptr) {
    auto* n = static_cast<PerfMonTableBase*>(
        poolAlloc(sizeof(PerfMonTableBase), 3, f.tableLabel));
    if (n == nullptr) {
      f.numFails++;
      f.mutex().release();
      return nullptr;
    }
    n->construct(f, 0);
    if (t != nullptr)
      t->next = n;
    t = n;
  }
  PerfMonEntry* e = t->freeHead;
  t->freeHead = e->nextFree;
  size_t len = std::strlen(name) + 1;
  char* copy = static_cast<char*>(poolAlloc((int)len, 2, f.nameLabel));
  if (copy != nullptr) {
    std::memcpy(copy, name, len);
    e->name = copy;
  } else {
    // Without a copy the counter still counts, under the family's default
    // name, or (for the family without one) under the caller's name.
    e->name = f.defaultName != nullptr ? f.defaultName : name;
    f.numFails++;
  }
  e->word = ((uint32_t)type << 30) | (e->word & 0x3FFFFFFF);
  e->value = value;
  e->word++;
  f.bumpVersion();
  f.mutex().release();
  return e;
}

void PerfMonTableBase::release(PerfMonFamily& f, PerfMonEntry* e)
{
  if (e == nullptr) {
    TRACE_X(TRACE_PERFMON, 1, 0x4C100001, "deletePerfMonItem: null entry");
    return;
  }
  f.mutex().acquire();
  // A counter released twice would sit on the free list twice and two
  // owners would share it: only an entry in use is released.
  if (!e->inUse()) {
    f.mutex().release();
    TRACE_X(TRACE_PERFMON, 1, 0x4C100002, "deletePerfMonItem: entry %p not in use", e);
    return;
  }
  e->word++;
  f.bumpVersion();
  for (PerfMonTableBase* t = f.first; t != nullptr; t = t->next) {
    if (e >= &t->entries[0] && e < &t->entries[PERFMON_TABLE_ENTRIES]) {
      if (e->name != f.defaultName)
        poolFree(const_cast<char*>(e->name));
      e->nextFree = t->freeHead;
      t->freeHead = e;
      break;
    }
  }
  f.mutex().release();
}

void PerfMonEntry::display(int slot) const
{
  dprintf("    slot %d: ", slot);
  switch (type()) {
    case pmInt64:
      dprintf("Int64 %d:%09d ", (int)(value.i64 >> 32), (int)(uint32_t)value.i64);
      break;
    case pmInt32:
      dprintf("Int32 %d ", value.i32);
      break;
    case pmDouble:
      dprintf("Double %f ", value.d);
      break;
    default:
      dprintf("Unknown data type ");
      return;
  }
  dprintf("Version %d ", sequence() > 1 ? 1 : 0);
  dprintf("Name %s\n", name);
}

void PerfMonTable::display()
{
  dprintf("\nPerfMonTable:\n");
  dprintf(" Version: %d\n", family.version);
  for (PerfMonTableBase* t = family.first; t != nullptr; t = t->next) {
    dprintf("\n  New Table\n");
    for (int i = 0; i < PERFMON_TABLE_ENTRIES; i++)
      if (t->entries[i].inUse())
        t->entries[i].display(i);
  }
}
