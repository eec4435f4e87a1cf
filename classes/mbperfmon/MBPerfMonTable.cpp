// The MBPerfMonTable family's state and the default entries.
#include "classes/mbperfmon/MBPerfMonTable.h"

#include "classes/basic/MutexNames.h"

// Holds the counter family's shared state; mutexState 0 makes the first mutex() call build the
// mutex.
PerfMonFamily MBPerfMonTable::family{{}, mtxMBPerfmonTableUpdate, "MBPerfMonTable",
                                     "MBPerfMonItem name", "default mbperf mon name",
                                     nullptr, 0, 0, false, false};

// A zero word means not in use, so release() leaves such an entry alone.
MBPerfMonEntry Int64MBPerfMonItem::defaultEntry{{0}, {"default entry name"}, 0};
MBPerfMonEntry Int32MBPerfMonItem::defaultEntry{{0}, {"default entry name"}, 0};
MBPerfMonEntry DblMBPerfMonItem::defaultEntry{{0}, {"default entry name"}, 0};
