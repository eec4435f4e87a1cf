// Named performance counters in chained tables of 64 entries in the shared
// segment, so that the daemon and the kernel module update a counter in
// place.  Two families share the layout and the code: PerfMonTable, whose
// first table and version are published in the segment header and which the
// dump command prints, and MBPerfMonTable (classes/mbperfmon), where the
// file-system layer and the disks register their counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "tasking/ThMutex.h"

enum perfMonType : uint32_t { pmInt64 = 0, pmInt32 = 1, pmDouble = 2 };

union perfMonValue {
  int64_t i64;
  int32_t i32;
  double d;
};

constexpr int PERFMON_TABLE_ENTRIES = 64;

// One counter: the value, the name while in use (the next free entry while
// free), and a word whose top two bits give the type and whose low 30 bits
// count registrations and releases (odd while in use).
struct PerfMonEntry {
  perfMonValue value;
  union {
    const char* name;
    PerfMonEntry* nextFree;
  };
  uint32_t word;

  perfMonType type() const { return (perfMonType)(word >> 30); }
  uint32_t sequence() const { return word & 0x3FFFFFFF; }
  bool inUse() const { return (word & 1) != 0; }
  void display(int slot) const;
};

// The state of one family of tables.
struct PerfMonFamily {
  // The mutex lives as long as the process: it is built in place at its
  // first use, by whichever thread comes first, and never destroyed (a
  // destroyed family mutex could still be taken by a late release).
  alignas(StaticThMutex) unsigned char mutexStore[sizeof(StaticThMutex)];
  int mutexName;
  const char* tableLabel;     // use label of a table's allocation
  const char* nameLabel;      // use label of a name copy
  const char* defaultName;    // used when the name cannot be copied (or null)
  struct PerfMonTableBase* first;
  int32_t version;
  int32_t numFails;
  std::atomic<int> mutexState;   // 0 not built, 1 being built, 2 ready
  bool publish;               // first table and version in the segment header

  void bumpVersion();
  StaticThMutex& mutex()
  {
    if (mutexState.load(std::memory_order_acquire) != 2)
      buildMutex();
    return *reinterpret_cast<StaticThMutex*>(mutexStore);
  }

 private:
  void buildMutex();
};

struct PerfMonTableBase {
  PerfMonEntry entries[PERFMON_TABLE_ENTRIES];
  PerfMonEntry* freeHead;
  PerfMonTableBase* next;

  // Builds a table in memory the caller allocated; takeMutex 0 when the
  // caller holds the family's mutex.
  void construct(PerfMonFamily& f, unsigned takeMutex);
  static PerfMonEntry* add(PerfMonFamily& f, const char* name, perfMonType type,
                           perfMonValue value);
  static void release(PerfMonFamily& f, PerfMonEntry* e);
};

class PerfMonTable : public PerfMonTableBase {
 public:
  explicit PerfMonTable(unsigned takeMutex) { construct(family, takeMutex); }
  static PerfMonEntry* addPerfMonItem(const char* name, perfMonType type, perfMonValue value)
  {
    return add(family, name, type, value);
  }
  static void deletePerfMonItem(PerfMonEntry* e) { release(family, e); }
  // The dump section "perfmon".
  static void display();
  static PerfMonFamily family;
};
