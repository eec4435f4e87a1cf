// The configuration values that live in the shared segment header, where the
// kernel module reads them by position.  cfgSegFields() is the one way the
// configuration reaches them: the mapped segment's header, or, while no
// segment is mapped (the reader's tests), a private record of the same shape.
#pragma once

#include "tasking/SharedSeg.h"

typedef SharedSeg CfgSegFields;

CfgSegFields* cfgSegFields();

// The start-up values: watchdog time-out 20, 4096 KB of data and 256 KB of
// stack to pin, block size 262144, write-behind 524288, sequential discard
// 1048576, data management on, replica space counted on stat.
void initCfgSegFields(CfgSegFields* f);
