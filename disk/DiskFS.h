// What the disk layer asks of the file system that a disk belongs to: its
// panic state and disk items, the values of its descriptor that the
// scheduler reads, and the panic of a file system.
#pragma once

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"

class StripeGroup;

// Availability of the file system's item for disk diskNum: 1 OK, 2
// unavailable, 3 recovering.
int sgDiskAvailability(StripeGroup* sg, int diskNum);
// The unique id that the descriptor records for disk diskNum; false when
// the descriptor records none.
bool sgDiskUID(StripeGroup* sg, int diskNum, DiskUID* uidP);
// The descriptor-area size in bytes.
int sgDescAreaSize(StripeGroup* sg);
// Sectors of one full block, 0 while not known.
int sgSectorsPerFullBlock(StripeGroup* sg);
// The long-I/O warning threshold in milliseconds, 0 for none.
int sgLongIOWarnLen(StripeGroup* sg);
// Panics the file system (file and line of the caller, the return and
// reason codes).
void SGPanic(StripeGroup* sg, const char* file, int line, Errno rc, int reason, int flags);
