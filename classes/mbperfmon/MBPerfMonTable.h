// The counter tables of the file-system layer and the disks: the same
// tables as PerfMonTable, a family of their own with a default name for
// counters whose name cannot be copied, and the default entries that an
// owner's counters share until their registration succeeds.
#pragma once

#include "classes/perfmon/PerfMonTable.h"

typedef perfMonType mbperfMonType;
typedef perfMonValue mbperfMonValue;
typedef PerfMonEntry MBPerfMonEntry;

class MBPerfMonTable : public PerfMonTableBase {
 public:
  explicit MBPerfMonTable(unsigned takeMutex) { construct(family, takeMutex); }
  // Null when no table space can be allocated (counted in numFails).
  static MBPerfMonEntry* addPerfMonItem(const char* name, mbperfMonType type,
                                        mbperfMonValue value)
  {
    return add(family, name, type, value);
  }
  static void deletePerfMonItem(MBPerfMonEntry* e) { release(family, e); }
  static PerfMonFamily family;
};

struct Int64MBPerfMonItem {
  static MBPerfMonEntry defaultEntry;
};
struct Int32MBPerfMonItem {
  static MBPerfMonEntry defaultEntry;
};
struct DblMBPerfMonItem {
  static MBPerfMonEntry defaultEntry;
};
